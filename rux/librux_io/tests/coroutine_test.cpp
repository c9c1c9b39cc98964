// Coroutines: joining, waiting with time-outs, passes, pooling, migration to pool threads and
// back, file-job calls, foreign threads moved onto the loop.
#include "loop_fixture.h"
#include "thread_id.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ruxtest::Loop;

TEST(Coroutine, JoinReturnsTheResultAlsoWhenAlreadyFinished)
{
    Loop loop;
    int r = loop.in_co([](rux_co *) {
        std::function<int(rux_co *)> body = [](rux_co *) { return 42; };
        rux_co *a = ruxtest::spawn(&body);
        int first = rux_co_join(a);
        rux_co *b = ruxtest::spawn(&body);
        rux_co_schedule();                 // b runs and finishes in the next pass, before us...
        EXPECT_EQ(b->state, RUX_CO_FINISHED);
        return first + rux_co_join(b);     // ...and is joined without waiting
    });
    EXPECT_EQ(r, 84);
    EXPECT_EQ(loop.in_co([](rux_co *) { return rux_co_join(nullptr); }), 0);
}

// The creator's handle outlives the pass the coroutine finished in: the record is not reused for
// another coroutine before it was joined or detached.
TEST(Coroutine, AHandleStaysValidUntilJoinedOrDetached)
{
    Loop loop;
    int r = loop.in_co([&](rux_co *) {
        std::function<int(rux_co *)> eleven = [](rux_co *) { return 11; };
        std::function<int(rux_co *)> twenty_two = [](rux_co *) { return 22; };
        rux_co *a = ruxtest::spawn(&eleven);
        int t = 5;
        rux_co_wait_timeout(&t);           // a finishes, and its pass ends
        rux_co_schedule();
        rux_co *b = ruxtest::spawn(&twenty_two);
        EXPECT_NE(a, b);
        EXPECT_EQ(a->state, RUX_CO_FINISHED);
        int ra = rux_co_join(a);
        int rb = rux_co_join(b);
        // detached: gone to the pool once finished, and reused
        rux_evloop *l = a->loop;
        rux_co *c = ruxtest::spawn(&eleven);
        rux_co_detach(c);
        uint32_t pooled = l->pool_count;
        rux_co_schedule();
        rux_co_schedule();
        EXPECT_EQ(l->pool_count, pooled + 1);
        EXPECT_EQ(l->live_count, 1u);     // only this one
        return ra * 100 + rb;
    });
    EXPECT_EQ(r, 1122);
    // finished and never joined nor detached: released when the loop ends (LeakSanitizer checks)
    loop.in_co([](rux_co *) {
        std::function<int(rux_co *)> *body = new std::function<int(rux_co *)>([](rux_co *) { return 0; });
        ruxtest::spawn(body);
        rux_co_schedule();
        rux_co_schedule();
        delete body;
        return 0;
    });
}

TEST(Coroutine, TimedWaitsReportTimeOutsAndTheTimeLeft)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        int t = 0;
        EXPECT_EQ(rux_co_wait_timeout(&t), -1460);
        EXPECT_EQ(t, 0);
        // woken by another coroutine well before the limit
        rux_co *self = ruxi_co_current();
        std::function<int(rux_co *)> waker = [self](rux_co *) {
            int pause = 20;
            rux_co_wait_timeout(&pause);
            self->wake_value = 5;
            rux_co_wakeup(self);
            return 0;
        };
        ruxtest::spawn(&waker);             // not joined: freed after the pass it finished in
        t = 5000;
        EXPECT_EQ(rux_co_wait_timeout(&t), 5);
        EXPECT_GT(t, 3000);
        EXPECT_LT(t, 5000);
        return 0;
    });
}

TEST(Coroutine, AYieldingCoroutineLetsTheLoopRunOncePerPass)
{
    Loop loop;
    std::atomic<int> turns{0};
    loop.in_co([&](rux_co *) {
        rux_job job;
        struct Tick {
            std::atomic<int> *turns;
            rux_process *p;
            rux_job *job;
        } tick{&turns, loop.p, &job};
        rux_job_init(&job, [](void *a) { static_cast<Tick *>(a)->turns->fetch_add(1); }, &tick);
        for (int i = 0; i < 10; i++) {
            rux_job_wakeup(loop.p, &job);   // runs in the next iteration only
            rux_co_schedule();
        }
        return 0;
    });
    EXPECT_EQ(turns.load(), 10);
}

TEST(Coroutine, ThePoolKeepsAtMostATenthOfTheLiveOnesOr32)
{
#if defined(__SANITIZE_THREAD__)
    // One thread only; ThreadSanitizer's fiber per coroutine makes hundreds of them slow on a
    // loaded machine
    GTEST_SKIP() << "no threads to check";
#endif
    Loop loop;
    // 400 live ones are enough for a tenth to pass 32. They end in batches, the pool checked
    // after each.
    loop.in_co([&](rux_co *) {
        rux_evloop *l = &loop.p->evloops[0];
        std::function<int(rux_co *)> body = [](rux_co *) { return rux_co_wait(); };
        std::vector<rux_co *> cos;
        for (int i = 0; i < 400; i++) {
            cos.push_back(ruxtest::spawn(&body));
            rux_co_detach(cos.back());
        }
        rux_co_schedule();
        uint32_t most = 0;
        for (size_t at = 0; at < cos.size(); at += 50) {
            for (size_t i = at; i < at + 50; i++)
                rux_co_wakeup(cos[i]);
            rux_co_schedule();
            rux_co_schedule();
            uint32_t keep = l->live_count / 10 < 32 ? 32 : l->live_count / 10;
            EXPECT_LE(l->pool_count, keep + 1) << "live " << l->live_count;
            most = l->pool_count > most ? l->pool_count : most;
        }
        EXPECT_GT(most, 33u);               // a tenth of the live ones was kept while many lived
        EXPECT_LE(l->pool_count, 33u);
        EXPECT_EQ(l->live_count, 1u);       // only this one still lives
        return 0;
    });
}

TEST(Coroutine, MigratedCoroutinesRunOnPoolThreadsAndComeBack)
{
    Loop loop;
    pid_t loop_thread = 0;
    loop.in_loop([&] { loop_thread = ruxtest::thread_id(); });
    constexpr int kCos = 24, kTrips = 8;
    std::atomic<int> wrong{0}, trips{0};
    loop.in_co([&](rux_co *self) {
        int finished = 0;
        std::function<int(rux_co *)> body = [&](rux_co *co) {
            for (int i = 0; i < kTrips; i++) {
                rux_file_job_conn *pool = i % 2 ? loop.p->co_cpu : loop.p->co_io;
                EXPECT_EQ(rux_co_migrate_to_thread(pool), co);
                if (ruxtest::thread_id() == loop_thread || ruxi_co_current() != co ||
                    rux_in_loop_thread(nullptr))
                    wrong++;
                usleep(100);                    // blocking is fine here
                rux_co_migrate_from_thread(co);
                if (ruxtest::thread_id() != loop_thread || ruxi_co_current() != co)
                    wrong++;
                trips++;
            }
            if (++finished == kCos)
                rux_co_wakeup(self);
            return 0;
        };
        for (int i = 0; i < kCos; i++)
            ruxtest::spawn(&body);
        while (finished < kCos)
            rux_co_wait();
        return 0;
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(trips.load(), kCos * kTrips);
}

TEST(Coroutine, FileJobCallsRunOnThePoolAndReturnTheirResult)
{
    Loop loop;
    pid_t loop_thread = 0;
    loop.in_loop([&] { loop_thread = ruxtest::thread_id(); });
    struct Arg {
        pid_t loop_thread = 0;
        int value;
    } arg{loop_thread, 20};
    int r = loop.in_co([&](rux_co *) {
        return rux_co_filejob(loop.p->co_io, [](void *a) {
            auto *x = static_cast<Arg *>(a);
            return ruxtest::thread_id() == x->loop_thread ? -1 : x->value + 1;
        }, &arg);
    });
    EXPECT_EQ(r, 21);
}

TEST(Coroutine, AForeignThreadMovesOntoTheLoopAndBack)
{
    Loop loop;
    pid_t loop_thread = 0;
    loop.in_loop([&] { loop_thread = ruxtest::thread_id(); });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            pid_t me = ruxtest::thread_id();
            int local = 17;                       // lives on this thread's own stack
            rux_co *co = rux_move_to_coroutine(loop.p);
            bool on_loop = ruxtest::thread_id() == loop_thread && ruxi_co_current() == co;
            int t0 = 1;
            rux_co_wait_timeout(&t0);             // waits like any coroutine
            local++;
            rux_move_from_coroutine();
            if (on_loop && ruxtest::thread_id() == me && local == 18)
                ok++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 3);
}

// A move is handed to the loop as a job: once the loop has ended nobody would take it in, so it is
// refused and the thread goes on where it was, from the client's thread and from another thread.
TEST(Coroutine, AMoveOntoALoopThatEndedIsRefused)
{
    rux_process *p;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    ASSERT_EQ(rux_process_start(p, "moved"), 0);
    rux_process_terminate(p);
    EXPECT_EQ(rux_process_wait(p), 0);
    pid_t me = ruxtest::thread_id();
    EXPECT_EQ(rux_move_to_coroutine(p), nullptr);
    EXPECT_EQ(ruxtest::thread_id(), me);
    EXPECT_EQ(ruxi_co_current(), nullptr);
    std::thread other([&] { EXPECT_EQ(rux_move_to_coroutine(p), nullptr); });
    other.join();
    rux_process_fini(p);
    rux_free(p);
}

TEST(Coroutine, BacktracesOfEveryCoroutineIncludingAMigratedOne)
{
    Loop loop;
    std::atomic<bool> release{false};
    loop.in_co([&](rux_co *) {
        std::function<int(rux_co *)> waiter = [](rux_co *) { return rux_co_wait(); };
        std::function<int(rux_co *)> away = [&](rux_co *co) {
            rux_co_migrate_to_thread(loop.p->co_io);
            while (!release.load())
                usleep(1000);
            rux_co_migrate_from_thread(co);   // serves its deferred request here
            return 0;
        };
        std::atomic<bool> stop{false};
        std::function<int(rux_co *)> yielder = [&stop](rux_co *) {
            while (!stop.load())
                rux_co_schedule();
            return 0;
        };
        rux_co *w = ruxtest::spawn(&waiter);
        rux_co *m = ruxtest::spawn(&away);
        rux_co *y = ruxtest::spawn(&yielder);
        rux_co_set_name(w, "waiter-%d", 1);
        int t = 20;
        rux_co_wait_timeout(&t);
        rux_co_bt();                          // the yielding one gives the thread back too
        EXPECT_EQ(w->state, RUX_CO_WAITING);  // dumping changes no state
        EXPECT_EQ(y->state, RUX_CO_RUNNABLE);
        stop = true;
        rux_co_join(y);
        EXPECT_EQ(m->bt_request, reinterpret_cast<rux_co *>(1));
        release = true;
        rux_co_join(m);
        EXPECT_EQ(m->bt_request, nullptr);
        rux_co_wakeup(w);
        rux_co_join(w);
        return 0;
    });
}

TEST(Coroutine, MisuseIsAnInvariantFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                std::function<int(rux_co *)> body = [](rux_co *) { return 0; };
                rux_co *c = ruxtest::spawn(&body);
                rux_co_join_async(c, [](rux_co *) {});
                rux_co_join_async(c, [](rux_co *) {});
                return 0;
            });
        },
        "BUG");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_loop([] { rux_co_wait(); });   // the loop itself cannot wait
        },
        "BUG");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                std::function<int(rux_co *)> body = [](rux_co *) { return 0; };
                rux_co *c = ruxtest::spawn(&body);
                rux_co_detach(c);
                rux_co_detach(c);                 // twice
                return 0;
            });
        },
        "BUG");
    EXPECT_DEATH(
        {
            rux_process *p;
            rux_process_alloc(&p);
            rux_co_create(nullptr, [](rux_co *, void *) { return 0; }, nullptr);
        },
        "BUG");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                std::function<int(rux_co *)> body = [](rux_co *) { return 0; };
                rux_co *c = ruxtest::spawn(&body);
                c->join_refs++;                   // keep it from the pool
                rux_co_schedule();
                rux_co_schedule();
                rux_co_wakeup(c);                 // finished
                return 0;
            });
        },
        "BUG");
}

} // namespace
