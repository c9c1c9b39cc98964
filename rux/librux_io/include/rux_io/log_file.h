/* The log file: plain, ".gz" (gzip members) or ".zst" (zstd frames), guarded
 * by the lock file "<path>.lck", written by the logger's own thread at least
 * every 5 seconds, rotated into numbered files (<base>.<n><suffix>, 0 the
 * newest) by size or on request. */
#ifndef RUX_IO_LOG_FILE_H
#define RUX_IO_LOG_FILE_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

/* Opens the log file (repairing a cut-off compressed tail) and starts its
 * writer. 0, or 6 (positive) with "Can't initialize log subsystem." on
 * standard error; the log then stays on standard error. A log file or
 * client handler already in place is an invariant failure. */
RUX_API int rux_set_logfile(const char *path);
/* Rotation by size (0: off): the size is checked before each of the
 * logger's buffers (1 MiB at most) is written, so a file passes the limit by
 * less than one buffer. Ignored with no log file open. Any thread. */
RUX_API void rux_set_logrotate_size(uint64_t bytes);
/* How many files rotation keeps, the current one included (1..100; 5 by
 * default); surplus rotated files are deleted at once. With 1 the file
 * starts afresh at each rotation. */
RUX_API void rux_set_logrotate_filenum(unsigned files);
/* Requests a rotation; async-signal-safe, so a signal handler may call it. */
RUX_API void rux_ext_logrotate_sighandler(void);
/* "10", "10K", "5m", ... in units of 2^(10*unit) bytes (suffixes must be
 * larger than the unit); 0 after a message on standard error, also for a
 * negative number ("Invalid space: ...") or one past 2^64 - 1. A unit above
 * 4 (terabytes) is an invariant failure. */
RUX_API uint64_t parse_diskspace(const char *text, unsigned unit);
/* "<files>x<size>" such as "5x10M": 0, or -1 after a message on standard
 * error. A count that is negative ("Invalid number of rotated files.") or
 * past INT_MAX ("strtoul() failed: ...") is refused with *files untouched;
 * a count read is stored also when the rest fails. */
RUX_API int parse_logrotate_diskspace(const char *text, int *files, uint64_t *size);

RUX_END_DECLS

#endif
