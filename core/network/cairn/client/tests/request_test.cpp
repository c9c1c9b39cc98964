/*
 * Checks how requests are numbered, written and answered, and how service errors are converted and
 * classified. Short requests carry an invoke id from a counter shared by the process, and the
 * reply must echo it; stream requests have neither. A received status is checked against that echo
 * and then converted to a file error where the table has one, with the original kept as the
 * reason. The fatal or retriable decision is made on the resulting head error. Tests that depend
 * on exact ids set the counter first, since creating any short request advances it.
 */
#include "core/network/cairn/client/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/include/file/file.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/server_error.h"
#include "core/network/cairn/client/tests/scripted_stream.h"

namespace {

using cairn_test::Bytes;
using cairn_test::Concat;
using cairn_test::ScriptedStream;
using cairn_test::Wire;
namespace Fes = Cairn::FesClient;

std::shared_ptr<Cairn::Request> GetQuota() {
  return Fes::MakeGetQuotaRequest("", [](const Fes::GetQuotaRequest::GetQuotaReply&) {});
}
std::shared_ptr<Cairn::Request> GetFileSize() {
  return Fes::MakeGetFileSizeRequest("n", "s", [](const uint64_t&) {});
}
std::shared_ptr<Cairn::Request> Handshake() {
  return Fes::MakeHandshakeRequest("Prefill", 12, 0, 5600, {}, "",
                                   [](const Fes::HandshakeRequest::HandshakeReply&) {});
}
std::shared_ptr<Cairn::Request> ReadFile() {
  return Fes::MakeReadFileRequest("n", "s", 0, 10, [](const std::shared_ptr<Cairn::SampledInputStream>&) {}, 1000);
}
// Valid for short requests only: the cast is unchecked and a stream request is not a ShortRequest.
// Callers with a mixed set test IsStream first.
uint64_t InvokeIdOf(const std::shared_ptr<Cairn::Request>& r) {
  return static_cast<Cairn::ShortRequest&>(*r).GetInvokeId();
}

TEST(InvokeIds, ShortRequestsTakeTheNextIdOfTheProcess) {
  // The counter holds the last id given out, so setting it to 0 makes the next request number 1.
  Cairn::request_testing::SetInvokeIdCounter(0);
  EXPECT_EQ(InvokeIdOf(GetQuota()), 1u);
  EXPECT_EQ(InvokeIdOf(GetQuota()), 2u);
  // Stream requests take none.
  ReadFile();
  EXPECT_EQ(InvokeIdOf(GetFileSize()), 3u);

  // After the largest 32-bit value the id wraps and is sign-extended.
  Cairn::request_testing::SetInvokeIdCounter(2147483646);
  EXPECT_EQ(InvokeIdOf(GetQuota()), 2147483647u);
  EXPECT_EQ(InvokeIdOf(GetQuota()), 0xFFFFFFFF80000000ULL);
  EXPECT_EQ(InvokeIdOf(GetQuota()), 0xFFFFFFFF80000001ULL);
}

TEST(InvokeIds, ThreadsGetDistinctIds) {
  constexpr int kPerThread = 2000;
  std::vector<uint64_t> a, b;
  // Each thread fills its own vector, so the id counter is the only thing they contend for.
  // std::ref is needed because std::thread copies its arguments.
  auto make = [](std::vector<uint64_t>& out) {
    for (int i = 0; i < kPerThread; ++i) out.push_back(InvokeIdOf(GetQuota()));
  };
  std::thread t1(make, std::ref(a)), t2(make, std::ref(b));
  t1.join();
  t2.join();
  std::vector<uint64_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  // Sorting puts equal ids next to each other, so finding no equal neighbours among the 4000
  // proves that all are distinct.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Framing, HeadersAndSingleWrite) {
  // Setting the counter to 4 gives the request id 5, seen below as the little-endian eight bytes
  // that follow the eight-byte request header.
  Cairn::request_testing::SetInvokeIdCounter(4);
  auto del = Fes::MakeDeleteFileRequest("a", "s", 0);
  ScriptedStream s;
  Cairn::SendRequest(*del, s);
  ASSERT_EQ(s.writes.size(), 1u);
  const auto head = Bytes({0x33, 0x6f, 0x6b, 0x15, 0x8b, 0xc3, 0x64, 0xa1, 5, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::vector<uint8_t>(s.output.begin(), s.output.begin() + 16), head);
  // The body after the 16 header bytes: two one-letter strings, each a 4-byte length plus one
  // character, and an 8-byte number.
  EXPECT_EQ(s.output.size(), 16u + 5 + 5 + 8);

  auto read = ReadFile();
  ScriptedStream r;
  Cairn::SendRequest(*read, r);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(r.output.begin(), r.output.begin() + 8),
            Bytes({0x57, 0x69, 0x50, 0x14, 0xaa, 0x48, 0x43, 0xcd}));
  // The body follows at once: the name's length.
  EXPECT_EQ(std::vector<uint8_t>(r.output.begin() + 8, r.output.begin() + 13), Bytes({1, 0, 0, 0, 'n'}));
  // A retry sends the same bytes again.
  ScriptedStream again;
  Cairn::SendRequest(*read, again);
  EXPECT_EQ(again.output, r.output);
}

TEST(Framing, SendFailurePropagates) {
  ScriptedStream s;
  s.Shutdown();
  auto r = GetQuota();
  try {
    Cairn::SendRequest(*r, s);
    // Reached only if sending did not throw. Without it the test would pass when the error is
    // lost.
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Cairn::kErrorSocketClosed);
  }
}

// One row of the table below. When thrown is not zero the call must throw, and code and reasonCode
// are not looked at; otherwise both are compared with the returned error.
struct StatusCase {
  const char* what;
  std::function<std::shared_ptr<Cairn::Request>()> make;
  // Built from the request's invoke id.
  std::function<std::vector<uint8_t>(uint64_t id)> reply;
  int32_t code;         // returned code (0 success) ...
  int32_t reasonCode;   // ... and its reason's code
  int32_t thrown;       // or the code thrown
  bool shutdown;
};

TEST(ReplyStatus, ReadCheckedAndConverted) {
  // The same input can end differently by request type. Status 0x9800E0 becomes 0x988072 and then
  // 0x4000E for GetQuota and Handshake, while GetFileSize keeps it and so stays retriable. A
  // connection that ends early is reported to Handshake as 0x4000E with reason 0x980004, even in
  // the middle of the echo, whereas ReadFile throws the end of stream. A wrong echo throws and
  // shuts the connection down whatever the status was.
  const StatusCase cases[] = {
      {"success", GetQuota, [](uint64_t id) { return Wire(uint32_t{0}, id); }, 0, 0, 0, false},
      {"no such file keeps the echo", GetFileSize,
       [](uint64_t id) { return Wire(uint32_t{0x980028}, id); }, 0x40011, 0x980028, 0, false},
      {"unconverted status", GetFileSize, [](uint64_t id) { return Wire(uint32_t{0x980027}, id); }, 0x980027, 0,
       0, false},
      {"wrong echo on success", GetFileSize, [](uint64_t id) { return Wire(uint32_t{0}, id + 1); }, 0, 0,
       Cairn::kErrorProtocol, true},
      {"wrong echo on failure", GetFileSize, [](uint64_t id) { return Wire(uint32_t{0x980028}, id + 1); }, 0, 0,
       Cairn::kErrorProtocol, true},
      {"socket receive on GetQuota", GetQuota, [](uint64_t id) { return Wire(uint32_t{0x9800E0}, id); },
       0x4000E, 0x988072, 0, false},
      {"socket receive on Handshake", Handshake, [](uint64_t id) { return Wire(uint32_t{0x9800E0}, id); },
       0x4000E, 0x988072, 0, false},
      {"socket receive on GetFileSize", GetFileSize, [](uint64_t id) { return Wire(uint32_t{0x9800E0}, id); },
       0x9800E0, 0, 0, false},
      {"handshake to a closing service", Handshake, [](uint64_t) { return std::vector<uint8_t>{}; }, 0x4000E,
       0x980004, 0, false},
      {"handshake, echo cut", Handshake, [](uint64_t) { return Wire(uint32_t{0}, uint32_t{1}); }, 0x4000E,
       0x980004, 0, false},
      {"read file to a closing service", ReadFile, [](uint64_t) { return std::vector<uint8_t>{}; }, 0, 0,
       Cairn::kErrorEndOfStream, false},
      {"stream request reads no echo", ReadFile, [](uint64_t) { return Wire(uint32_t{0x980028}); }, 0x40011,
       0x980028, 0, false},
  };
  for (const StatusCase& c : cases) {
    auto request = c.make();
    // Stream requests have no id to read, and their reply builders ignore the argument, so 0 is
    // only a filler.
    const uint64_t id = request->IsStream() ? 0 : InvokeIdOf(request);
    ScriptedStream s(c.reply(id));
    try {
      Common::Error status = Cairn::ReceiveReplyStatus(s, *request);
      // Runs only if nothing was thrown, so a row that expects an exception fails here.
      EXPECT_EQ(c.thrown, 0) << c.what;
      EXPECT_EQ(status.Code(), c.code) << c.what;
      EXPECT_EQ(status.GetReason().Code(), c.reasonCode) << c.what;
      if (c.code != 0 && c.reasonCode == 0) {
        EXPECT_TRUE(status.GetReason().Empty()) << c.what;
      }
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.thrown) << c.what;
      if (c.thrown == Cairn::kErrorProtocol) {
        EXPECT_EQ(e.Message(), u"Unexpected invoke id") << c.what;
      }
    }
    EXPECT_EQ(s.shutdown, c.shutdown) << c.what;
    // Outside the protocol error case the status must consume the reply exactly, since leftover
    // bytes would be taken for the start of the next reply on that connection.
    if (c.thrown != Cairn::kErrorProtocol) {
      EXPECT_EQ(s.Unread(), 0u) << c.what;
    }
  }
}

TEST(ReplyStatus, SuccessIsTheSharedEmptyValue) {
  ScriptedStream s(Wire(uint32_t{0}));
  // Starts out as a failure so that the check proves the zero status overwrote it.
  Common::Error status = Common::MakeErrorA(LOCATION_HERE, 5, "x");
  s >> status;
  EXPECT_TRUE(status.Empty());
}

TEST(ServerErrors, ConversionTable) {
  // Pairs of service code and resulting file error. Several service codes may share one file
  // error, as 0x980068, 0x980410 and 0x980411 do.
  const std::pair<int32_t, int32_t> converted[] = {
      {0x980004, 0x4000E}, {0x980028, 0x40011}, {0x98005D, 0x40004}, {0x980068, 0x40017},
      {0x98006A, 0x4000C}, {0x980410, 0x40017}, {0x980411, 0x40017}, {0x988072, 0x4000E},
  };
  for (auto [server, file] : converted) {
    Common::Error in = Common::MakeError(LOCATION_HERE, server);
    Common::Error out = Cairn::ConvertServerError(in);
    EXPECT_EQ(out.Code(), file) << std::hex << server;
    EXPECT_EQ(out.Message(), std::u16string(file_error::Text(file)));
    // Compares the head pointers, so the very same error object must be linked as the reason, not
    // one rebuilt from its code.
    EXPECT_EQ(out.GetReason().Head(), in.Head()) << "the service's error is the reason";
    EXPECT_STREQ(out.Head()->location.function, "Cairn::ConvertServerError");
  }
  // Codes without a conversion come back as the same object. This includes 0x40011, already a file
  // error, so converting twice adds no second layer.
  for (int32_t same : {0x980027, 0x980029, 0x9800E0, 0x2030003, 0x40011}) {
    Common::Error in = Common::MakeError(LOCATION_HERE, same);
    EXPECT_EQ(Cairn::ConvertServerError(in).Head(), in.Head()) << std::hex << same;
  }
  EXPECT_TRUE(Cairn::ConvertServerError(Common::Error::NoError()).Empty());
}

TEST(ServerErrors, FatalOrRetriable) {
  // The values sit on both sides of the borders: 0x988000 to 0x98FFFF are fatal at both ends,
  // while 0x987FFF, just below, is retriable. Under that range codes are decided one by one, for
  // example 0x980028 is fatal and 0x980027 is not.
  const int32_t fatal[] = {0x40011, 0x40002, 0x4000F, 0x40004, 0x980028, 0x980029, 0x988000, 0x98FFFF,
                           0x988072, 0x98041A, 0x980004, 0x98005C, 0x2030010, 0x2030011, 0x203000F};
  const int32_t retriable[] = {0,         0x980027,  0x987FFF,  0x9800E0,  0x98001E,  0x2030002, 0x2030003,
                               0x2030004, 0x2030006, 0x2030008, 0x2030009, 0x203000A, 0x2030012, 0x2030013,
                               0x2030014, 0x30067,   0x3043D};
  for (int32_t c : fatal) EXPECT_TRUE(Cairn::IsFatalError(Common::MakeError(LOCATION_HERE, c))) << std::hex << c;
  for (int32_t c : retriable) {
    EXPECT_FALSE(Cairn::IsFatalError(Common::MakeError(LOCATION_HERE, c))) << std::hex << c;
  }
  // Only the head counts.
  Common::Error wrapped = Common::MakeError(LOCATION_HERE, 0x2030003);
  // The reason 0x40011 would be fatal on its own, but the head 0x2030003 decides, so the whole
  // error is retriable.
  wrapped.SetReason(Common::MakeError(LOCATION_HERE, 0x40011));
  EXPECT_FALSE(Cairn::IsFatalError(wrapped));
  EXPECT_TRUE(Cairn::IsFatalError(Cairn::ConvertServerError(Common::MakeError(LOCATION_HERE, 0x980028))));
}

}  // namespace
