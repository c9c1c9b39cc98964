/*
 * Drives the Windows-style file calls on real Linux files and compares their answers with what
 * stat, fcntl, lseek and plain reads report. FilesTest gives a test its own folder, reached by
 * Windows path through Open and by Linux path through helpers such as ReadText and SizeOf, so the
 * two views check each other. Share modes and locks last as long as the handle that holds them, so
 * the scope of each Handle object is part of the test. Where the kernel will not misbehave on
 * demand, ApiOverride puts a scripted function into g_file_syscalls. The last error is read
 * straight after the call under test.
 */
#include "platform/win/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"
#include "platform/win/utf.h"
#include "testing/support/address_reservation.h"
#include "testing/support/temp_folder.h"

namespace {

std::u16string W(const std::string& text) { return platform::Utf8ToUtf16Lossy(text.data(), text.size()); }

// Serves only to label trace output, and gets rows with unpaired surrogates too, so what the
// converter answers is not looked at.
std::string U(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(out, text.data(), text.size());
  return out;
}

// Closes the handle at the end of the test.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    // Only INVALID_HANDLE_VALUE is passed over. A test that closes h itself must set it back to
    // that value, or the handle would be closed a second time here.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // One object owns one handle; a copy would close it twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator HANDLE() const { return h; }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// A fresh folder under /tmp for each test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs. With an empty folder name Path("x") would be "/x" in
  // the root, so a fatal failure here keeps the test body from running at all.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Drive C: stands for the Linux root, so the Linux path is used with only the drive put before
  // it. The slashes stay forward, which the path mapping accepts.
  std::u16string WinPath(const std::string& name) const { return W("C:" + dir_ + "/" + name); }

  void WriteText(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next call looks at it. An existing file is emptied first.
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  off_t SizeOf(const std::string& name) const {
    struct stat st {};
    // -1 tells a missing file from an empty one, which gives 0.
    return ::stat(Path(name).c_str(), &st) == 0 ? st.st_size : -1;
  }

  // The default share mode allows other readers and writers but not deletion, so tests about
  // deleting or exclusive opens must pass their own.
  HANDLE Open(const std::string& name, DWORD access, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE,
              DWORD disposition = OPEN_EXISTING, DWORD flags = FILE_ATTRIBUTE_NORMAL) const {
    return CreateFileW(WinPath(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
  }

  test_support::TempFolder folder_{"files_test"};
  // Must stay below folder_: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  const std::string dir_ = folder_.Path();
};

// Runs with the current directory set to a folder, then restores it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    // The working directory belongs to the whole process, so it has to be put back for later
    // tests. If it cannot be read, the root takes its place.
    saved_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)!chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

// The descriptor the process holds on a path (for checks the API does not show).
int FindDescriptor(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry in that folder is a link named after a descriptor number and pointing at the open
    // file. An entry may vanish while the list is read; the error_code form then gives an empty
    // path instead of throwing.
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Paths

TEST_F(FilesTest, WindowsPathsMapToLinuxPaths) {
  // The relative rows are resolved against this folder: both "rel\f" and "C:rel" start from it,
  // while a leading slash without a drive starts at the root.
  ScopedCwd cwd(dir_);
  struct Row {
    const char16_t* input;
    std::string linux_path;  // "" when an error is expected
    DWORD error;
  };
  // The kind of failure depends on the form of the name: another drive is a path not found, a
  // network name a bad net path, a device or volume a file not found, and a forbidden character an
  // invalid name. Among the accepted paths, ".." stops at the root and a trailing separator is
  // kept, so "C:\Dir\" becomes "/Dir/".
  const Row rows[] = {
      {u"C:\\data\\x.bxa", "/data/x.bxa", 0},
      {u"c:/data/x.bxa", "/data/x.bxa", 0},
      {u"/data/x.bxa", "/data/x.bxa", 0},  // drive-relative
      {u"\\data\\x", "/data/x", 0},
      {u"\\\\?\\C:\\data\\x", "/data/x", 0},
      {u"\\\\?\\C:\\", "/", 0},
      {u"C:\\a\\..\\b\\.\\c", "/b/c", 0},
      {u"C:\\..\\..\\x", "/x", 0},
      {u"C:\\a\\\\b", "/a/b", 0},
      {u"C:\\", "/", 0},
      {u"C:\\Dir\\", "/Dir/", 0},
      {u"C:\\Data\\MiXeD", "/Data/MiXeD", 0},  // case kept
      {u"rel\\f", dir_ + "/rel/f", 0},
      {u"C:rel", dir_ + "/rel", 0},
      {u"..", dir_.substr(0, dir_.rfind('/')), 0},
      {u"C:\\\u00e9t\u00e9", "/\xc3\xa9t\xc3\xa9", 0},
      {u"D:\\x", "", ERROR_PATH_NOT_FOUND},
      {u"D:rel", "", ERROR_PATH_NOT_FOUND},
      {u"\\\\?\\D:\\x", "", ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share\\f", "", ERROR_BAD_NETPATH},
      {u"//server/share", "", ERROR_BAD_NETPATH},
      {u"\\\\?\\UNC\\srv\\s\\f", "", ERROR_BAD_NETPATH},
      {u"\\\\?\\Volume{6b5e8a4c-0000-0000-0000-100000000000}\\f", "", ERROR_FILE_NOT_FOUND},
      {u"\\\\?\\cdrom0", "", ERROR_FILE_NOT_FOUND},
      {u"\\\\.\\PhysicalDrive0", "", ERROR_FILE_NOT_FOUND},
      {u"C:\\a*b", "", ERROR_INVALID_NAME},
      {u"C:\\a?", "", ERROR_INVALID_NAME},
      {u"C:\\a\\b:stream", "", ERROR_INVALID_NAME},
      {u"C:\\a|b", "", ERROR_INVALID_NAME},
      {u"C:\\a\x01", "", ERROR_INVALID_NAME},
      {u"\\\\?\\C:\\a/b", "", ERROR_INVALID_NAME},     // no '/' in the long form
      {u"\\\\?\\C:\\a\\..\\b", "", ERROR_INVALID_NAME},  // nor "." and ".."
      {u"C:\\\xD800x", "", ERROR_INVALID_NAME},          // unpaired surrogate
      {u"", "", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(U(row.input));
    std::string out = "untouched";
    const DWORD error = platform::WindowsPathToLinux(row.input, out);
    EXPECT_EQ(error, row.error);
    // The output is judged on success only; its content after an error is left open.
    if (row.error == 0) { EXPECT_EQ(out, row.linux_path); }
  }
}

// One rule for the characters a name cannot hold: the controls and the seven
// Windows reserves, refused wherever a path becomes a Linux one.
TEST(WindowsNames, ControlsAndTheReservedCharactersAreRefused) {
  for (char16_t c = 1; c < 0x100; ++c) {
    SCOPED_TRACE(static_cast<int>(c));
    // The bound of 0x80 keeps larger values from being narrowed to char before the search. The
    // loop starts at 1 because strchr would also find the terminator for 0.
    const bool refused = c < 32 || (c < 0x80 && std::strchr(":\"*?<>|", static_cast<char>(c)));
    EXPECT_EQ(platform::IsRefusedInName(c), refused);
    // The narrower test covers the seven printable characters alone, so a control is refused but
    // not "reserved".
    EXPECT_EQ(platform::IsReservedNameCharacter(c), refused && c >= 32);
    // Separators would split the name instead of standing inside it, so they take part in the two
    // checks above but not in the path check.
    if (c == u'\\' || c == u'/') continue;
    std::string out;
    const std::u16string path = std::u16string(u"C:\\a") + c + u"b";
    // With ':' the path is "C:\a:b": the colon after the drive is fine, and the second one must
    // cause the refusal.
    EXPECT_EQ(platform::WindowsPathToLinux(path.c_str(), out) == ERROR_INVALID_NAME, refused);
  }
}

TEST_F(FilesTest, FullPathNamesAndCurrentDirectory) {
  ScopedCwd cwd(dir_);
  const std::u16string here = W("C:" + dir_);  // dir_ has no '\' inside
  std::u16string here_win = here;
  for (auto& c : here_win)
    if (c == u'/') c = u'\\';

  // The last part of the folder's name, which is the file part expected when the input means the
  // current directory itself.
  const std::u16string base = W(dir_.substr(dir_.rfind('/') + 1));
  struct Row {
    std::u16string input;
    std::u16string full;
    const char16_t* file_part;  // null: none
  };
  // Full names are worked out from the text, without asking whether the path can be used: "D:y"
  // becomes "D:\y" although drive D: cannot be opened. In a network name ".." does not climb above
  // the share, and a "\\?\" name comes back unchanged, dots included.
  const Row rows[] = {
      {u"x.bxa", here_win + u"\\x.bxa", u"x.bxa"},
      {u"sub\\..\\y", here_win + u"\\y", u"y"},
      {u".", here_win, base.c_str()},
      {u"C:", here_win, base.c_str()},
      {u"C:\\a\\b\\..\\c", u"C:\\a\\c", u"c"},
      {u"C:/a/b/", u"C:\\a\\b\\", nullptr},
      {u"\\top", u"C:\\top", u"top"},
      {u"D:y", u"D:\\y", u"y"},
      {u"\\\\srv\\share\\..\\..\\x", u"\\\\srv\\share\\x", u"x"},
      {u"\\\\?\\C:\\a\\..", u"\\\\?\\C:\\a\\..", u".."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(U(row.input));
    char16_t buffer[1024];
    // An address that is never followed. It lets the null expected for names ending in a separator
    // be told from a pointer the call did not write.
    LPWSTR part = reinterpret_cast<LPWSTR>(1);
    const DWORD n = GetFullPathNameW(row.input.c_str(), 1024, buffer, &part);
    ASSERT_EQ(n, row.full.size());
    EXPECT_EQ(std::u16string(buffer), row.full);
    if (row.file_part) {
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(std::u16string(part), row.file_part);
    } else {
      EXPECT_EQ(part, nullptr);
    }
  }

  // Too small a buffer: the size needed with the terminator, buffer untouched.
  char16_t small[4] = {u'z', 0, 0, 0};
  // "C:\abcdef" has 9 characters, and the terminator makes 10. On success the terminator is not
  // counted, so a caller compares the result with the buffer size to tell the two cases apart.
  EXPECT_EQ(GetFullPathNameW(u"C:\\abcdef", 4, small, nullptr), 10u);
  EXPECT_EQ(small[0], u'z');

  char16_t buffer[1024];
  EXPECT_EQ(GetCurrentDirectoryW(1024, buffer), here_win.size());
  EXPECT_EQ(std::u16string(buffer), here_win);
  EXPECT_EQ(GetCurrentDirectoryW(3, buffer), here_win.size() + 1);
  {
    ScopedCwd root("/");
    // The root alone keeps its trailing backslash, giving three characters; other folders come
    // back without one.
    ASSERT_EQ(GetCurrentDirectoryW(1024, buffer), 3u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\");
  }

  std::u16string back;
  ASSERT_TRUE(platform::LinuxPathToWindows("/data/x.bxa", back));
  EXPECT_EQ(back, u"C:\\data\\x.bxa");
  EXPECT_FALSE(platform::LinuxPathToWindows("relative", back));
  // A Linux name the Windows form cannot carry is no path of it, never
  // another path: a backslash would separate, a byte that is not UTF-8 would
  // come back as U+FFFD.
  EXPECT_FALSE(platform::LinuxPathToWindows("/data/a\\b/x.bxa", back));
  EXPECT_FALSE(platform::LinuxPathToWindows("/data/caf\xE9", back));
  const std::string odd = dir_ + "/a\\b";
  // The folder a/b is made beside the folder literally named "a\b", so that a wrong translation of
  // the name would find a place to put the file and be caught by the checks below.
  std::filesystem::create_directories(dir_ + "/a/b");
  std::filesystem::create_directory(odd);
  {
    ScopedCwd inside(odd);
    EXPECT_EQ(GetCurrentDirectoryW(1024, buffer), 0u);
    EXPECT_EQ(GetFullPathNameW(u"x", 1024, buffer, nullptr), 0u);
    EXPECT_EQ(CreateFileW(u"x", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a/b/x"));
  EXPECT_FALSE(std::filesystem::exists(odd + "/x"));
  // Nor is a temporary folder with such a name.
  const char* saved_tmp = std::getenv("TMPDIR");
  // Copied, because the pointer from getenv may no longer hold the old value once the variable is
  // set.
  const std::string saved = saved_tmp ? saved_tmp : "";
  ::setenv("TMPDIR", odd.c_str(), 1);
  EXPECT_EQ(GetTempPathW(1024, buffer), 0u);
  if (saved_tmp)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(FilesTest, DispositionsAndTheirErrors) {
  std::filesystem::create_directory(Path("d"));
  struct Row {
    const char* name;
    DWORD access;
    DWORD disposition;
    DWORD flags;
    DWORD error;       // last error after the call (also on success)
    off_t size_after;  // of "e"; -1 to skip
  };
  const DWORD R = GENERIC_READ, Wr = GENERIC_WRITE;
  // A call can succeed and still leave an error: CREATE_ALWAYS and OPEN_ALWAYS on an existing file
  // open it and report ERROR_ALREADY_EXISTS. CREATE_ALWAYS empties "e" even with read access
  // alone, while TRUNCATE_EXISTING demands write access and otherwise leaves the 3 bytes alone.
  const Row rows[] = {
      {"e", R, OPEN_EXISTING, 0, 0, 3},
      {"missing", R, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND, 3},
      {"nodir/x", R, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND, 3},
      {"nodir/x", Wr, CREATE_ALWAYS, 0, ERROR_PATH_NOT_FOUND, 3},
      {"e/x", R, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND, 3},
      {"e", Wr, CREATE_NEW, 0, ERROR_FILE_EXISTS, 3},
      {"e", Wr, CREATE_ALWAYS, 0, ERROR_ALREADY_EXISTS, 0},
      {"e", R, CREATE_ALWAYS, 0, ERROR_ALREADY_EXISTS, 0},
      {"e", R, OPEN_ALWAYS, 0, ERROR_ALREADY_EXISTS, 3},
      {"n", Wr, OPEN_ALWAYS, 0, 0, 3},
      {"n", Wr, CREATE_NEW, 0, 0, 3},
      {"e", R, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER, 3},
      {"e", Wr, TRUNCATE_EXISTING, 0, 0, 0},
      {"e", R, 7, 0, ERROR_INVALID_PARAMETER, 3},
      {"d", R, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED, 3},
      {"d", R, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0, 3},
      {"d", R | Wr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0, 3},
      {"d", Wr, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, ERROR_ACCESS_DENIED, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " disposition " + std::to_string(row.disposition));
    // Every row starts from "e" holding 3 bytes and no "n", so the order of the rows has no
    // effect.
    WriteText("e", "abc");
    std::filesystem::remove(Path("n"));
    // Plain success must store 0, which an old value of 12345 makes visible.
    SetLastError(12345);
    Handle h(Open(row.name, row.access, FILE_SHARE_READ, row.disposition, row.flags));
    const DWORD error = GetLastError();
    EXPECT_EQ(h.ok(), row.error == 0 || row.error == ERROR_ALREADY_EXISTS);
    EXPECT_EQ(error, row.error);
    if (row.size_after >= 0) { EXPECT_EQ(SizeOf("e"), row.size_after); }
    if (std::string(row.name) == "n") { EXPECT_EQ(SizeOf("n"), h.ok() ? 0 : -1); }
  }
}

// Opens counted; past a bound every open fails, so that an open that went
// round for ever shows as a count instead of a hang.
std::atomic<int> g_opens{0};
int CountedOpen(const char* path, int flags, mode_t mode) {
  // The limit of 1000 only ends a runaway loop. The test itself demands fewer than 100 opens, so
  // reaching the limit also counts as a failure.
  if (++g_opens > 1000) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

// A link at the name: one to a file is followed as Windows follows it; one
// whose target is missing is neither created through nor gone round in, and
// the missing target is not made.
TEST_F(FilesTest, ADanglingLinkIsNotCreatedThrough) {
  const std::string outside = Path("outside");
  std::filesystem::create_directory(outside);
  // This link's target folder exists, so the kernel could create the file through the link. The
  // target of "no_folder" lacks its folder as well, which gives a second way to fail.
  ASSERT_EQ(::symlink((outside + "/target").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/none/target").c_str(), Path("no_folder").c_str()), 0);
  const struct {
    const char* name;
    DWORD disposition;
    DWORD error;
  } rows[] = {
      {"dangling", CREATE_ALWAYS, ERROR_FILE_NOT_FOUND}, {"dangling", OPEN_ALWAYS, ERROR_FILE_NOT_FOUND},
      {"dangling", CREATE_NEW, ERROR_FILE_EXISTS},       {"no_folder", CREATE_ALWAYS, ERROR_FILE_NOT_FOUND},
      {"no_folder", OPEN_ALWAYS, ERROR_FILE_NOT_FOUND},
  };
  platform::ApiOverride o(platform::g_file_syscalls.open, &CountedOpen);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " disposition " + std::to_string(row.disposition));
    // The counter is global and is set back for each row, so each row gets its own bound.
    g_opens = 0;
    SetLastError(12345);
    Handle h(Open(row.name, GENERIC_READ | GENERIC_WRITE, 0, row.disposition));
    EXPECT_FALSE(h.ok());
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_LT(g_opens.load(), 100);
    EXPECT_FALSE(std::filesystem::exists(outside + "/target"));
    // The link itself must survive too: CREATE_ALWAYS may not replace it with a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(Path(row.name)));
  }
  // A link to a file opens that file.
  WriteText("outside/file", "abc");
  ASSERT_EQ(::symlink((outside + "/file").c_str(), Path("link").c_str()), 0);
  SetLastError(12345);
  Handle h(Open("link", GENERIC_WRITE, 0, CREATE_ALWAYS));
  EXPECT_TRUE(h.ok());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The link was followed and CREATE_ALWAYS emptied the file behind it, which held 3 bytes.
  EXPECT_EQ(SizeOf("outside/file"), 0);
}

TEST_F(FilesTest, ReadOnlyAttributeRefusesWritingEvenForRoot) {
  WriteText("ro", "data");
  // The kernel does not hold root to the write bits, so for root the refusal has to come from the
  // open's own look at the mode.
  ASSERT_EQ(chmod(Path("ro").c_str(), 0444), 0);
  SetLastError(0);
  Handle w(Open("ro", GENERIC_WRITE));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Handle r(Open("ro", GENERIC_READ));
  EXPECT_TRUE(r.ok());
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(r, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_READONLY);

  // Created read-only: the creating handle may still write.
  Handle created(Open("new_ro", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY));
  // Access is settled when the handle is made. The file is read-only from the start for later
  // opens, yet this handle keeps its right to write.
  ASSERT_TRUE(created.ok());
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(created, "x", 1, &written, nullptr));
  struct stat st {};
  ASSERT_EQ(stat(Path("new_ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(FilesTest, HandlesAreNotInheritedAndCloseOnce) {
  WriteText("f", "x");
  // Counted before the open and compared at the end, so a handle table entry left behind by the
  // close would show.
  const size_t before = platform::OpenHandleCount();
  HANDLE h = Open("f", GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int fd = FindDescriptor(Path("f"));
  ASSERT_GE(fd, 0);
  // Without this flag a program started from the process would keep the file open.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(FindDescriptor(Path("f")), -1);
  // The second close must be recognised as stale and fail, not act on whatever may hold the
  // descriptor number by then.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::OpenHandleCount(), before);

  // Calls on something that is not a file handle.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD read = 0;
  char c;
  EXPECT_FALSE(ReadFile(event, &c, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheFile) {
  {
    // The inner block ends the handle's life, so the file is seen to exist while the handle is
    // open and to be gone after the close.
    Handle h(Open("tmp", GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(std::filesystem::exists(Path("tmp")));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("tmp")));
}

// ---------------------------------------------------------------------------
// Share modes

TEST_F(FilesTest, ShareModesAnswerSharingViolationInsideOneProcess) {
  WriteText("s", "abc");
  const DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, sR = FILE_SHARE_READ, sW = FILE_SHARE_WRITE,
              sD = FILE_SHARE_DELETE;
  struct Row {
    DWORD access1, share1, access2, share2;
    bool second_opens;
  };
  // Two opens get along when each one's access is covered by the other's share mode, and the test
  // runs in both directions. In the row where the second open asks for DELETE, the first must
  // share deletion; sharing reading and writing does not help.
  const Row rows[] = {
      {R, sR, R, sR, true},
      {R, sR, Wr, sR | sW, false},            // the first does not share writing
      {R, sR | sW, Wr, sR | sW, true},
      {Wr, 0, R, sR | sW | sD, false},
      {Wr, sR | sW, R, sR, false},            // the second would not share the first's writing
      {R | Wr, sR | sW, R | Wr, sR | sW, true},
      {FILE_READ_ATTRIBUTES, 0, Wr, 0, true},  // no data access: not counted
      {R, 0, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, true},
      {R, sR | sW, DELETE, sR | sW | sD, false},
      {R, sR | sW | sD, DELETE, sR | sW | sD, true},
      {FILE_EXECUTE, 0, R, sR, false},         // executing counts as reading
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(&row - rows));
    // Both handles close at the end of each pass, so a row never meets the opens of the one
    // before.
    Handle first(Open("s", row.access1, row.share1));
    ASSERT_TRUE(first.ok());
    SetLastError(0);
    Handle second(Open("s", row.access2, row.share2));
    EXPECT_EQ(second.ok(), row.second_opens);
    if (!row.second_opens) { EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION); }
  }
  // Everything closed: no record is left behind.
  Handle exclusive(Open("s", R | Wr, 0));
  EXPECT_TRUE(exclusive.ok());
}

TEST_F(FilesTest, SharingIsCheckedBeforeTruncating) {
  WriteText("s", "abc");
  Handle reader(Open("s", GENERIC_READ, FILE_SHARE_READ));
  ASSERT_TRUE(reader.ok());
  // CREATE_ALWAYS empties the file, and doing so in the same step as the open would destroy the
  // text before the conflict is known. The content must outlive the refusal.
  Handle writer(Open("s", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS));
  EXPECT_FALSE(writer.ok());
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadText("s"), "abc");

  // Deleting or renaming needs every open to share deletion.
  EXPECT_EQ(platform::CheckDeleteSharing(Path("s")), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(platform::CheckDeleteSharing(Path("missing")), ERROR_SUCCESS);
  Handle other(Open("t", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(platform::CheckDeleteSharing(Path("t")), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------
// Reading, writing and the file pointer

TEST_F(FilesTest, ReadWriteSeekAndSize) {
  Handle h(Open("f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
  ASSERT_TRUE(h.ok());
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);

  LARGE_INTEGER to{}, at{};
  // The write left the pointer at 11; it has to go back before anything can be read.
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  char buffer[100] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(std::string(buffer, n), "hello world");
  // At the end: success with nothing read.
  n = 99;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);

  to.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  to.QuadPart = -5;
  // 11 bytes, less 5 from the end, is position 6; the relative move by 2 that follows gives 8.
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_END));
  EXPECT_EQ(at.QuadPart, 6);
  to.QuadPart = 2;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_CURRENT));
  EXPECT_EQ(at.QuadPart, 8);
  EXPECT_FALSE(SetFilePointerEx(h, to, &at, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  to.QuadPart = 6;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  // The file is cut at the pointer, not at a size passed in, so the move to 6 has to come first.
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 6);
  // Starts as 7 so that the check for 0 proves the high half of the size was written.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 6u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));

  // Beyond the end: the gap reads as zeros.
  to.QuadPart = 10;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
  // Six bytes were kept, positions 6 to 9 are the gap, and "!" lands at 10, which makes the 11
  // bytes checked below.
  EXPECT_EQ(ReadText("f"), std::string("hello ") + std::string(4, '\0') + "!");

  struct stat st {};
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(info.nFileSizeLow, 11u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  // The file index is the inode number, split over two 32-bit halves.
  EXPECT_EQ((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, st.st_ino);
  // FILETIME counts units of 100 nanoseconds, so seconds are multiplied by ten million and
  // nanoseconds divided by 100, on top of the offset of the Unix epoch.
  EXPECT_EQ(FileTimeToU64(info.ftLastWriteTime),
            static_cast<uint64_t>(kFileTimeUnixEpoch + st.st_mtim.tv_sec * 10000000LL + st.st_mtim.tv_nsec / 100));
}

TEST_F(FilesTest, PositionalTransfersMoveThePointerOfSynchronousHandles) {
  Handle h(Open("f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
  ASSERT_TRUE(h.ok());
  OVERLAPPED ov{};
  // Four bytes at offset 4 leave the pointer at 8. The later read of two bytes at 5 sets it to 7,
  // so the transfer's own offset decides the new position, not the old pointer.
  ov.Offset = 4;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "abcd", 4, &n, &ov));
  EXPECT_EQ(ov.InternalHigh, 4u);
  LARGE_INTEGER zero{}, at{};
  ASSERT_TRUE(SetFilePointerEx(h, zero, &at, FILE_CURRENT));
  EXPECT_EQ(at.QuadPart, 8);
  char buffer[4];
  ov.Offset = 5;
  // The count pointer may be null because an OVERLAPPED is given and can carry the count.
  ASSERT_TRUE(ReadFile(h, buffer, 2, nullptr, &ov));
  EXPECT_EQ(std::string(buffer, 2), "bc");
  ASSERT_TRUE(SetFilePointerEx(h, zero, &at, FILE_CURRENT));
  EXPECT_EQ(at.QuadPart, 7);
}

TEST_F(FilesTest, AccessIsCheckedPerCall) {
  WriteText("f", "abc");
  // Both handles lead to one file, so each refusal below comes from the rights of the handle and
  // not from the file.
  Handle r(Open("f", GENERIC_READ));
  Handle w(Open("f", GENERIC_WRITE));
  ASSERT_TRUE(r.ok() && w.ok());
  DWORD n = 0;
  char c;
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(FlushFileBuffers(r));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FILETIME t = U64ToFileTime(kFileTimeUnixEpoch);
  EXPECT_FALSE(SetFileTime(r, nullptr, nullptr, &t));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(r, &c, 1, nullptr, nullptr));  // no count and no OVERLAPPED
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Appending only: every write lands at the end.
  Handle a(Open("f", FILE_APPEND_DATA));
  ASSERT_TRUE(a.ok());
  // The handle was just opened and its pointer never moved. A write at the start would give "dec".
  ASSERT_TRUE(WriteFile(a, "de", 2, &n, nullptr));
  EXPECT_EQ(ReadText("f"), "abcde");
}

// The loops over Linux's per-call limit, with the kernel scripted: no
// gigabytes move, the buffer is reserved address space only.
struct ScriptedTransfers {
  // Static, because the hooks are plain functions with no object to reach. This records the count
  // each call asked for, interrupted calls included.
  static inline std::vector<size_t> calls;
  static inline size_t eintr_at = SIZE_MAX;   // call number answering EINTR once
  static inline size_t capacity = SIZE_MAX;   // bytes the "disk" takes before ENOSPC
  static inline size_t available = SIZE_MAX;  // bytes in the "file" before end of file
  // Bytes handed over since the last Reset. Each scenario has to begin with Reset, or the limits
  // would be measured from the one before.
  static inline size_t moved = 0;

  static void Reset() {
    calls.clear();
    eintr_at = SIZE_MAX;
    capacity = SIZE_MAX;
    available = SIZE_MAX;
    moved = 0;
  }
  // Plays one kernel call. It records the request first, so call numbers start at 0 and an
  // interrupted call uses one up; the retry has the next number and goes through. The test against
  // the limit comes before the subtraction, which keeps the unsigned difference from wrapping.
  static ssize_t Step(size_t count, size_t limit, int full_errno) {
    calls.push_back(count);
    if (calls.size() - 1 == eintr_at) {
      errno = EINTR;
      return -1;
    }
    if (moved >= limit) {
      // An errno of 0 marks the reading side, where running out means end of file and a result of
      // 0, not an error.
      if (full_errno == 0) return 0;
      errno = full_errno;
      return -1;
    }
    // Moves the smallest of three amounts: what was asked, what Linux passes in one call and what
    // is left before the limit.
    const size_t n = std::min({count, platform::kMaxTransferPerCall, limit - moved});
    moved += n;
    return static_cast<ssize_t>(n);
  }
  static ssize_t Read(int, void*, size_t count) { return Step(count, available, 0); }
  static ssize_t Write(int, const void*, size_t count) { return Step(count, capacity, ENOSPC); }
};

using test_support::Reservation;

TEST_F(FilesTest, LargeCountsLoopOverTheKernelLimit) {
  Handle h(Open("big", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
  ASSERT_TRUE(h.ok());
  // Four gigabytes of address space, more than the count used. The scripted calls never touch the
  // memory.
  Reservation buffer(0x100000000ull);
  ASSERT_NE(buffer.get(), nullptr);
  platform::ApiOverride r(platform::g_file_syscalls.read, &ScriptedTransfers::Read);
  platform::ApiOverride w(platform::g_file_syscalls.write, &ScriptedTransfers::Write);
  // A count that fits a DWORD but takes more than two full kernel calls. If the limit is Linux's
  // own 0x7FFFF000, two calls move 0xFFFFE000 bytes and 0x1000 remain for the third.
  const DWORD count = 0xFFFFF000u;
  const size_t limit = platform::kMaxTransferPerCall;

  ScriptedTransfers::Reset();
  ScriptedTransfers::eintr_at = 1;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buffer.get(), count, &n, nullptr));
  EXPECT_EQ(n, count);
  // The second call is interrupted and made again.
  EXPECT_EQ(ScriptedTransfers::calls, (std::vector<size_t>{limit, limit, limit, count - 2 * limit}));

  ScriptedTransfers::Reset();
  ASSERT_TRUE(WriteFile(h, buffer.get(), count, &n, nullptr));
  EXPECT_EQ(n, count);
  EXPECT_EQ(ScriptedTransfers::calls.size(), 3u);

  // End of file part-way: what was read, and success.
  ScriptedTransfers::Reset();
  // The script gives one full call, then 100 bytes, then end of file. The sum must come back as
  // success, not as a failed read.
  ScriptedTransfers::available = limit + 100;
  ASSERT_TRUE(ReadFile(h, buffer.get(), count, &n, nullptr));
  EXPECT_EQ(n, limit + 100);

  // A full disk part-way: failure with what was written.
  ScriptedTransfers::Reset();
  ScriptedTransfers::capacity = limit + 100;
  EXPECT_FALSE(WriteFile(h, buffer.get(), count, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // The count is reported even though the call failed, so the caller can learn how much reached
  // the disk.
  EXPECT_EQ(n, limit + 100);
}

// ---------------------------------------------------------------------------
// Locks

BOOL Lock(HANDLE h, uint64_t offset, uint64_t length, bool exclusive, bool wait = false) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return LockFileEx(h, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0,
                    static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov);
}

BOOL Unlock(HANDLE h, uint64_t offset, uint64_t length) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return UnlockFileEx(h, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov);
}

// Expects the lock call to fail with the lock-conflict code.
void ExpectConflict(BOOL result) {
  // The lock call runs while the argument is evaluated, so its error is still in place when it is
  // read here.
  EXPECT_FALSE(result);
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
}

TEST_F(FilesTest, TwoHandlesOfOneProcessConflict) {
  WriteText("l", "data");
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle a(Open("l", GENERIC_READ | GENERIC_WRITE, share));
  Handle b(Open("l", GENERIC_READ | GENERIC_WRITE, share));
  ASSERT_TRUE(a.ok() && b.ok());

  // Ranges start at the offset and run for the length, so this holds bytes 0 to 9. Byte 9
  // conflicts below, while the range that begins at 10 is free.
  ASSERT_TRUE(Lock(a, 0, 10, true));
  ExpectConflict(Lock(b, 5, 5, true));
  ExpectConflict(Lock(b, 9, 1, false));
  EXPECT_TRUE(Lock(b, 10, 5, true));
  // The same handle: an exclusive range excludes its own other ranges too.
  ExpectConflict(Lock(a, 0, 10, false));
  ExpectConflict(Lock(a, 5, 1, true));
  // Zero-length ranges never conflict.
  EXPECT_TRUE(Lock(b, 3, 0, true));
  EXPECT_TRUE(Unlock(b, 3, 0));

  // Unlocking needs the exact range.
  EXPECT_FALSE(Unlock(a, 0, 5));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  ASSERT_TRUE(Unlock(a, 0, 10));
  EXPECT_TRUE(Lock(b, 0, 10, true));
  ASSERT_TRUE(Unlock(b, 0, 10));
  ASSERT_TRUE(Unlock(b, 10, 5));

  // Shared ranges: many holders, no exclusive one.
  ASSERT_TRUE(Lock(a, 0, 100, false));
  ASSERT_TRUE(Lock(b, 50, 100, false));
  // b holds only shared ranges here, and a's shared range over byte 0 is enough to refuse an
  // exclusive lock.
  ExpectConflict(Lock(b, 0, 1, true));
  // a's second overlapping shared range keeps [50, 150) when the first goes.
  ASSERT_TRUE(Lock(a, 50, 100, false));
  ASSERT_TRUE(Unlock(b, 50, 100));
  ASSERT_TRUE(Unlock(a, 0, 100));
  // What is left is a's second range, bytes 50 to 149. Bytes 0 to 49 are free again while byte 60
  // is still held; giving up the whole of a's first range must not release the overlap.
  EXPECT_TRUE(Lock(b, 0, 50, true));
  ExpectConflict(Lock(b, 60, 1, true));
  ASSERT_TRUE(Unlock(a, 50, 100));
  EXPECT_TRUE(Lock(b, 60, 1, true));
  ASSERT_TRUE(Unlock(b, 0, 50));
  ASSERT_TRUE(Unlock(b, 60, 1));

  // The whole 64-bit range, and a lock far out.
  ASSERT_TRUE(Lock(a, 0, ~uint64_t{0}, true));
  // The range above is longer than the signed 64-bit offsets of Linux can express, yet a byte far
  // out must still count as held.
  ExpectConflict(Lock(b, uint64_t{1} << 62, 1, false));
  ASSERT_TRUE(Unlock(a, 0, ~uint64_t{0}));

  // Closing a handle releases its locks.
  ASSERT_TRUE(Lock(a, 0, 4, true));
  CloseHandle(a.h);
  // The handle was closed by hand, and this keeps the destructor from closing it again.
  a.h = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(Lock(b, 0, 4, true));
}

TEST_F(FilesTest, ReadOnlyAndWriteOnlyHandlesTakeBothKinds) {
  WriteText("l", "data");
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle r(Open("l", GENERIC_READ, share));
  Handle w(Open("l", GENERIC_WRITE, share));
  Handle other(Open("l", GENERIC_READ | GENERIC_WRITE, share));
  ASSERT_TRUE(r.ok() && w.ok() && other.ok());
  // Linux record locks want a descriptor open for writing for an exclusive lock and one open for
  // reading for a shared lock. Windows asks for either right, so a read-only handle must get the
  // exclusive kind and a write-only handle the shared kind.
  ASSERT_TRUE(Lock(r, 0, 10, true));
  ASSERT_TRUE(Lock(w, 20, 10, false));
  ExpectConflict(Lock(other, 0, 1, false));
  ExpectConflict(Lock(other, 25, 1, true));
  EXPECT_TRUE(Lock(other, 25, 1, false));
  // This handle has neither reading nor writing, so it may lock nothing, even in a range nobody
  // holds.
  Handle attributes(Open("l", FILE_READ_ATTRIBUTES, share));
  ASSERT_TRUE(attributes.ok());
  EXPECT_FALSE(Lock(attributes, 100, 1, true));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, WaitingLockProceedsWhenTheRangeIsReleased) {
  WriteText("l", "data");
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle a(Open("l", GENERIC_READ | GENERIC_WRITE, share));
  Handle b(Open("l", GENERIC_READ | GENERIC_WRITE, share));
  ASSERT_TRUE(Lock(a, 0, 10, true));
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    EXPECT_TRUE(Lock(b, 0, 10, true, /*wait=*/true));
    locked = true;
  });
  // Gives the other thread time to reach the lock. If it is slower, the check below still passes,
  // so the pause affects how much the test catches but not whether it fails by chance.
  Sleep(30);
  EXPECT_FALSE(locked.load());
  // The waiting thread can finish only after this, so it must come before the join.
  ASSERT_TRUE(Unlock(a, 0, 10));
  waiter.join();
  EXPECT_TRUE(locked.load());
  // The lock has passed to b, so now a is the one refused.
  ExpectConflict(Lock(a, 0, 10, false));
}

TEST_F(FilesTest, LockHeldByAnotherProcessConflicts) {
  WriteText("l", "data");
  const std::u16string name = WinPath("l");
  // One pipe tells the parent how the child's lock went, the other keeps the child alive until the
  // parent has tried its own locks.
  int held[2], done[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork, so the child holds the lock through a handle of its own and not
    // through one shared with the parent.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    const char ok = h != INVALID_HANDLE_VALUE && Lock(h, 0, 100, true) ? 'L' : 'E';
    (void)!write(held[1], &ok, 1);
    char c;
    (void)!read(done[0], &c, 1);
    // Leaves at once without running destructors, which would otherwise remove the folder the
    // parent still uses. The handle is left open, so it is the end of the process that frees the
    // lock.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has answered, so the locks below are tried only once the range is held.
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  Handle h(Open("l", GENERIC_READ | GENERIC_WRITE));
  ASSERT_TRUE(h.ok());
  ExpectConflict(Lock(h, 50, 1, false));
  ExpectConflict(Lock(h, 99, 10, true));
  // The child holds bytes 0 to 99, so 100 is the first free one.
  EXPECT_TRUE(Lock(h, 100, 10, true));
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Tried only after waitpid, when the child and its lock are gone. The parent's own range from
  // 100 to 109 does not overlap this one.
  EXPECT_TRUE(Lock(h, 0, 100, true));
  for (int fd : {held[0], held[1], done[0], done[1]}) close(fd);
}

// ---------------------------------------------------------------------------
// Holes, zeroing and allocated ranges

constexpr size_t kKiB = 1024;

bool Control(HANDLE h, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  return DeviceIoControl(h, code, const_cast<void*>(in), in_size, out, out_size, returned, nullptr) != FALSE;
}

// The end is exclusive: the byte at "to" keeps its value, so the range 0 to 1 clears a single
// byte.
FILE_ZERO_DATA_INFORMATION ZeroRange(int64_t from, int64_t to) {
  FILE_ZERO_DATA_INFORMATION z{};
  z.FileOffset.QuadPart = from;
  z.BeyondFinalZero.QuadPart = to;
  return z;
}

TEST_F(FilesTest, ZeroingPunchesHolesAndRangesReportThem) {
  // The filling is non-zero, so cleared bytes can be told from the rest.
  WriteText("s", std::string(1024 * kKiB, '\xAB'));
  Handle h(Open("s", GENERIC_READ | GENERIC_WRITE));
  ASSERT_TRUE(h.ok());
  DWORD returned = 99;
  ASSERT_TRUE(Control(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
  const auto zero = ZeroRange(256 * kKiB, 768 * kKiB);
  ASSERT_TRUE(Control(h, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned));

  const std::string text = ReadText("s");
  ASSERT_EQ(text.size(), 1024 * kKiB);
  EXPECT_EQ(text.substr(0, 256 * kKiB), std::string(256 * kKiB, '\xAB'));
  EXPECT_EQ(text.substr(256 * kKiB, 512 * kKiB), std::string(512 * kKiB, '\0'));
  EXPECT_EQ(text.substr(768 * kKiB), std::string(256 * kKiB, '\xAB'));
  const int fd = open(Path("s").c_str(), O_RDONLY | O_CLOEXEC);
  // Reading zeros would be just as true had zeros been written. These two lookups prove a real
  // hole from 256 KiB, with data again from 768 KiB.
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), static_cast<off_t>(256 * kKiB));
  EXPECT_EQ(lseek(fd, 256 * kKiB, SEEK_DATA), static_cast<off_t>(768 * kKiB));
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(Path("s").c_str(), &st), 0);
  // Blocks are counted in units of 512 bytes. 512 KiB of data remain, and the bound leaves some
  // room for the file system's own needs.
  EXPECT_LE(static_cast<size_t>(st.st_blocks) * 512, 600 * kKiB);

  FILE_ALLOCATED_RANGE_BUFFER query{}, ranges[4]{};
  query.Length.QuadPart = 1 << 30;  // beyond the end: clipped to the size
  ASSERT_TRUE(Control(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges, &returned));
  ASSERT_EQ(returned, 2 * sizeof(FILE_ALLOCATED_RANGE_BUFFER));
  EXPECT_EQ(ranges[0].FileOffset.QuadPart, 0);
  EXPECT_EQ(ranges[0].Length.QuadPart, static_cast<int64_t>(256 * kKiB));
  EXPECT_EQ(ranges[1].FileOffset.QuadPart, static_cast<int64_t>(768 * kKiB));
  EXPECT_EQ(ranges[1].Length.QuadPart, static_cast<int64_t>(256 * kKiB));

  // Room for one: the first, and "more data".
  EXPECT_FALSE(Control(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges[0], &returned));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // The entry that fits is still delivered and counted although the call fails, so a caller can
  // take it and ask again from behind it.
  EXPECT_EQ(returned, sizeof(FILE_ALLOCATED_RANGE_BUFFER));
  // Inside the hole, and past the end: nothing.
  query.FileOffset.QuadPart = 300 * kKiB;
  query.Length.QuadPart = 100 * kKiB;
  ASSERT_TRUE(Control(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges, &returned));
  EXPECT_EQ(returned, 0u);
  // Inside data: the part asked for.
  query.FileOffset.QuadPart = 100;
  query.Length.QuadPart = 1000;
  ASSERT_TRUE(Control(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges, &returned));
  ASSERT_EQ(returned, sizeof(FILE_ALLOCATED_RANGE_BUFFER));
  EXPECT_EQ(ranges[0].FileOffset.QuadPart, 100);
  EXPECT_EQ(ranges[0].Length.QuadPart, 1000);

  // The scan left the file pointer where it was.
  LARGE_INTEGER zero_distance{}, at{};
  // Linux looks for holes with lseek, which moves the position of the descriptor. No transfer was
  // made on this handle, so the pointer must still be 0.
  ASSERT_TRUE(SetFilePointerEx(h, zero_distance, &at, FILE_CURRENT));
  EXPECT_EQ(at.QuadPart, 0);

  // Zeroing past the end does not grow the file.
  const auto past = ZeroRange(1000 * kKiB, 2000 * kKiB);
  ASSERT_TRUE(Control(h, FSCTL_SET_ZERO_DATA, &past, sizeof past, nullptr, 0, &returned));
  EXPECT_EQ(SizeOf("s"), static_cast<off_t>(1024 * kKiB));
}

TEST_F(FilesTest, ControlArgumentsAndUnservedCodes) {
  WriteText("s", "abc");
  Handle r(Open("s", GENERIC_READ));
  Handle w(Open("s", GENERIC_READ | GENERIC_WRITE));
  ASSERT_TRUE(r.ok() && w.ok());
  DWORD returned = 0;
  const auto zero = ZeroRange(0, 1);
  EXPECT_FALSE(Control(r, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // One byte less than the structure, so the size has to be checked before the fields are used.
  EXPECT_FALSE(Control(w, FSCTL_SET_ZERO_DATA, &zero, sizeof zero - 1, nullptr, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Ends before it starts, and must be refused instead of giving a negative length.
  const auto backwards = ZeroRange(2, 1);
  EXPECT_FALSE(Control(w, FSCTL_SET_ZERO_DATA, &backwards, sizeof backwards, nullptr, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  FILE_ALLOCATED_RANGE_BUFFER query{}, out{};
  query.Length.QuadPart = -1;
  EXPECT_FALSE(Control(w, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &out, sizeof out, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  query.Length.QuadPart = 1;
  // 8 bytes hold not even one entry, so this is a buffer too small and not the "more data" given
  // when some entries fit.
  EXPECT_FALSE(Control(w, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &out, 8, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // Asking for no compression is what the file already has, so it succeeds; asking for compression
  // is refused.
  const uint16_t none = COMPRESSION_FORMAT_NONE, compress = COMPRESSION_FORMAT_DEFAULT;
  EXPECT_TRUE(Control(w, FSCTL_SET_COMPRESSION, &none, sizeof none, nullptr, 0, &returned));
  EXPECT_FALSE(Control(w, FSCTL_SET_COMPRESSION, &compress, sizeof compress, nullptr, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(Control(w, FSCTL_GET_RETRIEVAL_POINTERS, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  STARTING_VCN_INPUT_BUFFER vcn{};
  RETRIEVAL_POINTERS_BUFFER runs{};
  EXPECT_FALSE(Control(w, FSCTL_GET_RETRIEVAL_POINTERS, &vcn, sizeof vcn, &runs, 8, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The file has 3 bytes, so a start this far out has no runs to report, which is told by an
  // end-of-file error.
  vcn.StartingVcn.QuadPart = 1 << 30;  // past the end
  EXPECT_FALSE(Control(w, FSCTL_GET_RETRIEVAL_POINTERS, &vcn, sizeof vcn, &runs, sizeof runs, &returned));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_FALSE(Control(w, 0x12345, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

// Answers as a file system without support for holes does, whatever mode is asked, which forces
// the caller onto its other way of clearing.
int RefuseHolePunching(int, int mode, off_t, off_t) {
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
}

TEST_F(FilesTest, ZeroingWritesZerosWhereHolesCannotBePunched) {
  WriteText("s", std::string(200 * kKiB, 'x'));
  Handle h(Open("s", GENERIC_READ | GENERIC_WRITE));
  platform::ApiOverride o(platform::g_file_syscalls.fallocate, &RefuseHolePunching);
  // Starts at byte 10, off any block boundary, and covers 153590 bytes. The text on both sides is
  // checked too, so clearing too much at either edge would show.
  const auto zero = ZeroRange(10, 150 * kKiB);
  DWORD returned = 0;
  ASSERT_TRUE(Control(h, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned));
  const std::string text = ReadText("s");
  EXPECT_EQ(text.substr(0, 10), std::string(10, 'x'));
  EXPECT_EQ(text.substr(10, 150 * kKiB - 10), std::string(150 * kKiB - 10, '\0'));
  EXPECT_EQ(text.substr(150 * kKiB), std::string(50 * kKiB, 'x'));
}

// ---------------------------------------------------------------------------
// Unbuffered handles

struct AlignedBuffer {
  // aligned_alloc is given sizes that are a multiple of the alignment, as with the 16384 used
  // below. Direct transfers need such a buffer address.
  explicit AlignedBuffer(size_t size) : data(static_cast<char*>(aligned_alloc(4096, size))) {
    std::memset(data, 'u', size);
  }
  ~AlignedBuffer() { free(data); }
  char* data;
};

int RefuseDirect(const char* path, int flags, mode_t mode) {
  if (flags & O_DIRECT) {
    // The answer of a file system that does not offer direct transfers. Opens without the flag go
    // through to the kernel.
    errno = EINVAL;
    return -1;
  }
  return ::open(path, flags, mode);
}

// Expects an empty file with its pointer at 0. It breaks one rule at a time, first the count, then
// the buffer address, then the file position, so each must be checked by itself.
void CheckSectorRules(HANDLE h) {
  AlignedBuffer buffer(16384);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(h, buffer.data, 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(h, buffer.data + 1, 4096, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(WriteFile(h, buffer.data, 8192, &n, nullptr));
  EXPECT_EQ(n, 8192u);
  LARGE_INTEGER to{};
  to.QuadPart = 100;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  EXPECT_FALSE(ReadFile(h, buffer.data, 4096, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  to.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  // A whole-sector request for twice the file's size is allowed and returns the 8192 bytes that
  // exist.
  ASSERT_TRUE(ReadFile(h, buffer.data, 16384, &n, nullptr));
  EXPECT_EQ(n, 8192u);
}

TEST_F(FilesTest, NoBufferingIsDirectIoWithSectorRules) {
  Handle h(Open("u", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING));
  ASSERT_TRUE(h.ok());
  const int fd = FindDescriptor(Path("u"));
  ASSERT_GE(fd, 0);
  // The handle does not reveal how it was opened, so the flag is read from the descriptor itself.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_DIRECT);
  EXPECT_EQ(platform::SectorSizeOfPath(Path("u")) % 512, 0u);
  CheckSectorRules(h);
}

TEST_F(FilesTest, NoBufferingFallsBackToBufferedWhereRefused) {
  platform::ApiOverride o(platform::g_file_syscalls.open, &RefuseDirect);
  Handle h(Open("u", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING));
  ASSERT_TRUE(h.ok());
  const int fd = FindDescriptor(Path("u"));
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_DIRECT);
  // The kernel would accept odd sizes on this buffered descriptor. The rules must come from the
  // way the handle was asked for, so callers meet the same limits on every file system.
  CheckSectorRules(h);
}

// ---------------------------------------------------------------------------
// Times, working set, logons

TEST_F(FilesTest, FileTimesAreSetExceptCreation) {
  WriteText("t", "x");
  Handle h(Open("t", FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES));
  ASSERT_TRUE(h.ok());
  // 2020-01-02 03:04:05.1234567 UTC and a day later.
  const uint64_t write_time = 132224078451234567ull;
  const uint64_t access_time = write_time + 864000000000ull;
  const FILETIME creation = U64ToFileTime(125000000000000000ull);
  const FILETIME w = U64ToFileTime(write_time), a = U64ToFileTime(access_time);
  // The order is creation, access, write. The call succeeds even though the creation time has no
  // effect.
  ASSERT_TRUE(SetFileTime(h, &creation, &a, &w));
  struct stat st {};
  ASSERT_EQ(stat(Path("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
  EXPECT_EQ(st.st_atim.tv_sec, 1577934245 + 86400);

  FILETIME c2{}, a2{}, w2{};
  ASSERT_TRUE(GetFileTime(h, &c2, &a2, &w2));
  EXPECT_EQ(FileTimeToU64(w2), write_time);
  EXPECT_EQ(FileTimeToU64(a2), access_time);
  EXPECT_NE(FileTimeToU64(c2), 125000000000000000ull);  // a creation time cannot be set

  // Zero and null leave the times.
  const FILETIME none{};
  ASSERT_TRUE(SetFileTime(h, nullptr, &none, nullptr));
  ASSERT_TRUE(GetFileTime(h, nullptr, &a2, &w2));
  EXPECT_EQ(FileTimeToU64(w2), write_time);
  EXPECT_EQ(FileTimeToU64(a2), access_time);
}

// Every reader of a file's times converts them one way: a time before 1601
// is 0 and one past what the units hold is the largest value, by handle as
// in the listing.
TEST_F(FilesTest, TimesOutsideTheFileTimeRangeReadTheSameEverywhere) {
  // tmpfs keeps any 64-bit time; other file systems clamp it when it is set.
  char pattern[] = "/dev/shm/files_time.XXXXXX";
  if (!mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm";
  const std::string dir = pattern;
  // Second 910692730085 starts at 9223372036850000000, which would still fit, but its last unit
  // would be 9223372036859999999, above the signed 64-bit maximum of 9223372036854775807. So that
  // whole second already reads as the maximum, and the one before it is the last converted
  // exactly.
  const struct {
    int64_t seconds;
    uint64_t ticks;
  } rows[] = {
      {-14831769600, 0},                  // 1500-01-01
      {-11644473601, 0},                  // a second before 1601
      {1000000000000, INT64_MAX},          // some 30,000 years on
      {910692730085, INT64_MAX},           // the first second the units cannot hold whole
      {910692730084, 9223372036840000000u},
      {1577934245, 132224078450000000u},
  };
  int checked = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    const std::string path = dir + "/f";
    std::ofstream(path) << "x";
    const struct timespec times[2] = {{static_cast<time_t>(row.seconds), 0}, {static_cast<time_t>(row.seconds), 0}};
    struct stat st {};
    // The time is read back before use, since a file system may take it and store another. Such a
    // row would test the clamping and not the conversion.
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != row.seconds) {
      continue;  // a file system that cannot hold that time
    }
    ++checked;
    // The fixture's Open works only inside its own folder, so the path is given in full here.
    Handle h(CreateFileW(W("C:" + path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.ok());
    FILETIME access{}, write{};
    ASSERT_TRUE(GetFileTime(h, nullptr, &access, &write));
    EXPECT_EQ(FileTimeToU64(write), row.ticks);
    EXPECT_EQ(FileTimeToU64(access), row.ticks);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(FileTimeToU64(info.ftLastWriteTime), row.ticks);
    EXPECT_EQ(FileTimeToU64(info.ftLastAccessTime), row.ticks);
    WIN32_FIND_DATAW found{};
    // The listing is the third reader of the same times, after the two calls by handle, and must
    // agree with them.
    HANDLE find = FindFirstFileW(W("C:" + path).c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    EXPECT_EQ(FileTimeToU64(found.ftLastWriteTime), row.ticks);
    EXPECT_EQ(FileTimeToU64(found.ftLastAccessTime), row.ticks);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Rows the file system could not store were passed over. With fewer than two left the test is
  // reported as skipped, so it does not look like a full pass.
  if (checked < 2) GTEST_SKIP() << "/dev/shm holds no time outside the range";
}

TEST_F(FilesTest, ConsoleWritesGoToTerminalsOnly) {
  // A pseudo-terminal plays the console: what is written to its named end can be read from this
  // one. It must be granted and unlocked before that end is opened, and O_NOCTTY keeps it from
  // becoming the process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  struct termios raw {};
  const std::string terminal = ::ptsname(master);
  HANDLE console = CreateFileW(W("C:" + terminal).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  // Raw mode: the bytes arrive as written.
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  // Six UTF-16 units: a plain letter, one that takes two bytes, a surrogate pair that takes four,
  // a lone surrogate that becomes the three bytes of U+FFFD, and "!". The call counts 6 units
  // written although 11 bytes arrive.
  const char16_t text[] = {u'h', 0x00E9, 0xD83D, 0xDE00, 0xD800, u'!'};
  DWORD written = 99;
  ASSERT_TRUE(WriteConsoleW(console, text, 6, &written, nullptr));
  EXPECT_EQ(written, 6u);
  const std::string expected = "h\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd!";
  std::string got;
  // A terminal may hand over the bytes in several pieces, so reading goes on until the expected
  // length is there.
  while (got.size() < expected.size()) {
    char buffer[64];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(WriteConsoleW(console, text, 0, &written, nullptr));
  EXPECT_EQ(written, 0u);
  CloseHandle(console);
  ::close(slave);
  ::close(master);

  // A plain file is no console.
  WriteText("plain", "");
  HANDLE file = Open("plain", GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteConsoleW(file, text, 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(written, 0u);
  CloseHandle(file);
  // The refused write must not have reached the file.
  EXPECT_EQ(ReadText("plain"), "");
  EXPECT_FALSE(WriteConsoleW(nullptr, text, 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FilesApi, WorkingSetIsKeptAndLogonsAreAbsent) {
  SIZE_T minimum = 0, maximum = 0;
  HANDLE self = platform::kCurrentProcessPseudoHandle;
  ASSERT_TRUE(GetProcessWorkingSetSize(self, &minimum, &maximum));
  EXPECT_GT(maximum, minimum);
  // The sizes are kept only to be handed back: both are raised by 4096 and must be read back
  // exactly so.
  ASSERT_TRUE(SetProcessWorkingSetSize(self, minimum + 4096, maximum + 4096));
  SIZE_T min2 = 0, max2 = 0;
  ASSERT_TRUE(GetProcessWorkingSetSize(self, &min2, &max2));
  EXPECT_EQ(min2, minimum + 4096);
  EXPECT_EQ(max2, maximum + 4096);
  // A minimum above the maximum is refused.
  EXPECT_FALSE(SetProcessWorkingSetSize(self, 10, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The sizes belong to the whole process, so the first values are put back for later tests.
  ASSERT_TRUE(SetProcessWorkingSetSize(self, minimum, maximum));

  // Starts non-null so that the check at the end proves the failed call cleared it; a caller must
  // not be left with a stale token.
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(LogonUserW(u"user", u"DOMAIN", u"secret", LOGON32_LOGON_NEW_CREDENTIALS,
                          LOGON32_PROVIDER_WINNT50, &token));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(token, nullptr);
}

}  // namespace
