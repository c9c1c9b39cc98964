/*
 * Blocks the event signals in the installing thread and collects them with sigwait on a detached
 * thread, so the handler runs as ordinary code, free of the limits on signal handlers. The handler
 * and the signal set reach the watcher through globals written before it is created. Threads
 * started later inherit the block.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/console_control.h"

#include <pthread.h>
#include <signal.h>

#include "core/common/sleep.h"
#include "core/network/socket.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"
#include "platform/win/signals.h"

namespace Backup::Online {

namespace {

constexpr struct {
  int signal;
  DWORD control_type;
} kEvents[] = {
    {SIGINT, kCtrlCEvent},
    {SIGQUIT, kCtrlBreakEvent},
    {SIGHUP, kCtrlCloseEvent},
    {SIGTERM, kCtrlShutdownEvent},
};

ConsoleHandler g_handler = nullptr;
sigset_t g_watched;

// The event signals the parent did not ignore: one it ignored stays ignored.
sigset_t EventSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& event : kEvents) {
    if (!platform::SignalIgnored(event.signal)) sigaddset(&set, event.signal);
  }
  return set;
}

void* WatchSignals(void*) {
  const sigset_t set = g_watched;
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    DWORD control_type = kCtrlCEvent;
    for (const auto& event : kEvents) {
      if (event.signal == signal) control_type = event.control_type;
    }
    if (g_handler && g_handler(control_type)) continue;
    // Not handled: the default action of the signal ends the process.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // The watcher has the signal blocked too, so raise alone would only leave it pending.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
  }
  return nullptr;
}

}  // namespace

bool InstallConsoleCtrlHandler(ConsoleHandler handler) {
  g_handler = handler;
  g_watched = EventSignals();
  const sigset_t set = g_watched;
  // With every event signal ignored there is nothing to wait for, so no thread is started.
  if (sigisemptyset(&set)) return true;
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &WatchSignals, nullptr) != 0) {
    // Without a watcher the blocked signals would stay pending and Ctrl+C would do nothing.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  pthread_detach(thread);
  return true;
}

BOOL ConsoleCtrlHandler(DWORD /*control_type*/) {
  CancelReconnection();
  Network::InterruptAllSockets();
  Common::SleepMs(2000);
  return FALSE;
}

}  // namespace Backup::Online
