/* Fibers: a separate stack per coroutine and explicit switches between them. Internal.
 *
 * The backend is fiber_boost.cpp (Boost.Context's fcontext on mmap'd stacks with a guard page).
 * A thread's own stack takes part as a "thread fiber" (ruxi_fiber_init_thread): switching from it
 * parks the thread's context in its record. Any thread may switch to a fiber that is not running,
 * so a coroutine can continue on another thread; code that runs across such a switch must not keep
 * thread-local addresses from before it (read them through non-inlined accessors). Switches are
 * annotated for AddressSanitizer and ThreadSanitizer. */
#ifndef RUXI_FIBER_H
#define RUXI_FIBER_H

#include <stddef.h>

#include <boost/context/detail/fcontext.hpp>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ruxi_fiber {
    void *fctx;                 /* where the fiber continues; null while it runs */
    void *map;                  /* the stack mapping (guard page first), null for a thread fiber */
    void (*entry)(void *arg);   /* set until the first switch to it; never returns */
    void *arg;
    struct ruxi_fiber *next;    /* the fiber it last switched to */
    void (*resumed)(struct ruxi_fiber *self); /* runs first when it is switched back to, or null */
    const void *stack_bottom;   /* the stack's lowest usable address and size, for the sanitizers */
    size_t stack_size;
    void *asan_fake_stack;
    void *tsan_fiber;
} ruxi_fiber;

/* Makes a fiber with stack_size usable bytes (rounded up to pages) plus a guard page below them.
 * It starts in entry(arg) at its first switch. Returns 0 or a positive errno value. */
int ruxi_fiber_create(ruxi_fiber *f, size_t stack_size, void (*entry)(void *), void *arg);

/* Unmaps a fiber's stack. The fiber must not be running. */
void ruxi_fiber_destroy(ruxi_fiber *f);

/* Turns the calling thread's own context into a fiber record (no stack of its own). */
void ruxi_fiber_init_thread(ruxi_fiber *f);
void ruxi_fiber_fini_thread(ruxi_fiber *f);

#ifdef __cplusplus
}
#endif

/* Sanitizer bookkeeping around a switch (fiber_boost.cpp); empty in plain builds. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RUXI_FIBER_ANNOTATED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RUXI_FIBER_ANNOTATED 1
#endif
#endif

#ifdef RUXI_FIBER_ANNOTATED
void ruxi_fiber_before_switch(ruxi_fiber *from, ruxi_fiber *to);
void ruxi_fiber_after_switch(ruxi_fiber *self, ruxi_fiber *from);
#else
inline void ruxi_fiber_before_switch(ruxi_fiber *, ruxi_fiber *) {}
inline void ruxi_fiber_after_switch(ruxi_fiber *, ruxi_fiber *) {}
#endif

/* Runs in the context a switch continues, on its stack, before it goes on: stores where the
 * context that left continues. */
boost::context::detail::transfer_t ruxi_fiber_arrived(boost::context::detail::transfer_t t);
void ruxi_fiber_first_switch(ruxi_fiber *from, ruxi_fiber *to);

/* Saves the running context into `from` (which must be the calling thread's running fiber) and
 * continues `to`. Returns when some thread switches back to `from`, after `resumed(from)` when it
 * is not null.
 * Inline, with nothing after the jump, so that a caller ending with it makes it a tail call: the
 * context jump leaves by an indirect jump, not a return, and a call into it would leave the
 * processor's return predictions one off for every return after it. */
__attribute__((always_inline)) inline void ruxi_fiber_switch(ruxi_fiber *from, ruxi_fiber *to,
                                                             void (*resumed)(ruxi_fiber *) = nullptr)
{
    from->next = to;
    from->resumed = resumed;
    if (__builtin_expect(to->entry != nullptr, 0))
        return ruxi_fiber_first_switch(from, to);
    void *target = to->fctx;
    to->fctx = nullptr;
    ruxi_fiber_before_switch(from, to);
    boost::context::detail::ontop_fcontext(target, from, ruxi_fiber_arrived);
}

#endif
