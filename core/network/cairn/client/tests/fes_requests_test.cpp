/*
 * Checks the client's protocol requests byte for byte against a scripted stream: the payload they
 * send, what their callbacks receive and the lines they trace. A shared table of cases holds the
 * expected bytes and texts, and Exchange plays the service for one request at a time. The tests on
 * bad or unusual replies skip the sending and hand ProcessReply the reply body alone, with no
 * status or invoke id in front of it. Callbacks write through references into locals of the
 * running test, so those locals are declared before the request that uses them.
 */
#include "core/network/cairn/client/fes_requests.h"

#include <gtest/gtest.h>

#include "core/common/debug_trace.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/tests/scripted_stream.h"
#include "core/network/cairn/client/tests/trace_capture.h"

namespace {

using cairn_test::Bytes;
using cairn_test::Concat;
using cairn_test::Ptr;
using cairn_test::ScriptedStream;
using cairn_test::TraceCapture;
using cairn_test::Wire;
using Cairn::operator<<;
namespace Fes = Cairn::FesClient;

// The cast makes the argument match an "ll" conversion on platforms where uint64_t is unsigned
// long. The format must therefore hold exactly one conversion of that width, such as %llx; 0xFEED
// then gives "feed".
std::string Fmt(const char* format, uint64_t a) { return Common::FormatNarrow(format, static_cast<unsigned long long>(a)); }

// Sends the request, answers it with status 0 (and the echo) followed by
// reply, and lets the request read its reply.
struct Exchange {
  // Shared, because ProcessReply takes the stream as a shared pointer, while sending and reading
  // the status use it by reference.
  std::shared_ptr<ScriptedStream> stream = std::make_shared<ScriptedStream>();
  std::vector<uint8_t> body;  // what followed the header

  // Plays both sides in one thread. The whole answer is queued first, then the request is sent,
  // its status is read and the rest of the input goes to ProcessReply. What the request wrote is
  // left in body, and what it failed to read shows up in the stream's Unread count.
  void Run(Cairn::Request& request, const std::vector<uint8_t>& reply) {
    // A zero status means success, so ReceiveReplyStatus reports no failure and leaves the reply
    // body as the next thing to read.
    std::vector<uint8_t> input = Wire(uint32_t{0});
    // Bytes to skip in the output before the payload starts: 8 for a stream request, 16 for a
    // short one, which also has an invoke id.
    size_t header = 8;
    if (!request.IsStream()) {
      // The answer to a short request must repeat its invoke id right after the status. The
      // downcast relies on each request that is not a stream request being a ShortRequest.
      input = Concat({input, Wire(static_cast<Cairn::ShortRequest&>(request).GetInvokeId())});
      header = 16;
    }
    // Feeding comes before sending, so the reads below find their input already waiting and
    // nothing here needs a second thread.
    stream->Feed(Concat({input, reply}));
    Cairn::SendRequest(request, *stream);
    body.assign(stream->output.begin() + static_cast<long>(header), stream->output.end());
    Common::Error status = Cairn::ReceiveReplyStatus(*stream, request);
    // A failed ASSERT returns from Run only, not from the calling test. The reply is then never
    // processed, and the caller goes on to its own checks with the result still unset.
    ASSERT_FALSE(status.Failed());
    request.ProcessReply(stream);
  }
};

// One row of the table: how to build a request, the bytes expected on the wire in both directions,
// and the texts expected in the trace and from the callback.
struct RequestCase {
  const char* what;
  // Makes the request; its callback writes what it got into result.
  std::function<std::shared_ptr<Cairn::Request>(std::string& result)> make;
  // Expected payload without the header. Its field order can differ from the order of the Make
  // function's arguments: RenameFile takes a, s, b, t but sends both names before both suffixes,
  // as 0x61, 0x62, 0x73, 0x74, and SwapFiles does the same. The trace line still pairs each name
  // with its suffix.
  std::vector<uint8_t> body;
  // Reply body after the status and invoke id; empty for requests whose reply carries no data. The
  // short reply test skips those rows, since there is no byte to take away.
  std::vector<uint8_t> reply;
  const char* send;  // after "%p "; null: no SEND line
  const char* recv;  // after "%p "
  // Text the callback must have produced; empty for the requests that are made without a callback.
  const char* result;
};

// Prints the decoded fields, so the time appears as the client holds it, not as it was sent. The
// wire value is divided by 1000 and the remainder dropped: 5001 is printed as 5, giving "5/7/4096"
// in the GetFileInfo row.
std::string Info(const Cairn::FileInfoData& i) {
  return std::to_string(i.lastChangeTime) + "/" + std::to_string(i.logicalSize) + "/" + std::to_string(i.physicalSize);
}

// Several tests walk this table, and TypeIdsAndKinds matches it by position against its own list
// of ids. A row added, removed or moved here needs the same change there.
const std::vector<RequestCase>& Cases() {
  static const std::vector<RequestCase> cases = {
      {"Handshake",
       [](std::string& r) {
         // Capabilities travel as a byte count followed by a bit mask, lowest bit first. The set
         // {1, 3} becomes one byte with bits 1 and 3, 2 + 8 = 0x0A. In the reply, the two bytes
         // 0x01, 0x02 set bit 0 and bit 8 + 1, which reads back as [0, 9, ].
         return Fes::MakeHandshakeRequest("Prefill", 12, 0, 5600, {1, 3}, "",
                                          [&r](const Fes::HandshakeRequest::HandshakeReply& h) {
                                            r = h.serverName + " " + std::to_string(h.versionMajor) + "." +
                                                std::to_string(h.versionMinor) + "." + std::to_string(h.versionBuild) +
                                                " " + Cairn::CapabilityListToText(h.serverCaps) + " '" +
                                                h.redirectAddress + "'";
                                          });
       },
       Concat({Wire(std::string(), std::string("Prefill"), uint32_t{12}, uint32_t{0}, uint32_t{5600}),
               Bytes({1, 0, 0, 0, 0x0A})}),
       Concat({Wire(std::string("srv"), uint32_t{1}, uint32_t{7}, uint32_t{2}), Bytes({2, 0, 0, 0, 0x01, 0x02}),
               Wire(uint16_t{0}, std::vector<uint8_t>{})}),
       nullptr,
       "RECV Handshake(serverVersion = {name = 'srv', ver = 1.7.2}, serverCaps = [0, 9, ], redirectType = 0)",
       "srv 1.7.2 [0, 9, ] ''"},
      {"StartMigration",
       [](std::string&) { return Fes::MakeStartMigrationRequest("sa", "b", "u", "da"); },
       Wire(std::string("sa"), std::string("b"), std::string("u"), std::string("da")), {},
       "SEND StartMigration(srcSubaccount='sa', dstBrand='b', dstUser='u', dstSubaccount='da')",
       "RECV StartMigration()", ""},
      {"FinishMigration",
       [](std::string&) { return Fes::MakeFinishMigrationRequest("b", "u", "sa", "da"); },
       Wire(std::string("b"), std::string("u"), std::string("sa"), std::string("da")), {},
       "SEND FinishMigration(srcBrand='b', srcUser='u', srcSubaccount='sa', dstSubaccount='da')",
       "RECV FinishMigration()", ""},
      {"AppendFile",
       [](std::string& r) {
         return Fes::MakeAppendFileRequest(
             "n", "s", 0x1F,
             [&r](const Fes::AppendFileRequest::AppendFileReply& a) {
               // The word "stream" is added only when the callback got an output stream. The two
               // sample sizes are not part of this text; they are checked through the RECV line
               // instead.
               r = std::to_string(a.startOffset) + " " + std::to_string(a.quota) + (a.output ? " stream" : "");
             },
             1000);
       },
       Wire(std::string("n"), std::string("s"), uint64_t{0x1F}),
       Wire(uint32_t{4}, uint32_t{2}, uint64_t{100}, uint64_t{200}), "SEND AppendFile(name='n', suffix='s', lock=0x1f)",
       "RECV AppendFile(sampleSize=4, firstSampleSize=2, startOffset=100, quota=200)", "100 200 stream"},
      {"ReplaceFile",
       [](std::string& r) {
         return Fes::MakeReplaceFileRequest(
             "n", "s", 0,
             [&r](const Fes::ReplaceFileRequest::ReplaceFileReply& a) {
               r = std::to_string(a.quota) + (a.output ? " stream" : "");
             },
             1000);
       },
       Wire(std::string("n"), std::string("s"), uint64_t{0}), Wire(uint32_t{8}, uint64_t{300}),
       "SEND ReplaceFile(name='n', suffix='s', lock=0x0)", "RECV ReplaceFile(sampleSize=8, quota=300)", "300 stream"},
      {"ReadFile",
       [](std::string& r) {
         // The reply body is only the sample size, so the callback must get its stream before any
         // file data has arrived.
         return Fes::MakeReadFileRequest(
             "n", "s", 5, 10, [&r](const std::shared_ptr<Cairn::SampledInputStream>& in) { r = in ? "stream" : ""; },
             1000);
       },
       Wire(std::string("n"), std::string("s"), uint64_t{5}, uint64_t{10}), Wire(uint32_t{16}),
       "SEND ReadFile(name='n', suffix='s', offset=5, size=10)", "RECV ReadFile(sampleSize=16)", "stream"},
      {"SparseFile", [](std::string&) { return Fes::MakeSparseFileRequest("n", "s", 0x10, {0, 4096}); },
       Wire(std::string("n"), std::string("s"), uint64_t{0x10}, std::vector<uint64_t>{0, 4096}), {},
       "SEND SparseFile(name='n', suffix='s', offsets=[0,4096], lock=0x10)", "RECV SparseFile()", ""},
      {"RenameFile", [](std::string&) { return Fes::MakeRenameFileRequest("a", "s", "b", "t", 0); },
       Concat({Bytes({1, 0, 0, 0, 0x61, 1, 0, 0, 0, 0x62, 1, 0, 0, 0, 0x73, 1, 0, 0, 0, 0x74}),
               std::vector<uint8_t>(8, 0)}),
       {}, "SEND RenameFile(oldName='a', oldSuffix='s', newName='b', newSuffix='t', lock=0x0)", "RECV RenameFile()",
       ""},
      {"SwapFiles", [](std::string&) { return Fes::MakeSwapFilesRequest("a", "s", "b", "t", 1, 2); },
       Wire(std::string("a"), std::string("b"), std::string("s"), std::string("t"), uint64_t{1}, uint64_t{2}), {},
       "SEND SwapFiles(oneName='a', oneSuffix='s', twoName='b', twoSuffix='t', oneLock=0x1, twoLock=0x2)",
       "RECV SwapFiles()", ""},
      {"DeleteFile", [](std::string&) { return Fes::MakeDeleteFileRequest("n", "s", 0xABC); },
       Wire(std::string("n"), std::string("s"), uint64_t{0xABC}), {},
       "SEND DeleteFile(name='n', suffix='s', lock=0xabc)", "RECV DeleteFile()", ""},
      {"GetFileSize",
       [](std::string& r) {
         return Fes::MakeGetFileSizeRequest("n", "s", [&r](const uint64_t& size) { r = std::to_string(size); });
       },
       Wire(std::string("n"), std::string("s")), Wire(uint64_t{123456789012ULL}),
       "SEND GetFileSize(name='n', suffix='s')", "RECV GetFileSize(size=123456789012)", "123456789012"},
      {"GetFileInfo",
       [](std::string& r) {
         return Fes::MakeGetFileInfoRequest("n", "s", [&r](const Cairn::FileInfoData& i) { r = Info(i); });
       },
       Wire(std::string("n"), std::string("s")), Wire(uint64_t{5001}, uint64_t{7}, uint64_t{4096}),
       "SEND GetFileInfo(name='n', suffix='s')", "RECV GetFileInfo(lastChangeTime=5, logicalSize=7, physicalSize=4096)",
       "5/7/4096"},
      {"GetFileInfoList empty",
       [](std::string& r) {
         return Fes::MakeGetFileInfoListRequest("box::", [&r](const Cairn::FileInfoMap& m) { r = std::to_string(m.size()); });
       },
       Wire(std::string("box::")), Wire(uint32_t{0}), "SEND GetFileInfoList(suffix='box::')",
       "RECV GetFileInfoList(reply[0])", "0"},
      {"GetFileInfoList",
       [](std::string& r) {
         return Fes::MakeGetFileInfoListRequest("", [&r](const Cairn::FileInfoMap& m) {
           // Entries are appended in the map's own order. The reply sends b before a, yet the
           // expected text begins with a, so callers see the files sorted by name and not in the
           // order the service sent them.
           for (const auto& [name, info] : m) r += name + "=" + Info(info) + ";";
         });
       },
       Wire(std::string()),
       Concat({Wire(uint32_t{2}, std::string("b"), uint64_t{2000}, uint64_t{1}, uint64_t{512}),
               Wire(std::string("a"), uint64_t{1000}, uint64_t{0}, uint64_t{0})}),
       "SEND GetFileInfoList(suffix='')", "RECV GetFileInfoList(reply[2])", "a=1/0/0;b=2/1/512;"},
      {"LockFile",
       [](std::string& r) {
         // The lock type goes out as a single byte after the 8-byte lock: LOCK_EXCLUSIVE is 2
         // here, and LOCK_NONE in the ExtendedOpenCreate row is 3.
         return Fes::MakeLockFileRequest("n", "s", 0, Cairn::LOCK_EXCLUSIVE,
                                         [&r](const uint64_t& lock) { r = Fmt("%llx", lock); });
       },
       Concat({Wire(std::string("n"), std::string("s"), uint64_t{0}), Bytes({2})}), Wire(uint64_t{0xFEED}),
       "SEND LockFile(name='n', suffix='s', type='LOCK_EXCLUSIVE', lock=0x0)", "RECV LockFile(lock=0xfeed)", "feed"},
      {"UnlockFile", [](std::string&) { return Fes::MakeUnlockFileRequest("n", "s", 0xFEED); },
       Wire(std::string("n"), std::string("s"), uint64_t{0xFEED}), {},
       "SEND UnlockFile(name='n', suffix='s', lock=0xfeed)", "RECV UnlockFile()", ""},
      {"GetQuota",
       [](std::string& r) {
         return Fes::MakeGetQuotaRequest("s", [&r](const Fes::GetQuotaRequest::GetQuotaReply& q) {
           // The six values are listed in wire order, and the reply numbers them 1 to 6, so two
           // swapped fields would change the text. The loop appends, which means the result string
           // has to start out empty for the expected text to match.
           for (uint64_t v : {q.datahard, q.datasoft, q.datacurrent, q.inodehard, q.inodesoft, q.inodecurrent}) {
             r += std::to_string(v) + ",";
           }
         });
       },
       Wire(std::string("s")), Wire(uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{5}, uint64_t{6}),
       "SEND GetQuota(suffix='s')",
       "RECV GetQuota(datahard=1, datasoft=2, datacurrent=3, inodehard=4, inodesoft=5, inodecurrent=6)",
       "1,2,3,4,5,6,"},
      {"GetAllocationInfo",
       [](std::string& r) {
         return Fes::MakeGetAllocationInfoRequest(
             "n", "s", 1 << 20, [&r](const Fes::GetAllocationInfoRequest::GetAllocationInfoReply& a) {
               r = std::to_string(a.fragment_size) + " " + std::to_string(a.blockSize);
               // The reply gives the number of entries before the entries: the 3 is consumed as a
               // count, and 256, 0 and 17 are the values that reach allocInfo.
               for (uint32_t v : a.allocInfo) r += " " + std::to_string(v);
             });
       },
       Wire(std::string("n"), std::string("s"), uint64_t{1 << 20}),
       Wire(uint32_t{1 << 20}, uint32_t{4096}, uint32_t{3}, uint32_t{256}, uint32_t{0}, uint32_t{17}),
       "SEND GetAllocationInfo(name='n', suffix='s', offset=1048576)",
       "RECV GetAllocationInfo(fragment_size=1048576, blockSize=4096, allocInfo[3])", "1048576 4096 256 0 17"},
      {"ExtendedOpenCreate",
       [](std::string& r) {
         // Flags 5 is 1 + 4, traced as CREATE|NEW_FILE. On the wire the flags byte comes before
         // the lock and the lock type after it. The reply's time is cut down as in GetFileInfo, so
         // 7999 arrives as 7 and is not rounded up to 8.
         return Fes::MakeExtendedOpenCreateRequest(
             "n", "s", 5, 0x7, Cairn::LOCK_NONE,
             [&r](const Fes::ExtendedOpenCreateRequest::ExtendedOpenCreateReply& e) {
               r = Fmt("%llx", e.lock) + " " + std::to_string(e.time) + " " + std::to_string(e.size) + " " +
                   std::to_string(e.physical_size);
             });
       },
       Concat({Wire(std::string("n"), std::string("s")), Bytes({5}), Wire(uint64_t{7}), Bytes({3})}),
       Wire(uint64_t{0x7}, uint64_t{7999}, uint64_t{10}, uint64_t{4096}),
       "SEND ExtendedOpenCreate(name='n', suffix='s', flags=CREATE|NEW_FILE, lock=0x7, type=LOCK_NONE)",
       "RECV ExtendedOpenCreate(lock=0x7, time=7, size=10, physical_size=4096)", "7 7 10 4096"},
  };
  return cases;
}

TEST(Requests, EveryRequestEncodedAndItsReplyDecoded) {
  TraceCapture trace;
  for (const RequestCase& c : Cases()) {
    // Fresh for each row, because some callbacks append to it, and declared before the request
    // whose callback holds a reference to it.
    std::string result;
    auto request = c.make(result);
    Exchange x;
    x.Run(*request, c.reply);
    EXPECT_EQ(x.body, c.body) << c.what;
    // Nothing may be left over: bytes a request fails to consume would be taken for the start of
    // the next reply on the same connection.
    EXPECT_EQ(x.stream->Unread(), 0u) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    // Trace lines begin with the address of the object that wrote them, which is how this
    // request's lines are told from others.
    const std::string self = Ptr(request.get());
    std::vector<std::string> expected;
    if (c.send) expected.push_back(self + " " + c.send);
    expected.push_back(self + " " + c.recv);
    std::vector<std::string> lines = trace.Take();
    // Stream requests write lines of their own streams too; keep only the
    // request's.
    std::erase_if(lines, [&](const std::string& l) { return l.rfind(self, 0) != 0; });
    EXPECT_EQ(lines, expected) << c.what;
  }
}

// Pins the 64-bit type ids, which both ends of the protocol must agree on, and which requests are
// stream or file requests.
TEST(Requests, TypeIdsAndKinds) {
  const std::pair<const char*, uint64_t> ids[] = {
      {"Handshake", 0x848129f9e6d41225ULL},    {"StartMigration", 0xac91faee3daa0b84ULL},
      {"FinishMigration", 0xbf691bd9aae84c71ULL}, {"AppendFile", 0xb39be649352837a0ULL},
      {"ReplaceFile", 0x3f77f91a127042a4ULL},  {"ReadFile", 0xcd4348aa14506957ULL},
      {"SparseFile", 0x9829a4998973610aULL},   {"RenameFile", 0x06e3bc0c13fb4d1aULL},
      {"SwapFiles", 0xa6332ff2ac61efd6ULL},    {"DeleteFile", 0xa164c38b156b6f33ULL},
      {"GetFileSize", 0x4b77d3a9f86546f7ULL},  {"GetFileInfo", 0x03c0619be3f3c540ULL},
      {"GetFileInfoList empty", 0x47fa157df7d1ccb7ULL}, {"GetFileInfoList", 0x47fa157df7d1ccb7ULL},
      {"LockFile", 0x75197f49275c44b9ULL},     {"UnlockFile", 0xae9dd83cb44e4acaULL},
      {"GetQuota", 0xf498eaf781fde6ecULL},     {"GetAllocationInfo", 0xcb18ef28539e65b6ULL},
      {"ExtendedOpenCreate", 0x56525704dd904e10ULL},
  };
  // Must hold before the loop, which uses one index for both lists and would otherwise run past
  // the end of ids. The name check inside the loop then catches rows that are in a different
  // order.
  ASSERT_EQ(Cases().size(), std::size(ids));
  int fileRequests = 0;
  for (size_t i = 0; i < Cases().size(); ++i) {
    std::string unused;
    auto r = Cases()[i].make(unused);
    EXPECT_STREQ(Cases()[i].what, ids[i].first);
    EXPECT_EQ(r->GetTypeId(), ids[i].second) << ids[i].first;
    const std::string name = ids[i].first;
    EXPECT_EQ(r->IsStream(), name == "AppendFile" || name == "ReplaceFile" || name == "ReadFile") << name;
    // GetFileInfoList has two rows with the same type id, so one is left out and the sum counts
    // distinct types: 14 of the 18 are file requests.
    if (name != "GetFileInfoList empty") fileRequests += Cairn::IsFileRequest(r->GetTypeId());
  }
  EXPECT_EQ(fileRequests, 14);
}

TEST(Requests, TraceFormsOfLockTypesAndOpenFlags) {
  const std::pair<uint8_t, const char*> flags[] = {
      {5, "CREATE|NEW_FILE"}, {8, "UNKNOWN"}, {9, "CREATE|UNKNOWN"}, {0, ""}, {7, "CREATE|TRUNCATE|NEW_FILE"},
      {2, "TRUNCATE"},        {0xFF, "CREATE|TRUNCATE|NEW_FILE|UNKNOWN"},
  };
  // Known bits are 1, 2 and 4, named in that order; whatever higher bits are set add a single
  // UNKNOWN, so 9 gives CREATE|UNKNOWN and 0xFF names UNKNOWN once. The cast to int makes a
  // failure print a number, since a uint8_t would print as a character.
  for (auto [value, text] : flags) EXPECT_EQ(Cairn::OpenFlagsText(value), text) << int(value);
  EXPECT_STREQ(Cairn::LockLevelName(0), "LOCK_SHARED");
  EXPECT_STREQ(Cairn::LockLevelName(1), "LOCK_NORMAL");
  EXPECT_STREQ(Cairn::LockLevelName(7), "LOCK_UNKNOWN");

  TraceCapture trace;
  auto r = Fes::MakeExtendedOpenCreateRequest("n", "s", 0, 0, 7, [](const auto&) {});
  Cairn::Buffer body;
  // Building the body is enough to write the SEND line, so no stream is needed. The lock type 7
  // has no name, and the request must still be traced and not rejected at this point.
  r->FillBody(body);
  EXPECT_TRUE(trace.Has(Ptr(r.get()) + " SEND ExtendedOpenCreate(name='n', suffix='s', flags=, lock=0x0, type=LOCK_UNKNOWN)"));
}

// The flag is kept apart from the address because an accepted handshake may carry an empty
// address, which alone would look the same as a callback that never ran.
struct HandshakeOutcome {
  bool called = false;
  std::string address;
};

// Type 0 is accepted only with an empty address, type 1 with or without one, and the other types
// tried are refused. 0xFFFF is there because it would be -1 if the field were read as signed.
TEST(Requests, HandshakeRedirectTypes) {
  struct Case {
    const char* what;
    uint16_t type;
    std::string address;
    const char16_t* failure;  // null: accepted
  } cases[] = {
      {"none", 0, "", nullptr},
      {"none with address", 0, "h:1",
       u"Handshake response incosistent: no redirect requested, yet redirect address is non-empty"},
      {"redirect", 1, "otherhost:7000", nullptr},
      {"redirect without address", 1, "", nullptr},
      {"unknown type", 2, "", u"Unsupported redirect type."},
      {"negative type", 0xFFFF, "", u"Unsupported redirect type."},
  };
  for (const Case& c : cases) {
    HandshakeOutcome out;
    auto r = Fes::MakeHandshakeRequest("Prefill", 12, 0, 5600, {}, "",
                                       [&out](const Fes::HandshakeRequest::HandshakeReply& h) {
                                         out.called = true;
                                         out.address = h.redirectAddress;
                                       });
    auto s = std::make_shared<ScriptedStream>(
        Concat({Wire(std::string("srv"), uint32_t{1}, uint32_t{7}, uint32_t{0}, Cairn::AsCapabilitySet({})),
                Wire(c.type, std::vector<uint8_t>(c.address.begin(), c.address.end()))}));
    try {
      r->ProcessReply(s);
      EXPECT_EQ(c.failure, nullptr) << c.what;
      EXPECT_TRUE(out.called) << c.what;
      EXPECT_EQ(out.address, c.address) << c.what;
    } catch (const Common::Error& e) {
      // Stops the test here if the row expected success, because the message comparison below
      // needs a real string and not null.
      ASSERT_NE(c.failure, nullptr) << c.what;
      EXPECT_EQ(e.Code(), Cairn::kErrorHandshake) << c.what;
      EXPECT_EQ(e.Message(), c.failure) << c.what;
      // The error must name the function that detected the problem, so renaming or moving
      // ProcessReply means changing this text too.
      EXPECT_STREQ(e.Head()->location.function, "Cairn::FesClient::HandshakeRequest::ProcessReply");
      EXPECT_FALSE(out.called) << c.what;
    }
    // Checked for refused replies as well: the whole reply is read before its redirect fields are
    // judged, so a refusal leaves no bytes behind.
    EXPECT_EQ(s->Unread(), 0u) << c.what;
  }
}

// Cuts the last byte off each reply that has one, for example 7 of the 8 bytes of a file size. The
// request must report the end of the stream and must not pass partly decoded values to its
// callback.
TEST(Requests, ShortRepliesFailWithoutCallingBack) {
  for (const RequestCase& c : Cases()) {
    if (c.reply.empty()) continue;
    std::string result = "untouched";
    auto request = c.make(result);
    auto s = std::make_shared<ScriptedStream>(std::vector<uint8_t>(c.reply.begin(), c.reply.end() - 1));
    try {
      request->ProcessReply(s);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), Cairn::kErrorEndOfStream) << c.what;
    }
    EXPECT_EQ(result, "untouched") << c.what;
  }
}

// An error thrown by the callback must reach the caller of ProcessReply with its message intact,
// neither swallowed nor replaced by a protocol error.
TEST(Requests, CallbackExceptionsPassOutUnchanged) {
  auto r = Fes::MakeGetFileSizeRequest("n", "s", [](const uint64_t&) {
    throw Common::MakeErrorA(LOCATION_HERE, 0x40011, "from the callback");
  });
  auto s = std::make_shared<ScriptedStream>(Wire(uint64_t{1}));
  try {
    r->ProcessReply(s);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Message(), u"from the callback");
  }
}

// A sample size comes from the service, so a value above kMaxSampleSize must be refused before a
// stream is built on it. Append announces two sizes, and both are tested: in the second row the
// ordinary size, 4096, is acceptable, so only the first sample's size can cause the refusal.
TEST(Requests, AnnouncedSampleSizesAreBounded) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Cairn::Request>(bool& called)> make;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"append, sample",
       [](bool& called) {
         return Fes::MakeAppendFileRequest("n", "s", 0, [&called](const auto&) { called = true; }, 1000);
       },
       Wire(uint32_t{0x80000000u}, uint32_t{0}, uint64_t{0}, uint64_t{0})},
      {"append, first sample",
       [](bool& called) {
         return Fes::MakeAppendFileRequest("n", "s", 0, [&called](const auto&) { called = true; }, 1000);
       },
       Wire(uint32_t{4096}, uint32_t{Cairn::kMaxSampleSize + 1}, uint64_t{0}, uint64_t{0})},
      {"replace",
       [](bool& called) {
         return Fes::MakeReplaceFileRequest("n", "s", 0, [&called](const auto&) { called = true; }, 1000);
       },
       Wire(uint32_t{0xFFFFFFFFu}, uint64_t{0})},
      {"read",
       [](bool& called) {
         return Fes::MakeReadFileRequest("n", "s", 0, 1, [&called](const auto&) { called = true; }, 1000);
       },
       Wire(uint32_t{0x80000000u})},
  };
  for (const Case& c : cases) {
    bool called = false;
    auto r = c.make(called);
    auto s = std::make_shared<ScriptedStream>(c.reply);
    try {
      r->ProcessReply(s);
      ADD_FAILURE() << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), Cairn::kErrorProtocol) << c.what;
    }
    EXPECT_FALSE(called) << c.what;
    // Unlike a refused redirect, an oversized sample must also shut the stream down.
    EXPECT_TRUE(s->shutdown) << c.what;
  }
  // The bound itself is taken.
  bool called = false;
  // Together with the row that sends kMaxSampleSize + 1, this fixes the limit as inclusive. The
  // input ends right after the size, so the callback has to run without waiting for a first
  // sample.
  auto r = Fes::MakeReadFileRequest("n", "s", 0, 1, [&called](const auto&) { called = true; }, 1000);
  auto s = std::make_shared<ScriptedStream>(Wire(uint32_t{Cairn::kMaxSampleSize}));
  r->ProcessReply(s);
  EXPECT_TRUE(called);
}

}  // namespace
