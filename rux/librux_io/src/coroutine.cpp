// Coroutines: fibers scheduled by the event loop, migration to pool threads, foreign threads moved
// onto the loop.
//
// Map of this file:
//   1. switching, yielding, backtrace requests
//   2. creation, finishing, pooling, joining, waiting
//   3. migration and file-job calls
//   4. foreign threads
//   5. loop set-up and passes
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "clock_internal.h"
#include "fiber.h"
#include "loop_internal.h"
#include "rux_io/context.h"
#include "rux_io/err.h"
#include "rux_io/file_job.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/timer.h"
#include "timer_internal.h"

namespace {

static_assert(sizeof(ruxi_fiber) <= sizeof(rux_co::fiber), "the fiber fits its slot");

// Coroutine stacks are reserved, not committed: the kernel backs only the pages a coroutine
// touches. C library calls made by migrated coroutines (name lookups among them) need far more
// than a few pages, and the sanitizers' frames more still.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStack = 1024 * 1024;
#else
constexpr size_t kStack = 256 * 1024;
#endif
constexpr size_t kHandoverStack = 65536;
constexpr uint32_t kMoved = 0x100;          // flags bit: a foreign thread moved onto the loop
constexpr uint32_t kReleased = 0x200;       // flags bit: the creator's reference is gone (joined or detached)
constexpr uint32_t kAbandoned = 0x400;      // flags bit: left unfinished when its loop ended
rux_co *const kDeferred = reinterpret_cast<rux_co *>(1);

ruxi_fiber *fiber_of(rux_co *co) { return reinterpret_cast<ruxi_fiber *>(co->fiber); }

// An invariant check on the switch path: as RUX_BUG_ON, with its report out of line so that the
// common case does not pay for preparing it.
#define CO_BUG_ON(cond)                                                          \
    do {                                                                         \
        if (__builtin_expect(!!(cond), 0)) {                                     \
            const char *func_ = __func__;                                        \
            [func_]() __attribute__((noinline, cold)) {                          \
                static rux_bug_location loc_;                                    \
                loc_.file = __FILE__;                                            \
                loc_.function = func_;                                           \
                loc_.line = __LINE__;                                            \
                rux_bug_at(&loc_);                                               \
            }();                                                                 \
        }                                                                        \
    } while (0)

bool linked(const rux_cd_list *e) { return e->next != e; }

void co_handle_bt(rux_co *co);

// Switches the thread from `from` to `to` without touching their states. rec is the calling
// thread's record, read before the switch; it is not used after it. `resumed` runs first in
// `from` when it is continued.
__attribute__((always_inline)) inline void raw_switch(rux_thread_rec *rec, rux_co *from, rux_co *to,
                                                      void (*resumed)(ruxi_fiber *) = nullptr)
{
    to->loop->current = to;
    rec->co = to;
    ruxi_fiber_switch(fiber_of(from), fiber_of(to), resumed);
}

void raw_switch(rux_co *from, rux_co *to) { raw_switch(ruxi_tls(), from, to); }

// What a coroutine checks when it runs again after a switch.
__attribute__((always_inline)) inline void co_continued(rux_co *co)
{
    // a migrated one on a pool thread, a leaving one on its own thread, whose record is read
    // afresh
    if (__builtin_expect(co->state > RUX_CO_WAITING, 0)) {
        CO_BUG_ON(ruxi_tls()->co != co);
        return;
    }
    // in the loop thread, where the loop's current coroutine is the thread's
    if (__builtin_expect(co->bt_request != nullptr, 0))
        co_handle_bt(co);
    CO_BUG_ON(co->loop->current != co);
}

void co_resumed(ruxi_fiber *f)
{
    co_continued(reinterpret_cast<rux_co *>(reinterpret_cast<char *>(f) - offsetof(rux_co, fiber)));
}

__attribute__((always_inline)) inline void co_switch_bookkeeping(rux_co *from, rux_co *to, rux_thread_rec *rec)
{
    rux_evloop *loop = from->loop;
    CO_BUG_ON(to->loop != loop || rec->loop != loop);
    loop->switches++;
    from->switches++;
}

// Inlined into the yield: one call frame from the caller to the context jump.
__attribute__((always_inline)) inline void co_switch(rux_co *from, rux_co *to, rux_thread_rec *rec)
{
    co_switch_bookkeeping(from, to, rec);
    raw_switch(rec, from, to);
    co_continued(from);
}

void co_switch(rux_co *from, rux_co *to) { co_switch(from, to, ruxi_tls()); }

[[noreturn]] __attribute__((noinline, cold)) void bad_queued(rux_co *co, rux_co *next)
{
    rux_log(0, " current=%p (%s), st=%d fl=%u fn=%p", (void *)co, co->name ? co->name : "",
            co->state, co->flags, reinterpret_cast<void *>(co->fn));
    rux_log(0, " co=%p (%s), st=%d fl=%u fn=%p", (void *)next, next->name ? next->name : "",
            next->state, next->flags, reinterpret_cast<void *>(next->fn));
    if (next->state == RUX_CO_WAITING) {
        next->bt_request = co;
        raw_switch(co, next);
    }
    RUX_BUG();
}

// rec: the calling thread's record, read once by the caller (it is not used after the switch).
__attribute__((always_inline)) inline void co_schedule(rux_co *co, rux_thread_rec *rec)
{
    // the record's loop, not co->loop: one dependent load less (co_switch checks they agree)
    rux_evloop *loop = rec->loop;
    CO_BUG_ON(co == loop->main_co);
    rux_co *target = loop->main_co;
    if (!rux_cd_list_empty(&loop->run_queue) && loop->pass_budget > 0) {
        rux_co *next = rux_container_of(loop->run_queue.next, rux_co, run_links);
        if (__builtin_expect(next->state != RUX_CO_RUNNABLE, 0))
            bad_queued(co, next);
        rux_cd_list_del(&next->run_links);
        loop->run_count--;
        loop->pass_budget--;
        target = next;
    }
    if (co->state == RUX_CO_RUNNABLE) {
        CO_BUG_ON(linked(&co->run_links));
        rux_cd_list_add_tail(&loop->run_queue, &co->run_links);
        loop->run_count++;
    }
    // the checks on running again come first thing in co_resumed, so the switch ends the
    // function and a caller that ends with this makes it a tail call
    co_switch_bookkeeping(co, target, rec);
    raw_switch(rec, co, target, co_resumed);
}

// The same for callers without the record at hand (the slower paths).
__attribute__((noinline)) void co_schedule(rux_co *co) { co_schedule(co, ruxi_tls()); }

void dump_backtrace(rux_co *co)
{
    rux_log(0, "Dump backtrace for co=%p(%s) ctx_sw=%llu/%llu", (void *)co, co->name ? co->name : "",
            (unsigned long long)co->switches, (unsigned long long)co->loop->switches);
    show_trace();
}

// Serves a backtrace request: dump this stack, then give the thread back to the requester.
void co_handle_bt(rux_co *co)
{
    while (rux_co *req = co->bt_request) {
        dump_backtrace(co);
        co->bt_request = nullptr;
        if (req == kDeferred)
            return;
        raw_switch(co, req);
    }
}

// ---- 2. creation, finishing, pooling ----

void co_entry(void *arg)
{
    rux_co *co = static_cast<rux_co *>(arg);
    co_handle_bt(co);
    for (;;) {
        co->result = co->fn(co, co->arg);
        // finish
        rux_context_put(co->ctx);
        co->ctx = nullptr;
        co->state = RUX_CO_FINISHED;
        while (!rux_cd_list_empty(&co->join_queue)) {
            rux_co *w = rux_container_of(co->join_queue.next, rux_co, wait_links);
            rux_cd_list_del(&w->wait_links);
            rux_co_wakeup(w);
        }
        if (co->join_cb)
            co->join_cb(co);
        RUX_BUG_ON(linked(&co->run_links));
        rux_cd_list_add_tail(&co->loop->finished, &co->run_links);
        co_schedule(co);
        // reused from the pool: run the new function
    }
}

void init_co_lists(rux_co *co)
{
    rux_cd_list_init(&co->links);
    rux_cd_list_init(&co->run_links);
    rux_cd_list_init(&co->wait_links);
    rux_cd_list_init(&co->ctx_wait_links);
    rux_cd_list_init(&co->join_queue);
}

void delete_pooled(rux_co *co)
{
    rux_cd_list_del(&co->links);
    ruxi_fiber_destroy(fiber_of(co));
    rux_free(co->migration_job);
    __rux_alloc_account(co, -static_cast<int64_t>(kStack));
    rux_free(co);
}

void co_free(rux_co *co)
{
    rux_evloop *loop = co->loop;
    RUX_BUG_ON(co == loop->current);
    RUX_BUG_ON(co->state == RUX_CO_POOLED || co->state == RUX_CO_LEAVING);
    RUX_BUG_ON(linked(&co->run_links) || linked(&co->wait_links) || linked(&co->ctx_wait_links));
    uint32_t keep = loop->live_count * 10 / 100;
    if (keep < 32)
        keep = 32;
    while (loop->pool_count > keep) {
        delete_pooled(rux_container_of(loop->pool.prev, rux_co, links));   // the oldest
        loop->pool_count--;
    }
    loop->live_count--;
    loop->pool_count++;
    co->name = nullptr;
    co->state = RUX_CO_POOLED;
    rux_cd_list_del(&co->links);
    co->links.next = loop->pool.next;
    co->links.prev = &loop->pool;
    loop->pool.next->prev = &co->links;
    loop->pool.next = &co->links;
}

// The record goes with its last reference (the creator's, and one per waiting joiner), but not
// before the pass that saw it finish is over.
void drop_join_ref(rux_co *co)
{
    RUX_BUG_ON(co->join_refs <= 0);
    if (--co->join_refs == 0 && co->state == RUX_CO_FINISHED && !linked(&co->run_links))
        co_free(co);
}

void release_creator_ref(rux_co *co)
{
    co->flags |= kReleased;
    drop_join_ref(co);
}

rux_co *current_co()
{
    rux_evloop *loop = ruxi_current_loop();
    RUX_BUG_ON(!loop);
    return loop->current;
}

void timed_wake(void *arg)
{
    rux_co *co = static_cast<rux_co *>(arg);
    if (co->state == RUX_CO_WAITING) {    // not woken otherwise meanwhile
        co->wake_value = -1460;
        rux_co_wakeup(co);
    }
}

// ---- 3. migration ----

struct migrate_job {
    rux_file_job fj;
    rux_co *co;
    rux_file_job_conn *pool;
    unsigned hash;
    rux_job submit;
    ruxi_fiber thread_fiber;
    uint64_t left_ns;
};

int migrate_work(void *arg)
{
    migrate_job *mj = static_cast<migrate_job *>(arg);
    rux_thread_rec *rec = ruxi_tls();
    rec->co = mj->co;
    ruxi_fiber_init_thread(&mj->thread_fiber);
    ruxi_fiber_switch(&mj->thread_fiber, fiber_of(mj->co));
    // the coroutine switched back from rux_co_migrate_from_thread
    ruxi_fiber_fini_thread(&mj->thread_fiber);
    ruxi_tls()->co = nullptr;
    return 0;
}

void migrate_job_return(void *arg)
{
    migrate_job *mj = static_cast<migrate_job *>(arg);
    rux_co *co = mj->co;
    rux_evloop *loop = co->loop;
    co->state = RUX_CO_RUNNABLE;
    rux_cd_list_add_tail(&loop->run_queue, &co->run_links);
    loop->run_count++;
    loop->migrated--;
    // an average over the last few, with one long stay counted as at most a second
    uint64_t out = ruxi_raw_monotonic_ns() - mj->left_ns;
    if (out > 1000000000u)
        out = 1000000000u;
    loop->migrated_ns = static_cast<uint32_t>((uint64_t{loop->migrated_ns} * 7 + out) / 8);
}

void migrate_submit(void *arg)
{
    migrate_job *mj = static_cast<migrate_job *>(arg);
    mj->co->loop->migrated++;
    mj->left_ns = ruxi_raw_monotonic_ns();
    ruxi_file_job_submit_now(mj->pool, &mj->fj, mj->hash);
}

struct filejob_call {
    rux_file_job fj;
    rux_co *co;
    int done;
};

void filejob_done(void *arg)
{
    filejob_call *c = static_cast<filejob_call *>(arg);
    c->done = 1;
    rux_co_wakeup(c->co);
}

// ---- 4. foreign threads ----

struct moved_co {
    rux_co co;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int signalled;
    int converted;
    int refused;                              // the loop had ended: the thread stays where it is
    ruxi_fiber handover;
    rux_job arrive;
    rux_job release;
    rux_co *saved_co;
};

void moved_arrive(void *arg)
{
    moved_co *m = static_cast<moved_co *>(arg);
    rux_co *co = &m->co;
    rux_evloop *loop = co->loop;
    loop->live_count++;
    co->links.next = loop->all_cos.next;
    co->links.prev = &loop->all_cos;
    loop->all_cos.next->prev = &co->links;
    loop->all_cos.next = &co->links;
    rux_cd_list_add_tail(&loop->run_queue, &co->run_links);
    loop->run_count++;
}

void moved_release(void *arg)
{
    moved_co *m = static_cast<moved_co *>(arg);
    pthread_mutex_lock(&m->lock);
    m->signalled = 1;
    pthread_cond_signal(&m->cond);
    pthread_mutex_unlock(&m->lock);
}

// Runs on the foreign thread while its own stack works on the loop.
void handover_entry(void *arg)
{
    moved_co *m = static_cast<moved_co *>(arg);
    rux_job_init(&m->arrive, moved_arrive, m);
    if (rux_job_wakeup(m->co.process, &m->arrive) != 0) {
        // nobody would ever run the arrival: back to the caller, which is told
        m->refused = 1;
        ruxi_fiber_switch(&m->handover, fiber_of(&m->co));
        RUX_BUG();                            // never continued
    }
    pthread_mutex_lock(&m->lock);
    while (!m->signalled)
        pthread_cond_wait(&m->cond, &m->lock);
    pthread_mutex_unlock(&m->lock);
    ruxi_tls()->co = &m->co;
    ruxi_fiber_switch(&m->handover, fiber_of(&m->co));
    RUX_BUG();                                // never continued
}

} // namespace

// ---- internal ----

size_t ruxi_co_stack_size() { return kStack; }

rux_co *ruxi_co_current() { return ruxi_tls()->co; }

void ruxi_co_request_bt(rux_co *requester, rux_co *target)
{
    if (target->state == RUX_CO_RUNNABLE || target->state == RUX_CO_WAITING) {
        target->bt_request = requester;
        raw_switch(requester, target);
    } else if (target->state == RUX_CO_MIGRATED) {
        target->bt_request = kDeferred;
    }
}

void ruxi_co_init_evloop(rux_evloop *loop)
{
    rux_co *main = static_cast<rux_co *>(rux_zmalloc(sizeof(rux_co)));
    init_co_lists(main);
    main->process = loop->process;
    main->loop = loop;
    main->join_refs = 1;
    ruxi_fiber_init_thread(fiber_of(main));
    rux_cd_list_init(&loop->run_queue);
    rux_cd_list_init(&loop->all_cos);
    rux_cd_list_init(&loop->pool);
    rux_cd_list_init(&loop->finished);
    loop->run_count = loop->pool_count = loop->live_count = 0;
    loop->main_co = main;
    loop->current = main;
    ruxi_tls()->co = main;
}

void ruxi_co_run(rux_evloop *loop)
{
    rux_co *main = loop->main_co;
    loop->pass_budget = loop->run_count;
    while (!rux_cd_list_empty(&loop->run_queue) && loop->pass_budget > 0) {
        rux_co *co = rux_container_of(loop->run_queue.next, rux_co, run_links);
        RUX_BUG_ON(co->state != RUX_CO_RUNNABLE);
        rux_cd_list_del(&co->run_links);
        loop->run_count--;
        loop->pass_budget--;
        co_switch(main, co);
        // a coroutine that left for a pool thread is handed over while the pass goes on
        if (!rux_cd_list_empty(&loop->thread_jobs))
            ruxi_run_thread_jobs(loop);
    }
    while (!rux_cd_list_empty(&loop->finished)) {
        rux_co *co = rux_container_of(loop->finished.next, rux_co, run_links);
        rux_cd_list_del(&co->run_links);
        if (co->join_refs == 0)
            co_free(co);
    }
}

// A coroutine still waiting (or runnable, or migrated) when its loop ends is never resumed: it is
// reported and unhooked from the queues it waits in. Its record and stack stay until the process
// is finalised (pending I/O may still name its stack until the completion port is closed); what
// its stack and context reference hold is not released.
void abandon(rux_evloop *loop, rux_co *co)
{
    rux_log(0, "rux_process: coroutine %p(%s) st=%u left unfinished at loop end: abandoned", (void *)co,
            co->name ? co->name : "", co->state);
    if (co->state != RUX_CO_MIGRATED) {         // a migrated one is another thread's now
        if (linked(&co->run_links)) {
            rux_cd_list_del(&co->run_links);
            loop->run_count--;
        }
        if (linked(&co->wait_links))
            rux_cd_list_del(&co->wait_links);
        if (linked(&co->ctx_wait_links))
            rux_cd_list_del(&co->ctx_wait_links);
    }
    co->flags |= kAbandoned;
}

void ruxi_co_fini_evloop(rux_evloop *loop)
{
    uint32_t abandoned = 0;
    for (rux_cd_list *e = loop->all_cos.next; e != &loop->all_cos;) {
        rux_co *co = rux_container_of(e, rux_co, links);
        e = e->next;
        if (co->state == RUX_CO_FINISHED && !linked(&co->run_links)) {
            // finished, and nobody joined or detached it
            delete_pooled(co);
            loop->live_count--;
        } else {
            abandon(loop, co);
            abandoned++;
        }
    }
    if (abandoned) {
        rux_log(0, "rux_process: %u coroutines left unfinished when the loop ended", abandoned);
        rux_timer_tree *timers = ruxi_evloop_timers(loop);
        if (timers->root) {                    // their time limits among them
            rux_log(0, "rux_process: timers still armed at loop end are dropped");
            ruxi_abort_timers(timers);
        }
    }
    while (!rux_cd_list_empty(&loop->pool)) {
        delete_pooled(rux_container_of(loop->pool.next, rux_co, links));
        loop->pool_count--;
    }
    RUX_BUG_ON(loop->pool_count != 0 || loop->live_count != abandoned);
    RUX_BUG_ON(!rux_cd_list_empty(&loop->finished));
    ruxi_fiber_fini_thread(fiber_of(loop->main_co));
    rux_free(loop->main_co);
    loop->main_co = nullptr;
    loop->current = nullptr;
}

void ruxi_co_release_abandoned(rux_evloop *loop)
{
    if (!loop->all_cos.next)                     // the loop never ran
        return;
    while (!rux_cd_list_empty(&loop->all_cos)) {
        rux_co *co = rux_container_of(loop->all_cos.next, rux_co, links);
        RUX_BUG_ON(!(co->flags & kAbandoned));
        loop->live_count--;
        if (co->state == RUX_CO_MIGRATED || (co->flags & kMoved)) {
            // still another thread's stack: kept
            rux_cd_list_del(&co->links);
            rux_cd_list_init(&co->links);
            continue;
        }
        delete_pooled(co);
    }
}

// ---- public ----

extern "C" {

RUX_API rux_co *rux_co_create(rux_context *ctx, int (*fn)(rux_co *, void *), void *arg)
{
    rux_evloop *loop = ruxi_current_loop();
    RUX_BUG_ON(!loop || !loop->process->running);
    rux_co *co;
    if (!rux_cd_list_empty(&loop->pool)) {
        co = rux_container_of(loop->pool.next, rux_co, links);
        rux_cd_list_del(&co->links);
        loop->pool_count--;
    } else {
        co = static_cast<rux_co *>(rux_zmalloc(sizeof(rux_co)));
        init_co_lists(co);
        int err = ruxi_fiber_create(fiber_of(co), kStack, co_entry, co);
        if (err != 0) {
            rux_log(0, "rux_co_alloc_ctx: CreateFiberEx failed: %d", err);
            RUX_BUG();
        }
        __rux_alloc_account(co, static_cast<int64_t>(kStack));
        co->process = loop->process;
    }
    co->state = RUX_CO_RUNNABLE;
    co->flags = 0;
    co->bt_request = nullptr;
    co->switches = 0;
    co->join_refs = 1;
    co->result = 0;
    co->wake_value = 0;
    co->name = nullptr;
    loop->live_count++;
    co->fn = fn;
    co->arg = arg;
    co->join_cb = nullptr;
    co->ctx = rux_context_get(ctx);
    co->links.next = loop->all_cos.next;
    co->links.prev = &loop->all_cos;
    loop->all_cos.next->prev = &co->links;
    loop->all_cos.next = &co->links;
    co->loop = loop;
    rux_cd_list_add_tail(&loop->run_queue, &co->run_links);
    loop->run_count++;
    return co;
}

RUX_API int rux_co_join(rux_co *co)
{
    if (!co)
        return 0;
    rux_co *self = current_co();
    RUX_BUG_ON(self == self->loop->main_co);
    RUX_BUG_ON(co->state == RUX_CO_POOLED);
    RUX_BUG_ON(co->join_refs >= 32767);
    co->join_refs++;
    while (co->state != RUX_CO_FINISHED) {
        rux_cd_list_add_tail(&co->join_queue, &self->wait_links);
        self->state = RUX_CO_WAITING;
        self->wake_value = 0;
        co_schedule(self);
        if (linked(&self->wait_links))
            rux_cd_list_del(&self->wait_links);
    }
    int result = co->result;
    if (!(co->flags & kReleased))
        release_creator_ref(co);
    drop_join_ref(co);
    return result;
}

RUX_API void rux_co_detach(rux_co *co)
{
    if (!co)
        return;
    RUX_BUG_ON(!ruxi_current_loop());
    RUX_BUG_ON(co->state == RUX_CO_POOLED || (co->flags & (kReleased | kMoved)));
    release_creator_ref(co);
}

RUX_API void rux_co_join_async(rux_co *co, void (*cb)(rux_co *))
{
    RUX_BUG_ON(co->join_cb != nullptr);
    co->join_cb = cb;
}

RUX_API int rux_co_wait(void)
{
    rux_thread_rec *rec = ruxi_tls_at_entry();
    CO_BUG_ON(!rec->loop || !rec->co);
    rux_co *self = rec->co;
    self->state = RUX_CO_WAITING;
    self->wake_value = 0;
    co_schedule(self, rec);
    return self->wake_value;
}

RUX_API int rux_co_wait_timeout(int *timeout_ms)
{
    if (!timeout_ms || *timeout_ms < 0)
        return rux_co_wait();
    rux_co *self = current_co();
    rux_timer timer;
    init_timer(ruxi_evloop_timers(self->loop), &timer, timed_wake, self);
    uint64_t start = get_abs_time_ms();
    mod_timer(&timer, *timeout_ms);
    int r = rux_co_wait();
    del_timer_sync(&timer);
    int64_t elapsed = static_cast<int64_t>(get_abs_time_ms() - start);
    if (elapsed < 0)
        elapsed = 0;
    int64_t left = *timeout_ms - elapsed;
    *timeout_ms = (r == -1460 || left < 0) ? 0 : static_cast<int>(left);
    return r;
}

RUX_API void rux_co_wakeup(rux_co *co)
{
    rux_evloop *loop = ruxi_current_loop();
    RUX_BUG_ON(!loop);
    if (co->state == RUX_CO_RUNNABLE)
        return;
    if (co->state != RUX_CO_WAITING) {
        rux_log(0, "rux_co_wakeup: co=%p (%s) st=%u", (void *)co, co->name ? co->name : "", co->state);
        RUX_BUG();
    }
    co->state = RUX_CO_RUNNABLE;
    co->loop = loop;
    rux_cd_list_add_tail(&loop->run_queue, &co->run_links);
    loop->run_count++;
}

RUX_API void rux_co_schedule(void)
{
    rux_thread_rec *rec = ruxi_tls_at_entry();
    CO_BUG_ON(!rec->loop || !rec->co);
    co_schedule(rec->co, rec);
}

RUX_API int rux_co_set_name(rux_co *co, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = rux_vsnprintf(co->name_buf, sizeof co->name_buf, fmt, ap);
    va_end(ap);
    co->name = co->name_buf;
    return r;
}

RUX_API void rux_co_bt(void)
{
    rux_co *self = current_co();
    rux_evloop *loop = self->loop;
    rux_log(0, " ");
    if (self != loop->main_co)
        dump_backtrace(self);
    for (rux_cd_list *e = loop->all_cos.next; e != &loop->all_cos; e = e->next) {
        rux_co *co = rux_container_of(e, rux_co, links);
        if (co == self)
            continue;
        if (co->state == RUX_CO_RUNNABLE || co->state == RUX_CO_WAITING) {
            co->bt_request = self;
            raw_switch(self, co);
        } else if (co->state == RUX_CO_MIGRATED) {
            rux_log(0, "Coroutine %p(%s) is migrated to thread, backtrace deferred", (void *)co,
                    co->name ? co->name : "");
            co->bt_request = kDeferred;
        }
    }
    rux_log(0, " ");
}

RUX_API rux_co *rux_co_migrate_to_thread_hash(rux_file_job_conn *pool, int hash)
{
    rux_co *co = current_co();
    RUX_BUG_ON(co == co->loop->main_co);
    RUX_BUG_ON(co->state == RUX_CO_MIGRATED);
    migrate_job *mj = reinterpret_cast<migrate_job *>(co->migration_job);
    if (!mj) {
        mj = static_cast<migrate_job *>(rux_zmalloc(sizeof *mj));
        rux_file_job_init(&mj->fj);
        mj->fj.work = migrate_work;
        mj->fj.arg = mj;
        rux_job_init(&mj->fj.completion, migrate_job_return, mj);
        rux_job_init(&mj->submit, migrate_submit, mj);
        mj->co = co;
        co->migration_job = &mj->fj;
    }
    mj->pool = pool;
    mj->hash = static_cast<unsigned>(hash);
    co->state = RUX_CO_MIGRATED;
    // submitted only once this fiber stopped running in the loop
    ruxi_thread_job(co->loop, &mj->submit);
    co_schedule(co);
    return co;
}

RUX_API rux_co *rux_co_migrate_to_thread(rux_file_job_conn *pool)
{
    return rux_co_migrate_to_thread_hash(pool, static_cast<int>(pool->submits++));
}

RUX_API void rux_co_migrate_from_thread(rux_co *co)
{
    RUX_BUG_ON(co->state != RUX_CO_MIGRATED);
    migrate_job *mj = reinterpret_cast<migrate_job *>(co->migration_job);
    ruxi_fiber_switch(fiber_of(co), &mj->thread_fiber);
    // back in the loop thread, continued by its scheduler
    co_handle_bt(co);
    RUX_BUG_ON(ruxi_tls()->co != co);
}

RUX_API int rux_co_filejob_hash(rux_file_job_conn *pool, int (*fn)(void *), void *arg, unsigned hash)
{
    rux_co *self = current_co();
    filejob_call c;
    rux_file_job_init(&c.fj);
    c.fj.work = fn;
    c.fj.arg = arg;
    rux_job_init(&c.fj.completion, filejob_done, &c);
    c.co = self;
    c.done = 0;
    rux_file_job_submit_hash(pool, &c.fj, hash);
    rux_co_wait();
    RUX_BUG_ON(!c.done);
    return c.fj.result;
}

RUX_API int rux_co_filejob(rux_file_job_conn *pool, int (*fn)(void *), void *arg)
{
    return rux_co_filejob_hash(pool, fn, arg, pool->submits++ / 8);
}

RUX_API rux_co *rux_move_to_coroutine(rux_process *p)
{
    RUX_BUG_ON(ruxi_current_loop() != nullptr);
    moved_co *m = static_cast<moved_co *>(rux_zmalloc(sizeof *m));
    rux_co *co = &m->co;
    init_co_lists(co);
    co->process = p;
    co->loop = &p->evloops[0];
    co->join_refs = 1;
    co->flags = kMoved;
    co->state = RUX_CO_RUNNABLE;
    pthread_mutex_init(&m->lock, nullptr);
    pthread_cond_init(&m->cond, nullptr);
    m->saved_co = ruxi_tls()->co;
    ruxi_fiber_init_thread(fiber_of(co));
    int err = ruxi_fiber_create(&m->handover, kHandoverStack, handover_entry, m);
    if (err != 0) {
        rux_log(0, "rux_move_to_coroutine: CreateFiberEx failed: %d", err);
        RUX_BUG();
    }
    ruxi_fiber_switch(fiber_of(co), &m->handover);
    if (m->refused) {                         // still the calling thread
        ruxi_fiber_destroy(&m->handover);
        ruxi_fiber_fini_thread(fiber_of(co));
        pthread_cond_destroy(&m->cond);
        pthread_mutex_destroy(&m->lock);
        rux_free(m);
        return nullptr;
    }
    // now a coroutine of p, on the loop thread
    return co;
}

RUX_API void rux_move_from_coroutine(void)
{
    rux_co *co = current_co();
    RUX_BUG_ON(!(co->flags & kMoved));
    moved_co *m = rux_container_of(co, moved_co, co);
    rux_evloop *loop = co->loop;
    co->state = RUX_CO_LEAVING;
    loop->live_count--;
    rux_cd_list_del(&co->links);
    rux_job_init(&m->release, moved_release, m);
    ruxi_thread_job(loop, &m->release);
    co_schedule(co);
    // back on the thread that moved
    ruxi_tls()->co = m->saved_co;
    ruxi_fiber_destroy(&m->handover);
    pthread_cond_destroy(&m->cond);
    pthread_mutex_destroy(&m->lock);
    rux_free(m);
}

} // extern "C"
