// What the loop, coroutine, lock, context and job-pool files share inside the library.
#pragma once

#include "rux_io/co.h"
#include "rux_io/file_job.h"
#include "rux_io/loop.h"
#include "rux_io/util.h"

// The calling thread's record. Never inlined, and never cached by a caller across a coroutine
// switch: a migrated coroutine continues on another thread.
rux_thread_rec *ruxi_tls();

// The same, inlined, for a function that reads it once at its start and never after a switch
// (the compiler may keep the thread pointer it computed here for later reads in the function).
extern __thread __attribute__((tls_model("initial-exec"))) rux_thread_rec *ruxi_tls_cached;
inline rux_thread_rec *ruxi_tls_at_entry()
{
    rux_thread_rec *rec = ruxi_tls_cached;
    return __builtin_expect(rec != nullptr, 1) ? rec : ruxi_tls();
}

// The loop the caller runs in (NULL outside loop threads), and its current coroutine.
rux_evloop *ruxi_current_loop();

// Queues a job that the loop runs in its next job pass (the caller runs in that loop).
void ruxi_thread_job(rux_evloop *loop, rux_job *job);

// Runs the jobs queued with ruxi_thread_job now (in the loop thread, outside any coroutine).
void ruxi_run_thread_jobs(rux_evloop *loop);

// Submits a file job and hands it to the pool's workers at once (loop thread).
void ruxi_file_job_submit_now(rux_file_job_conn *pool, rux_file_job *job, unsigned hash);

// How many reusable job records the calling thread keeps (tests).
uint32_t ruxi_call_records_cached();

// Posts the wake-up connection's request: one completed read of 1 byte.
void ruxi_event_ioconn_wakeup(rux_process *p);

// The loop's timers (one loop per process): for timers of coroutines and rate shapers.
rux_timer_tree *ruxi_evloop_timers(rux_evloop *loop);

// Asks the descriptor users to give descriptors back: for 10024 (too many sockets) every user is
// called, for at most `passes` rounds while a round released some; returns the total. Any other
// error returns its negation.
int ruxi_release_fds(rux_process *p, int err, int passes);

// Coroutine set-up and passes of the loop thread.
void ruxi_co_init_evloop(rux_evloop *loop);
void ruxi_co_run(rux_evloop *loop);
void ruxi_co_fini_evloop(rux_evloop *loop);
// Frees the coroutines abandoned when the loop ended; after the completion port closed.
void ruxi_co_release_abandoned(rux_evloop *loop);

// The coroutine stack reserve (accounted per coroutine).
size_t ruxi_co_stack_size();

// Has target dump its stack into the log (switching to it and back); a migrated target does it
// when it is back in the loop.
void ruxi_co_request_bt(rux_co *requester, rux_co *target);

// Enter and leave a context's waiter list around a cancellable I/O wait; both return the
// context's cancelled flag (0 without a context). In a coroutine of the loop thread.
int ruxi_ctx_cancel_add(rux_co *co);
int ruxi_ctx_cancel_del(rux_co *co);

// The calling thread's current coroutine (a migrated one on a pool thread), or NULL.
rux_co *ruxi_co_current();
