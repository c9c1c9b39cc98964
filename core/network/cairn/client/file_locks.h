// The server lock of one remote file: level changes one at a time, stale
// locks of dead processes released before a new lock, the held lock
// refreshed on a timer and journalled, released when the file object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/guarded_timer.h"
#include "core/network/cairn/client/lock_journal.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/settings.h"

namespace Cairn::File {

// The identity of a remote file.
class NamedFile {
 public:
  NamedFile(std::shared_ptr<RequestManager> requestManager, const Settings& settings, std::string name,
            std::string suffix)
      : requestManager_(std::move(requestManager)),
        settings_(settings),
        name_(std::move(name)),
        suffix_(std::move(suffix)) {}

  const std::string& Name() const { return name_; }
  const std::string& Suffix() const { return suffix_; }

 protected:
  std::shared_ptr<RequestManager> requestManager_;
  const Settings settings_;
  const std::string name_;
  const std::string suffix_;
};

class LockableFile : public NamedFile {
 public:
  // lockStorage may be null: nothing is journalled then.
  LockableFile(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
               const Settings& settings, std::string name, std::string suffix);
  // Releases a held lock; failures only leave a developer line.
  virtual ~LockableFile();
  LockableFile(const LockableFile&) = delete;
  LockableFile& operator=(const LockableFile&) = delete;

  // Changes the server lock; lockId receives the new id (0 after an
  // unlock). Returns the previous level; throws on failure.
  LockLevel SetLockLevel(LockLevel level, uint64_t& lockId);
  // Throw the lock error once a first lock or a refresh has failed.
  uint64_t GetLockId();
  void GetLockIdAndLevel(uint64_t& lockId, LockLevel& level);

  // The one step that talks to the service.
  Common::Error DoLockUpdate(LockLevel from, LockLevel to, uint64_t& lockId);

 private:
  void RefreshLock(uint32_t generation);
  void RefreshDone(uint64_t lockId, uint32_t generation, const Common::Error& error);
  void ArmRefresh(uint32_t generation, int64_t delayMs);

  std::shared_ptr<LockStorage> lockStorage_;
  GuardedTimer timer_;
  Common::CriticalSection lock_;
  Common::Error lockError_;
  LockLevel level_ = LOCK_NONE;
  uint64_t lockId_ = 0;
  int64_t lastLockTime_ = 0;  // monotonic milliseconds: only the refresh's due time
  Common::Semaphore semaphore_;
  uint32_t generation_ = 0;
};

// A held scoped lock.
class LockObj {
 public:
  virtual uint64_t GetLockId() = 0;
  virtual ~LockObj() = default;
};

// Raises file to LOCK_EXCLUSIVE for the life of the returned object, which
// must not outlive the file. Throws when the lock cannot be taken.
std::shared_ptr<LockObj> MakeExclusiveLock(LockableFile& file);

}  // namespace Cairn::File
