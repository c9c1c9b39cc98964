// The buffer queue: chunk kinds, water marks and callbacks, moving and splicing, shared buffers,
// looking without consuming, misuse.
#include <gtest/gtest.h>
#include <limits.h>

#include <string.h>

#include <string>

#include "rux_io.h"

namespace {

// Checks of the queue through a fixture that ties a queue's life to a scope. The constructor
// stores the fixture's own address in q.user, where the callbacks set by watch() find their
// counters, so a fixture must not be copied or moved. Callbacks are counted from watch() on.
// Contents are compared through all(), which peeks and so leaves the queue as it was for the next
// step.
struct Q {
    bufqueue q;
    int ready = 0;
    int space = 0;
    Q()
    {
        bufqueue_init(&q);
        q.user = this;
    }
    ~Q() { bufqueue_clear(&q); }
    void watch()
    {
        // A lambda without captures converts to a plain function pointer, so the counter has to be
        // reached through b->user.
        q.data_ready = [](bufqueue *b) { static_cast<Q *>(b->user)->ready++; };
        q.write_space = [](bufqueue *b) { static_cast<Q *>(b->user)->space++; };
    }
    std::string all()
    {
        std::string s(static_cast<size_t>(bufqueue_get_size(&q)), '\0');
        bufqueue_peek_range(&q, 0, static_cast<int>(s.size()), s.data());
        return s;
    }
};

TEST(Bufqueue, ANewQueueIsEmpty)
{
    Q a;
    // Starts out non-null, so the check for nullptr below proves that the peek wrote it.
    void *data = &a;
    EXPECT_EQ(bufqueue_get_size(&a.q), 0);
    EXPECT_TRUE(bufqueue_empty(&a.q));
    EXPECT_FALSE(bufqueue_no_space(&a.q));
    EXPECT_EQ(bufqueue_peek(&a.q, &data), 0);
    EXPECT_EQ(data, nullptr);
}

TEST(Bufqueue, AddingRunsDataReadyAndConsumingRunsWriteSpace)
{
    Q a;
    a.watch();
    a.q.low_wm = 4;
    bufqueue_put_copy(&a.q, "x", 1);
    EXPECT_EQ(a.ready, 1);
    bufqueue_put_copy(&a.q, "", 0);              // nothing added: no callback
    EXPECT_EQ(a.ready, 1);
    bufqueue_put_reference(&a.q, "hello", 5);
    // bufqueue_put takes this block over, which is why it comes from rux_malloc and is not freed
    // here.
    char *heap = static_cast<char *>(rux_malloc(3));
    memcpy(heap, "abc", 3);
    bufqueue_put(&a.q, heap, 3);
    // One call each for the copy, the reference and the heap block; the empty copy added none.
    EXPECT_EQ(a.ready, 3);
    EXPECT_EQ(a.all(), "xhelloabc");
    char out[4];
    EXPECT_EQ(bufqueue_get_copy(&a.q, out, 4), 4);
    EXPECT_EQ(a.space, 0);                        // 5 left: not below the low mark
    // 9 bytes went in and 4 came out; draining 2 of the remaining 5 leaves 3, which is below the
    // mark of 4, so write_space runs for the first time.
    bufqueue_drain(&a.q, 2);
    EXPECT_EQ(a.space, 1);
    EXPECT_EQ(a.all(), "abc");
}

TEST(Bufqueue, SmallCopiesShareTheLastChunksRoom)
{
    Q a;
    // Ten copies of 10 bytes plus the 4 printed make 104: 64 fill the first chunk and 40 go to the
    // second. The seventh copy is split, 4 bytes in the first chunk and 6 in the second.
    a.q.min_chunk = 64;
    for (int i = 0; i < 10; i++)
        bufqueue_put_copy(&a.q, "0123456789", 10);
    EXPECT_EQ(bufqueue_printf(&a.q, "<%d>", 42), 4);
    // A null iterator starts the walk at the first chunk; a result of 0 ends it.
    bufqueue_chunk *it = nullptr;
    void *data;
    int chunks = 0;
    while (bufqueue_peek_next(&a.q, &data, &it) > 0)
        chunks++;
    EXPECT_EQ(chunks, 2);                         // 64 + the rest
    EXPECT_EQ(a.all().substr(100), "<42>");
}

TEST(Bufqueue, MovingPartOfAChunkCopiesOnlyThatPart)
{
    Q src, dst;
    bufqueue_put_copy(&src.q, "0123456789abcdef", 16);
    EXPECT_EQ(bufqueue_move(&dst.q, &src.q, 10), 10);
    EXPECT_EQ(src.all(), "abcdef");
    EXPECT_EQ(dst.all(), "0123456789");
    void *d;
    EXPECT_EQ(bufqueue_peek(&src.q, &d), 6);
    EXPECT_EQ(bufqueue_peek(&dst.q, &d), 10);
    // Asking for more than the source holds is allowed: the result is the number of bytes moved,
    // here 6.
    EXPECT_EQ(bufqueue_move(&dst.q, &src.q, 100), 6);   // the rest is relinked whole
    EXPECT_TRUE(bufqueue_empty(&src.q));
    EXPECT_EQ(dst.all(), "0123456789abcdef");
}

TEST(Bufqueue, SplicingKeepsOrderAndCarriesTheShutdown)
{
    Q a, b;
    bufqueue_put_copy(&a.q, "head", 4);
    bufqueue_put_copy(&b.q, "tail", 4);
    // Puts the content of the first queue in front of the second's and leaves the first empty, so
    // a can be filled again below.
    bufqueue_splice_head(&a.q, &b.q);
    EXPECT_EQ(b.all(), "headtail");
    Q c;
    c.watch();
    bufqueue_put_copy(&a.q, "more", 4);
    bufqueue_shutdown(&a.q);
    bufqueue_splice_tail(&a.q, &c.q);
    EXPECT_EQ(c.all(), "more");
    EXPECT_TRUE(c.q.flags & BUFQUEUE_SHUTDOWN);
    EXPECT_EQ(c.ready, 2);                        // the data, then the shutdown
    // Nothing was consumed from c, so this one call comes from the shutdown, which wakes writers
    // as well as readers.
    EXPECT_EQ(c.space, 1);
    bufqueue_shutdown(&c.q);                      // once only
    EXPECT_EQ(c.ready, 2);
    EXPECT_EQ(c.space, 1);
}

TEST(Bufqueue, ASharedBufferLivesUntilItsLastReference)
{
    static int freed;
    // The counter is static so that the captureless free_cb can reach it, and is reset here so
    // that a repeated run starts from zero.
    freed = 0;
    char *mem = static_cast<char *>(rux_malloc(32));
    memcpy(mem, "shared-bytes-for-two-queues.....", 32);
    shbuf *sh = bufqueue_shbuf_alloc(mem, 32);
    // The callback frees both the bytes and the shbuf itself, so neither may be touched after the
    // last reference is put.
    sh->free_cb = [](shbuf *s) {
        freed++;
        rux_free(s->buf);
        rux_free(s);
    };
    Q a;
    // Each put from the shared buffer holds its own reference. The two ranges are "shared" and,
    // past the dash at offset 6, "bytes".
    bufqueue_put_shbuf(&a.q, sh, mem, 6);
    bufqueue_put_shbuf(&a.q, sh, mem + 7, 5);
    shbuf *got;
    void *data;
    // A successful peek also hands out a reference, which the caller must put back, or the buffer
    // would never be freed.
    bufqueue_peek_shbuf(&a.q, &got, &data, 4);
    EXPECT_EQ(got, sh);
    bufqueue_shbuf_put(got);
    bufqueue_get_shbuf(&a.q, &got, &data, 6);
    EXPECT_EQ(got, sh);
    EXPECT_EQ(std::string(static_cast<char *>(data), 6), "shared");
    bufqueue_shbuf_put(got);
    bufqueue_drain(&a.q, 5);
    EXPECT_EQ(freed, 0);                          // the creator still holds it
    bufqueue_shbuf_put(sh);
    EXPECT_EQ(freed, 1);
    // a copied first chunk hands out nothing
    bufqueue_put_copy(&a.q, "copy", 4);
    // The null result comes with nothing consumed: all 4 bytes are still queued.
    bufqueue_get_shbuf(&a.q, &got, &data, 2);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(bufqueue_get_size(&a.q), 4);
}

TEST(Bufqueue, ReferencesBecomeCopiesOnRequest)
{
    Q a;
    char mem[] = "caller";
    bufqueue_put_copy(&a.q, "<", 1);
    bufqueue_put_reference(&a.q, mem, 6);
    bufqueue_put_copy(&a.q, ">", 1);
    bufqueue_copy_referenced(&a.q);
    // Overwriting the caller's memory shows whether the queue still points to it.
    memset(mem, 'X', 6);
    EXPECT_EQ(a.all(), "<caller>");
}

TEST(Bufqueue, LookingWithoutConsuming)
{
    Q a;
    bufqueue_put_copy(&a.q, "abc", 3);
    bufqueue_put_reference(&a.q, "defg", 4);
    void *data;
    bufqueue_chunk *next;
    // "abc" covers offsets 0 to 2 and "defg" 3 to 6, so offset 4 is the 'e' with 3 bytes left in
    // its chunk.
    EXPECT_EQ(bufqueue_peek_at(&a.q, 4, &data, &next), 3);
    EXPECT_EQ(*static_cast<char *>(data), 'e');
    EXPECT_EQ(bufqueue_peek_at(&a.q, 7, &data, &next), 0);
    EXPECT_EQ(data, nullptr);
    // At the end of the data, next is the list head itself and not null, so a walk must compare
    // against the head.
    EXPECT_EQ(reinterpret_cast<void *>(next), static_cast<void *>(&a.q.chunks));
    char out[8] = {};
    // Ten bytes are asked for at offset 2 of 7, so 5 are copied; the zeroed array ends the string.
    EXPECT_EQ(bufqueue_peek_range(&a.q, 2, 10, out), 5);
    EXPECT_STREQ(out, "cdefg");
    EXPECT_EQ(bufqueue_get_size(&a.q), 7);
}

TEST(Bufqueue, EmptyTextAddsNoChunk)
{
    for (int fill : {0, 1}) {
        Q a;
        if (fill)
            bufqueue_put_copy(&a.q, "ab", 2);
        EXPECT_EQ(bufqueue_printf(&a.q, "%s", ""), 0);
        EXPECT_EQ(bufqueue_printf(&a.q, "xyz"), 3);
        void *data;
        // An empty chunk left by the first printf would show here as 0 in the empty queue, and
        // would end the walk below early, leaving seen short of the size.
        EXPECT_EQ(bufqueue_peek(&a.q, &data), fill ? 2 : 3);
        int seen = 0;
        bufqueue_chunk *it = nullptr;
        for (int n; (n = bufqueue_peek_next(&a.q, &data, &it)) > 0;)
            seen += n;
        EXPECT_EQ(seen, bufqueue_get_size(&a.q));
        EXPECT_EQ(a.all(), fill ? "abxyz" : "xyz");
    }
}

TEST(Bufqueue, MisuseIsAnInvariantFailure)
{
    // Each statement runs in a child process and builds its own queue there, so the abort leaves
    // this process untouched. Here data is added after the shutdown.
    EXPECT_DEATH(
        {
            Q a;
            bufqueue_shutdown(&a.q);
            bufqueue_put_copy(&a.q, "x", 1);
        },
        "BUG");
    EXPECT_DEATH(
        {
            Q a;
            bufqueue_put_copy(&a.q, "x", 1);
            bufqueue_drain(&a.q, 2);
        },
        "BUG");
    void *data;
    char out[4];
    EXPECT_DEATH(
        {
            Q a;
            bufqueue_put_copy(&a.q, "abc", 3);
            bufqueue_peek_at(&a.q, -1, &data, nullptr);
        },
        "BUG");
    EXPECT_DEATH(
        {
            Q a;
            bufqueue_put_copy(&a.q, "abc", 3);
            bufqueue_peek_range(&a.q, -2, 2, out);
        },
        "BUG");
    // a shared buffer's size bounds every range put from it: a negative one is no size
    static char block[8];
    // INT_MIN has no positive counterpart, so it is tried beside -1.
    for (int size : {-1, INT_MIN})
        EXPECT_DEATH(bufqueue_shbuf_alloc(block, size), "BUG") << size;
}

} // namespace
