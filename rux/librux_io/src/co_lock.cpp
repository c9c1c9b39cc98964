// Coroutine locks: mutexes, read/write locks, semaphores and plain wait queues. Waiters yield;
// nothing here blocks the thread or needs atomics (one loop thread touches them all).
#include "loop_internal.h"
#include "rux_io/err.h"
#include "rux_io/log.h"

namespace {

constexpr int kDeadlockReportMs = 60000;

bool linked(const rux_cd_list *e) { return e->next != e; }

// The caller, which must be a coroutine of the calling loop thread (not its main coroutine).
rux_co *lock_caller()
{
    rux_evloop *loop = ruxi_current_loop();
    RUX_BUG_ON(!loop);
    rux_co *self = loop->current;
    RUX_BUG_ON(self == loop->main_co);
    return self;
}

// One wait for a lock the caller queued for; after 60 s it reports a possible deadlock and
// returns, so the caller checks the lock again and queues anew.
void wait_for_lock(rux_co *self, rux_co *holder)
{
    int timeout = kDeadlockReportMs;
    if (rux_co_wait_timeout(&timeout) != -1460)
        return;
    rux_log(0, "Deadlock waiting for lock co=%s(%p), holder=%s(%p)/st=%d", self->name ? self->name : "",
            (void *)self, holder && holder->name ? holder->name : "", (void *)holder,
            holder ? static_cast<int>(holder->state) : 0);
    show_trace();
    if (holder && holder != self) {
        if (holder->state == RUX_CO_MIGRATED)
            rux_log(0, "Holder is migrated to thread, backtrace deferred");
        ruxi_co_request_bt(self, holder);
    }
}

void wake_first(rux_co_waitqueue *q)
{
    rux_co *co = rux_container_of(q->head.next, rux_co, wait_links);
    rux_cd_list_del(&co->wait_links);
    rux_co_wakeup(co);
}

struct sem_waiter {
    rux_cd_list links;
    rux_co *co;
    uint32_t flags;
};
constexpr uint32_t kGranted = 1;

void grant_first(rux_co_sem *s)
{
    sem_waiter *w = rux_container_of(s->waiters.next, sem_waiter, links);
    rux_cd_list_del(&w->links);
    s->used++;
    w->flags |= kGranted;
    rux_co_wakeup(w->co);
}

} // namespace

extern "C" {

RUX_API void rux_co_waitqueue_init(rux_co_waitqueue *q) { rux_cd_list_init(&q->head); }

RUX_API void rux_co_waitqueue_wakeup_one(rux_co_waitqueue *q)
{
    RUX_BUG_ON(!ruxi_current_loop());
    if (!rux_cd_list_empty(&q->head))
        wake_first(q);
}

RUX_API void rux_co_waitqueue_wakeup_all(rux_co_waitqueue *q)
{
    RUX_BUG_ON(!ruxi_current_loop());
    while (!rux_cd_list_empty(&q->head))
        wake_first(q);
}

RUX_API void rux_co_mutex_init(rux_co_mutex *m)
{
    m->locked = 0;
    m->holder = nullptr;
    rux_co_waitqueue_init(&m->waiters);
}

RUX_API void rux_co_mutex_lock(rux_co_mutex *m)
{
    rux_co *self = lock_caller();
    if (!m->locked) {
        m->locked = 1;
        m->holder = self;
        return;
    }
    // not recursive: a holder locking again would be released by its inner unlock
    RUX_BUG_ON(m->holder == self);
    while (m->holder != self) {
        rux_cd_list_add_tail(&m->waiters.head, &self->wait_links);
        wait_for_lock(self, m->holder);
        if (linked(&self->wait_links))
            rux_cd_list_del(&self->wait_links);
    }
}

RUX_API void rux_co_mutex_unlock(rux_co_mutex *m)
{
    RUX_BUG_ON(!ruxi_current_loop());
    RUX_BUG_ON(!m->locked);
    m->locked = 0;
    m->holder = nullptr;
    if (!rux_cd_list_empty(&m->waiters.head)) {
        // handed straight over: nobody can take it in between
        rux_co *next = rux_container_of(m->waiters.head.next, rux_co, wait_links);
        m->locked = 1;
        m->holder = next;
        rux_cd_list_del(&next->wait_links);
        rux_co_wakeup(next);
    }
}

RUX_API void rux_co_rwlock_init(rux_co_rwlock *l)
{
    l->count = 0;
    l->holder = nullptr;
    rux_co_waitqueue_init(&l->readers);
    rux_co_waitqueue_init(&l->writers);
}

RUX_API void rux_co_read_lock(rux_co_rwlock *l)
{
    rux_co *self = lock_caller();
    while (l->count < 0 || !rux_cd_list_empty(&l->writers.head)) {
        rux_cd_list_add_tail(&l->readers.head, &self->wait_links);
        wait_for_lock(self, l->holder);
        if (linked(&self->wait_links))
            rux_cd_list_del(&self->wait_links);
    }
    l->count++;
    l->holder = self;
}

RUX_API void rux_co_read_unlock(rux_co_rwlock *l)
{
    rux_evloop *loop = ruxi_current_loop();
    RUX_BUG_ON(!loop);
    rux_co *self = loop->current;
    RUX_BUG_ON(l->count <= 0);
    if (l->holder == self)
        l->holder = nullptr;
    if (--l->count == 0 && !rux_cd_list_empty(&l->writers.head))
        wake_first(&l->writers);
}

RUX_API void rux_co_write_lock(rux_co_rwlock *l)
{
    rux_co *self = lock_caller();
    while (l->count != 0) {
        rux_cd_list_add_tail(&l->writers.head, &self->wait_links);
        wait_for_lock(self, l->holder);
        if (linked(&self->wait_links))
            rux_cd_list_del(&self->wait_links);
    }
    l->count = -1;
    l->holder = self;
}

RUX_API void rux_co_write_unlock(rux_co_rwlock *l)
{
    RUX_BUG_ON(!ruxi_current_loop());
    RUX_BUG_ON(l->count != -1);
    l->count = 0;
    l->holder = nullptr;
    if (!rux_cd_list_empty(&l->writers.head))
        wake_first(&l->writers);
    else
        while (!rux_cd_list_empty(&l->readers.head))
            wake_first(&l->readers);
}

RUX_API void rux_co_sem_init(rux_co_sem *s, int count)
{
    // A negative count would wrap into a semaphore without limit.
    RUX_BUG_ON(count < 0);
    rux_cd_list_init(&s->waiters);
    s->limit = static_cast<uint32_t>(count);
    s->used = 0;
}

RUX_API int rux_co_sem_get_timeout(rux_co_sem *s, int *timeout_ms)
{
    rux_co *self = lock_caller();
    sem_waiter w;
    w.co = self;
    w.flags = 0;
    rux_cd_list_add_tail(&s->waiters, &w.links);
    if (s->used < s->limit)
        grant_first(s);
    if (w.flags & kGranted)
        return 0;
    for (;;) {
        int r = rux_co_wait_timeout(timeout_ms);
        if (r == 0) {
            if (w.flags & kGranted)
                return 0;
            continue;                 // woken without a unit: wait on
        }
        if (w.flags & kGranted)
            rux_co_sem_put(s);        // granted meanwhile: give it back
        else
            rux_cd_list_del(&w.links);
        return r;
    }
}

RUX_API int rux_co_sem_get(rux_co_sem *s) { return rux_co_sem_get_timeout(s, nullptr); }

RUX_API void rux_co_sem_put(rux_co_sem *s)
{
    RUX_BUG_ON(!ruxi_current_loop());
    if (s->used == 0) {
        // Nothing was handed out, yet a coroutine waits (only a semaphore of count 0 can be so, one
        // used as a signal): the unit is a new one of the semaphore's, granted to the first waiter.
        RUX_BUG_ON(rux_cd_list_empty(&s->waiters));
        s->limit++;
        grant_first(s);
        return;
    }
    s->used--;
    if (s->used < s->limit && !rux_cd_list_empty(&s->waiters))
        grant_first(s);
}

} // extern "C"
