#include "core/network/storage/common/task_manager.h"

#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/common/debug_trace.h"
#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/thread_pool.h"
#include "platform/win/system.h"

namespace Network::Storage {
namespace {

class ThreadPoolTaskManager;

// The manager whose worker or timer loop runs on this thread, if any.
thread_local const ThreadPoolTaskManager* t_running_manager = nullptr;

int64_t NowMs() { return platform::MonotonicMs(); }

uint32_t ClampWait(int64_t ms) {
  constexpr int64_t kLongest = 0xFFFFFFFE;  // one below "no limit"
  return static_cast<uint32_t>(ms > kLongest ? kLongest : ms);
}

class ThreadPoolTaskManager final : public TaskManager {
 public:
  static constexpr size_t kDefaultThreads = 4;

  ThreadPoolTaskManager() {
    try {
      SetThreadCount(kDefaultThreads);
    } catch (...) {
      // Threads already started refer to this object: end them first.
      Stop();
      throw;
    }
  }

  uint64_t Schedule(Task task, int64_t delay_ms, TaskIdSet* ids) override {
    if (!task) return 0;
    if (delay_ms <= 0) {
      Post(std::move(task));
      return 0;
    }
    uint64_t id;
    {
      Common::CriticalSectionGuard guard(lock_);
      id = AddDelayedLocked(std::move(task), delay_ms);
      if (ids) {
        for (auto it = ids->begin(); it != ids->end();) {
          it = scheduled_.count(*it) != 0 ? std::next(it) : ids->erase(it);
        }
        ids->insert(id);
      }
    }
    timer_wake_.Signal();
    return id;
  }

  void Post(Task task) override {
    if (!task) return;
    {
      Common::CriticalSectionGuard guard(lock_);
      queue_.push_back(std::move(task));
    }
    work_.Signal();
  }

  size_t Cancel(const TaskIdSet& ids) override {
    std::vector<Task> removed;  // destroyed after the lock is left
    {
      Common::CriticalSectionGuard guard(lock_);
      for (uint64_t id : ids) {
        auto found = scheduled_.find(id);
        if (found == scheduled_.end()) continue;
        removed.push_back(std::move(found->second.task));
        scheduled_.erase(found);
      }
    }
    if (!removed.empty()) timer_wake_.Signal();
    return removed.size();
  }

  void SetThreadCount(size_t count) override {
    Common::CriticalSectionGuard guard(thread_lock_);
    if (stopped_) return;
    wanted_ = count;
    while (workers_.size() < wanted_) {
      workers_.push_back(Common::ThreadPool::CreateThread(&WorkerMain, this, Common::kPriorityNormal));
    }
    if (!timer_) {
      timer_ = Common::ThreadPool::CreateThread(&TimerMain, this, Common::kPriorityNormal);
      Common::CriticalSectionGuard queue_guard(lock_);
      timer_started_ = true;
    }
  }

  void RequestStop() override {
    {
      Common::CriticalSectionGuard guard(lock_);
      stopping_ = true;
    }
    timer_wake_.Signal();
  }

  // The stop marker passes the timer and then every worker; each drains the
  // immediate queue before it ends. Returns once all threads have ended.
  void Stop() {
    for (const auto& thread : BeginStop()) thread->Join();
  }

  // Sends the stop marker on its way; answers the threads to join, the timer
  // first.
  std::vector<std::shared_ptr<Common::ThreadAccessor>> BeginStop() {
    std::vector<std::shared_ptr<Common::ThreadAccessor>> threads;
    {
      Common::CriticalSectionGuard guard(thread_lock_);
      stopped_ = true;
      if (timer_) threads.push_back(timer_);
      threads.insert(threads.end(), workers_.begin(), workers_.end());
    }
    bool through_timer;
    {
      Common::CriticalSectionGuard guard(lock_);
      through_timer = timer_started_;
      if (through_timer) {
        AddDelayedLocked(Task{}, 1);
      } else {
        queue_.push_back(Task{});
      }
    }
    if (through_timer) {
      timer_wake_.Signal();
    } else {
      work_.Signal();
    }
    return threads;
  }

  bool RunsOnOwnThread() const { return t_running_manager == this; }

 private:
  struct Delayed {
    Task task;
    bool after_stop_request;  // keeps its delay when stopping
  };

  // Lock held.
  uint64_t AddDelayedLocked(Task task, int64_t delay_ms) {
    counter_ = counter_ == std::numeric_limits<uint64_t>::max() ? 1 : counter_ + 1;
    const uint64_t id = counter_;
    const int64_t now = NowMs();
    const int64_t due =
        delay_ms > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max() : now + delay_ms;
    scheduled_[id] = Delayed{std::move(task), stopping_};
    due_.emplace(due, id);
    return id;
  }

  static uint32_t WorkerMain(void* self) {
    static_cast<ThreadPoolTaskManager*>(self)->WorkerLoop();
    return 0;
  }
  static uint32_t TimerMain(void* self) {
    static_cast<ThreadPoolTaskManager*>(self)->TimerLoop();
    return 0;
  }

  void WorkerLoop() {
    t_running_manager = this;
    bool marker_seen = false;
    for (;;) {
      if (marker_seen) {
        work_.Wait(0);
      } else {
        work_.Wait();
      }
      Task task;
      {
        Common::CriticalSectionGuard guard(lock_);
        if (queue_.empty()) {
          if (marker_seen) break;
          continue;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!task) {
        marker_seen = true;
        continue;
      }
      SafeExecute(task);
    }
    // Hand the marker on to the next worker.
    {
      Common::CriticalSectionGuard guard(lock_);
      queue_.push_back(Task{});
    }
    work_.Signal();
    t_running_manager = nullptr;
  }

  void TimerLoop() {
    t_running_manager = this;
    for (;;) {
      const int64_t now = NowMs();
      int64_t wait = -1;  // no limit
      uint32_t moved = 0;
      bool marker_passed = false;
      {
        Common::CriticalSectionGuard guard(lock_);
        for (auto it = due_.begin(); it != due_.end();) {
          auto found = scheduled_.find(it->second);
          if (found == scheduled_.end()) {  // cancelled
            it = due_.erase(it);
            continue;
          }
          const bool forced = stopping_ && !found->second.after_stop_request;
          if (!forced && now < it->first) {
            if (wait < 0) wait = it->first - now;
            // While stopping, forced tasks may lie behind this one.
            if (!stopping_) break;
            ++it;
            continue;
          }
          if (!found->second.task) marker_passed = true;
          queue_.push_back(std::move(found->second.task));
          scheduled_.erase(found);
          it = due_.erase(it);
          ++moved;
        }
      }
      work_.Signal(moved);
      if (marker_passed) break;
      if (wait < 0) {
        timer_wake_.Wait();
      } else {
        timer_wake_.Wait(ClampWait(wait));
      }
    }
    t_running_manager = nullptr;
  }

  Common::Semaphore work_{0};        // one count per task put into the queue
  Common::Semaphore timer_wake_{0};  // wakes the timer thread

  Common::CriticalSection lock_;  // over the next six
  std::deque<Task> queue_;
  std::multimap<int64_t, uint64_t> due_;  // due time -> identifier, in insertion order per time
  std::map<uint64_t, Delayed> scheduled_;
  bool stopping_ = false;
  uint64_t counter_ = 0;
  bool timer_started_ = false;  // the marker goes through the timer

  Common::CriticalSection thread_lock_;  // over the next four
  std::vector<std::shared_ptr<Common::ThreadAccessor>> workers_;
  std::shared_ptr<Common::ThreadAccessor> timer_;
  size_t wanted_ = kDefaultThreads;
  bool stopped_ = false;
};

// What the last outside reference going away does.
void StopAndRelease(std::shared_ptr<ThreadPoolTaskManager> manager) {
  if (!manager->RunsOnOwnThread()) {
    manager->Stop();
    return;
  }
  // A task let the last reference go: its worker cannot join itself, so the
  // stop runs on a thread of its own and frees the manager there.
  try {
    RunOnDetachedThread([manager] { manager->Stop(); });
  } catch (...) {
    // No thread to be had: end the threads without waiting for them and
    // leave the object alive for good.
    manager->BeginStop();
    new std::shared_ptr<ThreadPoolTaskManager>(std::move(manager));
  }
}

uint32_t DetachedMain(void* argument) {
  std::unique_ptr<Task> task(static_cast<Task*>(argument));
  TaskManager::SafeExecute(*task);
  return 0;
}

}  // namespace

void TaskManager::SafeExecute(const Task& task) noexcept {
  if (!task) return;
  try {
    try {
      task();
    } catch (const Common::Error& error) {
      Common::DebugTrace(LOCATION_HERE, "Unexpected: '%s'", Common::ErrorToText(error).c_str());
    } catch (const std::exception& exception) {
      Common::DebugTrace(LOCATION_HERE, "Unexpected std::exception: '%s'", exception.what());
    } catch (...) {
      // Forgotten like the others: a worker thread must outlive its tasks.
      Common::DebugTrace(LOCATION_HERE, "Unknown exception");
    }
  } catch (...) {
    // Writing the line failed; nothing more can be done.
  }
}

std::shared_ptr<TaskManager> MakeTaskManager() {
  std::shared_ptr<ThreadPoolTaskManager> manager(new ThreadPoolTaskManager);
  TaskManager* raw = manager.get();
  return std::shared_ptr<TaskManager>(
      raw, [manager = std::move(manager)](TaskManager*) mutable { StopAndRelease(std::move(manager)); });
}

void RunOnDetachedThread(const Task& task) {
  auto* copy = new Task(task);
  try {
    Common::ThreadPool::CreateThread(&DetachedMain, copy, Common::kPriorityNormal);
  } catch (...) {
    delete copy;
    throw;
  }
}

}  // namespace Network::Storage
