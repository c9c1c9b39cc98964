/*
 * Starts single threads and checks their id, exit code, priority, lifetime and what happens to
 * exceptions they let out. A gate of two events keeps the steps in order: the thread announces
 * itself, the test examines or changes it while it waits, and then the test opens the gate. Two
 * tests compare the number of open handles to show when a thread's record is freed. The last tests
 * collect trace calls in a log that callbacks reach through a global pointer.
 */
#include "core/common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/trace.h"
#include "platform/win/errors.h"
#include "platform/win/handles.h"

namespace Common {
namespace {

struct Gate {
  Event open{true, false};
  Event entered{true, false};
  std::atomic<uint64_t> id{0};
  std::atomic<int> priority_inside{-100};
};

uint32_t WaitAtGate(void* p) {
  auto* gate = static_cast<Gate*>(p);
  gate->id = ::GetCurrentThreadId();
  // Set after the id is stored, so the test can read the id as soon as this wait is over.
  gate->entered.Set();
  gate->open.Wait();
  // Read only after the gate opens, so it shows a priority that the test set while the thread was
  // waiting.
  gate->priority_inside = ::GetThreadPriority(::GetCurrentThread());
  return 42;
}

TEST(ThreadTest, RunsTheFunctionAndReportsItsEnd) {
  Gate gate;
  Thread thread(&WaitAtGate, &gate);
  gate.entered.Wait();
  EXPECT_EQ(thread.Id(), gate.id.load());
  EXPECT_FALSE(thread.Wait(0));
  // A running thread has no exit code yet and reports this value instead.
  EXPECT_EQ(thread.ExitCode(), kNoExitCode);
  gate.open.Set();
  thread.Join();
  EXPECT_TRUE(thread.Wait(0));
  EXPECT_EQ(thread.ExitCode(), 42u);
}

TEST(ThreadTest, PriorityRoundTrip) {
  // Raising the priority back may need rights the test user lacks, so each
  // value gets a fresh thread.
  struct Case {
    int set;
    int expected;
  };
  // The levels 0 to 3 come back as they were set. Values outside that range, such as 4 and -1,
  // count as level 2.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {-1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SetPriority(" << c.set << ")");
    Gate gate;
    Thread thread(&WaitAtGate, &gate);
    gate.entered.Wait();
    thread.SetPriority(c.set);
    EXPECT_EQ(thread.GetPriority(), c.expected);
    gate.open.Set();
    thread.Join();
    EXPECT_EQ(gate.priority_inside.load(), Thread::ToSystemPriority(c.set));
  }
}

std::atomic<int> g_system_priority{0};
int ScriptedGetThreadPriority(HANDLE) { return g_system_priority.load(); }

TEST(ThreadTest, GetPriorityBandsOfSystemPriorities) {
  Gate gate;
  // Opened before the thread starts, so it runs straight through. The priority is asked for after
  // its end, and the scripted function gives the answer whatever handle it gets.
  gate.open.Set();
  Thread thread(&WaitAtGate, &gate);
  thread.Join();
  platform::ApiOverride scripted(platform::g_sync.GetThreadPriority, &ScriptedGetThreadPriority);
  // The bands are -15 and below for 0, the other negative values for 1, exactly 0 for 2, and
  // anything above for 3.
  const std::pair<int, int> cases[] = {{-16, 0}, {-15, 0}, {-14, 1}, {-1, 1}, {0, 2},
                                       {1, 3},   {2, 3},   {15, 3}};
  for (auto [system, expected] : cases) {
    g_system_priority = system;
    EXPECT_EQ(thread.GetPriority(), expected) << system;
  }
}

// Terminate cannot kill a thread here: the thread runs to its end, and the
// record outlives the object for as long as the thread needs it.
TEST(ThreadTest, TerminateLeavesTheThreadRunningAndItsRecordAlive) {
  Gate gate;
  Gate second;
  // Taken after both gates are made, so their events are part of the number on both sides of the
  // comparison.
  size_t handles_before = platform::OpenHandleCount();
  {
    Thread thread(&WaitAtGate, &gate);
    gate.entered.Wait();
    thread.Terminate();
    EXPECT_FALSE(thread.Wait(10));
    EXPECT_EQ(thread.ExitCode(), kNoExitCode);
    gate.open.Set();
    thread.Join();
    EXPECT_EQ(thread.ExitCode(), 42u);
  }
  // The thread has been joined, so the record is gone with the object and no waiting is needed.
  EXPECT_EQ(platform::OpenHandleCount(), handles_before);

  // Object gone first: the thread frees the record (and its handle) itself.
  {
    Thread thread(&WaitAtGate, &second);
    second.entered.Wait();
    thread.Terminate();
  }
  // The gate is declared outside the block because the thread still uses it after its Thread
  // object is gone.
  second.open.Set();
  // No object is left to join, so the test polls for about five seconds at most until the thread
  // has freed its record.
  for (int i = 0; i < 5000 && platform::OpenHandleCount() != handles_before; ++i) ::Sleep(1);
  EXPECT_EQ(platform::OpenHandleCount(), handles_before);
}

// ---- Exceptions that escape a thread's function

struct TraceLog {
  // Guards both lists, which the callbacks fill from the threads under test.
  std::mutex mutex;
  std::vector<std::pair<int, std::u16string>> messages;
  std::vector<std::pair<int, int32_t>> errors;
};
TraceLog* g_trace_log = nullptr;

void LogMessage(void*, int level, int, int, const char16_t* text) {
  std::lock_guard<std::mutex> lock(g_trace_log->mutex);
  // A message without text is kept as an empty string, since a string cannot be built from a null
  // pointer.
  g_trace_log->messages.emplace_back(level, text ? text : u"");
}
void LogError(void*, int level, const Error& error) {
  std::lock_guard<std::mutex> lock(g_trace_log->mutex);
  g_trace_log->errors.emplace_back(level, error.Code());
}

class EscapedExceptionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log has to be in place before the callbacks are registered, because they use the pointer
    // without a check. TearDown goes the opposite way.
    g_trace_log = &log_;
    RegisterTraceCallbacks(&LogMessage, nullptr, &LogError);
  }
  void TearDown() override {
    UnregisterTraceCallbacks(&LogMessage);
    g_trace_log = nullptr;
  }
  TraceLog log_;
};

TEST_F(EscapedExceptionTest, IsTracedAtLevelFourAndLeavesNoExitCode) {
  // An Error goes to the error callback with its code. The two exceptions below are of other types
  // and arrive as messages, the standard one with its what() text.
  Thread error_thread([](void*) -> uint32_t { throw MakeError(LOCATION_HERE, 0x40004); }, nullptr);
  error_thread.Join();
  EXPECT_EQ(error_thread.ExitCode(), kNoExitCode);

  Thread std_thread([](void*) -> uint32_t { throw std::runtime_error("disk on fire"); }, nullptr);
  std_thread.Join();
  EXPECT_EQ(std_thread.ExitCode(), kNoExitCode);

  Thread other_thread([](void*) -> uint32_t { throw 5; }, nullptr);
  other_thread.Join();
  EXPECT_EQ(other_thread.ExitCode(), kNoExitCode);

  std::lock_guard<std::mutex> lock(log_.mutex);
  ASSERT_EQ(log_.errors.size(), 1u);
  EXPECT_EQ(log_.errors[0], std::make_pair(kTraceError, 0x40004));
  // Each thread is joined before the next one starts, so the order of the messages is fixed.
  ASSERT_EQ(log_.messages.size(), 2u);
  EXPECT_EQ(log_.messages[0].first, kTraceError);
  EXPECT_NE(log_.messages[0].second.find(u"disk on fire"), std::u16string::npos);
  EXPECT_EQ(log_.messages[1].first, kTraceError);
}

}  // namespace
}  // namespace Common
