/*
 * Reads one signal's disposition without changing it, and sets SIGXFSZ to ignored for the whole
 * process.
 */
#include "platform/win/signals.h"

#include <signal.h>

namespace platform {

bool SignalIgnored(int signal) {
  struct sigaction current = {};
  return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

void FailWritesPastFileSizeLimit() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
