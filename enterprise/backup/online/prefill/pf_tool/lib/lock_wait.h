// Waiting out a lock the service holds on a file: another client's, or one
// the tool itself took but never heard of (the reply to its lock request was
// lost), which lapses on the service after its time to live; and what the
// console says of this and the run's other waits before a try is repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/network/cairn/client/errors.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

// Tells the operator, before a pause between tries, why the run waits
// (cause, a console line; empty when told already) and how many tries are
// left, as warnings with the time.
void AnnouncePause(Interaction& interaction, const std::u16string& cause, int left);

// What ended a failed try, for the console: the failure's own text (or the
// file layer's text of its code) and its code.
std::u16string FailureCause(const Common::Error& failure);

inline constexpr int64_t kRetryNoticeGapMs = 60000;
// The console's word on the tries the run repeats on its own (the storage
// client's retries of a request, a recovery's reconnections), shared by the
// run's storage clients and told from any thread: a warning with the cause
// at the first failure, then at most one every kRetryNoticeGapMs however
// many failures follow, so a stretch of retries is neither silent for a
// minute nor a flood.
class RetryNotices {
 public:
  // Failures go to interaction from now on (null: to nobody). The caller
  // keeps interaction alive until it detaches it.
  void Attach(Interaction* interaction);
  void Failed(const Common::Error& cause);

 private:
  Common::CriticalSection lock_;
  Interaction* interaction_ = nullptr;
  bool told_ = false;
  int64_t told_at_ms_ = 0;
};

// Attaches interaction to notices for the life of the object.
class AttachedRetryNotices {
 public:
  AttachedRetryNotices(RetryNotices* notices, Interaction& interaction) : notices_(notices) {
    if (notices_) notices_->Attach(&interaction);
  }
  ~AttachedRetryNotices() {
    if (notices_) notices_->Attach(nullptr);
  }
  AttachedRetryNotices(const AttachedRetryNotices&) = delete;
  AttachedRetryNotices& operator=(const AttachedRetryNotices&) = delete;

 private:
  RetryNotices* const notices_;
};

inline constexpr int kLockWaitTries = 42;
inline constexpr uint32_t kLockWaitPauseMs = 20000;
// Runs attempt (its outcome: an error that has not failed for a success)
// until it ends other than with Cairn::kServerFileLocked (another client
// holds the file locked) in its chain, at most
// kLockWaitTries times, kLockWaitPauseMs apart (through the replaceable
// sleeper). The operator is told once that the file name is locked, then
// before each pause how many attempts are left. Returns the last outcome.
Common::Error WaitOutServiceLock(const std::u16string& name, Interaction& interaction,
                                 const std::function<Common::Error()>& attempt);

}  // namespace Backup::Online
