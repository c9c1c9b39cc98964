#include "platform/win/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/security.h"
#include "platform/win/sync.h"
#include "platform/win/system.h"

namespace {

// Wide and Narrow convert unit by unit without decoding, so they suit ASCII names only. Narrow
// keeps the low byte of each unit and stops at the NUL.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// A temporary folder, removed with everything in it.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name in place of the six X characters.
    char pattern[] = "/tmp/h11_dirs_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // chmod comes first so that rm can enter and empty folders a test has locked. The semicolon
    // makes the result that of rm alone, so a chmod failure does not count.
    const std::string command = "chmod -R u+rwx '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // For POSIX calls; names may hold slashes to reach into subfolders.
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // The Windows form C:\tmp\...\name.
  std::u16string Win(const std::string& name = "") const {
    // An empty name gives the folder itself. For a root of /tmp/r, the name d/f becomes
    // C:\tmp\r\d\f.
    std::u16string out = u"C:" + Wide(name.empty() ? root_ : Path(name));
    for (char16_t& c : out)
      if (c == u'/') c = u'\\';
    return out;
  }
  // The stream is a temporary, so the file is closed and complete when the statement ends.
  // Existing content is replaced.
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(Path(name)) << content;
  }

  std::string root_;
};

using FindFiles = TempTree;

TEST_F(FindFiles, ListsEveryEntryWithAttributesFromStat) {
  WriteFile("file.txt", "hello");
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("empty").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", Path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("file.txt", Path("filelink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", Path("dangling").c_str()), 0);
  WriteFile("ro", "x");
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0444), 0);

  std::map<std::string, WIN32_FIND_DATAW> seen;
  WIN32_FIND_DATAW data;
  const std::u16string pattern = u"\\\\?\\" + Win() + u"\\*";
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstFileW has already delivered the first entry, so the body runs before FindNextFileW is
  // asked.
  do {
    seen[Narrow(data.cFileName)] = data;
  } while (FindNextFileW(find, &data));
  // Checked before FindClose, which could change the last error. Another code here would mean the
  // listing broke off early.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));

  // Seven entries made above and the two dot entries.
  EXPECT_EQ(seen.size(), 9u);  // with "." and ".."
  EXPECT_TRUE(seen.count(".") && seen.count(".."));

  // Links are described as links. A link to a folder carries the directory bit too, which takes a
  // look at its target; a dangling link has only the reparse bit. FILE_ATTRIBUTE_NORMAL stands
  // alone, when no other bit is set.
  struct Row {
    const char* name;
    DWORD attributes;
    DWORD tag;
  } rows[] = {
      {"file.txt", FILE_ATTRIBUTE_NORMAL, 0},
      {"sub", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"empty", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"dirlink", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
      {"filelink", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
      {"ro", FILE_ATTRIBUTE_READONLY, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(seen.count(row.name));
    const WIN32_FIND_DATAW& d = seen[row.name];
    EXPECT_EQ(d.dwFileAttributes, row.attributes);
    // dwReserved0 carries the reparse tag of a link and is zero for the rest.
    EXPECT_EQ(d.dwReserved0, row.tag);
    EXPECT_EQ(d.cAlternateFileName[0], 0);
    struct stat st {};
    // lstat, because size and time must be those of the link and not of its target.
    ASSERT_EQ(::lstat(Path(row.name).c_str(), &st), 0);
    const uint64_t size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
    // Folders and links report zero, whatever size the file system gives them.
    EXPECT_EQ(size, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0u);
    const uint64_t write_time = FileTimeToU64(d.ftLastWriteTime);
    // FILETIME counts steps of 100 ns from an earlier epoch: 1 s and 250 ns become 10000000 + 2,
    // plus the offset between the epochs.
    const uint64_t expected =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100 + kFileTimeUnixEpoch;
    EXPECT_EQ(write_time, expected);
  }
}

// Names without a Windows form are not listed: read back, they would name
// other entries (a\b is the file b in the folder a; U+FFFD is three other
// bytes).
TEST_F(FindFiles, NamesWithoutAWindowsFormAreLeftOut) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
  WriteFile("a/b.bxa", "other");
  WriteFile("a\\b.bxa", "odd");
  // A lone byte E9 is not valid UTF-8. The next file is named with the real three-byte form of
  // U+FFFD, which is a valid name and has to be listed.
  WriteFile("caf\xE9.bxa", "odd");
  WriteFile("caf\xEF\xBF\xBD.bxa", "other");
  WriteFile("plain.bxa", "plain");
  std::vector<std::u16string> seen;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((Win() + u"\\*.bxa").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    seen.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  // Folder order is not defined, so the names are sorted first. A bad byte turned into U+FFFD
  // would show up here as a second caf entry.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"caf\uFFFD.bxa", u"plain.bxa"}));
}

TEST_F(FindFiles, ExactNameAndWildcards) {
  WriteFile("a.txt", "1");
  WriteFile("b.txt", "22");
  WriteFile("c.log", "333");
  WIN32_FIND_DATAW data;

  // A pattern without wildcards is a search with one result, so the next call already reports the
  // end.
  HANDLE find = FindFirstFileW((Win() + u"\\b.txt").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Narrow(data.cFileName), "b.txt");
  EXPECT_EQ(data.nFileSizeLow, 2u);
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(find);

  int count = 0;
  find = FindFirstFileW((Win() + u"\\*.txt").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    const std::string name = Narrow(data.cFileName);
    EXPECT_TRUE(name == "a.txt" || name == "b.txt") << name;
    ++count;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  EXPECT_EQ(count, 2);

  // The error tells which part failed: ERROR_FILE_NOT_FOUND if only the last part has no match,
  // ERROR_PATH_NOT_FOUND if a folder before it or the drive is missing, ERROR_DIRECTORY if a file
  // is used as a folder.
  struct Missing {
    std::u16string pattern;
    DWORD error;
  } missing[] = {
      {Win() + u"\\nothing", ERROR_FILE_NOT_FOUND},
      {Win() + u"\\nowhere\\nothing", ERROR_PATH_NOT_FOUND},
      {Win() + u"\\nowhere\\*", ERROR_PATH_NOT_FOUND},
      {Win() + u"\\*.none", ERROR_FILE_NOT_FOUND},
      {Win() + u"\\a.txt\\*", ERROR_DIRECTORY},
      {u"D:\\x\\*", ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share\\*", ERROR_BAD_NETPATH},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(Narrow(m.pattern.c_str()));
    EXPECT_EQ(FindFirstFileW(m.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), m.error);
  }
}

using Folders = TempTree;

// The steps build on each other: d/f keeps the folder from being removed, and must itself be
// deleted before RemoveDirectoryW can succeed at the end.
TEST_F(Folders, CreateRemoveDeleteAndErrors) {
  EXPECT_TRUE(CreateDirectoryW(Win("d").c_str(), nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(Path("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << "never world-writable by default";

  EXPECT_FALSE(CreateDirectoryW(Win("d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is created; the missing parent x is an error.
  EXPECT_FALSE(CreateDirectoryW(Win("x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  WriteFile("d/f", "x");
  EXPECT_FALSE(RemoveDirectoryW(Win("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Each call refuses the other's kind: DeleteFileW a folder, RemoveDirectoryW a file.
  EXPECT_FALSE(DeleteFileW(Win("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectoryW(Win("d/f").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

  // Read-only files refuse deletion until the mark is cleared.
  EXPECT_TRUE(SetFileAttributesW(Win("d/f").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(Win("d/f").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileW(Win("d/f").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(SetFileAttributesW(Win("d/f").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(Win("d/f").c_str()));
  EXPECT_FALSE(DeleteFileW(Win("d/f").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(Win("d").c_str()));
  EXPECT_EQ(GetFileAttributesW(Win("d").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Folders, MoveWithoutReplacingAndTheCurrentFolder) {
  WriteFile("a", "1");
  WriteFile("b", "2");
  EXPECT_FALSE(MoveFileW(Win("a").c_str(), Win("b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileW(Win("a").c_str(), Win("c").c_str()));
  EXPECT_EQ(GetFileAttributesW(Win("a").c_str()), INVALID_FILE_ATTRIBUTES);

  // The current folder belongs to the whole process, so it is saved here and put back at the end,
  // before TearDown removes the folder.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  EXPECT_TRUE(SetCurrentDirectoryW(Win().c_str()));
  char now[4096];
  ASSERT_NE(::getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), root_);
  EXPECT_FALSE(SetCurrentDirectoryW(Win("missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // c is the file moved above: an existing path that is no folder gets another error than a
  // missing one.
  EXPECT_FALSE(SetCurrentDirectoryW(Win("c").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  ASSERT_EQ(::chdir(saved), 0);
}

TEST_F(Folders, DescriptorBecomesMode) {
  // Everyone full on a folder: a shared folder, sticky.
  BYTE sid[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = 0x1F01FF;
  entry.grfAccessMode = SET_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  // SetEntriesInAclW allocates the list. It is freed only after the folder is made, as a
  // descriptor in absolute form points to its lists.
  ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), ERROR_SUCCESS);
  alignas(8) BYTE descriptor[SECURITY_DESCRIPTOR_MIN_LENGTH];
  ASSERT_TRUE(InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  ASSERT_TRUE(CreateDirectoryW(Win("shared").c_str(), &sa));
  struct stat st {};
  ASSERT_EQ(::stat(Path("shared").c_str(), &st), 0);
  // Full access for everyone is 0777, and the sticky bit 01000 makes it 01777. The exact match
  // also shows that the umask took nothing away.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  LocalFree(acl);
}

TEST_F(Folders, MoveReplacesFilesOnly) {
  WriteFile("a", "A");
  WriteFile("b", "B");
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  EXPECT_FALSE(MoveFileExW(Win("a").c_str(), Win("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(Win("a").c_str(), Win("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  std::ifstream in(Path("b"));
  std::string content;
  in >> content;
  EXPECT_EQ(content, "A");
  // The replace flag covers files only: an existing folder is left alone, even an empty one.
  EXPECT_FALSE(MoveFileExW(Win("b").c_str(), Win("dir").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(Win("none").c_str(), Win("c").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder can still be moved to a free name.
  EXPECT_TRUE(MoveFileExW(Win("dir").c_str(), Win("dir2").c_str(), 0));
  EXPECT_EQ(GetFileAttributesW(Win("dir2").c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Folders, DeleteAndMoveHonourShareModes) {
  WriteFile("open", "x");
  // Shared for reading but not for deletion. POSIX would let an open file be unlinked or renamed,
  // so the refusals have to come from the tracking of open handles.
  HANDLE file = CreateFileW(Win("open").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(Win("open").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(Win("open").c_str(), Win("moved").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(file);
  EXPECT_TRUE(DeleteFileW(Win("open").c_str()));
}

using Links = TempTree;

TEST_F(Links, HardLinksCountAndRefuseFolders) {
  WriteFile("f", "data");
  // The new name comes first and the existing file second.
  EXPECT_TRUE(CreateHardLinkW(Win("g").c_str(), Win("f").c_str(), nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(Path("f").c_str(), &st), 0);
  // Both names lead to one file, so its link count is 2.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_FALSE(CreateHardLinkW(Win("g").c_str(), Win("f").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
  EXPECT_FALSE(CreateHardLinkW(Win("h").c_str(), Win("d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateHardLinkW(Win("h").c_str(), Win("none").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Links, SymbolicLinksReadBackAsReparseData) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  ASSERT_TRUE(CreateSymbolicLinkW(Win("abs").c_str(), Win("target").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
  // The target need not exist. Backslashes are stored as slashes, so that the link also works for
  // POSIX programs.
  ASSERT_TRUE(CreateSymbolicLinkW(Win("rel").c_str(), u"target\\inner", 0));
  char text[4096] = {};
  // readlink adds no NUL; one byte is held back and the buffer is zeroed so that the text ends
  // properly.
  ASSERT_GT(::readlink(Path("abs").c_str(), text, sizeof text - 1), 0);
  EXPECT_EQ(std::string(text), Path("target"));
  std::memset(text, 0, sizeof text);
  ASSERT_GT(::readlink(Path("rel").c_str(), text, sizeof text - 1), 0);
  EXPECT_EQ(std::string(text), "target/inner");

  struct Row {
    const char* name;
    std::u16string substitute;
    DWORD flags;
  } rows[] = {
      {"abs", u"\\??\\" + Win("target"), 0},
      {"rel", u"target\\inner", SYMLINK_FLAG_RELATIVE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    alignas(4) BYTE buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD returned = 0;
    ASSERT_TRUE(GetReparsePointW(Win(row.name).c_str(), buffer, sizeof buffer, &returned));
    DWORD tag, flags;
    uint16_t offset, length;
    // Layout of a symbolic link's reparse data: tag at 0, offset and length of the substitute name
    // at 8 and 10, flags at 16, and the names from 20. Offset and length count bytes, hence the
    // halving below.
    std::memcpy(&tag, buffer, 4);
    std::memcpy(&offset, buffer + 8, 2);
    std::memcpy(&length, buffer + 10, 2);
    std::memcpy(&flags, buffer + 16, 4);
    EXPECT_EQ(tag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(flags, row.flags);
    std::u16string substitute(length / 2, u'\0');
    std::memcpy(substitute.data(), buffer + 20 + offset, length);
    EXPECT_EQ(substitute, row.substitute);
    // Twelve bytes cannot hold even the fixed part, so the call must fail and not return a cut
    // record.
    EXPECT_FALSE(GetReparsePointW(Win(row.name).c_str(), buffer, 12, &returned));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  }
  BYTE small[64];
  DWORD returned;
  // An ordinary folder has no reparse data to give.
  EXPECT_FALSE(GetReparsePointW(Win("target").c_str(), small, sizeof small, &returned));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);

  // A target with no Windows form, relative or absolute, is refused rather
  // than read back as another one (a\b as a/b, a bad byte as U+FFFD).
  for (const std::string& target : {std::string("a\\b"), std::string("bad\xFF"), Path("a\\b"), Path("bad\xFF")}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target.c_str(), Path("odd").c_str()), 0);
    alignas(4) BYTE buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    EXPECT_FALSE(GetReparsePointW(Win("odd").c_str(), buffer, sizeof buffer, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // The name is used again in the next round, and symlink fails on an existing one.
    ASSERT_EQ(::unlink(Path("odd").c_str()), 0);
  }

  // A link to a folder goes away with RemoveDirectoryW; the folder stays.
  EXPECT_TRUE(RemoveDirectoryW(Win("abs").c_str()));
  // The link's target must still be there.
  EXPECT_EQ(GetFileAttributesW(Win("target").c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(TempTree, AllocatedSizeIsBlocks) {
  WriteFile("f", std::string(10000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(Path("f").c_str(), &st), 0);
  // Starts at a wrong value, so a call that leaves the high half unset fails the comparison.
  DWORD high = 7;
  const DWORD low = GetCompressedFileSizeW(Win("f").c_str(), &high);
  // st_blocks counts units of 512 bytes. With 4 KiB blocks, 10000 bytes take three of them: 24
  // units, or 12288 bytes.
  EXPECT_EQ((uint64_t{high} << 32) | low, static_cast<uint64_t>(st.st_blocks) * 512);
  EXPECT_EQ(GetCompressedFileSizeW(Win("none").c_str(), &high), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Volumes, RootIsAFixedOrKnownDriveAndSubfoldersAreNoRoots) {
  const UINT root_type = GetDriveTypeW(u"C:\\");
  EXPECT_NE(root_type, DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(u"D:\\"), DRIVE_NO_ROOT_DIR);
  // A path is a root only where a file system is mounted. The test counts on /proc being a mount
  // point and /usr/share not being one.
  EXPECT_EQ(GetDriveTypeW(u"C:\\usr\\share\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(u"C:\\proc\\"), DRIVE_UNKNOWN);
  // One bit for each letter, with A as bit 0: C alone is 1 << 2, or 4.
  EXPECT_EQ(GetLogicalDrives(), 4u);

  char16_t buffer[MAX_PATH];
  ASSERT_TRUE(GetVolumePathNameW(u"C:\\proc\\self\\status", buffer, MAX_PATH));
  EXPECT_EQ(std::u16string(buffer), u"C:\\proc\\");
  ASSERT_TRUE(GetVolumePathNameW(u"\\\\?\\C:\\proc\\self", buffer, MAX_PATH));
  EXPECT_EQ(std::u16string(buffer), u"\\\\?\\C:\\proc\\");
  EXPECT_FALSE(GetVolumePathNameW(u"C:\\proc\\self", buffer, 3));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  // Filled with an x so that the check for an empty label shows the call writing its NUL.
  char16_t label[32] = {u'x'};
  char16_t fs[32] = {};
  DWORD serial, component, flags;
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\proc\\", label, 32, &serial, &component, &flags, fs, 32));
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(std::u16string(fs), u"proc");
  EXPECT_TRUE(flags & FILE_CASE_SENSITIVE_SEARCH);
  // /proc/self lies inside the volume and is not its root.
  EXPECT_FALSE(GetVolumeInformationW(u"C:\\proc\\self\\", label, 32, &serial, &component, &flags, fs, 32));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_ROOT);
}

TEST(Volumes, FreeSpaceAndSectors) {
  ULARGE_INTEGER available{}, total{}, free_bytes{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\tmp\\", &available, &total, &free_bytes));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(free_bytes.QuadPart, total.QuadPart);
  // The caller may get less than the free total, since file systems can hold back blocks for root.
  EXPECT_LE(available.QuadPart, free_bytes.QuadPart);
  DWORD per_cluster, sector, free_clusters, clusters;
  ASSERT_TRUE(GetDiskFreeSpaceW(u"C:\\tmp\\", &per_cluster, &sector, &free_clusters, &clusters));
  EXPECT_GE(sector, 512u);
  // Only a power of two shares no bit with the number below it: 512 & 511 is 0.
  EXPECT_EQ(sector & (sector - 1), 0u);
  EXPECT_GE(per_cluster, 1u);
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\no\\such\\folder\\", &available, &total, &free_bytes));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

using TempNames = TempTree;

TEST_F(TempNames, CreatesAFreshPrivateFileOrOnlyFormsTheName) {
  char16_t name[MAX_PATH];
  // A given number only forms the name: nothing is created.
  EXPECT_EQ(GetTempFileNameW(Win().c_str(), u"abcdef", 0x12A3F, name), 0x12A3Fu);
  EXPECT_EQ(std::u16string(name), Win("abc2A3F.TMP"));
  EXPECT_NE(::access(Path("abc2A3F.TMP").c_str(), F_OK), 0);
  // The same name, without a folder, for callers that create it themselves.
  std::u16string formed;
  ASSERT_TRUE(platform::TemporaryFileName(u"abcdef", 0x12A3F, formed));
  EXPECT_EQ(formed, u"abc2A3F.TMP");
  EXPECT_FALSE(platform::TemporaryFileName(u"a/b", 1, formed));
  // A refused prefix leaves the output as it was.
  EXPECT_EQ(formed, u"abc2A3F.TMP");

  std::map<std::string, int> seen;
  // Number 0 asks for a free name and creates the file. The files stay in place, so the twenty
  // names must all differ.
  for (int i = 0; i < 20; ++i) {
    const UINT number = GetTempFileNameW(Win().c_str(), u"pf", 0, name);
    ASSERT_NE(number, 0u);
    ASSERT_LE(number, 0xFFFFu);
    const std::string full = Narrow(name);
    char expected[16];
    // Plain upper-case hex without leading zeros.
    std::snprintf(expected, sizeof expected, "pf%X.TMP", number);
    EXPECT_EQ(full, Narrow(Win(expected).c_str()));
    ++seen[full];
    struct stat st {};
    ASSERT_EQ(::lstat(Path(expected).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Owner only, as others can often list the temporary folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Names are tried from a random number on: the first few are links to a file
// outside the folder.
BOOL StartAtZero(void* buffer, size_t count) {
  // Gives zeros for random bytes, so the first number to be tried is known.
  std::memset(buffer, 0, count);
  return TRUE;
}

TEST_F(TempNames, NeverFollowsALinkAndRefusesEscapes) {
  platform::ApiOverride start(platform::g_system.RtlGenRandom, &StartAtZero);
  WriteFile("outside", "keep");
  // Links take t1 to t5. Zero is not a usable number, so the search begins at 1 and has to step
  // over five taken names to reach 6.
  for (unsigned n = 1; n < 6; ++n) {
    char link[16];
    std::snprintf(link, sizeof link, "t%X.TMP", n);
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path(link).c_str()), 0);
  }
  char16_t name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameW(Win().c_str(), u"t", 0, name), 6u);
  struct stat st {};
  ASSERT_EQ(::lstat(Path("t6.TMP").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(Path("outside"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Had a link been opened for writing, this content would be gone.
  EXPECT_EQ(content, "keep");

  // A prefix with a separator could place the file outside the folder.
  EXPECT_EQ(GetTempFileNameW(Win().c_str(), u"..\\", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(GetTempFileNameW(Win("missing").c_str(), u"x", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // The folder has 253 characters; with \x1.TMP and the NUL that makes 261, one more than
  // MAX_PATH.
  const std::u16string long_folder = u"C:\\" + std::u16string(250, u'a');
  EXPECT_EQ(GetTempFileNameW(long_folder.c_str(), u"x", 1, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
}

using CopyFiles = TempTree;

// Reads in binary to the end; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(CopyFiles, CopiesDataModeAndTimeAndHonoursFailIfExists) {
  std::string big(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. The added i / 4096 shifts the pattern from one 4 KiB
  // block to the next, so a block copied to the wrong neighbouring place shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile("src", big);
  ASSERT_EQ(::chmod(Path("src").c_str(), 0640), 0);
  // Access time first, then modification time; the second is the one checked on the copy.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("src").c_str(), times, 0), 0);

  ASSERT_TRUE(CopyFileW(Win("src").c_str(), Win("dst").c_str(), TRUE));
  EXPECT_EQ(ReadAll(Path("dst")), big);
  struct stat st {};
  ASSERT_EQ(::stat(Path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

  // An existing target: refused when asked, else overwritten (and shortened).
  WriteFile("small", "xy");
  EXPECT_FALSE(CopyFileW(Win("small").c_str(), Win("dst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadAll(Path("dst")), big);
  // Three MiB are replaced by two bytes, so the comparison fails if the old tail is left behind.
  ASSERT_TRUE(CopyFileW(Win("small").c_str(), Win("dst").c_str(), FALSE));
  EXPECT_EQ(ReadAll(Path("dst")), "xy");
}

TEST_F(CopyFiles, RefusalsLeaveEverythingAsItWas) {
  WriteFile("src", "data");
  WriteFile("victim", "secret");
  ASSERT_EQ(::symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  WriteFile("readonly", "ro");
  ASSERT_EQ(::chmod(Path("readonly").c_str(), 0444), 0);
  // Opening a FIFO for reading normally waits for a writer, so a copy that did not check the kind
  // of file first would hang here.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* from;
    const char* to;
    BOOL fail_if_exists;
    DWORD error;
  };
  // Each row stops for its own reason. Together they cover bad targets, bad sources and a file
  // copied onto itself, which must fail before the target is truncated.
  const Case cases[] = {
      {"src", "link", TRUE, ERROR_FILE_EXISTS},  // never written through a link
      {"src", "folder", FALSE, ERROR_ACCESS_DENIED},
      {"src", "readonly", FALSE, ERROR_ACCESS_DENIED},
      {"src", "src", FALSE, ERROR_SHARING_VIOLATION},  // not truncated to nothing
      {"folder", "new", FALSE, ERROR_ACCESS_DENIED},
      {"fifo", "new", FALSE, ERROR_ACCESS_DENIED},  // no file to copy, and no end: not waited for
      {"missing", "new", FALSE, ERROR_FILE_NOT_FOUND},
      {"src", "nofolder/new", FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_FALSE(CopyFileW(Win(c.from).c_str(), Win(c.to).c_str(), c.fail_if_exists));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Contents are compared after all the cases have run, so damage done by any of them is caught.
  EXPECT_EQ(ReadAll(Path("victim")), "secret");
  EXPECT_EQ(ReadAll(Path("src")), "data");
  EXPECT_EQ(ReadAll(Path("readonly")), "ro");
  // Not even an empty target may be left by a copy that failed.
  EXPECT_NE(::access(Path("new").c_str(), F_OK), 0);
}

TEST_F(TempTree, ShortNamesAreTheLongOnesAndDrivesAreC) {
  WriteFile("a long file name.text", "x");
  const std::u16string path = Win("a long file name.text");
  char16_t buffer[MAX_PATH];
  EXPECT_EQ(GetShortPathNameW(path.c_str(), buffer, MAX_PATH), path.size());
  EXPECT_EQ(std::u16string(buffer), path);
  // A result that fits returns its length without the NUL; a buffer too small returns the size
  // needed with it.
  EXPECT_EQ(GetShortPathNameW(path.c_str(), buffer, 4), path.size() + 1);
  EXPECT_EQ(GetShortPathNameW(Win("missing").c_str(), buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  char16_t drives[8];
  EXPECT_EQ(GetLogicalDriveStringsW(2, drives), 5u);
  ASSERT_EQ(GetLogicalDriveStringsW(8, drives), 4u);
  // The explicit length keeps both NULs in the comparison.
  EXPECT_EQ(std::u16string(drives, 5), std::u16string(u"C:\\\0\0", 5));
}

TEST(TempPath, FollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // Copied, because setenv may make the pointer from getenv invalid.
  const std::string old = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp", 1);
  char16_t buffer[MAX_PATH];
  EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 11u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\var\\tmp\\");
  // Eleven characters do not fit in 4, so the answer is the size with the NUL.
  EXPECT_EQ(GetTempPathW(4, buffer), 12u);
  ::setenv("TMPDIR", "relative", 1);
  GetTempPathW(MAX_PATH, buffer);
  // A TMPDIR that is not absolute is passed over in favour of /tmp.
  EXPECT_EQ(std::u16string(buffer), u"C:\\tmp\\");
  // A variable that was unset is removed again, not left empty, so later tests see the same
  // environment.
  if (saved)
    ::setenv("TMPDIR", old.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
