// A started process for tests, and ways to run code in its loop thread or in a coroutine and wait
// for the outcome from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <functional>

#include "loop_internal.h"
#include "rux_io.h"

namespace ruxtest {

class Loop {
public:
    Loop()
    {
        EXPECT_EQ(rux_process_alloc(&p), 0);
        EXPECT_EQ(rux_process_start(p, "test"), 0);
    }
    ~Loop() { rux_process_free(p); }

    // Runs fn in the loop thread (as a job) and waits for it.
    void in_loop(std::function<void()> fn)
    {
        Call c{std::move(fn), {}};
        auto done = c.done.get_future();
        rux_call_in_job(p, run_call, &c);
        done.wait();
    }

    // Runs fn as a coroutine of the loop and returns its result once it finished.
    int in_co(std::function<int(rux_co *)> fn, rux_context *ctx = nullptr)
    {
        Co c{std::move(fn), {}};
        auto result = c.result.get_future();
        in_loop([&] {
            rux_co *co = rux_co_create(ctx, run_co, &c);
            rux_co_join_async(co, co_done);
        });
        return result.get();
    }

    rux_process *p = nullptr;

private:
    struct Call {
        std::function<void()> fn;
        std::promise<void> done;
    };
    struct Co {
        std::function<int(rux_co *)> fn;
        std::promise<int> result;
    };
    static void run_call(void *arg)
    {
        auto *c = static_cast<Call *>(arg);
        c->fn();
        c->done.set_value();
    }
    static int run_co(rux_co *co, void *arg) { return static_cast<Co *>(arg)->fn(co); }
    static void co_done(rux_co *co) { static_cast<Co *>(co->arg)->result.set_value(co->result); }
};

// Runs body in a new coroutine of the caller's loop; the caller joins it when it wants.
inline rux_co *spawn(std::function<int(rux_co *)> *body)
{
    return rux_co_create(nullptr, [](rux_co *co, void *arg) { return (*static_cast<std::function<int(rux_co *)> *>(arg))(co); },
                         body);
}

// Counts coroutines as they finish and lets one coroutine wait for all of them without joining
// each (the records of those nobody joins go when the loop ends).
struct Group {
    int started = 0;
    int finished = 0;
    rux_co *waiter = nullptr;
    std::function<int(rux_co *)> *body = nullptr;

    rux_co *spawn(std::function<int(rux_co *)> *b, rux_context *ctx = nullptr)
    {
        started++;
        struct Start {
            Group *g;
            std::function<int(rux_co *)> *b;
        };
        auto *s = new Start{this, b};
        return rux_co_create(ctx, [](rux_co *co, void *arg) {
            auto *st = static_cast<Start *>(arg);
            Group *g = st->g;
            int r = (*st->b)(co);
            delete st;
            if (++g->finished == g->started && g->waiter)
                rux_co_wakeup(g->waiter);
            return r;
        }, s);
    }
    void wait()
    {
        waiter = ruxi_co_current();
        while (finished < started)
            rux_co_wait();
        waiter = nullptr;
    }
};

} // namespace ruxtest
