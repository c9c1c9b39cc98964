// Stack traces of the calling thread: backtrace() for the frames, the
// dynamic symbol tables for names, demangled.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log_internal.h"
#include "rux_io/err.h"
#include "stack_trace.h"

namespace {
constexpr int kMaxFrames = 128;
// The "%s" format keeps a percent sign in a module path or symbol name from being read as a
// conversion.
void PrintToLog(const char* line) { ruxi_log_raw("%s", line); }
}  // namespace

void ruxi_stack_walk(int skip, void (*print)(const char* line)) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char line[2300];
  // i indexes the captured frames while k numbers the printed ones, so output starts at 0 whatever
  // skip is.
  for (int i = skip, k = 0; i < n; ++i, ++k) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info info;
    memset(&info, 0, sizeof info);
    const char* module = "";
    char sym[2100] = "";
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_fname != nullptr) module = info.dli_fname;
      if (info.dli_sname != nullptr) {
        int status = -1;
        char* pretty = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // A name that does not demangle, such as a plain C function, is printed as stored.
        const char* name = status == 0 && pretty != nullptr ? pretty : info.dli_sname;
        // The cut at 2000 characters leaves room in sym for "+0x", 16 hex digits and the
        // terminator, 2020 bytes at most.
        snprintf(sym, sizeof sym, "%.2000s+0x%llx", name,
                 static_cast<unsigned long long>(pc - reinterpret_cast<uintptr_t>(info.dli_saddr)));
        free(pretty);
      }
    }
    snprintf(line, sizeof line, "%2d: %s(%s) [0x%llx]\n", k, module, sym,
             static_cast<unsigned long long>(pc));
    print(line);
  }
}

extern "C" RUX_API void show_trace(void) {
  if (ruxi_crash_in_progress()) return;
  bool locked = ruxi_log_begin_raw();
  // Skipping 1 drops the walker's own frame.
  ruxi_stack_walk(1, PrintToLog);
  ruxi_log_end_raw(locked);
}
