// The in-process pipe: coroutines of one loop pass bytes through a buffer queue, waiting by
// yielding while it is empty or full.
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "loop_internal.h"
#include "rux_io/context.h"
#include "rux_io/err.h"
#include "rux_io/malloc.h"
#include "rux_io/upipe.h"

namespace {

// Passes bytes between coroutines through a bufqueue, with a rux_upipe as the handle on one or
// both of its sides. The queue's user field points back to that end, and its data_ready and
// write_space callbacks wake the coroutines waiting there. Reads wait for bytes and writes for
// room, and both test the queue again after each wake-up. A created pipe is one object shared by
// reader and writer and owns its queue, while an attached end covers one side of a queue it does
// not free. No lock guards this state, so it relies on staying within one loop.
constexpr int kWouldBlock = -10035;
constexpr int kShutdown = -10058;
constexpr int kInvalid = -87;

rux_upipe *end_of(bufqueue *q) { return static_cast<rux_upipe *>(q->user); }

void wake_readers(bufqueue *q) { rux_co_waitqueue_wakeup_all(&end_of(q)->readers); }
void wake_writers(bufqueue *q) { rux_co_waitqueue_wakeup_all(&end_of(q)->writers); }

bool shut(const rux_upipe *end) { return end->q->flags & BUFQUEUE_SHUTDOWN; }
bool full(const rux_upipe *end) { return end->q->size >= end->q->high_wm; }

// Waits until the queue holds at least need bytes: 1 when it does, 0 at the end
// of the stream, a negative error otherwise.
int wait_data(rux_upipe *end, unsigned need, int flags, int *timeout_ms)
{
    // All waiting readers are woken together, so another one may have taken the bytes. With need
    // 1, bytes still queued at a shutdown are served before the end is reported.
    while (static_cast<unsigned>(end->q->size) < need) {
        if (shut(end))
            return 0;
        if (flags & RUX_UPIPE_NOWAIT)
            return kWouldBlock;
        int r = rux_co_io_wait_cancellable_wq(&end->readers, timeout_ms);
        if (r < 0)
            return r;
    }
    return 1;
}

// Waits until the queue is below its mark: 0 when it is, a negative error otherwise.
int wait_room(rux_upipe *end, int flags, int *timeout_ms)
{
    while (full(end)) {
        if (shut(end))
            return kShutdown;
        if (flags & RUX_UPIPE_NOWAIT)
            return kWouldBlock;
        int r = rux_co_io_wait_cancellable_wq(&end->writers, timeout_ms);
        if (r < 0)
            return r;
    }
    // With room in the queue the loop body does not run, so the shutdown has to be tested here
    // too.
    return shut(end) ? kShutdown : 0;
}

// Runs at the last close of a created pipe, which allocated the queue itself and so frees it.
void close_created(rux_upipe *end)
{
    bufqueue_clear(end->q);
    rux_free(end->q);
}

void close_read_end(rux_upipe *end)
{
    bufqueue *q = end->q;
    // The end is freed right after this while the queue lives on, so the queue must lose its
    // pointers to it. A null user also lets a new end attach.
    q->data_ready = nullptr;
    q->user = nullptr;
    if (end->flags & RUX_UPIPE_TAKEDOWN) {
        bufqueue_clear(q);
        bufqueue_shutdown(q);
    }
}

void close_write_end(rux_upipe *end)
{
    bufqueue *q = end->q;
    q->write_space = nullptr;
    q->user = nullptr;
    // Queued bytes are kept, unlike in close_read_end, so the reader can drain them before it sees
    // the end.
    if (end->flags & RUX_UPIPE_TAKEDOWN)
        bufqueue_shutdown(q);
}

rux_upipe *new_end(bufqueue *q, uint32_t flags, int32_t refs)
{
    rux_upipe *end = static_cast<rux_upipe *>(rux_zmalloc(sizeof(rux_upipe)));
    end->owner = ruxi_current_loop();
    end->q = q;
    end->flags = flags;
    end->refs = refs;
    rux_co_waitqueue_init(&end->readers);
    rux_co_waitqueue_init(&end->writers);
    q->user = end;
    return end;
}

} // namespace

extern "C" {

RUX_API rux_upipe *rux_upipe_create(int capacity)
{
    RUX_BUG_ON(capacity < 0);
    bufqueue *q = static_cast<bufqueue *>(rux_malloc(sizeof(bufqueue)));
    bufqueue_init(q);
    q->high_wm = capacity;
    q->low_wm = capacity;
    // Two references, because reader and writer share this end and each closes it once.
    rux_upipe *end = new_end(q, RUX_UPIPE_READ | RUX_UPIPE_WRITE | RUX_UPIPE_TAKEDOWN, 2);
    q->data_ready = wake_readers;
    q->write_space = wake_writers;
    end->close_op = close_created;
    return end;
}

RUX_API rux_upipe *rux_upipe_attach(bufqueue *q, int flags)
{
    bool read_end = flags & RUX_UPIPE_READ, write_end = flags & RUX_UPIPE_WRITE;
    RUX_BUG_ON(q->user != nullptr);
    // Equal when both flags or neither are set: an attached end has exactly one side.
    RUX_BUG_ON(read_end == write_end);
    RUX_BUG_ON(read_end && q->data_ready);
    RUX_BUG_ON(write_end && q->write_space);
    rux_upipe *end = new_end(q, static_cast<uint32_t>(flags), 1);
    if (read_end) {
        q->data_ready = wake_readers;
        end->close_op = close_read_end;
    } else {
        q->write_space = wake_writers;
        end->close_op = close_write_end;
    }
    return end;
}

RUX_API void rux_upipe_close(rux_upipe *end)
{
    if (!end)
        return;
    RUX_BUG_ON(end->refs <= 0);
    // A created pipe goes from 2 to 1 on its first close and is only shut down; an attached end
    // goes from 1 to 0 and is freed at once.
    if (--end->refs == 1) {
        bufqueue_shutdown(end->q);           // the other side sees the end of the stream
        return;
    }
    if (end->refs == 0) {
        end->close_op(end);
        memset(end, 0x55, sizeof *end);
        rux_free(end);
    }
}

RUX_API int rux_upipe_is_shutdown(rux_upipe *end) { return shut(end) ? 1 : 0; }

RUX_API int rux_co_upipe_read(rux_upipe *end, void *buf, unsigned len, int flags, int *timeout_ms)
{
    RUX_BUG_ON(!(end->flags & RUX_UPIPE_READ));
    if ((flags & RUX_UPIPE_NOWAIT) && (flags & RUX_UPIPE_WAITALL))
        return kInvalid;
    // Writers stop at the capacity, so a whole length past it might never come.
    if ((flags & RUX_UPIPE_WAITALL) && len > static_cast<unsigned>(end->q->low_wm))
        return kInvalid;
    // The copy length and the return value are int, so a len of 3000000000 is cut to 2147483647.
    len = std::min(len, static_cast<unsigned>(INT_MAX));
    if (len == 0)
        return 0;
    // Without RUX_UPIPE_WAITALL one byte is enough: 30 queued bytes end the wait of a read of 100.
    int r = wait_data(end, (flags & RUX_UPIPE_WAITALL) ? len : 1, flags, timeout_ms);
    if (r <= 0)
        return r;
    return bufqueue_get_copy(end->q, buf, static_cast<int>(len));
}

RUX_API int rux_co_upipe_read_bq(rux_upipe *end, bufqueue *dst, int len, int flags, int *timeout_ms)
{
    RUX_BUG_ON(!(end->flags & RUX_UPIPE_READ) || len < 0);
    if (len == 0)
        return 0;
    int r = wait_data(end, 1, flags, timeout_ms);
    if (r <= 0)
        return r;
    return bufqueue_move(dst, end->q, static_cast<unsigned>(len));
}

RUX_API int rux_co_upipe_write(rux_upipe *end, void *buf, unsigned len, int flags, int *timeout_ms)
{
    RUX_BUG_ON(!(end->flags & RUX_UPIPE_WRITE));
    if (len == 0)
        return 0;
    // The mark is tested only before the write: with a mark of 4096 and 4095 bytes queued, a write
    // of 1000 passes and leaves 5095.
    int r = wait_room(end, flags, timeout_ms);
    if (r < 0)
        return r;
    // a write that finds room adds all of its bytes, even past the mark
    if (flags & RUX_UPIPE_GIFT)
        bufqueue_put(end->q, buf, len);
    else
        bufqueue_put_copy(end->q, buf, len);
    return static_cast<int>(len);
}

RUX_API int rux_co_upipe_write_bq(rux_upipe *end, bufqueue *src, int len, int flags, int *timeout_ms)
{
    RUX_BUG_ON(!(end->flags & RUX_UPIPE_WRITE) || len < 0);
    int r = wait_room(end, flags, timeout_ms);
    if (r < 0)
        return r;
    return bufqueue_move(end->q, src, static_cast<unsigned>(len));
}

RUX_API int rux_co_upipe_move(rux_upipe *to, rux_upipe *from, int len, int flags, int *timeout_ms)
{
    RUX_BUG_ON(!(from->flags & RUX_UPIPE_READ) || !(to->flags & RUX_UPIPE_WRITE));
    // The calling coroutine may wait on either pipe, so both must belong to the same loop.
    RUX_BUG_ON(to->owner != from->owner);
    if (len == 0)
        return 0;
    while (from->q->size == 0 || full(to)) {
        // The source counts as ended only once it is empty. This test comes first, so with both
        // pipes shut and nothing left the result is 0, not an error.
        if (from->q->size == 0 && shut(from))
            return 0;
        if (shut(to))
            return kShutdown;
        if (flags & RUX_UPIPE_NOWAIT)
            return kWouldBlock;
        // Each round waits for one thing, data before room; the loop then tests both again, as
        // either may have changed meanwhile.
        rux_co_waitqueue *wq = from->q->size == 0 ? &from->readers : &to->writers;
        int r = rux_co_io_wait_cancellable_wq(wq, timeout_ms);
        if (r < 0)
            return r;
    }
    // Catches a target that is shut but has room, which the loop lets through when the source has
    // data.
    if (shut(to))
        return kShutdown;
    return bufqueue_move(to->q, from->q, static_cast<unsigned>(len));
}

} // extern "C"
