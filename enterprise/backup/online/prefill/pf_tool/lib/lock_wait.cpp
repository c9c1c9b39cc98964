#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"

#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

namespace Backup::Online {

Common::Error WaitOutServiceLock(const std::u16string& name, Interaction& interaction,
                                 const std::function<Common::Error()>& attempt) {
  Common::Error last;
  for (int left = kLockWaitTries; left != 0;) {
    last = attempt();
    if (!last.Failed() || last.FindCode(Cairn::kServerFileLocked).Empty()) return last;
    if (left == kLockWaitTries) {
      interaction.Warning(FormatUserMessage(texts::kFileLocked, {MessageArg::Name(name), MessageArg::Time()}));
    }
    --left;
    if (left != 0) {
      interaction.Warning(FormatUserMessage(texts::kAttemptsLeft, {MessageArg::Number(left), MessageArg::Time()}));
      PauseUnlessCanceled(kLockWaitPauseMs);
    }
  }
  return last;
}

}  // namespace Backup::Online
