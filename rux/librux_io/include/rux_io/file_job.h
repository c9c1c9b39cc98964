/* File-job pools: named sets of worker threads that run blocking calls for one process. The loop
 * thread submits a job to one of the pool's queues; a worker runs its work function and hands the
 * completion back to the loop as an ordinary job. Each process owns "co_io", "co_cpu" and "co_ssl".
 * Threads start lazily at the first submission after a configuration change. */
#ifndef RUX_IO_FILE_JOB_H
#define RUX_IO_FILE_JOB_H

#include "rux_io/loop.h"

RUX_BEGIN_DECLS

typedef struct rux_file_job {
  rux_cd_list links;
  int32_t result;             /* work's return value, written by the worker */
  int (*work)(void *arg);     /* runs on a worker thread; must not touch loop-thread state */
  void *arg;
  rux_job completion;         /* run in the loop after the work; fn NULL: the worker frees the job */
  uint32_t pool_owned;        /* made by rux_file_job_alloc: only such jobs are freed by a worker */
} rux_file_job;

#define RUX_FILE_JOB_MAX 256

typedef struct rux_file_job_queue {
  struct rux_file_job_conn *pool;
  rux_cd_list pending;        /* loop thread only */
  rux_job handover;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  rux_cd_list work;
  uint32_t idle;
  uint32_t in_flight;
  uint32_t pending_count;
  uint32_t stop;
} rux_file_job_queue;

typedef struct rux_file_job_conn {
  rux_process *process;
  int32_t queues;
  int32_t thread_limit;
  int32_t threads;
  uint32_t submits;
  rux_file_job_queue q[RUX_FILE_JOB_MAX];
  pthread_t tids[RUX_FILE_JOB_MAX];
  char name[16];
} rux_file_job_conn;

/* A pool of p named name (15 characters kept): 1 queue, 1 thread, none started. 0. */
RUX_API int rux_file_job_conn_start(rux_process *p, const char *name, rux_file_job_conn **out);
/* Stops the threads and frees the pool. Every job submitted to it runs first, those the loop has
 * not handed over yet too, and its completion is handed to the loop (a waiting coroutine returns
 * the work's result); once the loop has ended a completion is refused like any late job and never
 * runs (the work ran; job->result holds its value). Blocks until the running jobs returned. Loop
 * thread, or after the loop ended. */
RUX_API void rux_file_job_conn_stop(rux_file_job_conn *pool);
/* threads clamped to 1..256, queues to 1..threads; running threads stop when the new counts need
 * it and start again at the next submission. Stopping joins them on the calling thread once every
 * job handed to them returned: a pool job that waits for the loop (for a job or a completion to
 * run there) deadlocks it. Loop thread or before start. */
RUX_API void rux_file_job_set_queues_threads(rux_file_job_conn *pool, int queues, int threads);
RUX_API int rux_file_job_set_threads(rux_file_job_conn *pool, int n);
/* A job with no completion (a worker frees it after its work), or NULL when memory is short. */
RUX_API rux_file_job *rux_file_job_alloc(void);
/* The same on caller storage; the caller sets work, arg and, if wanted, the completion. */
RUX_API void rux_file_job_init(rux_file_job *job);
/* Submits (hash: the pool's submit counter, or the given one modulo the queue count). Loop thread
 * of the pool's process only (or any one thread after the loop ended: the work then runs, the
 * completion is refused). */
RUX_API void rux_file_job_submit(rux_file_job_conn *pool, rux_file_job *job);
RUX_API void rux_file_job_submit_hash(rux_file_job_conn *pool, rux_file_job *job, unsigned hash);

RUX_END_DECLS

#endif
