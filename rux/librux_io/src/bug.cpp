// The invariant-failure reporter: the bug ignore list, registered versions
// and the failure report that ends the process.
#include <stdlib.h>
#include <string.h>

#include "log_internal.h"
#include "rux_io/err.h"
#include "rux_io/log.h"

#ifndef RUX_IO_BUILD_VERSION
// Reports broken invariants and ends the process. A check that fails reaches rux_err directly or
// through rux_bug and rux_bug_at, and rux_err logs the message, the build version and the
// registered versions, then a trace, before it aborts. rux_bug_at can return instead, when
// rux_bug_ignore_spec has put its file and line on the ignore list. The list and the version table
// are plain globals with no lock here.
#define RUX_IO_BUILD_VERSION "7.8.266"
#endif

namespace {

struct IgnoreEntry {
  IgnoreEntry* next;
  char* file;
  int line;
};

IgnoreEntry* g_ignore = nullptr;
int g_bugon = 0;
const char* g_versions[8];
int g_nversions = 0;

// How long the report waits for the log writer to drain before aborting.
constexpr int kReportStopWaitMs = 2000;

}  // namespace

extern "C" {

RUX_API void rux_err(const char* msg, const char* file, int line, const char* func) {
  ruxi_log_set_reporting();
  rux_log(RUX_LOG_NOIND, "%s at %s:%d/%s()", msg, file, line, func);
  rux_log(RUX_LOG_NOIND, " build version: %s", RUX_IO_BUILD_VERSION);
  for (int i = 0; i < g_nversions; ++i) rux_log(RUX_LOG_NOIND, " %s", g_versions[i]);
  show_trace();
  // Gives the log writer a bounded time to drain, so the report gets out before abort; skipped
  // when a crash is already being handled.
  if (!ruxi_crash_in_progress()) ruxi_log_stop(kReportStopWaitMs);
  abort();
}

RUX_API void rux_bug(const char* file, int line, const char* func) { rux_err("BUG", file, line, func); }

RUX_API void rux_bug_at(rux_bug_location* loc) {
  // The list is searched on the first hit only and the answer kept in the location: 1 means not
  // listed, -1 ignored. A spec added later does not change a location already looked up.
  if (loc->ignore_state == 0) {
    loc->ignore_state = 1;
    for (IgnoreEntry* e = g_ignore; e != nullptr; e = e->next) {
      if (e->line == loc->line && strcmp(e->file, loc->file) == 0) {
        loc->ignore_state = -1;
        break;
      }
    }
  }
  ++loc->hits;
  if (loc->ignore_state == -1) {
    rux_log(0, "IGNORED BUG at %s:%d/%s() [hit number %llu]", loc->file, loc->line, loc->function,
            static_cast<unsigned long long>(loc->hits));
    return;
  }
  rux_err("BUG", loc->file, loc->line, loc->function);
}

RUX_API int rux_bug_ignore_spec(const char* spec) {
  char* copy = strdup(spec);
  if (copy == nullptr) return RUX_ERR_NOMEM;
  // The first colon splits the spec: "a.cpp:12" gives "a.cpp" and 12, while "x:a.cpp:12" fails
  // because "a.cpp:12" does not start with a digit.
  char* colon = strchr(copy, ':');
  if (colon == nullptr) {
    free(copy);
    return RUX_ERR_INV_PARAMS;
  }
  *colon = '\0';
  const char* num = colon + 1;
  char* end = nullptr;
  // a file name, and a line of digits only (strtol would take a sign and leading blanks)
  long line = *num >= '0' && *num <= '9' ? strtol(num, &end, 10) : 0;
  // When no digits were parsed, end is still null; line is then 0, and testing it first keeps *end
  // from being read.
  if (copy[0] == '\0' || line <= 0 || *end != '\0' || line > 0x7FFFFFFF) {
    free(copy);
    return RUX_ERR_INV_PARAMS;
  }
  auto* e = static_cast<IgnoreEntry*>(malloc(sizeof(IgnoreEntry)));
  char* file = e ? strdup(copy) : nullptr;
  if (e == nullptr || file == nullptr) {
    free(e);
    free(copy);
    return RUX_ERR_NOMEM;
  }
  e->file = file;
  e->line = static_cast<int>(line);
  e->next = g_ignore;
  g_ignore = e;
  free(copy);
  return 0;
}

RUX_API void rux_dbg_bugon_init(void) {
  if (getenv("HOLDFAST_DBG_BUGON") != nullptr) g_bugon = 1;
}

RUX_API int rux_dbg_bugon(void) { return g_bugon; }

RUX_API void rux_log_version_register(const char* version) {
  // Keeps the pointer, not a copy, so the string must live as long as the process; a ninth
  // registration is dropped silently.
  if (g_nversions < 8) g_versions[g_nversions++] = version;
}

}  // extern "C"
