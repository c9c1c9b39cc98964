/*
 * Checks how Cairn::GuardedTimer shuts down: what Stop cancels, what it waits for, and what a task
 * does once its timer is gone. The first two tests run on the manager from MakeTaskManager and
 * rely on wall-clock margins. The other two step a ManualTaskManager by hand, so a task runs only
 * on RunNext or RunAll.
 */
#include "core/network/cairn/client/guarded_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/common/sync.h"
#include "core/network/cairn/client/tests/fake_task_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(GuardedTimer, StopCancelsWhatIsScheduledWithoutWaitingForIt) {
  auto tasks = Network::Storage::MakeTaskManager();
  std::atomic<bool> ran{false};
  {
    Cairn::GuardedTimer timer(tasks);
    // The 60 s delay is twice the 30 s bound below, so a Stop that waited for the task to come due
    // would fail.
    timer.Schedule([&ran] { ran = true; }, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = Clock::now();
    timer.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(30000));
  }
  EXPECT_FALSE(ran);
}

TEST(GuardedTimer, StopWaitsForARunningTask) {
  auto tasks = Network::Storage::MakeTaskManager();
  Common::Event started(true, false);
  Common::Event release(true, false);
  std::atomic<bool> finished{false};
  std::atomic<bool> stopped{false};
  Cairn::GuardedTimer timer(tasks);
  timer.Schedule(
      [&] {
        started.Set();
        release.Wait();
        finished = true;
      },
      1);
  ASSERT_TRUE(started.WaitFor(5000));
  std::thread stopper([&] {
    timer.Stop();
    stopped = true;
    EXPECT_TRUE(finished);
  });
  // Gives the stopper time to enter Stop. A slow thread cannot cause a false failure, since
  // stopped then simply stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);
  release.Set();
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST(GuardedTimer, NothingIsScheduledAfterStopOrForAnEmptyFunction) {
  auto tasks = std::make_shared<cairn_test::ManualTaskManager>();
  Cairn::GuardedTimer timer(tasks);
  timer.Schedule(nullptr, 10);
  EXPECT_EQ(tasks->scheduleCalls, 0);
  int runs = 0;
  timer.Schedule([&runs] { ++runs; }, 10);
  timer.Schedule([&runs] { ++runs; }, 20);
  EXPECT_EQ(tasks->scheduleCalls, 2);
  // One of the two scheduled tasks runs here, which leaves exactly one for Stop to cancel.
  tasks->RunNext();
  EXPECT_EQ(runs, 1);
  timer.Stop();
  EXPECT_EQ(tasks->cancelled, 1u);  // the one still scheduled
  timer.Schedule([&runs] { ++runs; }, 10);
  EXPECT_EQ(tasks->scheduleCalls, 2);
  timer.Stop();  // a second Stop finds nothing and returns
}

TEST(GuardedTimer, TaskThatOutlivesItsTimerDoesNothing) {
  // A task the manager already took out of its schedule still finds no
  // guard once the timer has stopped.
  auto tasks = std::make_shared<cairn_test::ManualTaskManager>();
  int runs = 0;
  {
    Cairn::GuardedTimer timer(tasks);
    timer.Schedule([&runs] { ++runs; }, 0);  // posted: no identifier to cancel
  }
  // The timer was destroyed with its scope, so the task runs without it and must not touch runs.
  tasks->RunAll();
  EXPECT_EQ(runs, 0);
}

}  // namespace
