/* The completion port: every overlapped operation of a process ends as one completion in one queue,
 * which the loop thread drains in batches. Internal to the library.
 *
 * The backend behind this interface is completion_port_epoll.c: an operation on a pollable descriptor
 * is tried at once and, when it would block, tried again from the waiting thread each time the
 * descriptor becomes ready; operations on regular files run on a small thread pool of the port. An
 * io_uring backend can take the same interface: it owns the `reserved` words of rux_overlapped while
 * an operation is pending and queues the same completions.
 *
 * Errors are Windows error numbers (positive) here; the I/O paths negate them for their callers. */
#ifndef RUXI_COMPLETION_PORT_H
#define RUXI_COMPLETION_PORT_H

#include <stdint.h>

#include "rux_io/loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ruxi_port ruxi_port;

/* Windows numbers the port itself answers with. */
enum {
    RUXI_WIN_INVALID_HANDLE = 6,
    RUXI_WIN_NOT_ENOUGH_MEMORY = 8,
    RUXI_WIN_INVALID_PARAMETER = 87,
    RUXI_WIN_WAIT_TIMEOUT = 258,
    RUXI_WIN_OPERATION_ABORTED = 995,
    RUXI_WIN_IO_PENDING = 997,
    RUXI_WIN_NOT_FOUND = 1168,
};

/* Direction of an operation: which readiness lets it go on. */
enum { RUXI_PORT_IN = 1, RUXI_PORT_OUT = 4 };

/* Association flags. */
enum {
    /* an operation that finishes at once queues no completion (the caller takes the result itself) */
    RUXI_PORT_SKIP_ON_SUCCESS = 1,
};

/* One attempt at an operation on fd. Fills ov->bytes (and ov->status on failure) and returns 0 when
 * the operation is done, or -1 when it would block. Runs on the loop thread for pollable descriptors
 * and on a port thread (where it may block) for regular files. */
typedef int (*ruxi_port_attempt_fn)(rux_overlapped *ov, int fd, void *arg);

/* Creates a port. Returns 0 or a Windows error number; *out is null on failure. */
int ruxi_port_create(ruxi_port **out);

/* Stops the port's file threads and frees it. Operations still pending are forgotten, queued
 * completions are dropped; their records belong to their callers. */
void ruxi_port_close(ruxi_port *port);

/* Makes fd's operations complete through the port. Associating an fd twice is harmless (returns 0)
 * and keeps the first flags. A pollable descriptor is switched to non-blocking mode. Returns 0, or
 * RUXI_WIN_INVALID_PARAMETER for an fd below 0, or the Windows number of the system's refusal. */
int ruxi_port_associate(ruxi_port *port, int fd, unsigned flags);

/* Forgets fd before its owner closes it: its pending operations complete with 995 first. */
void ruxi_port_dissociate(ruxi_port *port, int fd);

/* Starts an operation on an associated fd (any thread). Returns 0 when it finished at once (ov
 * filled; a completion is queued unless the fd skips them on success), RUXI_WIN_IO_PENDING when it
 * completes later through the port, or the Windows number of an immediate failure (no completion). */
int ruxi_port_start(ruxi_port *port, int fd, rux_overlapped *ov, int direction, ruxi_port_attempt_fn fn,
                    void *arg);

/* Ready-made attempts: read/write (pread/pwrite at ov->offset when positioned) and recv/send of
 * the buffer in arg_buf/len form. The buffer must stay valid until the operation completed. */
int ruxi_port_read(ruxi_port *port, int fd, rux_overlapped *ov, void *buf, uint32_t len, int positioned);
int ruxi_port_write(ruxi_port *port, int fd, rux_overlapped *ov, const void *buf, uint32_t len,
                    int positioned);

/* Queues a completion of ov with these bytes and Windows error (0 for success). Any thread; never
 * blocks on I/O. A record whose completion is still queued is not queued twice (its one completion
 * is delivered). Returns 0, or RUXI_WIN_INVALID_PARAMETER for a record still pending. The record
 * must have been zeroed (or used with this port) before its first use. */
int ruxi_port_post(ruxi_port *port, rux_overlapped *ov, uint32_t bytes, uint32_t error);

/* Takes up to max completions, waiting at most timeout_ms (-1: no limit) for the first. Returns the
 * count, 0 on time-out, or the negated Windows number when the wait itself failed. One thread
 * waits at a time (the loop thread). */
int ruxi_port_wait(ruxi_port *port, rux_overlapped **out, int max, int timeout_ms);

/* Cancels fd's pending operations (only ov when it is not null): they complete with 995. An
 * operation already running on a file thread finishes normally. Returns 0, or RUXI_WIN_NOT_FOUND
 * when nothing was pending. */
int ruxi_port_cancel(ruxi_port *port, int fd, rux_overlapped *ov);

/* Windows error number for an errno value; socket numbers (WSAE...) when for_socket is set. */
uint32_t ruxi_win_error_from_errno(int err, int for_socket);

#ifdef __cplusplus
}
#endif

#endif
