/* Coroutine files: a file, pipe end or socket that coroutines read and
 * write as if the calls blocked while the loop goes on. Everything runs in
 * the loop thread; the blocking forms only from a coroutine. Errors are
 * negated Windows/Winsock numbers: -87 invalid vector, -102 unsupported
 * address type or operation, -1223 cancelled (context or rux_co_io_cancel),
 * -1460 time-out. */
#ifndef RUX_IO_CO_FILE_H
#define RUX_IO_CO_FILE_H

#include <sys/uio.h>

#include "rux_io/co.h"
#include "rux_io/loop.h"
#include "rux_io/netaddr.h"
#include "rux_io/sync_io.h"

RUX_BEGIN_DECLS

struct rux_co_file;

#define RUX_CO_FILE_REGISTER 1u
#define RUX_CO_FILE_SOCKET 2u

/* Read and write take (file, buffer, size, offset, time-out in ms or NULL,
 * flags) and return the byte count or a negative error. */
typedef struct rux_co_file_ops {
  uint32_t flags;
  int64_t (*read)(struct rux_co_file *f, void *buf, size_t size, int64_t offset, int *timeout_ms, int flags);
  int64_t (*write)(struct rux_co_file *f, const void *buf, size_t size, int64_t offset, int *timeout_ms,
                   int flags);
  int64_t (*sendto)(struct rux_co_file *f, const void *buf, size_t size, const rux_netaddr *to);
  int (*close)(struct rux_co_file *f);
} rux_co_file_ops;

typedef struct rux_co_file {
  rux_ioconn conn;
  const rux_co_file_ops *ops;
  rux_co_waitqueue read_waiters;
  rux_co_waitqueue write_waiters;
  /* The error that cut a socket transfer short after some bytes moved: the
   * next call of that direction returns it. */
  int32_t pending_error[2];
} rux_co_file;

/* Wrap an open handle (never NULL; the socket is made non-blocking). */
RUX_API rux_co_file *rux_co_file_alloc_regular(intptr_t h);
RUX_API rux_co_file *rux_co_file_alloc_socket(intptr_t s);
/* For a file the caller embeds and whose connection it set up. */
RUX_API void rux_co_file_init(rux_co_file *f, const rux_co_file_ops *ops);
/* rux_sync_open on "co_io", wrapped; 0 or the open's error. */
RUX_API int rux_co_file_open(const char *path, int flags, int mode, rux_co_file **out);
/* rux_sync_openat on "co_io", wrapped; 0 and *out, or the open's error. */
RUX_API int rux_co_file_openat(intptr_t dir, const char *path, int flags, int mode, rux_co_file **out);
/* A pipe: both ends wrapped; 0 or the negated error. */
RUX_API int rux_co_file_pipe(rux_co_file **read_end, rux_co_file **write_end);
/* Closes and frees; NULL gives 0. No coroutine may wait on f (nor be in a
 * call on it): closing under a waiting call is misuse, whatever that call
 * then returns. */
RUX_API int rux_co_file_close(rux_co_file *f);

/* Files: one operation at offset, a short count is returned as it is; the
 * end of file (or a pipe whose writer closed) reads as 0. Sockets: until
 * size bytes or the peer closes. */
RUX_API int64_t rux_co_file_read(rux_co_file *f, void *buf, size_t size, int64_t offset);
RUX_API int64_t rux_co_file_write(rux_co_file *f, const void *buf, size_t size, int64_t offset);
/* Every kind takes a time limit (NULL or negative: none; the time left is
 * written back, after a cancellation too) and flags. Sockets (plain or TLS)
 * and pipes run at most until the limit, whether they wait or data keeps
 * flowing: then a call returns the bytes moved, or -1460 when none. A
 * regular file never waits for a peer and is not cut short. Read flags:
 * 0 until size bytes (or the limit, or the peer's end), 1 return once some
 * data arrived, 2 one attempt without waiting (0 when nothing is there).
 * Write flags: 0 all size bytes (or until the limit), 1 one attempt (0 when
 * there is no room).
 * Other bits are ignored. On a socket, a time-out or cancellation after
 * some bytes moved returns that count; the error comes with the next call
 * of that direction. */
RUX_API int64_t rux_co_file_read_ex(rux_co_file *f, void *buf, size_t size, int64_t offset, int *timeout_ms,
                                    int flags);
RUX_API int64_t rux_co_file_write_ex(rux_co_file *f, const void *buf, size_t size, int64_t offset,
                                     int *timeout_ms, int flags);
/* No table has it: -102. */
RUX_API int64_t rux_co_file_sendto(rux_co_file *f, const void *buf, size_t size, const rux_netaddr *to);
/* Vectored transfer at offset; cb(arg, bytes or negative error) runs in the
 * loop thread. Every length must be whole pages and the total 1..2^31-1,
 * else cb gets -87 at once. */
RUX_API void rux_co_file_readv_async(rux_co_file *f, const struct iovec *iov, int count, int64_t offset,
                                     void (*cb)(void *arg, int64_t result), void *arg);
RUX_API void rux_co_file_writev_async(rux_co_file *f, const struct iovec *iov, int count, int64_t offset,
                                      void (*cb)(void *arg, int64_t result), void *arg);
RUX_API int rux_preadv_supported(void);

/* The blocking file-system calls, run on "co_io" from a coroutine. */
RUX_API int rux_co_file_fsync(intptr_t h);
RUX_API int rux_co_file_fdatasync(intptr_t h);
RUX_API int rux_co_file_fstat(intptr_t h, rux_stat *out);
RUX_API int rux_co_file_ftruncate(intptr_t h, uint64_t size);
RUX_API int rux_co_file_getfsize(intptr_t h, uint64_t *out);
/* Length first, then offset; results as rux_sync_fallocate and rux_sync_punch_hole. */
RUX_API int rux_co_file_fallocate(intptr_t h, uint64_t length, uint64_t offset);
RUX_API int rux_co_file_punch_hole(intptr_t h, uint64_t length, uint64_t offset);
RUX_API int rux_co_file_make_sparse(intptr_t h);
RUX_API int rux_co_file_ioctl(intptr_t h, unsigned long code, void *arg);
RUX_API int rux_co_file_stat(const char *path, int flags, rux_stat *out);
RUX_API int rux_co_file_rename(const char *from, const char *to);
RUX_API int rux_co_file_unlink(const char *path);
RUX_API int rux_co_mkdir(const char *path, int mode);
RUX_API int rux_co_rmdir(const char *path);
/* Free space of the file system holding path. */
RUX_API int rux_co_statvfs(const char *path, rux_statvfs *out);
/* The directory listing from a coroutine (see rux_dirent_first). */
RUX_API int rux_co_dirent_first(const char *path, int flags, rux_dirent **out);
RUX_API int rux_co_dirent_next(rux_dirent *d);
RUX_API void rux_co_dirent_close(rux_dirent *d);

/* Sockets. Listen uses a backlog of 128 whatever is asked. Accept gives the
 * local address the connection reached in *out_addr. 0 or the negated error. */
RUX_API int rux_co_listen(const rux_netaddr *addr, int backlog, rux_co_file **out);
RUX_API int rux_co_accept(rux_co_file *listener, rux_netaddr *out_addr, rux_co_file **out, int *timeout_ms);
RUX_API int rux_co_connect(const rux_netaddr *addr, rux_co_file **out, int *timeout_ms);

RUX_END_DECLS

#endif
