// Byte-exact frames written out by hand, and the handshake.
#include <gtest/gtest.h>

#include "fixture.h"

namespace svc_test {
namespace {

using namespace storage_service;

// Numbers are little-endian, and a text is a 32-bit byte count followed by its bytes. Capability n
// is bit n % 8 of byte n / 8, so 0, 3 and 9 give 1 + 8 = 09 in the first byte and 02 in the
// second. An empty set still takes one zero byte.
TEST(Codec, EncodesValuesByteForByte) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"text ab", Writer().Text("ab").Take(), "02 00 00 00 61 62"},
      {"empty text", Writer().Text("").Take(), "00 00 00 00"},
      {"caps 0 3 9", Writer().Capabilities({0, 3, 9}).Take(), "02 00 00 00 09 02"},
      {"caps 7", Writer().Capabilities({7}).Take(), "01 00 00 00 80"},
      {"caps 8", Writer().Capabilities({8}).Take(), "02 00 00 00 00 01"},
      {"no caps", Writer().Capabilities({}).Take(), "01 00 00 00 00"},
      {"u64 list", Writer().U64List({1, 2}).Take(),
       "02 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
      // RenameFile body: both names, then both suffixes, then the lock.
      {"rename body", Writer().Text("a").Text("b").Text("s").Text("t").U64(0).Take(),
       "01 00 00 00 61 01 00 00 00 62 01 00 00 00 73 01 00 00 00 74 00 00 00 00 00 00 00 00"},
      {"delete header", Frame(RequestType::DeleteFile, 5, Writer()),
       "33 6f 6b 15 8b c3 64 a1 05 00 00 00 00 00 00 00"},
      {"read header", StreamFrame(RequestType::ReadFile, Writer()), "57 69 50 14 aa 48 43 cd"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows the outcome of each row,
  // labelled by its what.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.bytes), c.expected) << c.what;
}

TEST(Codec, DecodesBitmapsAndRefusesOversizeValues) {
  std::string a = Unhex("02 00 00 00 09 02");
  wire::MemorySource sa(a);
  EXPECT_EQ(wire::Reader(sa).Capabilities(), (std::vector<uint32_t>{0, 3, 9}));
  // Three zero bytes decode to the empty set although Writer uses one for it: trailing zero bytes
  // add no capability.
  std::string b = Unhex("03 00 00 00 00 00 00");
  wire::MemorySource sb(b);
  EXPECT_TRUE(wire::Reader(sb).Capabilities().empty());

  // A length with no text behind it. Malformed rather than Closed shows that the limit is checked
  // before the bytes are asked for.
  std::string big = Writer().U32(wire::kMaxText + 1).Take();
  wire::MemorySource sbig(big);
  EXPECT_THROW(wire::Reader(sbig).Text(), wire::Malformed);
  std::string shortU32 = Unhex("01 02");
  wire::MemorySource sshort(shortU32);
  EXPECT_THROW(wire::Reader(sshort).U32(), wire::Closed);
  // The count of 2 is right, but both entries have the key "x". A repeated key is an error and
  // does not replace the earlier entry.
  std::string dup = Writer().U32(2).Text("x").Info({}).Text("x").Info({}).Take();
  wire::MemorySource sdup(dup);
  EXPECT_THROW(wire::Reader(sdup).InfoMap(), wire::Malformed);
}

class HandshakeTest : public ServiceTest {};

TEST_F(HandshakeTest, AnswersTheClientsHandshakeByteForByte) {
  HandshakeReply h;
  h.serverName = "gw";
  h.versionMajor = 2;
  h.versionMinor = 3;
  h.versionBuild = 4;
  h.capabilities = {0, 3, 9};
  svc_->SetHandshake(h);
  TlsClient c(port(), Pki().user.cert, Pki().user.key);
  EXPECT_EQ(c.protocol(), "TLSv1.2");
  // What the client sends first: type id, invoke id 1, empty leading text,
  // "Prefill", version 12.0.5600, no capabilities.
  c.Send(Unhex("25 12 d4 e6 f9 29 81 84  01 00 00 00 00 00 00 00  00 00 00 00"
               "07 00 00 00 50 72 65 66 69 6c 6c  0c 00 00 00 00 00 00 00 e0 15 00 00"
               "01 00 00 00 00"));
  // The 42 bytes are status 4, echo 8, name 4 + 2, version 12, capabilities 4 + 2, redirect type 2
  // and the length of the empty address 4.
  EXPECT_EQ(Hex(c.Read(42)),
            "00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 67 77 02 00 00 00 03 00 00 00 04 00 "
            "00 00 02 00 00 00 09 02 00 00 00 00 00 00");
  auto log = svc_->Log(RequestType::Handshake);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Field("client"), "Prefill");
  EXPECT_EQ(log[0].Field("version"), "12.0.5600");
  EXPECT_EQ(log[0].Field("caps"), "[]");
  EXPECT_EQ(log[0].invokeId, 1u);
  // The frame names no account, so this one has to come from the connection, which was opened with
  // the certificate of Pki().user.
  EXPECT_EQ(log[0].account, "e:12#alice");
}

TEST_F(HandshakeTest, RedirectsForTheGivenNumberOfHandshakes) {
  svc_->SetRedirect("otherhost:7000", 1);
  auto s = Connect();
  HandshakeResult r;
  ASSERT_EQ(s->Handshake(&r), 0u);
  EXPECT_EQ(r.redirectType, 1);
  EXPECT_EQ(r.redirectAddress, "otherhost:7000");
  // The redirect was set for one handshake, so the second one on the same connection gets the
  // normal reply. Reusing r is fine because Handshake assigns the whole result, which leaves
  // nothing of the first address behind.
  ASSERT_EQ(s->Handshake(&r), 0u);
  EXPECT_EQ(r.redirectType, 0);
  EXPECT_EQ(r.redirectAddress, "");
  EXPECT_EQ(r.serverName, "pf_test_service");
}

TEST_F(HandshakeTest, SendsRawRedirectFieldsAsSet) {
  // An inconsistent reply (type 0 with an address) for client-side tests.
  HandshakeReply h;
  h.redirectType = 0;
  h.redirectAddress = "x:1";
  svc_->SetHandshake(h);
  auto s = Connect();
  HandshakeResult r;
  ASSERT_EQ(s->Handshake(&r), 0u);
  EXPECT_EQ(r.redirectType, 0);
  EXPECT_EQ(r.redirectAddress, "x:1");
}

TEST_F(HandshakeTest, ShortReplyCarriesTheEchoWhateverTheStatus) {
  auto s = Connect();
  Writer b;
  b.Text("missing").Text("box");
  // Going through conn() lets the test choose the invoke id: 77 is 0x4d, the first byte of the
  // echo. Had the reply more than 12 bytes, the handshake below would read the rest as its own
  // status.
  s->conn().Send(Frame(RequestType::GetFileSize, 77, b));
  // Status 0x980028 (no such file), then the echo, then nothing.
  EXPECT_EQ(Hex(s->conn().Read(12)), "28 00 98 00 4d 00 00 00 00 00 00 00");
  // The connection goes on with the next request.
  EXPECT_EQ(s->Handshake(), 0u);
}

}  // namespace
}  // namespace svc_test
