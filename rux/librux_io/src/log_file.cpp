// The log file: plain, gzip (".gz") or zstd (".zst"), behind a lock file,
// written by the logger's writer thread through ruxi_log_ops; rotation by
// size or on request into numbered files; repair of a cut-off last block.
//
// Map: 1. state and helpers  2. rotation  3. compressed blocks and repair
//      4. the operations  5. interface  6. rotation-setting parsers
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <string>

#include "completion_port.h"
#include "log_internal.h"
#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/log_file.h"
#include "rux_io/malloc.h"
#include "rux_io/sync_io.h"
#include "thread.h"

// ---- 1. State and helpers ----

namespace {

// The kind follows from the path's suffix and fixes the write path: plain text goes at a tracked
// offset, while the other two append self-contained blocks that can be checked and repaired one by
// one.
enum class Kind { kPlain, kGzip, kZstd };

// Rotated files carry the indexes 0 to 99 at most, because the log being written counts as one of
// the files kept.
constexpr int kMaxFiles = 100;
// Only the last 1 MiB of an existing file is searched for its final block. A block that starts
// earlier is not found, and the file is then rotated away instead of repaired.
constexpr size_t kTailMax = 0x100000;
// The most text one block may decode to, 2 MiB. A bigger one counts as unusable, which bounds the
// memory a damaged or foreign file can claim at start.
constexpr size_t kDecodeMax = 0x200000;
// Rotation goes through all four suffixes, not just the current one, so logs left from a run with
// another format move along in the same numbering. The empty suffix covers paths without a known
// ending.
const char* const kSuffixes[4] = {".gz", ".zst", ".log", ""};

// The context is embedded and its file pointer leads back here, which is how the operations find
// their file. The descriptors belong to this object and -1 means closed. Limit and file count are
// atomic because client threads set them while the writer thread reads them.
struct LogFile {
  ruxi_log_ctx ctx;
  Kind kind;
  std::string path, base;
  int lock_fd = -1;
  int fd = -1;
  std::atomic<uint64_t> size{0};   // bytes on disk so far
  std::atomic<uint64_t> limit{0};  // 0: no rotation by size
  // Counts the live log plus its numbered files: 5 means the log itself and the indexes 0 to 3.
  std::atomic<int> file_num{kMaxFiles};
  // The signal handler's wake-up: sem_post is async-signal-safe, a
  // condition broadcast is not, so a small thread relays it.
  sem_t wake;
  pthread_t waker;
  std::atomic<bool> waker_stop{false};
};

std::atomic<LogFile*> g_file{nullptr};

// An error report on standard error: time stamp, ": ERROR (", place, "): ".
void Report(const char* where, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes to standard error without going through the logger, so it works before a context is
// attached and never waits for the logger lock or a free buffer.
void Report(const char* where, const char* fmt, ...) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%d-%m-%y %H:%M:%S", &tm);
  fprintf(stderr, "%s.%03ld : ERROR (%s): ", stamp, ts.tv_nsec / 1000000, where);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}
// This has to be a macro so that RUX_HERE expands at the caller and names the caller's place.
#define REPORT(...) Report(RUX_HERE, __VA_ARGS__)

const char* SysText(int err) { return strerror(err); }

bool IsFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Strips one known suffix only: "app.log.gz" gives "app.log". A dot inside a directory name, as in
// "/a.b/app", or an unknown ending such as ".txt" leaves the path whole, and the number is then
// appended to all of it.
std::string BaseOf(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  std::string suffix = path.substr(dot);
  if (suffix == ".gz" || suffix == ".zst" || suffix == ".log") return path.substr(0, dot);
  return path;
}

// The number goes before the suffix, as in "app.3.gz". RotatedOld puts it last, as in "app.gz.3",
// and rotation and deletion handle both forms. With an empty suffix the two names are the same.
std::string Rotated(const std::string& base, int n, const char* suffix) {
  return base + "." + std::to_string(n) + suffix;
}
std::string RotatedOld(const std::string& base, int n, const char* suffix) {
  return base + suffix + "." + std::to_string(n);
}

// UINT64_MAX stands for failure, and *err is set only in that case.
uint64_t FileSize(int fd, int* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    return UINT64_MAX;
  }
  return static_cast<uint64_t>(st.st_size);
}

// ---- 2. Rotation ----

bool DeleteIndex(const std::string& base, int n) {
  // Missing files and a negative index count as success. The index is negative when only one file
  // is kept, since Rotate then asks for file_num - 2 = -1.
  bool ok = true;
  if (n < 0) return ok;
  for (const char* s : kSuffixes)
    for (const std::string& p : {Rotated(base, n, s), RotatedOld(base, n, s)})
      if (IsFile(p) && unlink(p.c_str()) != 0) ok = false;
  return ok;
}

// A missing source counts as success, so gaps in the numbering do not stop a rotation. The error
// number is saved first because logging may change errno.
bool RenameLog(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return true;
  int err = errno;
  rux_log(0, "failed to rename log file %s -> %s : %d (%s)", from.c_str(), to.c_str(),
          static_cast<int>(ruxi_win_error_from_errno(err, 0)), SysText(err));
  return false;
}

bool AppendEmptyBlock(LogFile* f, int fd);

// Makes room at the top, then shifts every index up by one and moves the live log to 0. With 5
// files, 3 and 4 are deleted, 2 becomes 3, 1 becomes 2, 0 becomes 1 and the log becomes 0. It
// works on names only: the caller must open the path again, since an open descriptor still refers
// to the moved file.
void Rotate(LogFile* f) {
  // An empty compressed file is no valid .gz or .zst: it leaves with one
  // empty block, so every rotated file reads back with the standard tools.
  struct stat st;
  if (f->kind != Kind::kPlain && stat(f->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    // Opened by name, because f->fd may already be closed here, as it is when ForceRotate calls.
    // If the open fails, the rotation goes on without the block.
    int fd = open(f->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      AppendEmptyBlock(f, fd);
      close(fd);
    }
  }
  int n_files = f->file_num.load();
  // If an old file cannot be deleted, no name is changed at all. The caller then reopens the same
  // path and goes on at its end.
  bool deleted = DeleteIndex(f->base, n_files - 2) && DeleteIndex(f->base, n_files - 1);
  if (deleted) {
    for (const char* s : kSuffixes) {
      bool ok = true;
      // The order runs from the highest index down, so each target name has just been vacated.
      // Going upwards would overwrite the next older log. The first failed rename ends the
      // shifting, so the live log is not moved onto a file still in place.
      for (int n = n_files - 3; n >= 0 && ok; --n)
        ok = RenameLog(Rotated(f->base, n, s), Rotated(f->base, n + 1, s)) &&
             RenameLog(RotatedOld(f->base, n, s), RotatedOld(f->base, n + 1, s));
      if (ok && n_files >= 2) ok = RenameLog(f->base + s, Rotated(f->base, 0, s));
      if (!ok) break;
    }
    // Keeping one file: it starts again rather than growing without bound.
    if (n_files == 1) unlink(f->path.c_str());
  }
  // Cleared even when renaming failed, so one request leads to one attempt and not to a retry on
  // each pass of the writer.
  f->ctx.rotate_requested = 0;
}

// ---- 3. Compressed blocks and repair ----

// Appends one complete gzip member or zstd frame holding text at the end
// of the file; false with a message on standard error.
bool WriteBlock(LogFile* f, const char* text, size_t len) {
  // The duplicate made below shares this file offset, so the seek also decides where the gzip
  // member lands.
  if (lseek(f->fd, 0, SEEK_END) < 0) {
    REPORT("failed to seek to the end of file - %s\n", SysText(errno));
    return false;
  }
  if (f->kind == Kind::kGzip) {
    // gzclose closes the descriptor it was given. Handing it a duplicate keeps f->fd open for the
    // next block.
    int dup_fd = dup(f->fd);
    if (dup_fd < 0) {
      REPORT("failed to duplicate file descriptor %s\n", SysText(errno));
      return false;
    }
    // Level 5 matters beyond speed: zlib then writes 0 into the header's extra-flags byte, and
    // LastBlock looks for that 0. Level 1 or 9 would write another value, and the tail check would
    // no longer recognise these blocks.
    gzFile gz = gzdopen(dup_fd, "w5");
    if (!gz) {
      close(dup_fd);
      REPORT("failed to open zip stream\n");
      return false;
    }
    size_t done = 0;
    while (done < len) {
      // gzwrite takes an unsigned length but returns an int, so pieces are capped at 1 GiB to keep
      // the returned count positive.
      unsigned chunk = static_cast<unsigned>(len - done > 0x40000000 ? 0x40000000 : len - done);
      int n = gzwrite(gz, text + done, chunk);
      if (n <= 0) {
        int errnum = 0;
        const char* msg = gzerror(gz, &errnum);
        REPORT("z_write failed - %d, %s\n", errnum, errnum == Z_MEM_ERROR ? "out of memory" : msg);
        gzclearerr(gz);
        // Leaves the loop rather than the function, because gzclose must still run to free the
        // stream and the duplicate descriptor. The short count makes the block fail after that.
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Buffered data and the trailer are written here, so a full disk may show up only at this
    // call.
    int rc = gzclose(gz);
    if (rc != Z_OK) {
      if (rc == Z_ERRNO)
        REPORT("failed to close compressed log file %s: %s\n", f->path.c_str(), SysText(errno));
      else
        REPORT("failed to close compressed log file %s: %d\n", f->path.c_str(), rc);
      return false;
    }
    if (done < len) return false;
  } else {
    size_t bound = ZSTD_compressBound(len);
    auto* out = static_cast<char*>(__rux_malloc(nullptr, RUX_HERE, 0, bound));
    if (!out) {
      REPORT("z_write failed - %d, %s\n", -1, "out of memory");
      return false;
    }
    // The one-shot call stores the text length in the frame header. DecodeBlock depends on it and
    // rejects a frame of unknown length.
    size_t n = ZSTD_compress(out, bound, text, len, 3);
    if (ZSTD_isError(n)) {
      REPORT("z_write failed - %d, ZSTD_compress : %s \n", -1, ZSTD_getErrorName(n));
      __rux_free(out);
      return false;
    }
    int64_t w = rux_sync_swrite(f->fd, out, n);
    __rux_free(out);
    if (w != static_cast<int64_t>(n)) {
      REPORT("z_write failed - %d, write %d bytes failed\n", -1, static_cast<int>(n));
      return false;
    }
  }
  int err = 0;
  // The size is read back from the file, since what a block takes on disk is not known from the
  // text length. Rotation by size therefore compares compressed bytes with the limit.
  uint64_t size = FileSize(f->fd, &err);
  if (size == UINT64_MAX) {
    REPORT("failed to get file size %s\n", SysText(err));
    return false;
  }
  f->size.store(size);
  return true;
}

// One gzip member or zstd frame of no text, appended to fd.
bool AppendEmptyBlock(LogFile* f, int fd) {
  unsigned char out[64];
  size_t n = 0;
  if (f->kind == Kind::kGzip) {
    z_stream zs{};
    // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one. An empty
    // member takes 20 bytes, well inside the 64-byte buffer.
    if (deflateInit2(&zs, 5, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    zs.next_out = out;
    zs.avail_out = sizeof(out);
    int rc = deflate(&zs, Z_FINISH);
    n = sizeof(out) - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return false;
  } else {
    n = ZSTD_compress(out, sizeof(out), "", 0, 3);
    if (ZSTD_isError(n)) return false;
  }
  return rux_sync_swrite(fd, out, n) == static_cast<int64_t>(n);
}

bool WriteLine(LogFile* f, const std::string& s) { return WriteBlock(f, s.data(), s.size()); }

// Sets both the file offset and the recorded size, which the rotation limit is compared with. Each
// compressed open that succeeds without writing a block ends here.
bool StartAtEnd(LogFile* f) {
  int err = 0;
  uint64_t size = FileSize(f->fd, &err);
  if (size == UINT64_MAX) {
    REPORT("failed to get file size - %s\n", SysText(err));
    return false;
  }
  if (lseek(f->fd, 0, SEEK_END) < 0) {
    REPORT("failed to seek to the end of file - %s\n", SysText(errno));
    return false;
  }
  f->size.store(size);
  return true;
}

// Cuts the file and then appends a block that says so, so the result is never an empty compressed
// file when it succeeds.
bool Truncate(LogFile* f, uint64_t at) {
  REPORT("truncate log at %llu\n", static_cast<unsigned long long>(at));
  if (ftruncate(f->fd, static_cast<off_t>(at)) != 0) {
    REPORT("ftruncate failed - %s\n", SysText(errno));
    return false;
  }
  if (!StartAtEnd(f)) {
    REPORT("failed to open log by fd\n");
    return false;
  }
  char line[96];
  snprintf(line, sizeof(line), "\n\n------ truncated log at %llu ------\n\n", static_cast<unsigned long long>(at));
  return WriteLine(f, line);
}

// The start of the last block within tail (scanning backwards), or -1.
ssize_t LastBlock(Kind kind, const unsigned char* tail, size_t n) {
  if (kind == Kind::kGzip) {
    if (n < 10) return -1;
    // Looks for the ten-byte gzip header from the end towards the start, so the first match is the
    // latest block. Flags and extra flags must be 0, which holds for members written by WriteBlock
    // and AppendEmptyBlock.
    for (ssize_t i = static_cast<ssize_t>(n) - 10; i >= 0; --i) {
      const unsigned char* p = tail + i;
      if (p[0] == 0x1F && p[1] == 0x8B && p[2] == 8 && p[3] == 0 && p[8] == 0 && p[9] < 0x20) return i;
    }
    return -1;
  }
  if (n < 4) return -1;
  for (ssize_t i = static_cast<ssize_t>(n) - 4; i >= 0; --i) {
    const unsigned char* p = tail + i;
    if (p[0] == 0x28 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD) return i;
  }
  return -1;
}

// Decodes the block; true when it is whole. text gets what came out; a
// reason 2 failure sets *unusable.
bool DecodeBlock(Kind kind, const unsigned char* blk, size_t n, std::string& text, bool* unusable) {
  if (kind == Kind::kGzip) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
      REPORT("failed to open log file for read\n");
      *unusable = true;
      return false;
    }
    // One byte more than the limit lets an oversized block show itself: if that extra byte gets
    // filled, the text is longer than kDecodeMax. With exactly the limit, a full buffer would be
    // ambiguous.
    text.resize(kDecodeMax + 1);
    zs.next_in = const_cast<unsigned char*>(blk);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<unsigned char*>(text.data());
    zs.avail_out = static_cast<uInt>(text.size());
    int rc = inflate(&zs, Z_FINISH);
    size_t got = zs.total_out;
    // Input left over after the member means that something else follows the last header, so the
    // block does not count as whole.
    bool at_eof = zs.avail_in == 0;
    inflateEnd(&zs);
    text.resize(got);
    if (got > kDecodeMax) {
      *unusable = true;
      return false;
    }
    uint32_t want_crc = 0, want_len = 0;
    if (n >= 8) {
      // A gzip member ends with the CRC and then the length of its text, four bytes each. They are
      // compared with what was really decoded, which also covers a member that was cut short.
      memcpy(&want_crc, blk + n - 8, 4);
      memcpy(&want_len, blk + n - 4, 4);
    }
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(got)));
    bool whole = rc == Z_STREAM_END && at_eof && got == want_len && crc == want_crc;
    if (!whole)
      fprintf(stderr, "REC err %d, eof %d, len %d/%u, crc %x/%x\n", rc, at_eof ? 1 : 0, static_cast<int>(got),
              want_len, crc, want_crc);
    return whole;
  }
  unsigned long long content = ZSTD_getFrameContentSize(blk, n);
  // The declared length is checked before it sizes the buffer. A block without one, or with too
  // much, is unusable and not repairable, so the file gets rotated away.
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > kDecodeMax) {
    *unusable = true;
    return false;
  }
  text.resize(content);
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_inBuffer in{blk, n, 0};
  ZSTD_outBuffer out{text.data(), text.size(), 0};
  while (in.pos < in.size && out.pos < out.size) {
    size_t rc = ZSTD_decompressStream(ds, &out, &in);
    // Running out of input while the frame still expects more means it was cut off. What came out
    // up to then stays in text for the repair.
    if (ZSTD_isError(rc) || (rc != 0 && in.pos == in.size)) break;
    if (rc == 0) break;
  }
  ZSTD_freeDStream(ds);
  bool whole = out.pos == content;
  if (!whole) fprintf(stderr, "REC len %d/%d\n", static_cast<int>(out.pos), static_cast<int>(content));
  text.resize(out.pos);
  return whole;
}

// Checks the last block of an existing file of size s; 0, or the reason
// (1-5) the file has to be rotated away.
int CheckTail(LogFile* f, uint64_t s) {
  // A gzip header and trailer alone take 18 bytes, so a file of that size or less holds no
  // complete member. The 20-byte empty member from rotation passes. Shorter files, empty ones
  // included, are cut to 0 and started with a note.
  uint64_t small = f->kind == Kind::kGzip ? 18 : 5;
  if (s <= small) return Truncate(f, 0) ? 0 : 4;
  uint64_t from = s > kTailMax ? s - kTailMax : 0;
  std::string tail(static_cast<size_t>(s - from), '\0');
  int64_t got = rux_sync_nread(f->fd, static_cast<int64_t>(from), tail.data(), tail.size());
  if (got < 0) {
    REPORT("can't read tail of log - %s\n", "read failed");
    return 1;
  }
  tail.resize(static_cast<size_t>(got));
  auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  ssize_t at = LastBlock(f->kind, bytes, tail.size());
  if (at < 0) {
    REPORT(f->kind == Kind::kGzip ? "Unable to find gzip header in log's tail\n" : "Unable find zstd header in log's tail\n");
    return 1;
  }
  std::string text;
  bool unusable = false;
  bool whole = DecodeBlock(f->kind, bytes + at, tail.size() - static_cast<size_t>(at), text, &unusable);
  if (unusable) return 2;
  if (whole) return StartAtEnd(f) ? 0 : 3;
  // Turns the offset within the tail into one within the file. For a 3 MiB file the tail starts at
  // 0x200000, so a block found at 0x64 starts at 0x200064.
  uint64_t block_start = from + static_cast<uint64_t>(at);
  if (ftruncate(f->fd, static_cast<off_t>(block_start)) != 0) {
    REPORT("ftruncate failed - %s\n", SysText(errno));
    return 4;
  }
  f->size.store(block_start);
  // The damaged block is already cut off, so the recovered text is written again as a new,
  // complete block behind a heading. If nothing could be decoded, the cut alone is the repair.
  if (!text.empty()) {
    char head[128];
    snprintf(head, sizeof(head), "\n\n------ fixing last compressed log record (%d non-compressed bytes follow) ------\n\n",
             static_cast<int>(text.size()));
    if (!WriteLine(f, head + text)) return 5;
    char end[192];
    snprintf(end, sizeof(end),
             "\n\n------ end of restored compressed log record (file size at %llu). warning: log may be incomplete! ------\n\n",
             static_cast<unsigned long long>(f->size.load()));
    if (!WriteLine(f, end)) return 5;
  }
  return StartAtEnd(f) ? 0 : 5;
}

// ---- 4. The operations ----

bool TakeLock(LogFile* f) {
  if (f->lock_fd >= 0) return true;
  std::string lck = f->path + ".lck";
  int fd = open(lck.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  // Zeroed because an open-file-description lock requires l_pid to be 0, and a zero start and
  // length cover the whole file. Such a lock also conflicts with a second open in the same
  // process.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    f->lock_fd = fd;
    return true;
  }
  int err = errno;
  if (fd >= 0) close(fd);
  // Another process holds it: the sharing violation Windows would answer.
  int win = (err == EAGAIN || err == EACCES) ? 32 : static_cast<int>(ruxi_win_error_from_errno(err, 0));
  rux_log(0, "failed to lock log file: %d (%s)", win, SysText(err));
  return false;
}

bool OpenPlain(LogFile* f) {
  if (!TakeLock(f)) return false;
  intptr_t h = -1;
  int rc = rux_sync_open(f->path.c_str(), RUX_O_WRONLY | RUX_O_CREAT, 0666, &h);
  if (rc < 0) {
    rux_log(0, "failed to open log file %s : %s", f->path.c_str(), SysText(errno));
    return false;
  }
  uint64_t end = 0;
  rc = rux_sync_lseek(h, 0, 2, &end);
  if (rc < 0) {
    rux_log(0, "seek failed on log file %s : %s", f->path.c_str(), SysText(errno));
    rux_sync_close(h);
    return false;
  }
  f->fd = static_cast<int>(h);
  // This is also the offset of the next write, since OpWrite passes the size as the position for
  // plain files.
  f->size.store(end);
  return true;
}

// Opens P anew after a rotation, creating it when missing, and continues at
// its end. No tail check: when the rotation could not move a damaged file
// away, checking it again would only rotate again, without end.
bool ReopenCompressed(LogFile* f) {
  if (!TakeLock(f)) return false;
  int fd = open(f->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    REPORT("Unable open file %s - %s\n", f->path.c_str(), SysText(errno));
    return false;
  }
  f->fd = fd;
  if (!StartAtEnd(f)) {
    close(fd);
    f->fd = -1;
    return false;
  }
  return true;
}

// A damaged compressed file goes to the rotated names; a new one starts.
bool ForceRotate(LogFile* f, int reason) {
  close(f->fd);
  f->fd = -1;
  Rotate(f);
  if (!ReopenCompressed(f)) return false;
  char line[96];
  if (f->kind == Kind::kGzip)
    snprintf(line, sizeof(line), "------ gzlog file forcefully rotated on error (reason %d, err %d) ------\n\n", reason, -1);
  else
    snprintf(line, sizeof(line), "------ zstdlog file forcefully rotated on error (reason %d) ------\n\n", reason);
  // The note is best effort: the new file is open by now, so a failed write here does not fail the
  // rotation.
  WriteLine(f, line);
  return true;
}

bool OpenCompressed(LogFile* f) {
  if (!TakeLock(f)) return false;
  int fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The path is new, but a log with the same base and another suffix may exist, for example
    // "app.log" when "app.gz" is opened. It is rotated to "app.0.log" first, so the numbering
    // keeps its order across a change of format.
    for (const char* s : kSuffixes)
      if (f->base + s != f->path && IsFile(f->base + s)) {
        Rotate(f);
        break;
      }
    fd = open(f->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      REPORT("failed to open log file %s : %s\n", f->path.c_str(), SysText(errno));
      return false;
    }
    f->fd = fd;
    if (!StartAtEnd(f)) {
      REPORT("failed to open log file by fd\n");
      return false;
    }
    return true;
  }
  if (fd < 0) {
    REPORT("failed to open log file %s : %s\n", f->path.c_str(), SysText(errno));
    return false;
  }
  f->fd = fd;
  int err = 0;
  uint64_t s = FileSize(fd, &err);
  if (s == UINT64_MAX) {
    REPORT("can't stat file %s - %s\n", f->path.c_str(), SysText(err));
    return false;
  }
  int reason = CheckTail(f, s);
  if (reason == 0) return true;
  return ForceRotate(f, reason);
}

bool OpenLog(LogFile* f) { return f->kind == Kind::kPlain ? OpenPlain(f) : OpenCompressed(f); }

void CloseLog(LogFile* f) {
  if (f->fd < 0) return;
  if (close(f->fd) != 0) rux_log(0, "failed to close log file %s : %s", f->path.c_str(), SysText(errno));
  f->fd = -1;
}

LogFile* FileOf(ruxi_log_ctx* ctx) { return static_cast<LogFile*>(ctx->file); }

void OpWrite(ruxi_log_ctx* ctx, ruxi_log_buf* buf) {
  LogFile* f = FileOf(ctx);
  RUX_BUG_ON(buf->full <= 0 || static_cast<uint32_t>(buf->full) > kRuxiLogBufSize);
  size_t len = static_cast<size_t>(buf->full);
  if (f->kind == Kind::kPlain) {
    if (f->fd < 0) return;
    int64_t n = rux_sync_nwrite(f->fd, static_cast<int64_t>(f->size.load()), buf->text, len);
    if (n < 0) {
      fprintf(stderr, "failed to write %d bytes to %s : %s\n", static_cast<int>(len), f->path.c_str(),
              SysText(errno));
      fflush(stderr);
      return;
    }
    // Only the bytes really written count, so after a short write the next buffer follows directly
    // behind them.
    f->size.fetch_add(static_cast<uint64_t>(n));
    return;
  }
  // A closed compressed file is opened with the full tail check, so a block is not appended behind
  // a damaged one.
  if (f->fd < 0 && !OpenCompressed(f)) return;
  WriteBlock(f, buf->text, len);
}

void OpRotate(ruxi_log_ctx* ctx) {
  LogFile* f = FileOf(ctx);
  uint64_t limit = f->limit.load();
  if (!ctx->rotate_requested && !(limit != 0 && f->size.load() >= limit)) return;
  Rotate(f);
  // The old descriptor is kept until the new file is open. If opening fails, writing goes on
  // through it, into the renamed file if the rename worked, and size still describes that file.
  int old = f->fd;
  f->fd = -1;
  bool ok = f->kind == Kind::kPlain ? OpenPlain(f) : ReopenCompressed(f);
  if (!ok) {
    f->fd = old;  // keep writing where we were
    return;
  }
  if (old >= 0 && close(old) != 0) rux_log(0, "failed to close log file %s : %s", f->path.c_str(), SysText(errno));
}

void OpClose(ruxi_log_ctx* ctx) { CloseLog(FileOf(ctx)); }

void StopWaker(LogFile* f) {
  // The exchange lets only the first call post and join, as joining a thread twice is undefined.
  // The logger lock must not be held here, because the waker may need it before it can see the
  // flag.
  if (f->waker_stop.exchange(true)) return;
  sem_post(&f->wake);
  pthread_join(f->waker, nullptr);
}

void OpUnlock(ruxi_log_ctx* ctx) {
  LogFile* f = FileOf(ctx);
  StopWaker(f);
  if (f->lock_fd < 0) return;
  // The name goes while the lock is still held. Closing first would let another process lock the
  // file and then lose its name to this unlink.
  unlink((f->path + ".lck").c_str());
  close(f->lock_fd);
  f->lock_fd = -1;
}

const ruxi_log_ops kOps = {OpWrite, OpRotate, OpClose, OpUnlock};

void* Waker(void* arg) {
  auto* f = static_cast<LogFile*>(arg);
  for (;;) {
    while (sem_wait(&f->wake) != 0 && errno == EINTR) {
    }
    if (f->waker_stop.load()) return nullptr;
    // Taking the lock keeps the broadcast from falling between a waiter's check of its condition
    // and its wait, where it would be lost.
    ruxi_log_lock();
    pthread_cond_broadcast(&f->ctx.cond);
    ruxi_log_unlock();
  }
}

// A file stays in g_file after its logger stopped, so the setters check that its context is the
// attached one before they touch it.
bool Usable(LogFile* f) { return f && ruxi_log_ctx_get() == &f->ctx && !f->ctx.stopping; }

// The previous log, kept reachable until the next one replaces it.
LogFile* g_previous = nullptr;

}  // namespace

// ---- 5. Interface ----

extern "C" {

RUX_API int rux_set_logfile(const char* path) {
  RUX_BUG_ON(ruxi_log_ctx_get() != nullptr);
  size_t len = strlen(path);
  Kind kind = Kind::kPlain;
  if (len > 3 && !strcmp(path + len - 3, ".gz")) kind = Kind::kGzip;
  if (len > 4 && !strcmp(path + len - 4, ".zst")) {
    kind = Kind::kZstd;
    // Compresses one byte to confirm that the library's frames start with the four magic bytes
    // LastBlock searches for. Without them the tail check could not find a block.
    unsigned char one = 'x', out[64];
    size_t n = ZSTD_compress(out, sizeof(out), &one, 1, 3);
    RUX_BUG_ON(ZSTD_isError(n) || n < 4 || memcmp(out, "\x28\xB5\x2F\xFD", 4) != 0);
  }
  if (g_previous) {
    sem_destroy(&g_previous->wake);
    delete g_previous;
    g_previous = nullptr;
  }
  auto* f = new LogFile();
  f->kind = kind;
  f->path = path;
  f->base = BaseOf(path);
  f->ctx.ops = &kOps;
  f->ctx.file = f;
  f->ctx.write_idx = -1;
  if (!OpenLog(f)) {
    REPORT("Can't initialize log subsystem.\n");
    // The waker and the semaphore do not exist yet, so the failure path releases the descriptors
    // itself instead of calling OpUnlock.
    if (f->fd >= 0) close(f->fd);
    if (f->lock_fd >= 0) {
      unlink((f->path + ".lck").c_str());
      close(f->lock_fd);
    }
    delete f;
    return RUX_ERR_IO;
  }
  // Set only after opening, so a rotation during the open still works with 100 files and deletes
  // just the indexes 98 and 99.
  f->file_num.store(5);
  sem_init(&f->wake, 0, 0);
  RUX_BUG_ON(ruxi_thread_create(&f->waker, 0, Waker, f) != 0);
  // Published after the semaphore is ready, because from here on the signal handler can find the
  // file and post to it.
  g_file.store(f);
  g_previous = f;
  ruxi_log_attach(&f->ctx);
  return 0;
}

RUX_API void rux_set_logrotate_size(uint64_t bytes) {
  LogFile* f = g_file.load();
  if (!Usable(f)) return;
  RUX_TRACE(7, "%llu", static_cast<unsigned long long>(bytes));
  f->limit.store(bytes);
}

RUX_API void rux_set_logrotate_filenum(unsigned files) {
  LogFile* f = g_file.load();
  if (!Usable(f)) return;
  RUX_TRACE(7, "%u", files);
  int n = files == 0 ? 1 : files > kMaxFiles ? kMaxFiles : static_cast<int>(files);
  f->file_num.store(n);
  // Files beyond the new count go at once, since Rotate deletes only the top two indexes. With 3
  // files the log, 0 and 1 stay, and everything from 2 up is removed.
  for (int i = n - 1; i <= kMaxFiles; ++i) DeleteIndex(f->base, i);
}

// Async-signal-safe: atomic loads and stores and sem_post only.
RUX_API void rux_ext_logrotate_sighandler(void) {
  LogFile* f = g_file.load();
  if (!f || f->ctx.stopping || f->waker_stop.load()) return;
  // The request is stored before the post, so the writer finds it set once the waker's broadcast
  // arrives.
  f->ctx.rotate_requested = 1;
  sem_post(&f->wake);
}

// ---- 6. Rotation-setting parsers ----

namespace {

// strtoul and strtoull take "-1" as the largest value: a leading minus (after
// the white space they skip) is no number here.
bool Negative(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  return *text == '-';
}

}  // namespace

// Returns the size in units of 1024 to the power of unit. A bare number is taken as already in
// that unit, so "10G" with unit 2 gives 10240 and "10" gives 10. Errors return 0, which a caller
// can't tell from a real "0".
RUX_API uint64_t parse_diskspace(const char* text, unsigned unit) {
  RUX_BUG_ON(unit > 4);
  if (Negative(text)) {
    fprintf(stderr, "Invalid space: %s\n", text);
    return 0;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno == ERANGE) {
    fprintf(stderr, "strtoul() failed: %s\n", strerror(errno));
    return 0;
  }
  if (end == text) {
    fprintf(stderr, "Invalid space: %s\n", text);
    return 0;
  }
  int shift = 0;
  if (*end) {
    static const char kLetters[] = "KMGT";
    const char* at = strchr(kLetters, *end >= 'a' ? *end - 32 : *end);
    int power = at && *at ? static_cast<int>(at - kLetters) + 1 : 0;
    // The suffix must be one letter and larger than the unit. With unit 2, "M" and "K" are
    // refused, and with unit 4 no suffix is accepted.
    if (!power || end[1] != 0 || power <= static_cast<int>(unit)) {
      fprintf(stderr, "Invalid space suffix: %s\n", end);
      return 0;
    }
    shift = 10 * (power - static_cast<int>(unit));
  }
  // Checks that no set bit is shifted out: with a shift of 10, values from 2 to the power of 54
  // fail. The test for 0 comes first because shifting a 64-bit value by 64 is undefined.
  if (shift && (v >> (64 - shift)) != 0) {
    fprintf(stderr, "strtoul() failed: %s\n", strerror(ERANGE));
    return 0;
  }
  return v << shift;
}

// Reads "<files>x<size>": "5x100M" gives 5 files and 104857600 bytes. The file count is stored
// before the rest is checked, so on -1 the outputs may already have changed.
RUX_API int parse_logrotate_diskspace(const char* text, int* files, uint64_t* size) {
  if (Negative(text)) {
    fprintf(stderr, "Invalid number of rotated files.");
    return -1;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long n = strtoul(text, &end, 10);
  if (errno == ERANGE || n > INT_MAX) {
    fprintf(stderr, "strtoul() failed: %s\n", strerror(ERANGE));
    return -1;
  }
  if (end == text) {
    fprintf(stderr, "Invalid number of rotated files.");
    return -1;
  }
  *files = static_cast<int>(n);
  if (*end != 'x') {
    fprintf(stderr, "Invalid delimeter.");
    return -1;
  }
  *size = parse_diskspace(end + 1, 0);
  // A size of 0 counts as failure, whether it was written as 0 or could not be parsed.
  return *size == 0 ? -1 : 0;
}

}  // extern "C"
