/* rux_upipe: a byte stream between coroutines of one event loop through a buffer queue, with a
 * capacity; readers wait while it is empty, writers while it is full, both by yielding, and a shut
 * down pipe ends the stream. An end can also be attached to an existing queue (a socket's).
 *
 * Every call runs in the loop thread of the end (the waiting calls in a coroutine). Waits are
 * cancellable through the coroutine's context (-1223) and take an optional time-out in ms (-1460).
 * Results: a byte count (0 for reads also means end of stream), -10035 would block, -10058 shut
 * down (writes), -87 a read's flags that cannot be met. Misuse (a call on the wrong end, a negative
 * len) is an invariant failure. */
#ifndef RUX_IO_UPIPE_H
#define RUX_IO_UPIPE_H

#include "rux_io/bufqueue.h"
#include "rux_io/co.h"

RUX_BEGIN_DECLS

#define RUX_UPIPE_READ 1u
#define RUX_UPIPE_WRITE 2u
#define RUX_UPIPE_TAKEDOWN 4u         /* closing the end takes the queue down */

#define RUX_UPIPE_NOWAIT 1            /* read/write flags: return -10035 instead of waiting */
#define RUX_UPIPE_WAITALL 2           /* read: wait until the whole length is queued */
#define RUX_UPIPE_GIFT 4              /* write: the queue takes the caller's heap buffer */

typedef struct rux_upipe {
  rux_evloop *owner;
  bufqueue *q;
  uint32_t flags;
  int32_t refs;
  rux_co_waitqueue readers;
  rux_co_waitqueue writers;
  void (*close_op)(struct rux_upipe *end);
} rux_upipe;

/* A pipe of capacity bytes: one end shared by the reading and the writing side (two references,
 * each side closes once; the first close shuts the stream down, the second frees it). */
RUX_API rux_upipe *rux_upipe_create(int capacity);
/* An end for q: RUX_UPIPE_READ or RUX_UPIPE_WRITE, optionally RUX_UPIPE_TAKEDOWN. The queue stays
 * the caller's. */
RUX_API rux_upipe *rux_upipe_attach(bufqueue *q, int flags);
/* NULL allowed. */
RUX_API void rux_upipe_close(rux_upipe *end);
RUX_API int rux_upipe_is_shutdown(rux_upipe *end);

/* Up to len bytes (any length; once some are queued, unless RUX_UPIPE_WAITALL). -87 for
 * RUX_UPIPE_WAITALL with RUX_UPIPE_NOWAIT or with a len past the capacity, which writers might never
 * queue. A write that finds the pipe below its capacity queues all of its len bytes, even past it
 * (a RUX_UPIPE_NOWAIT one too). */
RUX_API int rux_co_upipe_read(rux_upipe *end, void *buf, unsigned len, int flags, int *timeout_ms);
/* The queue forms move chunks: up to len bytes into dst (waiting while the pipe is empty), or len
 * bytes of src into the pipe (waiting while it is full). A negative len is misuse. */
RUX_API int rux_co_upipe_read_bq(rux_upipe *end, bufqueue *dst, int len, int flags, int *timeout_ms);
RUX_API int rux_co_upipe_write(rux_upipe *end, void *buf, unsigned len, int flags, int *timeout_ms);
RUX_API int rux_co_upipe_write_bq(rux_upipe *end, bufqueue *src, int len, int flags, int *timeout_ms);
/* Moves up to len bytes from the read end `from` to the write end `to` (same loop). */
RUX_API int rux_co_upipe_move(rux_upipe *to, rux_upipe *from, int len, int flags, int *timeout_ms);

RUX_END_DECLS

#endif
