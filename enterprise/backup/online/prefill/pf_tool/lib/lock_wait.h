// Waiting out a lock the service holds on a file: another client's, or one
// the tool itself took but never heard of (the reply to its lock request was
// lost), which lapses on the service after its time to live.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/error.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

inline constexpr int kLockWaitTries = 42;
inline constexpr uint32_t kLockWaitPauseMs = 20000;
// The service's status for a file another client holds locked.
inline constexpr int32_t kServiceFileLocked = 0x980410;

// Runs attempt (its outcome: an error that has not failed for a success)
// until it ends other than with kServiceFileLocked in its chain, at most
// kLockWaitTries times, kLockWaitPauseMs apart (through the replaceable
// sleeper). The operator is told once that the file name is locked, then
// before each pause how many attempts are left. Returns the last outcome.
Common::Error WaitOutServiceLock(const std::u16string& name, Interaction& interaction,
                                 const std::function<Common::Error()>& attempt);

}  // namespace Backup::Online
