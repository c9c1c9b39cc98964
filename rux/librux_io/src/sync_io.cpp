// Blocking file-system calls over descriptors with Windows error numbers,
// and the directory listing. Paths are UTF-8 and go to the system as they are.
#include "rux_io/sync_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock_internal.h"
#include "completion_port.h"
#include "platform/win/errors.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"

namespace {

constexpr int kErrInvalidParameter = static_cast<int>(ERROR_INVALID_PARAMETER);
constexpr int kErrDiskFull = static_cast<int>(ERROR_DISK_FULL);
constexpr uint32_t kAttrReadOnly = 0x1, kAttrDirectory = 0x10, kAttrArchive = 0x20,
                   kAttrReparse = 0x400;
constexpr uint32_t kReparseTagSymlink = 0xA000000C;

// Reads errno, so it has to run before any other call that could change it, such as the close() on
// an error path.
int NegErr() { return -static_cast<int>(ruxi_win_error_from_errno(errno, 0)); }

// Clears the whole record first, so the fields a branch leaves alone read as 0: links and
// directories report size 0, and reparse_tag is set for links only. Whatever is neither a link nor
// a directory, including pipes and devices, is reported as a plain file.
void FillStat(const struct stat& st, rux_stat* out) {
  memset(out, 0, sizeof(*out));
  uint32_t attrs = 0;
  if (S_ISLNK(st.st_mode)) {
    out->mode = 0xA000;
    out->reparse_tag = kReparseTagSymlink;
    attrs |= kAttrReparse;
  } else if (S_ISDIR(st.st_mode)) {
    out->mode = 0x4000;
    attrs |= kAttrDirectory;
  } else {
    out->mode = 0x8000;
    out->size = static_cast<uint64_t>(st.st_size);
    attrs |= kAttrArchive;
  }
  // Only the owner's write bit counts: mode 0444 gives read-only, 0644 does not.
  if (!(st.st_mode & S_IWUSR)) attrs |= kAttrReadOnly;
  out->links = static_cast<uint32_t>(st.st_nlink);
  out->device = st.st_dev;
  out->file_index = st.st_ino;
  // st_blocks counts 512-byte units whatever block size the file system uses, so 8 blocks are 4096
  // bytes.
  out->allocation = static_cast<uint64_t>(st.st_blocks) * 512;
  out->attributes = attrs;
  out->modified = ruxi_timespec_ns(st.st_mtim);
  out->changed = ruxi_timespec_ns(st.st_ctim);
}

// Open disposition from the create, truncate and exclusive bits.
int Disposition(int flags) {
  switch (flags & 0x700) {
    case RUX_O_CREAT: return O_CREAT;
    case RUX_O_TRUNC: return O_TRUNC;
    case RUX_O_CREAT | RUX_O_TRUNC: return O_CREAT | O_TRUNC;
    case RUX_O_CREAT | RUX_O_EXCL: return O_CREAT | O_EXCL;
    // Exclusive has an effect only together with create, so here it is dropped.
    case RUX_O_TRUNC | RUX_O_EXCL: return O_TRUNC;
    // O_EXCL guarantees a new file, which is already empty, so O_TRUNC would add nothing.
    case RUX_O_CREAT | RUX_O_TRUNC | RUX_O_EXCL: return O_CREAT | O_EXCL;
    default: return 0;  // none, or exclusive alone: open an existing file
  }
}

}  // namespace

namespace {

constexpr int kKnownOpenFlags = RUX_O_WRONLY | RUX_O_RDWR | RUX_O_RANDOM | RUX_O_SEQUENTIAL | RUX_O_TEMPORARY |
                                RUX_O_CREAT | RUX_O_TRUNC | RUX_O_EXCL | RUX_O_SHORT_LIVED | RUX_O_BINARY |
                                RUX_O_WRITE_THROUGH;

// The open(2) flags of RUX_O_ flags; false for a combination that is refused
// (and for bits that mean nothing here, rather than guessing at them).
bool OpenFlags(int flags, int* oflags) {
  static const int kAccess[3] = {O_RDONLY, O_WRONLY, O_RDWR};
  // Refusing access value 3 here keeps the kAccess index below within its three entries.
  if ((flags & ~kKnownOpenFlags) != 0 || (flags & 3) == 3) return false;
  if ((flags & RUX_O_RANDOM) && (flags & RUX_O_SEQUENTIAL)) return false;
  *oflags = kAccess[flags & 3] | Disposition(flags) | O_CLOEXEC;
  if (flags & RUX_O_WRITE_THROUGH) *oflags |= O_DSYNC;
  return true;
}

// What an open does after open(2): access hints, and delete-on-close (the
// name goes now, the data with the last descriptor). 0 or the error, with
// fd closed.
int AfterOpen(int fd, int dir, const char* path, int flags) {
  // The advice calls are hints: their results are ignored, so a descriptor that does not support
  // them still opens.
  if (flags & RUX_O_RANDOM) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  if (flags & RUX_O_SEQUENTIAL) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if ((flags & RUX_O_TEMPORARY) && unlinkat(dir, path, 0) != 0) {
    // The error is taken before close(), which may overwrite errno.
    int err = NegErr();
    close(fd);
    return err;
  }
  return 0;
}

}  // namespace

// Returns 0 and stores the descriptor in *out, or returns a negative error and leaves *out
// untouched. The mode matters only when the flags create a file, and the process umask is applied
// to it.
int rux_sync_open(const char* path, int flags, int mode, intptr_t* out) {
  int oflags = 0;
  if (!OpenFlags(flags, &oflags)) return -kErrInvalidParameter;
  int fd = open(path, oflags, static_cast<mode_t>(mode));
  if (fd < 0) return NegErr();
  int rc = AfterOpen(fd, AT_FDCWD, path, flags);
  if (rc < 0) return rc;
  *out = fd;
  return 0;
}

// Unlike rux_sync_open, the descriptor is the return value itself, so callers tell success from
// failure by the sign.
int rux_sync_openat(intptr_t dir, const char* path, int flags, int mode) {
  int oflags = 0;
  if (!OpenFlags(flags, &oflags)) return -kErrInvalidParameter;
  // Checked before the narrowing cast, which could otherwise turn an oversized handle into a
  // different, valid descriptor: 0x100000003 would become 3.
  if (dir < INT_MIN || dir > INT_MAX) return -kErrInvalidParameter;
  int fd = openat(static_cast<int>(dir), path, oflags, static_cast<mode_t>(mode));
  if (fd < 0) return NegErr();
  int rc = AfterOpen(fd, static_cast<int>(dir), path, flags);
  return rc < 0 ? rc : fd;
}

// A non-negative ioctl result is passed through, since some requests return a value there.
int rux_sync_ioctl(intptr_t h, unsigned long request, void* arg) {
  int rc = ioctl(static_cast<int>(h), request, arg);
  return rc < 0 ? NegErr() : rc;
}

int rux_sync_close(intptr_t h) { return close(static_cast<int>(h)) == 0 ? 0 : NegErr(); }

namespace {

// The read loop: until size bytes, end of file, a broken pipe or an error;
// a handle that cannot seek is read from where it stands.
int64_t ReadLoop(int fd, int64_t pos, void* buf, size_t size, bool positioned) {
  size_t done = 0;
  while (done < size) {
    char* p = static_cast<char*>(buf) + done;
    // A short read continues where it stopped: if 60 of 100 bytes arrive, the next pass asks for
    // 40 at pos + 60. With size 0 the loop never runs and the result is 0.
    ssize_t n = positioned ? pread(fd, p, size - done, static_cast<off_t>(pos + static_cast<int64_t>(done)))
                           : read(fd, p, size - done);
    if (n < 0 && errno == EINTR) continue;
    // ESPIPE means the descriptor has no offsets. Clearing positioned makes the retry, and the
    // rest of this call, use read() and ignore pos.
    if (n < 0 && positioned && errno == ESPIPE) {
      positioned = false;
      continue;
    }
    if (n < 0) {
      // A broken pipe ends the data like end of file, and the bytes read so far are returned. Any
      // other error is returned in place of that count.
      if (errno == EPIPE) break;
      return NegErr();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// The write loop: until size bytes, a write of 0 bytes or an error.
int64_t WriteLoop(int fd, int64_t pos, const void* buf, size_t size, bool positioned) {
  size_t done = 0;
  while (done < size) {
    const char* p = static_cast<const char*>(buf) + done;
    ssize_t n = positioned ? pwrite(fd, p, size - done, static_cast<off_t>(pos + static_cast<int64_t>(done)))
                           : write(fd, p, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && positioned && errno == ESPIPE) {
      positioned = false;
      continue;
    }
    if (n < 0) return NegErr();
    // Stopping on 0 prevents an endless loop when no progress is made; the caller sees a count
    // below size.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t rux_sync_nread(intptr_t h, int64_t pos, void* buf, size_t size) {
  return ReadLoop(static_cast<int>(h), pos, buf, size, true);
}

int64_t rux_sync_nwrite(intptr_t h, int64_t pos, const void* buf, size_t size) {
  int64_t n = WriteLoop(static_cast<int>(h), pos, buf, size, true);
  // A count below size can come only from a write that returned 0, reported here as a full disk. A
  // non-negative result is therefore always the full size.
  if (n >= 0 && static_cast<size_t>(n) < size) return -kErrDiskFull;
  return n;
}

int64_t rux_sync_sread(intptr_t h, void* buf, size_t size) {
  return ReadLoop(static_cast<int>(h), 0, buf, size, false);
}

// Returns a short count as it is, where rux_sync_nwrite turns it into an error.
int64_t rux_sync_swrite(intptr_t h, const void* buf, size_t size) {
  return WriteLoop(static_cast<int>(h), 0, buf, size, false);
}

int rux_sync_lseek(intptr_t h, int64_t distance, int method, uint64_t* out) {
  static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // method indexes kWhence, so values outside 0 to 2 are refused first.
  if (method < 0 || method > 2) return -kErrInvalidParameter;
  off_t r = lseek(static_cast<int>(h), static_cast<off_t>(distance), kWhence[method]);
  if (r < 0) return NegErr();
  // out may be null when the caller does not need the new position.
  if (out) *out = static_cast<uint64_t>(r);
  return 0;
}

int rux_sync_fstat(intptr_t h, rux_stat* out) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0) return NegErr();
  FillStat(st, out);
  return 0;
}

int rux_sync_stat(const char* path, int flags, rux_stat* out) {
  struct stat st;
  // Bit 0 of flags asks about a link itself; without it the link is followed, so FillStat never
  // sees a link.
  int rc = (flags & 1) ? lstat(path, &st) : stat(path, &st);
  if (rc != 0) return NegErr();
  FillStat(st, out);
  return 0;
}

int rux_sync_ftruncate(intptr_t h, uint64_t size) {
  return ftruncate(static_cast<int>(h), static_cast<off_t>(size)) == 0 ? 0 : NegErr();
}

int rux_sync_getfsize(intptr_t h, uint64_t* out) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0) return NegErr();
  *out = static_cast<uint64_t>(st.st_size);
  return 0;
}

int rux_sync_fsync(intptr_t h) { return fsync(static_cast<int>(h)) == 0 ? 0 : NegErr(); }
// Takes the full fsync, which also flushes the metadata fdatasync may leave out.
int rux_sync_fdatasync(intptr_t h) { return rux_sync_fsync(h); }

namespace {

// A range of a file: its end must be a file offset, never a sum that wraps.
bool ValidRange(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  // Testing offset first keeps the subtraction from wrapping. With offset 10 below the maximum, a
  // length of 10 passes and 11 fails.
  return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

}  // namespace

int rux_sync_fallocate(intptr_t h, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) return -kErrInvalidParameter;
  // Works by setting the file size to the end of the range: offset 4096 with length 8192 gives
  // 12288. ValidRange has already ensured that the sum fits a file offset.
  return rux_sync_ftruncate(h, offset + length);
}

int rux_sync_punch_hole(intptr_t h, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) return -kErrInvalidParameter;
  int fd = static_cast<int>(h);
  // A punched range reads back as zeros, and FALLOC_FL_KEEP_SIZE leaves the file size alone even
  // when the range passes the end.
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) == 0)
    return 0;
  // Only a lack of support leads to the fallback; other errors are returned.
  if (errno != EOPNOTSUPP) return NegErr();
  // A file system without holes: write the zeros.
  static const char kZeros[65536] = {};
  uint64_t fsize = 0;
  int rc = rux_sync_getfsize(h, &fsize);
  if (rc < 0) return rc;
  // The range is clipped to the file size, so writing zeros does not grow the file, matching the
  // punched case. In a file of 100000 bytes, offset 90000 with length 20000 ends at 100000. An
  // offset at or past the end writes nothing and returns 0.
  uint64_t end = offset + length < fsize ? offset + length : fsize;
  for (uint64_t at = offset; at < end;) {
    // Goes in pieces of at most 65536 bytes: 200000 bytes take three full writes and one of 3392.
    size_t n = end - at < sizeof(kZeros) ? static_cast<size_t>(end - at) : sizeof(kZeros);
    int64_t w = rux_sync_nwrite(h, static_cast<int64_t>(at), kZeros, n);
    if (w < 0) return static_cast<int>(w);
    // Advancing by n is right because rux_sync_nwrite returns either all n bytes or an error.
    at += n;
  }
  return 0;
}

// Changes nothing on the file; it only checks that the descriptor can be queried.
int rux_sync_make_sparse(intptr_t h) {
  struct stat st;
  return fstat(static_cast<int>(h), &st) == 0 ? 0 : NegErr();
}

int rux_sync_rename(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : NegErr(); }
int rux_sync_unlink(const char* path) { return unlink(path) == 0 ? 0 : NegErr(); }
// The mode argument is ignored: directories are created with 0777 less the umask.
int rux_sync_mkdir(const char* path, int) { return mkdir(path, 0777) == 0 ? 0 : NegErr(); }
int rux_sync_rmdir(const char* path) { return rmdir(path) == 0 ? 0 : NegErr(); }
intptr_t rux_stdin_fd(void) { return 0; }
intptr_t rux_stdout_fd(void) { return 1; }
intptr_t rux_stderr_fd(void) { return 2; }

// ---- Directory listing ----

int rux_dirent_first(const char* path, int, rux_dirent** out) {
  // O_DIRECTORY makes the open fail if the path names something other than a directory.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NegErr();
  // On success the stream owns fd, and closedir() closes it; until then a failure has to close fd
  // directly.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = NegErr();
    close(fd);
    return err;
  }
  auto* d = static_cast<rux_dirent*>(__rux_malloc(nullptr, RUX_HERE, 0, sizeof(rux_dirent)));
  if (!d) {
    closedir(dir);
    return -8;
  }
  // rux_dirent_next starts by freeing d->name, so the name must be null before the first call.
  memset(d, 0, sizeof(*d));
  d->dir = dir;
  d->dirfd = fd;
  struct stat st;
  if (fstat(fd, &st) == 0) d->volume = static_cast<uint32_t>(st.st_dev);
  // Loads the first entry, so the caller reads the record before calling rux_dirent_next. A result
  // of 0 means no entries, yet *out is still set and must go to rux_dirent_close.
  int rc = rux_dirent_next(d);
  if (rc < 0) {
    rux_dirent_close(d);
    return rc;
  }
  *out = d;
  return rc;
}

// Returns 1 with the record filled, 0 at the end, or a negative error. The previous name is freed
// on entry, so a caller that wants to keep it must copy it first.
int rux_dirent_next(rux_dirent* d) {
  __rux_free(d->name);
  // Cleared so that rux_dirent_close does not free the same name again when this call ends without
  // a new entry.
  d->name = nullptr;
  for (;;) {
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared on each pass because a skipped entry can leave ENOENT behind.
    errno = 0;
    struct dirent* e = readdir(static_cast<DIR*>(d->dir));
    if (!e) return errno ? NegErr() : 0;
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    // Looked up relative to the open directory, so a change of working directory does not matter.
    // AT_SYMLINK_NOFOLLOW reports a link as a link, even when its target is gone.
    if (fstatat(d->dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the directory was read
      return NegErr();
    }
    rux_stat s;
    FillStat(st, &s);
    d->name = __rux_strdup(nullptr, RUX_HERE, 0, e->d_name);
    if (!d->name) return -8;
    d->mode = s.mode;
    d->reparse_tag = static_cast<uint32_t>(s.reparse_tag);
    d->file_id = st.st_ino;
    d->size = s.size;
    d->allocation = s.allocation;
    d->attributes = s.attributes;
    d->modified = s.modified;
    d->changed = s.changed;
    return 1;
  }
}

void rux_dirent_close(rux_dirent* d) {
  if (!d) return;
  // Also closes d->dirfd, which belongs to the stream, so it must not be closed separately.
  closedir(static_cast<DIR*>(d->dir));
  __rux_free(d->name);
  __rux_free(d);
}
