// Malformed and oversize input closes that connection and nothing else.
#include <gtest/gtest.h>

#include "fixture.h"

namespace svc_test {
namespace {

using namespace storage_service;

// Feeds the service raw frames that announce too much, name no known request or stop halfway, and
// checks what the peer sees and what the request log records. The tests write bytes straight to
// the session's connection, since the frames must be wrong on purpose. They wait on the log before
// reading it, because the service works through a connection while the test runs on. The upload
// sample size of 1024 is what makes a sample of 1025 bytes one too many.
class BoundsTest : public ServiceTest {
 protected:
  void Configure(Options& o) override { o.uploadSampleSize = 1024; }
};

TEST_F(BoundsTest, OversizeOrUnknownInputClosesTheConnection) {
  struct Case {
    const char* what;
    std::string frame;
    const char* logged;  // field that tells why
  };
  // The length and count cases announce far more than the frame carries: 0x7FFFFFFF bytes of text,
  // for one, with none behind it.
  std::vector<Case> cases = {
      {"text length", Frame(RequestType::GetFileSize, 1, Writer().U32(0x7FFFFFFF)), "error"},
      {"text just over the bound",
       Frame(RequestType::GetFileSize, 1, Writer().U32(wire::kMaxText + 1)), "error"},
      {"list count", Frame(RequestType::SparseFile, 1, Writer().Text("f").Text("b").U64(0).U32(0xFFFFFFFF)),
       "error"},
      {"capability bytes",
       Frame(RequestType::Handshake, 1, Writer().Text("").Text("x").U32(1).U32(0).U32(0).U32(1 << 20)),
       "error"},
      {"unknown type id", Writer().U64(0x1122334455667788ULL).U64(1).Take(), "event"},
      {"sample over the sample size",
       StreamFrame(RequestType::ReplaceFile, Writer().Text("f").Text("box").U64(0)) +
           Writer().U32(1025 | kSampleLastBit).Take(),
       "error"},
  };
  for (const auto& c : cases) {
    // An emptied log keeps the wait below from matching the "malformed" entry of the case before.
    svc_->ClearLog();
    auto s = Connect();
    s->conn().Send(c.frame);
    if (std::string(c.what) == "sample over the sample size") {
      // Reply to ReplaceFile: status, sample size, quota; then the close.
      s->conn().Read(16);
    }
    EXPECT_TRUE(s->conn().PeerClosed()) << c.what;
    ASSERT_TRUE(svc_->WaitForLog(
        [](const std::vector<LogEntry>& log) {
          return !log.empty() && log.back().outcome == "malformed";
        },
        std::chrono::seconds(5)))
        << c.what;
    EXPECT_FALSE(svc_->Log().back().Field(c.logged).empty()) << c.what;
    // The service itself is unharmed.
    auto t = Connect();
    EXPECT_EQ(t->Handshake(), 0u) << c.what;
  }
}

TEST_F(BoundsTest, PeerGoingAwayInsideARequestIsLogged) {
  {
    auto s = Connect();
    std::string frame = Frame(RequestType::GetFileSize, 1, Writer().Text("name").Text("box"));
    // Two bytes short, the last text promises three bytes and brings one; leaving the scope then
    // ends the connection.
    s->conn().Send(frame.substr(0, frame.size() - 2));
  }
  ASSERT_TRUE(svc_->WaitForLog(
      [](const std::vector<LogEntry>& log) {
        return !log.empty() && log.back().outcome == "broken";
      },
      std::chrono::seconds(5)));
  {
    // Upload that stops in the middle of a sample: the part that came is kept.
    auto s = Connect();
    s->conn().Send(StreamFrame(RequestType::ReplaceFile, Writer().Text("f").Text("box").U64(0)));
    s->conn().Read(16);
    // The header announces 600 bytes and only 100 follow.
    s->conn().Send(Writer().U32(600).Take() + std::string(100, 'x'));
  }
  ASSERT_TRUE(svc_->WaitForLog(
      [](const std::vector<LogEntry>& log) {
        // The type is checked too, since the "broken" GetFileSize entry from above is still in the
        // log and would end the wait at once.
        return !log.empty() && log.back().type == RequestType::ReplaceFile &&
               log.back().outcome == "broken";
      },
      std::chrono::seconds(5)));
  auto s = Connect();
  uint64_t size = 0;
  ASSERT_EQ(s->GetFileSize("f", "box", &size), 0u);
  // Exactly the 100 bytes that came, not the 600 announced.
  EXPECT_EQ(size, 100u);
}

}  // namespace
}  // namespace svc_test
