/*
 * Exercises Win32-style events, semaphores, waits, threads, critical sections and thread-local
 * slots on Linux. Typically a test creates an object, lets threads block on it, signals it and
 * then probes what is left with a zero-timeout wait. Such a probe returns at once but also
 * consumes an auto-reset signal or a semaphore count, so the order of the probes matters. Atomic
 * counters carry results out of the threads and are usually compared after the joins. Short sleeps
 * give other threads time to start waiting.
 */
#include "platform/win/sync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/system.h"

namespace {

// Closes the handle at the end of the test.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    // Creation may have failed, and closing a null handle would itself be an error that overwrites
    // the last error.
    if (h) CloseHandle(h);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Lets the wrapper be passed straight to the API and into HANDLE arrays; ownership stays here.
  operator HANDLE() const { return h; }
};

// Rounds down to whole milliseconds: 39.9 ms counts as 39, so a lower bound of 40 is met only
// after the full time.
int64_t ElapsedMs(int64_t start_ns) { return (platform::MonotonicNs() - start_ns) / 1000000; }

// A failed start returns 0, which becomes a null handle. On success the caller owns the handle and
// must close it.
HANDLE StartThread(unsigned (*fn)(void*), void* arg, unsigned* id = nullptr) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, fn, arg, 0, id));
}

TEST(Events, AutoResetWakesExactlyOneOfTwoWaiters) {
  // The two flags are manual reset and initial state: this event resets itself when a wait takes
  // it, and starts unset.
  Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  ASSERT_NE(event.h, nullptr);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0) ++woken;
  };
  std::thread a(waiter), b(waiter);
  // Gives both threads time to block. A late one does no harm, because the event stays set until a
  // wait takes it.
  Sleep(30);
  ASSERT_TRUE(SetEvent(event));
  // Polls for up to two seconds so that a slow machine does not fail the test, yet a fast one
  // moves on quickly.
  for (int i = 0; i < 200 && woken.load() == 0; ++i) Sleep(10);
  // The second waiter must not get the same signal.
  Sleep(50);
  EXPECT_EQ(woken.load(), 1);
  ASSERT_TRUE(SetEvent(event));
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  // Both signals were consumed.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, ManualResetWakesAllAndStaysSet) {
  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0) ++woken;
    });
  Sleep(20);
  SetEvent(event);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 4);
  // Four successful waits have not cleared the event; only ResetEvent does.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, InitialStateAndAutoResetConsumption) {
  Handle manual(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  Handle automatic(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // The initial signal of an auto-reset event is good for one wait, whereas the manual one above
  // satisfied two.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
}

TEST(Semaphores, CreationLimits) {
  // Valid limits need a maximum above zero and an initial count from 0 up to that maximum. So 1/1
  // passes, 2/1 exceeds its maximum and 0/0 fails on the maximum alone.
  struct Case {
    LONG initial, maximum;
    bool ok;
  } cases[] = {{0, 1, true}, {1, 1, true}, {0, 0x7FFFFFFF, true}, {2, 1, false},
               {-1, 1, false}, {0, 0, false}, {0, -5, false}};
  for (const Case& c : cases) {
    // Clears the error so that one left by the previous case cannot satisfy the check.
    SetLastError(0);
    Handle s(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr));
    EXPECT_EQ(s.h != nullptr, c.ok) << c.initial << "/" << c.maximum;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
}

TEST(Semaphores, ReleaseBeyondMaximumFailsAndKeepsCount) {
  Handle s(CreateSemaphoreA(nullptr, 1, 3, nullptr));
  LONG previous = -1;
  // The count goes from 1 to 1 + 2 = 3, exactly the maximum, and the old count 1 is reported.
  ASSERT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  // 3 + 1 would pass the maximum, so the release is refused as a whole and the count stays at 3,
  // as the three waits below show.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 0);

  Handle big(CreateSemaphoreA(nullptr, 0x7FFFFFFF, 0x7FFFFFFF, nullptr));
  // The sum of the two values does not fit in a LONG, so the limit check must hold up without
  // relying on a wrapped result.
  EXPECT_FALSE(ReleaseSemaphore(big, 0x7FFFFFFF, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
}

TEST(Semaphores, ReleaseWakesAsManyWaitersAsCount) {
  Handle s(CreateSemaphoreA(nullptr, 0, 10, nullptr));
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      // With two counts for three threads, one wait has to run into its 300 ms timeout, which
      // keeps got at 2.
      if (WaitForSingleObject(s, 300) == WAIT_OBJECT_0) ++got;
    });
  Sleep(20);
  ReleaseSemaphore(s, 2, nullptr);
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 2);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAnyReturnsLowestSignalledAndTimesOut) {
  Handle e0(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle e1(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  Handle e2(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  HANDLE all[] = {e0, e1, e2};
  // e1 and e2 are both set; the lower index wins. These are manual-reset events, so the wait
  // leaves them set and ResetEvent is needed to move on to e2.
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
  ResetEvent(e1);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  ResetEvent(e2);

  const int64_t start = platform::MonotonicNs();
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 40), WAIT_TIMEOUT);
  const int64_t elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 40);
  EXPECT_LT(elapsed, 10000);  // timed out rather than hung

  // The earlier calls found their objects already set; this one must be woken while it is blocked.
  std::thread setter([&] {
    Sleep(20);
    SetEvent(e2);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 2000), WAIT_OBJECT_0 + 2);
  setter.join();
}

TEST(Waits, WaitAnyConsumesOnlyTheObjectThatSatisfiedIt) {
  Handle a(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  Handle s(CreateSemaphoreA(nullptr, 2, 2, nullptr));
  HANDLE handles[] = {a, b, s};
  // Only b is taken although s is available too. The next two calls use up the two counts of s,
  // and the fourth finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAllTakesNothingUntilAllAreSignalled) {
  Handle a(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  Handle b(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle s(CreateSemaphoreA(nullptr, 1, 5, nullptr));
  HANDLE handles[] = {a, b, s};
  const int64_t start = platform::MonotonicNs();
  // a and s are ready but b is not. The wait must run its full time and leave the signal of a and
  // the count of s in place.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 30), WAIT_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 30);

  // Nothing was consumed by the failed wait; the wait succeeds once b is set.
  std::thread setter([&] {
    Sleep(20);
    SetEvent(b);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 2000), WAIT_OBJECT_0);
  setter.join();
  // Now every object was consumed once.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAllAndWaitAnyCompeteForAnAutoResetEvent) {
  Handle shared(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle other(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> any_got{0};
  std::thread any([&] {
    if (WaitForSingleObject(shared, 2000) == WAIT_OBJECT_0) ++any_got;
  });
  Sleep(20);
  // The wait-all waiter cannot take the event (other is unset): the wait-any
  // waiter gets it.
  HANDLE both[] = {shared, other};
  std::thread all([&] { EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 2000), WAIT_OBJECT_0); });
  Sleep(20);
  // A wait-all that grabbed shared early would starve the single waiter here, and any_got would
  // stay 0.
  SetEvent(shared);
  any.join();
  EXPECT_EQ(any_got.load(), 1);
  SetEvent(other);
  // The first signal went to the single waiter, so the wait-all needs a second one. It uses up
  // shared, while other is manual-reset and stays set.
  SetEvent(shared);
  all.join();
  EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_TIMEOUT);
}

TEST(Waits, Failures) {
  Handle e(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  // The same handle twice is fine when one object is enough, but is refused when all are required.
  HANDLE dup[] = {e, e};
  EXPECT_EQ(WaitForMultipleObjects(2, dup, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, dup, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, dup, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One handle above the limit fails; exactly the limit, checked below, is accepted.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e.h);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);

  // The first handle is signalled, yet the bad second one still fails the call: the handles are
  // checked before a result is picked.
  HANDLE bad[] = {e, reinterpret_cast<HANDLE>(0x7ffff0)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Waits, SixtyFourObjectsWaitAll) {
  std::vector<HANDLE> events;
  for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) events.push_back(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), TRUE, 0), WAIT_OBJECT_0);
  // Clearing the last of the 64 shows that the wait-all looks at the whole array. The wait-any
  // below still succeeds through index 0.
  ResetEvent(events[63]);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), TRUE, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 0), WAIT_OBJECT_0);
  for (HANDLE h : events) CloseHandle(h);
}

// Every signal of a set of auto-reset events is taken by exactly one waiter,
// whatever mix of objects the waiters wait for.
TEST(Waits, NoSignalIsLostOrDeliveredTwice) {
  constexpr int kEvents = 4, kWaiters = 4, kSignals = 400;
  HANDLE events[kEvents];
  for (HANDLE& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // Acts as the acknowledgement: the main thread sends the next signal after a waiter has released
  // this.
  Handle sem(CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr));
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&, w] {
      HANDLE set[kEvents + 1];
      // The stop event sits at index 0, the lowest, so its result cannot be confused with a
      // signal.
      set[0] = done;
      // Rotates the order for each waiter: with w = 1 the events come as 1, 2, 3, 0. The waiters
      // then compete with different priorities.
      for (int i = 0; i < kEvents; ++i) set[i + 1] = events[(i + w) % kEvents];
      for (;;) {
        DWORD r = WaitForMultipleObjects(kEvents + 1, set, FALSE, 5000);
        // A timeout also ends the thread, so a lost signal shows up as a failed count instead of a
        // hang.
        if (r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) return;
        // Counted before the semaphore is released, so the main thread cannot get ahead of the
        // count.
        ++taken;
        ReleaseSemaphore(sem, 1, nullptr);
      }
    });
  for (int i = 0; i < kSignals; ++i) {
    SetEvent(events[i % kEvents]);
    // One signal at a time, so none is merged into an already set event.
    ASSERT_EQ(WaitForSingleObject(sem, 5000), WAIT_OBJECT_0) << i;
  }
  // Manual reset, so this one call releases all the waiters.
  SetEvent(done);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), kSignals);
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Handles, CloseAndKindChecks) {
  // Other handles may already be open, so the test compares against this starting count.
  const size_t before = platform::OpenHandleCount();
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  EXPECT_EQ(platform::OpenHandleCount(), before + 2);
  // Win32 handle values are multiples of four, and callers may use the two low bits as tags.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 4, 0u);
  // A live handle of the wrong kind is reported just like a closed one.
  EXPECT_FALSE(SetEvent(s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(s));
  EXPECT_FALSE(CloseHandle(nullptr));
  // The pseudo handle owns nothing: closing it succeeds and the count below is unaffected.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_EQ(platform::OpenHandleCount(), before);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Handles, ClosingWhileAnotherThreadWaitsKeepsTheObject) {
  // On a busy machine the close may come before the wait has begun (the wait
  // then fails on a closed handle); try until the close met a waiting thread.
  bool met_a_wait = false;
  for (int attempt = 0; attempt < 20 && !met_a_wait; ++attempt) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD result = 0;
    // The thread writes result and the main thread reads it after the join, so a plain DWORD is
    // enough.
    std::thread waiter([&] { result = WaitForSingleObject(e, 50); });
    Sleep(10);
    EXPECT_TRUE(CloseHandle(e));
    waiter.join();
    // WAIT_TIMEOUT means the wait had begun and the object lived on until its 50 ms ran out.
    // WAIT_FAILED means the close came first, which calls for another attempt.
    EXPECT_TRUE(result == WAIT_TIMEOUT || result == WAIT_FAILED) << result;
    met_a_wait = result == WAIT_TIMEOUT;
  }
  EXPECT_TRUE(met_a_wait);
}

// Hands the argument back as the exit code, cut to 32 bits.
unsigned ReturnArg(void* arg) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)); }

// Keeps a thread alive until its event is set. The exit code 7 lets a test tell a normal return
// from another ending.
unsigned WaitForEvent(void* arg) {
  WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
  return 7;
}

TEST(Threads, ExitCodeAndWaitOnHandle) {
  Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  unsigned id = 0;
  Handle thread(StartThread(&WaitForEvent, go.h, &id));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(thread), id);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // While the thread runs, the exit code call succeeds but yields this placeholder.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  // A thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);

  // The largest 32-bit value must come back unchanged, neither sign-extended nor taken for an
  // error.
  Handle big(StartThread(&ReturnArg, reinterpret_cast<void*>(uintptr_t{0xFFFFFFFF})));
  EXPECT_EQ(WaitForSingleObject(big, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(big, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
}

TEST(Threads, ClosingTheHandleOfARunningThreadIsHarmless) {
  Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE thread = StartThread(&WaitForEvent, go.h);
  ASSERT_NE(thread, nullptr);
  // Gives up the handle without stopping the thread, which still waits until go is set.
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(go);
}

TEST(Threads, CreationFailures) {
  // This call reports failure through errno and a return of 0, not through a null-style last
  // error.
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
  // A small requested stack is raised to the minimum.
  Handle thread(StartThread(&ReturnArg, nullptr));
  Handle small(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 1024, &ReturnArg, nullptr, 0, nullptr)));
  ASSERT_NE(small.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(small, 5000), WAIT_OBJECT_0);
}

TEST(Threads, TerminateIsRefused) {
  Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle thread(StartThread(&WaitForEvent, go.h));
  // The refusal must leave the thread running. It later ends by itself with 7, not with the code
  // passed here.
  EXPECT_FALSE(TerminateThread(thread, 0xFFFFFFFF));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 7u);
  // The handle kind is checked before the refusal, so an event yields a different error than a
  // thread does.
  EXPECT_FALSE(TerminateThread(go, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Threads, PriorityIsStoredEvenWhenLinuxRefusesARaise) {
  Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle thread(StartThread(&WaitForEvent, go.h));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  const int priorities[] = {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_IDLE, THREAD_PRIORITY_ABOVE_NORMAL,
                            THREAD_PRIORITY_NORMAL};
  for (int p : priorities) {
    // The priority read back is the stored one, so the pair must agree even if the kernel denies
    // the raise.
    EXPECT_TRUE(SetThreadPriority(thread, p)) << p;
    EXPECT_EQ(GetThreadPriority(thread), p);
  }
  EXPECT_FALSE(SetThreadPriority(thread, 4));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetEvent(go);

  // The pseudo handle on a thread of our own.
  std::thread t([] {
    // This thread was not started through _beginthreadex, yet the pseudo handle must find an
    // object for it with default values.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
  });
  t.join();
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

unsigned SetPriorityOfSelf(void*) {
  // Uses the pseudo handle on purpose: the test later reads the priority through the real handle,
  // after the thread has ended.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  return 0;
}

TEST(Threads, PseudoHandleInsideAThreadReachesItsObject) {
  Handle thread(StartThread(&SetPriorityOfSelf, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL);
}

TEST(Threads, ThreadIdIsFreshAfterFork) {
  // Asking for the id before the fork matters: an id remembered from here must not be reused in
  // the child.
  const DWORD parent = GetCurrentThreadId();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The only thread of a forked child has the process id as its thread id. The verdict travels in
  // the exit code, and _exit skips the exit handlers and stream flushing inherited from the
  // parent.
  if (child == 0) _exit(GetCurrentThreadId() == static_cast<DWORD>(getpid()) && GetCurrentThreadId() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CriticalSections, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The owner may enter again, but each entry needs its own leave. After one leave the section is
  // still held, so the other thread below must fail to get in.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  std::thread([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  }).join();
  DeleteCriticalSection(&cs);
}

// Both are shared with the cleanup callback, which runs on the exiting threads. The count shows
// how often it ran, the sum with which values.
std::atomic<int> g_cleanup_calls{0};
std::atomic<uintptr_t> g_cleanup_sum{0};
void CountCleanup(void* value) {
  ++g_cleanup_calls;
  g_cleanup_sum += reinterpret_cast<uintptr_t>(value);
}

// Argument block for StoreInSlot. It is passed by pointer, so it has to outlive the thread.
struct TlsCase {
  DWORD slot;
  uintptr_t value;
};

unsigned StoreInSlot(void* arg) {
  auto* c = static_cast<TlsCase*>(arg);
  TlsSetValue(c->slot, reinterpret_cast<void*>(c->value));
  return 0;
}

TEST(Tls, ValuesAndCleanupAtThreadExit) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  // A stored null and a failure both return null, so a successful read must clear the last error.
  // The 99 proves that it does.
  SetLastError(99);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_TRUE(TlsSetValue(slot, reinterpret_cast<void*>(uintptr_t{5})));
  ASSERT_TRUE(platform::TlsSetCleanup(slot, &CountCleanup));
  g_cleanup_calls = 0;
  g_cleanup_sum = 0;

  // A thread of _beginthreadex: the cleanup has run when its handle is signalled.
  TlsCase c{slot, 100};
  Handle thread(StartThread(&StoreInSlot, &c));
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(g_cleanup_calls.load(), 1);
  EXPECT_EQ(g_cleanup_sum.load(), 100u);

  // Any other thread: through the key destructor. A null value is not cleaned.
  std::thread([&] { TlsSetValue(slot, reinterpret_cast<void*>(uintptr_t{20})); }).join();
  std::thread([&] {
    TlsSetValue(slot, reinterpret_cast<void*>(uintptr_t{1}));
    TlsSetValue(slot, nullptr);
  }).join();
  // The first thread added 100 and the second 20, which makes 2 calls and a sum of 120. The third
  // cleared its slot before leaving and added nothing.
  EXPECT_EQ(g_cleanup_calls.load(), 2);
  EXPECT_EQ(g_cleanup_sum.load(), 120u);

  // This thread's own value survives; the cleanup goes with the slot.
  EXPECT_EQ(TlsGetValue(slot), reinterpret_cast<void*>(uintptr_t{5}));
  ASSERT_TRUE(TlsFree(slot));
  // The freed slot refuses the value, so this thread leaves nothing to clean and the count stays
  // at 2.
  std::thread([&] { EXPECT_FALSE(TlsSetValue(slot, reinterpret_cast<void*>(uintptr_t{1}))); }).join();
  EXPECT_EQ(g_cleanup_calls.load(), 2);
}

void AnnounceCleanup(void* value) {
  // Written to stderr because that is the stream a death test matches its pattern against.
  fprintf(stderr, "cleaned %d\n", static_cast<int>(reinterpret_cast<uintptr_t>(value)));
}

TEST(TlsDeathTest, CleanupRunsForTheExitingThreadAtProcessExit) {
  // This style runs the test in a freshly started process instead of a bare fork, which suits a
  // program that has used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DWORD slot = TlsAlloc();
        TlsSetValue(slot, reinterpret_cast<void*>(uintptr_t{42}));
        platform::TlsSetCleanup(slot, &AnnounceCleanup);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "cleaned 42");
}

TEST(Tls, InvalidSlots) {
  // One value is the failure result of TlsAlloc, the other a slot number that is out of range.
  // Even reading or storing null must fail for both.
  const DWORD bad[] = {TLS_OUT_OF_INDEXES, 5000};
  for (DWORD slot : bad) {
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(slot, nullptr));
    EXPECT_FALSE(TlsFree(slot));
    EXPECT_FALSE(platform::TlsSetCleanup(slot, &CountCleanup));
  }
  DWORD slot = TlsAlloc();
  ASSERT_TRUE(TlsFree(slot));
  // Freeing a slot twice fails, just as for a slot that was not allocated.
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Tokens, NoTokensOnLinux) {
  HANDLE token = nullptr;
  // This error means the thread does not impersonate anybody, and callers commonly fall back to
  // the process token.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // In Win32 a set high bit marks the old non-NT systems, so it has to be clear.
  EXPECT_EQ(GetVersion() & 0x80000000u, 0u);
}

// Stands in for SetEvent and fails with an error the genuine call does not give in this test, so
// the caller shows which one ran.
BOOL FailingSetEvent(HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(Seam, OverrideIsRestored) {
  Handle e(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  {
    // Replaces the table entry for the length of this block. SetEvent goes through the table, so
    // its callers notice without being changed.
    platform::ApiOverride o(platform::g_sync.SetEvent, &FailingSetEvent);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(SetEvent(e));
  // Compares the entry itself, since a working SetEvent alone would not prove that the default
  // pointer is back.
  EXPECT_EQ(platform::g_sync.SetEvent, platform::sync_defaults().SetEvent);
}

TEST(Sleeping, SleepWaitsAtLeastTheTime) {
  const int64_t start = platform::MonotonicNs();
  Sleep(15);
  // A sleep may run long on a busy machine, so only the lower bound is checked.
  EXPECT_GE(ElapsedMs(start), 15);
  Sleep(0);
  EXPECT_TRUE(SwitchToThread());
}

}  // namespace
