/*
 * Runs small works on thread pools and checks how workers are counted, reused, stopped and
 * reported on. The usual work notes its thread and priority, counts itself in at a gate and blocks
 * there, which lets a test look at the pool while the work is surely running. A worker stays busy
 * until its work has ended and its accessor is released, and most of the count checks follow from
 * that rule. Works and gates live on the test's stack, so a test has to see a work finish before
 * it returns.
 */
#include "core/common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/common/error.h"
#include "core/common/trace.h"
#include "platform/win/errors.h"
#include "platform/win/handles.h"

namespace Common {
namespace {

// Checks about once a millisecond and once more after the last round. The limit counts rounds, so
// the real time can be somewhat longer, and with 0 the condition is still tested once.
template <class Predicate>
bool WaitUntil(Predicate done, int ms = 5000) {
  for (int i = 0; i < ms && !done(); ++i) ::Sleep(1);
  return done();
}

// Works wait here until the test opens the gate.
struct Gate {
  // One Set has to release all the works waiting here, up to twenty of them.
  Event open{true, false};
  std::atomic<int> entered{0};
};

// The result is set before the start and only read afterwards. The other values are written by the
// worker while the test may read them, so they are atomic. The first priority of -100 is no system
// priority and shows when a work has not run.
struct Work {
  Gate* gate = nullptr;
  uint32_t result = 0;
  std::atomic<uint64_t> thread_id{0};
  std::atomic<int> priority_inside{-100};
};

uint32_t GatedWork(void* p) {
  auto* work = static_cast<Work*>(p);
  work->thread_id = ::GetCurrentThreadId();
  work->priority_inside = ::GetThreadPriority(::GetCurrentThread());
  if (work->gate) {
    // Counted after the thread and the priority are stored, so a test that has seen the count can
    // read both.
    work->gate->entered.fetch_add(1);
    work->gate->open.Wait();
  }
  return work->result;
}

TEST(ThreadPoolTest, TwentyConcurrentWorksMakeTwentyThreadsThenSixteenStayIdle) {
  ThreadPoolImpl pool;
  Gate gate;
  // Sized once and not grown later, because the workers hold pointers to the elements.
  std::vector<Work> works(20);
  std::vector<std::unique_ptr<ThreadAccessor>> accessors;
  for (size_t i = 0; i < works.size(); ++i) {
    works[i].gate = &gate;
    works[i].result = static_cast<uint32_t>(i);
    accessors.push_back(pool.Start(&GatedWork, &works[i], kPriorityNormal));
  }
  // Until all twenty are inside, an earlier worker might still be on its way and its thread id
  // unset.
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() == 20; }));
  EXPECT_EQ(pool.BusyCount(), 20);
  EXPECT_EQ(pool.IdleCount(), 0);
  std::set<uint64_t> threads;
  for (size_t i = 0; i < works.size(); ++i) {
    EXPECT_EQ(accessors[i]->Id(), works[i].thread_id.load());
    threads.insert(works[i].thread_id.load());
  }
  EXPECT_EQ(threads.size(), 20u);

  gate.open.Set();
  for (size_t i = 0; i < works.size(); ++i) {
    accessors[i]->Join();
    EXPECT_EQ(accessors[i]->ExitCode(), i);
  }
  // Releasing the accessors gives back twenty workers whose works have ended. The pool keeps 16 of
  // them and stops the other 4.
  accessors.clear();
  EXPECT_EQ(pool.BusyCount(), 0);
  EXPECT_EQ(pool.IdleCount(), ThreadPoolImpl::kMaxIdle);
  EXPECT_EQ(pool.StoppedCount(), 4);

  // The kept workers serve the next works without new threads.
  std::vector<Work> again(ThreadPoolImpl::kMaxIdle);
  for (Work& work : again) accessors.push_back(pool.Start(&GatedWork, &work, kPriorityNormal));
  for (auto& accessor : accessors) accessor->Join();
  for (Work& work : again) EXPECT_EQ(threads.count(work.thread_id.load()), 1u);
  // The works have ended, but their accessors still hold all sixteen workers.
  EXPECT_EQ(pool.IdleCount(), 0);
  accessors.clear();
  EXPECT_EQ(pool.IdleCount(), ThreadPoolImpl::kMaxIdle);
}

TEST(ThreadPoolTest, WorkerReturnsWhenBothWorkAndAccessorAreDone) {
  // Whichever of the two ends last gives the worker back, so both orders are tried.
  for (bool release_first : {true, false}) {
    SCOPED_TRACE(release_first ? "accessor released first" : "work ended first");
    ThreadPoolImpl pool;
    Gate gate;
    Work work;
    work.gate = &gate;
    auto accessor = pool.Start(&GatedWork, &work, kPriorityNormal);
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() == 1; }));
    if (release_first) {
      accessor.reset();
      EXPECT_EQ(pool.IdleCount(), 0);
      gate.open.Set();
      // Here the worker returns itself on its own thread after the gate opens, so the test has to
      // poll. In the other order the reset below does it before it returns, and the count can be
      // checked at once.
      EXPECT_TRUE(WaitUntil([&] { return pool.IdleCount() == 1; }));
    } else {
      gate.open.Set();
      accessor->Join();
      EXPECT_EQ(pool.IdleCount(), 0);
      EXPECT_EQ(pool.BusyCount(), 1);
      accessor.reset();
      EXPECT_EQ(pool.IdleCount(), 1);
    }
    EXPECT_EQ(pool.BusyCount(), 0);
  }
}

TEST(ThreadPoolTest, AccessorReportsTheWorkBeforeAndAfterItsEnd) {
  ThreadPoolImpl pool;
  Gate gate;
  Work work;
  work.gate = &gate;
  work.result = 42;
  auto accessor = pool.Start(&GatedWork, &work, kPriorityAboveNormal);
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() == 1; }));
  EXPECT_FALSE(accessor->Wait(0));
  EXPECT_EQ(accessor->ExitCode(), kNoExitCode);
  accessor->SetPriority(kPriorityIdle);  // does nothing
  accessor->Terminate();                 // does nothing
  // The priority is the one given to Start, which the call to SetPriority has not changed.
  EXPECT_EQ(accessor->GetPriority(), kPriorityAboveNormal);
  gate.open.Set();
  accessor->Join();
  EXPECT_EQ(accessor->ExitCode(), 42u);
  EXPECT_TRUE(accessor->Wait(0));
  EXPECT_EQ(accessor->GetPriority(), kPriorityAboveNormal);
}

TEST(ThreadPoolTest, IdlePriorityWorkRunsIdleAndTheWorkerIsNormalAgainAfterwards) {
  ThreadPoolImpl pool;
  Work idle;
  auto accessor = pool.Start(&GatedWork, &idle, kPriorityIdle);
  accessor->Join();
  EXPECT_EQ(accessor->GetPriority(), kPriorityIdle);
  // The worker must be back in the pool before the next Start, or that would create a second
  // thread and the comparison of thread ids would fail.
  accessor.reset();
  EXPECT_EQ(idle.priority_inside.load(), THREAD_PRIORITY_IDLE);

  Work next;
  accessor = pool.Start(&GatedWork, &next, kPriorityNormal);
  accessor->Join();
  EXPECT_EQ(next.thread_id.load(), idle.thread_id.load());  // the same worker
  EXPECT_EQ(next.priority_inside.load(), THREAD_PRIORITY_NORMAL);
}

// ---- Failures and exceptions

struct TraceLog {
  std::mutex mutex;
  std::vector<int32_t> error_codes;
};
// The callbacks are plain functions and find the log through this pointer. It has to be set before
// they are registered and cleared only after they are removed.
TraceLog* g_trace_log = nullptr;

void IgnoreMessage(void*, int, int, int, const char16_t*) {}
void LogError(void*, int level, const Error& error) {
  // The callback runs on the thread that traces, here a worker, so the list needs the lock.
  std::lock_guard<std::mutex> lock(g_trace_log->mutex);
  if (level == kTraceError) g_trace_log->error_codes.push_back(error.Code());
}

TEST(ThreadPoolTest, EscapingExceptionIsTracedAndTheWorkerServesOn) {
  TraceLog log;
  g_trace_log = &log;
  RegisterTraceCallbacks(&IgnoreMessage, nullptr, &LogError);
  {
    ThreadPoolImpl pool;
    auto failing = pool.Start([](void*) -> uint32_t { throw MakeError(LOCATION_HERE, 0x4000e); },
                              nullptr, kPriorityNormal);
    failing->Join();
    // A work that ends by an exception has no result, so the accessor reports the same value as
    // for one still running.
    EXPECT_EQ(failing->ExitCode(), kNoExitCode);
    uint64_t worker = failing->Id();
    failing.reset();

    Work work;
    work.result = 3;
    auto next = pool.Start(&GatedWork, &work, kPriorityNormal);
    next->Join();
    EXPECT_EQ(next->ExitCode(), 3u);
    EXPECT_EQ(next->Id(), worker);
  }
  UnregisterTraceCallbacks(&IgnoreMessage);
  g_trace_log = nullptr;
  // Just the failing work leaves an entry, the one after it adds none.
  ASSERT_EQ(log.error_codes.size(), 1u);
  EXPECT_EQ(log.error_codes[0], 0x4000e);
}

// Fails the way the C runtime does: it returns 0 and puts the cause in errno.
uintptr_t FailingBeginThread(void*, unsigned, BEGINTHREAD_ROUTINE, void*, unsigned, unsigned*) {
  errno = EAGAIN;
  return 0;
}

HANDLE FailingCreateEvent(SECURITY_ATTRIBUTES*, BOOL, BOOL, LPCSTR) {
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST(ThreadPoolTest, NoWorkerGivesCodeSevenAndLeavesThePoolAsItWas) {
  ThreadPoolImpl pool;
  {
    platform::ApiOverride fail(platform::g_sync._beginthreadex, &FailingBeginThread);
    try {
      // The null argument is never read, because no thread starts to run the work.
      pool.Start(&GatedWork, nullptr, kPriorityNormal);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.Code(), kErrorThreadCreate);
    }
  }
  {
    platform::ApiOverride fail(platform::g_sync.CreateEventA, &FailingCreateEvent);
    try {
      pool.Start(&GatedWork, nullptr, kPriorityNormal);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.Code(), kErrorThreadCreate);
      // The outer code is the same as for a failed thread. The failed event shows up only as the
      // reason inside the error.
      EXPECT_EQ(error.GetReason().Code(), kErrorSemaphoreCreate);
    }
  }
  EXPECT_EQ(pool.BusyCount(), 0);
  EXPECT_EQ(pool.IdleCount(), 0);
  Work work;
  work.result = 9;
  auto accessor = pool.Start(&GatedWork, &work, kPriorityNormal);
  accessor->Join();
  EXPECT_EQ(accessor->ExitCode(), 9u);
}

// Busy workers outlive the pool object and stop when they come back.
TEST(ThreadPoolTest, BusyWorkersOutliveThePool) {
  for (bool release_first : {true, false}) {
    SCOPED_TRACE(release_first ? "accessor released first" : "work ended first");
    Gate gate;
    // Taken when the gate already exists, so its own handle does not disturb the comparison at the
    // end.
    size_t handles_before = platform::OpenHandleCount();
    Work work;
    work.gate = &gate;
    work.result = 5;
    // Declared outside the block so that it outlives the pool.
    std::unique_ptr<ThreadAccessor> accessor;
    {
      ThreadPoolImpl pool;
      Work idle;
      // The accessor is a temporary and goes at the end of the statement, after the join, which
      // sends the worker back.
      pool.Start(&GatedWork, &idle, kPriorityNormal)->Join();  // leaves one idle worker
      accessor = pool.Start(&GatedWork, &work, kPriorityNormal);
      // The idle worker is taken by the work at the gate, so this one needs a second thread. The
      // accessor is destroyed before the pool, which therefore ends with one idle and one busy
      // worker.
      auto second = pool.Start(&GatedWork, &idle, kPriorityNormal);
      second->Join();
      ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() == 1; }));
    }
    if (release_first) {
      accessor.reset();
      gate.open.Set();
    } else {
      gate.open.Set();
      accessor->Join();
      EXPECT_EQ(accessor->ExitCode(), 5u);
      accessor.reset();
    }
    // The count gets back to its old value only when the busy worker has closed its handles too,
    // without a pool to return to.
    EXPECT_TRUE(WaitUntil([&] { return platform::OpenHandleCount() == handles_before; }));
  }
}

TEST(ThreadPoolTest, DefaultPoolRunsWork) {
  Work work;
  work.result = 11;
  auto accessor = ThreadPool::CreateThread(&GatedWork, &work, kPriorityNormal);
  accessor->Join();
  EXPECT_EQ(accessor->ExitCode(), 11u);
  EXPECT_EQ(&DefaultThreadPool::Instance(), &DefaultThreadPool::Instance());
}

TEST(ThreadPoolDeathTest, DefaultPoolAfterItsDestructionEndsTheProcess) {
  // In this style the child process runs the test binary afresh and does not go on from a fork of
  // a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exit with code 0 does not count as a death, so the test passes only if the late Instance
  // call ends the process. The empty pattern accepts whatever is printed.
  EXPECT_DEATH(
      {
        // Registered before the pool exists, so it runs after its destruction.
        std::atexit([] { DefaultThreadPool::Instance(); });
        DefaultThreadPool::Instance();
        std::exit(0);
      },
      "");
}

}  // namespace
}  // namespace Common
