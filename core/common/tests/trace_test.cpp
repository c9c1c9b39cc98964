/*
 * Registers sets of trace callbacks, sends messages and errors through the trace functions, and
 * checks what each sink received. Most sinks append to the shared list g_records; the threaded
 * tests use counters or a gate instead. A set is identified by its message function, so that same
 * function must be passed to unregister it. The fixture removes MessageA and MessageB after each
 * test, and tests with other sinks remove their own. The later tests cover the concurrent side:
 * tracing from inside a callback, unregistering during a dispatch, and tracing while the process
 * exits.
 */
#include "core/common/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Common {
namespace {

// One delivery as a sink saw it. Fields that a sink does not receive are left at zero, empty or
// null.
struct Record {
  char sink;  // 'a' / 'b' message callbacks, 'x' extended, 'e' error
  void* context;
  int level;
  int module;
  int code;
  std::u16string text;
  // Text is stored as an empty string for a null pointer too, so this flag keeps the two cases
  // apart.
  bool null_text;
  uint64_t value1;
  uint64_t value2;
  // Kept only to compare addresses; it does not keep the error alive.
  const ErrorNode* head;
};

// Guards the appends. The tests read the list without it because they trace from their own thread
// and look only after the calls have returned.
std::mutex g_records_lock;
std::vector<Record> g_records;

void Add(Record r) {
  std::lock_guard lock(g_records_lock);
  g_records.push_back(std::move(r));
}

// MessageA and MessageB differ only in their letter and their address. The address matters: it
// makes them two separate registrations.
void MessageA(void* context, int level, int module, int code, const char16_t* text) {
  Add({'a', context, level, module, code, text ? text : u"", text == nullptr, 0, 0, nullptr});
}
void MessageB(void* context, int level, int module, int code, const char16_t* text) {
  Add({'b', context, level, module, code, text ? text : u"", text == nullptr, 0, 0, nullptr});
}
void MessageEx(void* context, int level, int module, int code, const char16_t* text, uint64_t v1,
               uint64_t v2) {
  Add({'x', context, level, module, code, text ? text : u"", text == nullptr, v1, v2, nullptr});
}
void ErrorSink(void* context, int level, const Error& error) {
  Add({'e', context, level, 0, 0, u"", false, 0, 0, error.Head()});
}

class TraceTest : public ::testing::Test {
 protected:
  // The threshold is shared by the whole process, so it is saved here and restored in TearDown for
  // the tests that follow.
  void SetUp() override {
    saved_threshold_ = GetTraceThreshold();
    g_records.clear();
  }
  void TearDown() override {
    // Runs whether or not the test registered the function, since unregistering an unknown one has
    // no effect. It also removes the extended and error callbacks registered along with it.
    UnregisterTraceCallbacks(&MessageA);
    UnregisterTraceCallbacks(&MessageB);
    SetTraceThreshold(saved_threshold_);
    g_records.clear();
  }
  int saved_threshold_ = 2;
};

// Of the four messages two arrive: the first has no sink yet, and the debug message is below the
// starting threshold. After the threshold moves to debug, the same level gets through.
TEST_F(TraceTest, ThresholdStartsAtInfoAndFiltersPerSink) {
  EXPECT_EQ(GetTraceThreshold(), kTraceInfo);
  TraceMessage(kTraceError, 4, 1, u"before any registration");
  RegisterTraceCallbacks(&MessageA, nullptr, nullptr);
  TraceMessage(kTraceDebug, 4, 1, u"dropped");
  TraceMessage(kTraceInfo, 4, 2, u"kept");
  SetTraceThreshold(kTraceDebug);
  TraceMessage(kTraceDebug, 4, 3, std::u16string(u"now kept"));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].text, u"kept");
  EXPECT_EQ(g_records[0].level, kTraceInfo);
  EXPECT_EQ(g_records[0].module, 4);
  EXPECT_EQ(g_records[0].code, 2);
  EXPECT_EQ(g_records[0].context, nullptr);
  EXPECT_EQ(g_records[1].text, u"now kept");
}

TEST_F(TraceTest, ContextAndNarrowTextsReachEverySink) {
  RegisterTraceCallbacks(&MessageA, nullptr, nullptr);
  RegisterTraceCallbacks(&MessageB, nullptr, nullptr);
  int context = 0;
  TraceMessageWithContext(&context, kTraceWarning, 3, 7, u"ctx");
  // Bytes are widened one by one, without a code page.
  TraceMessageA(kTraceWarning, 3, 8, "a\xe9");
  TraceMessageA(kTraceWarning, 3, 9, nullptr);
  ASSERT_EQ(g_records.size(), 6u);
  // Three messages to two sinks give six records, in pairs. The order of the sinks within a pair
  // is not fixed, so either order is accepted.
  for (int i = 0; i < 6; i += 2) {
    std::string sinks{g_records[i].sink, g_records[i + 1].sink};
    EXPECT_TRUE(sinks == "ab" || sinks == "ba") << sinks;
  }
  EXPECT_EQ(g_records[0].context, &context);
  EXPECT_EQ(g_records[1].context, &context);
  // Byte 0xE9 becomes the character U+00E9, with no conversion through a code page.
  EXPECT_EQ(g_records[2].text, std::u16string(u"a\u00e9"));
  EXPECT_EQ(g_records[2].context, nullptr);
  EXPECT_TRUE(g_records[4].null_text);
}

// A sink without an error callback gets the error as a plain message. Code 0x2030045 is split at
// 16 bits into module 0x203 and code 0x45. Only the head's text is passed on; the reason's text
// does not appear.
TEST_F(TraceTest, ErrorWithoutErrorCallbackBecomesMessageOfTheHead) {
  RegisterTraceCallbacks(&MessageA, nullptr, nullptr);
  Error error = MakeErrorW(LOCATION_HERE, 0x2030045, u"head text");
  error.SetReason(MakeErrorW(LOCATION_HERE, 0x40004, u"reason text"));
  TraceError(kTraceError, error);
  // An empty error is still delivered, with module and code 0 and a text that is empty but not
  // null.
  TraceError(kTraceError, Error());
  TraceError(kTraceDebug, error);  // below the threshold
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].module, 0x203);
  EXPECT_EQ(g_records[0].code, 0x45);
  EXPECT_EQ(g_records[0].text, u"head text");
  EXPECT_EQ(g_records[0].level, kTraceError);
  EXPECT_EQ(g_records[1].module, 0);
  EXPECT_EQ(g_records[1].code, 0);
  EXPECT_EQ(g_records[1].text, u"");
  EXPECT_FALSE(g_records[1].null_text);
}

TEST_F(TraceTest, RegisteringAgainReplacesTheFunctions) {
  RegisterTraceCallbacks(&MessageA, nullptr, &ErrorSink);
  Error error = MakeErrorW(LOCATION_HERE, 0x40004, u"disk");
  TraceError(kTraceError, error);
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].sink, 'e');
  // The sink received the same head node, not a copy of the error.
  EXPECT_EQ(g_records[0].head, error.Head());

  RegisterTraceCallbacks(&MessageA, nullptr, nullptr);  // same key: one entry
  // Had the first entry survived, ErrorSink would have produced an 'e' record here. The
  // replacement has no error callback, so the message function gets the text.
  TraceError(kTraceError, error);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[1].sink, 'a');
  EXPECT_EQ(g_records[1].text, u"disk");

  RegisterTraceCallbacks(nullptr, &MessageEx, &ErrorSink);  // ignored
  TraceMessage(kTraceError, 1, 1, u"once");
  // One error record, one fallback message and "once". The set without a message function added
  // nothing.
  EXPECT_EQ(g_records.size(), 3u);
}

// After the last sink is gone, all three kinds of trace call deliver nothing, and a later
// registration makes delivery work again.
TEST_F(TraceTest, LastUnregistrationEndsDeliveryAndLaterRegistrationStartsAgain) {
  RegisterTraceCallbacks(&MessageA, nullptr, nullptr);
  RegisterTraceCallbacks(&MessageB, nullptr, nullptr);
  UnregisterTraceCallbacks(&MessageB);
  TraceMessage(kTraceError, 1, 1, u"one");
  UnregisterTraceCallbacks(&MessageA);
  UnregisterTraceCallbacks(&MessageA);  // nothing left: harmless
  TraceMessage(kTraceError, 1, 2, u"none");
  TraceMessageA(kTraceError, 1, 2, "none");
  TraceError(kTraceError, MakeError(LOCATION_HERE, 5));
  RegisterTraceCallbacks(&MessageB, nullptr, nullptr);
  TraceMessage(kTraceError, 1, 3, u"two");
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].sink, 'a');
  EXPECT_EQ(g_records[1].sink, 'b');
  EXPECT_EQ(g_records[1].text, u"two");
}

// Uses a dispatcher of its own, apart from the global registrations. The sink with an extended
// callback gets both values; the other gets the same text through its message callback, without
// them.
TEST_F(TraceTest, ExtendedMessagesFallBackToTheMessageCallback) {
  CompositeTraceLogic dispatcher;
  dispatcher.Register(&MessageA, &MessageEx, nullptr);
  dispatcher.Register(&MessageB, nullptr, nullptr);
  EXPECT_FALSE(dispatcher.AcceptsAllLevels());
  dispatcher.MessageEx(nullptr, kTraceWarning, 2, 3, u"ex", 11, 22);
  dispatcher.MessageEx(nullptr, kTraceDebug, 2, 3, u"filtered", 11, 22);
  ASSERT_EQ(g_records.size(), 2u);
  // The order of the sinks is left open, so each record is checked by its letter.
  for (const Record& r : g_records) {
    ASSERT_TRUE(r.sink == 'x' || r.sink == 'b');
    EXPECT_EQ(r.text, u"ex");
    if (r.sink == 'x') {
      EXPECT_EQ(r.value1, 11u);
      EXPECT_EQ(r.value2, 22u);
    }
  }
  dispatcher.Unregister(&MessageA);
  dispatcher.Unregister(&MessageB);
  EXPECT_TRUE(dispatcher.Empty());
}

// A sink that traces again from inside its callback must not deadlock.
std::atomic<int> g_reentry_depth{0};
// Only the outermost call traces again; without the depth check each inner message would start
// another one.
void Reentrant(void*, int level, int module, int code, const char16_t*) {
  if (g_reentry_depth.fetch_add(1) == 0) TraceMessage(level, module, code + 1, u"inner");
  Add({'r', nullptr, level, module, code, u"", false, 0, 0, nullptr});
}

TEST_F(TraceTest, SinkMayTraceFromInsideItsCallback) {
  g_reentry_depth = 0;
  RegisterTraceCallbacks(&Reentrant, nullptr, nullptr);
  TraceMessage(kTraceError, 1, 10, u"outer");
  // TearDown does not know this sink, so the test has to remove it.
  UnregisterTraceCallbacks(&Reentrant);
  ASSERT_EQ(g_records.size(), 2u);
  // The inner message, code 10 + 1, is delivered completely before the outer callback records its
  // own, so it comes first.
  EXPECT_EQ(g_records[0].code, 11);
  EXPECT_EQ(g_records[1].code, 10);
}

// Unregistration must wait for a dispatch that is still inside the callback,
// so the sink may be destroyed as soon as it returns.
std::mutex g_gate_lock;
// Two flags under g_gate_lock: g_inside tells the test that the callback has been entered,
// g_release lets the callback go on.
std::condition_variable g_gate;
bool g_inside = false;
bool g_release = false;
std::atomic<bool> g_callback_done{false};

void Blocking(void*, int, int, int, const char16_t*) {
  std::unique_lock lock(g_gate_lock);
  g_inside = true;
  g_gate.notify_all();
  // Waiting gives up the lock, so the test can see g_inside and set g_release while the callback
  // is held here.
  g_gate.wait(lock, [] { return g_release; });
  g_callback_done = true;
}

TEST_F(TraceTest, UnregistrationWaitsForDispatchInProgress) {
  g_inside = g_release = false;
  g_callback_done = false;
  RegisterTraceCallbacks(&Blocking, nullptr, nullptr);
  std::thread tracer([] { TraceMessage(kTraceError, 1, 1, u"slow"); });
  {
    std::unique_lock lock(g_gate_lock);
    // The remover may start only once the callback is running. Otherwise the unregistration could
    // come first and there would be nothing to wait for.
    g_gate.wait(lock, [] { return g_inside; });
  }
  std::atomic<bool> unregistered{false};
  std::thread remover([&] {
    UnregisterTraceCallbacks(&Blocking);
    unregistered = true;
    // g_callback_done is set as the callback's last step, so it must already be true when the
    // unregistration returns.
    EXPECT_TRUE(g_callback_done.load());
  });
  // Gives the remover time to reach the unregistration. A slow machine cannot make the next check
  // fail, because the callback is still held at the gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(unregistered.load());
  {
    std::lock_guard lock(g_gate_lock);
    // Changed under the lock, so the callback cannot miss the notification between testing the
    // flag and going to sleep.
    g_release = true;
  }
  g_gate.notify_all();
  tracer.join();
  remover.join();
  EXPECT_TRUE(unregistered.load());
}

// Atomic because several tracing threads call the counting sinks at once.
std::atomic<int64_t> g_counted{0};
void Counting(void*, int, int, int, const char16_t*) { g_counted.fetch_add(1); }
void CountingError(void*, int, const Error&) { g_counted.fetch_add(1); }

// Three threads trace without pause while the set is registered and removed 2000 times. The test
// is mainly about surviving this; the count at the end shows that no registration was left behind.
TEST_F(TraceTest, RegistrationIsSafeAgainstConcurrentTracing) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 3; ++t) {
    tracers.emplace_back([&stop, t] {
      Error error = MakeErrorW(LOCATION_HERE, 0x40004, u"e");
      while (!stop.load()) {
        TraceMessage(kTraceError, 1, t, u"m");
        TraceMessageA(kTraceError, 1, t, "n");
        TraceError(kTraceError, error);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Every second round has an error callback, so TraceError meets both the direct path and the
    // fallback to the message function.
    RegisterTraceCallbacks(&Counting, nullptr, (i & 1) ? &CountingError : nullptr);
    UnregisterTraceCallbacks(&Counting);
  }
  stop = true;
  for (auto& t : tracers) t.join();
  // Reset only after the threads are joined, so the message below is the only one that could raise
  // the count.
  g_counted = 0;
  TraceMessage(kTraceError, 1, 1, u"after");
  EXPECT_EQ(g_counted.load(), 0);
}

// At exit a sink set unregisters from a static destructor while other threads
// still trace; tracing during and after static destruction must stay safe.
std::atomic<bool> g_unregistered_at_exit{false};
// Advances only after the unregistration in the destructor, so it measures tracing that happens
// during exit.
std::atomic<int> g_traces_after_exit{0};
constexpr int kTracesAfterExit = 2000;

// Its destructor runs as part of static destruction and holds up the exit until the threads have
// made 2000 more rounds.
struct ExitUnregister {
  ~ExitUnregister() {
    UnregisterTraceCallbacks(&Counting);
    g_unregistered_at_exit = true;
    // Exit goes on only once the threads have traced well past this point.
    while (g_traces_after_exit.load() < kTracesAfterExit) std::this_thread::yield();
  }
};

// Runs in the child process of the exit test. It starts two tracing threads, waits until a sink
// has been reached, and then exits with the threads still running.
[[noreturn]] void TraceWhileExiting() {
  // Static destructors run in reverse order of construction, so statics constructed after this
  // one, for instance during the registration below, are gone before its destructor runs.
  static ExitUnregister unregister_at_exit;
  RegisterTraceCallbacks(&Counting, nullptr, &CountingError);
  for (int t = 0; t < 2; ++t) {
    std::thread([] {
      Error error = MakeError(LOCATION_HERE, 0x40004);
      for (;;) {
        TraceMessage(kTraceError, 1, 1, u"m");
        TraceMessageA(kTraceError, 1, 1, "n");
        TraceError(kTraceError, error);
        // fetch_add returns the earlier value, so a thread leaves the loop once 2000 rounds were
        // counted by both threads together. Rounds before the unregistration are not counted.
        if (g_unregistered_at_exit.load() && g_traces_after_exit.fetch_add(1) >= kTracesAfterExit) {
          break;
        }
      }
      // Parked, so the exit-time leak check never runs beside a tracer.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
  }
  while (g_counted.load() == 0) std::this_thread::yield();
  // Runs the static destructors on this thread without waiting for the detached ones, which do not
  // end by themselves.
  std::exit(0);
}

TEST(TraceExitTest, TracingThreadsSurviveStaticDestruction) {
  // The child starts as a fresh process, so the counters and flags used above begin at their
  // initial values.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means that the process came through static destruction without a crash.
  EXPECT_EXIT(TraceWhileExiting(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Common
