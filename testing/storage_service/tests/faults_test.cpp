// The fault knobs.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "fixture.h"

namespace svc_test {
namespace {

using namespace storage_service;
namespace st = storage_service::status;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sets faults on the running service through its own object, then sends requests and compares the
// replies, the bytes on the wire and the log entry of the request that was hit. A fault has to be
// set before the request it is meant for, and several tests send one more request to show that it
// is used up. What FileLie sets is different: it stays until ClearFaults. The sample sizes, 1024
// up and 700 down, are fixed here because the cut points and the expected header bytes are worked
// out from them.
class FaultTest : public ServiceTest {
 protected:
  void Configure(Options& o) override {
    o.uploadSampleSize = 1024;
    o.downloadSampleSize = 700;
  }
};

TEST_F(FaultTest, AnswersAStatusToTheNextRequestsOfAType) {
  auto s = Connect();
  ASSERT_EQ(s->Upload(true, "f", "box", 0, "data").closing, 0u);
  svc_->FailNext(RequestType::GetFileSize, 0x9800E0, 2);
  svc_->FailNext(RequestType::Any, st::kQuotaExceeded, 1);
  // Knobs are used up in the order they were set: the wildcard waits until
  // the type's own knob is spent.
  std::vector<uint32_t> got;
  // Four calls meet three faults: two take the type's status, the third takes the wildcard's, and
  // the fourth gets the true answer, 0.
  for (int i = 0; i < 4; ++i) got.push_back(s->GetFileSize("f", "box", nullptr));
  EXPECT_EQ(got, (std::vector<uint32_t>{0x9800E0, 0x9800E0, st::kQuotaExceeded, 0}));
  // The spent wildcard does not reach over to another type either.
  EXPECT_EQ(s->GetFileInfo("f", "box", nullptr), 0u);

  // A stream request with a failed status has no samples; the connection goes on.
  svc_->FailNext(RequestType::AppendFile, st::kLockConflict);
  EXPECT_EQ(s->Upload(false, "f", "box", 0, "more").status, st::kLockConflict);
  // No count was given above, and the second append passes, so a fault set without one covers a
  // single request.
  EXPECT_EQ(s->Upload(false, "f", "box", 0, "more").status, 0u);
  auto log = svc_->Log(RequestType::AppendFile);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Field("fault.status"), "0x980410");
  // The refused append took in no sample data, so its four bytes are not counted.
  EXPECT_EQ(log[0].streamBytes, 0u);
}

TEST_F(FaultTest, HandshakeRefusedThenRequestsWithoutIt) {
  // An old service: the handshake is not known, file requests still work.
  svc_->FailNext(RequestType::Handshake, st::kUnknownRequest);
  auto s = Connect();
  EXPECT_EQ(s->Handshake(), st::kUnknownRequest);
  auto t = Connect();
  // No file was uploaded, so "no such file" shows that the request was really looked up, without a
  // handshake on this connection.
  EXPECT_EQ(t->GetFileSize("f", "box", nullptr), st::kNoSuchFile);
}

TEST_F(FaultTest, EchoesAWrongInvokeId) {
  svc_->WrongInvokeIdNext(RequestType::Any);
  auto s = Connect();
  Reply r = s->Short(RequestType::GetQuota, Writer().Text(""));
  // The wrong id is the sent one plus one, so a client that compares ids is sure to notice.
  EXPECT_EQ(r.echo, s->lastInvoke() + 1);
  // Short leaves the body unread; without this read the next reply would be taken from the middle
  // of it.
  s->conn().Read(48);  // the quota body
  r = s->Short(RequestType::GetQuota, Writer().Text(""));
  EXPECT_EQ(r.echo, s->lastInvoke());
}

TEST_F(FaultTest, StallsBeforeAnswering) {
  svc_->StallNext(RequestType::GetFileSize, milliseconds(300));
  auto s = Connect();
  auto start = Clock::now();
  EXPECT_EQ(s->GetFileSize("f", "box", nullptr), st::kNoSuchFile);
  // The limit is 20 ms below the stall, which leaves room for timer and clock rounding.
  EXPECT_GE(Clock::now() - start, milliseconds(280));
  EXPECT_EQ(s->GetFileSize("f", "box", nullptr), st::kNoSuchFile);
  auto log = svc_->Log(RequestType::GetFileSize);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Field("fault.stall"), "300");
  EXPECT_EQ(log[1].Field("fault.stall"), "");  // used up
}

TEST_F(FaultTest, StopEndsAStallAtOnce) {
  // Five minutes is far longer than the test may take, so a Stop that waited for the stall to run
  // out would show.
  svc_->StallNext(RequestType::Any, std::chrono::minutes(5));
  auto s = Connect();
  s->conn().Send(Frame(RequestType::GetQuota, 1, Writer().Text("")));
  // The entry is in the log before the request is answered, so its presence does not yet mean that
  // the stall has begun.
  ASSERT_TRUE(svc_->WaitForLog(
      [](const auto& log) { return !log.empty(); }, std::chrono::seconds(5)));  // accepted
  // Polls for up to 30 seconds (3000 times 10 ms) until the stall is under way; stopping earlier
  // would not test the waking of a stalled request.
  for (int i = 0; i < 3000 && svc_->Stalled() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(svc_->Stalled(), 1);
  auto start = Clock::now();
  svc_->Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // not the five-minute stall
  // The request is not left hanging: its connection is closed.
  EXPECT_TRUE(s->conn().PeerClosed());
}

TEST_F(FaultTest, CutUploadKeepsWhatArrived) {
  // With samples of 1024 bytes the cut falls inside the second one, 476 bytes in, so a partial
  // sample has to be kept as well.
  svc_->CutStreamAfter(RequestType::ReplaceFile, 1500);
  const std::string data = Pattern(4000);
  {
    auto s = Connect();
    // The cut reaches the client as a closed connection, not as a status.
    EXPECT_THROW(s->Upload(true, "f", "box", 0, data), wire::Closed);
  }
  auto log = svc_->Log(RequestType::ReplaceFile);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, "cut");
  EXPECT_EQ(log[0].streamBytes, 1500u);
  // The client resumes from what the service has.
  auto s = Connect();
  UploadResult u = s->Upload(false, "f", "box", 0, data.substr(1500));
  ASSERT_EQ(u.status, 0u);
  EXPECT_EQ(u.startOffset, 1500u);
  // The first sample of a resumed upload only fills up to the next multiple of 1024: from 1500 to
  // 2048, which is 548 bytes. Later samples then start on a multiple again.
  EXPECT_EQ(u.firstSampleSize, 2048u - 1500u);
  std::string got;
  ASSERT_EQ(s->Download("f", "box", 0, 10000, &got), 0u);
  // Equal to the whole pattern, so the resume left no gap and wrote nothing twice.
  EXPECT_EQ(got, data);
}

// A broken upload's data lands late: not while its stream ran, but right
// after the next upload of the file was answered, before that upload's data.
TEST_F(FaultTest, ABrokenUploadsDataLandsAfterTheNextAnswer) {
  const std::string data = Pattern(4000);
  {
    auto s = Connect();
    ASSERT_EQ(s->Upload(true, "f", "box", 0, data.substr(0, 1000)).closing, 0u);
  }
  // Both faults are needed: the cut breaks the append after 1500 bytes, and this one holds those
  // bytes back until the next append is answered.
  svc_->LateBrokenUploadNext(RequestType::AppendFile);
  svc_->CutStreamAfter(RequestType::AppendFile, 1500);
  {
    auto s = Connect();
    EXPECT_THROW(s->Upload(false, "f", "box", 0, data.substr(1000)), wire::Closed);
  }
  auto s = Connect();
  // Nothing of the broken stream is stored yet: the next answer says 1000.
  UploadResult u = s->Upload(false, "f", "box", 0, data.substr(1000, 500));
  ASSERT_EQ(u.status, 0u);
  EXPECT_EQ(u.startOffset, 1000u);
  std::string got;
  ASSERT_EQ(s->Download("f", "box", 0, 10000, &got), 0u);
  // The file holds 1000 bytes, then the 1500 late ones, then the 500 of the new upload. The new
  // data therefore starts at 2500, although the answer said 1000, and bytes 1000 to 1499 of the
  // pattern are in the file twice.
  EXPECT_EQ(got, data.substr(0, 2500) + data.substr(1000, 500));
  auto log = svc_->Log(RequestType::AppendFile);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].outcome, "cut");
  // The late bytes are noted on the second append, the one they landed in, not on the one that
  // sent them.
  EXPECT_EQ(log[1].Field("fault.lateBytes"), "1500");
}

TEST_F(FaultTest, CutDownloadAndStalledDownload) {
  auto s = Connect();
  const std::string data = Pattern(5000);
  ASSERT_EQ(s->Upload(true, "f", "box", 0, data).closing, 0u);
  // 1000 bytes are one full sample of 700 and 300 bytes of the next.
  svc_->CutStreamAfter(RequestType::ReadFile, 1000);
  EXPECT_THROW(s->Download("f", "box", 0, 5000, nullptr), wire::Closed);
  auto log = svc_->Log(RequestType::ReadFile);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, "cut");
  EXPECT_EQ(log[0].streamBytes, 1000u);

  // The pause comes 500 bytes in, inside the first sample, so the client waits with a sample half
  // read.
  svc_->StallStreamAfter(RequestType::ReadFile, 500, milliseconds(300));
  auto t = Connect();
  auto start = Clock::now();
  std::string got;
  ASSERT_EQ(t->Download("f", "box", 0, 5000, &got), 0u);
  EXPECT_GE(Clock::now() - start, milliseconds(280));
  // A stall only delays: the data still arrives whole.
  EXPECT_EQ(got, data);
}

TEST_F(FaultTest, OversizeSampleHeaderThenClose) {
  auto s = Connect();
  ASSERT_EQ(s->Upload(true, "f", "box", 0, "data").closing, 0u);
  svc_->OversizeSampleNext();
  Writer b;
  b.Text("f").Text("box").U64(0).U64(4);
  // Sent by hand, so that the header bytes can be compared as they are. The numbers are
  // little-endian: bc 02 is 0x02BC, 700, and bd 02 is 701, one more than the size just announced.
  s->conn().Send(StreamFrame(RequestType::ReadFile, b));
  // Status 0, sample size 700, then a header of 701 bytes (not last).
  EXPECT_EQ(Hex(s->conn().Read(12)), "00 00 00 00 bc 02 00 00 bd 02 00 00");
  EXPECT_TRUE(s->conn().PeerClosed());
}

TEST_F(FaultTest, EmptySamplesThenClose) {
  auto s = Connect();
  ASSERT_EQ(s->Upload(true, "f", "box", 0, "data").closing, 0u);
  svc_->EmptySamplesNext(milliseconds(1), 3);
  Writer b;
  b.Text("f").Text("box").U64(0).U64(4);
  // The reply is 20 bytes: 8 of status and sample size, then three headers of 4 bytes each.
  s->conn().Send(StreamFrame(RequestType::ReadFile, b));
  // Status 0, sample size 700, then three headers of length 0, not last.
  EXPECT_EQ(Hex(s->conn().Read(20)), "00 00 00 00 bc 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(s->conn().PeerClosed());
  auto log = svc_->Log(RequestType::ReadFile);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Field("fault.emptySamples"), "3");
  // The log calls this end a cut, as it does for a stream broken off by CutStreamAfter.
  EXPECT_EQ(log[0].outcome, "cut");
}

TEST_F(FaultTest, LiesAboutAFileUntilFaultsAreCleared) {
  auto s = Connect();
  ASSERT_EQ(s->Upload(true, "f", "box", 0, Pattern(5000)).closing, 0u);
  // Each field bends one answer: size the one of GetFileSize, the listed sizes those of the
  // listing, and noData the allocation values. They differ from each other and from the true 5000,
  // so a mix-up would show.
  FileLie lie;
  lie.size = UINT64_MAX;
  lie.listedSize = 7;
  lie.listedPhysicalSize = 1u << 20;
  lie.noData = true;
  svc_->LieAbout("f", lie);
  // The first pass sees the lies; ClearFaults at its end makes the second pass see the true values
  // over the same connection.
  for (bool lying : {true, false}) {
    SCOPED_TRACE(lying);
    uint64_t size = 0;
    ASSERT_EQ(s->GetFileSize("f", "box", &size), 0u);
    EXPECT_EQ(size, lying ? UINT64_MAX : 5000u);
    std::map<std::string, FileInfo> listing;
    ASSERT_EQ(s->List("box::", &listing), 0u);
    // With the folder in the query the listing is keyed by the bare name; a query of "" gives
    // "box::f" style keys instead.
    ASSERT_EQ(listing.count("f"), 1u);
    EXPECT_EQ(listing["f"].logicalSize, lying ? 7u : 5000u);
    // Only the false physical size is fixed; the true one is not pinned down here.
    if (lying) {
      EXPECT_EQ(listing["f"].physicalSize, 1u << 20);
    }
    AllocResult alloc;
    ASSERT_EQ(s->AllocInfo("f", "box", 0, &alloc), 0u);
    ASSERT_EQ(alloc.values.size(), 1u);
    // The single allocation value is zero exactly while noData is set.
    EXPECT_EQ(alloc.values[0] == 0, lying);
    // The data read stays the file's own.
    std::string data;
    ASSERT_EQ(s->Download("f", "box", 0, 5000, &data), 0u);
    EXPECT_EQ(data, Pattern(5000));
    svc_->ClearFaults();
  }
}

TEST_F(FaultTest, CarriesOutARequestButDropsItsReply) {
  auto s = Connect();
  ASSERT_EQ(s->Upload(true, "f", "box", 0, "data").closing, 0u);
  // The first number lets one request through, the second drops the reply of one after it.
  svc_->DropReplyNext(RequestType::RenameFile, 1, 1);
  // The first rename is let through and answered.
  ASSERT_EQ(s->Rename("f", "box", "g", "box"), 0u);
  // The second is done, and the connection ends instead of its reply.
  Writer b;
  // On the wire both names come first and then both suffixes, unlike the argument order of Rename.
  b.Text("g").Text("h").Text("box").Text("box").U64(0);
  s->conn().Send(Frame(RequestType::RenameFile, 99, b));
  EXPECT_TRUE(s->conn().PeerClosed());
  auto t = Connect();
  EXPECT_EQ(t->GetFileSize("h", "box", nullptr), 0u);
  // The file is at "h" and gone from "g", so the rename took effect although its reply was lost. A
  // client that resends it gets "no such file" and must not read that as proof that nothing was
  // done.
  EXPECT_EQ(t->GetFileSize("g", "box", nullptr), st::kNoSuchFile);
  // Used up: the resend is answered.
  EXPECT_EQ(t->Rename("g", "box", "h", "box"), st::kNoSuchFile);
  auto log = svc_->Log(RequestType::RenameFile);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].outcome, "");
  EXPECT_EQ(log[1].outcome, "dropped");
  // Status 0 beside "dropped": the log keeps the result the client did not get.
  EXPECT_EQ(log[1].status, 0u);
  EXPECT_EQ(log[2].outcome, "");
}

TEST_F(FaultTest, ListsAFileTwiceWhenToldTo) {
  auto s = Connect();
  ASSERT_EQ(s->Upload(true, "f", "box", 0, "data").closing, 0u);
  FileLie lie;
  lie.listedTwice = true;
  svc_->LieAbout("f", lie);
  Writer b;
  b.Text("box::");
  ASSERT_EQ(s->Short(RequestType::GetFileInfoList, b).status, 0u);
  // The count, then the same entry twice: its name and three numbers.
  EXPECT_EQ(Hex(s->conn().Read(4)), "02 00 00 00");
  // 29 bytes an entry: a length of 4, the one letter of the name, and three numbers of 8 bytes.
  const std::string first = s->conn().Read(4 + 1 + 24);
  EXPECT_EQ(Hex(first.substr(0, 5)), "01 00 00 00 66");
  // Byte for byte the same entry, so a client that adds up the listing would count the file
  // double.
  EXPECT_EQ(s->conn().Read(first.size()), first);
}

TEST_F(FaultTest, HoldsALockAsAnotherClientWould) {
  auto s = Connect();
  ASSERT_EQ(s->Upload(true, "f", "box", 0, "data").closing, 0u);
  uint64_t id = 0;
  // The key names the account of the default session, so the conflict arises inside one account
  // and not between two.
  ASSERT_EQ(svc_->HoldLock({"e:12#alice", "box", "f"}, 2, id), 0u);
  EXPECT_NE(id, 0u);
  uint64_t mine = 0;
  // The session does not hold the lock's id, so neither a lock of its own nor a delete gets past
  // it.
  EXPECT_EQ(s->Lock("f", "box", 0, 0, &mine), st::kLockConflict);
  EXPECT_EQ(s->Delete("f", "box"), st::kLockConflict);
}

}  // namespace
}  // namespace svc_test
