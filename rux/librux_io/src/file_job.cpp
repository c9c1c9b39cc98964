// File-job pools: worker threads that run blocking calls and hand completions back to the loop.
#include <string.h>
#include <time.h>

#include "clock_internal.h"
#include "cpu.h"
#include "loop_internal.h"
#include "rux_io/err.h"
#include "rux_io/file_job.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/util.h"
#include "thread.h"

namespace {

void move_list(rux_cd_list *to, rux_cd_list *from)
{
    rux_cd_list_splice_after(to->prev, from);
}

// In the loop thread: the queue's pending jobs go to its workers, with one signal.
void handover(void *arg)
{
    rux_file_job_queue *q = static_cast<rux_file_job_queue *>(arg);
    if (q->pending_count == 0)
        return;
    pthread_mutex_lock(&q->lock);
    move_list(&q->work, &q->pending);
    q->in_flight += q->pending_count;
    q->pending_count = 0;
    if (q->idle)
        pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->lock);
}

// A worker that just finished looks for the next job a little before it sleeps: a coroutine
// migrating back and forth hands its next step in within microseconds, and a wake-up through the
// condition variable costs more than that. Called and returns with the lock held.
constexpr uint64_t kSpinNs = 20000;

void spin_for_work(rux_file_job_queue *q)
{
    uint64_t until = ruxi_raw_monotonic_ns() + kSpinNs;
    while (rux_cd_list_empty(&q->work) && !q->stop) {
        pthread_mutex_unlock(&q->lock);
        for (int i = 0; i < 64; i++)
            ruxi_cpu_relax();
        bool more = ruxi_raw_monotonic_ns() < until;
        pthread_mutex_lock(&q->lock);
        if (!more)
            return;
    }
}

void *worker(void *arg)
{
    rux_file_job_queue *q = static_cast<rux_file_job_queue *>(arg);
    rux_process *p = q->pool->process;
    pthread_mutex_lock(&q->lock);
    for (;;) {
        while (rux_cd_list_empty(&q->work)) {
            if (q->stop) {
                pthread_mutex_unlock(&q->lock);
                return nullptr;
            }
            q->idle++;
            pthread_cond_wait(&q->cond, &q->lock);
            q->idle--;
        }
        rux_file_job *job = rux_container_of(q->work.next, rux_file_job, links);
        rux_cd_list_del(&job->links);
        if (!rux_cd_list_empty(&q->work) && q->idle)
            pthread_cond_signal(&q->cond);    // a batch wakes workers one by one
        pthread_mutex_unlock(&q->lock);
        int result = job->work(job->arg);
        if (job->completion.fn) {
            job->result = result;
            rux_job_wakeup(p, &job->completion);   // the job may be gone after this
        } else if (job->pool_owned) {
            rux_free(job);                    // only what rux_file_job_alloc made
        }
        pthread_mutex_lock(&q->lock);
        RUX_BUG_ON(q->in_flight == 0);
        q->in_flight--;
        spin_for_work(q);
    }
}

void stop_threads(rux_file_job_conn *pool)
{
    for (int i = 0; i < pool->queues; i++) {
        rux_file_job_queue *q = &pool->q[i];
        pthread_mutex_lock(&q->lock);
        q->stop = 1;
        pthread_cond_broadcast(&q->cond);
        pthread_mutex_unlock(&q->lock);
    }
    for (int i = 0; i < pool->threads; i++) {
        int err = ruxi_thread_join(pool->tids[i]);
        if (err) {
            char text[256];
            rux_sys_strerror_r(static_cast<unsigned>(-err), text, sizeof text);
            rux_fatal("failed to join %s thread, err %d(%s)", pool->name, -err, text);
        }
    }
    pool->threads = 0;
    for (int i = 0; i < pool->queues; i++) {
        rux_file_job_queue *q = &pool->q[i];
        RUX_BUG_ON(!rux_cd_list_empty(&q->work));
        RUX_BUG_ON(q->idle != 0);
        q->stop = 0;
    }
}

void start_threads(rux_file_job_conn *pool)
{
    while (pool->threads < pool->thread_limit) {
        rux_file_job_queue *q = &pool->q[pool->threads % pool->queues];
        if (ruxi_thread_create(&pool->tids[pool->threads], 0, worker, q) != 0)
            rux_fatal("Failed to create %s thread", pool->name);
        pool->threads++;
    }
}

} // namespace

extern "C" {

RUX_API int rux_file_job_conn_start(rux_process *p, const char *name, rux_file_job_conn **out)
{
    rux_file_job_conn *pool = static_cast<rux_file_job_conn *>(rux_zmalloc(sizeof(rux_file_job_conn)));
    pool->process = p;
    rux_snprintf(pool->name, sizeof pool->name, "%s", name ? name : "");
    pool->queues = 1;
    pool->thread_limit = 1;
    for (rux_file_job_queue &q : pool->q) {
        q.pool = pool;
        rux_cd_list_init(&q.pending);
        rux_cd_list_init(&q.work);
        rux_job_init(&q.handover, handover, &q);
        pthread_mutex_init(&q.lock, nullptr);
        pthread_cond_init(&q.cond, nullptr);
    }
    *out = pool;
    return 0;
}

RUX_API void rux_file_job_conn_stop(rux_file_job_conn *pool)
{
    if (!pool)
        return;
    // Jobs submitted but not yet handed over run too: the workers take all work before they stop,
    // so every submitted job completes.
    bool pending = false;
    for (int i = 0; i < pool->queues; i++) {
        pending = pending || pool->q[i].pending_count;
        handover(&pool->q[i]);
    }
    if (pending)
        start_threads(pool);
    stop_threads(pool);
    for (rux_file_job_queue &q : pool->q) {
        if (q.handover.links.next != &q.handover.links)
            rux_cd_list_del(&q.handover.links);   // a hand-over queued for the loop is dropped
        pthread_cond_destroy(&q.cond);
        pthread_mutex_destroy(&q.lock);
    }
    rux_free(pool);
}

RUX_API void rux_file_job_set_queues_threads(rux_file_job_conn *pool, int queues, int threads)
{
    if (threads < 1)
        threads = 1;
    if (threads > RUX_FILE_JOB_MAX)
        threads = RUX_FILE_JOB_MAX;
    if (queues < 1)
        queues = 1;
    if (queues > threads)
        queues = threads;
    bool stop = threads < pool->threads || queues < pool->queues ||
                (queues != pool->queues && pool->queues != pool->thread_limit);
    if (stop && pool->threads)
        stop_threads(pool);
    int old_queues = pool->queues;
    pool->queues = queues;
    pool->thread_limit = threads;
    // jobs of queues no longer served go to the live ones
    for (int i = queues; i < old_queues; i++) {
        rux_file_job_queue *from = &pool->q[i];
        rux_file_job_queue *to = &pool->q[i % queues];
        if (from->pending_count) {
            move_list(&to->pending, &from->pending);
            to->pending_count += from->pending_count;
            from->pending_count = 0;
            if (rux_job_wakeup(pool->process, &to->handover) != 0)
                handover(to);
        }
        pthread_mutex_lock(&from->lock);
        rux_cd_list moved;
        rux_cd_list_init(&moved);
        move_list(&moved, &from->work);
        uint32_t n = from->in_flight;
        from->in_flight = 0;
        pthread_mutex_unlock(&from->lock);
        if (!rux_cd_list_empty(&moved)) {
            pthread_mutex_lock(&to->lock);
            move_list(&to->work, &moved);
            to->in_flight += n;
            pthread_mutex_unlock(&to->lock);
        }
    }
    // jobs already submitted are served by the new threads without waiting for another submission
    if (!stop)
        return;
    bool waiting = false;
    for (int i = 0; i < queues; i++)
        waiting = waiting || pool->q[i].pending_count || !rux_cd_list_empty(&pool->q[i].work);
    if (waiting)
        start_threads(pool);
}

RUX_API int rux_file_job_set_threads(rux_file_job_conn *pool, int n)
{
    rux_file_job_set_queues_threads(pool, n, n);
    return 0;
}

RUX_API void rux_file_job_init(rux_file_job *job)
{
    memset(job, 0, sizeof *job);
    rux_cd_list_init(&job->links);
    rux_job_init(&job->completion, nullptr, job);
}

RUX_API rux_file_job *rux_file_job_alloc(void)
{
    rux_file_job *job = static_cast<rux_file_job *>(__rux_malloc(nullptr, RUX_HERE, 0, sizeof(rux_file_job)));
    if (!job)
        return nullptr;
    rux_file_job_init(job);
    job->pool_owned = 1;
    return job;
}

RUX_API void rux_file_job_submit_hash(rux_file_job_conn *pool, rux_file_job *job, unsigned hash)
{
    RUX_BUG_ON(!rux_in_loop_thread(pool->process));
    start_threads(pool);
    rux_file_job_queue *q = &pool->q[hash % static_cast<unsigned>(pool->queues)];
    q->pending_count++;
    rux_cd_list_add_tail(&q->pending, &job->links);
    // after the loop ended no job runs there: the hand-over happens now
    if (rux_job_wakeup(pool->process, &q->handover) != 0)
        handover(q);
}

RUX_API void rux_file_job_submit(rux_file_job_conn *pool, rux_file_job *job)
{
    rux_file_job_submit_hash(pool, job, pool->submits++);
}

} // extern "C"

void ruxi_file_job_submit_now(rux_file_job_conn *pool, rux_file_job *job, unsigned hash)
{
    rux_file_job_queue *q = &pool->q[hash % static_cast<unsigned>(pool->queues)];
    rux_file_job_submit_hash(pool, job, hash);
    // the hand-over now, not in the next job pass; one still queued then finds nothing to move
    handover(q);
}
