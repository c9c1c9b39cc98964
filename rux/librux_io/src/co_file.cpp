// Coroutine files: each read or write is one port operation whose record
// lives on the waiting coroutine's stack; socket waits can be cut short by
// a time limit or the context. File-system calls run on "co_io".
//
// Map: 1. operations and waits  2. tables  3. creation and close
//      4. reads and writes  5. vectored transfers  6. "co_io" calls  7. sockets
#include "rux_io/co_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "completion_port.h"
#include "platform/win/errors.h"
#include "loop_internal.h"
#include "rux_io/context.h"
#include "rux_io/err.h"
#include "rux_io/file_job.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "socket_internal.h"

namespace {

// Lets coroutines read, write, accept and connect as if the calls blocked, on top of a completion
// port. A transfer sets up an Op on its own stack, starts it through the port and sleeps until
// OpDone clears wanted and wakes it, so no function may return while its Op is still pending. The
// ops table chosen when a file is wrapped decides whether a call takes the regular file, pipe or
// socket path. Windows error codes are positive inside and negated on the way out. Path and
// metadata calls, and vectored transfers, go to the process's co_io worker instead.
constexpr int kCancelled = static_cast<int>(ERROR_CANCELLED);
constexpr int kTimedOut = static_cast<int>(ERROR_TIMEOUT);
constexpr int kAborted = static_cast<int>(ERROR_OPERATION_ABORTED);
constexpr int kEof = static_cast<int>(ERROR_HANDLE_EOF);
constexpr int kBrokenPipe = static_cast<int>(ERROR_BROKEN_PIPE);
constexpr int kWouldBlock = static_cast<int>(WSAEWOULDBLOCK);
constexpr size_t kSockPiece = size_t{4} << 20;

ruxi_port* PortOf(rux_process* p) { return static_cast<ruxi_port*>(p->port); }

// ---- 1. Operations and waits ----

struct Op {
  rux_ioconn conn;  // never registered: its callbacks end the wait
  rux_co* co;
  rux_iocp req;
};

// The cast from conn back to Op holds only while conn is the first member. wanted is cleared
// before the wakeup because the waiting loops sleep again as long as it is set.
void OpDone(rux_ioconn* conn) {
  auto* op = reinterpret_cast<Op*>(conn);
  conn->wanted = 0;
  op->co->wake_value = 0;
  rux_co_wakeup(op->co);
}

// Each operation gets a connection record of its own with the file's handle and flags copied in,
// so a read and a write under way on one file keep separate results. Must run on the coroutine
// that will wait, since that is the one OpDone wakes.
void OpInit(Op* op, rux_co_file* f, uint32_t dir) {
  rux_ioconn_init(f->conn.process, &op->conn);
  op->conn.is_socket = f->conn.is_socket;
  op->conn.handle = f->conn.handle;
  op->conn.data_ready = op->conn.write_space = op->conn.error_report = OpDone;
  op->conn.wanted = dir;  // pending while not 0
  op->conn.skip_on_success = f->conn.skip_on_success;
  op->co = ruxi_co_current();
  rux_iocp_init(&op->req, &op->conn, dir | RUX_IOCP_KEEP);
}

// False outside a coroutine and for a coroutine without a context.
bool Cancelled() {
  rux_co* co = ruxi_co_current();
  return co && co->ctx && co->ctx->cancelled;
}

// Cancels a pending operation and waits for its completion; an aborted
// operation then reports value. Only an operation that waits for readiness
// (a socket's, a pipe's) can be cancelled.
void CancelWait(Op* op, int value) {
  if (op->conn.wanted == 0) return;
  // The cancel is only a request: the port may still use the record on this stack, so the loop
  // below stays until the completion has come.
  ruxi_port_cancel(PortOf(op->conn.process), static_cast<int>(op->conn.handle), &op->req.ov);
  while (op->conn.wanted) rux_co_wait();
  // Only an aborted result is replaced. An operation that finished before the cancel took hold
  // keeps its own result and byte count.
  if (op->conn.result_error == kAborted) op->conn.result_error = static_cast<uint32_t>(value);
}

// Waits for the operation's completion: 0, or its Windows error. A wait for
// a socket or pipe (cancellable) ends at the time limit or a cancellation.
int IoWait(Op* op, int* timeout_ms, bool cancellable) {
  RUX_BUG_ON(ruxi_co_current() == nullptr || ruxi_co_current() == op->co->loop->main_co);
  // A wakeup that did not come from OpDone leaves wanted set, so the loop simply sleeps again.
  if (!cancellable) {
    while (op->conn.wanted) rux_co_wait();
    return static_cast<int>(op->conn.result_error);
  }
  while (op->conn.wanted) {
    // A limit already at 0 does not sleep: it counts as a time-out at once, the operation is
    // cancelled, and kTimedOut is returned unless the operation completed first.
    int v = (timeout_ms && *timeout_ms == 0) ? -kTimedOut : rux_co_io_wait_cancellable(timeout_ms);
    if (v == -kTimedOut || v == -kCancelled) CancelWait(op, -v);
  }
  return static_cast<int>(op->conn.result_error);
}

// Starts op through the port and waits: 0 and the byte count in *bytes, or
// the Windows error.
int Run(Op* op, int fd, int dir, ruxi_port_attempt_fn fn, void* arg, int* timeout_ms, uint32_t* bytes) {
  int rc = ruxi_port_start(PortOf(op->conn.process), fd, &op->req.ov, dir, fn, arg);
  // Any other code means the operation was not started, so no completion will come and the record
  // can be dropped.
  if (rc != 0 && rc != RUXI_WIN_IO_PENDING) return rc;
  if (rc == 0 && op->conn.skip_on_success) {
    // Done at once and no completion follows: the result is here.
    op->conn.wanted = 0;
    *bytes = op->req.ov.bytes;
    return 0;
  }
  // Without skip_on_success a completion follows even when the start returned 0, so the record
  // must stay alive until it arrives.
  rc = IoWait(op, timeout_ms, true);
  *bytes = op->conn.result_bytes;
  return rc;
}

// The argument of TransferAttempt. It can live on SockIo's stack because Run returns only when the
// attempt is over.
struct Buf {
  void* buf;
  size_t len;
  bool write;
};

// One send or receive of the buffer: -1 while the socket is not ready.
int TransferAttempt(rux_overlapped* ov, int fd, void* arg) {
  auto* b = static_cast<Buf*>(arg);
  ssize_t n = b->write ? send(fd, b->buf, b->len, MSG_NOSIGNAL) : recv(fd, b->buf, b->len, MSG_NOSIGNAL);
  // -1 asks the port to try again once the socket is ready; 0 means finished, with either status
  // or bytes filled in. An interrupted call is treated as not ready.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  // The second argument is 1 for errors of socket calls and 0 for those of files and pipes.
  if (n < 0) ov->status = ruxi_win_error_from_errno(errno, 1);
  else ov->bytes = static_cast<uint32_t>(n);
  return 0;
}

// ---- 2. Tables ----

// A regular file (positioned) never waits for a peer: its operation runs on
// the port's thread to the end. A pipe's waits for readiness, within the
// time limit.
int64_t FileIo(rux_co_file* f, void* buf, size_t size, int64_t offset, bool write, bool positioned,
               int* timeout_ms = nullptr) {
  Op op;
  OpInit(&op, f, write ? RUX_IOCP_WRITE : RUX_IOCP_READ);
  op.req.ov.offset = static_cast<uint64_t>(offset);
  // One call moves at most 2^31 - 1 bytes: a request for 3221225472 is cut to 2147483647, and the
  // caller has to continue from the returned count.
  uint32_t len = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(size);
  int rc = write ? ruxi_port_write(PortOf(f->conn.process), static_cast<int>(f->conn.handle), &op.req.ov, buf, len,
                                   positioned)
                 : ruxi_port_read(PortOf(f->conn.process), static_cast<int>(f->conn.handle), &op.req.ov, buf, len,
                                  positioned);
  if (rc != 0 && rc != RUXI_WIN_IO_PENDING) return -rc;
  // Waits even when the start returned 0, because files and pipes are wrapped without the skip
  // flag and so get a completion every time.
  rc = IoWait(&op, timeout_ms, !positioned);
  // For a read, the end of the file or a closed writing end is not an error: the count is
  // returned, 0 when nothing was left. A write reports the same codes as failures.
  if (rc == 0 || (!write && (rc == kEof || rc == kBrokenPipe))) return op.conn.result_bytes;
  return -rc;
}

// The time limit and the flags are ignored: a positioned transfer cannot be cancelled and runs to
// its end.
int64_t FileRead(rux_co_file* f, void* buf, size_t size, int64_t offset, int*, int) {
  return FileIo(f, buf, size, offset, false, true);
}
int64_t FileWrite(rux_co_file* f, const void* buf, size_t size, int64_t offset, int*, int) {
  return FileIo(f, const_cast<void*>(buf), size, offset, true, true);
}
// One read or write of a pipe end: read flags 2 and write flags 1 try once
// without waiting (0 when the pipe is empty or full).
int64_t PipeIo(rux_co_file* f, void* buf, size_t size, int* timeout_ms, int flags, bool write) {
  if (write ? (flags & 1) : (flags & 2)) {
    int fd = static_cast<int>(f->conn.handle);
    size_t len = size > 0x7FFFFFFF ? 0x7FFFFFFF : size;
    for (;;) {
      // This does not block because rux_co_file_pipe opens both ends with O_NONBLOCK.
      ssize_t n = write ? ::write(fd, buf, len) : ::read(fd, buf, len);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -static_cast<int64_t>(ruxi_win_error_from_errno(errno, 0));
    }
  }
  return FileIo(f, buf, size, 0, write, false, timeout_ms);
}
int64_t PipeRead(rux_co_file* f, void* buf, size_t size, int64_t, int* timeout_ms, int flags) {
  return PipeIo(f, buf, size, timeout_ms, flags, false);
}
int64_t PipeWrite(rux_co_file* f, const void* buf, size_t size, int64_t, int* timeout_ms, int flags) {
  return PipeIo(f, const_cast<void*>(buf), size, timeout_ms, flags, true);
}

// A transfer cut short after some bytes: the count now, the error next time.
int64_t Partial(rux_co_file* f, int dir, size_t done, int err) {
  // If 4194304 bytes arrived before a time-out, the call returns 4194304 and the next call in the
  // same direction returns -kTimedOut without touching the socket. With nothing transferred the
  // error is returned right away and nothing is stored.
  if (done == 0) return -err;
  f->pending_error[dir] = -err;
  return static_cast<int64_t>(done);
}

// Moves the buffer in pieces of at most kSockPiece, one port operation each, until it is full or
// sent: 10 MiB takes at least three, of up to 4, 4 and 2 MiB. An error left by Partial is handed
// out first, and each direction has its own slot, so a failed read does not disturb writes.
int64_t SockIo(rux_co_file* f, void* buf, size_t size, int* timeout_ms, int flags, bool write) {
  int dir = write ? 1 : 0;
  if (f->pending_error[dir]) {
    int err = f->pending_error[dir];
    f->pending_error[dir] = 0;
    return err;
  }
  int fd = static_cast<int>(f->conn.handle);
  // Read flag 2 and write flag 1 ask for a single try: no wait, no look at the time limit, and 0
  // when the socket is not ready.
  bool once = write ? (flags & 1) : (flags & 2);
  if (once) {
    size_t len = std::min(size, kSockPiece);
    ssize_t n = write ? send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT) : recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -static_cast<int64_t>(ruxi_win_error_from_errno(errno, 1));
  }
  // Data that keeps flowing never needs a wait, so the limit is looked at
  // after each transfer too.
  uint64_t deadline = timeout_ms && *timeout_ms >= 0 ? get_abs_time_ms() + static_cast<uint64_t>(*timeout_ms) : 0;
  size_t done = 0;
  while (done < size) {
    // A time-out like one met waiting: its error with the next call.
    if (done > 0 && deadline && get_abs_time_ms() >= deadline) return Partial(f, dir, done, kTimedOut);
    // Checked before the first piece too, so a coroutine already cancelled transfers nothing and
    // gets -kCancelled.
    if (Cancelled()) return Partial(f, dir, done, kCancelled);
    // A new record for each piece, since a finished one has its wanted cleared and holds the old
    // result.
    Op op;
    OpInit(&op, f, write ? RUX_IOCP_WRITE : RUX_IOCP_READ);
    // One system call on a socket whose peer keeps pace may go on for as
    // long as bytes are offered: a bounded piece keeps the limit and the loop.
    Buf b{static_cast<char*>(buf) + done, std::min(size - done, kSockPiece), write};
    uint32_t got = 0;
    int rc = Run(&op, fd, write ? RUXI_PORT_OUT : RUXI_PORT_IN, TransferAttempt, &b, timeout_ms, &got);
    if (rc == 0 && Cancelled()) rc = kCancelled;
    if (rc != 0) return Partial(f, dir, done, rc);
    // The piece is never empty here, as done is below size, so a send that reports 0 bytes breaks
    // an invariant.
    if (write) RUX_BUG_ON(got == 0);
    if (got == 0) break;  // the peer closed
    done += got;
    // Read flag 1 returns with whatever the first transfer brought. Without it a read goes on
    // until the buffer is full, the peer closes or an error ends it.
    if (!write && (flags & 1)) break;
  }
  return static_cast<int64_t>(done);
}

int64_t SockRead(rux_co_file* f, void* buf, size_t size, int64_t, int* timeout_ms, int flags) {
  return SockIo(f, buf, size, timeout_ms, flags, false);
}
int64_t SockWrite(rux_co_file* f, const void* buf, size_t size, int64_t, int* timeout_ms, int flags) {
  return SockIo(f, const_cast<void*>(buf), size, timeout_ms, flags, true);
}

// Leaves f itself alone: rux_co_file_close frees it after this returns.
int CloseHandle(rux_co_file* f) {
  rux_ioconn_close(&f->conn);
  return 0;
}

// None of the three tables has a sendto entry, so rux_co_file_sendto answers -102 for files made
// here.
const rux_co_file_ops kRegularOps = {0, FileRead, FileWrite, nullptr, CloseHandle};
const rux_co_file_ops kSocketOps = {RUX_CO_FILE_SOCKET, SockRead, SockWrite, nullptr, CloseHandle};
const rux_co_file_ops kPipeOps = {0, PipeRead, PipeWrite, nullptr, CloseHandle};

// ---- 3. Creation and close ----

// skip: operations that finish at once deliver no completion (connected
// IPv4 sockets).
rux_co_file* Wrap(intptr_t h, const rux_co_file_ops* ops, bool skip = false) {
  // Takes the process from the calling thread's state, so a file must be wrapped on a thread that
  // belongs to a process, not inside a co_io job.
  rux_process* p = ruxi_tls()->process;
  auto* f = static_cast<rux_co_file*>(rux_malloc(sizeof(rux_co_file)));
  // The zero fill is what makes both pending_error slots start empty.
  memset(f, 0, sizeof(*f));
  rux_ioconn_init(p, &f->conn);
  f->conn.handle = h;
  f->conn.is_socket = (ops->flags & RUX_CO_FILE_SOCKET) ? 1 : 0;
  f->conn.destructor = nullptr;
  rux_co_file_init(f, ops);
  f->conn.skip_on_success = skip ? 1 : 0;
  // The port and conn.skip_on_success must agree. If only the port skipped, Run would wait for a
  // completion that never comes; if only the file did, Run would return while one was still due
  // for a record on a dead stack frame.
  RUX_BUG_ON(ruxi_port_associate(PortOf(p), static_cast<int>(h), skip ? RUXI_PORT_SKIP_ON_SUCCESS : 0) != 0);
  return f;
}

// Runs fn on the co_io worker while the calling coroutine waits for its result. fn is passed by
// address and the callers' lambdas capture by reference, which works because this frame outlasts
// the job.
int RunOnIo(std::function<int()> fn) {
  return rux_co_filejob(ruxi_tls()->process->co_io, [](void* a) { return (*static_cast<std::function<int()>*>(a))(); },
                        &fn);
}

// Whatever the kind of file, the time left written back counts the whole
// call (a file's or a step's own time too), never more than the kind left.
class TimeLeft {
 public:
  // A null or negative limit means none: user_ stays null and the destructor writes nothing.
  explicit TimeLeft(int* timeout_ms) : user_(timeout_ms && *timeout_ms >= 0 ? timeout_ms : nullptr) {
    if (user_) deadline_ = get_abs_time_ms() + static_cast<uint64_t>(*user_);
  }
  ~TimeLeft() {
    if (!user_) return;
    uint64_t now = get_abs_time_ms();
    int left = now >= deadline_ ? 0 : static_cast<int>(deadline_ - now);
    // Only ever lowers the value. With a limit of 500 and 120 ms spent, 500 becomes 380, but a 370
    // already written by the wait below stays. A negative value left there is replaced.
    if (*user_ < 0 || *user_ > left) *user_ = left;
  }
  TimeLeft(const TimeLeft&) = delete;
  TimeLeft& operator=(const TimeLeft&) = delete;

 private:
  int* user_;
  uint64_t deadline_ = 0;
};

}  // namespace

extern "C" {

// Sets just the table and the two wait queues; whoever allocates the file prepares the other
// fields, as Wrap does.
RUX_API void rux_co_file_init(rux_co_file* f, const rux_co_file_ops* ops) {
  f->ops = ops;
  rux_co_waitqueue_init(&f->read_waiters);
  rux_co_waitqueue_init(&f->write_waiters);
}

RUX_API rux_co_file* rux_co_file_alloc_regular(intptr_t h) { return Wrap(h, &kRegularOps); }

RUX_API rux_co_file* rux_co_file_alloc_socket(intptr_t s) {
  // Must come before any transfer: TransferAttempt calls send and recv without MSG_DONTWAIT and
  // would otherwise block the thread that runs it.
  ruxi_sock_nonblock(s);
  return Wrap(s, &kSocketOps);
}

RUX_API int rux_co_file_open(const char* path, int flags, int mode, rux_co_file** out) {
  intptr_t h = -1;
  // Only the open runs on the worker. The wrapping below happens back on the calling coroutine,
  // where the process can be found. On failure *out is left untouched.
  int rc = RunOnIo([&] { return rux_sync_open(path, flags, mode, &h); });
  if (rc < 0) return rc;
  *out = rux_co_file_alloc_regular(h);
  return 0;
}

RUX_API int rux_co_file_openat(intptr_t dir, const char* path, int flags, int mode, rux_co_file** out) {
  int fd = RunOnIo([&] { return rux_sync_openat(dir, path, flags, mode); });
  if (fd < 0) return fd;
  *out = rux_co_file_alloc_regular(fd);
  return 0;
}

RUX_API int rux_co_file_pipe(rux_co_file** read_end, rux_co_file** write_end) {
  int fds[2];
  // O_NONBLOCK is needed by the single-try path in PipeIo, which uses plain read and write.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -static_cast<int>(ruxi_win_error_from_errno(errno, 0));
  *read_end = Wrap(fds[0], &kPipeOps);
  *write_end = Wrap(fds[1], &kPipeOps);
  return 0;
}

RUX_API int rux_co_file_close(rux_co_file* f) {
  if (!f) return 0;
  // No coroutine may still be queued on the file, since its queues are about to be freed with it.
  RUX_BUG_ON(!rux_cd_list_empty(&f->read_waiters.head) || !rux_cd_list_empty(&f->write_waiters.head));
  if (f->ops->flags & RUX_CO_FILE_REGISTER) rux_ioconn_unregister(&f->conn);
  // The table's close gives up the handle but must not free f, which happens on the next line
  // whatever close returned.
  int rc = f->ops->close(f);
  rux_free(f);
  return rc;
}

// ---- 4. Reads and writes ----

RUX_API int64_t rux_co_file_read(rux_co_file* f, void* buf, size_t size, int64_t offset) {
  // No time limit and no flags: a socket read made this way waits until the whole buffer is filled
  // or the peer closes.
  return f->ops->read(f, buf, size, offset, nullptr, 0);
}
RUX_API int64_t rux_co_file_write(rux_co_file* f, const void* buf, size_t size, int64_t offset) {
  return f->ops->write(f, buf, size, offset, nullptr, 0);
}
RUX_API int64_t rux_co_file_read_ex(rux_co_file* f, void* buf, size_t size, int64_t offset, int* timeout_ms,
                                    int flags) {
  // Destroyed after the transfer has returned, so the time written back covers the whole call.
  TimeLeft left(timeout_ms);
  return f->ops->read(f, buf, size, offset, timeout_ms, flags);
}
RUX_API int64_t rux_co_file_write_ex(rux_co_file* f, const void* buf, size_t size, int64_t offset, int* timeout_ms,
                                     int flags) {
  TimeLeft left(timeout_ms);
  return f->ops->write(f, buf, size, offset, timeout_ms, flags);
}
RUX_API int64_t rux_co_file_sendto(rux_co_file* f, const void* buf, size_t size, const rux_netaddr* to) {
  return f->ops->sendto ? f->ops->sendto(f, buf, size, to) : -102;
}
RUX_API int rux_preadv_supported(void) { return 1; }

}  // extern "C"

// ---- 5. Vectored transfers ----

namespace {

// One vectored transfer. It lives on the heap because the call that submits it returns before the
// work is done; VecDone frees it.
struct Vec {
  rux_file_job job;
  // The descriptor is copied, not the file, so the file must stay open until the callback has run.
  int fd;
  bool write;
  int64_t offset;
  int count;
  // A copy of the caller's array. The buffers it points to are not copied and must stay valid
  // until the callback.
  struct iovec* iov;
  int64_t result;
  void (*cb)(void*, int64_t);
  void* arg;
};

int VecWork(void* a) {
  auto* v = static_cast<Vec*>(a);
  ssize_t n = v->write ? pwritev(v->fd, v->iov, v->count, static_cast<off_t>(v->offset))
                       : preadv(v->fd, v->iov, v->count, static_cast<off_t>(v->offset));
  // A failure travels in result as a negated code; the 0 returned below says only that the job
  // ran.
  v->result = n >= 0 ? n : -static_cast<int64_t>(ruxi_win_error_from_errno(errno, 0));
  return 0;
}

// Runs as the job's completion. The callback gets the byte count or the negated error, which can
// be short of the total asked for.
void VecDone(void* a) {
  auto* v = static_cast<Vec*>(a);
  v->cb(v->arg, v->result);
  rux_free(v->iov);
  rux_free(v);
}

// Checks the request, copies what the worker needs into a Vec and submits it. The result reaches
// the caller through cb alone.
void Vectored(rux_co_file* f, const struct iovec* iov, int count, int64_t offset, void (*cb)(void*, int64_t),
              void* arg, bool write) {
  static const long kPage = sysconf(_SC_PAGESIZE);
  uint64_t total = 0;
  bool ok = count > 0;
  for (int i = 0; i < count && ok; ++i) {
    // Each length must be a whole number of pages. With 4096-byte pages, 4096 and 8192 pass with a
    // total of 12288, while 4096 and 100 are refused.
    ok = iov[i].iov_len % static_cast<size_t>(kPage) == 0;
    total += iov[i].iov_len;
  }
  if (!ok || total == 0 || total > 0x7FFFFFFF) {
    // A refused request calls back before this function returns, so callers must be ready for the
    // callback while still inside their own call.
    cb(arg, -87);
    return;
  }
  auto* v = static_cast<Vec*>(rux_malloc(sizeof(Vec)));
  memset(v, 0, sizeof(*v));
  rux_file_job_init(&v->job);
  v->fd = static_cast<int>(f->conn.handle);
  v->write = write;
  v->offset = offset;
  v->count = count;
  v->iov = static_cast<struct iovec*>(rux_malloc(sizeof(struct iovec) * static_cast<size_t>(count)));
  memcpy(v->iov, iov, sizeof(struct iovec) * static_cast<size_t>(count));
  v->cb = cb;
  v->arg = arg;
  v->job.work = VecWork;
  v->job.arg = v;
  rux_job_init(&v->job.completion, VecDone, v);
  rux_file_job_submit(f->conn.process->co_io, &v->job);
}

}  // namespace

extern "C" {

RUX_API void rux_co_file_readv_async(rux_co_file* f, const struct iovec* iov, int count, int64_t offset,
                                     void (*cb)(void*, int64_t), void* arg) {
  Vectored(f, iov, count, offset, cb, arg, false);
}
RUX_API void rux_co_file_writev_async(rux_co_file* f, const struct iovec* iov, int count, int64_t offset,
                                      void (*cb)(void*, int64_t), void* arg) {
  Vectored(f, iov, count, offset, cb, arg, true);
}

// ---- 6. "co_io" calls ----

RUX_API int rux_co_file_fsync(intptr_t h) { return RunOnIo([&] { return rux_sync_fdatasync(h); }); }
RUX_API int rux_co_file_fdatasync(intptr_t h) { return RunOnIo([&] { return rux_sync_fdatasync(h); }); }
RUX_API int rux_co_file_fstat(intptr_t h, rux_stat* out) { return RunOnIo([&] { return rux_sync_fstat(h, out); }); }
RUX_API int rux_co_file_ftruncate(intptr_t h, uint64_t size) {
  return RunOnIo([&] { return rux_sync_ftruncate(h, size); });
}
RUX_API int rux_co_file_getfsize(intptr_t h, uint64_t* out) {
  return RunOnIo([&] { return rux_sync_getfsize(h, out); });
}
// Takes the length before the offset, the reverse of the rux_sync call it forwards to;
// rux_co_file_punch_hole does the same.
RUX_API int rux_co_file_fallocate(intptr_t h, uint64_t length, uint64_t offset) {
  return RunOnIo([&] { return rux_sync_fallocate(h, offset, length); });
}
RUX_API int rux_co_file_punch_hole(intptr_t h, uint64_t length, uint64_t offset) {
  return RunOnIo([&] { return rux_sync_punch_hole(h, offset, length); });
}
RUX_API int rux_co_file_make_sparse(intptr_t h) { return RunOnIo([&] { return rux_sync_make_sparse(h); }); }
// arg is used on the worker while the caller sleeps, so it may point into the calling coroutine's
// stack.
RUX_API int rux_co_file_ioctl(intptr_t h, unsigned long code, void* arg) {
  return RunOnIo([&] { return rux_sync_ioctl(h, code, arg); });
}
RUX_API int rux_co_file_stat(const char* path, int flags, rux_stat* out) {
  return RunOnIo([&] { return rux_sync_stat(path, flags, out); });
}
RUX_API int rux_co_file_rename(const char* from, const char* to) {
  return RunOnIo([&] { return rux_sync_rename(from, to); });
}
RUX_API int rux_co_file_unlink(const char* path) { return RunOnIo([&] { return rux_sync_unlink(path); }); }
RUX_API int rux_co_mkdir(const char* path, int mode) { return RunOnIo([&] { return rux_sync_mkdir(path, mode); }); }
RUX_API int rux_co_rmdir(const char* path) { return RunOnIo([&] { return rux_sync_rmdir(path); }); }

RUX_API int rux_co_statvfs(const char* path, rux_statvfs* out) {
  return RunOnIo([&] {
    struct statvfs st;
    if (statvfs(path, &st) != 0) return -static_cast<int>(ruxi_win_error_from_errno(errno, 0));
    memset(out, 0, sizeof(*out));
    // Sizes are always given in units of 4096 bytes, whatever the file system uses: 1000 blocks of
    // 1024 bytes become 250. Fields not set here stay 0.
    out->bsize = out->frsize = 4096;
    out->blocks = static_cast<uint64_t>(st.f_blocks) * st.f_frsize / 4096;
    out->bfree = static_cast<uint64_t>(st.f_bfree) * st.f_frsize / 4096;
    out->bavail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 4096;
    return 0;
  });
}

RUX_API int rux_co_dirent_first(const char* path, int flags, rux_dirent** out) {
  return RunOnIo([&] { return rux_dirent_first(path, flags, out); });
}
// Each step is a job of its own, so the calling coroutine gives way once per entry.
RUX_API int rux_co_dirent_next(rux_dirent* d) { return RunOnIo([&] { return rux_dirent_next(d); }); }
RUX_API void rux_co_dirent_close(rux_dirent* d) {
  RunOnIo([&] {
    rux_dirent_close(d);
    return 0;
  });
}

}  // extern "C"

// ---- 7. Sockets ----

namespace {

// Follows the same contract as TransferAttempt. The new socket is created non-blocking, as later
// transfers on it require.
int AcceptAttempt(rux_overlapped* ov, int fd, void* arg) {
  int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  if (s < 0) {
    ov->status = ruxi_win_error_from_errno(errno, 1);
    return 0;
  }
  *static_cast<int*>(arg) = s;
  return 0;
}

// Copies the converted address into the caller's storage and frees the allocated one, so callers
// have nothing to release.
int SockAddrOf(const rux_netaddr* a, sockaddr_storage* ss, int* len) {
  void* sa = nullptr;
  if (rux_netaddr2sockaddr(a, &sa, len) != 0) return -102;
  memcpy(ss, sa, static_cast<size_t>(*len));
  __rux_free(sa);
  return 0;
}

}  // namespace

extern "C" {

RUX_API int rux_co_listen(const rux_netaddr* addr, int, rux_co_file** out) {
  sockaddr_storage ss;
  int len = 0;
  if (SockAddrOf(addr, &ss, &len) != 0) return -102;
  int fd = ruxi_sock_create(nullptr, ss.ss_family);
  if (fd < 0) return fd;
  int on = 1;
  // SO_REUSEADDR lets a restarted listener bind while old connections on the port are still in
  // TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0 || listen(fd, 128) != 0) {
    // Taken before close, which may change errno.
    int err = static_cast<int>(ruxi_win_error_from_errno(errno, 1));
    close(fd);
    return -err;
  }
  *out = Wrap(fd, &kSocketOps);
  return 0;
}

RUX_API int rux_co_accept(rux_co_file* listener, rux_netaddr* out_addr, rux_co_file** out, int* timeout_ms) {
  if (Cancelled()) return -kCancelled;
  int s = -1;
  int rc;
  for (;;) {
    Op op;
    OpInit(&op, listener, RUX_IOCP_READ);
    uint32_t bytes = 0;
    rc = Run(&op, static_cast<int>(listener->conn.handle), RUXI_PORT_IN, AcceptAttempt, &s, timeout_ms, &bytes);
    // A cancellation wins over a connection accepted meanwhile; s is then valid and gets closed
    // below.
    if (rc == 0 && Cancelled()) rc = kCancelled;
    // Out of descriptors: the process's users give some back, then again.
    if (rc != static_cast<int>(WSAEMFILE) || ruxi_release_fds(listener->conn.process, rc, 1) <= 0) break;
  }
  if (rc != 0) {
    if (s >= 0) close(s);
    return -rc;
  }
  // The socket's own address is read before wrapping because its family decides whether
  // completions are skipped.
  rux_netaddr local;
  int arc = rux_sock_getsockname(s, &local);
  if (arc != 0) {
    close(s);
    return arc;
  }
  ruxi_sock_keepalive(s);
  ruxi_sock_nodelay(s);
  rux_co_file* f = Wrap(s, &kSocketOps, local.type == RUX_NETADDR_IPV4);
  if (local.type != RUX_NETADDR_IPV4 && local.type != RUX_NETADDR_IPV6) {
    // From Wrap on the file owns the socket, so it is closed through the file and not with close.
    rux_co_file_close(f);
    return -87;
  }
  *out_addr = local;
  *out = f;
  return 0;
}

RUX_API int rux_co_connect(const rux_netaddr* addr, rux_co_file** out, int* timeout_ms) {
  sockaddr_storage ss;
  int len = 0;
  if (SockAddrOf(addr, &ss, &len) != 0) return -102;
  int fd = ruxi_sock_create(ruxi_tls()->process, ss.ss_family);
  if (fd < 0) return fd;
  ruxi_sock_keepalive(fd);
  ruxi_sock_nodelay(fd);
  // Wrapped before connecting because the wait needs the port; every failure after this releases
  // the descriptor through f.
  rux_co_file* f = Wrap(fd, &kSocketOps, ss.ss_family == AF_INET);
  sockaddr_storage any{};
  any.ss_family = ss.ss_family;
  socklen_t any_len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int rc = 0;
  // Binding to the zero address and port lets the system choose both. EINPROGRESS is the normal
  // start of a non-blocking connect, and its outcome is collected by the operation below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0 && errno != EINPROGRESS))
    rc = static_cast<int>(ruxi_win_error_from_errno(errno, 1));
  if (rc == 0 && Cancelled()) rc = kCancelled;
  if (rc == 0) {
    Op op;
    OpInit(&op, f, RUX_IOCP_WRITE);
    uint32_t bytes = 0;
    // The socket turns writable when the connection attempt ends, so waiting for output readiness
    // covers success and failure alike.
    rc = Run(&op, fd, RUXI_PORT_OUT, ruxi_sock_connect_attempt, nullptr, timeout_ms, &bytes);
    if (rc == 0 && Cancelled()) rc = kCancelled;
  }
  if (rc != 0) {
    rux_co_file_close(f);
    return -rc;
  }
  *out = f;
  return 0;
}

}  // extern "C"
