// A task manager the test drives by hand: tasks wait in a queue with the
// delay they were given until the test runs them, so pauses of minutes take
// no time and every step can be looked at.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "core/common/error.h"
#include "core/network/storage/common/task_manager.h"

namespace cairn_test {

class ManualTaskManager : public Network::Storage::TaskManager {
 public:
  struct Entry {
    uint64_t id;
    int64_t delay;
    Network::Storage::Task task;
  };

  uint64_t Schedule(Network::Storage::Task task, int64_t delay_ms, Network::Storage::TaskIdSet* ids) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++scheduleCalls;
    if (failSchedule.Failed()) throw failSchedule;
    if (!task) return 0;
    const uint64_t id = delay_ms > 0 ? ++nextId_ : 0;
    if (ids && id) ids->insert(id);
    queue_.push_back({id, delay_ms, std::move(task)});
    return id;
  }
  void Post(Network::Storage::Task task) override { Schedule(std::move(task), 0, nullptr); }
  size_t Cancel(const Network::Storage::TaskIdSet& ids) override {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->id && ids.count(it->id)) {
        it = queue_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    cancelled += n;
    return n;
  }
  void SetThreadCount(size_t) override {}
  void RequestStop() override {}

  // Runs the oldest task; false when none waits. Its delay goes to delays.
  bool RunNext() {
    Entry e;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (queue_.empty()) return false;
      e = std::move(queue_.front());
      queue_.pop_front();
      delays.push_back(e.delay);
    }
    e.task();
    return true;
  }
  void RunAll() {
    while (RunNext()) {
    }
  }
  size_t Pending() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
  }

  std::vector<int64_t> delays;  // of the tasks run, in order
  int scheduleCalls = 0;
  size_t cancelled = 0;
  Common::Error failSchedule;

 private:
  std::mutex lock_;
  std::deque<Entry> queue_;
  uint64_t nextId_ = 0;
};

}  // namespace cairn_test
