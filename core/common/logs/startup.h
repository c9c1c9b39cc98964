// The process's start-up steps: run in order before main, undone in reverse
// order at exit. Globals made on first use (the thread pool, the set of log
// files) are not steps; the set of log files stops being fed at exit.
#pragma once

#include <cstddef>

namespace Common {

struct StartupStep {
  const char* name;
  void (*start)();
  void (*stop)();  // null: nothing to undo
};

// The steps in the order they run:
//   "signals"        SIGPIPE ignored: a write to a closed pipe or socket fails
//                    with an error instead of ending the process
//   "no-error"       the process-wide empty error value
//   "log-file-set"   the set of log files and its lock; at exit the trace
//                    dispatcher stops feeding it
const StartupStep* StartupSteps(size_t& count);

// Runs the steps once and arranges their undoing at exit; later calls do
// nothing. Every program that includes this header calls it before main.
void RunStartup();

namespace startup_detail {
inline const bool kStarted = (RunStartup(), true);
}  // namespace startup_detail

}  // namespace Common
