// File-job pools: configuration limits, parallel and ordered work, completions back on the loop,
// who frees a job, stopping with work in flight, and lowering the queue count.
#include "loop_fixture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ruxtest::Loop;

TEST(FileJob, QueueAndThreadCountsAreClamped)
{
    Loop loop;
    loop.in_loop([&] {
        rux_file_job_conn *pool;
        ASSERT_EQ(rux_file_job_conn_start(loop.p, "t", &pool), 0);
        struct Case {
            int queues, threads, want_queues, want_threads;
        } cases[] = {{8, 4, 4, 4}, {0, 0, 1, 1}, {1, 300, 1, 256}, {-5, 3, 1, 3}};
        for (const Case &c : cases) {
            rux_file_job_set_queues_threads(pool, c.queues, c.threads);
            EXPECT_EQ(pool->queues, c.want_queues) << c.queues << "," << c.threads;
            EXPECT_EQ(pool->thread_limit, c.want_threads) << c.queues << "," << c.threads;
        }
        rux_file_job_conn_stop(pool);
    });
    // the process's own pools
    EXPECT_EQ(loop.p->co_io->thread_limit, 16);
    EXPECT_EQ(loop.p->co_io->queues, 1);
    EXPECT_GE(loop.p->co_ssl->queues, 1);
}

struct Shared {
    std::mutex m;
    std::condition_variable more;
    int gate = 0;                               // a job holds until this many run at once
    int running = 0;
    int peak = 0;
    std::atomic<int> done{0};
    std::atomic<int> completions_off_loop{0};
    std::thread::id loop_thread;
    std::vector<int> order[4];
};

struct Item {
    rux_file_job job;
    Shared *s;
    int hash;
    int seq;
};

int hold_a_while(void *arg)
{
    auto *it = static_cast<Item *>(arg);
    {
        std::unique_lock<std::mutex> g(it->s->m);
        it->s->peak = std::max(it->s->peak, ++it->s->running);
        it->s->order[it->hash % 4].push_back(it->seq);
        it->s->more.notify_all();
        // a generous bound: thread start-up on a busy machine is slow, not a failure
        it->s->more.wait_for(g, std::chrono::seconds(20), [&] { return it->s->peak >= it->s->gate; });
    }
    usleep(20000);
    std::lock_guard<std::mutex> g(it->s->m);
    it->s->running--;
    return it->seq;
}

void count_completion(void *arg)
{
    auto *it = static_cast<Item *>(arg);
    if (std::this_thread::get_id() != it->s->loop_thread || it->job.result != it->seq)
        it->s->completions_off_loop++;
    it->s->done++;
}

void submit_items(Loop &loop, rux_file_job_conn *pool, std::vector<Item> &items, Shared &s,
                  std::function<void()> then = {})
{
    loop.in_loop([&] {
        s.loop_thread = std::this_thread::get_id();
        for (size_t i = 0; i < items.size(); i++) {
            Item &it = items[i];
            rux_file_job_init(&it.job);
            it.job.work = hold_a_while;
            it.job.arg = &it;
            rux_job_init(&it.job.completion, count_completion, &it);
            it.s = &s;
            it.hash = static_cast<int>(i % 4);
            it.seq = static_cast<int>(i);
            rux_file_job_submit_hash(pool, &it.job, static_cast<unsigned>(it.hash));
        }
        if (then)
            then();
    });
}

void wait_done(Shared &s, int n)
{
    for (int i = 0; i < 30000 && s.done.load() < n; i++)   // a bound for a busy machine
        usleep(1000);
}

TEST(FileJob, ManyThreadsOnOneQueueRunJobsAtOnceAndCompleteOnTheLoop)
{
    Loop loop;
    Shared s;
    s.gate = 5;
    std::vector<Item> items(16);
    submit_items(loop, loop.p->co_io, items, s);
    wait_done(s, 16);
    EXPECT_EQ(s.done.load(), 16);
    EXPECT_GT(s.peak, 4);                       // 16 threads serve the one queue
    EXPECT_EQ(s.completions_off_loop.load(), 0);
}

TEST(FileJob, OneThreadPerQueueKeepsAHashInOrder)
{
    Loop loop;
    rux_file_job_conn *pool = nullptr;
    loop.in_loop([&] {
        rux_file_job_conn_start(loop.p, "ordered", &pool);
        rux_file_job_set_threads(pool, 4);
    });
    Shared s;
    std::vector<Item> items(16);
    submit_items(loop, pool, items, s);
    wait_done(s, 16);
    for (int q = 0; q < 4; q++)
        for (size_t i = 1; i < s.order[q].size(); i++)
            EXPECT_LT(s.order[q][i - 1], s.order[q][i]);
    loop.in_loop([&] { rux_file_job_conn_stop(pool); });
}

TEST(FileJob, StoppingWaitsForJobsInFlightAndOnlyPoolJobsAreFreedByIt)
{
    Loop loop;
    std::atomic<int> ran{0};
    rux_file_job own;                           // caller storage, no completion: never freed
    loop.in_loop([&] {
        rux_file_job_conn *pool;
        rux_file_job_conn_start(loop.p, "stop", &pool);
        rux_file_job_set_threads(pool, 2);
        auto work = [](void *a) {
            usleep(20000);
            static_cast<std::atomic<int> *>(a)->fetch_add(1);
            return 0;
        };
        for (int i = 0; i < 3; i++) {
            rux_file_job *job = rux_file_job_alloc();   // freed by the worker (ASan checks)
            ASSERT_NE(job, nullptr);
            job->work = work;
            job->arg = &ran;
            rux_file_job_submit(pool, job);
        }
        rux_file_job_init(&own);
        own.work = work;
        own.arg = &ran;
        rux_file_job_submit(pool, &own);
        // hand-overs run in the next iteration: let them, then stop with work in flight
        static struct Stop {
            rux_file_job_conn *pool;
            std::atomic<int> *ran;
        } st;
        st = {pool, &ran};
        static rux_job stop_job;
        rux_job_init(&stop_job, [](void *a) {
            auto *x = static_cast<Stop *>(a);
            rux_file_job_conn_stop(x->pool);
            EXPECT_EQ(x->ran->load(), 4);
        }, &st);
        rux_job_wakeup(loop.p, &stop_job);
    });
    loop.in_loop([] {});
    loop.in_loop([] {});
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(own.work != nullptr, true);       // still ours and intact
}

TEST(FileJob, LoweringTheQueueCountMovesPendingJobsToLiveQueues)
{
    Loop loop;
    rux_file_job_conn *pool = nullptr;
    Shared s;
    std::vector<Item> items(8);
    loop.in_loop([&] {
        rux_file_job_conn_start(loop.p, "shrink", &pool);
        rux_file_job_set_threads(pool, 4);
    });
    // in the same loop turn, before the queues' hand-overs ran: jobs pend on queues 1..3
    submit_items(loop, pool, items, s, [&] {
        rux_file_job_set_queues_threads(pool, 1, 1);
        EXPECT_EQ(pool->q[0].pending_count, 8u);
    });
    wait_done(s, 8);
    EXPECT_EQ(s.done.load(), 8);
    loop.in_loop([&] { rux_file_job_conn_stop(pool); });
}

// Stopped before the loop's hand-over job ran: the jobs still pending run and complete.
TEST(FileJob, StoppingRunsAndCompletesJobsNotYetHandedOver)
{
    Loop loop;
    Shared s;
    std::vector<Item> items(6);
    rux_file_job_conn *pool = nullptr;
    loop.in_loop([&] {
        rux_file_job_conn_start(loop.p, "pending", &pool);
        rux_file_job_set_queues_threads(pool, 2, 2);
    });
    submit_items(loop, pool, items, s, [&] { rux_file_job_conn_stop(pool); });
    wait_done(s, 6);
    EXPECT_EQ(s.done.load(), 6);
    EXPECT_EQ(s.completions_off_loop.load(), 0);
}

// A coroutine waiting on a job of a pool stopped in the same loop turn gets the work's result.
TEST(FileJob, ACoroutineWaitingOnAStoppedPoolReturns)
{
    Loop loop;
    rux_file_job_conn *pool = nullptr;
    loop.in_loop([&] { rux_file_job_conn_start(loop.p, "co_stop", &pool); });
    static rux_job stop_job;
    rux_job_init(&stop_job, [](void *a) { rux_file_job_conn_stop(static_cast<rux_file_job_conn *>(a)); }, pool);
    static std::atomic<int> rc{0};
    loop.in_loop([&] {
        rux_co *co = rux_co_create(nullptr, [](rux_co *self, void *a) {
            rux_job_wakeup(self->process, &stop_job);   // runs before the job's hand-over
            rc = rux_co_filejob(static_cast<rux_file_job_conn *>(a), [](void *) { return 42; }, nullptr);
            return 0;
        }, pool);
        rux_co_detach(co);
    });
    for (int i = 0; i < 30000 && rc.load() == 0; i++)   // a bound for a busy machine
        usleep(1000);
    EXPECT_EQ(rc.load(), 42);
}

// Once the loop ended a submitted job still runs (at once, no loop hands it over); its completion
// is refused like every late job.
TEST(FileJob, AfterTheLoopEndedWorkRunsAndTheCompletionIsRefused)
{
    rux_process *p = nullptr;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    ASSERT_EQ(rux_process_start(p, "ended"), 0);
    rux_process_terminate(p);
    rux_process_wait(p);
    rux_file_job_conn *pool = nullptr;
    ASSERT_EQ(rux_file_job_conn_start(p, "late", &pool), 0);
    std::atomic<int> ran{0};
    int completed = 0;
    rux_file_job job;
    rux_file_job_init(&job);
    job.work = [](void *a) { return static_cast<std::atomic<int> *>(a)->fetch_add(1) + 7; };
    job.arg = &ran;
    rux_job_init(&job.completion, [](void *a) { ++*static_cast<int *>(a); }, &completed);
    rux_file_job_submit(pool, &job);
    for (int i = 0; i < 30000 && ran.load() == 0; i++)   // a bound for a busy machine
        usleep(1000);
    rux_file_job_conn_stop(pool);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(job.result, 7);
    EXPECT_EQ(completed, 0);
    rux_process_fini(p);
    rux_free(p);
}

TEST(FileJob, SubmittingFromAForeignThreadIsAnInvariantFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Loop loop;
            rux_file_job job;
            rux_file_job_init(&job);
            job.work = [](void *) { return 0; };
            rux_file_job_submit(loop.p->co_io, &job);
        },
        "BUG");
}

} // namespace
