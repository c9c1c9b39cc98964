/* Coroutines of an event loop, and the locks that order them.
 *
 * Coroutines of one loop never run at the same time: one runs until it waits, yields or ends, and
 * the next runnable one gets the thread. Unless a line says otherwise every function here runs in
 * the loop thread of a started process, with the caller the current coroutine; misuse (wrong
 * thread, the loop's main coroutine where a coroutine is needed, waking a finished coroutine,
 * unlocking what is not locked) is an invariant failure. A coroutine may migrate to a file-job pool
 * thread and back; while migrated it must not call anything that needs the loop thread.
 *
 * Thread-local values: a coroutine that migrated (rux_co_migrate_to_thread, its return, or
 * rux_move_to_coroutine and back) runs on another thread, so what it read from thread-local storage
 * before (errno, pthread_self(), std::this_thread::get_id(), thread_local variables, their
 * addresses) is stale after: read it again. The compiler may fold such reads into one, so a value
 * compared across a migration must come from a call it cannot fold (gettid through syscall).
 *
 * Cancellation (rux_co_io_cancel, a cancelled context, its time limit) cuts short only the
 * cancellable waits (rux_co_io_wait_cancellable and what is built on it): the I/O waits of coroutine
 * files (files, sockets, accept, connect, a TLS socket's network I/O) and of pipes. It does not cut short rux_co_wait, rux_co_wait_timeout, rux_co_join, the mutex, read/write
 * lock and semaphore waits, nor file-job calls and migrations (the pool thread's work runs to its
 * end). */
#ifndef RUX_IO_CO_H
#define RUX_IO_CO_H

#include "rux_io/base.h"
#include "rux_io/list.h"
#include "rux_io/loop.h"

RUX_BEGIN_DECLS

struct rux_context;
struct rux_file_job;
struct rux_file_job_conn;

#define RUX_CO_RUNNABLE 0u
#define RUX_CO_WAITING 1u
#define RUX_CO_MIGRATED 2u
#define RUX_CO_FINISHED 3u
#define RUX_CO_POOLED 4u
#define RUX_CO_LEAVING 5u

#define RUX_CO_CANCELLABLE 1u   /* in a cancellable wait */
#define RUX_CO_CANCEL_REQ 2u    /* cancel requested */

typedef struct rux_co {
  rux_cd_list links;          /* all-coroutines list while alive, the pool while pooled */
  rux_cd_list run_links;      /* run queue while runnable, finished list once finished */
  rux_cd_list wait_links;     /* one wait queue while waiting */
  rux_cd_list ctx_wait_links; /* its context's waiters during a cancellable wait */
  struct rux_process *process;
  rux_evloop *loop;
  uint32_t state;             /* RUX_CO_... */
  uint32_t flags;             /* RUX_CO_CANCELLABLE, RUX_CO_CANCEL_REQ */
  struct rux_co *bt_request;  /* who asked for this one's backtrace; (rux_co *)1 deferred */
  uint64_t switches;
  int (*fn)(struct rux_co *co, void *arg);
  void *arg;
  struct rux_context *ctx;    /* one reference, or NULL */
  void *fiber[10];            /* the fiber (library's own) */
  int32_t join_refs;
  int32_t result;
  int32_t wake_value;         /* set by the waker before rux_co_wakeup */
  rux_cd_list join_queue;
  void (*join_cb)(struct rux_co *co);
  char *name;
  char name_buf[128];
  struct rux_file_job *migration_job;
} rux_co;

/* Creates a runnable coroutine running fn(co, arg) under a new reference to ctx (may be NULL). It
 * runs in a later pass of the loop; the creator goes on. Loop thread of a running process.
 * The returned handle stays valid, even after the coroutine finished, until it is joined
 * (rux_co_join returned) or detached (rux_co_detach); only then may the record be reused. A
 * coroutine that is neither keeps its record and stack until the loop ends: detach the ones
 * nobody joins. */
RUX_API rux_co *rux_co_create(struct rux_context *ctx, int (*fn)(rux_co *, void *), void *arg);
/* Waits until co finished and returns its result (NULL gives 0); the handle is released when the
 * last of the joiners waiting at the time returns. From a coroutine. */
RUX_API int rux_co_join(rux_co *co);
/* Gives up the creator's handle: the record goes once co finished and no joiner waits. Detaching
 * twice, after a join, or a moved thread is an invariant failure; NULL does nothing. */
RUX_API void rux_co_detach(rux_co *co);
/* Sets the function called when co finishes; twice is an invariant failure. */
RUX_API void rux_co_join_async(rux_co *co, void (*cb)(rux_co *));
/* Waits until rux_co_wakeup; returns the wake value. */
RUX_API int rux_co_wait(void);
/* As rux_co_wait for at most *timeout_ms (NULL or negative: no limit): -1460 when the time ran out,
 * else the wake value; writes back the milliseconds left. */
RUX_API int rux_co_wait_timeout(int *timeout_ms);
/* Makes a waiting coroutine runnable; a runnable one is left alone. Loop thread. */
RUX_API void rux_co_wakeup(rux_co *co);
/* Yields: the caller stays runnable at the tail of the run queue. */
RUX_API void rux_co_schedule(void);
/* Formats co's name (at most 127 characters); returns the formatter's result. */
RUX_API int rux_co_set_name(rux_co *co, const char *fmt, ...) RUX_PRINTF(2, 3);
/* Logs the backtraces of every coroutine of the caller's loop. */
RUX_API void rux_co_bt(void);

/* Moves the caller to a thread of pool (queue chosen in turn, or hash modulo the queue count) and
 * returns the caller, now running there. Migrating twice is an invariant failure. */
RUX_API rux_co *rux_co_migrate_to_thread(struct rux_file_job_conn *pool);
RUX_API rux_co *rux_co_migrate_to_thread_hash(struct rux_file_job_conn *pool, int hash);
/* On the pool thread, by the migrated coroutine itself: returns on its loop thread. */
RUX_API void rux_co_migrate_from_thread(rux_co *co);
/* Runs fn(arg) on a thread of pool and returns its result; the caller waits meanwhile. */
RUX_API int rux_co_filejob(struct rux_file_job_conn *pool, int (*fn)(void *), void *arg);
RUX_API int rux_co_filejob_hash(struct rux_file_job_conn *pool, int (*fn)(void *), void *arg,
                                unsigned hash);
/* Called by a thread that is not a loop thread of p: returns in p's loop thread, the caller's code
 * going on as a coroutine of p on its own stack. rux_move_from_coroutine returns on the thread that
 * moved; from any other coroutine it is an invariant failure. Once p's loop has ended the move is
 * refused, as late jobs are: NULL, and the caller goes on where it was. (A loop that ends after it
 * took the move in abandons the moved coroutine like any other: the call then never returns.) */
RUX_API rux_co *rux_move_to_coroutine(struct rux_process *p);
RUX_API void rux_move_from_coroutine(void);

/* ---- locks; waiters are coroutines of the same loop, first come first served ---- */

typedef struct rux_co_waitqueue {
  rux_cd_list head;           /* coroutines' wait links */
} rux_co_waitqueue;

/* A mutex, read/write lock or wait queue is ready when zeroed and its lists initialised
 * (rux_co_*_init); it must have no waiters when discarded. */
RUX_API void rux_co_waitqueue_init(rux_co_waitqueue *q);
/* Wake the first waiter / every waiter (each unlinked first). Loop thread. */
RUX_API void rux_co_waitqueue_wakeup_one(rux_co_waitqueue *q);
RUX_API void rux_co_waitqueue_wakeup_all(rux_co_waitqueue *q);

typedef struct rux_co_mutex {
  uint32_t locked;
  rux_co *holder;
  rux_co_waitqueue waiters;
} rux_co_mutex;

RUX_API void rux_co_mutex_init(rux_co_mutex *m);
/* Locking a mutex the caller holds already is an invariant failure (it is not recursive). */
RUX_API void rux_co_mutex_lock(rux_co_mutex *m);
/* Hands the mutex straight to the first waiter. */
RUX_API void rux_co_mutex_unlock(rux_co_mutex *m);

/* Writers are preferred: a reader waits while any writer waits. */
typedef struct rux_co_rwlock {
  int32_t count;              /* > 0 readers, -1 a writer, 0 free */
  rux_co *holder;             /* the coroutine that locked it last */
  rux_co_waitqueue readers;
  rux_co_waitqueue writers;
} rux_co_rwlock;

RUX_API void rux_co_rwlock_init(rux_co_rwlock *l);
RUX_API void rux_co_read_lock(rux_co_rwlock *l);
RUX_API void rux_co_read_unlock(rux_co_rwlock *l);
RUX_API void rux_co_write_lock(rux_co_rwlock *l);
RUX_API void rux_co_write_unlock(rux_co_rwlock *l);

typedef struct rux_co_sem {
  rux_cd_list waiters;        /* waiter records on the waiting coroutines' stacks */
  uint32_t limit;
  uint32_t used;
} rux_co_sem;

/* count units to hand out, 0 or more; a negative count is an invariant failure. */
RUX_API void rux_co_sem_init(rux_co_sem *s, int count);
/* 0 when a unit was taken, else the wait's result (-1460 on time-out); the time left is written
 * back as by rux_co_wait_timeout. */
RUX_API int rux_co_sem_get(rux_co_sem *s);
RUX_API int rux_co_sem_get_timeout(rux_co_sem *s, int *timeout_ms);
/* Returns a unit, granting it to the first waiter. A put while no unit is out and a coroutine waits
 * (a semaphore of count 0 used as a signal) adds a unit to the semaphore and grants it to the first
 * waiter, so its own put later keeps the unit in the semaphore. Otherwise returning more units than
 * were taken is an invariant failure. */
RUX_API void rux_co_sem_put(rux_co_sem *s);

RUX_END_DECLS

#endif
