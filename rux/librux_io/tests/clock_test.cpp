/*
 * Checks the monotonic clock, the wall clock and the conversions between nanoseconds, file times
 * and timespec values. FakeClock sets and advances the monotonic time, so those results are exact;
 * the wall clock reads the system's time unless a test swaps in its own source and puts the old
 * one back. The conversion tests work from tables of edge values just inside and just outside what
 * 64-bit nanoseconds can hold.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_clock.h"
#include "rux_io.h"

TEST(ClockTest, MonotonicStartsAtAnOffsetAndCounts) {
  FakeClock clock;
  FakeClock::SetNs(3 * 1000000000ull + 250000000ull);
  uint64_t t = get_abs_time_us();
  // Raw readings carry an offset that normalizing takes off again, so 3.25 s on the fake clock
  // shows as 3250000.
  uint64_t shown = normalize_abs_time_us(t);
  EXPECT_EQ(shown, 3250000u);
  uint64_t offset_s = (t - shown) / 1000000;
  EXPECT_GE(offset_s, 1u);
  EXPECT_LE(offset_s, 0x7FFFFFFFu);
  FakeClock::AdvanceMs(1500);
  // The offset cancels out in a difference of two raw readings, so no normalizing is needed here.
  EXPECT_EQ(get_abs_time_us() - t, 1500000u);
  EXPECT_EQ(get_abs_time_ms(), get_abs_time_us() / 1000);
}

TEST(ClockTest, SkewFlipsLowBits) {
  // This style runs the child as a new process for this test alone, so the variable is set before
  // the clock is first read there and never reaches the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A skew of 4 flips the low four bits: 1000000 ^ 15 = 1000015. The child reports the comparison
  // through its exit code.
  EXPECT_EXIT(
      {
        setenv("HOLDFAST_CLK_SKEW", "4", 1);
        FakeClock clock;
        FakeClock::SetNs(1000000000ull);
        uint64_t a = get_abs_time_us();
        uint64_t plain = normalize_abs_time_us(a);  // the mask stays on
        exit(plain == (1000000u ^ 15u) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ClockTest, WallClockAndFileTimes) {
  uint64_t ms = get_real_time_ms();
  EXPECT_GT(ms, 1700000000000ull);
  EXPECT_EQ(get_real_time_us() / 1000 >= ms, true);
  rux_filetime ft = {0, 0};
  ns2filetime(0, &ft);
  EXPECT_EQ(static_cast<uint64_t>(ft.high) << 32 | ft.low, 116444736000000000ull);
  EXPECT_EQ(filetime2ns(&ft), 0u);
  // After 2038 the count goes on (64-bit seconds).
  uint64_t y2100 = 4102444800ull * 1000000000ull;
  ns2filetime(y2100, &ft);
  EXPECT_EQ(filetime2ns(&ft), y2100);
}

// Times before 1970 are 0 and times past the unsigned nanoseconds' range the largest value,
// never wrapped: file times, and the system's times as the library converts them.
TEST(ClockTest, TimesOutsideTheRangeSaturate) {
  constexpr uint64_t kEpoch = 116444736000000000ull;
  // UINT64_MAX / 100 steps of 100 ns give 18446744073709551600, the last multiple that fits; one
  // step more would wrap, so it becomes UINT64_MAX.
  const struct {
    uint64_t filetime;
    uint64_t want;
  } files[] = {
      {0, 0},                                       // 1601
      {kEpoch - 1, 0},
      {kEpoch, 0},
      {kEpoch + 1, 100},
      {kEpoch + UINT64_MAX / 100, UINT64_MAX / 100 * 100},
      {kEpoch + UINT64_MAX / 100 + 1, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.filetime);
    rux_filetime ft = {static_cast<uint32_t>(c.filetime), static_cast<uint32_t>(c.filetime >> 32)};
    EXPECT_EQ(c.want, filetime2ns(&ft));
  }
  const struct {
    int64_t sec;
    long nsec;
    uint64_t want;
  } times[] = {
      {-315619200, 0, 0},
      {-1, 999999999, 0},
      {INT64_MIN, 0, 0},
      {0, 0, 0},
      {1, 2, 1000000002ull},
      {18446744073, 709551615, UINT64_MAX},         // the last nanosecond there is
      {18446744073, 709551614, UINT64_MAX - 1},
      {18446744074, 0, UINT64_MAX},
      {INT64_MAX, 999999999, UINT64_MAX},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.sec);
    timespec ts = {static_cast<time_t>(c.sec), c.nsec};
    EXPECT_EQ(c.want, ruxi_timespec_ns(ts));
  }
}

TEST(ClockTest, WallClockAfter2038) {
  // The setter returns the previous source, which must be restored before the test ends. The
  // checks between are EXPECTs, since a failing ASSERT would return early and leave the fixed time
  // in place for later tests.
  auto saved = ruxi_set_wall_source([]() -> uint64_t { return 4102444800000ull; });
  EXPECT_EQ(get_real_time_ms(), 4102444800000ull);
  EXPECT_EQ(get_real_time_us(), 4102444800000000ull);
  ruxi_set_wall_source(saved);
}
