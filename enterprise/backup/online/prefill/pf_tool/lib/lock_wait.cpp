/*
 * Repeats an operation while the service reports its file as locked, and words the warnings shown
 * during this and other waits. The wait loop hands each result back to the caller and pauses only
 * between tries. Notices about failed tries elsewhere are limited by a time gap kept under a lock,
 * which also guards the pointer to the console.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"

#include <cstdio>

#include "core/common/text.h"
#include "core/include/file/file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"
#include "platform/win/system.h"

namespace Backup::Online {

void AnnouncePause(Interaction& interaction, const std::u16string& cause, int left) {
  if (!cause.empty()) interaction.Warning(cause);
  interaction.Warning(FormatUserMessage(texts::kAttemptsLeft, {MessageArg::Number(left), MessageArg::Time()}));
}

std::u16string FailureCause(const Common::Error& failure) {
  std::u16string text = failure.Message();
  if (text.empty()) {
    if (const char16_t* fixed = file_error::Text(failure.Code())) text = fixed;
  }
  while (!text.empty() && (text.back() == u'.' || text.back() == u' ')) text.pop_back();
  // Large enough for "0x", eight hex digits and the zero. A text "Access denied." with code 5
  // comes out as "Access denied, 0x5".
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(failure.Code()));
  return (text.empty() ? u"error " : text + u", ") + Common::Utf8StringToWide(code);
}

void RetryNotices::Attach(Interaction* interaction) {
  Common::CriticalSectionGuard guard(lock_);
  interaction_ = interaction;
}

void RetryNotices::Failed(const Common::Error& cause) {
  Common::CriticalSectionGuard guard(lock_);
  if (!interaction_) return;
  const int64_t now = platform::MonotonicMs();
  // told_ lets the first failure through whatever the clock reads. A suppressed failure leaves
  // told_at_ms_ alone, so a steady stream cannot postpone the next notice.
  if (told_ && now - told_at_ms_ < kRetryNoticeGapMs) return;
  told_ = true;
  told_at_ms_ = now;
  // Still under lock_, so Attach(nullptr) cannot return while a warning is being written, and the
  // caller may then destroy the interaction.
  interaction_->Warning(
      FormatUserMessage(texts::kServiceRetry, {MessageArg::Name(FailureCause(cause)), MessageArg::Time()}));
}

Common::Error WaitOutServiceLock(const std::u16string& name, Interaction& interaction,
                                 const std::function<Common::Error()>& attempt) {
  Common::Error last;
  for (int left = kLockWaitTries; left != 0;) {
    last = attempt();
    if (!last.Failed() || last.FindCode(Cairn::kServerFileLocked).Empty()) return last;
    const bool first = left == kLockWaitTries;
    --left;
    // No pause follows the last try: 42 tries have at most 41 pauses of 20 s, about 820 s in all.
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
