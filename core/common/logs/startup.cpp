/*
 * Runs a fixed table of start-up steps once per process and undoes them in reverse at exit,
 * through the destructor of a static object.
 */
#include "core/common/logs/startup.h"

#include <signal.h>

#include <mutex>

#include "core/common/error.h"
#include "core/common/logs/log_file.h"

namespace Common {

namespace {

// Filled by IgnoreSigpipe and meaningful only while g_sigpipe_set is true.
struct sigaction g_previous_sigpipe {};
bool g_sigpipe_set = false;

void IgnoreSigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  g_sigpipe_set = sigaction(SIGPIPE, &ignore, &g_previous_sigpipe) == 0;
}

// Puts the earlier disposition back when ours is still in place.
void RestoreSigpipe() {
  if (!g_sigpipe_set) return;
  struct sigaction current {};
  // A handler installed since start-up is left alone.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
      g_previous_sigpipe.sa_handler != SIG_IGN) {
    sigaction(SIGPIPE, &g_previous_sigpipe, nullptr);
  }
  g_sigpipe_set = false;
}

void MakeNoError() { static_cast<void>(Error::NoError()); }

// Size is called only for its side effect of bringing the set into being.
void MakeLogFileSet() { static_cast<void>(log_file_set::Size()); }

void StopLogFileSet() { log_file_set::Shutdown(); }

constexpr StartupStep kSteps[] = {
    {"signals", &IgnoreSigpipe, &RestoreSigpipe},
    {"no-error", &MakeNoError, nullptr},
    {"log-file-set", &MakeLogFileSet, &StopLogFileSet},
};

// Its destruction at exit undoes the steps, last first.
struct Teardown {
  ~Teardown() {
    // With three steps, i runs 2, 1, 0; "no-error" has no stop and is passed over.
    for (size_t i = std::size(kSteps); i-- > 0;) {
      if (kSteps[i].stop) kSteps[i].stop();
    }
  }
};

}  // namespace

const StartupStep* StartupSteps(size_t& count) {
  count = std::size(kSteps);
  return kSteps;
}

void RunStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const StartupStep& step : kSteps) step.start();
    // Constructed after the steps have run, so it is destroyed before any static object they
    // completed, and the stop functions can still use those.
    static Teardown teardown;
  });
}

}  // namespace Common
