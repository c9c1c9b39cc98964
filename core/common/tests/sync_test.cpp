/*
 * Exercises the locks, events, semaphores and thread-local slots against the real system, with
 * extra threads as probes and zero or short waits to look at a state without blocking for long.
 * Failures come from swapping one entry of platform::g_sync while an ApiOverride lives, so the
 * override has to be in place when the object under test makes its handle. Thread bodies receive a
 * pointer to data on the test's stack, which is why the tests join their threads before that data
 * goes away. The failure counter and the cleanup log pointer are globals, set before the threads
 * that use them start.
 */
#include "core/common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/system_error.h"
#include "core/common/thread.h"
#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/system.h"

namespace Common {
namespace {

// The Windows error carried by the system-error reason of an error.
uint32_t ReasonValue(const Error& error) {
  Error reason = error.GetReason();
  // Zero stands for a missing reason or one of another kind, so a comparison with a 0x8007xxxx
  // value fails instead of reading the wrong record type.
  if (reason.Code() != kErrorSystemRecord) return 0;
  return SystemErrorRecord::Value(reason.Head());
}

// A handle value the layer never hands out (handles are multiples of 4).
HANDLE const kBogusHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x12345));

TEST(CriticalSectionTest, GuardExcludesOtherThreadsAndLetsGo) {
  CriticalSection section;
  struct Probe {
    CriticalSection* section;
    std::atomic<bool> entered{false};
  } probe{&section};
  // Captures nothing, so it converts to a plain function pointer; the probe travels through the
  // void pointer. It has to run on another thread because the owner's own TryEnter succeeds.
  auto try_enter = [](void* p) -> uint32_t {
    auto* self = static_cast<Probe*>(p);
    bool entered = self->section->TryEnter();
    if (entered) self->section->Leave();
    self->entered = entered;
    return 0;
  };
  {
    CriticalSectionGuard guard(section);
    EXPECT_TRUE(section.TryEnter());  // the owner may enter again
    // Balances the extra entry. Without it the guard's single leave would keep the section owned,
    // and the second probe below would still be shut out.
    section.Leave();
    Thread other(try_enter, &probe);
    // Joined while the guard still holds the section, so the answer read next was taken under
    // contention.
    other.Join();
    EXPECT_FALSE(probe.entered);
  }
  Thread other(try_enter, &probe);
  other.Join();
  EXPECT_TRUE(probe.entered);
}

TEST(EventTest, ResetModesAndInitialStates) {
  struct Case {
    bool manual;
    bool initial;
    bool first;   // WaitFor(0) right after creation
    bool second;  // WaitFor(0) again
  };
  const Case cases[] = {
      {false, false, false, false},
      {false, true, true, false},  // auto-reset: one waiter takes the signal
      {true, false, false, false},
      {true, true, true, true},    // manual-reset stays set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    Event event(c.manual, c.initial);
    EXPECT_EQ(event.WaitFor(0), c.first);
    EXPECT_EQ(event.WaitFor(0), c.second);
    event.Set();
    event.Wait();  // signalled: returns at once
    // The Wait above used up the signal of an auto-reset event, while a manual-reset one stays
    // set; the expected answer is therefore the mode itself.
    EXPECT_EQ(event.WaitFor(0), c.manual);
    event.Reset();
    EXPECT_FALSE(event.WaitFor(0));
  }
  // A default event behaves as auto-reset and unset: one Set satisfies one wait, and the next one
  // times out.
  Event defaulted;
  EXPECT_FALSE(defaulted.WaitFor(0));
  defaulted.Set();
  EXPECT_TRUE(defaulted.WaitFor(0));
  EXPECT_FALSE(defaulted.WaitFor(0));
}

TEST(EventTest, WaitForWakesOnSetFromAnotherThread) {
  Event event(false, false);
  Thread setter([](void* e) -> uint32_t {
    static_cast<Event*>(e)->Set();
    return 0;
  }, &event);
  // Passes whether Set comes before or after the wait begins, since the signal stays until a
  // waiter takes it. The limit turns a lost wake-up into a failure instead of a hang.
  EXPECT_TRUE(event.WaitFor(5000));
  setter.Join();
}

HANDLE FailingCreateEvent(SECURITY_ATTRIBUTES*, BOOL, BOOL, LPCSTR) {
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST(EventTest, CreationFailureThrowsWithTheWindowsError) {
  platform::ApiOverride fail(platform::g_sync.CreateEventA, &FailingCreateEvent);
  try {
    Event event(true, false);
    FAIL() << "no error";
  } catch (const Error& error) {
    // A failed event creation reports the same code as a failed semaphore creation; the reason is
    // the Windows error 8 stored as 0x80070000 | 8.
    EXPECT_EQ(error.Code(), kErrorSemaphoreCreate);
    EXPECT_EQ(ReasonValue(error), 0x80070008u);
  }
}

TEST(SemaphoreTest, CountsSignalsAndTimesOut) {
  Semaphore semaphore(0);
  int64_t before = platform::MonotonicMs();
  EXPECT_FALSE(semaphore.Wait(0));
  EXPECT_LT(platform::MonotonicMs() - before, 1000);
  semaphore.Signal(0);
  EXPECT_FALSE(semaphore.Wait(0));
  semaphore.Signal(3);
  // Release adds one to the three just signalled, so four waits succeed and the fifth times out.
  // The earlier Signal(0) added nothing.
  semaphore.Release();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(semaphore.Wait(0)) << i;
  EXPECT_FALSE(semaphore.Wait(10));
  semaphore.Signal();
  semaphore.Wait();

  Semaphore initial(2);
  EXPECT_TRUE(initial.Wait(0));
  EXPECT_TRUE(initial.Wait(0));
  EXPECT_FALSE(initial.Wait(0));
}

TEST(SemaphoreTest, ReleaseWakesAWaitingThread) {
  Semaphore semaphore(0);
  Thread waiter([](void* s) -> uint32_t {
    static_cast<Semaphore*>(s)->Wait();
    return 5;
  }, &semaphore);
  // Still blocked after 10 ms; the exit code 5 checked below can only come from a thread whose
  // Wait returned.
  EXPECT_FALSE(waiter.Wait(10));
  semaphore.Release();
  waiter.Join();
  EXPECT_EQ(waiter.ExitCode(), 5u);
}

HANDLE FailingCreateSemaphore(SECURITY_ATTRIBUTES*, LONG, LONG, LPCSTR) {
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// Not null, so construction succeeds and the failure shows up later, when the handle is used.
HANDLE BogusCreateSemaphore(SECURITY_ATTRIBUTES*, LONG, LONG, LPCSTR) { return kBogusHandle; }

TEST(SemaphoreTest, FailuresThrowTheirCodesWithTheWindowsError) {
  {
    platform::ApiOverride fail(platform::g_sync.CreateSemaphoreA, &FailingCreateSemaphore);
    try {
      Semaphore semaphore(1);
      FAIL() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.Code(), kErrorSemaphoreCreate);
      EXPECT_EQ(ReasonValue(error), 0x80070008u);
    }
  }
  // A semaphore whose handle the system does not know: every call fails.
  std::unique_ptr<Semaphore> semaphore;
  {
    // The override is needed for the construction alone; the semaphore keeps the bogus handle
    // after the real function is back.
    platform::ApiOverride bogus(platform::g_sync.CreateSemaphoreA, &BogusCreateSemaphore);
    semaphore = std::make_unique<Semaphore>(1);
  }
  semaphore->Signal(0);  // nothing to do, nothing to fail
  struct Case {
    const char* name;
    void (*call)(Semaphore&);
    int32_t code;
  };
  const Case cases[] = {
      {"Signal()", [](Semaphore& s) { s.Signal(); }, kErrorSemaphoreSignal},
      {"Signal(2)", [](Semaphore& s) { s.Signal(2); }, kErrorSemaphoreSignal},
      {"Release()", [](Semaphore& s) { s.Release(); }, kErrorSemaphoreSignal},
      {"Wait()", [](Semaphore& s) { s.Wait(); }, kErrorSemaphoreWait},
      {"Wait(0)", [](Semaphore& s) { s.Wait(0); }, kErrorSemaphoreWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call(*semaphore);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.Code(), c.code);
      EXPECT_EQ(ReasonValue(error), 0x80070006u);  // ERROR_INVALID_HANDLE
    }
  }
}

// ---- RecursiveLock

struct LockProbe {
  RecursiveLock lock;
  // Both events are manual-reset, so a Set that comes before the matching Wait is not lost.
  Event trying{true, false};
  std::atomic<bool> owned{false};
  Event release{true, false};
};

uint32_t TakeLockOnce(void* p) {
  auto* probe = static_cast<LockProbe*>(p);
  // Set before Lock, because nothing can be reported from inside a blocked Lock. The test thus
  // knows just that the attempt is about to start, and allows it 20 ms.
  probe->trying.Set();
  probe->lock.Lock();
  probe->owned = true;
  probe->release.Wait();
  probe->lock.Unlock();
  return 0;
}

std::atomic<int> g_event_failures_left{0};

HANDLE SometimesFailingCreateEvent(SECURITY_ATTRIBUTES* sa, BOOL manual, BOOL initial, LPCSTR name) {
  // fetch_sub returns the old value: starting from 3, the calls see 3, 2 and 1 and fail, the
  // fourth sees 0 and goes through, leaving -1.
  if (g_event_failures_left.fetch_sub(1) > 0) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Goes to the table of defaults, not to g_sync, whose entry is this very function while the
  // override lives.
  return platform::sync_defaults().CreateEventA(sa, manual, initial, name);
}

// The second thread's event is made on contention; a few failed creations
// must only delay it, never let it in early.
TEST(RecursiveLockTest, SecondThreadWaitsForTheLastOfThreeUnlocks) {
  for (int failures : {0, 3}) {
    SCOPED_TRACE(testing::Message() << failures << " failed event creations");
    LockProbe probe;
    // Set after the probe is built, so that the probe's own two events neither fail nor use up the
    // planned failures.
    g_event_failures_left = failures;
    platform::ApiOverride flaky(platform::g_sync.CreateEventA, &SometimesFailingCreateEvent);
    probe.lock.Lock();
    probe.lock.Lock();
    probe.lock.Lock();
    Thread other(&TakeLockOnce, &probe);
    probe.trying.Wait();
    probe.lock.Unlock();
    probe.lock.Unlock();
    // Two of three unlocks are done, so the lock must still belong to this thread.
    EXPECT_FALSE(other.Wait(20));
    EXPECT_FALSE(probe.owned);
    probe.lock.Unlock();
    for (int i = 0; i < 5000 && !probe.owned; ++i) ::Sleep(1);
    EXPECT_TRUE(probe.owned);
    // Below zero means that a creation got past the planned failures, so the contended path really
    // asked for an event.
    EXPECT_LT(g_event_failures_left.load(), 0);

    // Now the other thread owns it: a third one waits in turn.
    struct Back {
      LockProbe* probe;
      std::atomic<bool> locked{false};
    } back{&probe};
    Thread third([](void* p) -> uint32_t {
      auto* b = static_cast<Back*>(p);
      RecursiveLockGuard guard(b->probe->lock);
      b->locked = true;
      return 0;
    }, &back);
    EXPECT_FALSE(third.Wait(20));
    EXPECT_FALSE(back.locked);
    probe.release.Set();
    // Both threads are joined before probe and back, which they point into, go out of scope.
    other.Join();
    third.Join();
    EXPECT_TRUE(back.locked);
  }
}

struct Contention {
  RecursiveLock lock;
  int64_t counter = 0;  // plain: the lock alone orders the updates
  static constexpr int kRounds = 2000;
};

uint32_t Hammer(void* p) {
  auto* c = static_cast<Contention*>(p);
  for (int i = 0; i < Contention::kRounds; ++i) {
    RecursiveLockGuard outer(c->lock);
    RecursiveLockGuard inner(c->lock);
    ++c->counter;
    // Every third round drops the inner hold early and counts again under the outer one. If that
    // unlock freed the lock altogether, updates could be lost and the total would come out short.
    if (i % 3 == 0) {
      inner.Unlock();
      ++c->counter;
    }
  }
  return 0;
}

TEST(RecursiveLockTest, ContendedCountingIsExactAndTheEventIsClosed) {
  for (int failures : {0, 3}) {
    SCOPED_TRACE(testing::Message() << failures << " failed event creations");
    g_event_failures_left = failures;
    platform::ApiOverride flaky(platform::g_sync.CreateEventA, &SometimesFailingCreateEvent);
    size_t handles_before = platform::OpenHandleCount();
    {
      Contention contention;
      {
        // The inner scope destroys the threads before the lock, so their handles are gone too when
        // the handles are counted again.
        std::vector<std::unique_ptr<Thread>> threads;
        for (int i = 0; i < 4; ++i) threads.push_back(std::make_unique<Thread>(&Hammer, &contention));
        for (auto& t : threads) t->Join();
      }
      // Rounds 0 to 1999 hold (2000 + 2) / 3 = 667 multiples of 3, so each thread adds 2667 and
      // the four together 10668.
      EXPECT_EQ(contention.counter, 4 * (Contention::kRounds + (Contention::kRounds + 2) / 3));
    }
    EXPECT_EQ(platform::OpenHandleCount(), handles_before);
  }
}

// ---- Thread-local slots

struct CleanupLog {
  std::atomic<int> calls{0};
  std::atomic<void*> last{nullptr};
  Event called{true, false};
};
// A global, because the cleanup callback is handed the slot's value and nothing else.
CleanupLog* g_cleanup_log = nullptr;

void RecordCleanup(void* value) {
  g_cleanup_log->last = value;
  g_cleanup_log->calls.fetch_add(1);
  // Signalled last, so a test woken by it finds the value and the count already written.
  g_cleanup_log->called.Set();
}

struct SlotUse {
  uint32_t slot;
  void* value;
  // Starts as a non-null marker, so that a null found later proves the slot was really read.
  void* seen_before = reinterpret_cast<void*>(1);
};

uint32_t UseSlot(void* p) {
  auto* use = static_cast<SlotUse*>(p);
  use->seen_before = ::TlsGetValue(use->slot);
  ::TlsSetValue(use->slot, use->value);
  return 0;
}

TEST(TlsSlotTest, ValuesArePerThread) {
  TlsSlot slot;
  ASSERT_TRUE(slot.Valid());
  int mine = 0;
  int theirs = 0;
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_TRUE(slot.Set(&mine));
  SlotUse use{slot.Index(), &theirs};
  Thread other(&UseSlot, &use);
  other.Join();
  EXPECT_EQ(use.seen_before, nullptr);
  EXPECT_EQ(slot.Get(), &mine);
}

TEST(TlsSlotTest, OnlyOneSlotCarriesACleanupWhichRunsAtThreadEnd) {
  CleanupLog log;
  g_cleanup_log = &log;
  int value = 0;
  {
    TlsSlot slot(&RecordCleanup);
    ASSERT_TRUE(slot.Valid());
    TlsSlot second(&RecordCleanup);
    // One cleanup can be registered at a time: the second slot that asks for one is invalid, while
    // a slot without one is still granted.
    EXPECT_FALSE(second.Valid());
    TlsSlot plain;
    EXPECT_TRUE(plain.Valid());

    SlotUse use{slot.Index(), &value};
    Thread other(&UseSlot, &use);
    other.Join();
    // Waits for the callback itself with a time limit, so a cleanup that never runs fails the test
    // instead of hanging it.
    EXPECT_TRUE(log.called.WaitFor(5000));
    EXPECT_EQ(log.last.load(), &value);
    EXPECT_EQ(log.calls.load(), 1);
  }
  // The slot is free again and the cleanup unregistered with it.
  uint32_t again = AllocateTlsSlot(&RecordCleanup);
  // Succeeds only because the first slot's end gave the registration back; it is freed again below
  // for the same reason.
  ASSERT_NE(again, TLS_OUT_OF_INDEXES);
  EXPECT_TRUE(FreeTlsSlot(again));
  // The log lives on this stack, so the pointer is cleared before it dangles.
  g_cleanup_log = nullptr;
}

}  // namespace
}  // namespace Common
