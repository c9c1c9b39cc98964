// The failure reporter, and the failure paths inside the logger: every one
// must end the process, none may hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string.h>

#include <string>
#include <thread>

#include "log_internal.h"
#include "mem_log.h"
#include "rux_io.h"

namespace {

class BugTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The crash tests hand the signal on to the default action (not to a
// sanitizer's handler, which would take its time to report it again).
void InstallOverDefault() {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(sig, SIG_DFL);
  rux_signal_set_fatal_handlers();
}

}  // namespace

TEST_F(BugTest, ReportNamesPlaceVersionsAndStack) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 9; ++i) {
          static char names[9][16];
          snprintf(names[i], sizeof names[i], "client v%d", i + 1);
          rux_log_version_register(names[i]);
        }
        rux_bug("some.c", 42, "some_function");
      },
      testing::KilledBySignal(SIGABRT),
      "BUG at some.c:42/some_function\\(\\)\n.* build version: 7\\.8\\.266\n.* client v1\n(.|\n)* client v8\n "
      "0: ");
}

namespace {
// Fails the child (exit 3) when the ninth version shows up.
void NoNinth(unsigned, int, const char*, const char* fmt, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  if (strstr(line, "a9") != nullptr) _exit(3);
  fprintf(stderr, "%s\n", line);
}
}  // namespace

void ReportWithNineVersions() {
  static const char* v[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
  for (const char* s : v) rux_log_version_register(s);
  rux_set_log_handler(NoNinth);
  rux_err("BUG", "f.c", 1, "f");
}

TEST_F(BugTest, NinthVersionIsIgnored) {
  EXPECT_EXIT(ReportWithNineVersions(), testing::KilledBySignal(SIGABRT), " a8\n");
}

TEST_F(BugTest, IgnoreSpecForms) {
  struct Case {
    const char* spec;
    int result;
  } cases[] = {{"file.c:12", 0}, {"file.c", 30}, {"file.c:", 30}, {"file.c:0", 30},
               {"file.c:-3", 30}, {"file.c:12x", 30}, {"a:b:3", 30}, {":5", 30}, {":", 30},
               {"file.c:+5", 30}, {"file.c: 5", 30}, {"file.c:2147483648", 30}, {"file.c:2147483647", 0}};
  for (const Case& c : cases) EXPECT_EQ(rux_bug_ignore_spec(c.spec), c.result) << c.spec;
}

TEST_F(BugTest, IgnoredSiteLogsHitsAndReturns) {
  static char file[] = "ignored_site.c";
  ASSERT_EQ(rux_bug_ignore_spec("ignored_site.c:77"), 0);
  rux_bug_location loc = {file, "fn", 77, 0, 0};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) rux_bug_at(&loc);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(loc.ignore_state, -1);
  EXPECT_EQ(loc.hits, 3u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(err.find("IGNORED BUG at ignored_site.c:77/fn() [hit number " + std::to_string(i) + "]"),
              std::string::npos)
        << err;
}

TEST_F(BugTest, SiteNotOnListEndsProcess) {
  EXPECT_EXIT({ RUX_BUG_ON(1 + 1 == 2); }, testing::KilledBySignal(SIGABRT), "BUG at .*bug_test.cpp:[0-9]+/");
}

// In a child: the flag stays set for the rest of a process once read.
TEST_F(BugTest, BugonFlagFromEnvironment) {
  EXPECT_EXIT(
      {
        unsetenv("HOLDFAST_DBG_BUGON");
        rux_dbg_bugon_init();
        const int before = rux_dbg_bugon();
        setenv("HOLDFAST_DBG_BUGON", "", 1);
        rux_dbg_bugon_init();
        unsetenv("HOLDFAST_DBG_BUGON");
        rux_dbg_bugon_init();
        _exit(before == 0 && rux_dbg_bugon() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A failed check while this thread holds the logger lock (a failure inside
// the logger) still reports and aborts.
TEST_F(BugTest, FailureUnderLoggerLockAborts) {
  EXPECT_EXIT(
      {
        ruxi_log_lock();
        RUX_BUG();
      },
      testing::KilledBySignal(SIGABRT), "BUG at");
  EXPECT_EXIT(
      {
        static MemLog log;
        log.Start();
        ruxi_log_lock();
        RUX_BUG();
      },
      testing::KilledBySignal(SIGABRT), "BUG at");
}

// Another thread holds the logger lock for good: the report waits only a
// bounded time, then writes to standard error and aborts.
TEST_F(BugTest, LockHeldElsewhereDoesNotHangTheReport) {
  EXPECT_EXIT(
      {
        static MemLog log;
        log.Start();
        std::atomic<bool> held{false};
        std::thread([&] {
          ruxi_log_lock();
          held = true;
          pause();
        }).detach();
        while (!held) usleep(1000);
        RUX_BUG();
      },
      testing::KilledBySignal(SIGABRT), "BUG at");
}

namespace {
void BugOnWrite(ruxi_log_ctx*, ruxi_log_buf* buf) {
  std::string text(buf->text, static_cast<size_t>(buf->full));
  if (text.find("trigger") != std::string::npos) RUX_BUG();
  (void)!write(2, buf->text, static_cast<size_t>(buf->full));
}
void BugOnRotate(ruxi_log_ctx* ctx) {
  if (ctx->rotate_requested) RUX_BUG();
}
constexpr ruxi_log_ops kBugOnWrite = {BugOnWrite, nullptr, nullptr, nullptr};
constexpr ruxi_log_ops kBugOnRotate = {MemLog::Write, BugOnRotate, nullptr, nullptr};
}  // namespace

// A failure on the log writer thread (while stopping, and while running):
// the writer never joins or waits for itself.
TEST_F(BugTest, FailureOnWriterThreadAborts) {
  EXPECT_EXIT(
      {
        static MemLog log(&kBugOnWrite);
        log.Start();
        rux_log(0, "trigger");
        rux_log_terminate();
        exit(0);
      },
      testing::KilledBySignal(SIGABRT), "BUG at .*bug_test.cpp");
  EXPECT_EXIT(
      {
        static MemLog log(&kBugOnRotate);
        log.echo_ = true;
        log.Start();
        rux_log(0, "before the rotation");
        ruxi_log_lock();
        log.ctx()->rotate_requested = 1;
        pthread_cond_broadcast(&log.ctx()->cond);
        ruxi_log_unlock();
        pause();
      },
      testing::KilledBySignal(SIGABRT), "before the rotation\n(.|\n)*BUG at .*bug_test.cpp");
}

TEST_F(BugTest, FatalExitsWithItsCode) {
  EXPECT_EXIT(rux_fatal("disk %s gone", "C:"), testing::ExitedWithCode(-134 & 0xFF),
              "Fatal: disk C: gone\n$");
  // Above level 1 the stack trace follows.
  EXPECT_EXIT(
      {
        *rux_log_lvl() = 2;
        rux_fatal("no %s", "way");
      },
      testing::ExitedWithCode(-134 & 0xFF), "Fatal: no way\n 0: ");
}

// The crash reporter dumps registers and the stack from the alternate stack
// and then lets the signal end the process.
TEST_F(BugTest, CrashSignalsAreReportedAndPassedOn) {
  EXPECT_EXIT(
      {
        InstallOverDefault();
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
      },
      testing::KilledBySignal(SIGSEGV), "Register dump:\n\n    RAX: [0-9a-f]{16}(.|\n)*RIP: (.|\n)*XMM15(.|\n)* 0: ");
  EXPECT_EXIT(
      {
        InstallOverDefault();
        rux_signal_set_fatal_handlers();  // a second call changes nothing
        raise(SIGBUS);
      },
      testing::KilledBySignal(SIGBUS), "Register dump:");
}

namespace {
int Recurse(int n) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  return n == 0 ? pad[0] : Recurse(n + 1) + pad[0];
}
}  // namespace

TEST_F(BugTest, StackOverflowIsReportedFromTheAlternateStack) {
  EXPECT_EXIT(
      {
        InstallOverDefault();
        Recurse(1);
      },
      testing::KilledBySignal(SIGSEGV), "Register dump:");
}

TEST_F(BugTest, CrashDumpGoesToTheLogFile) {
  EXPECT_EXIT(
      {
        static MemLog log;
        log.echo_ = true;  // the write op copies what reaches the file to stderr
        log.Start();
        InstallOverDefault();
        rux_log(0, "line before the crash");
        raise(SIGILL);
      },
      testing::KilledBySignal(SIGILL), "line before the crash\n(.|\n)*Register dump:");
}
