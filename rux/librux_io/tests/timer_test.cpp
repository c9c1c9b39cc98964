/*
 * Runs a timer tree against a fake clock that the tests advance by hand, so distances and firing
 * order can be checked to the millisecond. A timer is set up by Make, armed by mod_timer and fired
 * by check_timers, which returns the time to the next expiry or -1 when none is armed. OnFire adds
 * the timer's name to a shared log, which tests compare with the expected order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"
#include "rux_io.h"
#include "timer_internal.h"

namespace {

struct Fired {
  std::vector<std::string>* log;
  std::string name;
  rux_timer* also_cancel = nullptr;
  // Differs from the 0 and 1 expected of del_timer_sync, so a cancel that did not run shows.
  int cancel_result = -7;
  rux_timer* rearm = nullptr;
};

void OnFire(void* arg) {
  auto* f = static_cast<Fired*>(arg);
  f->log->push_back(f->name);
  if (f->also_cancel) f->cancel_result = del_timer_sync(f->also_cancel);
  if (f->rearm) mod_timer(f->rearm, 100);
}

class TimerTest : public testing::Test {
 protected:
  void SetUp() override { init_timers(&tree_); }
  // The timer keeps a pointer to its Fired, so both sit behind unique_ptr: growth of the vectors
  // moves the owners and leaves the addresses alone.
  rux_timer* Make(const char* name) {
    fired_.push_back(std::make_unique<Fired>(Fired{&log_, name}));
    timers_.push_back(std::make_unique<rux_timer>());
    init_timer(&tree_, timers_.back().get(), OnFire, fired_.back().get());
    return timers_.back().get();
  }
  Fired* FiredOf(rux_timer* t) { return static_cast<Fired*>(t->arg); }

  FakeClock clock_;
  rux_timer_tree tree_;
  std::vector<std::string> log_;
  std::vector<std::unique_ptr<Fired>> fired_;
  std::vector<std::unique_ptr<rux_timer>> timers_;
};

}  // namespace

TEST_F(TimerTest, EmptyTreeAndDistance) {
  EXPECT_EQ(check_timers(&tree_), -1);
  rux_timer* t = Make("t");
  EXPECT_EQ(timer_pending(t), 0);
  EXPECT_EQ(mod_timer(t, 20000), 0);
  EXPECT_EQ(timer_pending(t), 1);
  EXPECT_EQ(check_timers(&tree_), 20000);
  FakeClock::AdvanceMs(19999);
  EXPECT_EQ(check_timers(&tree_), 1);
  FakeClock::AdvanceMs(1);
  EXPECT_EQ(check_timers(&tree_), -1);
  EXPECT_EQ(log_, std::vector<std::string>{"t"});
  EXPECT_EQ(timer_pending(t), 0);
}

TEST_F(TimerTest, ZeroDelayIsDueAtOnce) {
  rux_timer* t = Make("now");
  mod_timer(t, 0);
  EXPECT_EQ(check_timers(&tree_), -1);
  // A negative delay acts like 0.
  mod_timer(t, -50);
  EXPECT_EQ(check_timers(&tree_), -1);
  EXPECT_EQ(log_, (std::vector<std::string>{"now", "now"}));
}

// Timers of equal expiry run newest first: c is moved to 10 ms after a and b were armed, so it
// leads them.
TEST_F(TimerTest, SameExpiryFiresLastArmedFirstAndOrderOtherwise) {
  rux_timer* a = Make("a");
  rux_timer* b = Make("b");
  rux_timer* c = Make("c");
  rux_timer* d = Make("d");
  mod_timer(d, 30);
  mod_timer(a, 10);
  mod_timer(b, 10);
  mod_timer(c, 5);
  EXPECT_EQ(mod_timer(c, 10), 1);  // re-armed: now the latest for 10 ms
  FakeClock::AdvanceMs(30);
  EXPECT_EQ(check_timers(&tree_), -1);
  EXPECT_EQ(log_, (std::vector<std::string>{"c", "b", "a", "d"}));
}

TEST_F(TimerTest, CancelFromACallbackOfTheSameRun) {
  rux_timer* first = Make("first");
  rux_timer* second = Make("second");
  FiredOf(first)->also_cancel = second;
  mod_timer(second, 10);
  mod_timer(first, 5);
  // Both are due in one run. The first callback cancels second, which then must not fire, though
  // the cancel returns 0 as for a timer no longer armed.
  FakeClock::AdvanceMs(20);
  check_timers(&tree_);
  EXPECT_EQ(log_, std::vector<std::string>{"first"});
  EXPECT_EQ(FiredOf(first)->cancel_result, 0);
  EXPECT_EQ(timer_pending(second), 0);
  // It can be armed again afterwards.
  mod_timer(second, 1);
  FakeClock::AdvanceMs(1);
  check_timers(&tree_);
  EXPECT_EQ(log_.back(), "second");
}

TEST_F(TimerTest, CallbackRearmsAndDeleteOfArmedTimer) {
  rux_timer* t = Make("again");
  FiredOf(t)->rearm = t;
  mod_timer(t, 1);
  FakeClock::AdvanceMs(1);
  // The callback armed the timer again for 100 ms, so the run does not end with -1.
  EXPECT_EQ(check_timers(&tree_), 100);
  EXPECT_EQ(del_timer_sync(t), 1);
  EXPECT_EQ(del_timer_sync(t), 0);
  EXPECT_EQ(check_timers(&tree_), -1);
}

TEST_F(TimerTest, CallbacksRunIndented) {
  static int seen_indent = -1;
  rux_timer t;
  init_timer(&tree_, &t, [](void*) { seen_indent = *rux_log_indent(); }, nullptr);
  mod_timer(&t, 0);
  int before = *rux_log_indent();
  check_timers(&tree_);
  EXPECT_EQ(seen_indent, before + 1);
  EXPECT_EQ(*rux_log_indent(), before);
}

TEST_F(TimerTest, ManyTimersFireInExpiryOrder) {
  std::vector<int> order;
  struct Arg {
    std::vector<int>* order;
    int v;
  };
  // Sized before any address is taken, since growth would move timers already armed.
  std::vector<rux_timer> ts(500);
  std::vector<Arg> args(500);
  uint32_t st = 7;
  for (int i = 0; i < 500; ++i) {
    args[i] = {&order, static_cast<int>(rux_random(&st) % 1000)};
    init_timer(&tree_, &ts[i], [](void* p) {
      auto* a = static_cast<Arg*>(p);
      a->order->push_back(a->v);
    }, &args[i]);
    mod_timer(&ts[i], args[i].v + 1);
  }
  // Indices 0, 3 and so on to 498 make 167 deletions, so 333 callbacks are left to run.
  for (int i = 0; i < 500; i += 3) del_timer_sync(&ts[i]);
  FakeClock::AdvanceMs(2000);
  check_timers(&tree_);
  EXPECT_EQ(order.size(), 500u - 167u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(TimerTest, AbortTakesEveryTimerOff) {
  rux_timer* a = Make("a");
  rux_timer* b = Make("b");
  mod_timer(a, 5);
  mod_timer(b, 6);
  ruxi_abort_timers(&tree_);
  EXPECT_EQ(timer_pending(a), 0);
  EXPECT_EQ(check_timers(&tree_), -1);
  EXPECT_TRUE(log_.empty());
}

TEST_F(TimerTest, TimerOfAnotherTreeIsAnInvariantFailure) {
  // Delay 0 makes the timer due, so check_timers reaches it and meets the changed tree pointer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rux_timer_tree other;
        init_timers(&other);
        rux_timer* t = Make("x");
        mod_timer(t, 0);
        t->tree = &other;
        check_timers(&tree_);
      },
      "BUG at");
}

// Delays near the largest value do not wrap into the past: the timer waits
// (for as long as a wait can be told) and stays armed however far the clock
// moves.
TEST_F(TimerTest, HugeDelaysSaturateInsteadOfFiringAtOnce) {
  // The reported wait is capped at 0x7FFFFFFF ms, about 24.8 days. The clock keeps each advance,
  // so later delays are added to a later time.
  const int64_t delays[] = {INT64_MAX, INT64_MAX - 1, INT64_MAX - 4999, INT64_MAX / 2 + 1};
  for (int64_t delay : delays) {
    SCOPED_TRACE(delay);
    rux_timer* t = Make("far");
    mod_timer(t, delay);
    EXPECT_EQ(check_timers(&tree_), 0x7FFFFFFF);
    FakeClock::AdvanceMs(400LL * 24 * 3600 * 1000);  // more than a year later
    EXPECT_EQ(check_timers(&tree_), 0x7FFFFFFF);
    EXPECT_EQ(timer_pending(t), 1);
    EXPECT_EQ(del_timer_sync(t), 1);
  }
  EXPECT_TRUE(log_.empty());
}
