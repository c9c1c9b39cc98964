/* The process object and its event loop: jobs, I/O connections and their completions.
 *
 * A client allocates a process (rux_process_alloc, or rux_process_init on its own storage), starts
 * it, and from then on one loop thread runs everything of that process: jobs, connection callbacks,
 * coroutines and timers. From other threads only rux_job_wakeup, rux_call_in_job,
 * rux_call_in_job2 and rux_process_terminate may be called. The loop never ends on its own: only
 * rux_process_terminate (or a job that sets the stop flag from inside the loop) ends it. Then the
 * client calls rux_process_wait and rux_process_fini, or rux_process_free for all three and the
 * memory. All records are plain structures the client may embed; lists are rux_cd_list rings.
 *
 * Late jobs: once the loop has ended, a job handed in from any thread is refused: the call returns
 * -RUX_ERR_UNAVAIL (-34) and the job never runs (a job handed in before the end runs as the loop
 * ends, after the termination jobs). So a helper thread that goes on posting while the process
 * shuts down is safe, until rux_process_fini (or rux_process_free): from then on no thread may use
 * p, so the client stops its helpers (or at least their calls) before it. */
#ifndef RUX_IO_LOOP_H
#define RUX_IO_LOOP_H

#include <pthread.h>

#include "rux_io/base.h"
#include "rux_io/list.h"
#include "rux_io/timer.h"

RUX_BEGIN_DECLS

/* One overlapped operation's record. The caller owns it; while the operation is pending the
 * completion port owns `reserved`. */
typedef struct rux_overlapped {
  uint32_t status;    /* 0 on success, else the Windows error number of the completion */
  uint32_t bytes;     /* bytes transferred */
  uint64_t offset;    /* file position of a positioned read or write */
  void *reserved[10];
} rux_overlapped;

/* A unit of work run by the loop thread: fn(arg). A job whose links point to itself is not queued. */
typedef struct rux_job {
  rux_cd_list links;
  void *arg;
  void (*fn)(void *arg);
} rux_job;

#define RUX_EV_READ 1u
#define RUX_EV_WRITE 4u
#define RUX_EV_ERROR 8u

/* One dispatched completion. */
typedef struct rux_io_event {
  uint32_t flags;             /* RUX_EV_READ, RUX_EV_WRITE or RUX_EV_ERROR */
  struct rux_ioconn *conn;
  uint32_t value;             /* bytes transferred, or the Windows error number with RUX_EV_ERROR */
} rux_io_event;

typedef void (*rux_ioconn_cb)(struct rux_ioconn *conn);

/* An I/O connection: a descriptor whose completions reach the three callbacks in the loop thread. */
typedef struct rux_ioconn {
  rux_cd_list links;          /* registered list, then dying list */
  intptr_t handle;            /* the descriptor; -1 when none */
  rux_cd_list pending;        /* rux_iocp requests not yet completed */
  uint32_t result_bytes;      /* of the completion being dispatched */
  uint32_t result_error;      /* Windows error of the completion being dispatched, 0 if none */
  uint8_t is_socket;
  uint8_t skip_on_success;    /* operations finishing at once queue no completion */
  uint8_t dead;               /* unregistered: never armed again */
  uint32_t armed;             /* event mask last applied */
  uint32_t wanted;            /* event mask the owner wants */
  struct rux_process *process;
  uint32_t hold;              /* while not 0 unregistering does not destroy; the owner does */
  rux_ioconn_cb data_ready;
  rux_ioconn_cb write_space;
  rux_ioconn_cb error_report;
  rux_ioconn_cb destructor;   /* rux_ioconn_destruct by default */
} rux_ioconn;

#define RUX_IOCP_READ 1u
#define RUX_IOCP_WRITE 4u
#define RUX_IOCP_KEEP 0x8000000u  /* the record belongs to someone else: not freed on completion */

/* One overlapped operation of a connection. Without RUX_IOCP_KEEP it is heap memory (rux_malloc)
 * that the loop frees when it completes. */
typedef struct rux_iocp {
  rux_overlapped ov;
  uint32_t flags;             /* exactly one of RUX_IOCP_READ and RUX_IOCP_WRITE, plus RUX_IOCP_KEEP */
  rux_ioconn *conn;           /* cleared when the connection is closed while this is pending */
  rux_cd_list links;          /* in conn->pending, or in the process's orphan list */
} rux_iocp;

/* The process's wake-up connection: remote jobs arrive through its embedded request. */
typedef struct rux_event_ioconn {
  rux_ioconn conn;
  rux_iocp req;
} rux_event_ioconn;

/* A user that can give descriptors back when the process runs out: fn(arg) returns how many. */
typedef struct rux_fd_user {
  rux_cd_list links;
  int (*fn)(void *arg);
  void *arg;
} rux_fd_user;

struct rux_file_job_conn;

/* One event loop (a process has exactly one). The coroutine fields belong to the loop thread. */
typedef struct rux_evloop {
  pthread_t thread;
  struct rux_process *process;
  uint32_t index;
  uint32_t stop;
  rux_io_event *events;
  int32_t nevents;
  int32_t events_cap;
  rux_cd_list thread_jobs;    /* jobs the loop's own coroutines queue for the loop */
  struct rux_co *main_co;
  struct rux_co *current;
  rux_cd_list run_queue;
  uint32_t run_count;
  uint32_t pass_budget;
  uint64_t switches;
  rux_cd_list all_cos;
  uint32_t live_count;
  uint32_t pool_count;
  rux_cd_list pool;
  rux_cd_list finished;
  uint32_t migrated;          /* coroutines out on pool threads */
  uint32_t migrated_ns;       /* how long they recently stayed out, a running average */
} rux_evloop;

typedef struct rux_process {
  char name[16];
  rux_evloop *evloops;
  int32_t exit_code;          /* what rux_process_wait returns after clean joins; the client's */
  uint32_t nr_evloops;
  uint32_t running;           /* loop threads inside their loop */
  void *port;                 /* the completion port; NULL when none */
  rux_cd_list orphans;        /* requests whose connection closed while they were pending */
  uint32_t armed_count;
  rux_cd_list conns;          /* registered connections */
  rux_cd_list dying;          /* unregistered connections still to be destroyed */
  rux_job destroy_job;
  rux_timer_tree timers;
  rux_cd_list jobs;           /* queued by the loop thread (or before start) */
  rux_cd_list term_jobs;      /* run once when the loop ends, last added first */
  pthread_mutex_t remote_lock;
  rux_cd_list remote_jobs;    /* queued by other threads */
  rux_event_ioconn *wakeup;
  struct rux_file_job_conn *co_io;
  struct rux_file_job_conn *co_cpu;
  struct rux_file_job_conn *co_ssl;
  rux_job pools_job;
  rux_cd_list fd_users;
  pthread_mutex_t start_lock;
  pthread_cond_t start_cond;
  uint32_t barrier;
  uint32_t live_messages;     /* kept by the message sockets; 0 at finalisation */
  uint32_t live_connectors;   /* kept by the connectors; 0 at finalisation */
  uint32_t reserved_count;
  uint32_t initialised;       /* rux_process_init ran and rux_process_fini did not */
} rux_process;

/* Allocates a process (memory shortage ends the program), stores it in *out and returns
 * rux_process_init's result. On failure the record stays allocated: rux_process_free it. */
RUX_API int rux_process_alloc(rux_process **out);
/* Initialises p: lists, timers, the wake-up connection, the loop record, the pools "co_io",
 * "co_cpu" and "co_ssl" (no threads yet) and the completion port. 0, or -24 when the port cannot be
 * made (what was made is released again; rux_process_fini is then harmless). Client thread. */
RUX_API int rux_process_init(rux_process *p);
/* Starts the loop thread under name (at most 15 characters kept) and returns once the loop ran its
 * first jobs: 0, or -1 when no thread could be made (p is then finalised). A process runs once:
 * starting it again after its loop ended (and rux_process_wait joined it) is refused with -34
 * (RUX_ERR_UNAVAIL), p left as it was for rux_process_fini. Starting a running process (also one
 * asked to end whose loop thread is not joined yet) is an invariant failure. */
RUX_API int rux_process_start(rux_process *p, const char *name);
/* Asks the loop to end; any thread. From the loop thread it sets the stop flag; from another thread
 * it queues a termination job; on a process that does not run it does nothing.
 * Work in flight does not hold the end up, nor abort it: the loop runs its termination jobs (the
 * pools stop once the jobs submitted to them returned, and those completions are delivered) and
 * the jobs queued by then; jobs those queue in turn run too, up to 65536 more, and the rest are
 * dropped and reported at level 0, so jobs that keep queueing more end with the others. Then every
 * coroutine that has not finished (waiting on a timer, a lock, a file job, I/O or a join, or still
 * runnable) is abandoned: never resumed, reported at level 0, taken out of the queues it waits
 * in; timers still armed then are dropped, and rux_process_fini frees the abandoned coroutines'
 * records and stacks. What they held (objects on their stacks, their context references, locks
 * they own, application sockets) is not released. A coroutine migrated to a thread of some other
 * pool, or a moved foreign thread, is left alone (that thread stays where it is). */
RUX_API void rux_process_terminate(rux_process *p);
/* Joins the loop thread: the first failed join's negated error, else p->exit_code. Client thread. */
RUX_API int rux_process_wait(rux_process *p);
/* Releases what rux_process_init made, after the loop ended, with the coroutines the loop abandoned.
 * Client thread, while no other thread uses p. Jobs handed in too late never reach it (they were
 * refused). Leftover local jobs (queued before a start that never came), connections, or timers
 * while no coroutine was abandoned are invariant failures. Idempotent; harmless on a process that
 * never started or failed to. */
RUX_API void rux_process_fini(rux_process *p);
/* Terminate, wait, fini and free; NULL does nothing. */
RUX_API void rux_process_free(rux_process *p);
/* With p NULL: whether the caller is a loop thread. With a process whose loop does not run: 1.
 * Otherwise whether the caller is p's loop thread. */
RUX_API int rux_in_loop_thread(rux_process *p);

/* Sets fn, arg and self-links the job. */
RUX_API void rux_job_init(rux_job *job, void (*fn)(void *), void *arg);
/* Queues job for p's loop; any thread. 0, or -34 (RUX_ERR_UNAVAIL) once the loop has ended: the job
 * is then left as it was and never runs. A queued job must stay valid until it ran. From the loop
 * thread (or the client's before start) a queued job is left alone; from another thread it is an
 * invariant failure. */
RUX_API int rux_job_wakeup(rux_process *p, rux_job *job);
/* Allocates a job that runs fn(arg) (fn(first, second)) in the loop thread and frees itself. Any
 * thread; memory shortage ends the program. 0, or -34 once the loop has ended: fn is never called
 * (arg stays the caller's) and nothing is left allocated. A refused call costs no more than a taken
 * one, however many threads go on calling.
 *
 * Posting has no flow control: every call is taken at once, never refused or held for a full
 * inbox, and the loop runs all the jobs it found at the start of a turn before it turns to its
 * connections, coroutines and timers again. A thread that posts faster than the loop runs the
 * jobs grows the backlog without bound: about 100 bytes of memory a job, and each turn of the loop
 * takes longer, so the rest of its work (a transfer, a timer) slows down to a stop. The poster
 * paces itself (for instance: it waits for its earlier jobs to have run before it posts many
 * more). A backlog handed in before the end runs at the end, before the loop thread is done, so
 * the end takes as long as the backlog. */
RUX_API int rux_call_in_job(rux_process *p, void (*fn)(void *), void *arg);
RUX_API int rux_call_in_job2(rux_process *p, void (*fn)(void *, void *), void *first, void *second);
/* Adds a job run once when the loop ends (the last added runs first). Loop thread or before start
 * only; a queued job is left alone. */
RUX_API void rux_add_termination_job(rux_process *p, rux_job *job);

/* Adds a descriptor user to p (loop thread or before start). */
RUX_API void rux_init_fd_user(rux_process *p, rux_fd_user *user, int (*fn)(void *), void *arg);

/* Connections; loop thread (registration also before start). */
RUX_API void rux_ioconn_init(rux_process *p, rux_ioconn *conn);
RUX_API void rux_ioconn_register(rux_ioconn *conn);
/* Applies the wanted mask (associates the descriptor with the completion port when first armed). */
RUX_API void rux_ioconn_schedule(rux_ioconn *conn);
/* Disarms, orphans pending requests, marks dead; the destructor runs at once when no loop runs,
 * otherwise from a job (unless hold is set). */
RUX_API void rux_ioconn_unregister(rux_ioconn *conn);
/* Cancels pending operations, closes the descriptor and orphans the requests. */
RUX_API void rux_ioconn_close(rux_ioconn *conn);
/* rux_ioconn_close, then frees conn (rux_free). */
RUX_API void rux_ioconn_destruct(rux_ioconn *conn);
/* Zeroes the OVERLAPPED part and sets the fields; flags without exactly one of read and write is an
 * invariant failure. */
RUX_API void rux_iocp_init(rux_iocp *req, rux_ioconn *conn, uint32_t flags);

RUX_END_DECLS

#endif
