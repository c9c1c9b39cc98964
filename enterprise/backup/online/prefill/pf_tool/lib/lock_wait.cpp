#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"

#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

namespace Backup::Online {

void AnnouncePause(Interaction& interaction, const std::u16string& cause, int left) {
  if (!cause.empty()) interaction.Warning(cause);
  interaction.Warning(FormatUserMessage(texts::kAttemptsLeft, {MessageArg::Number(left), MessageArg::Time()}));
}

Common::Error WaitOutServiceLock(const std::u16string& name, Interaction& interaction,
                                 const std::function<Common::Error()>& attempt) {
  Common::Error last;
  for (int left = kLockWaitTries; left != 0;) {
    last = attempt();
    if (!last.Failed() || last.FindCode(Cairn::kServerFileLocked).Empty()) return last;
    const bool first = left == kLockWaitTries;
    --left;
    if (left != 0) {
      AnnouncePause(interaction,
                    first ? FormatUserMessage(texts::kFileLocked, {MessageArg::Name(name), MessageArg::Time()})
                          : std::u16string(),
                    left);
      PauseUnlessCanceled(kLockWaitPauseMs);
    }
  }
  return last;
}

}  // namespace Backup::Online
