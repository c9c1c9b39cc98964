// Fibers on Boost.Context's fcontext: the switch itself is the library's jump_fcontext; stacks are
// our own mappings with a guard page, so an overflow faults instead of corrupting a neighbour.
#include "fiber.h"

#include <boost/context/detail/fcontext.hpp>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define RUXI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUXI_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RUXI_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RUXI_TSAN 1
#endif
#endif

#ifdef RUXI_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef RUXI_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context::detail;

#ifdef RUXI_FIBER_ANNOTATED
void ruxi_fiber_before_switch(ruxi_fiber *from, ruxi_fiber *to)
{
#ifdef RUXI_ASAN
    __sanitizer_start_switch_fiber(&from->asan_fake_stack, to->stack_bottom, to->stack_size);
#else
    (void)from;
#endif
#ifdef RUXI_TSAN
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#else
    (void)to;
#endif
}

// Runs in the context that was just entered (self), which `from` left.
void ruxi_fiber_after_switch(ruxi_fiber *self, ruxi_fiber *from)
{
#ifdef RUXI_ASAN
    const void *bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, &bottom, &size);
    if (!from->map) {               // a thread's own stack: learn its bounds from the sanitizer
        from->stack_bottom = bottom;
        from->stack_size = size;
    }
#else
    (void)self;
    (void)from;
#endif
}
#endif

namespace {

void trampoline(ctx::transfer_t t)
{
    ruxi_fiber *from = static_cast<ruxi_fiber *>(t.data);
    ruxi_fiber *self = from->next;
    ruxi_fiber_after_switch(self, from);
    from->fctx = t.fctx;
    void (*entry)(void *) = self->entry;
    self->entry = nullptr;
    entry(self->arg);
    abort();                        // an entry function never returns
}

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

ctx::transfer_t ruxi_fiber_arrived(ctx::transfer_t t)
{
    ruxi_fiber *from = static_cast<ruxi_fiber *>(t.data);
    // read before `from` may be continued (and switch again) elsewhere
    ruxi_fiber *self = from->next;
    ruxi_fiber_after_switch(self, from);
    from->fctx = t.fctx;
    if (self->resumed)
        self->resumed(self);
    return t;
}

// A new fiber starts in trampoline through a plain jump: a function run on top of a fresh context
// would leave the entry's argument registers undefined.
void ruxi_fiber_first_switch(ruxi_fiber *from, ruxi_fiber *to)
{
    void *target = to->fctx;
    to->fctx = nullptr;
    ruxi_fiber_before_switch(from, to);
    ctx::jump_fcontext(target, from);
    // continued later through ruxi_fiber_arrived, which did the bookkeeping
}

extern "C" int ruxi_fiber_create(ruxi_fiber *f, size_t stack_size, void (*entry)(void *), void *arg)
{
    *f = ruxi_fiber{};
    size_t page = page_size();
    size_t usable = (stack_size + page - 1) / page * page;
    size_t map_size = usable + page;
    void *map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return errno;
    if (mprotect(map, page, PROT_NONE) != 0) {
        int err = errno;
        munmap(map, map_size);
        return err;
    }
    f->map = map;
    f->entry = entry;
    f->arg = arg;
    f->stack_bottom = static_cast<char *>(map) + page;
    f->stack_size = usable;
    f->fctx = ctx::make_fcontext(static_cast<char *>(map) + map_size, usable, trampoline);
#ifdef RUXI_TSAN
    f->tsan_fiber = __tsan_create_fiber(0);
#endif
    return 0;
}

extern "C" void ruxi_fiber_destroy(ruxi_fiber *f)
{
#ifdef RUXI_TSAN
    if (f->tsan_fiber)
        __tsan_destroy_fiber(f->tsan_fiber);
#endif
    if (f->map) {
#ifdef RUXI_ASAN
        // a fiber left mid-stack keeps its frames' red zones in the shadow; a later mapping at
        // the same address would inherit them
        __asan_unpoison_memory_region(f->stack_bottom, f->stack_size);
#endif
        munmap(f->map, f->stack_size + page_size());
    }
    *f = ruxi_fiber{};
}

extern "C" void ruxi_fiber_init_thread(ruxi_fiber *f)
{
    *f = ruxi_fiber{};
#ifdef RUXI_TSAN
    f->tsan_fiber = __tsan_get_current_fiber();
#endif
#ifdef RUXI_ASAN
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &addr, &size);
        f->stack_bottom = addr;
        f->stack_size = size;
        pthread_attr_destroy(&attr);
    }
#endif
}

extern "C" void ruxi_fiber_fini_thread(ruxi_fiber *f)
{
    *f = ruxi_fiber{};
}
