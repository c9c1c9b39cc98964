// The socket layer: start-up and small socket functions, connectors and
// listeners driven by the loop's completions, and message sockets with
// their write queue. No message transport exists here (see socket.h).
//
// Map: 1. socket functions  2. connectors  3. listeners  4. messages
#include "rux_io/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "completion_port.h"
#include "loop_internal.h"
#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "socket_internal.h"

namespace {

// Opens, connects and accepts stream sockets through the loop's completion port, and keeps the
// write queue of message sockets. A connect or accept starts in ruxi_sock_start_op with an attempt
// function that says whether the operation is done. The completion calls the handler set on the
// connection, which goes on to a replaceable complete or accepted function and from there to the
// owner's callbacks. Queued messages leave by cancellation or by the abort of their socket, and
// both keep the byte count and the write timer in step with the queue.
constexpr int kTooManySockets = 10024;
constexpr int kRetryMs = 100;
bool g_network_started = false;

int WsaErr(int err) { return static_cast<int>(ruxi_win_error_from_errno(err, 1)); }
ruxi_port* PortOf(rux_process* p) { return static_cast<ruxi_port*>(p->port); }

}  // namespace

// ---- 1. Socket functions ----

extern "C" {

RUX_API int rux_network_init(void) {
  g_network_started = true;  // nothing to start: sockets are the system's
  return 0;
}

RUX_API void rux_sock_close(intptr_t s) {
  if (s != -1) close(static_cast<int>(s));
}

// Ends only the sending side: the peer sees the end of input, while data from it can still be
// received.
RUX_API void rux_sock_shutdown(intptr_t s) {
  if (s != -1) shutdown(static_cast<int>(s), SHUT_WR);
}

RUX_API int rux_sock_getpeername(intptr_t s, rux_netaddr* out) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -WsaErr(errno);
  return rux_sockaddr2netaddr(out, &ss);
}

RUX_API int rux_sock_getsockname(intptr_t s, rux_netaddr* out) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -WsaErr(errno);
  return rux_sockaddr2netaddr(out, &ss);
}

RUX_API void rux_sock_setup_buffers(intptr_t s, int send_size, int receive_size) {
  if (s == -1) return;
  // The system takes a negative size for its largest buffer.
  if (send_size > 0) setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &send_size, sizeof(send_size));
  if (receive_size > 0) setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &receive_size, sizeof(receive_size));
}

RUX_API void rux_sock_push(void) {}

// Always null, so CompleteConnect ends in the failed callback and HandOver closes the descriptor
// it was given.
RUX_API rux_sock* rux_sockio_fdinit(void*, intptr_t, uint32_t, uint32_t) { return nullptr; }

}  // extern "C"

void ruxi_sock_nonblock(intptr_t s) {
  int on = 1;
  RUX_BUG_ON(ioctl(static_cast<int>(s), FIONBIO, &on) != 0);
}

int ruxi_sock_keepalive(intptr_t s) {
  int on = 1;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 ? 0 : -WsaErr(errno);
}

int ruxi_sock_nodelay(intptr_t s) {
  int on = 1;
  return setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -WsaErr(errno);
}

int ruxi_sock_create(rux_process* p, int family) {
  for (;;) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) return fd;
    int err = WsaErr(errno);
    // Only a lack of descriptors is worth another try, and only while ruxi_release_fds reports
    // that its users gave some back; any other error, or a null p, ends the loop.
    if (err != kTooManySockets || !p || ruxi_release_fds(p, err, 1) <= 0) return -err;
  }
}

// Starts one operation of conn through the port with a heap request (so a
// connection that goes away while it is pending leaves nothing dangling).
int ruxi_sock_start_op(rux_ioconn* conn, uint32_t flags, ruxi_port_attempt_fn fn, void* arg) {
  auto* req = static_cast<rux_iocp*>(rux_malloc(sizeof(rux_iocp)));
  rux_iocp_init(req, conn, flags);
  rux_cd_list_add_tail(&conn->pending, &req->links);
  int rc = ruxi_port_start(PortOf(conn->process), static_cast<int>(conn->handle), &req->ov,
                           flags & RUX_IOCP_READ ? RUXI_PORT_IN : RUXI_PORT_OUT, fn, arg);
  // In both cases a completion is still to come, so the request stays on the pending list. After
  // any other result none will come, and the request is unlinked and freed here.
  if (rc == 0 || rc == RUXI_WIN_IO_PENDING) return rc;
  rux_cd_list_del(&req->links);
  rux_free(req);
  return rc;
}

// ---- 2. Connectors ----

namespace {

}  // namespace

int ruxi_sock_connect_attempt(rux_overlapped* ov, int fd, void*) {
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR reports a failed connect, but it is 0 both for a finished connect and for one still
  // under way. The getpeername call below tells these two apart, since it fails until there is a
  // peer.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    // A failed connect is a finished operation too: the error goes into status and the return
    // value is 0, because -1 would mean waiting further.
    ov->status = static_cast<uint32_t>(WsaErr(err));
    return 0;
  }
  sockaddr_storage ss;
  len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;  // still connecting
  ov->bytes = 0;
  return 0;
}

namespace {

// The default complete function, reached after success, failure and rux_sockconnect_abort alike.
// The check callback therefore sees every outcome, with c->error at 0 for success, and only its
// return of 0 leads on to established or failed.
int CompleteConnect(rux_sockconnect* c) {
  const rux_sock_user_ops* ops = c->user_ops;
  void* ctx = ops->context ? ops->context(c) : nullptr;
  int rc = ops->check(c, static_cast<int>(c->error));
  if (rc == 0) {
    rux_sock* s = rux_sockio_fdinit(ctx, c->conn.handle, c->param[0], c->param[1]);
    if (s)
      ops->established(c, s, c->user_data);
    else
      ops->failed(c, RUX_ERR_NET);
  }
  // The release may destroy c, so nothing reads it after this; the result is already in rc.
  rux_ioconn_unregister(&c->conn);
  return rc;
}

void ConnectorDestructor(rux_ioconn* conn) {
  // Balances the increment that NewConnector makes once nothing can fail any more. It comes first
  // because the process is read from conn, which is destructed next.
  conn->process->live_connectors--;
  rux_ioconn_destruct(conn);
}

// Serves as both write_space and error_report; result_error tells the two apart. The cast relies
// on conn being at the start of the connector.
void ConnectDone(rux_ioconn* conn) {
  auto* c = reinterpret_cast<rux_sockconnect*>(conn);
  c->error = conn->result_error;
  if (c->error) RUX_TRACE(7, "Connect failed, errno=%d", static_cast<int>(c->error));
  c->complete(c);
}

rux_sockconnect* NewConnector(rux_process* p, const void* sa, int len) {
  // Checked before the copy into c->addr, which would otherwise take any length; an IPv6 socket
  // address, 28 bytes, just passes.
  if (len <= 0 || len > 28) return nullptr;
  auto* c = static_cast<rux_sockconnect*>(__rux_malloc(nullptr, RUX_HERE, 0, sizeof(rux_sockconnect)));
  if (!c) return nullptr;
  memset(c, 0, sizeof(*c));
  rux_ioconn_init(p, &c->conn);
  c->conn.destructor = ConnectorDestructor;
  c->complete = CompleteConnect;
  c->addr_len = len;
  memcpy(c->addr, sa, static_cast<size_t>(len));
  p->live_connectors++;
  return c;
}

}  // namespace

extern "C" {

RUX_API rux_sockconnect* rux_sockconnect_init_sa(rux_process* p, const void* sa, int len) {
  return NewConnector(p, sa, len);
}

RUX_API rux_sockconnect* rux_sockconnect_init(rux_process* p, const rux_netaddr* a) {
  void* sa = nullptr;
  int len = 0;
  if (rux_netaddr2sockaddr(a, &sa, &len) != 0) return nullptr;
  rux_sockconnect* c = NewConnector(p, sa, len);
  // NewConnector has copied the address, so the converted one is freed whether or not a connector
  // came back.
  __rux_free(sa);
  return c;
}

// Ends the connector the way a finished connect does. With the default complete function c is
// unregistered on the way, so the caller must not use it afterwards.
RUX_API void rux_sockconnect_abort(rux_sockconnect* c, int error) {
  c->error = static_cast<uint32_t>(error);
  c->complete(c);
}

// Returns 1 when the connect finished at once (its completion still follows), RUXI_WIN_IO_PENDING
// while it is under way, and otherwise what the complete function returned for the failure.
RUX_API int rux_sockconnect_start(rux_process* p, rux_sockconnect* c) {
  sa_family_t family;
  memcpy(&family, c->addr, sizeof(family));
  int fd = ruxi_sock_create(p, family);
  int err = 0;
  if (fd < 0) {
    err = -fd;
  } else {
    c->conn.handle = fd;
    c->conn.is_socket = 1;
    // All zero but the family: the bind below takes any local address and a port of the system's
    // choice. The length has to match the family.
    sockaddr_storage any{};
    any.ss_family = family;
    socklen_t any_len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The socket is non-blocking, so EINPROGRESS is the normal answer to connect and no failure;
    // the attempt function finds the outcome later.
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0 ||
        (connect(fd, reinterpret_cast<const sockaddr*>(c->addr), static_cast<socklen_t>(c->addr_len)) != 0 &&
         errno != EINPROGRESS))
      err = WsaErr(errno);
  }
  if (err == 0) {
    // The handlers are in place before the connection is registered and the operation started,
    // since a completion may follow from then on.
    c->conn.write_space = ConnectDone;
    c->conn.error_report = ConnectDone;
    c->conn.wanted = RUX_EV_WRITE;
    rux_ioconn_register(&c->conn);
    int rc = ruxi_sock_start_op(&c->conn, RUX_IOCP_WRITE, ruxi_sock_connect_attempt, c);
    if (rc == 0) return 1;
    if (rc == RUXI_WIN_IO_PENDING) return rc;
    err = rc;
  }
  // The fallback of 5 keeps a failed start from reaching the complete function with error 0, which
  // means success there.
  c->error = static_cast<uint32_t>(err ? err : 5);
  return c->complete(c);
}

}  // extern "C"

// ---- 3. Listeners ----

namespace {

int AcceptAttempt(rux_overlapped* ov, int fd, void* arg) {
  auto* l = static_cast<rux_socklisten*>(arg);
  // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is asked
  // for here.
  int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  if (s < 0) {
    ov->status = static_cast<uint32_t>(WsaErr(errno));
    return 0;
  }
  // The single slot for an accepted socket. AcceptDone empties it before another accept is
  // started, so no descriptor is overwritten.
  l->accept_fd = s;
  ov->bytes = 0;
  return 0;
}

int PrepareAccept(rux_socklisten* l);

void RetryAccept(void* arg) {
  auto* l = static_cast<rux_socklisten*>(arg);
  if (PrepareAccept(l) != 0) {
    mod_timer(&l->retry, kRetryMs);
    return;
  }
  // AcceptFailed drops the interest in reading when descriptors run out; it comes back only once
  // an accept has been started again.
  l->conn.wanted |= RUX_EV_READ;
  rux_ioconn_schedule(&l->conn);
}

int PrepareAccept(rux_socklisten* l) {
  int rc = ruxi_sock_start_op(&l->conn, RUX_IOCP_READ, AcceptAttempt, l);
  return rc == 0 || rc == RUXI_WIN_IO_PENDING ? 0 : -rc;
}

void HandOver(rux_socklisten* l, intptr_t fd) {
  const rux_sock_user_ops* ops = l->user_ops;
  void* ctx = ops->context ? ops->context(l) : nullptr;
  if (ops->check && ops->check(l, 0) != 0) {
    rux_sock_close(fd);
    return;
  }
  rux_sock* s = rux_sockio_fdinit(ctx, fd, l->param[0], l->param[1]);
  if (!s) {
    rux_sock_close(fd);
    rux_log(0, "Was not able to rux_sockio_fdinit()");
  }
  ops->established(l, s, l->user_data);
}

// Takes the place of HandOver once the listener is stopped: a connection whose accept still
// completes is closed without a callback.
void CloseOnly(rux_socklisten*, intptr_t fd) { rux_sock_close(fd); }

void AcceptDone(rux_ioconn* conn) {
  auto* l = reinterpret_cast<rux_socklisten*>(conn);
  intptr_t fd = l->accept_fd;
  // Emptied before the call, because the descriptor now belongs to the accepted function;
  // ListenerDestructor would otherwise close it a second time.
  l->accept_fd = -1;
  if (fd >= 0) l->accepted(l, fd);
  // The callback may have ended the listener, and a dead one starts no further accept. If the
  // start fails, the retry timer tries again after 100 ms.
  if (!conn->dead && PrepareAccept(l) != 0) mod_timer(&l->retry, kRetryMs);
}

void AcceptFailed(rux_ioconn* conn) {
  auto* l = reinterpret_cast<rux_socklisten*>(conn);
  if (conn->dead) return;
  uint32_t err = conn->result_error;
  if (err == kTooManySockets || err == 24 /* EMFILE as a file error */) {
    // Asks the process's users for up to 16 descriptors. If any came back, the next accept starts
    // at once; if none did, the listener stops wanting reads and leaves the restart to
    // RetryAccept.
    if (ruxi_release_fds(conn->process, kTooManySockets, 16) <= 0) {
      rux_log(0, "connection lost because of EMFILE");
      conn->wanted &= ~RUX_EV_READ;
      rux_ioconn_schedule(conn);
      mod_timer(&l->retry, kRetryMs);
      return;
    }
  }
  if (PrepareAccept(l) != 0) mod_timer(&l->retry, kRetryMs);
}

// Closes a socket that was accepted but never handed over; a slot of -1 is ignored. The timer goes
// before the memory does, as its argument is the listener itself.
void ListenerDestructor(rux_ioconn* conn) {
  auto* l = reinterpret_cast<rux_socklisten*>(conn);
  rux_sock_close(l->accept_fd);
  del_timer_sync(&l->retry);
  rux_ioconn_destruct(conn);
}

rux_socklisten* NewListener(rux_process* p, const void* sa, int len) {
  if (len <= 0 || len > 28) return nullptr;
  auto* l = static_cast<rux_socklisten*>(__rux_malloc(nullptr, RUX_HERE, 0, sizeof(rux_socklisten)));
  if (!l) return nullptr;
  memset(l, 0, sizeof(*l));
  rux_ioconn_init(p, &l->conn);
  l->conn.destructor = ListenerDestructor;
  l->accepted = HandOver;
  // The memset left 0 here, which is a valid descriptor that the destructor would close.
  l->accept_fd = -1;
  l->addr_len = len;
  memcpy(l->addr, sa, static_cast<size_t>(len));
  init_timer(&p->timers, &l->retry, RetryAccept, l);
  return l;
}

}  // namespace

extern "C" {

RUX_API rux_socklisten* rux_socklisten_alloc_sa(rux_process* p, const void* sa, int len) {
  return NewListener(p, sa, len);
}

RUX_API rux_socklisten* rux_socklisten_alloc(rux_process* p, const rux_netaddr* a) {
  void* sa = nullptr;
  int len = 0;
  if (rux_netaddr2sockaddr(a, &sa, &len) != 0) return nullptr;
  rux_socklisten* l = NewListener(p, sa, len);
  __rux_free(sa);
  return l;
}

RUX_API int rux_socklisten_start(rux_socklisten* l) {
  sa_family_t family;
  memcpy(&family, l->addr, sizeof(family));
  int fd = ruxi_sock_create(l->conn.process, family);
  if (fd < 0) return fd;
  int on = 1;
  socklen_t len = static_cast<socklen_t>(l->addr_len);
  // The closing getsockname writes the bound address back into l->addr, so a requested port of 0
  // is replaced by the one the system chose.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(l->addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(l->addr), &len) != 0) {
    // Saved before close, which may change errno.
    int err = WsaErr(errno);
    close(fd);
    return -err;
  }
  l->conn.handle = fd;
  l->conn.is_socket = 1;
  l->conn.wanted = RUX_EV_READ;
  l->conn.data_ready = AcceptDone;
  l->conn.error_report = AcceptFailed;
  rux_ioconn_register(&l->conn);
  int rc = PrepareAccept(l);
  if (rc != 0) {
    // The hold keeps the unregistering from destroying the listener, which is still needed for the
    // close. It is then dropped without a release, so after a failed start the caller still has l.
    l->conn.hold++;
    rux_ioconn_unregister(&l->conn);
    l->conn.hold--;
    rux_ioconn_close(&l->conn);
    return rc;
  }
  return 0;
}

RUX_API void rux_socklisten_stop(rux_socklisten* l) {
  // Swapped before the unregistering, so that no connection reaches the owner from here on.
  l->accepted = CloseOnly;
  rux_ioconn_unregister(&l->conn);
}

}  // extern "C"

// ---- 4. Messages and message sockets ----

namespace {

// The bytes lie right behind the header in the same block. With size 100 and offset 40 the result
// is a pointer to byte 40 and a length of 60; an empty message has no valid offset.
void* InlineChunk(rux_msg* m, uint32_t offset, uint32_t* len) {
  RUX_BUG_ON(offset >= m->size);
  *len = m->size - offset;
  return reinterpret_cast<char*>(m + 1) + offset;
}

// A clone has no bytes of its own and reads the parent's at the same offset, so the parent must
// outlive it.
void* CloneChunk(rux_msg* m, uint32_t offset, uint32_t* len) {
  RUX_BUG_ON(offset >= m->size);
  return m->parent->chunk(m->parent, offset, len);
}

void InputDestructor(rux_msg* m) {
  rux_sock* s = m->sock;
  s->conn.hold--;
  s->conn.process->live_messages--;
  m->sock = nullptr;
  // Finishes the release that rux_sock_abort leaves open while input messages hold the socket: the
  // last one freed on a dead socket unregisters it. The socket may be gone afterwards.
  if (s->conn.dead && s->conn.hold == 0) rux_ioconn_unregister(&s->conn);
  __rux_free(m);
}

void OutputDestructor(rux_msg* m) {
  RUX_BUG_ON(m->owner != nullptr);
  __rux_free(m);
}

void CloneDone(rux_msg* m) {
  rux_msg* parent = m->parent;
  // The first failing clone decides the parent's error: the low 31 bits are the code, and the top
  // bit marks it as taken from a clone. Error 5 becomes 0x80000005, and later failures leave it
  // alone.
  if ((m->error & 0x7FFFFFFFu) && !(parent->error & 0x7FFFFFFFu)) {
    parent->error = m->error | 0x80000000u;
    if (m->error & 0x80000000u) parent->error_origin = m->error_origin;
  }
  RUX_BUG_ON(parent->refs <= 0);
  // The clone that brings the count to 0 finishes the parent. rux_clone_msg does not raise refs,
  // so whoever makes clones must count them before their done functions run.
  if (--parent->refs == 0) parent->done(parent);
  m->destructor(m);
}

rux_msg* NewMsg(int len) {
  if (len < 0) return nullptr;  // a negative size would wrap to a block shorter than the header
  auto* m = static_cast<rux_msg*>(__rux_malloc(nullptr, RUX_HERE, 0, sizeof(rux_msg) + static_cast<size_t>(len)));
  if (!m) return nullptr;
  // Clears the header only; the len bytes behind it stay uninitialised. The destructor is left
  // null for the caller to set.
  memset(m, 0, sizeof(*m));
  rux_cd_list_init(&m->links);
  rux_cd_list_init(&m->req_links);
  m->size = static_cast<uint32_t>(len);
  m->chunk = InlineChunk;
  m->done = rux_free_msg;
  return m;
}

void WriteTimedOut(void* arg) { rux_sock_abort(static_cast<rux_sock*>(arg)); }

}  // namespace

int ruxi_sock_cancel_msg(rux_msg* m) {
  rux_sock* s = m->sock;
  RUX_BUG_ON(s == nullptr);
  // With sending set, the head of the queue is partly on its way and has to stay.
  if (s->sending && s->write_queue.next == &m->links) return -16;
  rux_cd_list_del(&m->links);
  // An unlinked message points to itself again, so its links can be tested or removed once more
  // without touching the old neighbours.
  rux_cd_list_init(&m->links);
  if (rux_cd_list_empty(&s->write_queue)) del_timer_sync(&s->write_timer);
  s->queued_bytes -= m->size;
  if (s->queued_bytes == 0 && s->queue_empty) s->queue_empty(s);
  m->state = RUX_MSG_FINISHED;
  // Neither done nor the destructor has run: the message is the caller's again.
  return 0;
}

void ruxi_sock_init(rux_process* p, rux_sock* s) {
  memset(s, 0, sizeof(*s));
  rux_ioconn_init(p, &s->conn);
  rux_cd_list_init(&s->write_queue);
  init_timer(&p->timers, &s->write_timer, WriteTimedOut, s);
}

extern "C" {

RUX_API void rux_sockio_start(rux_sock* s) { rux_ioconn_register(&s->conn); }

RUX_API rux_msg* rux_alloc_input_msg(rux_sock* s, int len) {
  rux_msg* m = NewMsg(len);
  if (!m) return nullptr;
  m->sock = s;
  m->destructor = InputDestructor;
  // Each input message keeps its socket alive until InputDestructor gives the hold back.
  s->conn.hold++;
  s->conn.process->live_messages++;
  return m;
}

RUX_API rux_msg* rux_alloc_output_msg(int len) {
  rux_msg* m = NewMsg(len);
  if (m) m->destructor = OutputDestructor;
  return m;
}

RUX_API rux_msg* rux_clone_msg(rux_msg* parent) {
  rux_msg* m = NewMsg(0);
  if (!m) return nullptr;
  m->parent = parent;
  m->size = parent->size;
  m->chunk = CloneChunk;
  m->done = CloneDone;
  m->destructor = OutputDestructor;
  return m;
}

RUX_API void rux_free_msg(rux_msg* m) {
  RUX_BUG_ON(m->refs != 0);
  m->destructor(m);
}

RUX_API void rux_sock_sendmsg(rux_sock* s, rux_msg* m) {
  bool was_empty = rux_cd_list_empty(&s->write_queue);
  m->sock = s;
  rux_cd_list_add_tail(&s->write_queue, &m->links);
  s->queued_bytes += m->size;
  m->start_time = get_abs_time_ms();
  m->state = RUX_MSG_QUEUED;
  // Only the message that ends an empty queue arms the timer; later ones do not extend the limit.
  // When it runs out, WriteTimedOut aborts the whole socket.
  if (was_empty) {
    mod_timer(&s->write_timer, s->write_timeout_ms);
    // The transmit path would start here; there is no transport to run it.
  }
}

RUX_API void rux_sock_throttle(rux_sock* s) {
  if ((s->flags & RUX_SOCK_THROTTLED) || s->conn.dead) return;
  RUX_TRACE(8, "Throttle on socket %p rpc=%p", static_cast<void*>(s), s->rpc);
  s->flags |= RUX_SOCK_THROTTLED;
}

RUX_API void rux_sock_unthrottle(rux_sock* s) {
  if (!(s->flags & RUX_SOCK_THROTTLED) || s->conn.dead) return;
  RUX_TRACE(8, "Unthrottle on socket %p rpc=%p", static_cast<void*>(s), s->rpc);
  s->flags &= ~RUX_SOCK_THROTTLED;
  // Lifting the throttle does not override RUX_SOCK_NOREAD, which keeps reading off for its own
  // reason.
  if (!(s->flags & RUX_SOCK_NOREAD)) {
    s->conn.wanted |= RUX_EV_READ;
    rux_ioconn_schedule(&s->conn);
  }
}

RUX_API void rux_sock_abort(rux_sock* s) {
  if (!s) return;
  if (s->rx_msg) {
    rux_msg* m = s->rx_msg;
    s->rx_msg = nullptr;
    rux_free_msg(m);
  }
  s->sending = 0;
  // Looks at the head afresh each time, because a done function may change the queue. A message is
  // off both lists and marked finished before its done runs, since that may free it.
  while (!rux_cd_list_empty(&s->write_queue)) {
    rux_msg* m = rux_container_of(s->write_queue.next, rux_msg, links);
    rux_cd_list_del(&m->links);
    rux_cd_list_init(&m->links);
    s->queued_bytes -= m->size;
    m->state = RUX_MSG_FINISHED;
    RUX_BUG_ON(m->owner == nullptr || m->req_slot > 63);
    if (m->in_req_list) {
      rux_cd_list_del(&m->req_links);
      rux_cd_list_init(&m->req_links);
      m->in_req_list = 0;
    }
    m->error = RUX_ERR_NET_ABORT;
    m->done(m);
  }
  del_timer_sync(&s->write_timer);
  // Held until the end: without a running loop the last release destroys
  // the socket at once, and the callback still gets it whole.
  bool was_dead = s->conn.dead;
  s->conn.hold++;
  if (!was_dead) rux_ioconn_unregister(&s->conn);
  rux_ioconn_close(&s->conn);
  s->error = RUX_ERR_NET_ABORT;
  void (*cb)(rux_sock*) = s->abort_cb;
  // Cleared before the call, so an abort from inside the callback does not call it again.
  s->abort_cb = nullptr;
  if (cb) cb(s);
  // Only the call that found the socket alive makes the last release. With two input messages
  // outstanding, hold drops from 3 to 2 here, and freeing the second message releases the socket.
  if (--s->conn.hold == 0 && !was_dead) rux_ioconn_unregister(&s->conn);
}

}  // extern "C"
