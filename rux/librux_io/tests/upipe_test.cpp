// The in-process pipe: capacity and waiting, end of stream, time-outs and cancellation, attached
// queues and moves between pipes.
#include "loop_fixture.h"

#include <limits.h>
#include <string.h>

#include <string>

namespace {

using ruxtest::Loop;
using Body = std::function<int(rux_co *)>;

TEST(Upipe, AWriteFindingRoomAddsEverythingAndTheNextOneWaits)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_upipe *p = rux_upipe_create(4);
        EXPECT_EQ(rux_co_upipe_write(p, (void *)"0123456789", 10, 0, nullptr), 10);
        EXPECT_EQ(rux_co_upipe_write(p, (void *)"x", 1, RUX_UPIPE_NOWAIT, nullptr), -10035);
        int wrote = 0;
        Body writer = [&](rux_co *) {
            wrote = rux_co_upipe_write(p, (void *)"x", 1, 0, nullptr);
            return 0;
        };
        ruxtest::Group g;
        g.spawn(&writer);
        rux_co_schedule();
        EXPECT_EQ(wrote, 0);                      // waiting for room
        char buf[16];
        EXPECT_EQ(rux_co_upipe_read(p, buf, 4, 0, nullptr), 4);
        EXPECT_EQ(wrote, 0);                      // 6 left: still at or above 4
        EXPECT_EQ(rux_co_upipe_read(p, buf, 4, 0, nullptr), 4);
        g.wait();
        EXPECT_EQ(wrote, 1);
        EXPECT_EQ(rux_co_upipe_read(p, buf, 4, 0, nullptr), 3);
        EXPECT_EQ(std::string(buf, 3), "89x");
        rux_upipe_close(p);
        rux_upipe_close(p);
        return 0;
    });
}

TEST(Upipe, ReadingWholeLengthsWouldBlockAndEndOfStream)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_upipe *p = rux_upipe_create(16);
        rux_co_upipe_write(p, (void *)"ab", 2, 0, nullptr);
        char buf[4];
        EXPECT_EQ(rux_co_upipe_read(p, buf, 3, RUX_UPIPE_NOWAIT, nullptr), 2);
        rux_co_upipe_write(p, (void *)"ab", 2, 0, nullptr);
        int t = 20;
        EXPECT_EQ(rux_co_upipe_read(p, buf, 3, RUX_UPIPE_WAITALL, &t), -1460);   // 2 of 3: waits
        rux_upipe_close(p);                                                     // the writer leaves
        EXPECT_EQ(rux_co_upipe_write(p, (void *)"z", 1, 0, nullptr), -10058);
        EXPECT_EQ(rux_co_upipe_read(p, buf, 4, 0, nullptr), 2);
        EXPECT_EQ(rux_co_upipe_read(p, buf, 4, 0, nullptr), 0);
        EXPECT_TRUE(rux_upipe_is_shutdown(p));
        rux_upipe_close(p);
        return 0;
    });
}

// Each read flag (none, NOWAIT, WAITALL) and write flag (none, NOWAIT) on an
// empty or full pipe, with and without a time limit: NOWAIT answers at once,
// a wait ends at its limit with -1460 and no time left.
TEST(Upipe, EveryFlagKeepsItsLimit)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_upipe *p = rux_upipe_create(16);
        char buf[16] = {};
        for (int limit : {-1, 50}) {
            for (int flags : {0, RUX_UPIPE_NOWAIT, RUX_UPIPE_WAITALL}) {
                if (limit < 0 && flags != RUX_UPIPE_NOWAIT)
                    continue;  // would wait for ever, as asked
                int t = limit;
                int r = rux_co_upipe_read(p, buf, 4, flags, &t);
                EXPECT_EQ(r, flags == RUX_UPIPE_NOWAIT ? -10035 : -1460) << flags << " " << limit;
                EXPECT_EQ(t, flags == RUX_UPIPE_NOWAIT ? limit : 0) << flags << " " << limit;
            }
        }
        EXPECT_EQ(rux_co_upipe_write(p, buf, 16, 0, nullptr), 16);
        for (int limit : {-1, 50}) {
            for (int flags : {0, RUX_UPIPE_NOWAIT}) {
                if (limit < 0 && flags == 0)
                    continue;
                int t = limit;
                int r = rux_co_upipe_write(p, buf, 1, flags, &t);
                EXPECT_EQ(r, flags == RUX_UPIPE_NOWAIT ? -10035 : -1460) << flags << " " << limit;
                EXPECT_EQ(t, flags == RUX_UPIPE_NOWAIT ? limit : 0) << flags << " " << limit;
            }
        }
        rux_upipe_close(p);
        rux_upipe_close(p);
        return 0;
    });
}

TEST(Upipe, AWaitingReaderIsCancelledThroughItsContext)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_upipe *p = rux_upipe_create(16);
        rux_context *ctx = rux_context_alloc_child(nullptr);
        int got = 0;
        Body reader = [&](rux_co *) {
            char buf[4];
            got = rux_co_upipe_read(p, buf, 4, 0, nullptr);
            return 0;
        };
        ruxtest::Group g;
        g.spawn(&reader, ctx);
        rux_co_schedule();
        rux_context_cancel(ctx);
        g.wait();
        EXPECT_EQ(got, -1223);
        EXPECT_EQ(bufqueue_get_size(p->q), 0);
        rux_context_put(ctx);
        rux_upipe_close(p);
        rux_upipe_close(p);
        return 0;
    });
}

TEST(Upipe, EndsOnExistingQueuesAndMovesBetweenPipes)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        bufqueue in, out;
        bufqueue_init(&in);
        bufqueue_init(&out);
        rux_upipe *r = rux_upipe_attach(&in, RUX_UPIPE_READ);
        rux_upipe *w = rux_upipe_attach(&out, RUX_UPIPE_WRITE | RUX_UPIPE_TAKEDOWN);
        std::string seen;
        Body mover = [&](rux_co *) {
            int n;
            while ((n = rux_co_upipe_move(w, r, 64, 0, nullptr)) > 0)
                seen += std::to_string(n) + ",";
            seen += std::to_string(n);
            return 0;
        };
        ruxtest::Group g;
        g.spawn(&mover);
        rux_co_schedule();
        bufqueue_put_copy(&in, "hello", 5);      // wakes the mover through the queue's callback
        rux_co_schedule();
        rux_co_schedule();
        bufqueue_shutdown(&in);
        g.wait();
        EXPECT_EQ(seen, "5,0");
        EXPECT_EQ(bufqueue_get_size(&out), 5);
        rux_upipe_close(r);
        EXPECT_EQ(in.data_ready, nullptr);
        rux_upipe_close(w);                      // takes the queue down
        EXPECT_TRUE(out.flags & BUFQUEUE_SHUTDOWN);
        bufqueue_clear(&in);
        bufqueue_clear(&out);
        return 0;
    });
}

// Queue to queue through a pipe: writes move the caller's chunks in and wait while the pipe is
// full, reads move up to their length out and wait while it is empty; the end of the stream
// reads as 0 and refuses writes.
TEST(Upipe, QueueReadsAndWritesMoveChunksAndWait)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_upipe *p = rux_upipe_create(8);
        bufqueue src, dst;
        bufqueue_init(&src);
        bufqueue_init(&dst);
        int t = 10;
        EXPECT_EQ(rux_co_upipe_read_bq(p, &dst, 4, RUX_UPIPE_NOWAIT, nullptr), -10035);
        EXPECT_EQ(rux_co_upipe_read_bq(p, &dst, 4, 0, &t), -1460);
        EXPECT_EQ(rux_co_upipe_read_bq(p, &dst, 0, 0, nullptr), 0);
        bufqueue_put_copy(&src, "0123456789", 10);
        bufqueue_put_copy(&src, "abc", 3);
        EXPECT_EQ(rux_co_upipe_write_bq(p, &src, 10, 0, nullptr), 10);   // finds room: all 10
        EXPECT_EQ(bufqueue_get_size(&src), 3);
        EXPECT_EQ(rux_co_upipe_write_bq(p, &src, 3, RUX_UPIPE_NOWAIT, nullptr), -10035);
        int wrote = 0;
        Body writer = [&](rux_co *) {
            wrote = rux_co_upipe_write_bq(p, &src, 3, 0, nullptr);
            return 0;
        };
        ruxtest::Group g;
        g.spawn(&writer);
        rux_co_schedule();
        EXPECT_EQ(wrote, 0);                                               // waits for room
        EXPECT_EQ(rux_co_upipe_read_bq(p, &dst, 6, 0, nullptr), 6);
        g.wait();
        EXPECT_EQ(wrote, 3);
        EXPECT_EQ(bufqueue_get_size(&src), 0);
        EXPECT_EQ(rux_co_upipe_read_bq(p, &dst, 100, 0, nullptr), 7);      // up to the length
        std::string all(static_cast<size_t>(bufqueue_get_size(&dst)), '\0');
        bufqueue_get_copy(&dst, all.data(), static_cast<int>(all.size()));
        EXPECT_EQ(all, "0123456789abc");
        // A reader waiting on an empty pipe gets the next write.
        int got = 0;
        Body reader = [&](rux_co *) {
            got = rux_co_upipe_read_bq(p, &dst, 100, 0, nullptr);
            return 0;
        };
        ruxtest::Group r;
        r.spawn(&reader);
        rux_co_schedule();
        EXPECT_EQ(got, 0);
        bufqueue_put_copy(&src, "xy", 2);
        EXPECT_EQ(rux_co_upipe_write_bq(p, &src, 2, 0, nullptr), 2);
        r.wait();
        EXPECT_EQ(got, 2);
        bufqueue_clear(&dst);
        rux_upipe_close(p);                                                // the writer leaves
        bufqueue_put_copy(&src, "z", 1);
        EXPECT_EQ(rux_co_upipe_write_bq(p, &src, 1, 0, nullptr), -10058);
        EXPECT_EQ(bufqueue_get_size(&src), 1);
        EXPECT_EQ(rux_co_upipe_read_bq(p, &dst, 4, 0, nullptr), 0);        // end of stream
        rux_upipe_close(p);
        bufqueue_clear(&src);
        return 0;
    });
}

// A read longer than the capacity takes what is queued; a whole length past the capacity, or a
// whole length without waiting, is refused rather than waited for.
TEST(Upipe, ReadsLongerThanTheCapacityTakeWhatTheirFlagsAllow)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_upipe *p = rux_upipe_create(4);
        char buf[16] = {};
        int limit = 100;
        EXPECT_EQ(-10035, rux_co_upipe_read(p, buf, 8, RUX_UPIPE_NOWAIT, nullptr));
        EXPECT_EQ(-1460, rux_co_upipe_read(p, buf, 8, 0, &limit));
        EXPECT_EQ(3, rux_co_upipe_write(p, const_cast<char *>("abc"), 3, 0, nullptr));
        EXPECT_EQ(-87, rux_co_upipe_read(p, buf, 8, RUX_UPIPE_WAITALL, nullptr));
        EXPECT_EQ(-87, rux_co_upipe_read(p, buf, 2, RUX_UPIPE_WAITALL | RUX_UPIPE_NOWAIT, nullptr));
        for (int flags : {0, RUX_UPIPE_NOWAIT}) {
            EXPECT_EQ(2, rux_co_upipe_read(p, buf, 2, flags, nullptr));
            EXPECT_EQ(0, memcmp(buf, "ab", 2));
            // Below the capacity: every byte of a write goes in, even past it.
            EXPECT_EQ(6, rux_co_upipe_write(p, const_cast<char *>("defghi"), 6, RUX_UPIPE_NOWAIT, nullptr));
            EXPECT_EQ(7, rux_co_upipe_read(p, buf, 16, flags, nullptr));
            EXPECT_EQ(0, memcmp(buf, "cdefghi", 7));
            EXPECT_EQ(3, rux_co_upipe_write(p, const_cast<char *>("abc"), 3, 0, nullptr));
        }
        EXPECT_EQ(3, rux_co_upipe_read(p, buf, UINT_MAX, 0, nullptr));   // the buffer holds what is queued
        rux_upipe_close(p);
        rux_upipe_close(p);
        return 0;
    });
}

TEST(Upipe, MisuseIsAnInvariantFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                bufqueue q;
                bufqueue_init(&q);
                rux_upipe_attach(&q, RUX_UPIPE_READ | RUX_UPIPE_WRITE);
                return 0;
            });
        },
        "BUG");
    // A negative length for a queue transfer.
    for (int write : {0, 1})
        EXPECT_DEATH(
            {
                Loop loop;
                loop.in_co([write](rux_co *) {
                    rux_upipe *p = rux_upipe_create(4);
                    bufqueue q;
                    bufqueue_init(&q);
                    bufqueue_put_copy(&q, "ab", 2);
                    if (write)
                        rux_co_upipe_write_bq(p, &q, -1, 0, nullptr);
                    else
                        rux_co_upipe_read_bq(p, &q, -1, RUX_UPIPE_NOWAIT, nullptr);
                    return 0;
                });
            },
            "BUG");
}

} // namespace
