// Files over Linux descriptors: Windows paths, access and share modes,
// looping reads and writes, open-file-description locks, holes and zeroing.
#include "platform/win/files.h"
#include "platform/win/security.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/utf.h"

// Serves Win32 file calls on top of Linux descriptors. CreateFileW translates a Windows path,
// opens it and wraps the descriptor in a FileObject registered as a handle; later calls look that
// object up, check the access it was granted and act on its descriptor, holding a shared pointer
// so the descriptor outlives the call. Three kinds of state have their own mutex: the process-wide
// share table, the file position of a handle, and the byte ranges locked through a handle.
// Failures come back as a return value plus a last-error code, often translated from errno, so
// errno must be read before another system call can change it.
PLATFORM_DEFINE_API(files, PLATFORM_FILES_API)
PLATFORM_DEFINE_API(file_syscalls, PLATFORM_FILE_SYSCALLS_API)

namespace platform {

namespace file_syscalls_impl {
// These wrappers carry the names of the calls they forward to, so the leading :: is required:
// without it a wrapper would find itself first and recurse. The transfer, flush and zeroing code
// below reaches them through g_file_syscalls.
int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); }
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}
int fallocate(int fd, int mode, off_t offset, off_t length) { return ::fallocate(fd, mode, offset, length); }
int fsync(int fd) { return ::fsync(fd); }
}  // namespace file_syscalls_impl

namespace {

// The largest offset a signed 64-bit file position can hold. Unsigned Windows offsets are compared
// with it before they are cast to off_t.
constexpr int64_t kMaxOffset = std::numeric_limits<int64_t>::max();

// Lets a BOOL function set the last error and return FALSE in one statement. CreateFileW uses
// OpenFailed instead, because its failure value is INVALID_HANDLE_VALUE.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Takes the errno as an argument, so a loop that returned it as a value can report it after
// further system calls have run.
BOOL FailErrno(int err) {
  SetLastErrorFromErrno(err);
  return FALSE;
}

// ---------------------------------------------------------------------------
// Paths

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
// Folds ASCII letters only, which is enough for drive letters and fixed prefixes. It is no general
// case-insensitive comparison of file names.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Matches backslashes only: a prefix spelled with forward slashes is not the long form and goes
// through ordinary normalization in FullPath.
bool HasLongPrefix(const std::u16string& path) {
  return path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\';
}

DWORD CurrentDirectory(std::u16string& out) {
  std::string cwd;
  for (size_t size = 256;; size *= 2) {
    cwd.resize(size);
    if (::getcwd(cwd.data(), size)) break;
    // ERANGE means the buffer was too small, so the size doubles from 256 until the path fits.
    // Another errno, or ERANGE with a buffer already above 1 MiB, ends the loop.
    if (errno != ERANGE || size > (1u << 20)) return WinErrorFromErrno(errno);
  }
  // The string was sized as a buffer; this cuts it to the text before the terminating null that
  // getcwd wrote.
  cwd.resize(std::strlen(cwd.c_str()));
  if (!LinuxPathToWindows(cwd, out)) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

// root + the components of rest with ".", ".." and repeated separators
// resolved; ".." never climbs above the root. A trailing separator stays.
std::u16string Normalize(const std::u16string& root, const std::u16string& rest) {
  std::vector<std::u16string> parts;
  std::u16string part;
  bool trailing = false;
  auto flush = [&] {
    if (part == u"..") {
      // A ".." on an empty stack is dropped, which keeps the result at or below the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char16_t c : rest) {
    if (IsSeparator(c)) {
      flush();
      trailing = true;
    } else {
      part.push_back(c);
      trailing = false;
    }
  }
  // A last "." or ".." names a folder without a trailing separator.
  flush();
  std::u16string out = root;
  out.push_back(u'\\');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(u'\\');
    out += parts[i];
  }
  if (trailing && !parts.empty()) out.push_back(u'\\');
  return out;
}

// GetFullPathNameW: the full Windows form of a path. The current drive is
// always C:.
DWORD FullPath(const std::u16string& in, std::u16string& out) {
  // Tries the forms from most to least specific: long prefix, device prefix, UNC, drive letter,
  // then paths relative to the current directory. The order matters, since a UNC path also begins
  // with a single separator and would otherwise be taken for a rooted path on C:.
  if (in.empty()) return ERROR_INVALID_NAME;
  if (HasLongPrefix(in)) {
    // The long form is passed on untouched; dots and forward slashes in it are not interpreted
    // here.
    out = in;
    return ERROR_SUCCESS;
  }
  if (in.size() >= 2 && IsSeparator(in[0]) && IsSeparator(in[1])) {
    if (in.size() >= 4 && (in[2] == u'.' || in[2] == u'?') && IsSeparator(in[3])) {
      std::u16string root = u"\\\\";
      root.push_back(in[2]);
      // The root is the two separators and the dot or question mark, and the rest starts at the
      // separator after it, so //./x becomes \\.\x.
      out = Normalize(root, in.substr(3));
      return ERROR_SUCCESS;
    }
    // \\server\share is the root of a UNC path.
    size_t at = 2;
    std::u16string root = u"\\\\";
    // Copies up to two components, server and share, into the root so that ".." cannot remove
    // them. \\server\share\dir\..\x has the root \\server\share and the rest dir\..\x, giving
    // \\server\share\x.
    for (int component = 0; component < 2 && at < in.size(); ++component) {
      size_t end = at;
      while (end < in.size() && !IsSeparator(in[end])) ++end;
      if (component) root.push_back(u'\\');
      root += in.substr(at, end - at);
      at = end < in.size() ? end + 1 : end;
    }
    out = Normalize(root, in.substr(std::min(at, in.size())));
    return ERROR_SUCCESS;
  }
  if (in.size() >= 2 && IsLetter(in[0]) && in[1] == u':') {
    if (in.size() > 2 && IsSeparator(in[2])) {
      out = Normalize(in.substr(0, 2), in.substr(2));
      return ERROR_SUCCESS;
    }
    // Relative to the current directory of that drive: C: is the current
    // drive, every other drive stands at its root.
    std::u16string base;
    if (Upper(in[0]) == u'C') {
      DWORD error = CurrentDirectory(base);
      if (error) return error;
    } else {
      base = in.substr(0, 2);
    }
    out = Normalize(base.substr(0, 2), in.size() > 2 ? base.substr(2) + u"\\" + in.substr(2) : base.substr(2));
    return ERROR_SUCCESS;
  }
  std::u16string cwd;
  DWORD error = CurrentDirectory(cwd);
  if (error) return error;
  if (IsSeparator(in[0])) {
    // A path with one leading separator keeps the drive of the current directory but drops its
    // folder, so \x becomes C:\x.
    out = Normalize(cwd.substr(0, 2), in);
  } else {
    out = Normalize(cwd.substr(0, 2), cwd.substr(2) + u"\\" + in);
  }
  return ERROR_SUCCESS;
}

bool StartsWithNoCase(const std::u16string& text, const char16_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    // A text shorter than the prefix fails here before it is indexed past its end.
    if (i >= text.size() || Upper(text[i]) != Upper(prefix[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Share modes, kept per file (device and inode) for the handles of this process.

struct OpenRecord {
  uint64_t id;
  bool read;
  bool write;
  bool del;
  DWORD share;
};

// Keyed by device and inode rather than by path, so two hard links to one file share an entry. Ids
// start at 1 because a FileObject uses 0 to say that it has no record. The mutex guards both the
// map and next_id.
struct ShareTable {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::vector<OpenRecord>> opens;
  uint64_t next_id = 1;
};

// Never destroyed: handles may be closed by static destructors elsewhere.
ShareTable& Shares() {
  static ShareTable* table = new ShareTable;
  return *table;
}

// The test is symmetric: what a does must be allowed by b and what b does must be allowed by a. If
// a writes and shares reading, and b reads and shares only reading, they conflict, because b does
// not share the writing that a already does.
bool SharingConflict(const OpenRecord& a, const OpenRecord& b) {
  return (a.read && !(b.share & FILE_SHARE_READ)) || (a.write && !(b.share & FILE_SHARE_WRITE)) ||
         (a.del && !(b.share & FILE_SHARE_DELETE)) || (b.read && !(a.share & FILE_SHARE_READ)) ||
         (b.write && !(a.share & FILE_SHARE_WRITE)) || (b.del && !(a.share & FILE_SHARE_DELETE));
}

// Called when a FileObject is destroyed. It takes the table's mutex, so an object holding a
// share_id must not be destroyed while that mutex is held by the same thread. The map entry goes
// with its last record, so closed files do not pile up in the table.
void RemoveShare(dev_t dev, ino_t ino, uint64_t id) {
  ShareTable& table = Shares();
  std::lock_guard lock(table.mutex);
  auto it = table.opens.find({dev, ino});
  if (it == table.opens.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [id](const OpenRecord& r) { return r.id == id; }),
             list.end());
  if (list.empty()) table.opens.erase(it);
}

// ---------------------------------------------------------------------------
// The file object behind a handle

struct LockRange {
  uint64_t offset;
  uint64_t length;
  bool exclusive;
};

// The exclusive end of a range, held at the largest 64-bit value instead of wrapping. An offset
// ten below that maximum with length 20 ends at the maximum; a wrapped end would be 9 and make the
// range look empty to Overlap.
uint64_t EndOf(uint64_t offset, uint64_t length) {
  return length > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                 : offset + length;
}

// Ranges are half open, so [0, 10) and [10, 15) do not overlap. An empty range overlaps nothing,
// which is why zero-length locks never conflict.
bool Overlap(uint64_t a_offset, uint64_t a_length, uint64_t b_offset, uint64_t b_length) {
  if (a_length == 0 || b_length == 0) return false;
  return a_offset < EndOf(b_offset, b_length) && b_offset < EndOf(a_offset, a_length);
}

// The state behind a file handle. CreateFileW fills the plain fields before the object is
// registered, and the calls below only read them, so they need no lock; the file position is
// guarded by io, and the lock fields by locks_mutex. The object owns fd, and lock_fd when that is
// a descriptor of its own. The destructor runs once the last shared pointer is gone, which may be
// after the handle was closed if a call is still running.
class FileObject final : public KernelObject {
 public:
  FileObject() : KernelObject(ObjectKind::kFile) {}
  ~FileObject() override {
    if (share_id) RemoveShare(dev, ino, share_id);
    // lock_fd may simply equal fd; the comparison prevents closing the same number twice. Closing
    // the last descriptor of an open file description also drops the locks held on it.
    if (lock_fd >= 0 && lock_fd != fd) ::close(lock_fd);
    // The name is removed by the stored Linux path, and a folder goes through rmdir, which
    // succeeds only when it is empty. The results are ignored, as a destructor has no caller to
    // report to.
    if (delete_on_close && !path.empty()) {
      if (directory)
        ::rmdir(path.c_str());
      else
        ::unlink(path.c_str());
    }
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  // How fd was really opened, which can be wider than can_read and can_write; LockDescriptor uses
  // it to tell whether fd serves both kinds of lock.
  int fd_mode = O_RDONLY;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // Stays 0 until the record is in the share table, so an object dropped earlier does not touch
  // the table.
  uint64_t share_id = 0;
  DWORD access = 0;
  // The access granted to the handle, checked before a transfer. A read-only handle that truncates
  // at opening has a read-write descriptor, so the descriptor alone would not refuse a write.
  bool can_read = false;
  bool can_write = false;
  bool can_write_attributes = false;
  bool overlapped = false;
  bool directory = false;
  bool path_only = false;   // a link opened itself (O_PATH)
  bool stream = false;      // pipe or character device: a read answers what is there
  bool delete_on_close = false;
  // Unbuffered handle: offsets, counts and buffer addresses keep to these.
  bool no_buffering = false;
  // Set by SectorOfFd when no_buffering is on, and at least 512 then. It stays 0 for other
  // handles, so code that divides by it must test no_buffering first.
  uint32_t sector = 0;
  uint32_t memory_alignment = 0;

  // Position-dependent calls run one at a time, as on a synchronous handle.
  std::mutex io;

  // Locks held through this handle, and the read-write descriptor they live on.
  std::mutex locks_mutex;
  // Signalled when a range is released, for LockFileEx calls waiting on a range of this same
  // handle.
  std::condition_variable locks_changed;
  std::vector<LockRange> locks;
  int lock_fd = -1;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
  return LookupObjectAs<FileObject>(handle, ObjectKind::kFile);
}

// Asks the kernel for its direct I/O alignments. The offset alignment can raise the sector above
// 512 but not lower it: a reported 4096 gives 4096, a reported 0 leaves 512. Without a memory
// alignment from the kernel, buffers must be aligned to the sector itself.
uint32_t SectorOfFd(int fd, uint32_t& memory_alignment) {
  struct statx sx {};
  uint32_t sector = 512;
  memory_alignment = 0;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
    sector = std::max<uint32_t>(sector, sx.stx_dio_offset_align);
    memory_alignment = sx.stx_dio_mem_align;
  }
  if (memory_alignment == 0) memory_alignment = sector;
  return sector;
}

// ---------------------------------------------------------------------------
// Opening

struct AccessBits {
  bool read_data = false;   // ReadFile allowed
  bool write_data = false;  // WriteFile allowed
  bool append_only = false;
  bool share_read = false;  // counts as read access for sharing
  bool del = false;
  bool write_attributes = false;
};

// GENERIC_ALL and MAXIMUM_ALLOWED both switch on the full set, with no check of what the file
// would permit; the open that follows decides that.
AccessBits DecodeAccess(DWORD access) {
  AccessBits bits;
  const bool all = (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0;
  bits.read_data = all || (access & (GENERIC_READ | FILE_READ_DATA));
  bits.share_read = bits.read_data || (access & (GENERIC_EXECUTE | FILE_EXECUTE));
  const bool write_data = all || (access & (GENERIC_WRITE | FILE_WRITE_DATA));
  bits.write_data = write_data || (access & FILE_APPEND_DATA);
  // FILE_APPEND_DATA alone gives a handle that may write but is opened with O_APPEND. Together
  // with GENERIC_WRITE or FILE_WRITE_DATA it has no such effect, since the caller may then write
  // anywhere.
  bits.append_only = !write_data && (access & FILE_APPEND_DATA);
  bits.del = all || (access & DELETE);
  bits.write_attributes = all || (access & (GENERIC_WRITE | FILE_WRITE_ATTRIBUTES));
  return bits;
}

// Repeats an open interrupted by a signal. On failure errno is left as open set it, and callers
// choose their next step from it.
int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = g_file_syscalls.open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Rounds of open, then exclusive create, before a name that keeps changing
// under an open-always or create-always is given up.
constexpr int kCreateRounds = 8;

// One open by disposition; -1 with errno on failure. existed tells whether
// the file was there before.
int OpenByDisposition(const std::string& path, int flags, mode_t mode, DWORD disposition, bool& existed) {
  existed = true;
  switch (disposition) {
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      return OpenRetrying(path, flags, mode);
    case CREATE_NEW:
      existed = false;
      // O_EXCL makes the kernel refuse an existing name in one step. A separate test for existence
      // would leave a gap in which another process could create the file.
      return OpenRetrying(path, flags | O_CREAT | O_EXCL, mode);
    default:  // OPEN_ALWAYS, CREATE_ALWAYS
      // Another process may remove or create the name between the two opens;
      // that race is tried again a few times, never for ever.
      for (int round = 0; round < kCreateRounds; ++round) {
        existed = true;
        int fd = OpenRetrying(path, flags, mode);
        // Only a missing name leads on to the create step; success or another error is final. The
        // create below mirrors this: only EEXIST, a name that appeared in between, starts another
        // round.
        if (fd >= 0 || errno != ENOENT) return fd;
        existed = false;
        fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        // The name is there and leads nowhere: a link whose target is
        // missing. Nothing is created through it.
        struct stat st {};
        // Without O_EXCL the open follows the link and finds no target, while with it the link
        // itself counts as existing. The two would answer ENOENT and EEXIST in turn until the
        // rounds ran out, so the case is settled here as "not found".
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          existed = true;
          errno = ENOENT;
          return -1;
        }
      }
      errno = EACCES;
      return -1;
  }
}

// ENOENT is "file not found" when the folder exists, else "path not found".
DWORD MissingError(const std::string& path) {
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  parent = slash == 0 ? "/" : parent.substr(0, slash);
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

HANDLE OpenFailed(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------------------
// Transfers

// Moves up to count bytes at offset (or at the file position when offset is
// negative), looping over Linux's per-call limit and EINTR. A read stops early
// at end of file, or after the first bytes of a stream. 0 or the errno.
int ReadLoop(const FileObject& f, uint8_t* buffer, size_t count, int64_t offset, size_t& done) {
  size_t limit = kMaxTransferPerCall;
  // Rounds the per-call limit down to whole sectors, so that cutting a large transfer at the limit
  // does not itself leave the next piece at an unaligned offset.
  if (f.no_buffering) limit -= limit % f.sector;
  done = 0;
  while (done < count) {
    const size_t piece = std::min(count - done, limit);
    const ssize_t n = offset < 0 ? g_file_syscalls.read(f.fd, buffer + done, piece)
                                 : g_file_syscalls.pread(f.fd, buffer + done, piece,
                                                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    // A pipe or device would block while waiting for the full count, so the first bytes end the
    // read even if fewer than asked.
    if (f.stream) break;
  }
  return 0;
}

// The counterpart of ReadLoop with one difference: a short write is continued for streams as well,
// so success means the full count was taken.
int WriteLoop(const FileObject& f, const uint8_t* buffer, size_t count, int64_t offset, size_t& done) {
  size_t limit = kMaxTransferPerCall;
  if (f.no_buffering) limit -= limit % f.sector;
  done = 0;
  while (done < count) {
    const size_t piece = std::min(count - done, limit);
    const ssize_t n = offset < 0 ? g_file_syscalls.write(f.fd, buffer + done, piece)
                                 : g_file_syscalls.pwrite(f.fd, buffer + done, piece,
                                                          static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing taken for a non-empty write: the medium holds no more.
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Joins the two halves through an unsigned value, so a high half with its top bit set is not
// shifted as a signed number. OffsetHigh 1 and Offset 16 give 4294967312.
int64_t OverlappedOffset(const OVERLAPPED& ov) {
  return static_cast<int64_t>(static_cast<uint64_t>(ov.OffsetHigh) << 32 | ov.Offset);
}

// The sector rules of an unbuffered handle (kept also where the file system
// refused O_DIRECT and the handle runs buffered).
bool BreaksSectorRules(const FileObject& f, const void* buffer, DWORD count, int64_t position) {
  if (!f.no_buffering) return false;
  // With a sector of 512, a count of 1000 is refused because 488 bytes are left over, while 1024
  // bytes at position 512 pass. A negative position, such as a failed lseek on a pipe, is refused
  // as well.
  return count % f.sector != 0 || position < 0 || static_cast<uint64_t>(position) % f.sector != 0 ||
         reinterpret_cast<uintptr_t>(buffer) % f.memory_alignment != 0;
}

// Shared by ReadFile and WriteFile.
template <bool kWrite>
BOOL Transfer(HANDLE handle, void* buffer, DWORD count, DWORD* moved, OVERLAPPED* ov) {
  // Cleared before the first check, so a caller that ignores the return value still sees no bytes
  // moved after an early failure.
  if (moved) *moved = 0;
  std::shared_ptr<FileObject> f = LookupFile(handle);
  if (!f) return FALSE;
  if (!moved && !ov) return Fail(ERROR_INVALID_PARAMETER);
  if (!(kWrite ? f->can_write : f->can_read) || f->path_only) return Fail(ERROR_ACCESS_DENIED);
  if (!buffer && count) return Fail(ERROR_NOACCESS);

  // Without FILE_FLAG_OVERLAPPED the handle is synchronous: its calls run one
  // at a time and a positional transfer also moves the file pointer.
  std::unique_lock<std::mutex> lock(f->io, std::defer_lock);
  // The lock is skipped only for a positional call on an overlapped handle, which uses pread or
  // pwrite and leaves the file position alone. The other combinations read or move the position
  // and must not interleave.
  if (!(ov && f->overlapped)) lock.lock();
  // Without an OVERLAPPED the offset is -1, which tells the loops to use the file position.
  int64_t offset = ov ? OverlappedOffset(*ov) : -1;
  if (f->no_buffering) {
    const int64_t position = ov ? offset : ::lseek(f->fd, 0, SEEK_CUR);
    if (BreaksSectorRules(*f, buffer, count, position)) return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t done = 0;
  const int err = kWrite ? WriteLoop(*f, static_cast<const uint8_t*>(buffer), count, offset, done)
                         : ReadLoop(*f, static_cast<uint8_t*>(buffer), count, offset, done);
  // pread and pwrite do not move the position, so a synchronous handle has it set by hand to just
  // after the bytes moved: a transfer of 100 bytes at 4096 leaves it at 4196.
  if (ov && !f->overlapped) ::lseek(f->fd, static_cast<off_t>(offset + done), SEEK_SET);
  // The count is written before the error is looked at, so a transfer that failed halfway reports
  // what it did move.
  if (moved) *moved = static_cast<DWORD>(done);
  if (ov) {
    ov->Internal = 0;
    ov->InternalHigh = done;
  }
  if (err) return FailErrno(err);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Locks

// The kernel range of a Windows range: false when it starts beyond what
// Linux offsets reach (such a lock is kept in this process only).
bool KernelRange(uint64_t offset, uint64_t length, struct flock& fl) {
  if (offset > static_cast<uint64_t>(kMaxOffset)) return false;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  const uint64_t end = EndOf(offset, length);
  // l_len 0 reaches to the end of every possible offset.
  fl.l_len = end > static_cast<uint64_t>(kMaxOffset) ? 0 : static_cast<off_t>(length);
  return true;
}

// The descriptor the handle's locks live on: an exclusive lock needs one open
// for writing and a shared lock one open for reading, so a handle not open
// for both gets a read-write descriptor of its own (all its locks stay on one
// open file description). Called with locks_mutex held.
int LockDescriptor(FileObject& f) {
  if (f.lock_fd >= 0) return f.lock_fd;
  f.lock_fd = f.fd;
  if (f.fd_mode != O_RDWR && !f.directory) {
    // Opening the /proc entry yields a new open file description for the same file, even if its
    // name has changed since. A dup would share the old description and its access mode.
    const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
    const int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) f.lock_fd = fd;
  }
  return f.lock_fd;
}

// Two shared ranges may overlap; a pair in which either one is exclusive may not. Called with
// locks_mutex held.
bool OwnConflict(const FileObject& f, uint64_t offset, uint64_t length, bool exclusive) {
  for (const LockRange& held : f.locks) {
    if ((exclusive || held.exclusive) && Overlap(offset, length, held.offset, held.length)) return true;
  }
  return false;
}

// Places or, with F_UNLCK, releases a range and returns 0 or the errno. The range is copied, so
// the caller's struct is left alone.
int SetLock(int fd, short type, const struct flock& range, bool wait) {
  struct flock fl = range;
  fl.l_type = type;
  // The kernel requires l_pid to be 0 for open-file-description locks and rejects the call
  // otherwise.
  fl.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

// ---------------------------------------------------------------------------
// Times

// A FILETIME argument of SetFileTime as a timespec; false for a value that
// is no time. 0 and the two "stop/resume updating" values leave the time.
bool TimeSpecOf(const FILETIME* ft, struct timespec& ts) {
  ts.tv_sec = 0;
  // UTIME_OMIT is the starting value, so the early returns below leave that timestamp of the file
  // as it is.
  ts.tv_nsec = UTIME_OMIT;
  if (!ft) return true;
  const ULONGLONG value = FileTimeToU64(*ft);
  if (value == 0 || value >= 0xFFFFFFFFFFFFFFFEull) return true;
  // Values with the top bit set would turn negative in the signed conversion below, so they are
  // refused, apart from the two special ones handled above.
  if (value > static_cast<ULONGLONG>(kMaxOffset)) return false;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  UnixTimeOfTicks(static_cast<int64_t>(value), seconds, nanoseconds);
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(nanoseconds);
  return true;
}

// ---------------------------------------------------------------------------
// File-system controls

// Zeroes [offset, offset + length) without changing the size: a hole where
// the file system can punch one, else zeros.
int ZeroRange(const FileObject& f, int64_t offset, int64_t length) {
  if (g_file_syscalls.fallocate(f.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return 0;
  if (errno != EOPNOTSUPP) return errno;
  if (g_file_syscalls.fallocate(f.fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return 0;
  if (errno != EOPNOTSUPP) return errno;
  static const uint8_t kZeros[65536] = {};
  while (length > 0) {
    // Writes at most 65536 zeros at a time: a length of 150000 goes out as 65536, 65536 and 18928
    // bytes when nothing is cut short.
    const size_t piece = static_cast<size_t>(std::min<int64_t>(length, sizeof kZeros));
    const ssize_t n = g_file_syscalls.pwrite(f.fd, kZeros, piece, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    offset += n;
    length -= n;
  }
  return 0;
}

// The data extents of [offset, end) found with SEEK_DATA and SEEK_HOLE. The
// scan moves the file pointer, so it runs under the handle's lock and puts
// the pointer back.
int AllocatedRanges(FileObject& f, int64_t offset, int64_t end, std::vector<FILE_ALLOCATED_RANGE_BUFFER>& out) {
  std::lock_guard lock(f.io);
  const off_t saved = ::lseek(f.fd, 0, SEEK_CUR);
  int err = 0;
  // Hops between data and holes. In a file of 12288 bytes whose middle 4096 are a hole, it records
  // 4096 bytes at 0, jumps to data at 8192, records 4096 there and stops at 12288.
  for (int64_t at = offset; at < end;) {
    off_t data = ::lseek(f.fd, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO says there is no data from here to the end of the file, which is the normal end of
      // the scan and not an error.
      if (errno == ENXIO) break;
      err = errno;
      break;
    }
    if (data >= end) break;
    off_t hole = ::lseek(f.fd, data, SEEK_HOLE);
    // Clips the extent to the queried range. A failed search for a hole is treated as data up to
    // the end.
    if (hole < 0 || hole > end) hole = end;
    FILE_ALLOCATED_RANGE_BUFFER range{};
    range.FileOffset.QuadPart = data;
    range.Length.QuadPart = hole - data;
    out.push_back(range);
    at = hole;
  }
  // Skipped when the position could not be read in the first place, as there is then nothing to
  // restore.
  if (saved >= 0) ::lseek(f.fd, saved, SEEK_SET);
  return err;
}

// ---------------------------------------------------------------------------
// Working set (Linux has none; the Windows defaults are reported back)

struct WorkingSet {
  // Guards the two values together, so a reader cannot see a new minimum beside an old maximum.
  std::mutex mutex;
  SIZE_T minimum = 200 * 4096;
  SIZE_T maximum = 345 * 4096;
};

// The object is allocated once and never freed, so it stays usable while static objects are being
// destroyed at exit.
WorkingSet& TheWorkingSet() {
  static WorkingSet* set = new WorkingSet;
  return *set;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers for the other file areas

DWORD WindowsPathToLinux(LPCWSTR path, std::string& linux_path) {
  if (!path) return ERROR_INVALID_PARAMETER;
  const std::u16string in(path);
  if (in.empty()) return ERROR_PATH_NOT_FOUND;
  std::u16string rest;
  bool long_form = false;
  if (HasLongPrefix(in)) {
    const std::u16string r = in.substr(4);
    if (StartsWithNoCase(r, u"UNC\\")) return ERROR_BAD_NETPATH;
    if (r.size() < 2 || !IsLetter(r[0]) || r[1] != u':' || (r.size() > 2 && r[2] != u'\\'))
      return ERROR_FILE_NOT_FOUND;  // volume and device names
    // No drive but C: exists here, so others are reported as a missing path and not as a bad name.
    if (Upper(r[0]) != u'C') return ERROR_PATH_NOT_FOUND;
    rest = r.substr(2);
    long_form = true;
  } else {
    std::u16string full;
    const DWORD error = FullPath(in, full);
    if (error) return error;
    // Only UNC and device forms still begin with a separator after FullPath. Device names count as
    // files not found, while \\server\share has no network behind it and gives ERROR_BAD_NETPATH.
    if (IsSeparator(full[0])) {
      if (full.size() >= 4 && (full[2] == u'.' || full[2] == u'?') && IsSeparator(full[3]))
        return ERROR_FILE_NOT_FOUND;
      return ERROR_BAD_NETPATH;
    }
    if (Upper(full[0]) != u'C') return ERROR_PATH_NOT_FOUND;
    rest = full.substr(2);
  }

  std::string out;
  std::u16string part;
  bool trailing = false;
  // Checks and appends one component. A non-zero result must stop the conversion, as out then
  // holds just part of the path. Empty components are skipped, so repeated separators leave no
  // trace.
  auto flush = [&]() -> DWORD {
    if (part.empty()) return ERROR_SUCCESS;
    // The long form passes names to the file system as they are.
    if (long_form && (part == u"." || part == u"..")) return ERROR_INVALID_NAME;
    for (char16_t c : part) {
      // In the long form a forward slash is no separator and ends up inside a component. It has to
      // be refused, because Linux would split the name there.
      if (IsRefusedInName(c) || c == u'/') return ERROR_INVALID_NAME;
    }
    std::string utf8;
    if (!Utf16ToUtf8(utf8, part.data(), part.size())) return ERROR_INVALID_NAME;
    out.push_back('/');
    out += utf8;
    part.clear();
    return ERROR_SUCCESS;
  };
  for (char16_t c : rest) {
    if (c == u'\\' || (!long_form && c == u'/')) {
      if (DWORD error = flush()) return error;
      trailing = true;
    } else {
      part.push_back(c);
      trailing = false;
    }
  }
  if (DWORD error = flush()) return error;
  // An empty result means the root itself. It already ends in a slash, so the trailing flag is
  // tested only after it.
  if (out.empty())
    out = "/";
  else if (trailing)
    out.push_back('/');
  linux_path = std::move(out);
  return ERROR_SUCCESS;
}

bool LinuxPathToWindows(const std::string& linux_path, std::u16string& windows_path) {
  if (linux_path.empty() || linux_path[0] != '/') return false;
  // A backslash would come back as a separator, and a byte that is not UTF-8
  // as another character: either would name another path.
  if (linux_path.find('\\') != std::string::npos) return false;
  std::u16string out = u"C:";
  std::u16string wide;
  if (!Utf8ToUtf16(wide, linux_path.data(), linux_path.size())) return false;
  out += wide;
  for (size_t i = 2; i < out.size(); ++i) {
    if (out[i] == u'/') out[i] = u'\\';
  }
  windows_path = std::move(out);
  return true;
}

// Reads nothing but st_mode, which lets GetFileInformationByHandle pass a stat with just that
// field filled. The checks run in order, so a folder without the owner write bit is reported as a
// folder and not as read-only.
DWORD AttributesFromStat(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISDIR(status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (!(status.st_mode & S_IWUSR)) return FILE_ATTRIBUTE_READONLY;
  return FILE_ATTRIBUTE_NORMAL;
}

void FileTimesOfStatx(const struct statx& status, FILETIME& creation, FILETIME& last_access, FILETIME& last_write) {
  // Not every file system records a birth time; the mask says whether it was delivered, and a
  // creation time of zero stands for "unknown".
  creation = (status.stx_mask & STATX_BTIME) ? FileTimeOfStatx(status.stx_btime) : FILETIME{};
  last_access = FileTimeOfStatx(status.stx_atime);
  last_write = FileTimeOfStatx(status.stx_mtime);
}

// Tells whether the handles of this process let the file be deleted. A path that cannot be
// examined gives success, leaving the real error to the deletion itself. Handles opened without
// read, write or delete access have no record and so do not stand in the way.
DWORD CheckDeleteSharing(const std::string& linux_path) {
  struct stat st {};
  if (::lstat(linux_path.c_str(), &st) != 0) return ERROR_SUCCESS;
  ShareTable& table = Shares();
  std::lock_guard lock(table.mutex);
  auto it = table.opens.find({st.st_dev, st.st_ino});
  if (it == table.opens.end()) return ERROR_SUCCESS;
  for (const OpenRecord& record : it->second) {
    if (!(record.share & FILE_SHARE_DELETE)) return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

// The descriptor in side is borrowed from the file object. The caller must keep the returned
// pointer for as long as it uses the descriptor and must not close it.
std::shared_ptr<void> GetFileHandleSide(HANDLE handle, FileHandleSide& side) {
  std::shared_ptr<FileObject> f = LookupFile(handle);
  if (!f) return nullptr;
  side.fd = f->fd;
  side.path = f->path;
  side.directory = f->directory;
  side.link_itself = f->path_only;
  side.can_read = f->can_read;
  side.can_write = f->can_write;
  return f;
}

DWORD SectorSizeOfPath(const std::string& linux_path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, linux_path.c_str(), 0, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN))
    return std::max<uint32_t>(512, sx.stx_dio_offset_align);
  return 512;
}

// ---------------------------------------------------------------------------
// The API

namespace files_impl {

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return OpenFailed(ERROR_INVALID_PARAMETER);
  std::string path;
  if (DWORD error = WindowsPathToLinux(name, path)) return OpenFailed(error);

  const AccessBits bits = DecodeAccess(access);
  // Truncation is kept out of the open flags and done with ftruncate near the end, so a refused
  // open leaves the content alone.
  const bool truncating = disposition == TRUNCATE_EXISTING || disposition == CREATE_ALWAYS;
  if (disposition == TRUNCATE_EXISTING && !bits.write_data) return OpenFailed(ERROR_INVALID_PARAMETER);
  const bool backup = flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS;
  const bool open_link = flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT;
  const bool no_buffering = flags_and_attributes & FILE_FLAG_NO_BUFFERING;

  // The descriptor is opened for what the handle may do; a truncating open
  // needs writing. Every call checks the handle's own access first.
  const bool want_write = bits.write_data || truncating;
  // A handle that asks for attributes only still needs a descriptor, and gets a read-only one.
  // GENERIC_READ with CREATE_ALWAYS gives O_RDWR, since truncating needs writing, but can_write
  // remains false.
  const bool want_read = bits.read_data || !want_write;
  int fd_mode = want_read && want_write ? O_RDWR : want_write ? O_WRONLY : O_RDONLY;
  // Not blocking while opening: a FIFO without a writer would hold the open
  // for ever. Cleared again once the file is open.
  int flags = O_CLOEXEC | O_NONBLOCK | fd_mode;
  if (bits.append_only) flags |= O_APPEND;
  if (flags_and_attributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  if (open_link) flags |= O_NOFOLLOW;
  if (no_buffering) flags |= O_DIRECT;
  // A new file gets its descriptor's mode at creation, so it is never readable
  // by others for a moment before its rights are set.
  mode_t mode = DefaultCreationMode(false);
  if (security && security->lpSecurityDescriptor) {
    mode_t from_descriptor = 0;
    if (ModeFromSecurityDescriptor(security->lpSecurityDescriptor, false, from_descriptor)) mode = from_descriptor;
  }
  // The mode governs later opens, not the one that creates the file, so a new read-only file can
  // still be filled through this handle.
  if (flags_and_attributes & FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(0222);

  bool existed = true;
  bool path_only = false;
  int fd = OpenByDisposition(path, flags, mode, disposition, existed);
  if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
    // The file system refuses O_DIRECT: buffered, under the same sector rules.
    flags &= ~O_DIRECT;
    fd = OpenByDisposition(path, flags, mode, disposition, existed);
  }
  // Linux refuses to open a folder for writing. A caller with backup semantics gets a read-only
  // descriptor instead, enough for querying and for setting times, unless it wanted to truncate.
  if (fd < 0 && errno == EISDIR && backup) {
    if (truncating) return OpenFailed(ERROR_ACCESS_DENIED);
    existed = true;
    fd_mode = O_RDONLY;
    fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (open_link ? O_NOFOLLOW : 0), 0);
  }
  // O_NOFOLLOW makes a link at the end of the path fail with ELOOP. Without
  // FILE_FLAG_OPEN_REPARSE_POINT the same errno means a real loop of links and falls through to
  // the failure below.
  if (fd < 0 && errno == ELOOP && open_link) {
    // The link itself: it can be described and timed, not read.
    existed = true;
    path_only = true;
    fd = OpenRetrying(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return OpenFailed(MissingError(path));
    SetLastErrorFromErrno(err);
    return INVALID_HANDLE_VALUE;
  }

  // For failures before a FileObject has taken the descriptor. Once f->fd is set the destructor
  // closes it, and using this helper would close it twice.
  auto close_and_fail = [&](DWORD error) {
    ::close(fd);
    return OpenFailed(error);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return close_and_fail(WinErrorFromErrno(errno));
  // An O_PATH descriptor does not accept F_SETFL, and it was opened without O_NONBLOCK, so there
  // is nothing to clear.
  if (!path_only) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ((status & O_NONBLOCK) && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0))
      return close_and_fail(WinErrorFromErrno(errno));
  }
  const bool directory = S_ISDIR(st.st_mode);
  // Opening a folder read-only succeeds on Linux, so the Windows rule that this needs backup
  // semantics is enforced by hand.
  if (directory && !backup) return close_and_fail(ERROR_ACCESS_DENIED);
  if (directory && truncating) return close_and_fail(ERROR_ACCESS_DENIED);
  // The read-only attribute is the missing owner write bit; it holds for
  // every user, as on Windows.
  if (existed && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) && (bits.write_data || bits.del || truncating))
    return close_and_fail(ERROR_ACCESS_DENIED);

  std::shared_ptr<FileObject> f;
  try {
    f = std::make_shared<FileObject>();
  } catch (const std::bad_alloc&) {
    return close_and_fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  f->fd = fd;
  f->fd_mode = fd_mode;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->access = access;
  f->can_read = bits.read_data;
  f->can_write = bits.write_data;
  f->can_write_attributes = bits.write_attributes;
  f->overlapped = flags_and_attributes & FILE_FLAG_OVERLAPPED;
  f->directory = directory;
  f->path_only = path_only;
  // Decides whether ReadLoop stops after the first bytes it gets.
  f->stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
  if (no_buffering) {
    f->no_buffering = true;
    f->sector = SectorOfFd(fd, f->memory_alignment);
  }
  try {
    f->path = path;
  } catch (const std::bad_alloc&) {
    return OpenFailed(ERROR_NOT_ENOUGH_MEMORY);  // f closes the descriptor
  }

  // Sharing is checked before anything is truncated.
  if (bits.share_read || bits.write_data || bits.del) {
    ShareTable& table = Shares();
    std::lock_guard lock(table.mutex);
    OpenRecord record{table.next_id, bits.share_read, bits.write_data, bits.del,
                      share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
    try {
      auto& list = table.opens[{st.st_dev, st.st_ino}];
      for (const OpenRecord& other : list) {
        if (SharingConflict(record, other)) return OpenFailed(ERROR_SHARING_VIOLATION);
      }
      list.push_back(record);
    } catch (const std::bad_alloc&) {
      return OpenFailed(ERROR_NOT_ENOUGH_MEMORY);
    }
    ++table.next_id;
    // Set only after the record is in the list. From here on, dropping f removes the record, which
    // covers the failures further down.
    f->share_id = record.id;
  }
  // A file just created is empty already. If this fails, the destruction of f undoes the share
  // record and closes the descriptor.
  if (existed && truncating && ::ftruncate(fd, 0) != 0) return OpenFailed(WinErrorFromErrno(errno));
  if (flags_and_attributes & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (flags_and_attributes & FILE_FLAG_RANDOM_ACCESS) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  // Set after the sharing check and the truncation, so a refusal at either of them does not delete
  // the file.
  f->delete_on_close = flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE;

  HANDLE handle = RegisterObject(f);
  if (!handle) return INVALID_HANDLE_VALUE;  // the object closes the descriptor
  // The open succeeded in both cases; for the two "always" dispositions the last error tells the
  // caller whether the file was there before.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) {
  return Transfer<false>(file, buffer, count, read, overlapped);
}

// The const is cast away only to fit the shared template; the write path turns the pointer back
// into a const one.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped) {
  return Transfer<true>(file, const_cast<void*>(buffer), count, written, overlapped);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  // Taken before the position is read, so a relative move and a synchronous transfer on the same
  // handle cannot slip between the two lseek calls.
  std::lock_guard lock(f->io);
  int64_t base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT: {
      const off_t at = ::lseek(f->fd, 0, SEEK_CUR);
      if (at < 0) return FailErrno(errno);
      base = at;
      break;
    }
    case FILE_END: {
      struct stat st {};
      if (::fstat(f->fd, &st) != 0) return FailErrno(errno);
      base = st.st_size;
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  const int64_t delta = distance.QuadPart;
  // base is not negative, so only a positive distance can overflow, and the test is arranged so
  // that it cannot overflow itself. A negative distance may give a negative target: -10 from the
  // end of a 4-byte file is -6, reported as ERROR_NEGATIVE_SEEK.
  if (delta > 0 && base > kMaxOffset - delta) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t target = base + delta;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  // A target beyond the end is accepted and does not change the size; SetEndOfFile or a later
  // write does that.
  if (::lseek(f->fd, static_cast<off_t>(target), SEEK_SET) < 0) return FailErrno(errno);
  if (new_position) new_position->QuadPart = target;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Cuts or extends the file to the current position, so callers seek first. The io lock keeps the
// position still between reading it and using it. An extension reads back as zeros.
BOOL SetEndOfFile(HANDLE file) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  if (!f->can_write || f->path_only) return Fail(ERROR_ACCESS_DENIED);
  std::lock_guard lock(f->io);
  const off_t at = ::lseek(f->fd, 0, SEEK_CUR);
  if (at < 0) return FailErrno(errno);
  if (::ftruncate(f->fd, at) != 0) return FailErrno(errno);
  return TRUE;
}

// Needs write access on the handle, although fsync itself would accept a read-only descriptor.
BOOL FlushFileBuffers(HANDLE file) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  if (!f->can_write || f->path_only) return Fail(ERROR_ACCESS_DENIED);
  int rc;
  do {
    rc = g_file_syscalls.fsync(f->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FailErrno(errno);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return FailErrno(errno);
  // Linux gives folders a size that depends on the file system; it is hidden and reported as 0.
  size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  LARGE_INTEGER size{};
  if (!files_impl::GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (size_high) *size_high = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  // INVALID_FILE_SIZE is also the genuine low half of some sizes, such as 4294967295 bytes.
  // Clearing the last error lets a caller tell that from a failure. A size of 5 GiB comes back as
  // high half 1 and low half 1073741824.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, which also works for a
  // link opened with O_PATH.
  if (::statx(f->fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return FailErrno(errno);
  struct stat st {};
  st.st_mode = sx.stx_mode;
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = AttributesFromStat(st);
  FileTimesOfStatx(sx, info->ftCreationTime, info->ftLastAccessTime, info->ftLastWriteTime);
  // Packs the device numbers into one value; the shift binds before the xor, so major 8 and minor
  // 1 give 8388609. The value is the same for files on the same device.
  info->dwVolumeSerialNumber = static_cast<DWORD>(sx.stx_dev_major << 20 ^ sx.stx_dev_minor);
  const uint64_t size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = sx.stx_nlink;
  info->nFileIndexHigh = static_cast<DWORD>(sx.stx_ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(sx.stx_ino);
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  struct statx sx {};
  if (::statx(f->fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return FailErrno(errno);
  FILETIME times[3];
  // All three times are fetched into a local array first, because each of the output pointers may
  // be null.
  FileTimesOfStatx(sx, times[0], times[1], times[2]);
  if (creation) *creation = times[0];
  if (last_access) *last_access = times[1];
  if (last_write) *last_write = times[2];
  return TRUE;
}

// The creation time is accepted and ignored, as Linux offers no call to set it. Access and write
// time are converted before the file is touched, so one bad value leaves both unchanged.
BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* last_access, const FILETIME* last_write) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  if (!f->can_write_attributes) return Fail(ERROR_ACCESS_DENIED);
  struct timespec times[2];
  if (!TimeSpecOf(last_access, times[0]) || !TimeSpecOf(last_write, times[1]))
    return Fail(ERROR_INVALID_PARAMETER);
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
  // futimens does not work on an O_PATH descriptor, so the times of a link are set through its
  // path, with the flag that keeps the call from following it.
  const int rc = f->path_only ? ::utimensat(AT_FDCWD, f->path.c_str(), times, AT_SYMLINK_NOFOLLOW)
                              : ::futimens(f->fd, times);
  if (rc != 0) return FailErrno(errno);
  return TRUE;
}

// Locks in two stages: first against the ranges of this handle, which the kernel would merge or
// replace without complaint, then in the kernel against other open file descriptions. The range is
// recorded only after both have succeeded.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD length_low, DWORD length_high, OVERLAPPED* overlapped) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if ((!f->can_read && !f->can_write) || f->path_only) return Fail(ERROR_ACCESS_DENIED);
  const uint64_t offset = static_cast<uint64_t>(OverlappedOffset(*overlapped));
  const uint64_t length = static_cast<uint64_t>(length_high) << 32 | length_low;
  const bool exclusive = flags & LOCKFILE_EXCLUSIVE_LOCK;
  const bool wait = !(flags & LOCKFILE_FAIL_IMMEDIATELY);

  std::unique_lock lock(f->locks_mutex);
  // A handle's own exclusive range excludes every other range of it, and the
  // kernel does not see that (one open file description holds them all).
  while (OwnConflict(*f, offset, length, exclusive)) {
    if (!wait) return Fail(ERROR_LOCK_VIOLATION);
    // Waiting gives up locks_mutex, so another thread can unlock. The loop tests again on waking,
    // since the range released may not be the one in the way.
    f->locks_changed.wait(lock);
  }
  struct flock range {};
  // An empty range, or one that starts past the largest Linux offset, skips the kernel and is just
  // recorded, so that UnlockFileEx can find it.
  if (length > 0 && KernelRange(offset, length, range)) {
    const int fd = LockDescriptor(*f);
    // A kernel wait may last indefinitely. Holding the mutex through it would stop other threads
    // from unlocking ranges on this handle. The call that does not wait keeps the mutex.
    if (wait) lock.unlock();
    const int err = SetLock(fd, exclusive ? F_WRLCK : F_RDLCK, range, wait);
    if (wait) lock.lock();
    if (err == EAGAIN || err == EACCES) return Fail(ERROR_LOCK_VIOLATION);
    if (err) return FailErrno(err);
  }
  try {
    f->locks.push_back(LockRange{offset, length, exclusive});
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  overlapped->Internal = 0;
  return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD length_low, DWORD length_high, OVERLAPPED* overlapped) {
  std::shared_ptr<FileObject> f = LookupFile(file);
  if (!f) return FALSE;
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t offset = static_cast<uint64_t>(OverlappedOffset(*overlapped));
  const uint64_t length = static_cast<uint64_t>(length_high) << 32 | length_low;

  std::lock_guard lock(f->locks_mutex);
  // A range is released only by the same offset and length it was locked with; part of a range
  // does not match. If one shared range was locked twice, one call removes one of the two records.
  auto it = std::find_if(f->locks.begin(), f->locks.end(),
                         [&](const LockRange& r) { return r.offset == offset && r.length == length; });
  if (it == f->locks.end()) return Fail(ERROR_NOT_LOCKED);
  f->locks.erase(it);
  // Woken threads cannot go on until this function returns and frees locks_mutex, so they see the
  // kernel range already released.
  f->locks_changed.notify_all();
  struct flock range {};
  if (length == 0 || !KernelRange(offset, length, range)) return TRUE;

  // Other shared ranges of this handle may cover parts of this one; the
  // kernel merged them, so only the uncovered gaps are released.
  std::vector<std::pair<uint64_t, uint64_t>> covered;  // [start, end)
  const uint64_t end = EndOf(offset, length);
  for (const LockRange& held : f->locks) {
    if (Overlap(offset, length, held.offset, held.length))
      covered.emplace_back(std::max(offset, held.offset), std::min(end, EndOf(held.offset, held.length)));
  }
  // Sorting by start lets one pass find the gaps. Releasing [0, 100) while [20, 40) and [30, 60)
  // remain frees [0, 20), skips the overlap, and then frees [60, 100).
  std::sort(covered.begin(), covered.end());
  const int fd = LockDescriptor(*f);
  uint64_t at = offset;
  int err = 0;
  auto release = [&](uint64_t from, uint64_t to) {
    struct flock gap {};
    if (to > from && KernelRange(from, to - from, gap)) {
      // A failure is remembered while the other gaps are still released. The record is gone by
      // then, so stopping early would leave them locked with no way to name them.
      if (int e = SetLock(fd, F_UNLCK, gap, false)) err = e;
    }
  };
  for (const auto& [from, to] : covered) {
    release(at, from);
    // The maximum keeps the position from moving back when a range lies wholly inside an earlier
    // one.
    at = std::max(at, to);
  }
  release(at, end);
  if (err) return FailErrno(err);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     DWORD* returned, OVERLAPPED*) {
  if (returned) *returned = 0;
  std::shared_ptr<FileObject> f = LookupFile(device);
  if (!f) return FALSE;
  switch (code) {
    case FSCTL_SET_SPARSE: {
      // Every Linux file may hold holes. Clearing the mark fills them.
      if (!f->can_write && !f->can_write_attributes) return Fail(ERROR_ACCESS_DENIED);
      // A missing or short input buffer means "make sparse", which needs no work. Only an explicit
      // false allocates blocks for the whole file, and a file system that cannot do so is not
      // treated as an error.
      if (in && in_size >= sizeof(FILE_SET_SPARSE_BUFFER) &&
          !static_cast<const FILE_SET_SPARSE_BUFFER*>(in)->SetSparse) {
        struct stat st {};
        if (::fstat(f->fd, &st) != 0) return FailErrno(errno);
        if (st.st_size > 0 && g_file_syscalls.fallocate(f->fd, 0, 0, st.st_size) != 0 && errno != EOPNOTSUPP)
          return FailErrno(errno);
      }
      return TRUE;
    }
    case FSCTL_SET_ZERO_DATA: {
      if (!in || in_size < sizeof(FILE_ZERO_DATA_INFORMATION)) return Fail(ERROR_INVALID_PARAMETER);
      if (!f->can_write) return Fail(ERROR_ACCESS_DENIED);
      FILE_ZERO_DATA_INFORMATION zero;
      // Copied out because the caller's buffer need not be aligned for the struct.
      std::memcpy(&zero, in, sizeof zero);
      const int64_t from = zero.FileOffset.QuadPart;
      int64_t to = zero.BeyondFinalZero.QuadPart;
      if (from < 0 || to < from) return Fail(ERROR_INVALID_PARAMETER);
      struct stat st {};
      if (::fstat(f->fd, &st) != 0) return FailErrno(errno);
      // Clips to the current size, so zeroing past the end does not grow the file; a range wholly
      // past the end succeeds without doing anything.
      to = std::min<int64_t>(to, st.st_size);
      if (from < to) {
        if (int err = ZeroRange(*f, from, to - from)) return FailErrno(err);
      }
      return TRUE;
    }
    case FSCTL_QUERY_ALLOCATED_RANGES: {
      if (!in || in_size < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) return Fail(ERROR_INVALID_PARAMETER);
      FILE_ALLOCATED_RANGE_BUFFER query;
      std::memcpy(&query, in, sizeof query);
      const int64_t from = query.FileOffset.QuadPart;
      const int64_t length = query.Length.QuadPart;
      // The sum from + length is tested by subtraction before it is formed below, as a signed
      // overflow would be undefined.
      if (from < 0 || length < 0 || from > kMaxOffset - length) return Fail(ERROR_INVALID_PARAMETER);
      if (!out || out_size < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      struct stat st {};
      if (::fstat(f->fd, &st) != 0) return FailErrno(errno);
      std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges;
      try {
        // The end is clipped to the file size. A query that starts at or past it gives an empty
        // list and succeeds with zero bytes returned.
        if (int err = AllocatedRanges(*f, from, std::min<int64_t>(from + length, st.st_size), ranges))
          return FailErrno(err);
      } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
      }
      const size_t room = out_size / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
      // Fills as many whole entries as fit and reports the rest with ERROR_MORE_DATA. With 16-byte
      // entries, a 40-byte buffer has room for 2; three extents then return 32 bytes and that
      // error.
      const size_t n = std::min(room, ranges.size());
      if (n) std::memcpy(out, ranges.data(), n * sizeof(FILE_ALLOCATED_RANGE_BUFFER));
      if (returned) *returned = static_cast<DWORD>(n * sizeof(FILE_ALLOCATED_RANGE_BUFFER));
      if (n < ranges.size()) return Fail(ERROR_MORE_DATA);
      return TRUE;
    }
    case FSCTL_GET_RETRIEVAL_POINTERS:
      if (f->path_only) return Fail(ERROR_INVALID_PARAMETER);
      return RetrievalPointersOf(f->fd, in, in_size, out, out_size, returned);
    case FSCTL_SET_COMPRESSION: {
      // Files here are stored uncompressed, and the file systems offer no
      // compression to ask for.
      if (!in || in_size < sizeof(uint16_t)) return Fail(ERROR_INVALID_PARAMETER);
      uint16_t format;
      std::memcpy(&format, in, sizeof format);
      // Asking for no compression matches how things already are, so it succeeds without touching
      // the file.
      if (format == COMPRESSION_FORMAT_NONE) return TRUE;
      return Fail(ERROR_INVALID_FUNCTION);
    }
    default:
      return Fail(ERROR_INVALID_FUNCTION);
  }
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  if (DWORD error = FullPath(name, full)) {
    SetLastError(error);
    return 0;
  }
  // The two results count differently: a buffer too small gets the needed size with the
  // terminating null, success gives the length without it. C:\a returns 5 in the first case and 4
  // in the second.
  if (!buffer || size < full.size() + 1) return static_cast<DWORD>(full.size() + 1);
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = 0;
  if (file_part) {
    // The long prefix and the normalized forms all contain a backslash, so the search finds one. A
    // path ending in it has no file part and gets null.
    const size_t slash = full.rfind(u'\\');
    *file_part = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
  }
  return static_cast<DWORD>(full.size());
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  std::u16string cwd;
  if (DWORD error = CurrentDirectory(cwd)) {
    SetLastError(error);
    return 0;
  }
  // Follows the same size convention as GetFullPathNameW, so a caller may ask once without a
  // buffer and then again with one.
  if (!buffer || size < cwd.size() + 1) return static_cast<DWORD>(cwd.size() + 1);
  std::copy(cwd.begin(), cwd.end(), buffer);
  buffer[cwd.size()] = 0;
  return static_cast<DWORD>(cwd.size());
}

BOOL GetProcessWorkingSetSize(HANDLE process, SIZE_T* minimum, SIZE_T* maximum) {
  if (process != kCurrentProcessPseudoHandle) return Fail(ERROR_INVALID_HANDLE);
  if (!minimum || !maximum) return Fail(ERROR_INVALID_PARAMETER);
  WorkingSet& set = TheWorkingSet();
  std::lock_guard lock(set.mutex);
  *minimum = set.minimum;
  *maximum = set.maximum;
  return TRUE;
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
  if (process != kCurrentProcessPseudoHandle) return Fail(ERROR_INVALID_HANDLE);
  const SIZE_T kTrim = static_cast<SIZE_T>(-1);
  // Both values at the maximum are the Windows request to trim the working set. There is nothing
  // to trim, and the pair must not be stored as limits.
  if (minimum == kTrim && maximum == kTrim) return TRUE;
  if (minimum > maximum) return Fail(ERROR_INVALID_PARAMETER);
  WorkingSet& set = TheWorkingSet();
  std::lock_guard lock(set.mutex);
  // The limits are only remembered for GetProcessWorkingSetSize; nothing is applied to the
  // process.
  set.minimum = minimum;
  set.maximum = maximum;
  return TRUE;
}

BOOL WriteConsoleW(HANDLE console, const void* text, DWORD count, DWORD* written, void*) {
  if (written) *written = 0;
  std::shared_ptr<FileObject> f = LookupFile(console);
  // isatty separates a terminal from a redirected file or pipe, for which callers are expected to
  // fall back to WriteFile.
  if (!f || f->directory || f->path_only || !f->can_write || ::isatty(f->fd) != 1) return Fail(ERROR_INVALID_HANDLE);
  if (count > 0 && !text) return Fail(ERROR_INVALID_PARAMETER);
  std::string utf8;
  try {
    // A terminal shows a lone surrogate as the replacement character.
    Utf16ToUtf8Lossy(utf8, static_cast<const char16_t*>(text), count);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Loops because a terminal may take part of the text. A failure partway leaves written at 0, as
  // the bytes sent cannot be matched simply to UTF-16 units.
  for (size_t done = 0; done < utf8.size();) {
    const ssize_t n = g_file_syscalls.write(f->fd, utf8.data() + done, utf8.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(WinErrorFromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Reports UTF-16 units as the caller counted them, not UTF-8 bytes: one euro sign is 1 here
  // although 3 bytes were sent.
  if (written) *written = count;
  return TRUE;
}

BOOL LogonUserW(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, DWORD, HANDLE* token) {
  // The token is set to null, so a caller that skips the result does not go on with an
  // uninitialized handle.
  if (token) *token = nullptr;
  return Fail(ERROR_NOT_SUPPORTED);
}

}  // namespace files_impl
}  // namespace platform
