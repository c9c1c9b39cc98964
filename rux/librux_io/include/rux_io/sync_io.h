/* Blocking file-system calls: POSIX-shaped, UTF-8 paths, results 0, a byte
 * count, or a negated Windows error number. Any thread (a coroutine reaches
 * them through the "co_io" pool). Handles are descriptors (intptr_t). */
#ifndef RUX_IO_SYNC_IO_H
#define RUX_IO_SYNC_IO_H

#include <pthread.h>

#include "rux_io/base.h"
#include "rux_io/loop.h"

RUX_BEGIN_DECLS

/* Open flags (the C run-time library's values). */
#define RUX_O_RDONLY 0x0000
#define RUX_O_WRONLY 0x0001
#define RUX_O_RDWR 0x0002
#define RUX_O_RANDOM 0x0010
#define RUX_O_SEQUENTIAL 0x0020
#define RUX_O_TEMPORARY 0x0040
#define RUX_O_CREAT 0x0100
#define RUX_O_TRUNC 0x0200
#define RUX_O_EXCL 0x0400
#define RUX_O_SHORT_LIVED 0x1000
#define RUX_O_BINARY 0x8000
#define RUX_O_WRITE_THROUGH 0x40000000

typedef struct rux_stat {
  uint32_t mode;      /* 0xA000 link, 0x4000 directory, 0x8000 other */
  uint32_t links;
  uint64_t reserved;
  uint64_t device;    /* the file system's identifier */
  uint64_t reparse_tag;
  uint64_t file_index;
  uint64_t size;      /* 0 for directories and links */
  uint64_t allocation;
  uint32_t attributes; /* Windows file attributes */
  uint64_t modified;  /* ns since 1970; a time before 1970 is 0, one past */
  uint64_t changed;   /* the field's range (about 2554) UINT64_MAX */
} rux_stat;

typedef struct rux_statvfs {
  uint64_t bsize, frsize, blocks, bfree, bavail; /* in 4096-byte blocks */
  uint64_t unused[6];
} rux_statvfs;

/* Opens path with RUX_O_ flags; mode's owner-write bit (after the umask)
 * decides read-only creation. 0 and *out, or the error: -87 for bad flags
 * (a bit that is no RUX_O_ flag, both access bits, RANDOM with SEQUENTIAL). */
RUX_API int rux_sync_open(const char *path, int flags, int mode, intptr_t *out);
/* Opens path relative to the folder descriptor dir (AT_FDCWD, -100: the
 * current folder; an absolute path ignores dir) with RUX_O_ flags as
 * rux_sync_open does. The new descriptor (>= 0, the caller closes it with
 * rux_sync_close), or -87 for bad flags, or the negated error. */
RUX_API int rux_sync_openat(intptr_t dir, const char *path, int flags, int mode);
RUX_API int rux_sync_close(intptr_t h);
/* Reads at pos until size bytes or the end; the count, or a negated error
 * (bytes read before an error are not reported). */
RUX_API int64_t rux_sync_nread(intptr_t h, int64_t pos, void *buf, size_t size);
/* Writes at pos until size bytes; a short write gives -112. */
RUX_API int64_t rux_sync_nwrite(intptr_t h, int64_t pos, const void *buf, size_t size);
/* Streams (pipes, consoles): read until size or the end; write returns the
 * count written, short or not. */
RUX_API int64_t rux_sync_sread(intptr_t h, void *buf, size_t size);
RUX_API int64_t rux_sync_swrite(intptr_t h, const void *buf, size_t size);
/* Moves the file position (method 0 begin, 1 current, 2 end); the new
 * position in *out when out is given; 0 or the negated error. */
RUX_API int rux_sync_lseek(intptr_t h, int64_t distance, int method, uint64_t *out);
RUX_API int rux_sync_fstat(intptr_t h, rux_stat *out);
/* flags 1: describe a link itself. */
RUX_API int rux_sync_stat(const char *path, int flags, rux_stat *out);
/* Sets the file size; the file position is kept. */
RUX_API int rux_sync_ftruncate(intptr_t h, uint64_t size);
RUX_API int rux_sync_getfsize(intptr_t h, uint64_t *out);
RUX_API int rux_sync_fsync(intptr_t h);
RUX_API int rux_sync_fdatasync(intptr_t h);
/* Sets the size to offset + length, also cutting a longer file. -87, the
 * file untouched, when offset + length is past 2^63 - 1 (or wraps). */
RUX_API int rux_sync_fallocate(intptr_t h, uint64_t offset, uint64_t length);
/* Zeroes the range (deallocating where the file system can); -87 for a
 * range ending past 2^63 - 1, as rux_sync_fallocate. */
RUX_API int rux_sync_punch_hole(intptr_t h, uint64_t offset, uint64_t length);
/* Files are sparse by nature here: 0 for a valid handle. */
RUX_API int rux_sync_make_sparse(intptr_t h);
/* ioctl(2) on the descriptor: its result (>= 0), or the negated error. */
RUX_API int rux_sync_ioctl(intptr_t h, unsigned long request, void *arg);
/* Replaces an existing target. */
RUX_API int rux_sync_rename(const char *from, const char *to);
RUX_API int rux_sync_unlink(const char *path);
RUX_API int rux_sync_mkdir(const char *path, int mode);
RUX_API int rux_sync_rmdir(const char *path);
RUX_API intptr_t rux_stdin_fd(void);
RUX_API intptr_t rux_stdout_fd(void);
RUX_API intptr_t rux_stderr_fd(void);

/* One directory listing, owned by its caller from rux_dirent_first to
 * rux_dirent_close; the names stay valid until the next call. */
typedef struct rux_dirent {
  char *name;
  char *short_name;   /* always NULL here */
  uint32_t mode;      /* as in rux_stat */
  uint32_t volume;
  uint32_t reparse_tag;
  uint64_t file_id;
  uint64_t size;
  uint64_t allocation;
  uint32_t attributes;
  uint64_t modified;  /* as in rux_stat */
  uint64_t changed;
  void *dir;          /* the open directory stream */
  int32_t dirfd;
} rux_dirent;

/* 1 with the first entry, 0 for an empty directory (*out set in both
 * cases: close it), or a negated error with nothing to free and *out
 * untouched (also when the first entry cannot be read). "." and ".."
 * never appear. flags 2 (short names) changes nothing here. */
RUX_API int rux_dirent_first(const char *path, int flags, rux_dirent **out);
/* 1 next entry, 0 end, negated error. */
RUX_API int rux_dirent_next(rux_dirent *d);
RUX_API void rux_dirent_close(rux_dirent *d);

/* ---- The sync-I/O object: one thread serving read, write, flush and
 * truncate requests; finished requests come back to the loop thread. ---- */

#define RUX_SYNC_IO_READ 0x1u
#define RUX_SYNC_IO_WRITE 0x2u
#define RUX_SYNC_IO_NOFLUSH 0x4u      /* a write completes without waiting for a flush */
#define RUX_SYNC_IO_FLUSH 0x8u        /* flush the file after the write */
#define RUX_SYNC_IO_FLUSH2 0x10u
#define RUX_SYNC_IO_NOTRUNC 0x20u     /* with TRUNCATE: do nothing */
#define RUX_SYNC_IO_TRUNCATE 0x40u    /* set the file size to the position */
#define RUX_SYNC_IO_NOTRUNC2 0x80u
#define RUX_SYNC_IO_SHORT_OK 0x10000u /* a short read is no error */

typedef struct rux_sync_ioreq {
  rux_cd_list links;
  void *buf;
  uint64_t size;       /* at most 2147483647; a larger read or write, or a negative pos, fails -22 */
  int64_t pos;
  intptr_t handle;
  uint32_t flags;      /* RUX_SYNC_IO_ */
  int32_t result;      /* bytes, or a negated error */
  uint32_t err_class;  /* 0, 5 (RUX_ERR_NOSPACE) or 6 (RUX_ERR_IO) */
  void *private_data;  /* the caller's */
  void (*complete)(struct rux_sync_ioreq *req); /* in the loop thread */
} rux_sync_ioreq;

typedef struct rux_sync_io {
  rux_event_ioconn wakeup;
  uint32_t stop;
  uint32_t in_flight;   /* loop thread */
  pthread_t thread;
  rux_cd_list queue;    /* under lock */
  pthread_mutex_t lock;
  pthread_cond_t cond;
  uint32_t idle;
  uint32_t wake_queued;   /* under finished_lock: a wake-up waits in the port */
  rux_cd_list flush_wait; /* the thread's own */
  rux_cd_list finished;   /* under finished_lock */
  pthread_mutex_t finished_lock;
} rux_sync_io;

/* In a loop thread of p: 0, -12 when the object cannot be made, or the
 * negated error of the thread start. */
RUX_API int rux_sync_io_start(struct rux_process *p, rux_sync_io **out);
/* Loop thread, with no request in flight: stops the thread and frees obj
 * (through the loop, after this returns). Once the last request completed
 * nothing of obj is left queued in the loop, so no late wake-up reaches it. */
RUX_API void rux_sync_io_stop(rux_sync_io *obj);
/* Zeroed requests; alloc gives NULL when memory is short. */
RUX_API rux_sync_ioreq *rux_sync_ioreq_alloc(void);
RUX_API void rux_sync_ioreq_init(rux_sync_ioreq *req);
RUX_API void rux_sync_ioreq_free(rux_sync_ioreq *req);
/* Loop thread; the caller set buf, size, pos, handle, flags and complete. */
RUX_API void rux_sync_ioreq_submit(rux_sync_io *obj, rux_sync_ioreq *req);

RUX_END_DECLS

#endif
