/*
 * Exercises scheduling, cancelling, stopping and tear-down of the task manager with real threads
 * and short delays. Tasks report through atomics or a mutex-guarded vector that WaitUntil polls,
 * so a check waits for the workers instead of guessing their speed. Where a test needs a known
 * number of free workers, Gate parks tasks on the others until it is opened. Tear-down starts when
 * the last shared pointer is reset.
 */
#include "core/network/storage/common/task_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/debug_trace.h"
#include "core/common/error.h"
#include "core/network/tests/network_test_support.h"

namespace {

using Network::Storage::MakeTaskManager;
using Network::Storage::TaskIdSet;
using Network::Storage::TaskManager;
using network_test::NowMs;

// In milliseconds, and far beyond WaitUntil's default limit of 5000, so a task with this delay
// that runs within a test was started early.
constexpr int64_t kHour = 3600 * 1000;

// Polls until the condition holds or the limit passes.
template <class Condition>
bool WaitUntil(Condition condition, int limit_ms = 5000) {
  const int64_t end = NowMs() + limit_ms;
  while (!condition()) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds the tasks that wait on it until opened.
class Gate {
 public:
  // One condition variable serves both sides, hence notify_all: the arrival must reach
  // WaitForWaiting and not just another parked task. waiting_ never goes down, so it counts
  // arrivals.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(TaskManager, RunsImmediateAndDelayedTasks) {
  auto manager = MakeTaskManager();
  std::atomic<int> ran{0};
  auto count = [&] { ++ran; };
  // A delay of zero or less gives id 0, as there is no delayed task to cancel; delayed tasks get
  // ids from 1 up.
  EXPECT_EQ(manager->Schedule(count, 0, nullptr), 0u);
  EXPECT_EQ(manager->Schedule(count, -5, nullptr), 0u);
  manager->Post(count);
  const uint64_t id = manager->Schedule(count, 1, nullptr);
  EXPECT_GE(id, 1u);
  EXPECT_GT(manager->Schedule(count, 1, nullptr), id);
  EXPECT_TRUE(WaitUntil([&] { return ran == 5; }));

  manager->Post(nullptr);
  EXPECT_EQ(manager->Schedule(nullptr, 10, nullptr), 0u);
  EXPECT_EQ(manager->Schedule(nullptr, 0, nullptr), 0u);

  // More workers: six tasks that wait for each other all get one.
  manager->SetThreadCount(6);
  Gate gate;
  for (int i = 0; i < 6; ++i) manager->Post([&] { gate.Pass(); });
  EXPECT_TRUE(gate.WaitForWaiting(6));
  gate.Open();
}

TEST(TaskManager, TasksDueTogetherRunInSchedulingOrder) {
  auto manager = MakeTaskManager();
  Gate gate;
  // Three of the four workers wait, so one runs everything else in turn.
  for (int i = 0; i < 3; ++i) manager->Post([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitForWaiting(3));
  std::mutex mutex;
  std::vector<int> order;
  // With a second free worker a later task could reach the mutex first, and the order of push_back
  // would no longer show the order of starting.
  for (int i = 0; i < 8; ++i) {
    manager->Schedule(
        [&, i] {
          std::lock_guard lock(mutex);
          order.push_back(i);
        },
        20, nullptr);
  }
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return order.size() == 8;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  gate.Open();
}

TEST(TaskManager, CancelRemovesPendingTasksAndTheIdSetFollows) {
  auto manager = MakeTaskManager();
  std::atomic<int> pending_ran{0}, quick_ran{0};
  TaskIdSet ids;
  const uint64_t pending = manager->Schedule([&] { ++pending_ran; }, kHour, &ids);
  EXPECT_EQ(ids, TaskIdSet{pending});
  const uint64_t quick = manager->Schedule([&] { ++quick_ran; }, 1, &ids);
  EXPECT_EQ(ids, (TaskIdSet{pending, quick}));
  ASSERT_TRUE(WaitUntil([&] { return quick_ran == 1; }));

  EXPECT_EQ(manager->Cancel(TaskIdSet{quick}), 0u);  // already ran
  // The answer counts the tasks really removed: the unknown id 999999 adds nothing, so two ids
  // give 1.
  EXPECT_EQ(manager->Cancel(TaskIdSet{pending, 999999}), 1u);
  EXPECT_EQ(manager->Cancel(TaskIdSet{pending}), 0u);
  EXPECT_EQ(ids.size(), 2u);  // Cancel leaves the set alone

  // The next Schedule with the set drops what ran or was cancelled.
  const uint64_t next = manager->Schedule([] {}, kHour, &ids);
  EXPECT_EQ(ids, TaskIdSet{next});
  manager->RequestStop();
  // A poll may itself cancel the task and get 1; the next one then gets 0. The wait therefore ends
  // whether the stop request or Cancel reaches the task first.
  EXPECT_TRUE(WaitUntil([&] { return manager->Cancel(TaskIdSet{next}) == 0; }));
  EXPECT_EQ(pending_ran, 0);
}

TEST(TaskManager, StopRequestRunsWaitingTasksButDoesNotSpinReArmedOnes) {
  auto manager = MakeTaskManager();
  std::atomic<int> hour_ran{0}, rearmed_runs{0};
  manager->Schedule([&] { ++hour_ran; }, kHour, nullptr);
  manager->RequestStop();
  EXPECT_TRUE(WaitUntil([&] { return hour_ran == 1; }));

  // A periodic task that schedules itself again keeps its period after the
  // stop request instead of running over and over.
  TaskManager* raw = manager.get();  // alive while its tasks run
  std::function<void()> periodic = [&] {
    ++rearmed_runs;
    raw->Schedule(periodic, 40, nullptr);
  };
  // Taken before the first Schedule, so the elapsed time covers all periods. After 85 ms the bound
  // below is 85 / 40 + 1 = 3 runs.
  const int64_t scheduled = NowMs();
  manager->Schedule(periodic, 40, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return rearmed_runs >= 2; }));
  // At most one run per period (and one more for the rounding).
  EXPECT_LE(rearmed_runs.load(), (NowMs() - scheduled) / 40 + 1);
  // The last reference goes: the pending re-armed task is dropped.
  manager.reset();
  // Read after the reset, when no worker can raise it any more. The 60 ms pause is longer than the
  // 40 ms period, so a surviving task would show.
  const int runs = rearmed_runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(rearmed_runs.load(), runs);
}

TEST(TaskManager, LastReferenceRunsQueuedTasksAndDropsDelayedOnes) {
  auto manager = MakeTaskManager();
  Gate gate;
  for (int i = 0; i < 4; ++i) manager->Post([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitForWaiting(4));
  std::atomic<int> queued_ran{0}, delayed_ran{0};
  for (int i = 0; i < 10; ++i) manager->Post([&] { ++queued_ran; });
  // After the reset below the delayed task holds the sole reference, so an expired watch proves
  // that the task itself was destroyed, not merely left unrun.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  manager->Schedule([&, sentinel] { ++delayed_ran; }, kHour, nullptr);
  sentinel.reset();

  // The reset below blocks until the workers end, and they are parked at the gate, so another
  // thread has to open it.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.Open();
  });
  manager.reset();  // returns once every thread has ended
  opener.join();
  EXPECT_EQ(queued_ran, 10);
  EXPECT_EQ(delayed_ran, 0);
  EXPECT_TRUE(watch.expired());
}

TEST(TaskManager, ThrowingTasksLeaveALineAndTheWorkerGoesOn) {
  setenv("CNC_TRACE_LEVEL", "debug", 1);
  Common::debug_trace_testing::ResetKeptLevel();
  {
    network_test::TraceRecorder traces;
    auto manager = MakeTaskManager();
    std::atomic<int> thrown{0};
    // More throwing tasks than workers, of every kind.
    for (int i = 0; i < 6; ++i) {
      manager->Post([&] {
        ++thrown;
        throw Common::MakeErrorA(LOCATION_HERE, 0x30002, "socket gone");
      });
      manager->Post([&] {
        ++thrown;
        throw std::runtime_error("boom");
      });
      manager->Post([&] {
        ++thrown;
        throw 42;
      });
    }
    std::atomic<int> after{0};
    ASSERT_TRUE(WaitUntil([&] { return thrown == 18; }));
    for (int i = 0; i < 8; ++i) manager->Post([&] { ++after; });
    EXPECT_TRUE(WaitUntil([&] { return after == 8; }));
    // thrown goes up before the throw, so a count of 18 does not mean that the last lines are
    // written. Ending the worker threads first makes the counts below exact.
    manager.reset();
    EXPECT_EQ(traces.CountText(u"Unexpected: '"), 6u);
    EXPECT_EQ(traces.CountText(u"Unexpected std::exception: 'boom'"), 6u);
    EXPECT_EQ(traces.CountText(u"Unknown exception"), 6u);
  }
  unsetenv("CNC_TRACE_LEVEL");
  Common::debug_trace_testing::ResetKeptLevel();
}

TEST(TaskManager, ATaskMayLetTheLastReferenceGo) {
  // The manager holds the task, the task holds the holder, and the holder holds the manager. The
  // task breaks this ring itself, so the last reference goes on a worker thread, which cannot wait
  // for its own end.
  auto holder = std::make_shared<std::shared_ptr<TaskManager>>(MakeTaskManager());
  std::weak_ptr<TaskManager> watch = *holder;
  std::atomic<bool> after_release{false};
  (*holder)->Post([holder, &after_release] {
    holder->reset();  // the manager stops from inside one of its own tasks
    after_release = true;
  });
  holder.reset();
  EXPECT_TRUE(WaitUntil([&] { return after_release.load() && watch.expired(); }));
}

TEST(TaskManager, RunOnDetachedThreadRunsACopyOnce) {
  std::atomic<int> ran{0};
  std::atomic<std::thread::id> where{};
  {
    Network::Storage::Task task = [&] {
      where = std::this_thread::get_id();
      // Raised after where is stored, so a test that sees ran at 1 also reads the new thread's id.
      ++ran;
    };
    Network::Storage::RunOnDetachedThread(task);
  }
  EXPECT_TRUE(WaitUntil([&] { return ran == 1; }));
  EXPECT_NE(where.load(), std::this_thread::get_id());
  // An exception leaving a thread's function would end the whole process; the pause below gives
  // the thread time to throw.
  Network::Storage::RunOnDetachedThread([] { throw std::runtime_error("ignored"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran, 1);
}

}  // namespace
