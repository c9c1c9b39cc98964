// rux_io's loop against the baselines, in one run:
//   switch/...     one yield of ours (32 coroutines yielding in turn, each yield a switch to the
//                  next) against the same on Boost.Context fibers driven round-robin, and the
//                  bare Boost.Context switch (ping-pong) for scale;
//   jobs/...       jobs handed to the loop from another thread, run there, against libuv doing
//                  the same (a locked queue and uv_async_send, coalesced the same way);
//   timers/...     timers armed from the loop thread and fired by it, against libuv's timers.
#include <benchmark/benchmark.h>
#include <boost/context/fiber.hpp>
#include <uv.h>

#include <time.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "rux_io.h"

namespace {

// ---- switches ----

// no more than the loop keeps in its pool, so that the runs measure switches, not stack mappings
constexpr int kCoroutines = 32;

// CPU time of the calling thread: the machine may be shared, so switches are timed on the thread
// that makes them, not on the wall clock.
double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct SwitchRun {
    int yields;
    int started = 0;
    int finished = 0;
    double t0 = 0;
    double seconds = 0;
    std::promise<void> done;
};

int yielder(rux_co *, void *arg)
{
    auto *run = static_cast<SwitchRun *>(arg);
    if (run->started++ == 0)
        run->t0 = thread_seconds();
    for (int i = 0; i < run->yields; i++)
        rux_co_schedule();
    if (++run->finished == kCoroutines) {
        run->seconds = thread_seconds() - run->t0;
        run->done.set_value();
    }
    return 0;
}

void BM_SwitchOurs(benchmark::State &state)
{
    rux_process *p;
    rux_process_alloc(&p);
    rux_process_start(p, "bench");
    const int yields = 4000;
    for (auto _ : state) {
        SwitchRun run{yields};
        auto done = run.done.get_future();
        rux_call_in_job(p, [](void *a) {
            for (int i = 0; i < kCoroutines; i++)
                rux_co_detach(rux_co_create(nullptr, yielder, a));
        }, &run);
        done.wait();
        state.SetIterationTime(run.seconds);
    }
    // each yield is one switch to the next coroutine (the loop's turn once per pass)
    state.SetItemsProcessed(state.iterations() * kCoroutines * static_cast<int64_t>(yields));
    rux_process_free(p);
}

// The same work on Boost.Context fibers: kCoroutines fibers yielding in turn, driven round-robin
// by the thread's own context (a resume and a suspend per yield).
void BM_SwitchBoostFiber(benchmark::State &state)
{
    namespace ctx = boost::context;
    const int yields = 4000;
    for (auto _ : state) {
        double t0 = thread_seconds();
        std::vector<ctx::fiber> fibers;
        for (int i = 0; i < kCoroutines; i++)
            fibers.emplace_back([yields](ctx::fiber &&back) {
                for (int y = 0; y < yields; y++)
                    back = std::move(back).resume();
                return std::move(back);
            });
        for (int round = 0; round <= yields; round++)
            for (ctx::fiber &f : fibers)
                f = std::move(f).resume();
        state.SetIterationTime(thread_seconds() - t0);
    }
    state.SetItemsProcessed(state.iterations() * kCoroutines * static_cast<int64_t>(yields));
}

// The bare switch: one fiber in ping-pong with the thread's context, two switches per round.
void BM_SwitchBoostPingPong(benchmark::State &state)
{
    namespace ctx = boost::context;
    const int rounds = 4000 * kCoroutines / 2;
    for (auto _ : state) {
        double t0 = thread_seconds();
        ctx::fiber f{[rounds](ctx::fiber &&back) {
            for (int i = 0; i < rounds; i++)
                back = std::move(back).resume();
            return std::move(back);
        }};
        for (int i = 0; i <= rounds; i++)
            f = std::move(f).resume();
        state.SetIterationTime(thread_seconds() - t0);
    }
    state.SetItemsProcessed(state.iterations() * rounds * 2);
}

// ---- jobs from another thread ----

constexpr int kJobs = 20000;

struct Counter {
    int count = 0;
    int want = 0;
    std::promise<void> done;
    void hit()
    {
        if (++count == want)
            done.set_value();
    }
};

void BM_JobsOurs(benchmark::State &state)
{
    rux_process *p;
    rux_process_alloc(&p);
    rux_process_start(p, "bench");
    for (auto _ : state) {
        Counter c;
        c.want = kJobs;
        auto done = c.done.get_future();
        for (int i = 0; i < kJobs; i++)
            rux_call_in_job(p, [](void *a) { static_cast<Counter *>(a)->hit(); }, &c);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
    rux_process_free(p);
}

// libuv's cross-thread hand-in: a locked queue and an async handle that coalesces wake-ups.
struct UvLoop {
    uv_loop_t loop;
    uv_async_t async;
    std::mutex m;
    struct Job {
        Job *next;
        void (*fn)(void *);
        void *arg;
    };
    Job *head = nullptr, *tail = nullptr;
    std::thread thread;
    bool stop = false;

    UvLoop()
    {
        uv_loop_init(&loop);
        async.data = this;
        uv_async_init(&loop, &async, [](uv_async_t *a) { static_cast<UvLoop *>(a->data)->drain(); });
        thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
    }
    ~UvLoop()
    {
        call([](void *a) {
            auto *self = static_cast<UvLoop *>(a);
            uv_close(reinterpret_cast<uv_handle_t *>(&self->async), nullptr);
        }, this);
        thread.join();
        uv_loop_close(&loop);
    }
    void call(void (*fn)(void *), void *arg)
    {
        Job *j = static_cast<Job *>(malloc(sizeof(Job)));
        j->next = nullptr;
        j->fn = fn;
        j->arg = arg;
        {
            std::lock_guard<std::mutex> g(m);
            if (tail)
                tail->next = j;
            else
                head = j;
            tail = j;
        }
        uv_async_send(&async);
    }
    void drain()
    {
        Job *batch;
        {
            std::lock_guard<std::mutex> g(m);
            batch = head;
            head = tail = nullptr;
        }
        while (batch) {
            Job *next = batch->next;
            batch->fn(batch->arg);
            free(batch);
            batch = next;
        }
    }
};

void BM_JobsLibuv(benchmark::State &state)
{
    UvLoop uv;
    for (auto _ : state) {
        Counter c;
        c.want = kJobs;
        auto done = c.done.get_future();
        for (int i = 0; i < kJobs; i++)
            uv.call([](void *a) { static_cast<Counter *>(a)->hit(); }, &c);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

// ---- timers ----

constexpr int kTimers = 10000;

struct OurTimers {
    rux_process *p;
    std::vector<rux_timer> timers;
    Counter c;
};

void BM_TimersOurs(benchmark::State &state)
{
    rux_process *p;
    rux_process_alloc(&p);
    rux_process_start(p, "bench");
    OurTimers t;
    t.p = p;
    t.timers.resize(kTimers);
    for (auto _ : state) {
        t.c.~Counter();
        new (&t.c) Counter();
        t.c.want = kTimers;
        auto done = t.c.done.get_future();
        rux_call_in_job(p, [](void *a) {
            auto *ot = static_cast<OurTimers *>(a);
            for (int i = 0; i < kTimers; i++) {
                init_timer(&ot->p->timers, &ot->timers[i], [](void *arg) { static_cast<Counter *>(arg)->hit(); },
                           &ot->c);
                mod_timer(&ot->timers[i], i % 3);     // now, and one and two ms on
            }
        }, &t);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
    rux_process_free(p);
}

struct UvTimers {
    UvLoop *uv;
    std::vector<uv_timer_t> timers;
    Counter c;
    bool made = false;
};

void BM_TimersLibuv(benchmark::State &state)
{
    UvTimers t;                               // outlives the loop, which closes its timers last
    UvLoop uv;
    t.uv = &uv;
    t.timers.resize(kTimers);
    for (auto _ : state) {
        t.c.~Counter();
        new (&t.c) Counter();
        t.c.want = kTimers;
        auto done = t.c.done.get_future();
        uv.call([](void *a) {
            auto *ut = static_cast<UvTimers *>(a);
            for (int i = 0; i < kTimers; i++) {
                if (!ut->made)
                    uv_timer_init(&ut->uv->loop, &ut->timers[i]);
                ut->timers[i].data = &ut->c;
                uv_timer_start(&ut->timers[i], [](uv_timer_t *h) { static_cast<Counter *>(h->data)->hit(); },
                               static_cast<uint64_t>(i % 3), 0);
            }
            ut->made = true;
        }, &t);
        done.wait();
    }
    uv.call([](void *a) {
        auto *ut = static_cast<UvTimers *>(a);
        for (uv_timer_t &h : ut->timers)
            uv_close(reinterpret_cast<uv_handle_t *>(&h), nullptr);
    }, &t);
    state.SetItemsProcessed(state.iterations() * kTimers);
}

} // namespace

BENCHMARK(BM_SwitchOurs)->Name("switch/ours")->UseManualTime();
BENCHMARK(BM_SwitchBoostFiber)->Name("switch/boost_fiber")->UseManualTime();
BENCHMARK(BM_SwitchBoostPingPong)->Name("switch/boost_pingpong")->UseManualTime();
BENCHMARK(BM_JobsOurs)->Name("jobs/ours")->UseRealTime();
BENCHMARK(BM_JobsLibuv)->Name("jobs/libuv")->UseRealTime();
BENCHMARK(BM_TimersOurs)->Name("timers/ours")->UseRealTime();
BENCHMARK(BM_TimersLibuv)->Name("timers/libuv")->UseRealTime();
BENCHMARK_MAIN();
