// Coroutine locks: hand-over order, writer preference, semaphores with time-outs, exclusion
// under contention, and misuse.
#include "loop_fixture.h"

#include <string>
#include <vector>

#include "fake_clock.h"
#include "mem_log.h"

namespace {

using ruxtest::Loop;
using Body = std::function<int(rux_co *)>;

TEST(CoLock, AnUnlockedMutexGoesToTheFirstWaiterEvenIfAnotherRunsFirst)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_co_mutex m;
        rux_co_mutex_init(&m);
        std::string order;
        // Holding the lock here forces both coroutines into the waiter list, where their order can
        // be checked.
        rux_co_mutex_lock(&m);
        Body second = [&](rux_co *) {
            rux_co_mutex_lock(&m);
            order += "2";
            rux_co_mutex_unlock(&m);
            return 0;
        };
        Body third = [&](rux_co *) {
            rux_co_mutex_lock(&m);
            order += "3";
            rux_co_mutex_unlock(&m);
            return 0;
        };
        ruxtest::Group group;
        rux_co *a = group.spawn(&second);
        group.spawn(&third);
        rux_co_schedule();                      // both queue behind us, second first
        EXPECT_EQ(m.holder, ruxi_co_current());
        // Unlocking makes the first waiter the holder at once instead of leaving the mutex free
        // until that coroutine runs. Otherwise another one could take it in between and the order
        // might become "32".
        rux_co_mutex_unlock(&m);
        EXPECT_EQ(m.holder, a);                 // handed over before anyone ran
        // The coroutines use m, order and the bodies by reference, so the wait must come before
        // this scope ends.
        group.wait();
        EXPECT_EQ(order, "23");
        return 0;
    });
}

TEST(CoLock, AMutexKeepsACriticalSectionExclusiveAcrossYields)
{
    Loop loop;
    loop.in_co([](rux_co *self) {
        rux_co_mutex m;
        rux_co_mutex_init(&m);
        int inside = 0, worst = 0, done = 0;
        constexpr int kCos = 20;
        // All 20 coroutines share this one body and its captured counters; only the loop variable
        // is their own. Plain integers are enough because the coroutines switch only at yields and
        // waits.
        Body body = [&](rux_co *) {
            for (int i = 0; i < 5; i++) {
                rux_co_mutex_lock(&m);
                // If a second coroutine got in while the holder yields, inside would reach 2 and
                // worst would keep that value.
                worst = std::max(worst, ++inside);
                rux_co_schedule();              // others run while we hold it
                inside--;
                rux_co_mutex_unlock(&m);
            }
            if (++done == kCos)
                rux_co_wakeup(self);
            return 0;
        };
        for (int i = 0; i < kCos; i++)
            ruxtest::spawn(&body);
        // Checks the count again after every wake-up, so waking early does no harm; the last
        // coroutine to finish wakes this one.
        while (done < kCos)
            rux_co_wait();
        EXPECT_EQ(worst, 1);
        EXPECT_EQ(m.locked, 0u);
        return 0;
    });
}

TEST(CoLock, WritersArePreferredAndReadersWakeTogether)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_co_rwlock l;
        rux_co_rwlock_init(&l);
        std::vector<std::string> log;
        // Our own read lock makes the writer wait, which sets up the case of a reader arriving
        // behind a queued writer.
        rux_co_read_lock(&l);
        Body writer = [&](rux_co *) {
            rux_co_write_lock(&l);
            log.push_back("w");
            rux_co_schedule();
            rux_co_write_unlock(&l);
            return 0;
        };
        Body reader = [&](rux_co *) {
            rux_co_read_lock(&l);
            // Logs the number of readers at this moment. "r1" then "r2" shows that the second got
            // in while the first still held the lock; one after the other would give "r1" twice.
            log.push_back("r" + std::to_string(l.count));
            rux_co_schedule();
            rux_co_read_unlock(&l);
            return 0;
        };
        ruxtest::Group group;
        group.spawn(&writer);
        rux_co_schedule();                      // the writer waits for our read lock
        group.spawn(&reader);
        group.spawn(&reader);
        rux_co_schedule();                      // readers queue behind the waiting writer
        // The lock is held only for reading, so the new readers could share it. That they have
        // logged nothing shows that they give way to the waiting writer.
        EXPECT_TRUE(log.empty());
        rux_co_read_unlock(&l);
        group.wait();
        // the writer first; then both readers hold it at once
        EXPECT_EQ(log, (std::vector<std::string>{"w", "r1", "r2"}));
        return 0;
    });
}

TEST(CoLock, SemaphoreTimesOutOrGrantsAPutUnit)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_co_sem s;
        rux_co_sem_init(&s, 0);
        int t = 30;
        EXPECT_EQ(rux_co_sem_get_timeout(&s, &t), -1460);
        EXPECT_EQ(t, 0);
        // A wait that timed out must leave no trace: no unit counted as used and no entry in the
        // waiter list, which would otherwise point to a wait that is over.
        EXPECT_EQ(s.used, 0u);
        EXPECT_TRUE(rux_cd_list_empty(&s.waiters));
        // a unit comes back while we wait
        rux_co_sem_init(&s, 1);
        // Takes the only unit, so the timed get below has to wait for the giver.
        EXPECT_EQ(rux_co_sem_get(&s), 0);
        Body giver = [&](rux_co *) {
            rux_co_sem_put(&s);
            return 0;
        };
        ruxtest::spawn(&giver);
        t = 5000;
        EXPECT_EQ(rux_co_sem_get_timeout(&s, &t), 0);
        EXPECT_GT(t, 0);
        // The count is back at 1 after get, put and get: the returned unit now belongs to this
        // coroutine, which must put it back.
        EXPECT_EQ(s.used, 1u);
        rux_co_sem_put(&s);
        return 0;
    });
}

// A semaphore of count 0 as a signal: a put while a coroutine waits grants that coroutine the
// unit, whose own put then leaves it in the semaphore for the next get.
TEST(CoLock, PutOnACountZeroSemaphoreGrantsTheUnitToTheWaiter)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_co_sem s;
        rux_co_sem_init(&s, 0);
        // Starts at 1, which is neither success (0) nor an error (negative), so a waiter that
        // never finished would be noticed.
        int got = 1;
        Body waiter = [&](rux_co *) {
            int t = 60000;
            got = rux_co_sem_get_timeout(&s, &t);
            return 0;
        };
        ruxtest::Group g;
        g.spawn(&waiter);
        rux_co_schedule();                      // the waiter is in the list now
        EXPECT_FALSE(rux_cd_list_empty(&s.waiters));
        rux_co_sem_put(&s);
        g.wait();
        EXPECT_EQ(got, 0);
        EXPECT_EQ(s.used, 1u);
        EXPECT_TRUE(rux_cd_list_empty(&s.waiters));
        rux_co_sem_put(&s);                     // the waiter's unit comes back
        EXPECT_EQ(s.used, 0u);
        // With no time to wait, the get succeeds only if the unit is already in the semaphore.
        int t = 0;
        EXPECT_EQ(rux_co_sem_get_timeout(&s, &t), 0);
        rux_co_sem_put(&s);
        return 0;
    });
}

// A negative count would wrap into a semaphore that never makes anyone wait.
TEST(CoLock, ANegativeSemaphoreCountIsAnInvariantFailure)
{
    // The child is a new process that runs only this test, so threads of earlier tests cannot
    // disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rux_co_sem s;
            rux_co_sem_init(&s, -1);
        },
        "BUG");
}

// Counts matches that may overlap, since the search goes on one character after each hit: "aa" is
// found twice in "aaa". The text searched for must not be empty, as that would match at every
// position.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(CoLock, AWaitOfAMinuteIsReportedAsADeadlockAndGoesOn)
{
    // The fake clock lets two minutes pass without real waiting. Clock and log are set up before
    // the loop and outlive it, so messages from its shutdown are still captured.
    FakeClock clock;
    MemLog log;
    log.Start();
    {
        Loop loop;
        loop.in_co([](rux_co *self) {
            rux_co_set_name(self, "holder");
            rux_co_mutex m;
            rux_co_mutex_init(&m);
            rux_co_mutex_lock(&m);
            bool got = false;
            Body waiter = [&](rux_co *co) {
                rux_co_set_name(co, "waiter");
                rux_co_mutex_lock(&m);
                got = true;
                rux_co_mutex_unlock(&m);
                return 0;
            };
            ruxtest::Group g;
            g.spawn(&waiter);
            rux_co_schedule();
            // Each round moves the clock 61 s, just past the minute, and then yields four times to
            // let the loop notice. Two rounds must give exactly two reports: one for each minute
            // waited, not one for each turn of the loop.
            for (int minute = 0; minute < 2; minute++) {
                FakeClock::AdvanceMs(61000);
                for (int i = 0; i < 4; i++)
                    rux_co_schedule();
            }
            EXPECT_FALSE(got);                  // reported, still waiting
            rux_co_mutex_unlock(&m);
            g.wait();
            EXPECT_TRUE(got);
            return 0;
        });
    }
    log.Stop();
    std::string text = log.Text();
    EXPECT_EQ(count(text, "Deadlock waiting for lock co=waiter("), 2u) << text;
    EXPECT_EQ(count(text, "Dump backtrace for co="), 2u) << text;   // the holder's stack each time
}

TEST(CoLock, MisuseIsAnInvariantFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // locking a mutex one holds is never a silent no-op
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                rux_co_mutex m;
                rux_co_mutex_init(&m);
                rux_co_mutex_lock(&m);
                rux_co_mutex_lock(&m);
                return 0;
            });
        },
        "BUG");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                rux_co_mutex m;
                rux_co_mutex_init(&m);
                rux_co_mutex_unlock(&m);
                return 0;
            });
        },
        "BUG");
    // Nothing was taken and nobody waits, so used would drop below 0. The same call is valid on a
    // semaphore of count 0 when a waiter is there to receive the unit.
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                rux_co_sem s;
                rux_co_sem_init(&s, 2);
                rux_co_sem_put(&s);
                return 0;
            });
        },
        "BUG");
    // The mutex is free and nothing would have to wait; locking from the main coroutine is refused
    // all the same.
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_loop([] {
                rux_co_mutex m;
                rux_co_mutex_init(&m);
                rux_co_mutex_lock(&m);          // the loop's main coroutine
            });
        },
        "BUG");
}

} // namespace
