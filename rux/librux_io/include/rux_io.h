/* rux_io: the one header a client includes. Usable from C (C11) and C++.
 *
 * Conventions of every function below:
 * - a function that can fail returns 0 (or a non-negative count) on success
 *   and a negative number on failure: a negated Windows error number in the
 *   I/O paths, a negated RUX_ERR_ code elsewhere; the few exceptions say so;
 * - every allocating function takes the call-site triple first
 *   (call-site record or NULL, "file:line" text, fail-is-fatal flag);
 * - a broken internal invariant ends the process through the reporter
 *   (rux_bug_at / rux_bug), after logging where and a stack trace;
 * - wide text is UTF-16 (char16_t).
 */
#ifndef RUX_IO_H
#define RUX_IO_H

/* LZ4 block compression for clients: the system library, linked through
 * rux_io.pc (Requires: liblz4); rux_io defines none of its names. */
#include <lz4.h>

#include "rux_io/base.h"
#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/list.h"
#include "rux_io/rbtree.h"
#include "rux_io/timer.h"
#include "rux_io/util.h"
#include "rux_io/random.h"
#include "rux_io/shaper.h"
#include "rux_io/checksum.h"
#include "rux_io/loop.h"
#include "rux_io/co.h"
#include "rux_io/context.h"
#include "rux_io/file_job.h"
#include "rux_io/bufqueue.h"
#include "rux_io/upipe.h"
#include "rux_io/sync_io.h"
#include "rux_io/netaddr.h"
#include "rux_io/config.h"
#include "rux_io/log_file.h"
#include "rux_io/socket.h"
#include "rux_io/co_file.h"
#include "rux_io/ssl_sock.h"

#endif
