/*
 * Opens log files by descriptor and does their reading, appending, truncating and seeking through
 * POSIX calls. The two factories resolve the Windows name through PathIn, open it with flags that
 * suit a shared folder, and hand the descriptor to an object that keeps it until destruction.
 * Factory failures come back through the error argument with a null result. Later failures are
 * stored in the object, after which Read, Write and Truncate do nothing, so a caller checks the
 * stored error as well as the count.
 */
#include "core/common/logs/log_output.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/file/windows/file_errors.h"
#include "core/file/windows/windows_path.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"

namespace Common {

namespace {

// A failed system call as a file-layer error: the errno as the Windows error
// reason, code mapped from it where the table knows it, else default_code.
Error SystemCallError(ErrorLocation location, const char* function, int err, int32_t default_code) {
  // The reason travels through the thread's last error, so it has to be set immediately before
  // MakeFileError is called.
  platform::SetLastErrorFromErrno(err);
  return MakeFileError(location, function, default_code);
}

// A refusal of the log rules: access denied with that as the reason.
Error Refused(ErrorLocation location, const char* function) {
  SetLastError(ERROR_ACCESS_DENIED);
  return MakeFileError(location, function, file_error::kAccessDenied);
}

// The Linux path of name in folder; the name must be a plain file name.
bool PathIn(i_dir& folder, const std::u16string& name, std::string& path, Error& error) {
  // The path and the name are joined without a separator, so the folder path must already end in
  // one. Checking the name first keeps a separator or other path syntax in it from leading out of
  // the folder.
  const char16_t* folder_path = folder.GetPath();
  if (!folder_path || !*folder_path || !IsValidFileName(name.c_str(), false)) {
    SetLastError(ERROR_INVALID_NAME);
    error = MakeFileError(LOCATION_HERE, "open", file_error::kOpen);
    return false;
  }
  const std::u16string full = std::u16string(folder_path) + name;
  if (const DWORD failure = platform::WindowsPathToLinux(full.c_str(), path)) {
    SetLastError(failure);
    error = MakeFileError(LOCATION_HERE, "open", file_error::kOpen);
    return false;
  }
  return true;
}

// A signal can interrupt open before it finishes; only EINTR is retried, and any other failure
// returns -1 with errno intact for the caller.
int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = platform::g_file_syscalls.open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

log_append_file* log_append_file::CreateNew(i_dir& folder, const std::u16string& name, mode_t mode,
                                            Error& error) {
  std::string path;
  if (!PathIn(folder, name, path, error)) return nullptr;
  // O_EXCL makes the existence check and the creation one step, so two processes choosing the same
  // name cannot both succeed. The loser gets EEXIST, reported as kAlreadyExists so that a caller
  // can tell a taken name from other failures.
  const int fd = OpenRetrying(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    error = SystemCallError(LOCATION_HERE, "open", err,
                            err == EEXIST ? file_error::kAlreadyExists : file_error::kCreate);
    return nullptr;
  }
  error = Error();
  return new log_append_file(fd, std::move(path));
}

log_append_file* log_append_file::OpenExisting(i_dir& folder, const std::u16string& name, Error& error) {
  std::string path;
  if (!PathIn(folder, name, path, error)) return nullptr;
  // Non-blocking so that a FIFO put in the file's place cannot stall the open.
  const int fd = OpenRetrying(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP, which is
    // reported as a refusal like the other rejected kinds of file.
    error = err == ELOOP ? Refused(LOCATION_HERE, "open")
                         : SystemCallError(LOCATION_HERE, "open", err, file_error::kOpen);
    return nullptr;
  }
  struct stat st {};
  // The checks use the descriptor, not the path, so they describe the very file that was opened
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    error = SystemCallError(LOCATION_HERE, "fstat", err, file_error::kOpen);
    return nullptr;
  }
  // A second hard link makes st_nlink 2, meaning that appending here would also change a file
  // known under another name.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    error = Refused(LOCATION_HERE, "open");
    return nullptr;
  }
  // Non-blocking mode was wanted for the open alone; the other status flags, O_APPEND among them,
  // are written back unchanged.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    error = SystemCallError(LOCATION_HERE, "fcntl", err, file_error::kOpen);
    return nullptr;
  }
  error = Error();
  return new log_append_file(fd, std::move(path));
}

log_append_file::~log_append_file() {
  platform::g_file_syscalls.fsync(fd_);
  ::close(fd_);
}

// Loops until length bytes have arrived or the file ends. With 6 bytes left and a length of 10,
// count becomes 6, the next read returns 0, and the call ends without an error. After a failure,
// count still holds the bytes read before it.
void log_append_file::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  auto* out = static_cast<unsigned char*>(buffer);
  while (count < length) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - count, platform::kMaxTransferPerCall));
    const ssize_t got = platform::g_file_syscalls.read(fd_, out + count, piece);
    if (got < 0) {
      if (errno == EINTR) continue;
      StoreError(SystemCallError(LOCATION_HERE, "read", errno, file_error::kRead));
      return;
    }
    if (got == 0) return;
    count += static_cast<uint64_t>(got);
  }
}

// O_APPEND moves the position to the end before each write, so earlier seeks affect reading only,
// and a read after a write needs a seek first. A partial write continues with the remaining bytes,
// and another writer's data may land between the pieces.
void log_append_file::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (count < length) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - count, platform::kMaxTransferPerCall));
    const ssize_t put = platform::g_file_syscalls.write(fd_, in + count, piece);
    if (put < 0) {
      if (errno == EINTR) continue;
      StoreError(SystemCallError(LOCATION_HERE, "write", errno, file_error::kWrite));
      return;
    }
    if (put == 0) return;  // the caller's exact write reports the short count
    count += static_cast<uint64_t>(put);
  }
}

void log_append_file::Truncate(uint64_t size) {
  if (HasError()) return;
  // A size above INT64_MAX would turn negative as off_t, so it is rejected before the call; errno
  // is not set in that case, hence the explicit EINVAL.
  if (size > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    StoreError(SystemCallError(LOCATION_HERE, "ftruncate", size > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno,
                               file_error::kWrite));
  }
}

// Returns the new absolute position. A failure returns 0, which is also a valid position, so only
// the stored error tells them apart.
uint64_t log_append_file::SeekTo(int64_t offset, int whence) {
  const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (position < 0) {
    StoreError(SystemCallError(LOCATION_HERE, "lseek", errno, file_error::kSeek));
    return 0;
  }
  return static_cast<uint64_t>(position);
}

uint64_t log_append_file::Seek(uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    StoreError(SystemCallError(LOCATION_HERE, "lseek", EINVAL, file_error::kSeek));
    return 0;
  }
  return SeekTo(static_cast<int64_t>(position), SEEK_SET);
}

uint64_t log_append_file::SeekRel(int64_t delta) { return SeekTo(delta, SEEK_CUR); }

// A negative delta lies before the end: -10 in a 100-byte file gives position 90.
uint64_t log_append_file::SeekEnd(int64_t delta) { return SeekTo(delta, SEEK_END); }

}  // namespace Common
