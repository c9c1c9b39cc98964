// Cancellation contexts: trees of reference-counted records shared by coroutines, cancelled
// together, with time limits, identifiers and small values.
#include <stdarg.h>
#include <string.h>

#include "log_internal.h"
#include "loop_internal.h"
#include "rux_io/context.h"
#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"

namespace {

// Holds for an entry that went through rux_cd_list_init, which leaves it pointing at itself; a
// merely zeroed one has a null next and would read as linked.
bool linked(const rux_cd_list *e) { return e->next != e; }

// Any key is a key, 0 too: a slot is free while it holds nothing at all, so key 0 set to 0 with
// no destructor reads as never set.
bool val_free(const rux_context_val &v) { return v.key == 0 && v.value == 0 && !v.destructor; }

void timeout_fired(void *arg);

// Reached from rux_context_put at the last reference. The parent link still carries its own
// reference here, so the parent's lock can be taken; the put loop drops that reference afterwards.
void context_free(rux_context *ctx)
{
    if (rux_context *parent = ctx->parent) {
        rux_co_mutex_lock(&parent->lock);
        rux_cd_list_del(&ctx->siblings);
        rux_co_mutex_unlock(&parent->lock);
    }
    for (rux_context_val &v : ctx->vals)
        if (v.destructor)
            v.destructor(v.value);
    rux_free(ctx->id);
    if (ctx->timeout.tree)
        del_timer_sync(&ctx->timeout);
    // Each child holds a reference on its parent, so a count of zero means that no child is left
    // in the list.
    RUX_BUG_ON(!rux_cd_list_empty(&ctx->children));
    RUX_BUG_ON(!rux_cd_list_empty(&ctx->waiters));
    rux_free(ctx);
}

// A child of co's context becomes co's own; co's reference moves to the child's parent link.
rux_context *private_context(rux_co *co)
{
    rux_context *old = co->ctx;
    co->ctx = rux_context_alloc_child(old);
    // Dropped after the child took its own reference: with co as sole holder, old goes from 1 to 2
    // and back to 1. The other order would free old before it became a parent.
    rux_context_put(old);
    return co->ctx;
}

// The context a setter may change: the caller's when nobody else holds it.
rux_context *own_context(rux_co *co)
{
    // Children count as holders too. Since lookups climb the parents, a value written into a
    // shared context would show up in the other holders' lookups.
    if (!co->ctx || co->ctx->refs > 1)
        return private_context(co);
    return co->ctx;
}

int cancel_body(rux_co *, void *arg)
{
    rux_context *ctx = static_cast<rux_context *>(arg);
    rux_context_cancel(ctx);
    rux_context_put(ctx);
    return 0;
}

// The time-out runs in the loop, where no lock can be waited for: a coroutine does the cancel,
// holding a reference until it is done.
void timeout_fired(void *arg)
{
    rux_context *ctx = static_cast<rux_context *>(arg);
    rux_co_detach(rux_co_create(nullptr, cancel_body, rux_context_get(ctx)));
}

rux_co *caller() { return ruxi_tls()->co; }

// Links co as a waiter and reads the flag under one lock, the one rux_context_cancel holds while
// it sets the flag and collects the waiters. So either the flag is seen here or co is among those
// collected. co is linked even when the result is nonzero, so ctx_cancel_del must follow.
int ctx_cancel_add(rux_co *co)
{
    rux_context *ctx = co->ctx;
    if (!ctx)
        return 0;
    rux_co_mutex_lock(&ctx->lock);
    RUX_BUG_ON(linked(&co->ctx_wait_links));
    rux_cd_list_add_tail(&ctx->waiters, &co->ctx_wait_links);
    int cancelled = static_cast<int>(ctx->cancelled);
    rux_co_mutex_unlock(&ctx->lock);
    return cancelled;
}

int ctx_cancel_del(rux_co *co)
{
    rux_context *ctx = co->ctx;
    if (!ctx)
        return 0;
    rux_co_mutex_lock(&ctx->lock);
    if (linked(&co->ctx_wait_links))
        rux_cd_list_del(&co->ctx_wait_links);
    int cancelled = static_cast<int>(ctx->cancelled);
    rux_co_mutex_unlock(&ctx->lock);
    return cancelled;
}

// Returns -1223 if the context was cancelled before or during the wait or rux_co_io_cancel hit
// this coroutine, else the result of rux_co_wait_timeout, such as -1460 when time ran out.
// Cancellation wins over both a time-out and a normal wake-up.
int wait_cancellable(rux_co_waitqueue *q, int *timeout_ms)
{
    rux_co *self = caller();
    RUX_BUG_ON(!self || !ruxi_current_loop() || self == self->loop->main_co);
    int c = ctx_cancel_add(self);
    int r = 0;
    uint32_t requested = 0;
    if (!c) {
        // linked only now: entering the context's lock may yield, and a wake-up meant for this
        // wait must not be spent on that
        if (q)
            rux_cd_list_add_tail(&q->head, &self->wait_links);
        self->flags |= RUX_CO_CANCELLABLE;
        r = rux_co_wait_timeout(timeout_ms);
        requested = self->flags & RUX_CO_CANCEL_REQ;
        // A request bit left behind would make rux_co_io_cancel skip the next wait, as it wakes a
        // coroutine only while that bit is clear.
        self->flags &= ~(RUX_CO_CANCELLABLE | RUX_CO_CANCEL_REQ);
        // After a time-out or a cancel the coroutine may still stand in the queue, where a later
        // wake-up would be spent on it.
        if (q && linked(&self->wait_links))
            rux_cd_list_del(&self->wait_links);
    }
    int d = ctx_cancel_del(self);
    if (c || d || requested)
        return -1223;                         // the time left stays what remains
    return r;
}

} // namespace

extern "C" {

// The caller owns the one reference returned. The child holds its parent alive, but the parent's
// list holds no reference on the child. A null parent makes a root.
RUX_API rux_context *rux_context_alloc_child(rux_context *parent)
{
    rux_context *ctx = static_cast<rux_context *>(rux_zmalloc(sizeof(rux_context)));
    ctx->refs = 1;
    rux_cd_list_init(&ctx->children);
    rux_cd_list_init(&ctx->siblings);
    rux_cd_list_init(&ctx->waiters);
    rux_co_mutex_init(&ctx->lock);
    rux_evloop *loop = ruxi_current_loop();
    // Made outside a loop thread, the timer has no tree yet; rux_co_ctx_set_timeout attaches it
    // when a limit is first set.
    init_timer(loop ? ruxi_evloop_timers(loop) : nullptr, &ctx->timeout, timeout_fired, ctx);
    if (parent) {
        RUX_BUG_ON(parent->refs <= 0);
        parent->refs++;
        ctx->parent = parent;
        rux_co_mutex_lock(&parent->lock);
        // Flag copied and child linked under one lock: a concurrent cancel either has set the flag
        // already or will find the child in the list.
        ctx->cancelled = parent->cancelled;
        rux_cd_list_add_tail(&parent->children, &ctx->siblings);
        rux_co_mutex_unlock(&parent->lock);
    }
    return ctx;
}

RUX_API rux_context *rux_context_get(rux_context *ctx)
{
    if (ctx) {
        RUX_BUG_ON(ctx->refs <= 0);
        ctx->refs++;
    }
    return ctx;
}

// Climbs in a loop instead of recursing. If C's parent is B and B's is A, each with one reference,
// putting C frees C, B and A in turn; the climb stops at the first one still held.
RUX_API void rux_context_put(rux_context *ctx)
{
    while (ctx) {
        RUX_BUG_ON(ctx->refs <= 0);
        if (--ctx->refs > 0)
            return;
        rux_context *parent = ctx->parent;
        context_free(ctx);
        ctx = parent;
    }
}

RUX_API void rux_context_cancel(rux_context *ctx)
{
    if (ctx->cancelled)
        return;
    rux_context_get(ctx);
    rux_co_mutex_lock(&ctx->lock);
    // Taking the lock may yield, so another coroutine may have done the cancel since the first
    // check.
    if (ctx->cancelled) {
        rux_co_mutex_unlock(&ctx->lock);
        rux_context_put(ctx);
        return;
    }
    // set first: a child made from here on starts cancelled
    ctx->cancelled = 1;
    size_t nchildren = 0, nwaiters = 0;
    for (rux_cd_list *e = ctx->children.next; e != &ctx->children; e = e->next)
        nchildren++;
    for (rux_cd_list *e = ctx->waiters.next; e != &ctx->waiters; e = e->next)
        nwaiters++;
    rux_context **children =
        static_cast<rux_context **>(rux_malloc((nchildren + 1) * sizeof(rux_context *)));
    rux_co **waiters = static_cast<rux_co **>(rux_malloc((nwaiters + 1) * sizeof(rux_co *)));
    size_t i = 0;
    // The references keep the children alive once the lock is released. The waiters get none,
    // which is why they are woken before the recursion below, which may yield.
    for (rux_cd_list *e = ctx->children.next; e != &ctx->children; e = e->next)
        children[i++] = rux_context_get(rux_container_of(e, rux_context, siblings));
    i = 0;
    for (rux_cd_list *e = ctx->waiters.next; e != &ctx->waiters; e = e->next)
        waiters[i++] = rux_container_of(e, rux_co, ctx_wait_links);
    rux_co_mutex_unlock(&ctx->lock);
    // released before anything runs that may take the lock again (the callback, the woken)
    for (i = 0; i < nwaiters; i++)
        rux_co_io_cancel(waiters[i]);         // wakes only: nothing yields in between
    for (i = 0; i < nchildren; i++) {
        rux_context_cancel(children[i]);
        rux_context_put(children[i]);
    }
    rux_free(children);
    rux_free(waiters);
    // Runs after the children were cancelled, so callbacks go from the leaves up to this context.
    if (ctx->cancel_cb)
        ctx->cancel_cb(ctx);
    rux_context_put(ctx);
}

RUX_API void rux_co_init_ctx(void)
{
    rux_co *co = caller();
    if (!co)
        return;
    rux_context *old = co->ctx;
    co->ctx = rux_context_alloc_child(nullptr);
    rux_context_put(old);
}

// Takes over the caller's reference to ctx without adding one; null leaves the coroutine with no
// context.
RUX_API void rux_co_set_ctx(rux_context *ctx)
{
    rux_co *co = caller();
    if (!co)
        return;
    rux_context *old = co->ctx;
    co->ctx = ctx;
    rux_context_put(old);
}

RUX_API void rux_co_ctx_id(const char *fmt, ...)
{
    rux_co *co = caller();
    if (!co)
        return;
    // The test is on the id, not on sharing: a shared context without an id is named in place for
    // all its holders, while one that has an id keeps it and co gets a child.
    rux_context *ctx = (!co->ctx || co->ctx->id) ? private_context(co) : co->ctx;
    va_list ap;
    va_start(ap, fmt);
    char *id = __rux_vasprintf(nullptr, RUX_HERE, 1, fmt, ap);
    va_end(ap);
    rux_free(ctx->id);
    ctx->id = id;
}

RUX_API const char *rux_co_ctx_get_id(void)
{
    rux_co *co = caller();
    for (rux_context *c = co ? co->ctx : nullptr; c; c = c->parent)
        if (c->id)
            return c->id;
    return nullptr;
}

RUX_API void rux_co_ctx_set_val(int key, uint64_t value, void (*destructor)(uint64_t))
{
    rux_co *co = caller();
    if (!co)
        return;
    rux_context *ctx = own_context(co);
    rux_context_val *slot = nullptr;
    // A slot already holding the key is looked for before a free one, or the key could end up in
    // two slots.
    for (rux_context_val &v : ctx->vals)
        if (v.key == key && !val_free(v)) {
            slot = &v;
            break;
        }
    if (!slot)
        for (rux_context_val &v : ctx->vals)
            if (val_free(v)) {
                slot = &v;
                break;
            }
    RUX_BUG_ON(!slot);                        // a ninth key
    if (slot->destructor)
        slot->destructor(slot->value);
    slot->key = key;
    slot->value = value;
    slot->destructor = destructor;
}

// The nearest context holding the key wins. A result of 0 means either a stored 0 or no such key.
RUX_API uint64_t rux_co_ctx_get_val(int key)
{
    rux_co *co = caller();
    for (rux_context *c = co ? co->ctx : nullptr; c; c = c->parent)
        for (const rux_context_val &v : c->vals)
            if (v.key == key && !val_free(v))
                return v.value;
    return 0;
}

RUX_API int rux_co_ctx_set_timeout(int timeout_ms)
{
    rux_co *co = caller();
    if (!co)
        return 0;
    rux_context *ctx = co->ctx;
    // A pending limit is not moved; the new one goes on a child and both apply. With 5000 ms
    // pending, a call with 1000 cancels the child after 1000, while a call with 9000 still ends at
    // 5000 through the parent.
    if (!ctx || ctx->refs > 1 || (ctx->timeout.tree && timer_pending(&ctx->timeout)))
        ctx = private_context(co);
    if (!ctx->timeout.tree)
        init_timer(ruxi_evloop_timers(co->loop), &ctx->timeout, timeout_fired, ctx);
    mod_timer(&ctx->timeout, timeout_ms);
    return 0;
}

RUX_API void rux_co_ctx_set_cancel_cb(void (*cb)(rux_context *))
{
    rux_co *co = caller();
    if (!co)
        return;
    rux_context *ctx = co->ctx;
    // A callback already set stays with its context, and the new one goes on a child. Cancelling
    // the parent then runs the child's callback first.
    if (!ctx || ctx->refs > 1 || ctx->cancel_cb)
        ctx = private_context(co);
    ctx->cancel_cb = cb;
}

RUX_API void rux_co_log(unsigned flags, const char *fmt, ...)
{
    if (static_cast<int>(flags & RUX_LOG_LEVEL_MASK) > *rux_log_lvl())
        return;
    va_list ap;
    va_start(ap, fmt);
    ruxi_log_vwrite(flags, rux_co_ctx_get_id(), fmt, ap);
    va_end(ap);
}

// A request made outside a cancellable wait is dropped, not remembered, and a second one before
// the coroutine resumes does nothing.
RUX_API void rux_co_io_cancel(rux_co *co)
{
    if (!co)
        return;
    if ((co->flags & RUX_CO_CANCELLABLE) && !(co->flags & RUX_CO_CANCEL_REQ)) {
        co->flags |= RUX_CO_CANCEL_REQ;
        rux_co_wakeup(co);
    }
}

RUX_API int rux_co_io_wait_cancellable(int *timeout_ms) { return wait_cancellable(nullptr, timeout_ms); }

RUX_API int rux_co_io_wait_cancellable_wq(rux_co_waitqueue *q, int *timeout_ms)
{
    return wait_cancellable(q, timeout_ms);
}

} // extern "C"

// Shared with the I/O paths.
int ruxi_ctx_cancel_add(rux_co *co) { return ctx_cancel_add(co); }
int ruxi_ctx_cancel_del(rux_co *co) { return ctx_cancel_del(co); }
