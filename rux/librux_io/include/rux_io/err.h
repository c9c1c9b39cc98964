/* Error codes and the invariant-failure reporter. */
#ifndef RUX_IO_ERR_H
#define RUX_IO_ERR_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

enum {
  RUX_ERR_OK = 0,
  RUX_ERR_NOMEM = 1,
  RUX_ERR_PROTOCOL = 2,
  RUX_ERR_AUTH = 3,
  RUX_ERR_NET = 4,
  RUX_ERR_NOSPACE = 5,
  RUX_ERR_IO = 6,
  RUX_ERR_LOST_LOCK = 7,
  RUX_ERR_NOT_FOUND = 8,
  RUX_ERR_INTERRUPTED = 9,
  RUX_ERR_NET_ABORT = 10,
  RUX_ERR_CONNECT_TIMEOUT = 11,
  RUX_ERR_AUTH_TIMEOUT = 12,
  RUX_ERR_RESPONSE_TIMEOUT = 13,
  RUX_ERR_WRITE_TIMEOUT = 14,
  RUX_ERR_CANCEL_REQUEST = 18,
  RUX_ERR_CANCEL_IO = 19,
  RUX_ERR_LEASE_REQUIRED = 20,
  RUX_ERR_LEASE_EXPIRED = 21,
  RUX_ERR_LEASE_CONFLICT = 22,
  RUX_ERR_INV_PATH = 23,
  RUX_ERR_NOT_DIR = 24,
  RUX_ERR_IS_DIR = 25,
  RUX_ERR_NON_EMPTY_DIR = 26,
  RUX_ERR_ZERO_CHUNK = 27,
  RUX_ERR_INVALID = 29,
  RUX_ERR_INV_PARAMS = 30,
  RUX_ERR_NO_ID = 31,
  RUX_ERR_INVALID_ID = 32,
  RUX_ERR_NORES = 33,
  RUX_ERR_UNAVAIL = 34,
  RUX_ERR_BAD_CLUSTER = 35,
  RUX_ERR_READONLY = 36,
  RUX_ERR_PERM = 37,
  RUX_ERR_UNSUPPORTED = 38,
  RUX_ERR_TEMP_UNAVAIL = 40,
  RUX_ERR_INTEGRITY = 41,
  RUX_ERR_INTEGRITY_FAIL = 42,
  RUX_ERR_NO_STORAGE = 50,
  RUX_ERR_CFG_VERSION = 60,
  RUX_ERR_CLNT_VERSION = 61,
  RUX_ERR_EXISTS = 70,
  RUX_ERR_EPOCH_MISMATCH = 72,
  RUX_ERR_GR_EPOCH_INVALID = 73,
  RUX_ERR_NO_DIR = 75,
  RUX_ERR_DIR_INST_VER = 76,
  RUX_ERR_INST_EXISTS = 77,
  RUX_ERR_INST_OUTDATED = 78,
  RUX_ERR_INST_MISMATCH = 79,
  RUX_ERR_CONTEXT_LOST = 80,
  RUX_ERR_CSD_STALE_MAP = 100,
  RUX_ERR_CSD_RO_MAP = 101,
  RUX_ERR_CSD_WR_IN_PROGR = 102,
  RUX_ERR_CSD_REPLICATING = 103,
  RUX_ERR_CSD_STALLED_REPL = 104,
  RUX_ERR_CANCEL_KEEPWAIT = 105,
  RUX_ERR_CSD_LACKING = 110,
  RUX_ERR_CSD_DROPPED = 120,
  RUX_ERR_MDS_NOT_MASTER = 200,
  RUX_ERR_MDS_EXIST = 201,
  RUX_ERR_MDS_RM_TOOMANY = 202,
  RUX_ERR_MDS_KVSTORE_GEN_OUTDATED = 203,
  RUX_ERR_SSL_CERTIFICATE_REVOKED = 401,
  RUX_ERR_SSL_CERTIFICATE_EXPIRED = 402,
  RUX_ERR_SSL_UNKNOWN_CA = 403,
  RUX_ERR_PEER_CERTIFICATE_REJECTED = 404,
  RUX_ERR_UNKNOWN = 4095
};

/* Message of a (positive) RUX_ERR_ code; "Unknown error" for codes without
 * one. Static text; any thread. */
RUX_API const char *rux_strerror(int code);
/* Name of a code without the RUX_ERR_ prefix; "ERR_UNKNOWN" when it has none. */
RUX_API const char *rux_errname(int code);
/* Maps a (positive) Windows or Winsock error number to a positive RUX_ERR_
 * code; an unknown number is logged at level 1 and gives RUX_ERR_UNKNOWN. */
RUX_API int rux_errno_to_err(int syserr);
/* Writes the system text of a Windows error number into buf (UTF-8, always
 * NUL-terminated when size > 0). Returns 0, or 22 after writing
 * "Unknown error N" when the system has no text. */
RUX_API int rux_sys_strerror_r(unsigned syserr, char *buf, size_t size);
/* Logs fmt followed by "; error N (system text)" with |err|, as one line,
 * when the level in flags passes. */
RUX_API void rux_log_syserror(unsigned flags, int err, const char *fmt, ...) RUX_PRINTF(3, 4);

/* One static record per invariant check site (RUX_BUG_ON fills it). */
typedef struct rux_bug_location {
  const char *file;
  const char *function;
  int32_t line;
  int32_t ignore_state; /* 0 not looked up, 1 not ignored, -1 ignored */
  uint64_t hits;
} rux_bug_location;

/* Reports "BUG" at the place and ends the process. Any thread. */
RUX_API RUX_NORETURN void rux_bug(const char *file, int line, const char *func);
/* Counts a failed check; returns only when the site is on the ignore list
 * (after logging "IGNORED BUG ..."), otherwise ends the process. */
RUX_API void rux_bug_at(rux_bug_location *loc);
/* Adds "file:line" to the bug ignore list (a file name that is not empty, a
 * line of decimal digits from 1 to 2^31 - 1). Returns 0, 1 when memory is
 * short, 30 when the text is not of that form (positive codes). Start-up only. */
RUX_API int rux_bug_ignore_spec(const char *spec);
/* Sets the bug-on debugging flag when HOLDFAST_DBG_BUGON is in the environment. */
RUX_API void rux_dbg_bugon_init(void);
/* The bug-on debugging flag (0 or 1); nothing in the library reads it. */
RUX_API int rux_dbg_bugon(void);
/* Writes the failure report (place, build version, registered versions,
 * stack trace), stops the log writer and aborts. Any thread, also under the
 * logger's lock and on the log writer thread; never waits without limit. */
RUX_API RUX_NORETURN void rux_err(const char *msg, const char *file, int line, const char *func);
/* Registers a version text that every failure report prints; at most 8, the
 * rest are ignored. The caller keeps the text alive. Start-up only. */
RUX_API void rux_log_version_register(const char *version);
/* Writes the calling thread's stack trace into the log. */
RUX_API void show_trace(void);
/* Installs the crash-signal reporter (SIGSEGV, SIGBUS, SIGILL, SIGFPE) on an
 * alternate stack; it dumps registers and the stack into the log, then
 * hands the signal to the handler it replaced. Returns 0. Start-up only. */
RUX_API int rux_signal_set_fatal_handlers(void);

/* Invariant check: ends the process when cond holds (unless the site is on
 * the bug ignore list). */
#define RUX_BUG_ON(cond)                          \
  do {                                            \
    if (cond) {                                   \
      static rux_bug_location rux_bug_loc_;       \
      rux_bug_loc_.file = __FILE__;               \
      rux_bug_loc_.function = __func__;           \
      rux_bug_loc_.line = __LINE__;               \
      rux_bug_at(&rux_bug_loc_);                  \
    }                                             \
  } while (0)
#define RUX_BUG() rux_bug(__FILE__, __LINE__, __func__)

RUX_END_DECLS

#endif
