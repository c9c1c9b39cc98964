/*
 * Drives the log writer against real files in a temporary folder and reads the results back with
 * cat, zcat and zstdcat, so the files are judged by outside tools. The usual path is to open a log
 * with rux_set_logfile, write lines, and end it with rux_log_terminate before looking at the file.
 * The log is state of the whole process, so the fixture ends it after each of its tests. Rotation
 * is requested through a signal and then waited for, and the parsers for sizes and counts are
 * tested without any file.
 */
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "log_internal.h"
#include "rux_io.h"
#include "testing/support/temp_folder.h"

namespace {

using test_support::TempFolder;

// Returns what the shell command wrote to standard output. The exit status is dropped, so tests
// that need it call system instead, and a failed popen gives an empty string.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Requests a rotation and waits (briefly) until the writer has done it.
// The request comes from a signal handler, as an operator's signal would.
void RotateNow() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { rux_ext_logrotate_sighandler(); };
  struct sigaction old {};
  sigaction(SIGUSR2, &sa, &old);
  raise(SIGUSR2);
  // raise returns after the handler has run in this thread, so the old handler can go back before
  // the wait begins.
  sigaction(SIGUSR2, &old, nullptr);
  ruxi_log_ctx* ctx = ruxi_log_ctx_get();
  // The flag falling to 0 marks the rotation as done. The wait is 2000 sleeps of at least 1 ms, so
  // it gives up after two seconds or a little more.
  for (int i = 0; i < 2000 && ctx->rotate_requested; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(0, ctx->rotate_requested);
}

class LogFileTest : public testing::Test {
 protected:
  // Runs even when a failed assertion left the test early, and before dir_ is destroyed, so the
  // log is ended while its folder still exists. Tests that ended the log themselves come through
  // here too, so a second call must do no harm.
  void TearDown() override { rux_log_terminate(); }
  TempFolder dir_;
};

TEST_F(LogFileTest, CompressedLogsReadBackWithTheStandardTools) {
  struct Case {
    const char* name;
    const char* reader;
  } cases[] = {{"app.log", "cat"}, {"app.gz", "zcat"}, {"app.zst", "zstdcat -q"}};
  for (const Case& c : cases) {
    std::string p = dir_ / c.name;
    ASSERT_EQ(0, rux_set_logfile(p.c_str()));
    EXPECT_TRUE(std::filesystem::exists(p + ".lck"));
    for (int i = 0; i < 1000; ++i) rux_log(0, "line %d of %s", i, c.name);
    rux_log_terminate();
    // The lock file lives just as long as the log is open.
    EXPECT_FALSE(std::filesystem::exists(p + ".lck"));
    std::string text = Output(std::string(c.reader) + " " + p);
    EXPECT_NE(std::string::npos, text.find(std::string("line 0 of ") + c.name)) << c.name;
    EXPECT_NE(std::string::npos, text.find(std::string("line 999 of ") + c.name)) << c.name;
    // Opening again continues the same file.
    ASSERT_EQ(0, rux_set_logfile(p.c_str()));
    rux_log(0, "second run");
    rux_log_terminate();
    text = Output(std::string(c.reader) + " " + p);
    EXPECT_NE(std::string::npos, text.find("line 999 of"));
    EXPECT_NE(std::string::npos, text.find("second run")) << c.name;
  }
}

TEST_F(LogFileTest, CutOffLastBlockIsRepairedOnOpen) {
  for (const char* name : {"cut.gz", "cut.zst"}) {
    std::string p = dir_ / name;
    ASSERT_EQ(0, rux_set_logfile(p.c_str()));
    rux_log(0, "first block");
    rux_log_terminate();
    // Ending and opening the log again puts the second line in a block of its own. Cutting 6 bytes
    // off the end then damages that block and leaves the first one readable.
    ASSERT_EQ(0, rux_set_logfile(p.c_str()));
    rux_log(0, "second block that is cut");
    rux_log_terminate();
    // What a process killed during its write leaves: the last block cut.
    ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(std::filesystem::file_size(p) - 6)));
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, rux_set_logfile(p.c_str()));
    rux_log(0, "after repair");
    rux_log_terminate();
    testing::internal::GetCapturedStderr();
    std::string reader = std::string(strstr(name, ".gz") ? "zcat " : "zstdcat -q ") + p;
    EXPECT_EQ(0, system((reader + " > /dev/null").c_str())) << name;  // the file is whole again
    std::string text = Output(reader);
    EXPECT_NE(std::string::npos, text.find("first block")) << name;
    EXPECT_NE(std::string::npos, text.find("fixing last compressed log record")) << name;
    EXPECT_NE(std::string::npos, text.find("end of restored compressed log record")) << name;
    EXPECT_NE(std::string::npos, text.find("after repair")) << name;
  }
}

TEST_F(LogFileTest, TinyOrForeignCompressedFiles) {
  std::string p = dir_ / "tiny.gz";
  // Ten bytes that form no gzip block: opening cuts the file back to length 0 and leaves a notice
  // that zcat can read.
  std::ofstream(p) << "0123456789";
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, rux_set_logfile(p.c_str()));
  rux_log_terminate();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("truncate log at 0"));
  EXPECT_NE(std::string::npos, Output("zcat " + p).find("------ truncated log at 0 ------"));

  // No block header at all: the file is rotated away whole.
  std::string q = dir_ / "junk.zst";
  std::ofstream(q) << std::string(100, 'j');
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, rux_set_logfile(q.c_str()));
  rux_log_terminate();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Unable find zstd header in log's tail"));
  // The junk moves to the rotated name byte for byte, while the new file under the old name starts
  // with valid blocks.
  EXPECT_EQ(std::string(100, 'j'), Slurp(dir_ / "junk.0.zst"));
  EXPECT_NE(std::string::npos, Output("zstdcat -q " + q).find("zstdlog file forcefully rotated on error (reason 1)"));
}

// A damaged file whose rotation cannot happen is reopened and written on,
// not checked and rotated again without end. A folder where the oldest
// rotated file would go stops the rotation, for root as for anyone.
TEST_F(LogFileTest, DamagedFileThatCannotRotateIsWrittenOn) {
  for (std::string base : {"stuckg", "stuckz"}) {
    bool gz = base == "stuckg";
    std::string p = dir_ / (base + (gz ? ".gz" : ".zst"));
    const char* name = p.c_str();
    std::ofstream(p) << std::string(100, 'j');
    // File 97 would have to move to 98, which is a folder, and the file placed inside keeps that
    // folder from being removed as an empty one. The .gz names block the .zst log as well, since
    // rotation also moves files whose suffix differs from the current log's.
    std::ofstream(dir_ / (base + ".97.gz")) << "x";
    ASSERT_EQ(0, mkdir((dir_ / (base + ".98.gz")).c_str(), 0700));
    std::ofstream(dir_ / (base + ".98.gz/keep")) << "x";
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, rux_set_logfile(p.c_str())) << name;
    rux_log(0, "still logging");
    rux_log_terminate();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("failed to rename log file")) << err;
    // The blocks after the damaged bytes read back.
    std::string text = Output("tail -c +101 " + p + (gz ? " | zcat" : " | zstdcat -q"));
    // The rotation failed, so the 100 junk bytes are still at the front; tail -c +101 begins at
    // the byte right behind them.
    EXPECT_NE(std::string::npos, text.find("forcefully rotated on error (reason 1")) << name;
    EXPECT_NE(std::string::npos, text.find("still logging")) << name;
  }
}

// Rotating a compressed file that is still empty leaves a file the standard
// tools accept.
TEST_F(LogFileTest, RotatedEmptyCompressedFilesAreValid) {
  for (const char* name : {"empty.gz", "empty.zst"}) {
    bool gz = strstr(name, ".gz") != nullptr;
    std::string p = dir_ / name;
    ASSERT_EQ(0, rux_set_logfile(p.c_str()));
    RotateNow();
    rux_log(0, "after rotation");
    rux_log_terminate();
    std::string rotated = dir_ / (gz ? "empty.0.gz" : "empty.0.zst");
    ASSERT_TRUE(std::filesystem::exists(rotated)) << name;
    std::string check = gz ? "gzip -t " + rotated : "zstd -q -t " + rotated;
    // A file of zero bytes is not valid gzip, so a passed check together with empty output means
    // the rotated file holds a complete stream without content.
    EXPECT_EQ(0, system((check + " 2>/dev/null").c_str())) << name;
    EXPECT_EQ("", Output((gz ? "zcat " : "zstdcat -q ") + rotated));
    EXPECT_NE(std::string::npos, Output((gz ? "zcat " : "zstdcat -q ") + p).find("after rotation")) << name;
  }
}

TEST_F(LogFileTest, RotationNamesAndFileNumber) {
  std::string p = dir_ / "app.log";
  ASSERT_EQ(0, rux_set_logfile(p.c_str()));
  for (int i = 0; i < 3; ++i) {
    rux_log(0, "before rotation %d", i);
    RotateNow();
  }
  EXPECT_EQ((std::set<std::string>{"app.log", "app.log.lck", "app.0.log", "app.1.log", "app.2.log"}), Names(dir_.Path()));
  for (int i = 0; i < 2; ++i) RotateNow();
  // Two more rotations with nothing logged in between add one file, not two, so a rotation without
  // new text does not leave a file each time.
  EXPECT_EQ((std::set<std::string>{"app.log", "app.log.lck", "app.0.log", "app.1.log", "app.2.log", "app.3.log"}),
            Names(dir_.Path()));
  // The number includes the live log: 2 keeps app.log and one rotated file.
  rux_set_logrotate_filenum(2);  // lowering deletes the surplus at once
  EXPECT_EQ((std::set<std::string>{"app.log", "app.log.lck", "app.0.log"}), Names(dir_.Path()));
  rux_log_terminate();

  // Switching to a compressed log moves the plain one along first.
  std::string gz = dir_ / "app.gz";
  ASSERT_EQ(0, rux_set_logfile(gz.c_str()));
  rux_log_terminate();
  // The former app.log is now app.0.log, and the rotated file that had that name has become
  // app.1.log.
  EXPECT_EQ((std::set<std::string>{"app.gz", "app.0.log", "app.1.log"}), Names(dir_.Path()));
}

TEST_F(LogFileTest, OneFileWithASizeLimitRestarts) {
  std::string p = dir_ / "one.log";
  ASSERT_EQ(0, rux_set_logfile(p.c_str()));
  rux_set_logrotate_filenum(0);  // becomes 1
  rux_set_logrotate_size(100000);
  std::string filler(200, 'f');
  for (int i = 0; i < 20000; ++i) rux_log(0, "%d %s", i, filler.c_str());  // about 4 MiB
  rux_log_terminate();
  EXPECT_EQ((std::set<std::string>{"one.log"}), Names(dir_.Path()));
  // 20000 lines of over 200 bytes make about 4 MiB. The bound is well above the 100000 byte limit
  // but half of what was written, so it proves that the file started over, and the last line must
  // be in what remains.
  EXPECT_LT(std::filesystem::file_size(p), 2u * 1024 * 1024);
  EXPECT_NE(std::string::npos, Slurp(p).find("19999 f"));
}

TEST_F(LogFileTest, ASecondWriterIsLockedOut) {
  std::string p = dir_ / "locked.log";
  int fd = open((p + ".lck").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  // A lock of this kind belongs to the open file description and not to the process, so it also
  // conflicts with the logger's own open in this same process. The zeroed fields make it cover the
  // whole file and leave l_pid at 0, as the call requires.
  ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &fl));
  testing::internal::CaptureStderr();
  EXPECT_EQ(6, rux_set_logfile(p.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("failed to lock log file: 32"));
  EXPECT_NE(std::string::npos, err.find("Can't initialize log subsystem."));
  close(fd);
}

TEST(LogRotateSettings, ParsesSizesAndCounts) {
  // The unit counts powers of 1024 and the result is given in it: 3M in unit 1 is 3 * 1024 = 3072.
  // A suffix must be larger than the unit, so 10K in unit 1 is refused. A refused text gives 0 and
  // a message.
  struct Case {
    const char* text;
    unsigned unit;
    uint64_t want;
    const char* message;
  } cases[] = {
      {"10k", 0, 10240, ""},          {"10K", 1, 0, "Invalid space suffix: K"},
      {"3M", 1, 3072, ""},            {"7", 0, 7, ""},
      {"x", 0, 0, "Invalid space: x"}, {"5MB", 0, 0, "Invalid space suffix: MB"},
      {"2t", 0, 2ull << 40, ""},      {"99999999999999999999", 0, 0, "strtoul() failed"},
      // A minus sign never wraps round into a huge size.
      {"-1", 0, 0, "Invalid space: -1"}, {" -5K", 1, 0, "Invalid space:  -5K"},
      {"16777216T", 0, 0, "strtoul() failed"},
  };
  // 16777216T is 2^24 times 2^40, which is 2^64 and one more than a uint64_t holds, so it is
  // refused although its digits alone would fit.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, parse_diskspace(c.text, c.unit)) << c.text;
    // An empty message is found in any text, so accepted sizes are judged by their value alone.
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(c.message)) << c.text;
  }
  int files = 0;
  uint64_t size = 0;
  EXPECT_EQ(0, parse_logrotate_diskspace("5x10M", &files, &size));
  EXPECT_EQ(5, files);
  EXPECT_EQ(10485760u, size);
  for (auto [text, message] : {std::pair{"5:10M", "Invalid delimeter."}, {"x10M", "Invalid number of rotated files."},
                               {"5x0", ""}, {"5x-1", "Invalid space: -1"}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, parse_logrotate_diskspace(text, &files, &size)) << text;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(message)) << text;
    // The 5 is left from the successful parse above; a refused text must not disturb it.
    EXPECT_EQ(5, files) << text;
  }
  // A count that is negative or does not fit is refused and not passed on
  // (a wrapped count of 1 would delete the rotated files).
  for (auto [text, message] : {std::pair{"-5x10M", "Invalid number of rotated files."},
                               {" -1x10M", "Invalid number of rotated files."},
                               {"4294967297x1M", "strtoul() failed"},
                               {"2147483648x1M", "strtoul() failed"},
                               {"99999999999999999999x1M", "strtoul() failed"}}) {
    // No text here contains a count of 7, so finding it afterwards shows that nothing was stored.
    // 4294967297 is 2^32 + 1, and 2147483648 is one above the largest int.
    files = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, parse_logrotate_diskspace(text, &files, &size)) << text;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(message)) << text;
    EXPECT_EQ(7, files) << text;
  }
  // The largest int is still accepted as a count.
  EXPECT_EQ(0, parse_logrotate_diskspace("2147483647x1", &files, &size));
  EXPECT_EQ(2147483647, files);
}

TEST(LogRotateSettings, UnitsAboveTerabytesAreMisuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 5 is the first unit past the accepted 4; the far larger values must be stopped as well.
  for (unsigned unit : {5u, 6u, 64u, UINT_MAX}) {
    SCOPED_TRACE(unit);
    EXPECT_DEATH(parse_diskspace("1", unit), "BUG");
  }
  testing::internal::CaptureStderr();
  // A number without a suffix is already in the requested unit, so it comes back unchanged.
  EXPECT_EQ(1u, parse_diskspace("1", 4));  // in units of terabytes
  testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

TEST_F(LogFileTest, TextFasterThanTheWriterIsNotLost) {
  for (const char* name : {"big.log", "big.gz", "big.zst"}) {
    std::string p = dir_ / name;
    ASSERT_EQ(0, rux_set_logfile(p.c_str()));
    std::string piece(4095, 'z');
    for (int i = 0; i < 1024; ++i) rux_log(RUX_LOG_NOTS | RUX_LOG_NOIND, "%s", piece.c_str());  // 4 MiB
    // Ending the log must first write out all text still waiting, because the file is counted
    // straight afterwards.
    rux_log_terminate();
    std::string reader = strstr(name, ".gz") ? "zcat " : strstr(name, ".zst") ? "zstdcat -q " : "cat ";
    // tr drops every byte except z, so the count must be exactly 4095 * 1024 = 4193280 for plain
    // and compressed files alike. The line feed comes from wc.
    EXPECT_EQ(std::to_string(4095 * 1024) + "\n", Output(reader + p + " | tr -cd z | wc -c")) << name;
  }
}

}  // namespace

namespace {

// A line continued piece by piece past a whole buffer goes on in the next
// buffer; nothing of it is cut.
TEST_F(LogFileTest, ALongContinuedLineIsKeptWhole) {
  std::string p = dir_ / "long.log";
  ASSERT_EQ(0, rux_set_logfile(p.c_str()));
  std::string piece(4095, 'y');
  // RUX_LOG_NOLF leaves the line open, so 768 calls build a single line of 3144960 characters; the
  // call after the loop lacks the flag and closes it.
  for (int i = 0; i < 768; ++i) rux_log(RUX_LOG_NOTS | RUX_LOG_NOIND | RUX_LOG_NOLF, "%s", piece.c_str());  // 3 MiB
  rux_log(RUX_LOG_NOTS | RUX_LOG_NOIND, "end");
  rux_log_terminate();
  EXPECT_EQ(std::to_string(4095 * 768) + "\n", Output("cat " + p + " | tr -cd y | wc -c"));
  std::string text = Slurp(p);
  EXPECT_EQ(std::string::npos, text.find("TOO LONG"));
  ASSERT_GE(text.size(), 4u);
  // The last piece must follow directly at the end of the file, with the one line feed that closes
  // the long line.
  EXPECT_EQ("end\n", text.substr(text.size() - 4));
}

}  // namespace
