// Waiting out a lock the service holds on a file: another client's, or one
// the tool itself took but never heard of (the reply to its lock request was
// lost), which lapses on the service after its time to live.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/error.h"
#include "core/network/cairn/client/errors.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

// Tells the operator, before a pause between tries, why the run waits
// (cause, a console line; empty when told already) and how many tries are
// left, as warnings with the time.
void AnnouncePause(Interaction& interaction, const std::u16string& cause, int left);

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
