#include "core/network/cairn/client/guarded_timer.h"

namespace Cairn {

GuardedTimer::GuardedTimer(std::shared_ptr<Network::Storage::TaskManager> taskManager)
    : taskManager_(std::move(taskManager)), stopped_(std::make_shared<Common::Event>(true, false)) {
  std::shared_ptr<Common::Event> stopped = stopped_;
  // The token points at the timer only so that it is not null; nothing
  // reads through it.
  guard_ = std::shared_ptr<void>(static_cast<void*>(this), [stopped](void*) { stopped->Set(); });
}

GuardedTimer::~GuardedTimer() { Stop(); }

void GuardedTimer::Schedule(std::function<void()> function, int64_t delayMs) {
  Common::CriticalSectionGuard guard(lock_);
  if (!guard_ || !function) return;
  std::weak_ptr<void> weak = guard_;
  taskManager_->Schedule(
      [weak, function = std::move(function)] {
        if (std::shared_ptr<void> held = weak.lock()) function();
      },
      delayMs, &identifiers_);
}

void GuardedTimer::Stop() {
  Network::Storage::TaskIdSet identifiers;
  std::shared_ptr<void> guard;
  {
    Common::CriticalSectionGuard lock(lock_);
    guard.swap(guard_);
    identifiers.swap(identifiers_);
  }
  // Dropped outside the lock: the deleter sets the event when no task runs.
  guard.reset();
  if (!identifiers.empty()) taskManager_->Cancel(identifiers);
  stopped_->Wait();
}

}  // namespace Cairn
