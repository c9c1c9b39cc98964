/*
 * Drives the logger through rux_log and RUX_TRACE and checks what arrives in three places:
 * captured standard output or error, a MemLog that keeps what the writer thread writes, and a
 * handler set with rux_set_log_handler. Level, indentation and trace_list outlive a test, so the
 * fixture puts them back. Tests that attach a MemLog end the logging before they read its text,
 * because that drains the buffers. The writer tests near the end plug in their own ruxi_log_ops,
 * one slow and one that counts file sizes.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "log_internal.h"
#include "mem_log.h"
#include "rux_io.h"

namespace {

class LogTest : public testing::Test {
 protected:
  // Level 1 is the base the level tests count on: messages at 0 and 1 are written, one at 2 is
  // dropped.
  void SetUp() override {
    saved_level_ = *rux_log_lvl();
    *rux_log_lvl() = 1;
  }
  void TearDown() override {
    *rux_log_lvl() = saved_level_;
    *rux_log_indent() = 0;
    // The trace tests leave the head pointing at their own entries; without this reset a later
    // test would still have trace sites switched on.
    trace_list = nullptr;
  }
  int saved_level_ = 1;
};

// Takes a plain function pointer, so a lambda passed here cannot capture; tests hand it values
// through globals such as the indentation. GoogleTest allows one capture of standard error at a
// time, so calls must not nest.
std::string Stderr(void (*fn)()) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The stamp fills positions 0 to 20, a space sits at 21 and the text starts at 22, which is why
// the tests cut lines with substr(22). Only the separators are compared, not the digits.
bool HasTimestamp(const std::string& line) {
  // dd-mm-yy hh:mm:ss.mmm
  return line.size() > 22 && line[2] == '-' && line[5] == '-' && line[8] == ' ' && line[11] == ':' &&
         line[17] == '.' && line[21] == ' ';
}

}  // namespace

TEST_F(LogTest, LevelFilter) {
  std::string err = Stderr([] {
    rux_log(2, "level two");
    rux_log(1, "level one");
    rux_log(0, "level zero");
  });
  EXPECT_EQ(err.find("level two"), std::string::npos);
  EXPECT_NE(err.find("level one\n"), std::string::npos);
  EXPECT_NE(err.find("level zero\n"), std::string::npos);
  // The dropped message must leave nothing behind, so the output starts right with the stamp of
  // "level one".
  EXPECT_TRUE(HasTimestamp(err)) << err;
}

TEST_F(LogTest, ContinuationMakesOneLineWithOneTimestamp) {
  std::string err = Stderr([] {
    rux_log(RUX_LOG_NOLF, "part one, ");
    rux_log(0, "part two");
  });
  ASSERT_TRUE(HasTimestamp(err)) << err;
  // An exact comparison: a second stamp or a line break between the two parts would show up here.
  EXPECT_EQ(err.substr(22), "part one, part two\n");
}

TEST_F(LogTest, IndentationIsCappedAt48Spaces) {
  // One step is 4 spaces, so depth 2 gives 8 and depth 12 gives 48, while 13 would give 52 and is
  // capped. INT_MAX / 4 + 1 is the smallest depth whose product with 4 overflows an int. Negative
  // depths are expected to give the full 48, not none.
  const struct {
    int depth;
    size_t spaces;
  } cases[] = {{20, 48}, {2, 8}, {0, 0}, {12, 48}, {13, 48}, {INT_MAX, 48}, {INT_MAX / 4 + 1, 48}, {-1, 48},
               {INT_MIN, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    *rux_log_indent() = c.depth;
    std::string text = Stderr([] { rux_log(0, "text"); });
    ASSERT_GT(text.size(), 22u);
    EXPECT_EQ(text.substr(22), std::string(c.spaces, ' ') + "text\n");
    // Without indentation and timestamp the line has to be the bare text at every depth.
    std::string none = Stderr([] { rux_log(RUX_LOG_NOIND | RUX_LOG_NOTS, "flat"); });
    EXPECT_EQ(none, "flat\n");
  }
  *rux_log_indent() = 0;
}

TEST_F(LogTest, StdoutFlagsNeedBothBits) {
  testing::internal::CaptureStdout();
  std::string err = Stderr([] {
    rux_log(RUX_LOG_STDOUT, "to stdout");
    // This value has a single bit set, which must not be enough to leave standard error. The exact
    // match on the captured output also shows that the stdout message carries no timestamp.
    rux_log(0x800, "0x800 alone");
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "to stdout\n");
  EXPECT_NE(err.find("0x800 alone"), std::string::npos);
}

TEST_F(LogTest, BuffersGoToTheWriterAndTerminateDrains) {
  MemLog log;
  log.Start();
  // More than 1.5 million characters in total; looking for the first, the last numbered and the
  // final line shows that neither the start nor the tail is lost.
  for (int i = 0; i < 3000; ++i) rux_log(0, "line %d %s", i, std::string(500, 'x').c_str());
  rux_log(0, "last line");
  // Has to come before Text(): it writes out what is still buffered, then runs the Close and
  // Unlock operations that set the two flags checked below.
  rux_log_terminate();
  std::string text = log.Text();
  EXPECT_NE(text.find("line 0 x"), std::string::npos);
  EXPECT_NE(text.find("line 2999 x"), std::string::npos);
  EXPECT_NE(text.find("last line\n"), std::string::npos);
  EXPECT_TRUE(log.closed());
  EXPECT_TRUE(log.unlocked());
  // Afterwards messages go to standard error.
  std::string err = Stderr([] { rux_log(0, "after terminate"); });
  EXPECT_NE(err.find("after terminate"), std::string::npos);
}

TEST_F(LogTest, ManyThreadsKeepLinesWhole) {
  MemLog log;
  log.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) rux_log(0, "thread %d message %d end", t, i);
    });
  // All threads must be done before the log ends, or late messages would go to standard error and
  // the count of 4 * 2000 = 8000 lines would fall short.
  for (auto& th : threads) th.join();
  rux_log_terminate();
  std::string text = log.Text();
  size_t lines = 0;
  // The search resumes one past the newline just found; without the ++pos it would find the same
  // one forever.
  for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 8000u);
  EXPECT_EQ(text.find("end ") , std::string::npos);  // no line ran into another
}

TEST_F(LogTest, TooLongMessageIsReplaced) {
  MemLog log;
  log.Start();
  // Ten characters more than a whole buffer, so no amount of waiting makes room. The log then
  // shows the format string itself, with its %s unexpanded.
  std::string big(kRuxiLogBufSize + 10, 'y');
  rux_log(0, "huge %s", big.c_str());
  rux_log_terminate();
  EXPECT_NE(log.Text().find("!!! LOG MESSAGE TOO LONG: huge %s\n"), std::string::npos);
}

// A message that does not fit the room left in one buffer goes whole into
// the other, and lines stay in order.
TEST_F(LogTest, MessageLargerThanTheRoomLeftGoesToTheOtherBuffer) {
  MemLog log;
  log.Start();
  // Each text fits an empty buffer by itself, so none may be replaced by the too-long notice.
  std::string a(600 * 1024, 'a'), b(700 * 1024, 'b'), c(1000 * 1024, 'c');
  rux_log(0, "first %s", a.c_str());
  rux_log(0, "second %s", b.c_str());
  rux_log(0, "third %s", c.c_str());
  rux_log(0, "fourth");
  rux_log_terminate();
  std::string text = log.Text();
  EXPECT_EQ(text.find("TOO LONG"), std::string::npos);
  // Searching for the whole message with its newline fails if the text was split and something
  // came in between.
  size_t first = text.find("first " + a + "\n");
  size_t second = text.find("second " + b + "\n");
  size_t third = text.find("third " + c + "\n");
  size_t fourth = text.find("fourth\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  ASSERT_NE(fourth, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
}

namespace {
// The handler takes no argument of the test's own, so Collect finds the vector through this
// pointer. Set it before the handler, and keep the vector alive until the handler is gone.
std::vector<std::string>* g_seen;
// Flattens one call to "flags|indent|prefix|text" so a test can compare a single string; a null
// prefix shows as "-". Text beyond 255 characters is cut.
void Collect(unsigned flags, int indent, const char* prefix, const char* fmt, va_list ap) {
  char text[256];
  vsnprintf(text, sizeof text, fmt, ap);
  g_seen->push_back(std::to_string(flags) + "|" + std::to_string(indent) + "|" +
                    (prefix ? prefix : "-") + "|" + text);
}
// A death test matches the child's standard error, so a report that goes to the handler has to be
// copied there.
void ToStderr(unsigned, int, const char*, const char* fmt, va_list ap) {
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}
}  // namespace

TEST_F(LogTest, HandlerGetsMessagesUntilTerminate) {
  std::vector<std::string> seen;
  g_seen = &seen;
  *rux_log_indent() = 3;
  rux_set_log_handler(Collect);
  rux_log(0, "hello %d", 5);
  // The depth is still 3, but this flag makes the handler receive 0, as seen[1] shows.
  rux_log(RUX_LOG_NOIND, "flat");
  RUX_TRACE(0, "traced");
  // Also removes the handler, so the message after it reaches standard error and the vector stays
  // at three entries.
  rux_log_terminate();
  std::string err = Stderr([] { rux_log(0, "back on stderr"); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "0|3|-|hello 5");
  EXPECT_EQ(seen[1], "512|0|-|flat");
  // A trace passes a prefix, so only the parts around it are compared.
  EXPECT_EQ(seen[2].substr(0, 4), "0|3|");
  EXPECT_NE(seen[2].find("|traced"), std::string::npos);
  EXPECT_NE(err.find("back on stderr"), std::string::npos);
}

// A handler gets the depth as the log indents it: never more than 12 steps.
TEST_F(LogTest, HandlerGetsTheCappedIndentation) {
  const struct {
    int depth;
    int want;
  } cases[] = {{0, 0}, {5, 5}, {12, 12}, {13, 12}, {INT_MAX, 12}, {-7, 12}};
  std::vector<std::string> seen;
  g_seen = &seen;
  rux_set_log_handler(Collect);
  for (const auto& c : cases) {
    *rux_log_indent() = c.depth;
    rux_log(0, "d");
    // Calling back() on an empty vector is undefined, so a handler that was not called must stop
    // the test here.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "0|" + std::to_string(c.want) + "|-|d") << c.depth;
  }
  // Drops the handler while the vector it writes to still exists.
  rux_log_terminate();
  *rux_log_indent() = 0;
}

TEST_F(LogTest, HandlerWithLogFileIsAnInvariantFailure) {
  // In this style the child runs the test program afresh instead of going on from a fork, which
  // matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report reaches the log file (copied to stderr here), or the handler.
  EXPECT_DEATH(
      {
        static MemLog log;
        log.echo_ = true;
        log.Start();
        rux_set_log_handler(Collect);
      },
      "BUG at");
  // The same conflict in the other order: the handler is there first and attaching the file must
  // fail.
  EXPECT_DEATH(
      {
        rux_set_log_handler(ToStderr);
        static MemLog log;
        log.Start();
      },
      "BUG at");
}

namespace {
// The function's name is part of the output ("TraceAt: ..."), so renaming it breaks the expected
// strings.
void TraceAt(int level) { RUX_TRACE(level, "trace site hit %d", level); }
void OtherSite() { RUX_TRACE(7, "other site"); }
}  // namespace

// A trace site above the level is written only when trace_list enables it,
// and a change of the list's head is noticed.
TEST_F(LogTest, TraceListSwitchesPointsOn) {
  std::string off = Stderr([] { TraceAt(5); });
  EXPECT_EQ(off.find("trace site hit"), std::string::npos);

  // Bit 0 belongs to no source line and here switches on the whole file: the site lies beyond the
  // 32 lines this array covers, yet its message is expected.
  static uint32_t all_lines[1] = {1u};
  static rux_trace_entry by_file = {nullptr, nullptr, __FILE__, nullptr, 32, all_lines};
  trace_list = &by_file;
  std::string on = Stderr([] { TraceAt(5); });
  EXPECT_NE(on.find("TraceAt: trace site hit 5\n"), std::string::npos) << on;

  // Only by function name: a new head makes every site look again.
  static rux_trace_func fn = {nullptr, "OtherSite", nullptr};
  // With bit 0 clear the file as a whole stays off, and only the function named in the entry is
  // left to match.
  static uint32_t no_lines[1] = {0u};
  static rux_trace_entry by_func = {nullptr, &fn, __FILE__, nullptr, 32, no_lines};
  trace_list = &by_func;
  std::string both = Stderr([] {
    TraceAt(5);
    OtherSite();
  });
  EXPECT_EQ(both.find("trace site hit"), std::string::npos);
  EXPECT_NE(both.find("OtherSite: other site\n"), std::string::npos);
}

TEST_F(LogTest, TraceEntryWithAnotherFilePointerDoesNotMatch) {
  // Equal text at another address. The entry's bit 0 would switch the file on, so silence shows
  // that the pointer is compared and not the characters.
  static char same_name[sizeof(__FILE__)];
  memcpy(same_name, __FILE__, sizeof(__FILE__));
  static uint32_t all_lines[1] = {1u};
  static rux_trace_entry e = {nullptr, nullptr, __FILE__, same_name, 32, all_lines};
  trace_list = &e;
  std::string out = Stderr([] { TraceAt(6); });
  EXPECT_EQ(out.find("trace site hit"), std::string::npos);
}

TEST_F(LogTest, TraceByLineBit) {
  static uint32_t bits[64] = {};
  static rux_trace_entry e = {nullptr, nullptr, __FILE__, nullptr, 64 * 32, bits};
  static int line = 0;
  // Holds only while the trace site is on the very next line; anything put between the two sets
  // the wrong bit.
  line = __LINE__ + 1;
  auto site = [] { RUX_TRACE(9, "line site"); };
  bits[line / 32] |= 1u << (line % 32);
  trace_list = &e;
  testing::internal::CaptureStderr();
  site();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("line site"), std::string::npos);
}

namespace {
// A slow file whose write logs a line itself, on the writer thread.
void SlowChattyWrite(ruxi_log_ctx* ctx, ruxi_log_buf* buf) {
  // Twenty milliseconds per buffer give the loggers time to fill the room while the writer is
  // busy.
  usleep(20000);
  rux_log(0, "note from the writer");
  MemLog::Write(ctx, buf);
}
constexpr ruxi_log_ops kSlowChatty = {SlowChattyWrite, nullptr, MemLog::Close, MemLog::Unlock};
}  // namespace

// Loggers that outrun the file wait (and say so); the writer thread, whose
// own lines cannot wait for itself, never blocks.
TEST_F(LogTest, FullBuffersBlockLoggersButNeverTheWriter) {
  MemLog log(&kSlowChatty);
  log.Start();
  testing::internal::CaptureStderr();
  std::string line(1000, 'z');
  for (int i = 0; i < 3000; ++i) rux_log(0, "%d %s", i, line.c_str());
  rux_log_terminate();
  std::string err = testing::internal::GetCapturedStderr();
  std::string text = log.Text();
  EXPECT_NE(text.find("[blocked for "), std::string::npos);
  EXPECT_NE(text.find("2999 zzz"), std::string::npos);
  // The writer's own line may land in the log or on standard error, so both are searched.
  EXPECT_NE((text + err).find("note from the writer"), std::string::npos);
}

namespace {
// A file in memory that rotates by size: the sizes of the files written.
constexpr size_t kRotateAt = 48 * 1024;
// One entry per file, the last being the current one. It must hold an entry before the writer
// runs, since both operations below use back().
std::vector<size_t> g_files;
void CountingWrite(ruxi_log_ctx*, ruxi_log_buf* buf) { g_files.back() += static_cast<size_t>(buf->full); }
void RotateBySize(ruxi_log_ctx*) {
  if (g_files.back() >= kRotateAt) g_files.push_back(0);
}
constexpr ruxi_log_ops kRotating = {CountingWrite, RotateBySize, MemLog::Close, MemLog::Unlock};
}  // namespace

// Both buffers wait for the writer at once (loggers outran it): the size is
// checked before each, so a file passes its limit by one buffer at most.
TEST_F(LogTest, RotationBySizeChecksBeforeEachBuffer) {
  g_files.assign(1, 0);
  MemLog log(&kRotating);
  log.Start();
  // Holding the lock keeps the writer from taking the first buffer before the second is filled
  // too.
  ruxi_log_lock();
  ruxi_log_ctx* ctx = log.ctx();
  for (ruxi_log_buf& b : ctx->buf) {
    memset(b.text, 'x', kRuxiLogHandOver);
    b.full = static_cast<int32_t>(kRuxiLogHandOver);  // handed over: nothing left to fill
    b.len = 0;
  }
  // The writer wakes here but can go on only after the unlock, when both buffers are ready.
  pthread_cond_broadcast(&ctx->cond);
  ruxi_log_unlock();
  log.Stop();
  size_t total = 0;
  for (size_t n : g_files) {
    // The worst case is a file just under the limit that still takes one whole buffer.
    EXPECT_LE(n, kRotateAt + kRuxiLogBufSize);
    total += n;
  }
  EXPECT_EQ(2u * kRuxiLogHandOver, total);
}
