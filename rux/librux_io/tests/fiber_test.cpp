// Fibers: switching back and forth, guard pages, and a fiber continued by another thread.
#include "fiber.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "thread_id.h"

namespace {

struct PingPong {
    ruxi_fiber main{};
    ruxi_fiber co{};
    int steps = 0;
};

void ping_entry(void *arg)
{
    auto *pp = static_cast<PingPong *>(arg);
    // The entry never returns. Each pass counts a step and parks inside the switch, so the next
    // switch from the test continues behind it and loops round.
    for (;;) {
        pp->steps++;
        ruxi_fiber_switch(&pp->co, &pp->main);
    }
}

TEST(Fiber, SwitchesBackAndForth)
{
    PingPong pp;
    ruxi_fiber_init_thread(&pp.main);
    ASSERT_EQ(ruxi_fiber_create(&pp.co, 64 * 1024, ping_entry, &pp), 0);
    for (int i = 1; i <= 1000; i++) {
        ruxi_fiber_switch(&pp.main, &pp.co);
        // The step is counted before control comes back, so pass 1 sees 1 and pass 1000 sees 1000.
        ASSERT_EQ(pp.steps, i);
    }
    ruxi_fiber_destroy(&pp.co);
    ruxi_fiber_fini_thread(&pp.main);
}

// The hook given at a switch runs in the fiber that made it, first thing when it is continued,
// whether the switch was its first or a later one.
struct Hooked {
    ruxi_fiber main{};
    ruxi_fiber co{};
    std::vector<std::string> trace;
};
// The hooks are lambdas without captures and receive just the fiber, so they reach the trace
// through this pointer. It must be set before the first switch.
Hooked *g_hooked = nullptr;

void hooked_entry(void *arg)
{
    auto *h = static_cast<Hooked *>(arg);
    for (int i = 0; i < 2; i++) {
        h->trace.push_back("co");
        ruxi_fiber_switch(&h->co, &h->main, [](ruxi_fiber *self) {
            g_hooked->trace.push_back(self == &g_hooked->co ? "co hook" : "wrong fiber");
        });
        h->trace.push_back("co after");
    }
    // Later switches pass no hook and add nothing to the trace; the loop keeps the entry from
    // returning.
    for (;;)
        ruxi_fiber_switch(&h->co, &h->main);
}

TEST(Fiber, ResumedHookRunsFirstInTheFiberContinued)
{
    Hooked h;
    g_hooked = &h;
    ruxi_fiber_init_thread(&h.main);
    ASSERT_EQ(ruxi_fiber_create(&h.co, 64 * 1024, hooked_entry, &h), 0);
    // Pass 1 runs co to its first switch. Pass 2 gives "co hook", "co after" and the second "co".
    // Pass 3 gives "co hook" and "co after", then lands in the endless loop, which is why there is
    // no third "co".
    for (int i = 0; i < 3; i++) {
        ruxi_fiber_switch(&h.main, &h.co, [](ruxi_fiber *self) {
            g_hooked->trace.push_back(self == &g_hooked->main ? "main hook" : "wrong fiber");
        });
        h.trace.push_back("main");
    }
    EXPECT_EQ(h.trace, (std::vector<std::string>{"co", "main hook", "main", "co hook", "co after", "co",
                                                 "main hook", "main", "co hook", "co after", "main hook",
                                                 "main"}));
    ruxi_fiber_destroy(&h.co);
    ruxi_fiber_fini_thread(&h.main);
    g_hooked = nullptr;
}

struct Travel {
    ruxi_fiber home{};
    ruxi_fiber away{};
    ruxi_fiber co{};
    pid_t seen[3] = {};
};

void travel_entry(void *arg)
{
    auto *t = static_cast<Travel *>(arg);
    t->seen[0] = ruxtest::thread_id();
    ruxi_fiber_switch(&t->co, &t->home);         // park; another thread continues us
    t->seen[1] = ruxtest::thread_id();
    ruxi_fiber_switch(&t->co, &t->away);         // back to that thread's own context
    t->seen[2] = ruxtest::thread_id();
    ruxi_fiber_switch(&t->co, &t->home);
    // Not reached: the test continues the fiber three times, and the third run ends in the switch
    // above.
    abort();
}

TEST(Fiber, AnotherThreadContinuesAParkedFiber)
{
    Travel t;
    ruxi_fiber_init_thread(&t.home);
    ASSERT_EQ(ruxi_fiber_create(&t.co, 64 * 1024, travel_entry, &t), 0);
    ruxi_fiber_switch(&t.home, &t.co);
    pid_t other = 0;
    std::thread th([&] {
        other = ruxtest::thread_id();
        ruxi_fiber_init_thread(&t.away);
        ruxi_fiber_switch(&t.away, &t.co);
        ruxi_fiber_fini_thread(&t.away);
    });
    // The join must come before the next switch: the fiber has then parked itself by switching to
    // away, and two threads never run it at once.
    th.join();
    ruxi_fiber_switch(&t.home, &t.co);
    EXPECT_EQ(t.seen[0], ruxtest::thread_id());
    EXPECT_EQ(t.seen[1], other);
    EXPECT_EQ(t.seen[2], ruxtest::thread_id());
    ruxi_fiber_destroy(&t.co);
}

struct Overflow {
    ruxi_fiber main{};
    ruxi_fiber co{};
};

// Each frame holds at least 1024 bytes, and the addition after the call keeps the recursion from
// becoming a jump. A 16 KiB stack is therefore used up within about 16 calls, long before the 1 <<
// 20 levels asked for.
__attribute__((noinline)) int deep(volatile char *prev, int n)
{
    volatile char big[1024];
    big[0] = prev ? prev[0] : 1;
    return n ? deep(big, n - 1) + big[0] : big[0];
}

void overflow_entry(void *)
{
    deep(nullptr, 1 << 20);
    abort();
}

TEST(Fiber, OverflowHitsTheGuardPage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // killed by the fault (or the sanitizer's report of it), never a normal exit
    EXPECT_DEATH(
        {
            Overflow o;
            ruxi_fiber_init_thread(&o.main);
            if (ruxi_fiber_create(&o.co, 16 * 1024, overflow_entry, &o) == 0)
                ruxi_fiber_switch(&o.main, &o.co);
        },
        "");
}

} // namespace
