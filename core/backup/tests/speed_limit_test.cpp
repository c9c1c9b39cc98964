// Speed limiters under a fake clock and a fake sleeper: no test waits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/backup/archive_reader.h"
#include "core/backup/speed_limit.h"
#include "core/backup/tests/volume_writer.h"
#include "core/common/sleep.h"
#include "platform/win/api.h"
#include "platform/win/system.h"

namespace backup_test {
namespace {

// The fake time: sleeping and working move it on.
uint64_t g_now_ms = 0;
std::vector<uint32_t> g_sleeps;

ULONGLONG FakeTicks() { return g_now_ms; }
void FakeSleep(uint32_t ms) {
  g_sleeps.push_back(ms);
  g_now_ms += ms;
}

class FakeTime : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1000000;
    g_sleeps.clear();
  }
  platform::ApiOverride<decltype(platform::g_system.GetTickCount64)> clock_{platform::g_system.GetTickCount64,
                                                                            &FakeTicks};
  Common::ScopedSleeper sleeper_{&FakeSleep};

  static uint64_t Slept() {
    uint64_t total = 0;
    for (uint32_t s : g_sleeps) total += s;
    return total;
  }
};

// Serves `available` bytes; each call takes work_ms of fake time and records
// when it came and how much it was asked for.
class TimedSource : public ri_file {
 public:
  explicit TimedSource(uint64_t available, uint64_t work_ms = 0) : available_(available), work_ms_(work_ms) {}
  struct Call {
    uint64_t at;
    uint64_t length;
  };
  std::vector<Call>* calls = nullptr;

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    if (calls) calls->push_back({g_now_ms, length});
    g_now_ms += work_ms_;
    count = std::min(length, available_ - std::min(available_, position_));
    std::memset(buffer, 0x42, count);
    position_ += count;
  }
  uint64_t Seek(uint64_t p) override { return position_ = p; }
  uint64_t SeekRel(int64_t d) override { return position_ += static_cast<uint64_t>(d); }
  uint64_t SeekEnd(int64_t d) override { return position_ = available_ + static_cast<uint64_t>(d); }

 private:
  uint64_t available_;
  uint64_t work_ms_;
  uint64_t position_ = 0;
};

class TimedSink : public o_file {
 public:
  struct Call {
    uint64_t at;
    uint64_t length;
  };
  std::vector<Call>* calls = nullptr;
  bool fail = false;
  bool* flushed_error = nullptr;

  using o_file::Write;
  void Write(const void*, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    if (calls) calls->push_back({g_now_ms, length});
    if (fail) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
      return;
    }
    count = length;
  }
};

TEST_F(FakeTime, WhichValuesWrap) {
  struct Case {
    int64_t value;
    bool wrapped;
  };
  const Case cases[] = {{0, false}, {-100, false}, {-5000, false}, {-1, true},
                        {-50, true}, {-99, true},   {1, true},      {1000, true}};
  for (const Case& c : cases) {
    auto* source = new TimedSource(10);
    auto read = backupmedia::WrapWithSpeedLimit(std::unique_ptr<ri_file>(source), c.value, 4096);
    EXPECT_EQ(read.get() != source, c.wrapped) << c.value;
    auto* sink = new TimedSink();
    auto write = backupmedia::WrapWithSpeedLimit(std::unique_ptr<o_file>(sink), c.value, 512);
    EXPECT_EQ(write.get() != sink, c.wrapped) << c.value;
  }
}

// 1000 bytes per second with block 4096: pieces of 4096 bytes, and the k-th
// piece goes down when (k - 1) pieces' worth of time has passed, across
// calls and across the window restarts every ten calls.
TEST_F(FakeTime, BytesPerSecondKeepsEachWindowAtTheRate) {
  std::vector<TimedSource::Call> calls;
  auto* source = new TimedSource(1 << 30);
  source->calls = &calls;
  auto limited = backupmedia::WrapWithSpeedLimit(std::unique_ptr<ri_file>(source), 1000, 4096);
  const uint64_t start = g_now_ms;
  Bytes buffer(4096 * 25);
  uint64_t count = 0;
  limited->Read(buffer.data(), 4096 * 12, count);
  EXPECT_EQ(count, 4096u * 12);
  limited->Read(buffer.data(), 4096 * 13, count);
  EXPECT_EQ(count, 4096u * 13);
  ASSERT_EQ(calls.size(), 25u);
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].length, 4096u) << k;
    EXPECT_EQ(calls[k].at - start, k * 4096) << k;
  }

  // A rate that is not a multiple of the block rounds the piece up.
  calls.clear();
  auto* other = new TimedSource(1 << 30);
  other->calls = &calls;
  auto rounded = backupmedia::WrapWithSpeedLimit(std::unique_ptr<ri_file>(other), 5000, 4096);
  rounded->Read(buffer.data(), 10000, count);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].length, 8192u);
  EXPECT_EQ(calls[1].length, 10000u - 8192u);
}

TEST_F(FakeTime, EmptyAndShortReads) {
  std::vector<TimedSource::Call> calls;
  auto* source = new TimedSource(5000);
  source->calls = &calls;
  auto limited = backupmedia::WrapWithSpeedLimit(std::unique_ptr<ri_file>(source), 1000, 4096);
  Bytes buffer(10000);
  uint64_t count = 9;
  limited->Read(buffer.data(), 0, count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(calls.empty());

  limited->Read(buffer.data(), 10000, count);
  EXPECT_EQ(count, 5000u);
  ASSERT_EQ(calls.size(), 2u);  // the short second piece ends the call
  EXPECT_FALSE(limited->HasError());

  auto percent = backupmedia::WrapWithSpeedLimit(std::unique_ptr<ri_file>(new TimedSource(5000)), -50, 4096);
  g_sleeps.clear();
  percent->Read(buffer.data(), 1, count);  // opens a window
  count = 9;
  g_now_ms += 1000;
  percent->Read(buffer.data(), 0, count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(g_sleeps.empty());  // an empty call neither sleeps nor counts
}

// A share of full speed: the sleeping takes up (100 - p) percent of the time.
TEST_F(FakeTime, PercentModeSleepsTheRestOfTheTime) {
  struct Case {
    int64_t value;
    double low, high;  // share of the time spent asleep
  };
  const Case cases[] = {{-1, 0.97, 0.995}, {-50, 0.45, 0.55}, {-90, 0.07, 0.12}, {-99, 0.0, 0.02}};
  for (const Case& c : cases) {
    g_sleeps.clear();
    auto limited = backupmedia::WrapWithSpeedLimit(std::unique_ptr<ri_file>(new TimedSource(1 << 30, 10)),
                                                   c.value, 4096);
    const uint64_t start = g_now_ms;
    uint8_t byte;
    uint64_t count = 0;
    for (int i = 0; i < 200; ++i) limited->Read(&byte, 1, count);
    const double share = static_cast<double>(Slept()) / static_cast<double>(g_now_ms - start);
    EXPECT_GE(share, c.low) << c.value;
    EXPECT_LE(share, c.high) << c.value;
  }
}

TEST_F(FakeTime, WriteSide) {
  std::vector<TimedSink::Call> calls;
  auto* sink = new TimedSink();
  sink->calls = &calls;
  auto limited = backupmedia::WrapWithSpeedLimit(std::unique_ptr<o_file>(sink), 100, 512);
  const uint64_t start = g_now_ms;
  const Bytes data(2048, 1);
  uint64_t count = 0;
  limited->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 2048u);
  ASSERT_EQ(calls.size(), 4u);
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].length, 512u);
    EXPECT_EQ(calls[k].at - start, k * 5120) << k;
  }

  // A failed piece shows as a short count; the error comes up at Flush.
  sink->fail = true;
  limited->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(limited->HasError());
  limited->Flush();
  EXPECT_EQ(limited->TakeError().Code(), file_error::kWrite);
}

// The archive reader under a limit reads the same bytes.
TEST_F(FakeTime, LimitedArchiveReadsTheSameBytes) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {10000, 9000};
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  for (int64_t speed : {-30ll, 2000ll}) {
    MemoryDir location(root);
    Common::Error error;
    auto file = backupmedia::OpenMultiFileArchive(&location, u"arc.bxa", nullptr, error, true, speed);
    ASSERT_TRUE(file) << Common::ErrorToText(error);
    Bytes out(data.size());
    uint64_t count = 0;
    file->Read(out.data(), out.size(), count);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(out, data);
    EXPECT_EQ(file->Size(), data.size());
  }
  EXPECT_FALSE(g_sleeps.empty());
}

}  // namespace
}  // namespace backup_test
