// The buffer queue: chunks of owned, referenced or shared memory in a ring whose head is the queue.
//
// Map of this file:
//   1. chunks and callbacks
//   2. adding
//   3. consuming and moving
//   4. looking
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "rux_io/bufqueue.h"
#include "rux_io/err.h"

namespace {

// ---- 1. chunks and callbacks ----

bufqueue_chunk *chunk_of(rux_cd_list *e) { return rux_container_of(e, bufqueue_chunk, links); }
// On an empty ring next is the queue's own head, so the result would be no chunk at all; callers
// check for an empty ring first. The same holds for last_chunk.
bufqueue_chunk *first_chunk(bufqueue *q) { return chunk_of(q->chunks.next); }
bufqueue_chunk *last_chunk(bufqueue *q) { return chunk_of(q->chunks.prev); }
bool is_shutdown(const bufqueue *q) { return q->flags & BUFQUEUE_SHUTDOWN; }

bufqueue_chunk *new_header(rux_malloc_item *item, const char *loc, int fatal)
{
    // A failed allocation ends in the invariant check whatever fatal says, so callers use the
    // result without a test. The zeroed header has room 0, which keeps later copies and formatted
    // text out of memory the queue merely points to.
    bufqueue_chunk *c = static_cast<bufqueue_chunk *>(__rux_malloc(item, loc, fatal, sizeof(bufqueue_chunk)));
    RUX_BUG_ON(!c);
    memset(c, 0, sizeof *c);
    rux_cd_list_init(&c->links);
    return c;
}

// A chunk with its data room in the same allocation.
bufqueue_chunk *alloc_buffer(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, uint32_t want)
{
    // min_chunk sets a floor that leaves spare room for later small additions: with min_chunk 4096
    // and want 100, the chunk gets 4096 bytes, and 3996 stay free once the caller has stored its
    // 100.
    uint32_t cap = want > q->min_chunk ? want : q->min_chunk;
    bufqueue_chunk *c = static_cast<bufqueue_chunk *>(__rux_malloc(item, loc, fatal, sizeof(bufqueue_chunk) + cap));
    RUX_BUG_ON(!c);
    memset(c, 0, sizeof *c);
    rux_cd_list_init(&c->links);
    // owned pointing at the chunk itself marks data that lives in the same allocation; free_buffer
    // then frees that memory once, not twice.
    c->owned = c;
    c->data = reinterpret_cast<char *>(c + 1);
    c->room = cap;
    return c;
}

// Unlinks and frees a chunk with whatever it holds: a shared buffer's reference is dropped, a
// separate heap buffer is freed. A chunk has at most one of the two. It leaves q->size alone, so
// the caller must already have taken the chunk's remaining bytes off it.
void free_buffer(bufqueue_chunk *c)
{
    rux_cd_list_del(&c->links);
    c->links.next = reinterpret_cast<rux_cd_list *>(0x112233);
    c->links.prev = reinterpret_cast<rux_cd_list *>(0x445566);
    RUX_BUG_ON(c->owned && c->sh);
    bufqueue_shbuf_put(c->sh);
    if (c->owned && c->owned != c)
        __rux_free(c->owned);
    __rux_free(c);
}

void notify_data_ready(bufqueue *q)
{
    // The callback runs once the bytes are linked and counted, so it may look at them or consume
    // them at once. Below the threshold nothing is called; the bytes are announced with a later
    // addition that reaches it.
    if (q->data_ready && q->size >= q->ready_threshold)
        q->data_ready(q);
}

void notify_write_space(bufqueue *q)
{
    // The comparison is strict: with low_wm 100, a removal that leaves 100 bytes stays silent and
    // one that leaves 99 calls back. A shut down queue takes no more data, so its writers are not
    // called from here.
    if (q->write_space && !is_shutdown(q) && q->size < q->low_wm)
        q->write_space(q);
}

void check_add(bufqueue *q, unsigned len)
{
    RUX_BUG_ON(is_shutdown(q));
    // The sum is made in 64 bits because size is a signed 32-bit count: 2147483640 queued plus 10
    // more would wrap to a negative size otherwise.
    RUX_BUG_ON(static_cast<uint64_t>(q->size) + len > INT_MAX);
}

// Keeps the rule that q->size is the sum of the chunks' len; c->len must be final before the call.
void append(bufqueue *q, bufqueue_chunk *c)
{
    rux_cd_list_add_tail(&q->chunks, &c->links);
    q->size += static_cast<int32_t>(c->len);
}

// Queues a chunk over bytes held elsewhere: owned is freed with it, sh is a reference it holds.
void put_header(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, const void *data, unsigned len,
                void *owned, shbuf *sh)
{
    bufqueue_chunk *c = new_header(item, loc, fatal);
    c->owned = owned;
    c->sh = sh;
    c->data = static_cast<char *>(const_cast<void *>(data));
    c->len = len;
    append(q, c);
    notify_data_ready(q);
}

// Removes len bytes from the head (the caller checked they are there), copying them to dst if given.
int consume(bufqueue *q, char *dst, int len)
{
    int done = 0;
    while (done < len && !rux_cd_list_empty(&q->chunks)) {
        bufqueue_chunk *c = first_chunk(q);
        // Takes the smaller of what the chunk holds and what is still wanted. With chunks of 10
        // and 5 bytes and len 12, the first is emptied and freed, then 2 bytes come off the
        // second, which keeps 3.
        uint32_t take = c->len < static_cast<uint32_t>(len - done) ? c->len : static_cast<uint32_t>(len - done);
        if (dst)
            memcpy(dst + done, c->data, take);
        // Only data moves forward; owned still holds the start of the allocation, which is what
        // must be freed. data + len stays the end of the bytes, so the spare room behind them
        // remains usable.
        c->data += take;
        c->len -= take;
        done += static_cast<int>(take);
        q->size -= static_cast<int32_t>(take);
        if (c->len == 0)
            free_buffer(c);
    }
    return done;
}

// Moves every chunk of src, in order, behind (tail) or in front of (head) dst's chunks.
void relink_all(bufqueue *dst, bufqueue *src, bool at_tail)
{
    if (rux_cd_list_empty(&src->chunks))
        return;
    RUX_BUG_ON(static_cast<uint64_t>(dst->size) + static_cast<uint64_t>(src->size) > INT_MAX);
    // Chunks change rings without copying, so pointers into their data stay valid. With at_tail
    // and an empty dst, prev is the ring head itself and both cases insert at the same place.
    rux_cd_list_splice_after(at_tail ? dst->chunks.prev : &dst->chunks, &src->chunks);
    dst->size += src->size;
    src->size = 0;
}

} // namespace

extern "C" {

RUX_API int bufqueue_init(bufqueue *q)
{
    memset(q, 0, sizeof *q);
    rux_cd_list_init(&q->chunks);
    // Both marks at INT_MAX mean no practical limit: the queue does not report itself full, and
    // removals call write_space if it is set. min_chunk stays 0 from the memset, so chunks are
    // made just as large as asked.
    q->high_wm = INT_MAX;
    q->low_wm = INT_MAX;
    q->ready_threshold = 1;
    return 0;
}

RUX_API void bufqueue_shutdown(bufqueue *q)
{
    if (is_shutdown(q))
        return;
    // The flag is set before the callbacks so that they see the end of the stream, and a repeated
    // or nested shutdown returns early. Both are called directly, past the threshold and the low
    // mark, since waiting readers and writers must learn of the end even when no bytes move.
    q->flags |= BUFQUEUE_SHUTDOWN;
    if (q->data_ready)
        q->data_ready(q);
    if (q->write_space)
        q->write_space(q);
}

// ---- 2. adding ----

RUX_API void __bufqueue_put(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, void *buf, unsigned len)
{
    check_add(q, len);
    if (len == 0) {
        // The queue owns buf from the call on, so an empty one is freed here instead of being
        // queued; the caller must not touch it afterwards in either case.
        __rux_free(buf);
        return;
    }
    put_header(item, loc, fatal, q, buf, len, buf, nullptr);
}

RUX_API void __bufqueue_put_copy(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, const void *data,
                                 unsigned len)
{
    check_add(q, len);
    if (len == 0)
        return;
    const char *src = static_cast<const char *>(data);
    if (!rux_cd_list_empty(&q->chunks)) {
        bufqueue_chunk *last = last_chunk(q);
        // Fills the spare room of the last chunk first. With 30 bytes free there and len 100, 30
        // are copied behind its data and 70 go into a new chunk.
        uint32_t n = last->room < len ? last->room : len;
        if (n) {
            memcpy(last->data + last->len, src, n);
            last->len += n;
            last->room -= n;
            q->size += static_cast<int32_t>(n);
            src += n;
            len -= n;
        }
    }
    if (len) {
        bufqueue_chunk *c = alloc_buffer(item, loc, fatal, q, len);
        memcpy(c->data, src, len);
        c->len = len;
        c->room -= len;
        append(q, c);
    }
    notify_data_ready(q);
}

RUX_API void __bufqueue_put_reference(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q,
                                      const void *data, unsigned len)
{
    check_add(q, len);
    if (len == 0)
        return;
    // With neither owned nor sh set, nothing keeps the bytes alive: the caller must leave them in
    // place and unchanged until they are consumed or __bufqueue_copy_referenced has replaced them.
    put_header(item, loc, fatal, q, data, len, nullptr, nullptr);
}

RUX_API void __bufqueue_put_shbuf(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, shbuf *sh,
                                  const void *data, unsigned len)
{
    check_add(q, len);
    const char *p = static_cast<const char *>(data);
    const char *base = static_cast<const char *>(sh->buf);
    RUX_BUG_ON(p < base || p + len > base + sh->size);
    if (len == 0)
        return;
    // The chunk holds a reference of its own, dropped when it is freed; the caller keeps its
    // reference and still has to put it.
    put_header(item, loc, fatal, q, p, len, nullptr, bufqueue_shbuf_get(sh));
}

RUX_API int __bufqueue_vprintf(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, const char *fmt,
                               va_list ap)
{
    va_list measure;
    // Formatting uses up an argument list, and the text is formatted twice, so the measuring pass
    // works on a copy.
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    RUX_BUG_ON(n < 0);
    RUX_BUG_ON(static_cast<uint64_t>(q->size) + static_cast<uint64_t>(n) > INT_MAX);
    // No text, no chunk: an empty chunk would end peeking and iteration early.
    if (n == 0)
        return 0;
    bufqueue_chunk *c = rux_cd_list_empty(&q->chunks) ? nullptr : last_chunk(q);
    // The extra byte is for the terminating NUL. Unlike copied data, text is not split: when the
    // last chunk cannot hold all of it, a new chunk is added and the old spare room stays unused.
    if (!c || c->room < static_cast<uint32_t>(n) + 1) {
        c = alloc_buffer(item, loc, fatal, q, static_cast<uint32_t>(n) + 1);
        rux_cd_list_add_tail(&q->chunks, &c->links);
    }
    int again = vsnprintf(c->data + c->len, c->room, fmt, ap);
    RUX_BUG_ON(again != n);
    // The NUL is not counted in len or size and lies in the spare room, where the next addition
    // overwrites it. For "hello" in a new chunk of 6 bytes, len becomes 5 and room 1.
    c->len += static_cast<uint32_t>(n);
    c->room -= static_cast<uint32_t>(n);
    q->size += n;
    return n;
}

RUX_API int __bufqueue_printf(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = __bufqueue_vprintf(item, loc, fatal, q, fmt, ap);
    va_end(ap);
    return n;
}

// Replaces each chunk that merely points at the caller's memory with a copy of its bytes, after
// which that memory may be changed or freed. Order and q->size stay the same, so no callback is
// due.
RUX_API void __bufqueue_copy_referenced(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q)
{
    for (rux_cd_list *e = q->chunks.next; e != &q->chunks; e = e->next) {
        bufqueue_chunk *c = chunk_of(e);
        if (c->owned || c->sh)
            continue;
        bufqueue_chunk *copy = alloc_buffer(item, loc, fatal, q, c->len);
        memcpy(copy->data, c->data, c->len);
        copy->len = c->len;
        copy->room -= c->len;
        // the copy takes the reference's place in the ring
        copy->links.next = c->links.next;
        copy->links.prev = c->links.prev;
        c->links.prev->next = &copy->links;
        c->links.next->prev = &copy->links;
        // The neighbours already point at the copy. Making the old chunk's links point to itself
        // keeps the unlinking in free_buffer from joining those neighbours and dropping the copy
        // from the ring.
        rux_cd_list_init(&c->links);
        free_buffer(c);
        e = &copy->links;
    }
}

RUX_API shbuf *__bufqueue_shbuf_alloc(rux_malloc_item *item, const char *loc, int fatal, void *buf, int size)
{
    RUX_BUG_ON(size < 0);                     // its end would lie before its start
    shbuf *sh = static_cast<shbuf *>(__rux_malloc(item, loc, fatal, sizeof(shbuf)));
    if (!sh)
        return nullptr;
    sh->buf = buf;
    // This first reference is the caller's; buf is released when it and those of the chunks are
    // all put.
    sh->refs = 1;
    sh->size = size;
    rux_cd_list_init(&sh->list);
    sh->free_cb = nullptr;
    return sh;
}

RUX_API shbuf *bufqueue_shbuf_get(shbuf *sh)
{
    sh->refs++;
    return sh;
}

RUX_API void bufqueue_shbuf_put(shbuf *sh)
{
    if (!sh || --sh->refs > 0)
        return;
    if (sh->free_cb) {
        // With free_cb set, neither buf nor sh is freed here, so the callback has charge of both.
        // Without it, buf must come from the allocator that __rux_free serves.
        sh->free_cb(sh);
    } else {
        __rux_free(sh->buf);
        __rux_free(sh);
    }
}

// ---- 3. consuming and moving ----

RUX_API int bufqueue_get_copy(bufqueue *q, void *dst, int len)
{
    // A negative len counts as 0, and a short queue gives what it has, so the result can be below
    // len. bufqueue_drain, in contrast, insists on the exact length.
    int n = consume(q, static_cast<char *>(dst), len < 0 ? 0 : len);
    notify_write_space(q);
    return n;
}

RUX_API void bufqueue_drain(bufqueue *q, int len)
{
    RUX_BUG_ON(len < 0 || len > q->size);
    consume(q, nullptr, len);
    notify_write_space(q);
}

RUX_API void bufqueue_clear(bufqueue *q)
{
    while (!rux_cd_list_empty(&q->chunks)) {
        bufqueue_chunk *c = first_chunk(q);
        q->size -= static_cast<int32_t>(c->len);
        free_buffer(c);
    }
    // A remainder here means that size and the chunks' len had drifted apart somewhere earlier.
    RUX_BUG_ON(q->size != 0);
    notify_write_space(q);
}

RUX_API void bufqueue_get_shbuf(bufqueue *q, shbuf **out, void **data, int len)
{
    *out = nullptr;
    *data = nullptr;
    if (!rux_cd_list_empty(&q->chunks)) {
        bufqueue_chunk *c = first_chunk(q);
        // The bytes must lie in the first chunk alone and in a shared buffer; otherwise both
        // outputs stay NULL and nothing is consumed. The output's reference is taken before
        // consume, which may free the chunk and drop what was the last one.
        if (c->sh && len >= 0 && c->len >= static_cast<uint32_t>(len)) {
            *out = bufqueue_shbuf_get(c->sh);
            *data = c->data;
            consume(q, nullptr, len);
        }
    }
    notify_write_space(q);
}

RUX_API int __bufqueue_move(rux_malloc_item *item, const char *loc, int fatal, bufqueue *dst, bufqueue *src,
                            unsigned len)
{
    RUX_BUG_ON(is_shutdown(dst));
    int moved;
    // When all of src is wanted, the ring is relinked in one go; a len past its size moves what is
    // there.
    if (len >= static_cast<unsigned>(src->size)) {
        moved = src->size;
        relink_all(dst, src, true);
    } else {
        RUX_BUG_ON(static_cast<uint64_t>(dst->size) + len > INT_MAX);
        uint32_t left = len;
        while (left) {
            bufqueue_chunk *c = first_chunk(src);
            // Whole chunks move with their ownership, uncopied. For chunks of 10 and 10 bytes and
            // len 15, the first is relinked, 5 bytes of the second are copied, and src keeps the
            // other 5.
            if (c->len <= left) {
                rux_cd_list_del(&c->links);
                src->size -= static_cast<int32_t>(c->len);
                left -= c->len;
                append(dst, c);
            } else {
                // a chunk taken in part: the taken bytes are copied into a chunk of dst
                bufqueue_chunk *part = alloc_buffer(item, loc, fatal, dst, left);
                memcpy(part->data, c->data, left);
                part->len = left;
                part->room -= left;
                c->data += left;
                c->len -= left;
                src->size -= static_cast<int32_t>(left);
                append(dst, part);
                left = 0;
            }
        }
        moved = static_cast<int>(len);
    }
    notify_data_ready(dst);
    notify_write_space(src);
    return moved;
}

RUX_API void bufqueue_splice_head(bufqueue *src, bufqueue *dst)
{
    RUX_BUG_ON(is_shutdown(dst));
    relink_all(dst, src, false);
    notify_data_ready(dst);
    notify_write_space(src);
}

// Takes the source first, unlike __bufqueue_move. A shutdown of src passes on to dst, and only
// after the bytes have moved, because a shut down dst accepts none.
RUX_API void bufqueue_splice_tail(bufqueue *src, bufqueue *dst)
{
    RUX_BUG_ON(is_shutdown(dst));
    relink_all(dst, src, true);
    notify_data_ready(dst);
    notify_write_space(src);
    if (is_shutdown(src))
        bufqueue_shutdown(dst);
}

// ---- 4. looking ----

RUX_API int bufqueue_peek(bufqueue *q, void **data)
{
    if (rux_cd_list_empty(&q->chunks)) {
        *data = nullptr;
        return 0;
    }
    bufqueue_chunk *c = first_chunk(q);
    *data = c->data;
    return static_cast<int>(c->len);
}

RUX_API int bufqueue_peek_at(bufqueue *q, int offset, void **data, bufqueue_chunk **next)
{
    RUX_BUG_ON(offset < 0);
    for (rux_cd_list *e = q->chunks.next; e != &q->chunks; e = e->next) {
        bufqueue_chunk *c = chunk_of(e);
        // With chunks of 10 and 5 bytes, offset 12 becomes 2 in the second chunk, and the result
        // is the 3 bytes from there to that chunk's end, not to the queue's.
        if (offset < static_cast<int>(c->len)) {
            *data = c->data + offset;
            if (next)
                *next = chunk_of(e->next);
            return static_cast<int>(c->len) - offset;
        }
        offset -= static_cast<int>(c->len);
    }
    *data = nullptr;
    if (next)
        *next = chunk_of(&q->chunks);
    return 0;
}

RUX_API int bufqueue_peek_next(bufqueue *q, void **data, bufqueue_chunk **iter)
{
    // A NULL *iter starts at the first chunk. The iterator names the chunk to visit next, so that
    // chunk must not be consumed between calls. At the end it stays on the ring head, and further
    // calls give 0 again.
    rux_cd_list *e = *iter ? &(*iter)->links : q->chunks.next;
    if (e == &q->chunks) {
        *data = nullptr;
        *iter = chunk_of(&q->chunks);
        return 0;
    }
    bufqueue_chunk *c = chunk_of(e);
    *data = c->data;
    *iter = chunk_of(e->next);
    return static_cast<int>(c->len);
}

RUX_API int bufqueue_peek_range(bufqueue *q, int offset, int len, void *dst)
{
    RUX_BUG_ON(offset < 0);
    int copied = 0;
    char *out = static_cast<char *>(dst);
    for (rux_cd_list *e = q->chunks.next; e != &q->chunks && copied < len; e = e->next) {
        bufqueue_chunk *c = chunk_of(e);
        if (offset >= static_cast<int>(c->len)) {
            offset -= static_cast<int>(c->len);
            continue;
        }
        int n = static_cast<int>(c->len) - offset;
        if (n > len - copied)
            n = len - copied;
        memcpy(out + copied, c->data + offset, static_cast<size_t>(n));
        copied += n;
        // Only the first chunk copied from is entered in its middle. With chunks of 10 and 5
        // bytes, offset 8 and len 4, 2 bytes come from each; a range past the end gives a smaller
        // count.
        offset = 0;
    }
    return copied;
}

RUX_API void bufqueue_peek_shbuf(bufqueue *q, shbuf **out, void **data, unsigned len)
{
    RUX_BUG_ON(rux_cd_list_empty(&q->chunks) || static_cast<unsigned>(q->size) < len);
    *out = nullptr;
    *data = nullptr;
    bufqueue_chunk *c = first_chunk(q);
    // On success the caller gets a reference it must put, while the bytes stay queued. Both
    // outputs stay NULL when the first chunk is not shared or is shorter than len.
    if (c->sh && c->len >= len) {
        *out = bufqueue_shbuf_get(c->sh);
        *data = c->data;
    }
}

RUX_API int bufqueue_get_size(const bufqueue *q) { return q->size; }
RUX_API int bufqueue_empty(const bufqueue *q) { return q->size == 0; }
// Advisory: the functions that add data do not look at high_wm, so a writer has to ask here before
// adding.
RUX_API int bufqueue_no_space(const bufqueue *q) { return q->size >= q->high_wm; }

} // extern "C"
