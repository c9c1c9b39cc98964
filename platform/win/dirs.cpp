// Directories, links and volumes over the Linux tree.
#include "platform/win/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/security.h"
#include "platform/win/system.h"
#include "platform/win/utf.h"

// Answers Windows calls on folders, links, volumes and temporary names from Linux system calls. A
// call typically turns its Windows path into a Linux one through ToLinux, works on that, and maps
// a failing errno to a Windows error that is left as the last error. Searches keep their state in
// a registered FindObject between calls, while volume queries read the mount table afresh each
// time. DescribeEntry supplies both search records and plain attributes, so the two agree on
// links, sizes and times. Calls that remove or rename an entry ask CheckDeleteSharing first,
// because Linux itself would let an open file go.
PLATFORM_DEFINE_API(dirs, PLATFORM_DIRS_API)

namespace platform {
namespace {

// Sets the last error and yields FALSE, so a failing path can be a single return statement.
// Functions returning a count or a number use it too, since FALSE is their 0.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Takes errno as an argument, so a caller that must clean up first can save it before close or
// rmdir overwrites it.
BOOL FailErrno(int err) { return Fail(WinErrorFromErrno(err)); }

// Works on the text alone, without touching the disk: "/a/b/" gives "/a", "/a" gives "/", "/"
// gives itself and a bare "a" gives ".".
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Uses stat, which follows links, so a link to a folder counts as a folder; callers that care
// about the link itself run lstat before. A path that cannot be examined counts as no folder.
bool IsDirectoryPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What Windows answers for a missing entry: the file, or the path to it.
DWORD MissingEntryError(const std::string& path) {
  return IsDirectoryPath(ParentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// The caller's errno comes in by value because the ENOENT case runs another stat on the parent,
// which may change errno. With "/a/b" missing, the answer is file-not-found when "/a" is a folder
// and path-not-found when it is not.
DWORD ErrorOfMissing(int err, const std::string& path) {
  if (err == ENOENT) return MissingEntryError(path);
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return WinErrorFromErrno(err);
}

// Needed before calls that must see a link itself: with a trailing slash, Linux resolves "link/"
// to the folder behind it. The root "/" is kept whole.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Fills a find record from one statx of the entry (not following links).
// False with errno when the entry cannot be described.
bool DescribeEntry(int dir_fd, const char* name, const std::string& full_path, WIN32_FIND_DATAW& data) {
  struct statx sx {};
  // A false return comes straight from statx, so errno is still its own when the caller reads it.
  // The name is resolved against dir_fd, or against the working folder when AT_FDCWD is passed.
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return false;
  std::memset(&data, 0, sizeof data);
  // Only the mode is handed on, so the attributes derive from the file type and permission bits
  // alone.
  struct stat st {};
  st.st_mode = sx.stx_mode;
  DWORD attributes = AttributesFromStat(st);
  // Folders, links and devices report size 0; the byte count Linux gives for them is not file
  // data.
  uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  if (S_ISLNK(sx.stx_mode)) {
    data.dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    // A link to a folder is a folder link (the target decides, as Windows
    // records it when the link is made).
    struct stat target {};
    // This stat follows the link and takes the full path, since name may be relative to dir_fd. A
    // dangling link fails here and stays without the directory bit.
    if (::stat(full_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  data.dwFileAttributes = attributes;
  FileTimesOfStatx(sx, data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime);
  // The 64-bit size is split in two halves: 5 GiB (0x140000000) becomes high 1 and low 0x40000000.
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  const std::u16string wide = Utf8ToUtf16Lossy(name, std::strlen(name));
  // cFileName holds MAX_PATH characters with the terminator, so a longer name is cut to MAX_PATH -
  // 1.
  const size_t n = std::min<size_t>(wide.size(), MAX_PATH - 1);
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), data.cFileName);
  data.cFileName[n] = 0;
  return true;
}

// Windows wildcard match ('*' any run, '?' one character); "*.*" matches all.
bool Matches(const char16_t* pattern, const char16_t* name) {
  // Remembers the last '*' and the place in the name where its run currently ends. On a mismatch
  // the run grows by one character and matching restarts just behind the star, so no recursion is
  // needed. For "*.txt" on "a.b.txt", the first '.' matches, 'b' fails against 't', and the star
  // grows until it covers "a.b". Letters are compared exactly, case included.
  const char16_t* star = nullptr;
  const char16_t* resume = nullptr;
  while (*name) {
    if (*pattern == u'?' || (*pattern && *pattern != u'*' && *pattern == *name)) {
      ++pattern;
      ++name;
    } else if (*pattern == u'*') {
      star = pattern++;
      resume = name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == u'*' || *pattern == u'.') ++pattern;
  // The name is used up and trailing stars and dots of the pattern have been skipped. That is how
  // "*.*" matches a name without a dot: for "abc" the star takes all of it and the remaining ".*"
  // is passed over. Anything else left in the pattern means no match.
  return *pattern == 0;
}

// The state of one search behind its handle. It owns the directory stream, which is closed when
// the last shared pointer to the object goes, not necessarily at the moment FindClose runs.
class FindObject final : public KernelObject {
 public:
  FindObject() : KernelObject(ObjectKind::kFind) {}
  ~FindObject() override {
    if (dir) ::closedir(dir);
  }
  DIR* dir = nullptr;           // null for a single-entry lookup
  std::string directory;        // the Linux folder, ending in '/'
  std::u16string pattern;       // the last component; empty for "*"
  // Held by FindNextFileW while it reads, because the stream position is shared by all threads
  // using the handle.
  std::mutex mutex;
};

// Reads entries until one matches; false with the last error at the end.
BOOL NextEntry(FindObject& find, WIN32_FIND_DATAW& data) {
  // A search for a single name has already delivered its one record in FindFirstFileW, so there is
  // nothing to continue with.
  if (!find.dir) return Fail(ERROR_NO_MORE_FILES);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, as the calls of the previous round may have left a value
    // there.
    errno = 0;
    struct dirent* entry = ::readdir(find.dir);
    if (!entry) {
      if (errno) return FailErrno(errno);
      return Fail(ERROR_NO_MORE_FILES);
    }
    // A name without a Windows form is left out: a backslash would be read
    // back as a separator, a byte that is not UTF-8 as U+FFFD, and either
    // would name another entry.
    std::u16string wide_name;
    if (std::strchr(entry->d_name, '\\') || !Utf8ToUtf16(wide_name, entry->d_name, std::strlen(entry->d_name)))
      continue;
    std::string full;
    try {
      full = find.directory + entry->d_name;
    } catch (const std::bad_alloc&) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Filled locally and copied out on a match, so entries that are passed over never show in the
    // caller's record.
    WIN32_FIND_DATAW candidate;
    if (!DescribeEntry(::dirfd(find.dir), entry->d_name, full, candidate)) {
      if (errno == ENOENT) continue;  // removed since readdir saw it
      return FailErrno(errno);
    }
    // The pattern is tested against the converted UTF-16 name, so '?' stands for one UTF-16 unit
    // rather than one byte. An empty pattern accepts everything.
    if (!find.pattern.empty() && !Matches(find.pattern.c_str(), candidate.cFileName)) continue;
    data = candidate;
    return TRUE;
  }
}

bool HasWildcard(const std::u16string& s) { return s.find_first_of(u"*?") != std::u16string::npos; }

// Mount table rows.
struct MountRow {
  std::string point;
  std::string type;
  std::string source;
  unsigned major = 0;
  unsigned minor = 0;
};

// Mount table fields carry blanks and similar characters as a backslash and three octal digits.
// "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash not followed by three octal digits is
// copied as it stands.
std::string UnescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash; the bound keeps the reads at i + 1 to i + 3
    // inside the string.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '7' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Returns the rows in table order, which MountOf and IsMountPoint rely on to find the topmost
// mount. If the table cannot be opened the result is empty, and the callers have fallbacks for
// that.
std::vector<MountRow> ReadMounts() {
  std::vector<MountRow> rows;
  FILE* file = std::fopen("/proc/self/mountinfo", "re");
  if (!file) return rows;
  char* line = nullptr;
  size_t capacity = 0;
  while (::getline(&line, &capacity, file) > 0) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string> fields;
    // Splitting at blanks works because blanks inside a path are escaped in the table. Unescaping
    // therefore has to wait until the fields are apart.
    for (char* token = std::strtok(line, " \n"); token; token = std::strtok(nullptr, " \n")) fields.emplace_back(token);
    // The number of optional fields varies from row to row, so type and source are found relative
    // to the "-" separator instead of by a fixed index.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // Skips rows too short to hold the mount point in field 4 or a type and source behind the
    // dash; the indexing below depends on this.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    MountRow row;
    std::sscanf(fields[2].c_str(), "%u:%u", &row.major, &row.minor);
    row.point = UnescapeMount(fields[4]);
    row.type = *(dash + 1);
    row.source = UnescapeMount(*(dash + 2));
    rows.push_back(std::move(row));
  }
  // getline reuses and enlarges this one buffer over all rows, so it is freed once, after the
  // loop.
  std::free(line);
  std::fclose(file);
  return rows;
}

// A prefix alone is not enough: the next character must be a slash or the end. "/mnt/a" lies under
// "/mnt", while "/mnt2" does not. The root is handled first because its own trailing slash would
// fail that test.
bool UnderMount(const std::string& path, const std::string& point) {
  if (point == "/") return true;
  return path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/');
}

// The canonical form of a path that may not exist: the real path of its
// longest existing head, then the rest as written.
std::string Canonical(const std::string& path) {
  std::string head = WithoutTrailingSlash(path);
  std::string tail;
  for (;;) {
    // Each failed round moves the last component from head to tail. If "/a/link" leads to "/b" and
    // "new/x" does not exist below it, the rounds drop "x" and then "new", realpath gives "/b",
    // and the result is "/b/new/x". Links in the existing part are thus resolved, so the path can
    // be compared with mount points.
    char* real = ::realpath(head.c_str(), nullptr);
    if (real) {
      std::string out(real);
      std::free(real);
      // The root already ends in a slash, so none is added for it; otherwise the result would
      // start with "//".
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    if (head == "/" || head.empty()) return path;
    const std::string parent = ParentOf(head);
    const std::string name = head.substr(parent == "/" ? 1 : parent.size() + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    head = parent;
  }
}

const MountRow* MountOf(const std::vector<MountRow>& rows, const std::string& canonical) {
  // The longest matching mount point wins, and on equal length the later row. The result points
  // into rows, so it is valid only as long as that vector, and it is null when no row covers the
  // path.
  const MountRow* best = nullptr;
  for (const MountRow& row : rows) {
    // Later rows of the same point are mounted over earlier ones.
    if (UnderMount(canonical, row.point) && (!best || row.point.size() >= best->point.size())) best = &row;
  }
  return best;
}

// File systems that present kernel state rather than stored files. GetDriveTypeW answers
// DRIVE_UNKNOWN for them. The comparison is exact, so a new type needs its own entry.
bool IsPseudoFileSystem(const std::string& type) {
  static const char* const kPseudo[] = {"proc",     "sysfs",    "devtmpfs", "devpts",   "cgroup",  "cgroup2",
                                        "securityfs", "debugfs", "tracefs",  "bpf",      "mqueue",  "pstore",
                                        "hugetlbfs", "autofs",   "binfmt_misc", "configfs", "fusectl", "efivarfs",
                                        "rpc_pipefs", "nsfs"};
  for (const char* p : kPseudo)
    if (type == p) return true;
  return false;
}

// Matched by the exact type in the mount table; a FUSE file system appears there with its subtype,
// as in "fuse.sshfs".
bool IsRemoteFileSystem(const std::string& type) {
  static const char* const kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p", "ceph",
                                        "glusterfs", "fuse.sshfs", "davfs", "fuse.davfs2"};
  for (const char* r : kRemote)
    if (type == r) return true;
  return false;
}

// Meant for one-value sysfs files and reads at most 63 bytes. A file that cannot be opened gives
// an empty string, which the callers take as the cue to try another place.
std::string ReadSmallFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return {};
  char buffer[64] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  return std::string(buffer, n);
}

bool IsRemovableDevice(const std::string& linux_path) {
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) != 0) return false;
  char base[64];
  std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
  std::string value = ReadSmallFile(std::string(base) + "/removable");
  // For a partition, the sysfs entry sits inside that of its disk and the removable flag belongs
  // to the disk, hence the second try one level up.
  if (value.empty()) value = ReadSmallFile(std::string(base) + "/../removable");
  return !value.empty() && value[0] == '1';
}

// Copies text with its terminator into a caller buffer of size characters.
bool CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  // The terminator needs room as well: three characters require a size of 4. On failure nothing is
  // written and no last error is set; the callers choose the code that fits their API.
  if (!buffer || size < text.size() + 1) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return true;
}

// The tests run left to right and stop at the first difference, so a shorter string is not read
// past its terminator.
bool StartsWithLongPrefix(LPCWSTR path) {
  return path && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\';
}

// The Linux path of an existing-or-not entry; the last error is set on failure.
bool ToLinux(LPCWSTR path, std::string& out) {
  try {
    // A nonzero result is already a Windows error code and becomes the last error unchanged.
    // Callers can simply return their failure value when this function says false.
    if (DWORD error = WindowsPathToLinux(path, out)) {
      SetLastError(error);
      return false;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

// Looks for an exact mount point, so canonical must have its links resolved and carry no trailing
// slash. The rows are walked backwards because a later mount on the same point hides the earlier
// one.
bool IsMountPoint(const std::string& canonical, std::string* type) {
  const std::vector<MountRow> rows = ReadMounts();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->point == canonical) {
      if (type) *type = it->type;
      return true;
    }
  }
  // The root counts as a mount even when the table lists none for it. The type is then left empty,
  // and callers take that as the sign to ask FindMount.
  if (canonical == "/") {
    if (type) type->clear();
    return true;
  }
  return false;
}

}  // namespace

// Works for paths that do not exist yet, since Canonical resolves the existing head. Without a
// matching row it still fills in "/" and an empty type, so a caller may ignore the false result
// and use the mount point.
bool FindMount(const std::string& linux_path, std::string& mount_point, std::string& fs_type) {
  const std::vector<MountRow> rows = ReadMounts();
  const MountRow* row = MountOf(rows, Canonical(linux_path));
  if (!row) {
    mount_point = "/";
    fs_type.clear();
    return false;
  }
  mount_point = row->point;
  fs_type = row->type;
  return true;
}

DWORD LogicalSectorSize(const std::string& linux_path) {
  struct stat st {};
  // Any failure on the way to the device's value ends in 512, so callers always have a nonzero
  // sector size to divide by.
  if (::stat(linux_path.c_str(), &st) != 0) return 512;
  char base[64];
  std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
  std::string value = ReadSmallFile(std::string(base) + "/queue/logical_block_size");
  // A partition has no queue folder of its own; it is found in the disk's entry one level up.
  if (value.empty()) value = ReadSmallFile(std::string(base) + "/../queue/logical_block_size");
  const unsigned long size = value.empty() ? 0 : std::strtoul(value.c_str(), nullptr, 10);
  // Text that is no number parses as 0 and falls outside the range, as does any implausible value;
  // both give 512.
  return size >= 512 && size <= 65536 ? static_cast<DWORD>(size) : 512;
}

// Takes at most three characters of the prefix, then the low 16 bits of the number in hex without
// leading zeros. Prefix "abcd" with 0x1A2B gives "abc1A2B.TMP", and 0x12345 is written as "2345".
// A null prefix is allowed and adds nothing.
bool TemporaryFileName(const char16_t* prefix, UINT number, std::u16string& name) {
  std::u16string file;
  for (int i = 0; prefix && i < 3 && prefix[i]; ++i) {
    // The name must stay in the folder.
    if (prefix[i] == u'\\' || prefix[i] == u'/' || prefix[i] == u':') return false;
    file.push_back(prefix[i]);
  }
  char digits[8];
  // The mask limits the text to four digits, which fits the buffer with its terminator.
  std::snprintf(digits, sizeof digits, "%X", number & 0xFFFFu);
  for (const char* d = digits; *d; ++d) file.push_back(static_cast<char16_t>(*d));
  name = file + u".TMP";
  return true;
}

namespace dirs_impl {

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    std::u16string text(pattern);
    const bool long_form = StartsWithLongPrefix(pattern);
    // In the "\\?\" form a slash is no separator, so only backslashes split the path. A slash left
    // in the last component is then refused below as an invalid name.
    size_t cut = text.find_last_of(long_form ? u"\\" : u"\\/");
    // "C:name" has no separator: the name is relative to the drive's folder.
    if (cut == std::u16string::npos && text.size() >= 2 && text[1] == u':') cut = 1;
    // The separator stays with the folder, so "C:\x*" searches "C:\" and "C:x*" searches "C:". A
    // bare pattern searches the current folder.
    const std::u16string folder = cut == std::u16string::npos ? u"." : text.substr(0, cut + 1);
    const std::u16string last = cut == std::u16string::npos ? text : text.substr(cut + 1);
    if (last.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::string directory;
    if (!ToLinux(folder.c_str(), directory)) return INVALID_HANDLE_VALUE;
    // NextEntry and the single lookup append names directly to this string, so it must end in a
    // slash.
    if (directory.empty() || directory.back() != '/') directory.push_back('/');

    auto find = std::make_shared<FindObject>();
    find->directory = directory;
    if (!HasWildcard(last)) {
      // One entry, one stat.
      std::string name;
      if (!Utf16ToUtf8(name, last.data(), last.size()) || name.find('/') != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
      }
      const std::string full = directory + name;
      // The full path is passed as the name too, because AT_FDCWD gives no folder to be relative
      // to. The path text this leaves in cFileName is replaced below.
      if (!DescribeEntry(AT_FDCWD, full.c_str(), full, *data)) {
        SetLastError(ErrorOfMissing(errno, full));
        return INVALID_HANDLE_VALUE;
      }
      // The record names the entry, not the path it was asked by.
      const std::u16string wide = Utf8ToUtf16Lossy(name.data(), name.size());
      const size_t n = std::min<size_t>(wide.size(), MAX_PATH - 1);
      std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), data->cFileName);
      data->cFileName[n] = 0;
    } else {
      // These two match everything, so the pattern stays empty and NextEntry skips the matching.
      if (last != u"*" && last != u"*.*") find->pattern = last;
      find->dir = ::opendir(directory.c_str());
      if (!find->dir) {
        const int err = errno;
        SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : err == ENOTDIR ? ERROR_DIRECTORY : WinErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
      }
      if (!NextEntry(*find, *data)) {
        // A search that finds nothing at all reports file-not-found; no-more-files is kept for
        // FindNextFileW, after at least one record was delivered.
        if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
    }
    // The handle is created last, so the failures above have none to undo; the object and its
    // stream go with the local pointer.
    HANDLE handle = RegisterObject(std::move(find));
    if (!handle) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  // The local shared pointer keeps the object alive for this call, even if another thread closes
  // the handle meanwhile.
  std::shared_ptr<FindObject> find = LookupObjectAs<FindObject>(handle, ObjectKind::kFind);
  if (!find) return FALSE;
  std::lock_guard lock(find->mutex);
  return NextEntry(*find, *data);
}

BOOL FindClose(HANDLE handle) {
  // The lookup by kind comes first so that a handle to some other object is refused here rather
  // than closed.
  if (!LookupObjectAs<FindObject>(handle, ObjectKind::kFind)) return FALSE;
  return UnregisterHandle(handle) ? TRUE : FALSE;
}

// Describes the entry itself, so a link reports as a link. The slash is stripped first, since
// "link/" would make statx describe the target.
DWORD GetFileAttributesW(LPCWSTR path) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return INVALID_FILE_ATTRIBUTES;
  const std::string entry = WithoutTrailingSlash(linux_path);
  WIN32_FIND_DATAW data;
  if (!DescribeEntry(AT_FDCWD, entry.c_str(), entry, data)) {
    SetLastError(ErrorOfMissing(errno, entry));
    return INVALID_FILE_ATTRIBUTES;
  }
  return data.dwFileAttributes;
}

// Only the read-only bit has an effect; other attributes are accepted and ignored. Both stat and
// chmod follow links, so the target of a link is what changes.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return FALSE;
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) != 0) return Fail(ErrorOfMissing(errno, linux_path));
  // Windows keeps the read-only mark of folders without enforcing it.
  if (S_ISDIR(st.st_mode)) return TRUE;
  // Read-only clears all three write bits, while clearing it gives back the owner's alone. 0664
  // thus becomes 0444, and 0444 becomes 0644.
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  // An unchanged mode skips chmod, so a caller who does not own the file still succeeds when there
  // is nothing to change.
  if (mode != (st.st_mode & 07777) && ::chmod(linux_path.c_str(), mode) != 0) return FailErrno(errno);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return FALSE;
  mode_t mode = DefaultCreationMode(true);
  const bool explicit_mode = security && security->lpSecurityDescriptor &&
                             ModeFromSecurityDescriptor(security->lpSecurityDescriptor, true, mode);
  // An explicit mode is set after the umask had its say; until then only the owner may enter.
  if (::mkdir(linux_path.c_str(), explicit_mode ? (mode & 0700) : mode) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err == ENOENT || err == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno(err);
  }
  // mkdir's mode is filtered by the umask, while chmod's is not. For a requested 0770 the folder
  // starts as 0700 and is opened to 0770 here. If that fails the new folder is removed, so no
  // folder with the wrong mode stays behind.
  if (explicit_mode && ::chmod(linux_path.c_str(), mode) != 0) {
    const int err = errno;
    ::rmdir(linux_path.c_str());
    return FailErrno(err);
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return FALSE;
  // Without this, lstat on "link/" would report the folder behind the link and the link branch
  // below would not be reached.
  const std::string entry = WithoutTrailingSlash(linux_path);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return Fail(ErrorOfMissing(errno, entry));
  if (DWORD error = CheckDeleteSharing(entry)) return Fail(error);
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes the way of a junction; a file link is no folder.
    if (!IsDirectoryPath(entry)) return Fail(ERROR_DIRECTORY);
    // rmdir refuses a symbolic link, so the link is removed with unlink; the folder it leads to is
    // untouched.
    if (::unlink(entry.c_str()) != 0) return FailErrno(errno);
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (::rmdir(entry.c_str()) != 0) {
    const int err = errno;
    // POSIX lets a file system report a non-empty folder with either code.
    if (err == EEXIST || err == ENOTEMPTY) return Fail(ERROR_DIR_NOT_EMPTY);
    if (err == EBUSY) return Fail(ERROR_SHARING_VIOLATION);
    return FailErrno(err);
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return FALSE;
  // A trailing slash names a folder, which this call does not delete.
  if (linux_path.size() > 1 && linux_path.back() == '/') return Fail(ERROR_INVALID_NAME);
  struct stat st {};
  if (::lstat(linux_path.c_str(), &st) != 0) return Fail(ErrorOfMissing(errno, linux_path));
  // Folders, links to folders and read-only files are refused, as on Windows.
  if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && IsDirectoryPath(linux_path))) return Fail(ERROR_ACCESS_DENIED);
  // unlink checks the permissions of the containing folder, not of the file, so a read-only file
  // would go without this test. The owner's write bit serves as the mark, as in
  // SetFileAttributesW.
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD error = CheckDeleteSharing(linux_path)) return Fail(error);
  if (::unlink(linux_path.c_str()) != 0) return Fail(ErrorOfMissing(errno, linux_path));
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  // Nothing renames at the next restart here.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  std::string source, target;
  if (!ToLinux(from, source) || !ToLinux(to, target)) return FALSE;
  source = WithoutTrailingSlash(source);
  target = WithoutTrailingSlash(target);
  struct stat st {};
  // Checked ahead of the rename so that a missing source is told apart from a missing target
  // folder. The ENOENT case after the rename can then answer path-not-found.
  if (::lstat(source.c_str(), &st) != 0) return Fail(ErrorOfMissing(errno, source));
  if (DWORD error = CheckDeleteSharing(source)) return Fail(error);
  struct stat existing {};
  const bool target_exists = ::lstat(target.c_str(), &existing) == 0;
  // Equal device and inode mean the target is the source itself, under this name or another hard
  // link. No other file would be lost, so the replacement checks do not apply.
  if (target_exists && !(existing.st_dev == st.st_dev && existing.st_ino == st.st_ino)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    // Windows replaces files only, and no read-only one.
    if (S_ISDIR(existing.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (S_ISREG(existing.st_mode) && !(existing.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD error = CheckDeleteSharing(target)) return Fail(error);
  }
  int rc;
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    rc = ::rename(source.c_str(), target.c_str());
  } else {
    // The kernel tests and renames in one step, so a target that appears after the lstat above is
    // still not overwritten.
    rc = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: test, then rename (a narrow race remains).
      if (::lstat(target.c_str(), &existing) == 0) return Fail(ERROR_ALREADY_EXISTS);
      rc = ::rename(source.c_str(), target.c_str());
    }
  }
  if (rc != 0) {
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
    if (err == ENOENT || err == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno(err);
  }
  // The new name lives in the target's folder, so syncing that folder is what makes the rename
  // last through a power loss. A failure here does not change the result, as the rename is already
  // done.
  if (flags & MOVEFILE_WRITE_THROUGH) {
    const int fd = ::open(ParentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return TRUE;
}

BOOL CreateHardLinkW(LPCWSTR name, LPCWSTR existing, SECURITY_ATTRIBUTES*) {
  std::string link, target;
  if (!ToLinux(name, link) || !ToLinux(existing, target)) return FALSE;
  if (::link(target.c_str(), link.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err == EPERM) return Fail(ERROR_ACCESS_DENIED);  // a folder
    // link gives ENOENT for a missing existing file as well as for a missing folder of the new
    // name. An lstat of the existing file tells which one it was.
    if (err == ENOENT) {
      struct stat st {};
      return Fail(::lstat(target.c_str(), &st) != 0 ? MissingEntryError(target) : ERROR_PATH_NOT_FOUND);
    }
    return FailErrno(err);
  }
  return TRUE;
}

// The flags are ignored: a Linux link has no file or folder kind, and DescribeEntry decides that
// from the target. The target need not exist.
BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD) {
  if (!link || !target || !*target) return static_cast<BOOLEAN>(Fail(ERROR_INVALID_PARAMETER));
  std::string link_path, target_path;
  if (!ToLinux(link, link_path)) return FALSE;
  link_path = WithoutTrailingSlash(link_path);
  // Relative means no leading separator and no drive prefix, so "..\x" is relative while "\x" and
  // "C:x" are not.
  const bool relative = target[0] != u'\\' && target[0] != u'/' && !(target[0] && target[1] == u':');
  if (relative) {
    // Relative text is stored with only its separators changed. Linux resolves it from the link's
    // own folder, so passing it through the path conversion could tie it to another place.
    std::u16string t(target);
    for (char16_t& c : t)
      if (c == u'\\') c = u'/';
    if (!Utf16ToUtf8(target_path, t.data(), t.size())) return static_cast<BOOLEAN>(Fail(ERROR_INVALID_NAME));
  } else {
    if (!ToLinux(target, target_path)) return FALSE;
    target_path = WithoutTrailingSlash(target_path);
  }
  if (::symlink(target_path.c_str(), link_path.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return static_cast<BOOLEAN>(Fail(ERROR_ALREADY_EXISTS));
    if (err == ENOENT || err == ENOTDIR) return static_cast<BOOLEAN>(Fail(ERROR_PATH_NOT_FOUND));
    return static_cast<BOOLEAN>(FailErrno(err));
  }
  return TRUE;
}

BOOL GetReparsePointW(LPCWSTR path, LPVOID buffer, DWORD size, DWORD* returned) {
  // Cleared first, so the failures below report zero bytes.
  if (returned) *returned = 0;
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return FALSE;
  linux_path = WithoutTrailingSlash(linux_path);
  struct stat st {};
  if (::lstat(linux_path.c_str(), &st) != 0) return Fail(ErrorOfMissing(errno, linux_path));
  if (!S_ISLNK(st.st_mode)) return Fail(ERROR_NOT_A_REPARSE_POINT);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(linux_path.c_str(), target.data(), target.size());
    if (n < 0) return FailErrno(errno);
    // readlink neither terminates the text nor reports a cut. A result that fills the buffer may
    // therefore be incomplete, and the buffer is doubled (256, 512 and so on) until there is room
    // to spare or the reparse limit is reached.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    if (target.size() >= MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Fail(ERROR_MORE_DATA);
    target.resize(target.size() * 2);
  }
  std::u16string substitute, print;
  DWORD link_flags = 0;
  if (!target.empty() && target[0] == '/') {
    if (!LinuxPathToWindows(target, print)) return Fail(ERROR_INVALID_NAME);
    substitute = u"\\??\\" + print;
  } else {
    // As for an absolute target: a backslash would come back as a separator
    // and a byte that is not UTF-8 as U+FFFD, another target either way.
    if (target.find('\\') != std::string::npos || !Utf8ToUtf16(print, target.data(), target.size()))
      return Fail(ERROR_INVALID_NAME);
    for (char16_t& c : print)
      if (c == u'/') c = u'\\';
    substitute = print;
    link_flags = SYMLINK_FLAG_RELATIVE;
  }
  // Tag, data length, reserved, the four name fields, flags, then the names.
  const size_t names = (substitute.size() + print.size()) * 2;
  // The header takes 20 bytes: tag 4, length 2, reserved 2, four name fields of 2 each, and flags
  // 4. For the relative target "a/b" each name is 6 bytes, so names is 12 and total is 32.
  const size_t total = 20 + names;
  if (total > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Fail(ERROR_MORE_DATA);
  // Below 8 bytes not even the tag and length would fit, which has its own error. In both cases
  // nothing is written to the buffer.
  if (!buffer || size < total) return Fail(size < 8 ? ERROR_INSUFFICIENT_BUFFER : ERROR_MORE_DATA);
  auto* out = static_cast<BYTE*>(buffer);
  // Copies bytes instead of storing through a cast pointer, as the caller's buffer need not be
  // aligned. The values fit 16 bits because total was checked against the reparse limit.
  auto put16 = [&](size_t at, size_t v) {
    const uint16_t value = static_cast<uint16_t>(v);
    std::memcpy(out + at, &value, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_SYMLINK;
  std::memcpy(out, &tag, 4);
  // The length counts what follows the first 8 bytes, so a total of 32 is stored as 24.
  put16(4, total - 8);
  put16(6, 0);
  // Name offsets count from the start of the names at byte 20. The substitute name is at 0 and the
  // print name right behind it; lengths are in bytes and leave out any terminator, as none is
  // written.
  put16(8, 0);
  put16(10, substitute.size() * 2);
  put16(12, substitute.size() * 2);
  put16(14, print.size() * 2);
  std::memcpy(out + 16, &link_flags, 4);
  std::memcpy(out + 20, substitute.data(), substitute.size() * 2);
  std::memcpy(out + 20 + substitute.size() * 2, print.data(), print.size() * 2);
  if (returned) *returned = static_cast<DWORD>(total);
  return TRUE;
}

DWORD GetCompressedFileSizeW(LPCWSTR path, DWORD* size_high) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return INVALID_FILE_SIZE;
  linux_path = WithoutTrailingSlash(linux_path);
  struct stat st {};
  if (::lstat(linux_path.c_str(), &st) != 0) {
    SetLastError(ErrorOfMissing(errno, linux_path));
    return INVALID_FILE_SIZE;
  }
  // st_blocks counts units of 512 bytes whatever the file system's block size. A sparse file of 1
  // GiB with 8 blocks allocated reports 4096.
  const uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  if (size_high) *size_high = static_cast<DWORD>(bytes >> 32);
  // Cleared so that a caller who checks the last error after this call sees no leftover from an
  // earlier one.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(bytes);
}

BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR buffer, DWORD size) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return FALSE;
  std::string point, type;
  try {
    // The result may be ignored: without a matching row the mount point is "/", which is still a
    // usable answer.
    FindMount(linux_path, point, type);
    std::u16string out;
    if (!LinuxPathToWindows(point, out)) return Fail(ERROR_INVALID_NAME);
    if (out.back() != u'\\') out.push_back(u'\\');
    // The answer keeps the form of the question, so a path given with the long prefix gets its
    // volume back with it.
    if (StartsWithLongPrefix(path)) out = u"\\\\?\\" + out;
    if (!CopyOut(out, buffer, size)) return Fail(ERROR_FILENAME_EXCED_RANGE);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR name, DWORD name_size, DWORD* serial, DWORD* max_component,
                           DWORD* flags, LPWSTR fs_name, DWORD fs_name_size) {
  std::string linux_path;
  if (!ToLinux(root, linux_path)) return FALSE;
  std::string type;
  // Links are resolved first, because the mount test below compares text with the mount table.
  const std::string canonical = Canonical(linux_path);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return Fail(ErrorOfMissing(errno, canonical));
  // Only the root of a volume is accepted; a folder further down exists but answers
  // ERROR_DIR_NOT_ROOT.
  if (!IsMountPoint(canonical, &type)) return Fail(ERROR_DIR_NOT_ROOT);
  struct statvfs vfs {};
  if (::statvfs(canonical.c_str(), &vfs) != 0) return FailErrno(errno);
  if (name && name_size && !CopyOut(u"", name, name_size)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // The file system id may be wider than 32 bits; the low half is kept as the serial number.
  if (serial) *serial = static_cast<DWORD>(vfs.f_fsid);
  if (max_component) *max_component = static_cast<DWORD>(vfs.f_namemax);
  if (flags) {
    *flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
             FILE_SUPPORTS_SPARSE_FILES | FILE_SUPPORTS_REPARSE_POINTS | FILE_SUPPORTS_HARD_LINKS;
    if (vfs.f_flag & ST_RDONLY) *flags |= FILE_READ_ONLY_VOLUME;
  }
  if (fs_name && fs_name_size) {
    if (type.empty()) {
      std::string point;
      FindMount(canonical, point, type);
    }
    if (!CopyOut(Utf8ToUtf16Lossy(type.data(), type.size()), fs_name, fs_name_size))
      return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULARGE_INTEGER* available, ULARGE_INTEGER* total, ULARGE_INTEGER* free_bytes) {
  std::string linux_path;
  if (!ToLinux(path ? path : u".", linux_path)) return FALSE;
  struct statvfs vfs {};
  if (::statvfs(linux_path.c_str(), &vfs) != 0) return Fail(ErrorOfMissing(errno, linux_path));
  // statvfs counts blocks in units of f_frsize; f_bsize steps in where that is reported as 0.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out the blocks reserved for privileged processes, while f_bfree below includes
  // them. Available can therefore be less than free.
  if (available) available->QuadPart = static_cast<uint64_t>(vfs.f_bavail) * unit;
  if (total) total->QuadPart = static_cast<uint64_t>(vfs.f_blocks) * unit;
  if (free_bytes) free_bytes->QuadPart = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector, DWORD* free_clusters,
                       DWORD* total_clusters) {
  std::string linux_path;
  if (!ToLinux(root ? root : u".", linux_path)) return FALSE;
  struct statvfs vfs {};
  if (::statvfs(linux_path.c_str(), &vfs) != 0) return Fail(ErrorOfMissing(errno, linux_path));
  const DWORD sector = LogicalSectorSize(linux_path);
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // A 4096-byte block on 512-byte sectors gives 8. The minimum of 1 covers blocks smaller than a
  // sector, where the division gives 0 and would make the cluster size zero.
  const DWORD per_cluster = static_cast<DWORD>(std::max<uint64_t>(1, unit / sector));
  const uint64_t cluster = static_cast<uint64_t>(per_cluster) * sector;
  // The results are 32 bits wide, so larger counts stop at the maximum instead of wrapping to a
  // small number.
  auto clamp = [](uint64_t v) { return static_cast<DWORD>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  if (sectors_per_cluster) *sectors_per_cluster = per_cluster;
  if (bytes_per_sector) *bytes_per_sector = sector;
  // Blocks are converted through bytes because a cluster may differ from a block. With 1024-byte
  // blocks and 4096-byte sectors the cluster is 4096, so 1000 blocks give 250 clusters.
  if (free_clusters) *free_clusters = clamp(static_cast<uint64_t>(vfs.f_bavail) * unit / cluster);
  if (total_clusters) *total_clusters = clamp(static_cast<uint64_t>(vfs.f_blocks) * unit / cluster);
  return TRUE;
}

UINT GetDriveTypeW(LPCWSTR root) {
  std::string linux_path;
  if (!ToLinux(root ? root : u"\\", linux_path)) return DRIVE_NO_ROOT_DIR;
  std::string type;
  const std::string canonical = Canonical(linux_path);
  if (!IsDirectoryPath(canonical) || !IsMountPoint(canonical, &type)) return DRIVE_NO_ROOT_DIR;
  if (type.empty()) {
    std::string point;
    FindMount(canonical, point, type);
  }
  // The file system type is judged before the device: remote and memory file systems have no block
  // device of their own for IsRemovableDevice to ask.
  if (IsRemoteFileSystem(type)) return DRIVE_REMOTE;
  if (type == "tmpfs" || type == "ramfs") return DRIVE_RAMDISK;
  if (type == "iso9660" || type == "udf") return DRIVE_CDROM;
  if (IsPseudoFileSystem(type)) return DRIVE_UNKNOWN;
  if (IsRemovableDevice(canonical)) return DRIVE_REMOVABLE;
  return DRIVE_FIXED;
}

// Bit 0 stands for A:, so bit 2 reports C: as the one drive.
DWORD GetLogicalDrives() { return 1u << 2; }

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, since its meaning would change with the current folder.
  std::string folder = tmp && tmp[0] == '/' ? tmp : "/tmp";
  std::u16string out;
  try {
    if (!LinuxPathToWindows(folder, out)) {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
    if (out.back() != u'\\') out.push_back(u'\\');
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Two different counts are returned: the size needed with the terminator when the buffer is
  // missing or too small, and the length without it on success. A result not below size thus tells
  // the caller to enlarge the buffer.
  if (!buffer || size < out.size() + 1) return static_cast<DWORD>(out.size() + 1);
  CopyOut(out, buffer, size);
  return static_cast<DWORD>(out.size());
}

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
  std::u16string out;
  const DWORD drives = ::GetLogicalDrives();
  for (char16_t letter = 0; letter < 26; ++letter) {
    // Each drive adds four characters, as in "C:\" and its own terminator. With one drive the text
    // is 4 long, so a buffer of 5 is needed.
    if (drives & (1u << letter)) out += {static_cast<char16_t>(u'A' + letter), u':', u'\\', 0};
  }
  if (!buffer || size < out.size() + 1) return static_cast<DWORD>(out.size() + 1);
  std::copy(out.begin(), out.end(), buffer);
  // This second terminator in a row marks the end of the list.
  buffer[out.size()] = 0;
  return static_cast<DWORD>(out.size());
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name) {
  if (!path || !name) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string folder(path);
  if (folder.empty()) folder = u".";
  if (folder.back() != u'\\' && folder.back() != u'/') folder.push_back(u'\\');
  // A trial name with number 0 checks the prefix and shows its length before any name is formed,
  // so later calls with the same prefix cannot fail.
  std::u16string probe;
  if (!platform::TemporaryFileName(prefix, 0, probe)) return Fail(ERROR_INVALID_NAME);
  // The longest name: four hex digits and ".TMP" with the terminator.
  if (folder.size() + (probe.size() - 5) + 9 > MAX_PATH) return Fail(ERROR_BUFFER_OVERFLOW);
  auto form = [&](UINT number) {
    std::u16string file;
    platform::TemporaryFileName(prefix, number, file);
    return folder + file;
  };
  // With a number given, the name is only formed: no file is created and nobody checks whether one
  // exists. The number is returned in full although the name carries its low 16 bits.
  if (unique != 0) {
    const std::u16string full = form(unique);
    std::copy(full.begin(), full.end(), name);
    name[full.size()] = 0;
    return unique;
  }
  std::string linux_folder;
  if (!ToLinux(folder.c_str(), linux_folder)) return 0;
  if (!IsDirectoryPath(linux_folder)) return Fail(ERROR_DIRECTORY);
  // A random start spreads callers over the range, so they seldom have to step through names
  // already taken.
  uint16_t start = 0;
  if (!::RtlGenRandom(&start, sizeof start)) return 0;
  for (UINT n = 0; n < 0xFFFF; ++n) {
    // Zero is left out because it is the failure result. The sum wraps, so each number from 1 to
    // 0xFFFF is tried once: a start of 0xFFFE gives 0xFFFF first and then 1.
    const UINT number = (start + n) % 0xFFFF + 1;  // 1 .. 0xFFFF
    const std::u16string full = form(number);
    std::string linux_name;
    if (!ToLinux(full.c_str(), linux_name)) return 0;
    // O_EXCL makes the creation itself the test for a free name, so two processes cannot both
    // obtain it. The empty file stays behind to hold the name for the caller.
    const int fd = ::open(linux_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      std::copy(full.begin(), full.end(), name);
      name[full.size()] = 0;
      return number;
    }
    // Only a taken name is worth another round; any other error would meet the next number as
    // well.
    if (errno != EEXIST) return Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_DIRECTORY : WinErrorFromErrno(errno));
  }
  return Fail(ERROR_FILE_EXISTS);
}

namespace {

// Copies the rest of one descriptor into another: copy_file_range where the
// kernel can, else reads and writes. 0 or an errno.
int CopyData(int in, int out) {
  bool ranges = true;
  std::vector<char> buffer;
  for (;;) {
    if (ranges) {
      // Null offsets make the kernel use and advance the descriptors' own positions. If a later
      // call fails, the read and write loop carries on exactly where this one stopped.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // These codes mean that the kernel cannot copy between this pair of files, so the plain loop
      // takes over. Anything else is a real failure, such as a full disk.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
        return errno;
      ranges = false;
      // The 1 MiB buffer is allocated only once it is needed, and ranges stays false so the switch
      // happens once.
      buffer.resize(1 << 20);
    }
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered, so it repeats from done until the whole block is
    // out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

}  // namespace

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  std::string source, target;
  if (!ToLinux(from, source) || !ToLinux(to, target)) return FALSE;
  // Non-blocking until it is known to be a file: a pipe or a device is no
  // file to copy (nor one that ends).
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return Fail(ErrorOfMissing(errno, source));
  struct stat from_status {};
  // Clearing the status flags takes O_NONBLOCK off again once the source is known to be a regular
  // file.
  if (::fstat(in, &from_status) != 0 || !S_ISREG(from_status.st_mode) || ::fcntl(in, F_SETFL, 0) != 0) {
    const int err = errno;
    // from_status starts zeroed, so a failed fstat also counts as no file and answers access
    // denied.
    const bool file = S_ISREG(from_status.st_mode);
    ::close(in);
    return file ? FailErrno(err) : Fail(ERROR_ACCESS_DENIED);
  }
  const mode_t mode = from_status.st_mode & 07777;
  bool created = true;
  // O_EXCL reveals whether this call made the target, which later decides about removing it. The
  // mode stays 0600 until the data is complete, so others cannot read a partial copy of a new
  // file.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0 && errno == EEXIST && !fail_if_exists) {
    created = false;
    // O_TRUNC is left out on purpose: the target may be the source under another name, and that is
    // checked before anything is cut.
    out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (out < 0) {
    const int err = errno;
    ::close(in);
    if (err == EEXIST) return Fail(ERROR_FILE_EXISTS);
    if (err == EISDIR) return Fail(ERROR_ACCESS_DENIED);
    return Fail(ErrorOfMissing(err, target));
  }
  int err = 0;
  DWORD error = 0;
  struct stat to_status {};
  if (!created) {
    if (::fstat(out, &to_status) != 0)
      err = errno;
    else if (to_status.st_dev == from_status.st_dev && to_status.st_ino == from_status.st_ino)
      error = ERROR_SHARING_VIOLATION;  // the source itself: truncating it would lose it
    else if (S_ISREG(to_status.st_mode) && !(to_status.st_mode & S_IWUSR))
      error = ERROR_ACCESS_DENIED;  // read-only, as Windows refuses it
    else if (::ftruncate(out, 0) != 0)
      err = errno;
  }
  if (!err && !error) err = CopyData(in, out);
  if (!err && !error) {
    // Mode and times are set after the data, since writing would move the modification time again.
    const struct timespec times[2] = {from_status.st_atim, from_status.st_mtim};
    if (::fchmod(out, mode) != 0 || ::futimens(out, times) != 0) err = errno;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts towards success.
  if (::close(out) != 0 && !err && !error) err = errno;
  if (!err && !error) return TRUE;
  // Only a target created by this call is removed after a failure; one that existed before keeps
  // its entry.
  if (created) ::unlink(target.c_str());
  return error ? Fail(error) : FailErrno(err);
}

DWORD GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD size) {
  if (!long_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string linux_path;
  if (!ToLinux(long_path, linux_path)) return 0;
  struct stat st {};
  if (::lstat(linux_path.c_str(), &st) != 0) {
    SetLastError(ErrorOfMissing(errno, linux_path));
    return 0;
  }
  // The path itself serves as its short form, once the entry is known to exist. The sizes follow
  // GetTempPathW: with the terminator when the buffer is too small, without it on success.
  const std::u16string out(long_path);
  if (!short_path || size < out.size() + 1) return static_cast<DWORD>(out.size() + 1);
  std::copy(out.begin(), out.end(), short_path);
  short_path[out.size()] = 0;
  return static_cast<DWORD>(out.size());
}

// With no flags an existing target is refused and not replaced.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return ::MoveFileExW(from, to, 0); }

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  std::string linux_path;
  if (!ToLinux(path, linux_path)) return FALSE;
  if (::chdir(linux_path.c_str()) == 0) return TRUE;
  const int err = errno;
  struct stat st {};
  // ENOTDIR has two causes. If stat succeeds, the path itself is a file; if it fails, a component
  // in the middle is one, and ErrorOfMissing answers path-not-found.
  if (err == ENOTDIR && ::stat(linux_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  return Fail(ErrorOfMissing(err, linux_path));
}

}  // namespace dirs_impl
}  // namespace platform
