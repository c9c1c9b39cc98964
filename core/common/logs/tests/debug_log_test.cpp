/*
 * Opens debug logs and program data folders through the real library code, while the registry and
 * the common application data folder are redirected into two temporary folders. The fixture writes
 * a registry file of switches before each test, and the tests then look at what appeared on disk:
 * which names open, how runs append, who may read the file. Several tests depend on closing a log
 * before its file is read or opened again, so the handles sit in inner scopes or are reset by
 * hand. Write failures are produced by swapping the write system call for the length of a scope.
 */
#include "core/common/logs/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>

#include "core/common/logs/log_file.h"
#include "core/common/logs/log_output.h"
#include "core/common/logs/program_data.h"
#include "core/common/logs/tests/log_test_support.h"
#include "core/common/text.h"
#include "platform/win/files.h"
#include "platform/win/registry.h"
#include "platform/win/shell.h"

namespace {

using log_test::ReadAll;
using log_test::TempFolder;

// The registry switches and the common application data folder of a test.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.Path().empty());
    ASSERT_FALSE(data_.Path().empty());
    // The values differ in type and width as well as in number, so that the tests can tell how a
    // switch is read. The last name reads as ..\escape once both layers of escaping, C++ and
    // registry file, are taken off.
    log_test::WriteAll(registry_ / "registry.reg",
                       "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\DebugLogs]\r\n"
                       "\"cdrecord\"=dword:00000001\r\n"
                       "\"other\"=dword:00000007\r\n"
                       "\"zero\"=dword:00000000\r\n"
                       "\"big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                       "\"blob\"=hex:01,00,00,00\r\n"
                       "\"..\\\\escape\"=dword:00000001\r\n");
    platform::SetRegistryFolder(registry_.Path());
    RedirectCommonAppData(data_.Path());
  }
  // Runs while both temporary folders still exist, since the fixture's members are destroyed only
  // after TearDown.
  void TearDown() override {
    platform::SetRegistryFolder("");
    RedirectCommonAppData("");
  }

  // Every special folder below folder; the common application data folder
  // is then <folder>/var/lib.
  static void RedirectCommonAppData(const std::string& folder) { platform::SetSpecialFolderRoot(folder); }

  std::string CommonData(const std::string& below) const { return data_ / ("var/lib/" + below); }
  // LogPath("cdrecord") gives var/lib/Veltrane/DebugLogs/cdrecord.log below data_.
  std::string LogPath(const std::string& name) const { return CommonData("Veltrane/DebugLogs/" + name + ".log"); }

  TempFolder registry_;
  TempFolder data_;
};

// Sends the characters alone, without the terminating null, so the file can be compared as plain
// text.
void Write(o_file& file, const std::string& text) { file.Write(text.data(), text.size()); }

TEST_F(DebugLogTest, TheSwitchDecides) {
  struct Case {
    const char* name;
    bool on;
  };
  // Any nonzero dword switches a log on, 7 as well as 1, and four binary bytes count like a dword.
  // A value of 1 stored in eight bytes counts as off, and so does a name without a value.
  const Case cases[] = {{"cdrecord", true}, {"other", true}, {"blob", true},
                        {"zero", false},    {"big", false},  {"missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<o_file> log(Common::OpenDebugLog(c.name));
    EXPECT_EQ(log != nullptr, c.on);
    // A name that is off must also leave no file behind; a null result alone would not show that.
    EXPECT_EQ(log_test::Exists(LogPath(c.name)), c.on);
  }
  // A switched-on name that is no plain file name opens nothing.
  EXPECT_EQ(Common::OpenDebugLog("..\\escape"), nullptr);
  // With the backslash taken as a separator, ..\escape.log would climb out of DebugLogs and land
  // in Veltrane, so that is the place to look.
  EXPECT_FALSE(log_test::Exists(CommonData("Veltrane/escape.log")));
  EXPECT_EQ(Common::OpenDebugLog(nullptr), nullptr);
}

TEST_F(DebugLogTest, RunsAppendWithADatedHeader) {
  {
    // Each run has its own scope, so the first log is closed before the second one opens the same
    // file.
    std::unique_ptr<o_file> log(Common::OpenDebugLog("cdrecord"));
    ASSERT_NE(log, nullptr);
    Write(*log, "first run line\r\n");
    log->Flush();
    EXPECT_FALSE(log->HasError());
  }
  {
    std::unique_ptr<o_file> log(Common::OpenDebugLog("cdrecord"));
    ASSERT_NE(log, nullptr);
    Write(*log, "second run line\r\n");
  }
  const std::string text = ReadAll(LogPath("cdrecord"));
  // The second header has an empty line before it and the first has none, because the file was
  // still empty then. regex_match must cover the whole text, so stray bytes before, between or
  // after the entries fail the test.
  const std::regex expected(
      "New log entry started on \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\r\n"
      "first run line\r\n"
      "\r\nNew log entry started on \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\r\n"
      "second run line\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  struct stat st {};
  ASSERT_EQ(::stat(LogPath("cdrecord").c_str(), &st), 0);
  // The mask covers the group's and the others' permission bits: mode 0600 leaves 0, while 0640
  // would leave 0040 and fail.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // the user's and the administrators' only
  ASSERT_EQ(::stat(CommonData("Veltrane/DebugLogs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A folder that every user may write keeps each user's entries his own.
  if (st.st_mode & S_IWOTH) {
    // The sticky bit keeps users from deleting or renaming files that belong to others.
    EXPECT_TRUE(st.st_mode & S_ISVTX);
  }
}

// Both logs are open at once and write in turn. If each kept its own file position, the second
// would overwrite the first. The text is looked for as one unbroken run, so each write must also
// reach the file before the other log's next one.
TEST_F(DebugLogTest, TwoWritersBothLandAtTheEnd) {
  std::unique_ptr<o_file> a(Common::OpenDebugLog("cdrecord"));
  std::unique_ptr<o_file> b(Common::OpenDebugLog("cdrecord"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 3; ++i) {
    Write(*a, "a" + std::to_string(i) + "\r\n");
    Write(*b, "b" + std::to_string(i) + "\r\n");
  }
  a.reset();
  b.reset();
  const std::string text = ReadAll(LogPath("cdrecord"));
  EXPECT_NE(text.find("a0\r\nb0\r\na1\r\nb1\r\na2\r\nb2\r\n"), std::string::npos) << text;
}

TEST_F(DebugLogTest, AppendsOfTwoProcessesNeverOverwriteEachOther) {
  constexpr int kLines = 400;
  {
    // Makes the file and its first header before the fork, so that both children append to a file
    // that already exists.
    std::unique_ptr<o_file> first(Common::OpenDebugLog("cdrecord"));
    ASSERT_NE(first, nullptr);
  }
  std::vector<pid_t> children;
  for (const char* tag : {"left", "right"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never runs the fixture's clean-up, which belongs to
    // the parent. Exit code 2 means the log did not open, 3 that a write failed.
    if (pid == 0) {
      std::unique_ptr<o_file> log(Common::OpenDebugLog("cdrecord"));
      if (!log) ::_exit(2);
      for (int i = 0; i < kLines; ++i) {
        const std::string line = std::string(tag) + " line " + std::to_string(i) + " " + std::string(40, '.') + "\r\n";
        log->Write(line.data(), line.size());
        if (log->HasError()) ::_exit(3);
      }
      // _exit runs no destructors, so the log has to be closed by hand first.
      log.reset();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the file is read, or lines could still be missing.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Holds the line number expected next from each child. The children's lines may mix in any way,
  // but each child's own must come complete and in order.
  std::map<std::string, int> next = {{"left", 0}, {"right", 0}};
  int headers = 0;
  for (const std::string& line : log_test::Lines(ReadAll(LogPath("cdrecord")))) {
    // A header that follows earlier text starts with an empty line.
    if (line.empty()) continue;
    if (line.rfind("New log entry started on ", 0) == 0) {
      ++headers;
      continue;
    }
    std::smatch match;
    // A line torn or mixed with the other child's text does not match as a whole.
    ASSERT_TRUE(std::regex_match(line, match, std::regex("(left|right) line (\\d+) \\.{40}"))) << line;
    EXPECT_EQ(std::stoi(match[2]), next[match[1]]++);
  }
  // One header comes from the open before the fork and one from each child.
  EXPECT_EQ(headers, 3);
  EXPECT_EQ(next["left"], kLines);
  EXPECT_EQ(next["right"], kLines);
}

TEST_F(DebugLogTest, RefusesALinkInTheLogsPlace) {
  {
    // A log of another name is used here, so that the path of cdrecord.log stays free for the
    // link.
    std::unique_ptr<o_file> log(Common::OpenDebugLog("other"));  // makes the folders
    ASSERT_NE(log, nullptr);
  }
  const std::string victim = data_ / "victim";
  log_test::WriteAll(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), LogPath("cdrecord").c_str()), 0);
  EXPECT_EQ(Common::OpenDebugLog("cdrecord"), nullptr);
  // The header is written on opening, so following the link would already have changed this file.
  EXPECT_EQ(ReadAll(victim), "precious");
  // A dangling link is not followed to create its target either.
  ASSERT_EQ(::unlink(LogPath("cdrecord").c_str()), 0);
  ASSERT_EQ(::symlink((data_ / "planted").c_str(), LogPath("cdrecord").c_str()), 0);
  EXPECT_EQ(Common::OpenDebugLog("cdrecord"), nullptr);
  EXPECT_FALSE(log_test::Exists(data_ / "planted"));
}

TEST_F(DebugLogTest, WriteFailuresStayInTheWrapper) {
  std::unique_ptr<o_file> log(Common::OpenDebugLog("cdrecord"));
  ASSERT_NE(log, nullptr);
  {
    // The real write comes back when this object leaves the scope. The replacement fails with
    // ENOSPC, which the log has to report as a full disk.
    platform::ApiOverride write(platform::g_file_syscalls.write, +[](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    Write(*log, "lost\r\n");
    EXPECT_EQ(log->PeekError().Code(), file_error::kDiskFull);
  }
  // The next write is tried again and its outcome replaces the error.
  uint64_t count = 0;
  log->Write("back\r\n", 6, count);
  // The count is the full length of the text: four letters and the line end.
  EXPECT_EQ(count, 6u);
  EXPECT_FALSE(log->HasError());
  log.reset();
  const std::string text = ReadAll(LogPath("cdrecord"));
  // The failed text must not turn up later, which it would if it had been kept and sent along with
  // the next write.
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("back\r\n"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(DebugLogTest, CreateLogFileMakesItsFolderAndNeverReusesAName) {
  auto first = Common::CreateLogFile(false);
  auto second = Common::CreateLogFile(false);  // within the same second, as a quick second run
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Names are built from the time down to the second, so two logs made this quickly would collide
  // without a further distinction.
  EXPECT_NE(first->FileName(), second->FileName());
  first->Message(nullptr, 2, 0, 0, u"first");
  second->Message(nullptr, 2, 0, 0, u"second");
  const std::string folder = CommonData("Veltrane/PrefillTool/Logs/");
  const std::string first_path = folder + Common::WideToUtf8String(first->FileName());
  const std::string second_path = folder + Common::WideToUtf8String(second->FileName());
  // Closing writes the footer, without which the files would not be well-formed XML.
  first.reset();
  second.reset();
  EXPECT_NE(ReadAll(first_path).find("message=\"first\""), std::string::npos);
  EXPECT_NE(ReadAll(second_path).find("message=\"second\""), std::string::npos);
  EXPECT_TRUE(log_test::WellFormed(first_path));
  EXPECT_TRUE(log_test::WellFormed(second_path));
}

// The program's machine-wide folders (the logs', the upload records') all
// stand in one folder, made on the way when missing.
TEST_F(DebugLogTest, ProgramDataFoldersStandTogether) {
  for (const char16_t* below : {u"Logs", u"Uploads"}) {
    // Neither folder exists when the loop starts, so the open has to make the missing parents in
    // the first round and find them in place in the second.
    std::unique_ptr<rio_dir> folder = Common::OpenProgramDataFolder(below);
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(log_test::Exists(CommonData("Veltrane/PrefillTool/" + Common::WideToUtf8String(below))));
  }
  EXPECT_EQ(Common::OpenProgramDataFolder(nullptr), nullptr);
  EXPECT_EQ(Common::OpenProgramDataFolder(u""), nullptr);
}

}  // namespace
