/*
 * Keeps the server lock of a file object in step with the level its callers ask for. Level changes
 * and timer refreshes take turns through a semaphore of one, while lock_ guards the fields only
 * briefly and is not held during a request. DoLockUpdate releases stale locks, sends the change
 * and stores the new id and level. The first lock arms a refresh that re-arms itself until an
 * unlock moves generation_ or a refresh fails.
 */
#include "core/network/cairn/client/file_locks.h"

#include <cinttypes>

#include "core/common/debug_trace.h"
#include "platform/win/system.h"

namespace Cairn::File {

namespace {

// Releases the lock-operation semaphore when the operation ends.
class SemaphoreHolder {
 public:
  // The caller must have passed Wait already; the holder only gives the count back, on return and
  // on a throw alike.
  explicit SemaphoreHolder(Common::Semaphore& semaphore) : semaphore_(semaphore) {}
  ~SemaphoreHolder() {
    try {
      semaphore_.Signal();
    } catch (const Common::Error& error) {
      Common::DebugTrace(LOCATION_HERE, "Failed to signal semaphore: %s", Common::ErrorToText(error).c_str());
    }
  }
  SemaphoreHolder(const SemaphoreHolder&) = delete;
  SemaphoreHolder& operator=(const SemaphoreHolder&) = delete;

 private:
  Common::Semaphore& semaphore_;
};

class LockObjImpl final : public LockObj {
 public:
  LockObjImpl(LockableFile& file, LockLevel previous, uint64_t lockId)
      : file_(file), previous_(previous), lockId_(lockId) {}
  ~LockObjImpl() override {
    // SetLockLevel can throw, and an exception leaving a destructor ends the process, so a failure
    // is only traced.
    try {
      uint64_t scratch = 0;
      file_.SetLockLevel(previous_, scratch);
    } catch (const Common::Error& error) {
      Common::DebugTrace(LOCATION_HERE, "Unable to return to original lock level %s: %s", LockLevelName(previous_),
                         Common::ErrorToText(error).c_str());
    }
  }
  uint64_t GetLockId() override { return lockId_; }

 private:
  LockableFile& file_;
  const LockLevel previous_;
  const uint64_t lockId_;
};

}  // namespace

// timer_ reads the base's requestManager_ because the parameter has been moved from by then.
LockableFile::LockableFile(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
                           const Settings& settings, std::string name, std::string suffix)
    : NamedFile(std::move(requestManager), settings, std::move(name), std::move(suffix)),
      lockStorage_(std::move(lockStorage)),
      timer_(requestManager_->GetTaskManager()),
      semaphore_(1) {}

LockableFile::~LockableFile() {
  timer_.Stop();
  // A refresh in flight holds the semaphore until RefreshDone, which still uses this object, so
  // destruction waits for it.
  semaphore_.Wait();
  LockLevel level;
  uint64_t lockId;
  {
    Common::CriticalSectionGuard guard(lock_);
    level = level_;
    lockId = lockId_;
  }
  if (level != LOCK_NONE) {
    // SetLockLevel would not do here: it waits for the semaphore already held and throws a stored
    // lockError_ before unlocking.
    const Common::Error error = DoLockUpdate(level, LOCK_NONE, lockId);
    if (error.Failed()) {
      Common::DebugTrace(LOCATION_HERE, "Unable to unlock file '%s' : %s", name_.c_str(),
                         Common::ErrorToText(error).c_str());
    }
  }
}

LockLevel LockableFile::SetLockLevel(LockLevel level, uint64_t& lockId) {
  semaphore_.Wait();
  SemaphoreHolder holder(semaphore_);
  LockLevel current;
  {
    Common::CriticalSectionGuard guard(lock_);
    if (lockError_.Failed()) throw lockError_;
    current = level_;
    lockId = lockId_;
  }
  if (level == current) return current;
  const Common::Error error = DoLockUpdate(current, level, lockId);
  if (error.Failed()) throw error;
  // Only the first lock arms the timer. A step from LOCK_SHARED to LOCK_EXCLUSIVE leaves it
  // running, as RefreshLock reads the level afresh.
  if (current == LOCK_NONE) {
    uint32_t generation;
    {
      Common::CriticalSectionGuard guard(lock_);
      generation = generation_;
    }
    ArmRefresh(generation, settings_.lockRefreshMs);
  } else if (level == LOCK_NONE) {
    Common::CriticalSectionGuard guard(lock_);
    // Makes older timers void: once 0 has become 1, a late RefreshLock(0) returns without a
    // request.
    ++generation_;
  }
  return current;
}

uint64_t LockableFile::GetLockId() {
  Common::CriticalSectionGuard guard(lock_);
  if (lockError_.Failed()) throw lockError_;
  return lockId_;
}

void LockableFile::GetLockIdAndLevel(uint64_t& lockId, LockLevel& level) {
  Common::CriticalSectionGuard guard(lock_);
  if (lockError_.Failed()) throw lockError_;
  lockId = lockId_;
  level = level_;
}

Common::Error LockableFile::DoLockUpdate(LockLevel from, LockLevel to, uint64_t& lockId) {
  if (from == LOCK_NONE && to == LOCK_NONE) return Common::Error();
  if (lockStorage_ && to != LOCK_NONE) {
    for (uint64_t stale : lockStorage_->TakeStaleLocks(name_, suffix_)) {
      Common::DebugTrace(LOCATION_HERE, "Releasing stale lock 0x%" PRIx64 " for file {'%s', '%s'}", stale,
                         name_.c_str(), suffix_.c_str());
      const Common::Error error =
          requestManager_->Execute(FesClient::MakeUnlockFileRequest(name_, suffix_, stale));
      if (error.Failed()) {
        Common::DebugTrace(LOCATION_HERE, "Unable to release stale lock 0x%" PRIx64 ": %s", stale,
                           Common::ErrorToText(error).c_str());
      } else {
        lockStorage_->RecordUnlock(name_, suffix_, stale);
      }
    }
  }
  const uint64_t oldId = lockId;
  // Shared with the callback so that its target stays valid; an unlock leaves it 0, which then
  // becomes lockId_.
  auto newId = std::make_shared<uint64_t>(0);
  std::shared_ptr<Request> request;
  if (to == LOCK_NONE) {
    request = FesClient::MakeUnlockFileRequest(name_, suffix_, oldId);
  } else {
    request = FesClient::MakeLockFileRequest(name_, suffix_, oldId, static_cast<uint8_t>(to),
                                             [newId](const uint64_t& id) { *newId = id; });
  }
  const Common::Error error = requestManager_->Execute(request);
  if (lockStorage_ && !error.Failed()) {
    if (to == LOCK_NONE) {
      lockStorage_->RecordUnlock(name_, suffix_, oldId);
    } else {
      lockStorage_->RecordLock(name_, suffix_, *newId);
    }
  }
  Common::CriticalSectionGuard guard(lock_);
  if (!error.Failed()) {
    level_ = to;
    lockId_ = *newId;
    lockId = *newId;
    lastLockTime_ = platform::MonotonicMs();
  } else if (lockId_ == 0) {
    lockError_ = error;
  }
  return error;
}

void LockableFile::ArmRefresh(uint32_t generation, int64_t delayMs) {
  timer_.Schedule([this, generation] { RefreshLock(generation); }, delayMs);
}

void LockableFile::RefreshLock(uint32_t generation) {
  // Does not block the timer callback: if a lock operation is running, the refresh tries again
  // later.
  if (!semaphore_.Wait(0)) {
    ArmRefresh(generation, settings_.lockRefreshMs);
    return;
  }
  LockLevel level;
  uint64_t lockId;
  int64_t lastLockTime;
  {
    Common::CriticalSectionGuard guard(lock_);
    if (generation != generation_ || lockError_.Failed()) {
      semaphore_.Signal();
      return;
    }
    level = level_;
    lockId = lockId_;
    lastLockTime = lastLockTime_;
  }
  // With a lock taken at 10000 and a period of 30000, a timer firing at 25000 is armed again for
  // 15000.
  const int64_t due = lastLockTime + settings_.lockRefreshMs;
  const int64_t now = platform::MonotonicMs();
  if (now < due) {
    ArmRefresh(generation, due - now);
    semaphore_.Signal();
    return;
  }
  // The semaphore stays taken after this returns; RefreshDone signals it, so no level change runs
  // in between.
  requestManager_->ExecuteAsync(
      FesClient::MakeLockFileRequest(name_, suffix_, lockId, static_cast<uint8_t>(level), [](const uint64_t&) {}),
      [this, lockId, generation](const Common::Error& error) { RefreshDone(lockId, generation, error); });
}

void LockableFile::RefreshDone(uint64_t lockId, uint32_t generation, const Common::Error& error) {
  {
    Common::CriticalSectionGuard guard(lock_);
    if (!error.Failed()) {
      lastLockTime_ = platform::MonotonicMs();
      ArmRefresh(generation, settings_.lockRefreshMs);
      if (lockStorage_) lockStorage_->RecordLock(name_, suffix_, lockId);
    }
    // After a failure no timer is armed, and SetLockLevel and GetLockId throw this error.
    lockError_ = error.Failed() ? error : Common::Error();
  }
  semaphore_.Signal();
}

std::shared_ptr<LockObj> MakeExclusiveLock(LockableFile& file) {
  uint64_t lockId = 0;
  // If the file is already exclusive, previous is LOCK_EXCLUSIVE, so destroying an inner lock
  // object sends nothing.
  const LockLevel previous = file.SetLockLevel(LOCK_EXCLUSIVE, lockId);
  return std::make_shared<LockObjImpl>(file, previous, lockId);
}

}  // namespace Cairn::File
