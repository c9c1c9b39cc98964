#include <gtest/gtest.h>

#include "fake_clock.h"
#include "rux_io.h"
#include "shaper_internal.h"

namespace {

class ShaperTest : public testing::Test {
 protected:
  void SetUp() override {
    init_timers(&tree_);
    ruxi_tba_shaper_init_on(&tree_, &s_);
    s_.callback = [](rux_tba_shaper*) { ++calls_; };
  }
  void TearDown() override { rux_tba_shaper_fini(&s_); }
  FakeClock clock_;
  rux_timer_tree tree_;
  rux_tba_shaper s_;
  static inline int calls_ = 0;
};

}  // namespace

TEST_F(ShaperTest, RefusedRates) {
  EXPECT_EQ(rux_tba_shaper_set_rate(&s_, 50, 1000), -1);
  EXPECT_EQ(rux_tba_shaper_set_rate(&s_, 1000, 500), -1);
  EXPECT_EQ(rux_tba_shaper_set_rate(&s_, 0, 500), 0);
  EXPECT_EQ(s_.limit, 500u);
  EXPECT_EQ(timer_pending(&s_.timer), 0);
}

TEST_F(ShaperTest, FillsAndRefillsEveryTick) {
  calls_ = 0;
  ASSERT_EQ(rux_tba_shaper_set_rate(&s_, 1000, 4000), 0);
  EXPECT_EQ(s_.tokens, 4000u);
  EXPECT_EQ(check_timers(&tree_), 10);  // the first refill ran at once
  EXPECT_EQ(calls_, 1);
  s_.tokens = 0;  // a consumer took everything
  for (int tick = 1; tick <= 5; ++tick) {
    FakeClock::AdvanceMs(10);
    check_timers(&tree_);
    EXPECT_EQ(s_.tokens, 10u * static_cast<uint64_t>(tick));
  }
  EXPECT_EQ(calls_, 6);
  // Never above the burst.
  FakeClock::AdvanceMs(100000);
  check_timers(&tree_);
  EXPECT_EQ(s_.tokens, 4000u);
  // Same settings: nothing changes.
  s_.tokens = 7;
  EXPECT_EQ(rux_tba_shaper_set_rate(&s_, 1000, 4000), 0);
  EXPECT_EQ(s_.tokens, 7u);
  // Stopping empties the bucket, disarms and tells the owner.
  int before = calls_;
  EXPECT_EQ(rux_tba_shaper_set_rate(&s_, 0, 4000), 0);
  EXPECT_EQ(s_.tokens, 0u);
  EXPECT_EQ(timer_pending(&s_.timer), 0);
  EXPECT_EQ(calls_, before + 1);
  EXPECT_EQ(rux_tba_shaper_fini(&s_), 0);
}

TEST_F(ShaperTest, FiniReportsArmedTimer) {
  ASSERT_EQ(rux_tba_shaper_set_rate(&s_, 100, 100), 0);
  EXPECT_EQ(rux_tba_shaper_fini(&s_), 1);
  EXPECT_EQ(s_.tokens, 0u);
}

// A refill keeps the part of a token it could not hand out yet, so every
// rate is delivered in full, not rounded down to whole tokens per tick.
TEST_F(ShaperTest, EveryRateIsDeliveredInFull) {
  for (uint32_t rate : {100u, 150u, 199u, 250u, 333u, 1001u, 12345u}) {
    ASSERT_EQ(rux_tba_shaper_set_rate(&s_, rate, 1000000), 0);
    check_timers(&tree_);
    s_.tokens = 0;
    uint64_t taken = 0;
    for (int tick = 0; tick < 1000; ++tick) {  // ten seconds
      FakeClock::AdvanceMs(10);
      check_timers(&tree_);
      taken += s_.tokens;
      s_.tokens = 0;
    }
    EXPECT_NEAR(static_cast<double>(taken), 10.0 * rate, 0.01 * 10.0 * rate) << "rate " << rate;
    ASSERT_EQ(rux_tba_shaper_set_rate(&s_, 0, 1000000), 0);
  }
}
