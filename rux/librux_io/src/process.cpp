// The process object and its event loop.
//
// Map of this file:
//   1. jobs (local, loop-thread and remote) and the wake-up connection
//   2. connections and requests, completion wait and dispatch
//   3. init, start, the loop thread, terminate, wait, fini
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "clock_internal.h"
#include "completion_port.h"
#include "cpu.h"
#include "loop_internal.h"
#include "rux_io/err.h"
#include "rux_io/file_job.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/util.h"
#include "thread.h"
#include "timer_internal.h"

namespace {

constexpr int kEvents = 128;
constexpr int kMaxWaitMs = 7500;
constexpr size_t kLoopStack = 8388608;

ruxi_port *port_of(rux_process *p) { return static_cast<ruxi_port *>(p->port); }

rux_iocp *iocp_of(rux_overlapped *ov) { return rux_container_of(ov, rux_iocp, ov); }

// ---- 1. jobs ----

// Moves the local jobs, then the loop's own, to batch (empty before).
void take_jobs(rux_process *p, rux_evloop *loop, rux_cd_list *batch)
{
    rux_cd_list_splice_after(batch, &p->jobs);
    rux_cd_list_splice_after(batch->prev, &loop->thread_jobs);
}

void run_jobs(rux_process *p, rux_evloop *loop)
{
    rux_cd_list batch;
    rux_cd_list_init(&batch);
    take_jobs(p, loop, &batch);
    while (!rux_cd_list_empty(&batch)) {
        rux_job *job = rux_container_of(batch.next, rux_job, links);
        rux_cd_list_del(&job->links);        // unlinked first, so it may queue itself again
        job->fn(job->arg);
    }
}

// The wake-up connection with the inbox of jobs from other threads: a lock-free stack linked
// through the jobs' links.next (a queued job never links to itself, so a second wake-up is still
// caught). A sender that finds it empty posts the wake-up; the loop takes the whole stack at once.
// When the loop ends it takes the last batch and closes the inbox in one step: a job handed in
// before runs, one handed in after is refused, and no sender can slip in between.
struct wakeup_inbox {
    rux_event_ioconn ev;                    // first: p->wakeup points here
    std::atomic<rux_job *> top{nullptr};
    std::atomic<bool> started{false};       // from rux_process_start on, other threads use the inbox
};

rux_job g_inbox_closed;                     // the top of a closed inbox

std::atomic<rux_job *> &inbox_of(rux_process *p)
{
    return reinterpret_cast<wakeup_inbox *>(p->wakeup)->top;
}

bool inbox_started(rux_process *p)
{
    return reinterpret_cast<wakeup_inbox *>(p->wakeup)->started.load(std::memory_order_acquire);
}

bool inbox_closed(rux_process *p)
{
    return inbox_of(p).load(std::memory_order_acquire) == &g_inbox_closed;
}

enum { kInboxClosed = -1, kInboxQueued = 0, kInboxWake = 1 };

// Pushes job: kInboxWake when the inbox was empty (the sender then wakes the loop), kInboxQueued,
// or kInboxClosed when the loop has ended (the job is left self-linked, as it was).
int inbox_push(rux_process *p, rux_job *job)
{
    std::atomic<rux_job *> &top = inbox_of(p);
    rux_job *seen = top.load(std::memory_order_relaxed);
    job->links.prev = nullptr;
    do {
        if (seen == &g_inbox_closed) {
            rux_cd_list_init(&job->links);
            return kInboxClosed;
        }
        job->links.next = seen ? &seen->links : nullptr;
    } while (!top.compare_exchange_weak(seen, job, std::memory_order_acq_rel, std::memory_order_relaxed));
    // found empty: the loop took the last batch (and is done with the previous wake-up's record,
    // which the acquire above orders before the next post)
    return seen == nullptr ? kInboxWake : kInboxQueued;
}

// Moves what the inbox holds to after `at`, in the order it was handed in; with close, the inbox
// refuses every job from then on.
void inbox_take(rux_process *p, rux_cd_list *at, bool close = false)
{
    rux_job *stack = inbox_of(p).exchange(close ? &g_inbox_closed : nullptr, std::memory_order_acq_rel);
    if (stack == &g_inbox_closed) {
        RUX_BUG_ON(!close);                 // only the loop's end and finalisation close it
        stack = nullptr;
    }
    while (stack) {                         // newest first: each goes in before the one after it
        rux_job *job = stack;
        stack = job->links.next ? rux_container_of(job->links.next, rux_job, links) : nullptr;
        job->links.prev = at;
        job->links.next = at->next;
        at->next->prev = &job->links;
        at->next = &job->links;
    }
}

// While a coroutine is out on a pool thread its return may be near: the loop looks at the inbox
// for a little while before it sleeps, which spares both sides a thread wake-up. The look-out
// lasts half as long again as coroutines have recently stayed out, when that is short (TLS steps,
// tens of microseconds), and only the minimum when they stay out longer (file work). True when a
// job came.
constexpr uint64_t kAwaitNs = 20000;
constexpr uint64_t kAwaitMaxNs = 200000;

uint64_t await_window_ns(const rux_evloop *loop)
{
    uint64_t out = loop->migrated_ns;
    if (out > kAwaitMaxNs)
        return kAwaitNs;
    uint64_t window = out + out / 2;
    return window < kAwaitNs ? kAwaitNs : window > kAwaitMaxNs ? kAwaitMaxNs : window;
}

bool await_inbox(rux_process *p, const rux_evloop *loop)
{
    std::atomic<rux_job *> &top = inbox_of(p);
    uint64_t until = ruxi_raw_monotonic_ns() + await_window_ns(loop);
    do {
        for (int i = 0; i < 64; i++) {
            if (top.load(std::memory_order_relaxed))
                return true;
            ruxi_cpu_relax();
        }
    } while (ruxi_raw_monotonic_ns() < until);
    return false;
}

// The wake-up connection's data-ready callback: the remote batch joins the local jobs.
void take_remote_jobs(rux_ioconn *conn)
{
    rux_process *p = conn->process;
    inbox_take(p, p->jobs.prev);
}

void destroy_event_ioconn(rux_ioconn *conn)
{
    rux_free(reinterpret_cast<wakeup_inbox *>(rux_container_of(conn, rux_event_ioconn, conn)));
}

struct call_job {
    rux_job job;
    void (*fn1)(void *);
    void (*fn2)(void *, void *);
    void *first;
    void *second;
    call_job *next_free;
};

// The records of rux_call_in_job are reused, not freed: each thread keeps the ones it ran in a
// cache of its own, and hands kCacheMax of them to the others as one chain, which a thread with an
// empty cache takes. A job then costs no heap call on either side (a cross-thread free is the
// dearest kind), and one lock per kCacheMax jobs. Every chain holds exactly kCacheMax records and
// a cache fewer than twice that, so no step walks further; at most kSpareChains chains wait.
constexpr uint32_t kCacheMax = 64;
constexpr uint32_t kSpareChains = 256;

struct spare_chains {
    pthread_mutex_t lock;
    uint32_t n;
    call_job *chain[kSpareChains];            // each linked through next_free
};
// Never destroyed: threads may still hand records in at exit.
spare_chains g_spare = {PTHREAD_MUTEX_INITIALIZER, 0, {}};

struct call_cache {
    call_job *head = nullptr;
    uint32_t n = 0;
    ~call_cache()
    {
        while (call_job *cj = head) {
            head = cj->next_free;
            rux_free(cj);
        }
    }
};
__attribute__((tls_model("initial-exec"))) thread_local call_cache t_calls;

call_job *spare_take()
{
    pthread_mutex_lock(&g_spare.lock);
    call_job *chain = g_spare.n ? g_spare.chain[--g_spare.n] : nullptr;
    pthread_mutex_unlock(&g_spare.lock);
    return chain;
}

// False when the spare stack is full: the caller frees the chain.
bool spare_give(call_job *chain)
{
    pthread_mutex_lock(&g_spare.lock);
    bool kept = g_spare.n < kSpareChains;
    if (kept)
        g_spare.chain[g_spare.n++] = chain;
    pthread_mutex_unlock(&g_spare.lock);
    return kept;
}

call_job *call_job_get()
{
    call_cache &c = t_calls;
    if (!c.head) {
        c.head = spare_take();
        if (!c.head)
            return static_cast<call_job *>(rux_malloc(sizeof(call_job)));
        c.n = kCacheMax;
    }
    call_job *cj = c.head;
    c.head = cj->next_free;
    c.n--;
    return cj;
}

// At twice kCacheMax the older half goes: a thread that takes and gives back in turn (a refused
// call) stays in its own cache.
void call_job_put(call_job *cj)
{
    call_cache &c = t_calls;
    cj->next_free = c.head;
    c.head = cj;
    if (++c.n < 2 * kCacheMax)
        return;
    call_job *last_kept = c.head;
    for (uint32_t i = 1; i < kCacheMax; i++)
        last_kept = last_kept->next_free;
    call_job *chain = last_kept->next_free;
    last_kept->next_free = nullptr;
    c.n = kCacheMax;
    if (!spare_give(chain))
        while (call_job *x = chain) {
            chain = x->next_free;
            rux_free(x);
        }
}

void run_call_job(void *arg)
{
    call_job *cj = static_cast<call_job *>(arg);
    if (cj->fn2)
        cj->fn2(cj->first, cj->second);
    else
        cj->fn1(cj->first);
    call_job_put(cj);
}

struct term_job {
    rux_job job;
    rux_process *process;
    uint32_t counter;
};

void run_term_job(void *arg)
{
    term_job *tj = static_cast<term_job *>(arg);
    rux_process *p = tj->process;
    rux_evloop *loop = ruxi_current_loop();
    if (loop && !loop->stop) {
        loop->stop = 1;
        tj->counter++;
    }
    if (tj->counter >= p->nr_evloops) {
        rux_free(tj);
        return;
    }
    // through the inbox, behind the jobs handed in before it; once the loop ended it goes
    int rc = inbox_push(p, &tj->job);
    if (rc == kInboxWake)
        ruxi_event_ioconn_wakeup(p);
    else if (rc == kInboxClosed)
        rux_free(tj);
}

// Drops a job that will never run: the library's own records are freed, the client's unlinked.
void drop_job(rux_job *job)
{
    rux_cd_list_del(&job->links);
    rux_cd_list_init(&job->links);
    if (job->fn == run_call_job)
        call_job_put(static_cast<call_job *>(job->arg));
    else if (job->fn == run_term_job)
        rux_free(job->arg);
}

// After the inbox closed: runs the jobs left and those they queue in turn, up to kLateJobs more
// than were left; the rest (jobs that keep queueing more) are dropped, and the drop is reported.
constexpr uint64_t kLateJobs = 65536;

uint64_t count_jobs(const rux_cd_list *list)
{
    uint64_t n = 0;
    for (const rux_cd_list *e = list->next; e != list; e = e->next)
        n++;
    return n;
}

void drain_jobs(rux_process *p, rux_evloop *loop)
{
    uint64_t budget = kLateJobs + count_jobs(&p->jobs) + count_jobs(&loop->thread_jobs);
    rux_cd_list batch;
    rux_cd_list_init(&batch);
    for (;;) {
        take_jobs(p, loop, &batch);
        if (rux_cd_list_empty(&batch))
            return;
        for (; budget && !rux_cd_list_empty(&batch); budget--) {
            rux_job *job = rux_container_of(batch.next, rux_job, links);
            rux_cd_list_del(&job->links);
            job->fn(job->arg);
        }
        if (!budget)
            break;
    }
    uint32_t dropped = 0;
    for (rux_cd_list *list : {&batch, &p->jobs, &loop->thread_jobs})
        while (!rux_cd_list_empty(list)) {
            drop_job(rux_container_of(list->next, rux_job, links));
            dropped++;
        }
    if (dropped)
        rux_log(0, "rux_process: %u jobs still queued at loop end were dropped", dropped);
}

// ---- 2. connections, requests, completions ----

void ioconn_nothing(rux_ioconn *) {}

void orphan_requests(rux_ioconn *conn)
{
    rux_process *p = conn->process;
    while (!rux_cd_list_empty(&conn->pending)) {
        rux_iocp *req = rux_container_of(conn->pending.next, rux_iocp, links);
        rux_cd_list_del(&req->links);
        req->conn = nullptr;
        rux_cd_list_add_tail(&p->orphans, &req->links);
    }
}

void destroy_dying(void *arg)
{
    rux_process *p = static_cast<rux_process *>(arg);
    while (!rux_cd_list_empty(&p->dying)) {
        rux_ioconn *conn = rux_container_of(p->dying.next, rux_ioconn, links);
        rux_cd_list_del(&conn->links);
        conn->links.next = reinterpret_cast<rux_cd_list *>(0x112233);
        conn->links.prev = reinterpret_cast<rux_cd_list *>(0x445566);
        conn->destructor(conn);
    }
}

// One completion into at most one event record; returns 1 when it made one.
int iocp_to_epoll(rux_iocp *req, rux_io_event *ev)
{
    if (!req->conn) {                         // its connection closed while it was pending
        if (!(req->flags & RUX_IOCP_KEEP)) {
            rux_cd_list_del(&req->links);
            rux_free(req);
        }
        return 0;
    }
    ev->conn = req->conn;
    if (req->ov.status == 0) {
        ev->flags = req->flags & (RUX_IOCP_READ | RUX_IOCP_WRITE);
        ev->value = req->ov.bytes;
    } else {
        ev->flags = RUX_EV_ERROR;
        ev->value = req->ov.status;
    }
    if (!(req->flags & RUX_IOCP_KEEP)) {
        rux_cd_list_del(&req->links);
        rux_free(req);
    } else if (req->links.next != &req->links) {
        rux_cd_list_del(&req->links);
    }
    return 1;
}

int iocp_wait_impl(rux_process *p, rux_io_event *events, int max, int timeout_ms)
{
    RUX_BUG_ON(!p->port);
    RUX_BUG_ON(max > kEvents);
    rux_overlapped *done[kEvents];
    int got = ruxi_port_wait(port_of(p), done, max, timeout_ms);
    if (got < 0) {
        // the iteration goes on with no events
        rux_log(0, "%s failed with error %d", "epoll_wait", -got);
        return 0;
    }
    int n = 0;
    for (int i = 0; i < got; i++)
        n += iocp_to_epoll(iocp_of(done[i]), &events[n]);
    return n;
}

void process_io_events(rux_evloop *loop)
{
    for (int i = 0; i < loop->nevents; i++) {
        rux_io_event *ev = &loop->events[i];
        if (ev->flags == 0)
            continue;
        rux_ioconn *conn = ev->conn;
        if (ev->flags & RUX_EV_ERROR) {
            RUX_BUG_ON(ev->flags & (RUX_EV_READ | RUX_EV_WRITE));
            conn->result_bytes = 0;
            conn->result_error = ev->value;
        } else {
            uint32_t dir = ev->flags & (RUX_EV_READ | RUX_EV_WRITE);
            RUX_BUG_ON(dir != RUX_EV_READ && dir != RUX_EV_WRITE);
            conn->result_error = 0;
            conn->result_bytes = ev->value;
        }
        if (ev->flags & RUX_EV_READ)
            conn->data_ready(conn);
        if (ev->flags & RUX_EV_ERROR)
            conn->error_report(conn);
        if (ev->flags & RUX_EV_WRITE)
            conn->write_space(conn);
        if (conn->armed != conn->wanted)
            rux_ioconn_schedule(conn);
    }
}

// ---- 3. the loop thread ----

void barrier(rux_process *p)
{
    pthread_mutex_lock(&p->start_lock);
    uint32_t n = p->nr_evloops;
    while (p->barrier >= n && p->barrier < 2 * n)
        pthread_cond_wait(&p->start_cond, &p->start_lock);
    if (p->barrier == 2 * n)
        p->barrier = 0;
    p->barrier++;
    while (p->barrier < n)
        pthread_cond_wait(&p->start_cond, &p->start_lock);
    p->barrier++;
    pthread_cond_broadcast(&p->start_cond);
    pthread_mutex_unlock(&p->start_lock);
}

void *loop_thread(void *arg)
{
    rux_evloop *loop = static_cast<rux_evloop *>(arg);
    rux_process *p = loop->process;
    rux_thread_rec *rec = ruxi_tls();
    rec->process = p;
    rec->loop = loop;
    rec->co = nullptr;
    rux_thread_setname(p->name);
    pthread_mutex_lock(&p->start_lock);       // the starter stores it too, under this lock
    loop->thread = pthread_self();
    pthread_mutex_unlock(&p->start_lock);
    __atomic_add_fetch(&p->running, 1, __ATOMIC_SEQ_CST);
    barrier(p);
    ruxi_co_init_evloop(loop);
    for (rux_cd_list *e = p->conns.next; e != &p->conns; e = e->next) {
        rux_ioconn *conn = rux_container_of(e, rux_ioconn, links);
        conn->armed = 0;
        rux_ioconn_schedule(conn);
    }
    int wait_ms = 0;
    while (!loop->stop) {
        if (!rux_cd_list_empty(&p->jobs) || !rux_cd_list_empty(&loop->thread_jobs) || loop->run_count)
            wait_ms = 0;
        if (!loop->events) {
            loop->events = static_cast<rux_io_event *>(rux_zmalloc(kEvents * sizeof(rux_io_event)));
            loop->events_cap = kEvents;
        }
        if (wait_ms < 0 || wait_ms > kMaxWaitMs)
            wait_ms = kMaxWaitMs;
        if (wait_ms > 0 && loop->migrated > 0 && await_inbox(p, loop))
            wait_ms = 0;
        loop->nevents = iocp_wait_impl(p, loop->events, kEvents, wait_ms);
        process_io_events(loop);
        run_jobs(p, loop);
        ruxi_co_run(loop);
        wait_ms = check_timers(&p->timers);
    }
    barrier(p);
    run_jobs(p, loop);
    while (!rux_cd_list_empty(&p->term_jobs)) {
        rux_job *job = rux_container_of(p->term_jobs.next, rux_job, links);
        rux_cd_list_del(&job->links);
        job->fn(job->arg);
    }
    // completions that the stopped pools handed in (file jobs, migrations) reach their coroutines,
    // which are then abandoned with the others still waiting; from here on other threads' jobs are
    // refused
    inbox_take(p, p->jobs.prev, true);
    drain_jobs(p, loop);
    for (rux_cd_list *e = p->conns.next; e != &p->conns; e = e->next) {
        rux_ioconn *conn = rux_container_of(e, rux_ioconn, links);
        conn->wanted = 0;
        rux_ioconn_schedule(conn);
    }
    rec = ruxi_tls();
    rec->loop = nullptr;
    rec->co = nullptr;
    __atomic_sub_fetch(&p->running, 1, __ATOMIC_SEQ_CST);
    ruxi_co_fini_evloop(loop);
    return nullptr;
}

struct start_signal {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int done;
};

void signal_started(void *arg)
{
    start_signal *s = static_cast<start_signal *>(arg);
    pthread_mutex_lock(&s->lock);
    s->done = 1;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->lock);
}

void stop_pools(void *arg)
{
    rux_process *p = static_cast<rux_process *>(arg);
    rux_file_job_conn **pools[] = {&p->co_io, &p->co_cpu, &p->co_ssl};
    for (rux_file_job_conn **pool : pools) {
        if (*pool) {
            rux_file_job_conn_stop(*pool);
            *pool = nullptr;
        }
    }
}

uint32_t nr_evloops()
{
    const char *env = getenv("RUX_NR_EVLOOPS");
    long n = env ? strtol(env, nullptr, 10) : 1;
    if (n < 0)
        n = 1;
    else if (n == 0)
        n = rux_nr_processors();
    // only one loop per process is supported
    RUX_BUG_ON(n != 1);
    return static_cast<uint32_t>(n);
}

int co_ssl_threads()
{
    int cpus = rux_nr_processors();
    int cap = ruxi_cpu_has_aes() ? 2 : 4;
    return cpus < cap ? cpus : cap;
}

} // namespace

// ---- public: jobs ----

extern "C" {

RUX_API void rux_job_init(rux_job *job, void (*fn)(void *), void *arg)
{
    rux_cd_list_init(&job->links);
    job->fn = fn;
    job->arg = arg;
}

RUX_API int rux_job_wakeup(rux_process *p, rux_job *job)
{
    RUX_BUG_ON(!p);
    rux_evloop *loop = ruxi_current_loop();
    // another process's loop thread is a foreign thread to this one; before the start the client's
    // thread queues for the loop's first pass
    if ((loop && loop->process == p) || (p->wakeup && !inbox_started(p))) {
        if (job->links.next == &job->links)
            rux_cd_list_add_tail(&p->jobs, &job->links);
        return 0;
    }
    if (!p->wakeup)                           // finalised
        return -RUX_ERR_UNAVAIL;
    if (job->links.next != &job->links) {
        rux_log(0, "BUG: remote job %p double wakeup, list prev %p next %p, work fn %p", (void *)job,
                (void *)job->links.prev, (void *)job->links.next, reinterpret_cast<void *>(job->fn));
        RUX_BUG();
    }
    int rc = inbox_push(p, job);
    if (rc == kInboxClosed)
        return -RUX_ERR_UNAVAIL;
    if (rc == kInboxWake)
        ruxi_event_ioconn_wakeup(p);
    return 0;
}

RUX_API int rux_call_in_job(rux_process *p, void (*fn)(void *), void *arg)
{
    call_job *cj = call_job_get();
    cj->fn1 = fn;
    cj->fn2 = nullptr;
    cj->first = arg;
    rux_job_init(&cj->job, run_call_job, cj);
    int rc = rux_job_wakeup(p, &cj->job);
    if (rc != 0)
        call_job_put(cj);
    return rc;
}

RUX_API int rux_call_in_job2(rux_process *p, void (*fn)(void *, void *), void *first, void *second)
{
    call_job *cj = call_job_get();
    cj->fn1 = nullptr;
    cj->fn2 = fn;
    cj->first = first;
    cj->second = second;
    rux_job_init(&cj->job, run_call_job, cj);
    int rc = rux_job_wakeup(p, &cj->job);
    if (rc != 0)
        call_job_put(cj);
    return rc;
}

RUX_API void rux_add_termination_job(rux_process *p, rux_job *job)
{
    RUX_BUG_ON(!p);
    rux_evloop *loop = ruxi_current_loop();
    RUX_BUG_ON(p->running && (!loop || loop->process != p));
    if (job->links.next == &job->links)
        rux_cd_list_add_tail(&p->term_jobs, &job->links);
    // the last added runs first: the list is run from its head, so put it there
    if (job->links.prev != &p->term_jobs) {
        rux_cd_list_del(&job->links);
        job->links.next = p->term_jobs.next;
        job->links.prev = &p->term_jobs;
        p->term_jobs.next->prev = &job->links;
        p->term_jobs.next = &job->links;
    }
}

RUX_API void rux_init_fd_user(rux_process *p, rux_fd_user *user, int (*fn)(void *), void *arg)
{
    user->fn = fn;
    user->arg = arg;
    rux_cd_list_add_tail(&p->fd_users, &user->links);
}

// ---- public: connections ----

RUX_API void rux_iocp_init(rux_iocp *req, rux_ioconn *conn, uint32_t flags)
{
    uint32_t dir = flags & (RUX_IOCP_READ | RUX_IOCP_WRITE);
    RUX_BUG_ON(dir != RUX_IOCP_READ && dir != RUX_IOCP_WRITE);
    memset(&req->ov, 0, sizeof req->ov);
    req->flags = flags;
    req->conn = conn;
    rux_cd_list_init(&req->links);
}

RUX_API void rux_ioconn_init(rux_process *p, rux_ioconn *conn)
{
    memset(conn, 0, sizeof *conn);
    rux_cd_list_init(&conn->links);
    conn->handle = -1;
    rux_cd_list_init(&conn->pending);
    conn->process = p;
    conn->data_ready = ioconn_nothing;
    conn->write_space = ioconn_nothing;
    conn->error_report = ioconn_nothing;
    conn->destructor = rux_ioconn_destruct;
}

RUX_API void rux_ioconn_register(rux_ioconn *conn)
{
    rux_cd_list_add_tail(&conn->process->conns, &conn->links);
    conn->armed = 0;
    if (conn->wanted)
        rux_ioconn_schedule(conn);
}

RUX_API void rux_ioconn_schedule(rux_ioconn *conn)
{
    rux_process *p = conn->process;
    if (!p->running || conn->dead || conn->armed == conn->wanted)
        return;
    if (conn->armed == 0 && conn->handle >= 0) {
        int err = ruxi_port_associate(port_of(p), static_cast<int>(conn->handle),
                                      conn->skip_on_success ? RUXI_PORT_SKIP_ON_SUCCESS : 0);
        if (err != 0 && err != RUXI_WIN_INVALID_PARAMETER) {
            rux_log(0, "epoll error=%d %08x->%08x", err, conn->armed, conn->wanted);
            RUX_BUG();
        }
    }
    if (conn->armed == 0)
        p->armed_count++;
    if (conn->wanted == 0)
        p->armed_count--;
    conn->armed = conn->wanted;
}

RUX_API void rux_ioconn_unregister(rux_ioconn *conn)
{
    rux_process *p = conn->process;
    if (!conn->dead) {
        conn->wanted = 0;
        conn->data_ready = ioconn_nothing;
        conn->write_space = ioconn_nothing;
        conn->error_report = ioconn_nothing;
        rux_ioconn_schedule(conn);
        orphan_requests(conn);
        rux_cd_list_del(&conn->links);
        conn->dead = 1;
    }
    if (conn->hold)
        return;
    if (!p->running) {
        conn->destructor(conn);
        return;
    }
    rux_cd_list_add_tail(&p->dying, &conn->links);
    rux_job_wakeup(p, &p->destroy_job);
}

RUX_API void rux_ioconn_close(rux_ioconn *conn)
{
    if (conn->handle != -1) {
        rux_process *p = conn->process;
        if (p->port) {
            if (!rux_cd_list_empty(&conn->pending))
                ruxi_port_cancel(port_of(p), static_cast<int>(conn->handle), nullptr);
            ruxi_port_dissociate(port_of(p), static_cast<int>(conn->handle));
        }
        close(static_cast<int>(conn->handle));
        conn->handle = -1;
        conn->is_socket = 0;
    }
    orphan_requests(conn);
}

RUX_API void rux_ioconn_destruct(rux_ioconn *conn)
{
    rux_ioconn_close(conn);
    rux_free(conn);
}

} // extern "C"

// ---- internal ----

// Not inlined and opaque to the optimiser: a coroutine that migrated must read its new thread's
// record, never an address computed before the switch.
// The record lives as long as its thread; remembering it saves the keyed look-up per switch.
__thread __attribute__((tls_model("initial-exec"))) rux_thread_rec *ruxi_tls_cached;

__attribute__((noinline, noipa)) rux_thread_rec *ruxi_tls()
{
    __asm__ volatile("" ::: "memory");
    rux_thread_rec *rec = ruxi_tls_cached;
    if (!rec)
        ruxi_tls_cached = rec = rux_thread_tls();
    return rec;
}

rux_evloop *ruxi_current_loop() { return ruxi_tls()->loop; }

void ruxi_event_ioconn_wakeup(rux_process *p)
{
    rux_event_ioconn *w = p->wakeup;
    RUX_BUG_ON(!w || !p->port);
    if (ruxi_port_post(port_of(p), &w->req.ov, 1, 0) != 0)
        RUX_BUG();
}

void ruxi_run_thread_jobs(rux_evloop *loop)
{
    while (!rux_cd_list_empty(&loop->thread_jobs)) {
        rux_job *job = rux_container_of(loop->thread_jobs.next, rux_job, links);
        rux_cd_list_del(&job->links);
        job->fn(job->arg);
    }
}

void ruxi_thread_job(rux_evloop *loop, rux_job *job)
{
    if (job->links.next == &job->links)
        rux_cd_list_add_tail(&loop->thread_jobs, &job->links);
}

rux_timer_tree *ruxi_evloop_timers(rux_evloop *loop) { return &loop->process->timers; }

uint32_t ruxi_call_records_cached() { return t_calls.n; }

int ruxi_release_fds(rux_process *p, int err, int passes)
{
    if (err != 10024)
        return -err;
    int total = 0;
    for (int pass = 0; pass < passes; pass++) {
        int released = 0;
        for (rux_cd_list *e = p->fd_users.next; e != &p->fd_users; e = e->next) {
            rux_fd_user *u = rux_container_of(e, rux_fd_user, links);
            released += u->fn(u->arg);
        }
        total += released;
        if (!released)
            break;
    }
    return total;
}

// ---- public: the process ----

extern "C" {

RUX_API int rux_process_alloc(rux_process **out)
{
    *out = static_cast<rux_process *>(rux_zmalloc(sizeof(rux_process)));
    return rux_process_init(*out);
}

RUX_API int rux_process_init(rux_process *p)
{
    memset(p, 0, sizeof *p);
    rux_cd_list_init(&p->orphans);
    rux_cd_list_init(&p->conns);
    rux_cd_list_init(&p->dying);
    rux_cd_list_init(&p->jobs);
    rux_cd_list_init(&p->term_jobs);
    rux_cd_list_init(&p->remote_jobs);
    rux_cd_list_init(&p->fd_users);
    rux_job_init(&p->destroy_job, destroy_dying, p);
    init_timers(&p->timers);
    pthread_mutex_init(&p->remote_lock, nullptr);
    p->wakeup = &(new (rux_zmalloc(sizeof(wakeup_inbox))) wakeup_inbox)->ev;
    rux_ioconn_init(p, &p->wakeup->conn);
    rux_iocp_init(&p->wakeup->req, &p->wakeup->conn, RUX_IOCP_READ | RUX_IOCP_KEEP);
    p->wakeup->conn.data_ready = take_remote_jobs;
    p->wakeup->conn.destructor = destroy_event_ioconn;
    p->wakeup->conn.wanted = RUX_EV_READ;
    rux_ioconn_register(&p->wakeup->conn);
    p->nr_evloops = nr_evloops();
    p->evloops = static_cast<rux_evloop *>(rux_zmalloc(p->nr_evloops * sizeof(rux_evloop)));
    for (uint32_t i = 0; i < p->nr_evloops; i++) {
        p->evloops[i].process = p;
        p->evloops[i].index = i;
        rux_cd_list_init(&p->evloops[i].thread_jobs);
    }
    pthread_mutex_init(&p->start_lock, nullptr);
    pthread_cond_init(&p->start_cond, nullptr);
    p->initialised = 1;
    rux_job_init(&p->pools_job, stop_pools, p);
    rux_add_termination_job(p, &p->pools_job);
    if (!p->co_io) {
        rux_file_job_conn_start(p, "co_io", &p->co_io);
        rux_file_job_set_queues_threads(p->co_io, 1, 16);
    }
    if (!p->co_cpu) {
        int cpus = rux_nr_processors();
        rux_file_job_conn_start(p, "co_cpu", &p->co_cpu);
        rux_file_job_set_queues_threads(p->co_cpu, 1, cpus < 4 ? cpus : 4);
    }
    if (!p->co_ssl) {
        int n = co_ssl_threads();
        rux_file_job_conn_start(p, "co_ssl", &p->co_ssl);
        rux_file_job_set_queues_threads(p->co_ssl, n, n);
    }
    ruxi_port *port = nullptr;
    int err = ruxi_port_create(&port);
    if (err != 0) {
        rux_log(0, "rux_process: CreateIoCompletionPort failed: %x", err);
        rux_log(0, "rux_process: failed to initialize epoll");
        // a failed init stops what it started
        rux_cd_list_del(&p->pools_job.links);
        stop_pools(p);
        rux_process_fini(p);
        return -24;
    }
    p->port = port;
    return 0;
}

RUX_API int rux_process_start(rux_process *p, const char *name)
{
    RUX_BUG_ON(!p->initialised || p->running || p->evloops[0].thread);
    // A loop that ended closed the inbox for good: the start job would never run, and nobody
    // would signal the wait below. A process runs once.
    if (inbox_closed(p))
        return -RUX_ERR_UNAVAIL;
    start_signal sig;
    rux_job start_job;
    rux_job_init(&start_job, signal_started, &sig);
    int rc = rux_job_wakeup(p, &start_job);
    if (rc != 0)
        return rc;
    rux_snprintf(p->name, sizeof p->name, "%s", name ? name : "");
    pthread_mutex_init(&sig.lock, nullptr);
    pthread_cond_init(&sig.cond, nullptr);
    sig.done = 0;
    // from now on other threads hand their jobs in through the inbox
    reinterpret_cast<wakeup_inbox *>(p->wakeup)->started.store(true, std::memory_order_release);
    uint32_t failed = 0;
    pthread_mutex_lock(&p->start_lock);
    for (uint32_t i = 0; i < p->nr_evloops; i++) {
        pthread_t tid;
        if (ruxi_thread_create(&tid, kLoopStack, loop_thread, &p->evloops[i - failed]) != 0) {
            rux_log(1, "failed to spawn one evloop");
            failed++;
        } else {
            p->evloops[i - failed].thread = tid;
        }
    }
    p->nr_evloops -= failed;
    pthread_mutex_unlock(&p->start_lock);
    if (p->nr_evloops == 0) {
        rux_cd_list_init(&p->jobs);           // the start job is dropped
        ruxi_abort_timers(&p->timers);
        rux_process_fini(p);
        pthread_cond_destroy(&sig.cond);
        pthread_mutex_destroy(&sig.lock);
        return -1;
    }
    pthread_mutex_lock(&sig.lock);
    while (!sig.done)
        pthread_cond_wait(&sig.cond, &sig.lock);
    pthread_mutex_unlock(&sig.lock);
    pthread_cond_destroy(&sig.cond);
    pthread_mutex_destroy(&sig.lock);
    return 0;
}

RUX_API void rux_process_terminate(rux_process *p)
{
    rux_evloop *loop = ruxi_current_loop();
    if (loop && (!p || loop->process == p)) {
        loop->stop = 1;
        return;
    }
    if (!p || !__atomic_load_n(&p->running, __ATOMIC_SEQ_CST))
        return;
    term_job *tj = static_cast<term_job *>(rux_zmalloc(sizeof *tj));
    rux_job_init(&tj->job, run_term_job, tj);
    tj->process = p;
    // through the inbox, behind the jobs handed in before it; a loop that ended meanwhile needs none
    int rc = inbox_push(p, &tj->job);
    if (rc == kInboxWake)
        ruxi_event_ioconn_wakeup(p);
    else if (rc == kInboxClosed)
        rux_free(tj);
}

RUX_API int rux_process_wait(rux_process *p)
{
    int first = 0;
    if (!p->initialised)
        return p->exit_code;
    for (uint32_t i = 0; i < p->nr_evloops; i++) {
        if (!p->evloops[i].thread)
            continue;
        int r = ruxi_thread_join(p->evloops[i].thread);
        p->evloops[i].thread = 0;
        if (r && !first)
            first = r;
    }
    return first ? first : p->exit_code;
}

RUX_API void rux_process_fini(rux_process *p)
{
    if (!p->initialised)
        return;                               // never initialised, or finalised already
    if (p->wakeup) {
        // The loop closed the inbox when it ended; a process whose loop never ran closes it here.
        // Whatever is left never runs (handed in while a start failed): dropped and reported.
        inbox_take(p, p->remote_jobs.prev, true);
        uint32_t dropped = 0;
        while (!rux_cd_list_empty(&p->remote_jobs)) {
            rux_job *job = rux_container_of(p->remote_jobs.next, rux_job, links);
            dropped += job->fn != run_term_job;
            drop_job(job);
        }
        if (dropped)
            rux_log(0, "rux_process: %u jobs handed in to a loop that never ran were dropped", dropped);
        rux_ioconn_unregister(&p->wakeup->conn);
        p->wakeup = nullptr;
        pthread_mutex_destroy(&p->remote_lock);
    }
    // pools of a process whose loop never ran its termination jobs
    if (p->pools_job.links.next != &p->pools_job.links) {
        rux_cd_list_del(&p->pools_job.links);
        stop_pools(p);
    }
    if (p->port) {
        while (!rux_cd_list_empty(&p->orphans)) {
            rux_iocp *req = rux_container_of(p->orphans.next, rux_iocp, links);
            rux_cd_list_del(&req->links);
            if (!(req->flags & RUX_IOCP_KEEP))
                rux_free(req);
        }
        ruxi_port_close(port_of(p));
        p->port = nullptr;
    }
    for (uint32_t i = 0; i < p->nr_evloops; i++)
        ruxi_co_release_abandoned(&p->evloops[i]);
    for (uint32_t i = 0; i < p->nr_evloops; i++)
        rux_free(p->evloops[i].events);
    rux_free(p->evloops);
    p->evloops = nullptr;
    pthread_cond_destroy(&p->start_cond);
    pthread_mutex_destroy(&p->start_lock);
    p->initialised = 0;
    RUX_BUG_ON(!rux_cd_list_empty(&p->jobs));
    RUX_BUG_ON(!rux_cd_list_empty(&p->term_jobs));
    RUX_BUG_ON(p->timers.root != nullptr);
    RUX_BUG_ON(!rux_cd_list_empty(&p->conns));
    RUX_BUG_ON(p->live_messages || p->live_connectors || p->reserved_count);
}

RUX_API void rux_process_free(rux_process *p)
{
    if (!p)
        return;
    rux_process_terminate(p);
    rux_process_wait(p);
    rux_process_fini(p);
    rux_free(p);
}

RUX_API int rux_in_loop_thread(rux_process *p)
{
    rux_evloop *loop = ruxi_current_loop();
    if (!p)
        return loop != nullptr;
    if (!__atomic_load_n(&p->running, __ATOMIC_SEQ_CST))
        return 1;
    return loop != nullptr && loop->process == p;
}

} // extern "C"
