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

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ruxi_fiber {
    void *fctx;                 /* where the fiber continues; null while it runs */
    void *map;                  /* the stack mapping (guard page first), null for a thread fiber */
    size_t map_size;
    void (*entry)(void *arg);   /* never returns: it switches away for good instead */
    void *arg;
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

/* Saves the running context into `from` (which must be the calling thread's running fiber) and
 * continues `to`. Returns when some thread switches back to `from`. */
void ruxi_fiber_switch(ruxi_fiber *from, ruxi_fiber *to);

#ifdef __cplusplus
}
#endif

#endif
