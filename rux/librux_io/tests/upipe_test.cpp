// The in-process pipe: capacity and waiting, end of stream, time-outs and cancellation, attached
// queues and moves between pipes.
#include "loop_fixture.h"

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
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                rux_upipe *p = rux_upipe_create(4);
                char buf[8];
                rux_co_upipe_read(p, buf, 8, 0, nullptr);   // more than the pipe can hold
                return 0;
            });
        },
        "BUG");
}

} // namespace
