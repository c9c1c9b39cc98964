// Delayed work of an object on the client's task manager that never runs
// on a destroyed object: every task holds only a weak reference to a guard
// token; Stop drops the token, cancels what is still scheduled and waits
// until the last running task has let go of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/common/sync.h"
#include "core/network/storage/common/task_manager.h"

namespace Cairn {

class GuardedTimer {
 public:
  explicit GuardedTimer(std::shared_ptr<Network::Storage::TaskManager> taskManager);
  // Stops the timer when its owner has not.
  ~GuardedTimer();
  GuardedTimer(const GuardedTimer&) = delete;
  GuardedTimer& operator=(const GuardedTimer&) = delete;

  // Runs function after delayMs on the task manager, unless the timer is
  // stopped first. Nothing happens after Stop or for an empty function.
  void Schedule(std::function<void()> function, int64_t delayMs);
  // Cancels what is scheduled and waits for running tasks of this timer.
  // Must not be called from one of them.
  void Stop();

 private:
  std::shared_ptr<Network::Storage::TaskManager> taskManager_;
  // Shared with the guard's deleter, which may run on a worker after Stop
  // has been woken.
  std::shared_ptr<Common::Event> stopped_;
  Common::CriticalSection lock_;
  std::shared_ptr<void> guard_;
  Network::Storage::TaskIdSet identifiers_;
};

}  // namespace Cairn
