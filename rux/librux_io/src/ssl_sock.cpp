// TLS sockets: OpenSSL runs on the socket's "co_ssl" thread while the
// coroutine waits, except for reads and writes of up to 256 KiB while the
// loop has nothing else to do, which run on the loop thread itself; waits
// for the network happen in the loop thread through the underlying socket,
// after a read on the worker has looked for more input there for a few tens
// of microseconds. OpenSSL reaches the socket through the
// "sslsock bio" method: it receives and sends straight from and into its
// own buffers when the socket is ready, and falls back to two small queues
// (bytes the loop thread received, bytes the socket did not take yet). The
// BIO never refuses output, so OpenSSL never holds a write half done that a
// read's answer (or the next write) would have to get past.
//
// Map: 1. record and BIO  2. the driver  3. interface  4. PEM reading
#include "rux_io/ssl_sock.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "clock_internal.h"
#include "completion_port.h"
#include "cpu.h"
#include "loop_internal.h"
#include "rux_io/err.h"
#include "rux_io/file_job.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/socket.h"
#include "rux_io/timer.h"

namespace {
constexpr size_t kNetRead = 12288;
}

// ---- 1. Record and BIO ----

struct rux_ssl_sock {
  rux_co_file file;  // only its operations table is used
  rux_process* process;
  rux_co_file* sock;
  SSL_CTX* ctx;
  SSL* ssl;
  std::mutex tls_lock;
  unsigned verify_depth;
  bool verify_set;  // the caller chose verification (or opted out)
  rux_ssl_get_certs get_certs;
  rux_ssl_verify_cb verify_cb;
  rux_co_mutex write_lock, read_lock;
  // Input, under in_lock: what the loop thread received and OpenSSL has not
  // taken yet. While the loop thread receives, the BIO does not, so the
  // bytes reach OpenSSL in the order they came.
  std::mutex in_lock;
  char in_buf[kNetRead];
  size_t in_at, in_len;
  bool receiving;
  bool eof;
  int in_error;  // negated Windows error of a failed receive
  // The record framing of the bytes handed to OpenSSL, so that an end of
  // input tells a record boundary from the inside of a record.
  unsigned char rec_head[5];
  unsigned rec_have;  // header bytes of the next record so far
  size_t rec_left;    // bytes of the current record still to come
  bool rec_seen;      // a whole header went by
  // Output, under out_lock: bytes the socket did not take at once, sent in
  // order by the write lock's holder from `sending` (loop thread only).
  std::mutex out_lock;
  std::string net_out;
  bool out_busy;  // `sending` holds bytes: the BIO queues behind them
  std::string sending;
  size_t sent;
  std::atomic<int> write_error;  // first network write error (sticky)
  int read_error;  // the error of a read cut short after some bytes
  int write_pending;  // the time-out or cancellation of a write cut short after some bytes
  // Steps run on the loop thread (loop thread only): the loop's switch count
  // after the last one, and the bytes they did since the loop last switched.
  uint64_t loop_mark;
  size_t loop_run;
  int state;  // -1 before the handshake, 0 client, 1 server, 4 freed
  unsigned id;
  std::string host;
  char err_text[128];
};

namespace {

// The output queue: what the socket has not taken yet.
constexpr size_t kOutLimit = 131072;
constexpr size_t kAnswerLimit = 4 * kOutLimit;
constexpr int kCloseWaitMs = 3000;
constexpr int kTimeOut = 1460;
constexpr int kCancelled = 1223;
// How long a read on the worker looks for more input before it goes back
// to the loop to wait: the gap between the records of a peer that is
// answering; a slower peer is waited for in the loop.
constexpr uint64_t kInputSpinNs = 50000;
// The bytes that steps on the loop thread may do before the loop gets its
// turn again, about 100 us of cipher work: the loop's other work waits no
// longer than that.
constexpr size_t kLoopStepMax = 262144;
// The OpenSSL calls one step of a read or write makes at most: a record may
// cost far more than its bytes (a key update), so bytes alone do not bound
// a step; between steps the limit is looked at and the loop gets its turn.
constexpr int kStepCalls = 64;
std::atomic<unsigned> g_ids{0};

enum Op { kRead = 1, kWrite = 2, kConnect = 3, kAccept = 4, kShutdown = 5 };

rux_ssl_sock* SockOf(BIO* b) { return static_cast<rux_ssl_sock*>(BIO_get_data(b)); }
int FdOf(rux_ssl_sock* t) { return static_cast<int>(t->sock->conn.handle); }
bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
int SockError(int err) { return -static_cast<int>(ruxi_win_error_from_errno(err, 1)); }

// Follows the record headers through n bytes handed to OpenSSL (under
// in_lock). A first record in the old two-byte form (a hello of an old
// client) counts by its own length.
void Frame(rux_ssl_sock* t, const char* p, size_t n) {
  while (n > 0) {
    if (t->rec_left > 0) {
      size_t k = std::min(n, t->rec_left);
      t->rec_left -= k;
      p += k;
      n -= k;
      continue;
    }
    t->rec_head[t->rec_have++] = static_cast<unsigned char>(*p++);
    --n;
    if (t->rec_have == 2 && !t->rec_seen && (t->rec_head[0] & 0x80)) {
      t->rec_left = (static_cast<size_t>(t->rec_head[0] & 0x7F) << 8) | t->rec_head[1];
    } else if (t->rec_have == 5) {
      t->rec_left = (static_cast<size_t>(t->rec_head[3]) << 8) | t->rec_head[4];
    } else {
      continue;
    }
    t->rec_have = 0;
    t->rec_seen = true;
  }
}

int BioRead(BIO* b, char* out, int len) {
  rux_ssl_sock* t = SockOf(b);
  BIO_clear_retry_flags(b);
  std::unique_lock<std::mutex> lock(t->in_lock, std::try_to_lock);
  if (lock.owns_lock() && len > 0) {
    if (t->in_len > 0) {
      size_t n = std::min(t->in_len, static_cast<size_t>(len));
      memcpy(out, t->in_buf + t->in_at, n);
      Frame(t, out, n);
      t->in_at += n;
      t->in_len -= n;
      return static_cast<int>(n);
    }
    if (!t->receiving && !t->eof && !t->in_error) {
      ssize_t n = recv(FdOf(t), out, static_cast<size_t>(len), MSG_DONTWAIT);
      if (n > 0) {
        Frame(t, out, static_cast<size_t>(n));
        return static_cast<int>(n);
      }
      if (n == 0) t->eof = true;
      else if (!Transient(errno)) t->in_error = SockError(errno);
    }
  }
  BIO_set_retry_read(b);
  return -1;
}

// Takes every byte (only a failed connection refuses): a write OpenSSL left
// half done for a retry would make it refuse the records a read must send
// meanwhile (the answer to a key update) as a "bad length", and a pending
// answer the next write as a "bad write retry". The driver bounds the queue
// instead, before each step.
int BioWrite(BIO* b, const char* in, int len) {
  rux_ssl_sock* t = SockOf(b);
  BIO_clear_retry_flags(b);
  if (t->write_error.load(std::memory_order_relaxed) || len < 0) return -1;
  size_t size = static_cast<size_t>(len);
  std::lock_guard<std::mutex> lock(t->out_lock);
  if (!t->out_busy && t->net_out.empty()) {
    // Nothing queued: the socket takes what it can straight away.
    ssize_t n = send(FdOf(t), in, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && !Transient(errno)) {
      t->write_error.store(SockError(errno));
      return -1;
    }
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    t->net_out.append(in + done, size - done);
    return len;
  }
  t->net_out.append(in, size);
  return len;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  // Push, pop and flush; any other request is not one this BIO knows.
  return cmd == BIO_CTRL_PUSH || cmd == BIO_CTRL_POP || cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* BioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_TYPE_SOCKET, "sslsock bio");
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

// The OpenSSL error queue of every thread we run OpenSSL on may hold the
// application's entries: the loop thread's, the caller's before the start,
// and a "co_ssl" thread's, which runs the application's jobs too. While one
// of our calls or steps runs there they are put aside, so that OpenSSL
// reports on our call alone (SSL_get_error looks at the whole queue, and
// some of OpenSSL's calls clear it), and put back after it, ours taken away.
// No coroutine switch may happen inside: the entries belong to no coroutine.
class AsideErrors {
 public:
  AsideErrors() {
    if (ERR_peek_error() == 0) return;
    const char *file, *func, *data;
    int line, flags;
    while (unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
      bool text = (flags & ERR_TXT_STRING) && data;
      kept_.push_back({code, line, file, func, text ? data : "", text});
    }
  }
  ~AsideErrors() {
    ERR_clear_error();
    for (const Entry& e : kept_) {
      ERR_new();
      ERR_set_debug(e.file.c_str(), e.line, e.func.c_str());
      if (e.has_text) ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), "%s", e.text.c_str());
      else ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), nullptr);
    }
  }
  AsideErrors(const AsideErrors&) = delete;
  AsideErrors& operator=(const AsideErrors&) = delete;

 private:
  struct Entry {
    unsigned long code;
    int line;
    std::string file, func, text;
    bool has_text;
  };
  std::vector<Entry> kept_;
};

void TakeError(rux_ssl_sock* t, unsigned long* code) {
  unsigned long e, last = 0;
  while ((e = ERR_get_error()) != 0) last = e;
  if (last) ERR_error_string_n(last, t->err_text, sizeof(t->err_text));
  if (code) *code = last;
}

// The chain check of a handshake: OpenSSL's, then once the caller's
// callback with its result.
int VerifyChain(X509_STORE_CTX* store, void* arg) {
  auto* t = static_cast<rux_ssl_sock*>(arg);
  int ok = X509_verify_cert(store) > 0 ? 1 : 0;
  if (t->verify_cb) {
    ok = t->verify_cb(t, store, ok) ? 1 : 0;
    if (!ok && X509_STORE_CTX_get_error(store) == X509_V_OK)
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  return ok;
}

// ---- 2. The driver ----

bool Interrupted(int err) { return err == -kTimeOut || err == -kCancelled; }

// Takes the mutex, waiting at most *timeout_ms (NULL or negative: no limit)
// while another coroutine holds it: 0, or -1460 with the time left at 0.
int LockWithin(rux_co_mutex* m, int* timeout_ms) {
  if (!timeout_ms || *timeout_ms < 0 || !m->locked) {
    rux_co_mutex_lock(m);
    return 0;
  }
  // The holder may be held for ever (a peer that never reads): look again
  // now and then rather than queue without a bound.
  while (m->locked) {
    if (*timeout_ms == 0) return -kTimeOut;
    int pause = std::min(*timeout_ms, 5);
    *timeout_ms -= pause;
    rux_co_wait_timeout(&pause);
    *timeout_ms += pause;
  }
  rux_co_mutex_lock(m);
  return 0;
}

// Sends the queued output in order: all of it (wait), or what the socket
// takes now, and nothing when another coroutine is sending. 0 or a
// negative error (sticky).
int Flush(rux_ssl_sock* t, bool wait, int* timeout_ms) {
  if (int e = t->write_error.load()) return e;
  if (!wait && t->write_lock.locked) return 0;  // its holder sends these bytes
  if (int rc = LockWithin(&t->write_lock, timeout_ms)) return rc;
  int rc = 0;
  for (;;) {
    if (t->sent == t->sending.size()) {
      std::lock_guard<std::mutex> lock(t->out_lock);
      t->sending.clear();
      t->sent = 0;
      t->sending.swap(t->net_out);
      t->out_busy = !t->sending.empty();
      if (!t->out_busy) break;
    }
    int64_t n = rux_co_file_write_ex(t->sock, t->sending.data() + t->sent, t->sending.size() - t->sent, 0,
                                     wait ? timeout_ms : nullptr, wait ? 0 : 1);
    if (n < 0) {
      rc = static_cast<int>(n);
      // Out of time or cancelled: what is left goes with a later call.
      if (!Interrupted(rc)) t->write_error.store(rc);
      break;
    }
    t->sent += static_cast<size_t>(n);
    if (!wait && t->sent < t->sending.size()) break;  // the socket is full
  }
  rux_co_mutex_unlock(&t->write_lock);
  return rc;
}

bool OutputQueued(rux_ssl_sock* t) {
  std::lock_guard<std::mutex> lock(t->out_lock);
  return t->out_busy || !t->net_out.empty();
}

// Whether a step of op must wait for the queued output to go first. A write
// adds at most one step (kOutLimit and its records' overhead) to a queue
// below kOutLimit; a read adds only what the peer's messages ask to answer,
// and waits only when such answers piled up far beyond what writes leave,
// so a reader never waits for a writer's bytes while the peer waits for it
// to read.
bool OutputFull(rux_ssl_sock* t, int op) {
  std::lock_guard<std::mutex> lock(t->out_lock);
  return t->net_out.size() >= (op == kWrite ? kOutLimit : kAnswerLimit);
}

bool AtEof(rux_ssl_sock* t) {
  std::lock_guard<std::mutex> lock(t->in_lock);
  return t->eof && t->in_len == 0;
}

// A read that wants input: 0 while more may come, else the result of an
// input that ended without the peer's close notification (which OpenSSL
// would have reported as the clean end).
int EndOfInput(rux_ssl_sock* t) {
  std::lock_guard<std::mutex> lock(t->in_lock);
  if (!t->eof || t->in_len > 0) return 0;
  if (t->rec_have == 0 && t->rec_left == 0) {
    snprintf(t->err_text, sizeof(t->err_text), "the peer closed the connection without a TLS close notification");
    return -RUX_ERR_NET_ABORT;
  }
  snprintf(t->err_text, sizeof(t->err_text), "the connection ended inside a TLS record");
  return -RUX_ERR_NET;
}

// Waits for input in the loop thread. 1 bytes arrived, 0 end of input,
// <0 failure.
int Receive(rux_ssl_sock* t, int* timeout_ms) {
  if (int rc = LockWithin(&t->read_lock, timeout_ms)) return rc;
  int rc;
  {
    std::lock_guard<std::mutex> lock(t->in_lock);
    rc = t->in_error ? t->in_error : t->in_len > 0 ? 1 : t->eof ? 0 : 2;
    if (rc == 2) t->receiving = true;
  }
  if (rc == 2) {
    int64_t n = rux_co_file_read_ex(t->sock, t->in_buf, kNetRead, 0, timeout_ms, 1);
    std::lock_guard<std::mutex> lock(t->in_lock);
    t->receiving = false;
    if (n > 0) {
      t->in_at = 0;
      t->in_len = static_cast<size_t>(n);
    }
    if (n == 0) t->eof = true;
    rc = n > 0 ? 1 : static_cast<int>(n);
  }
  rux_co_mutex_unlock(&t->read_lock);
  return rc;
}

// One network step of op for OpenSSL's error e: 1 progress, 0 none, <0
// failure. A read never waits for the network output unless OpenSSL
// cannot go on without it; the other operations send all of theirs.
int Pump(rux_ssl_sock* t, int op, int e, int* timeout_ms) {
  int progress = 0;
  if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_WRITE)
    if (int we = t->write_error.load()) return we;
  if (e == SSL_ERROR_WANT_WRITE || OutputQueued(t)) {
    bool wait = op != kRead || e == SSL_ERROR_WANT_WRITE;
    int rc = Flush(t, wait, timeout_ms);
    if (rc < 0) return rc;
    if (wait) progress = 1;
  }
  if (e == SSL_ERROR_WANT_READ) {
    int rc = Receive(t, timeout_ms);
    if (rc != 0) return rc;
  }
  return progress;
}

// On the worker, inside a read that wants more input: looks for the
// socket to turn readable until *until (set on the first call of a visit),
// as long as no other job waits for this worker and no output is queued.
// Waiting in the loop instead costs two thread hand-overs and an epoll
// pass per gap between records. True when there is something to read.
bool AwaitInput(rux_ssl_sock* t, rux_file_job_queue* q, uint64_t* until) {
  {
    // Like the BIO, the worker never blocks on the loop thread's locks.
    std::unique_lock<std::mutex> in(t->in_lock, std::try_to_lock);
    if (!in.owns_lock() || t->eof || t->in_error || t->in_len > 0 || t->receiving) return false;
    std::unique_lock<std::mutex> out(t->out_lock, std::try_to_lock);
    if (!out.owns_lock() || t->out_busy || !t->net_out.empty()) return false;
  }
  uint64_t now = ruxi_raw_monotonic_ns();
  if (*until == 0) *until = now + kInputSpinNs;
  while (now < *until) {
    pollfd pfd = {FdOf(t), POLLIN, 0};
    if (poll(&pfd, 1, 0) != 0) return true;  // bytes, end of input or an error: SSL_read sees which
    pthread_mutex_lock(&q->lock);
    bool others = !rux_cd_list_empty(&q->work) || q->stop;
    pthread_mutex_unlock(&q->lock);
    if (others) return false;
    for (int i = 0; i < 64; i++) ruxi_cpu_relax();
    now = ruxi_raw_monotonic_ns();
  }
  return false;
}

int AlertResult(unsigned long code, int op) {
  switch (ERR_GET_REASON(code)) {
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED: return -RUX_ERR_SSL_CERTIFICATE_REVOKED;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED: return -RUX_ERR_SSL_CERTIFICATE_EXPIRED;
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return -RUX_ERR_SSL_UNKNOWN_CA;
    // a server that requires a client certificate and got none: a missing peer certificate
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      if (op == kAccept) return -RUX_ERR_PEER_CERTIFICATE_REJECTED;
      return -RUX_ERR_AUTH;
    default: return op == kConnect || op == kAccept ? -RUX_ERR_AUTH : -RUX_ERR_NET;
  }
}

// Whether a step of op over size bytes may run on the loop thread (the
// caller's): when no other coroutine of the loop is runnable or out on a
// pool thread and no job is queued, the worker would only add two thread
// hand-overs to the step, and with few free processors each costs more than
// the step (the loop, the worker and the peer take turns on them). With
// nothing out, no other thread holds a socket's TLS lock. Handshakes, large
// steps and steps past the loop's budget go to the worker, which gives the
// loop its turn.
bool OnLoop(rux_ssl_sock* t, int op, size_t size) {
  if ((op != kRead && op != kWrite) || size > kLoopStepMax) return false;
  rux_evloop* loop = ruxi_current_loop();
  RUX_BUG_ON(!loop || loop->current == loop->main_co);  // only a coroutine of a loop reads and writes
  if (loop->switches != t->loop_mark) t->loop_run = 0;
  return t->loop_run + size <= kLoopStepMax && loop->run_count == 0 && loop->migrated == 0 &&
         rux_cd_list_empty(&loop->thread_jobs) && rux_cd_list_empty(&loop->process->jobs);
}

void RanOnLoop(rux_ssl_sock* t, size_t bytes) {
  t->loop_mark = ruxi_current_loop()->switches;
  t->loop_run += bytes;
}

// A call's time limit as a deadline, so that the steps' own time counts
// too: Left() is what remains (NULL: no limit), and Store() writes it back.
class Limit {
 public:
  explicit Limit(int* timeout_ms) : user_(timeout_ms && *timeout_ms >= 0 ? timeout_ms : nullptr) {
    if (user_) deadline_ = get_abs_time_ms() + static_cast<uint64_t>(*user_);
  }
  bool Expired() const { return user_ && get_abs_time_ms() >= deadline_; }
  int* Left() {
    if (!user_) return nullptr;
    uint64_t now = get_abs_time_ms();
    left_ = now >= deadline_ ? 0 : static_cast<int>(deadline_ - now);
    return &left_;
  }
  void Store() {
    if (user_) *user_ = *Left();
  }

 private:
  int* user_;
  uint64_t deadline_ = 0;
  int left_ = 0;
};

// Runs op until done; the bytes done (1 for a handshake) or a negative
// error. A read stops once min bytes are in and OpenSSL wants more input
// (min 0: never waits); bytes read before a failure are returned, and the
// failure with the next read. A write or read that runs out of time (or is
// cancelled) returns the bytes done, or -1460 (-1223) when none; a handshake
// tells a time-out as -13. once: a write of one step that never waits.
// Reads and writes go in steps of kStepCalls at most; a read of the first
// data returns after the step that brought some, and the limit is looked at
// between steps, since data that keeps flowing never waits for it.
int64_t Drive(rux_ssl_sock* t, int op, char* buf, size_t min, size_t size, int* timeout_ms, bool once = false) {
  size_t done = 0;
  size_t remaining = op == kRead || op == kWrite ? size : 1;
  uint64_t close_by = op == kShutdown ? get_abs_time_ms() + static_cast<uint64_t>(kCloseWaitMs) : 0;
  Limit limit(timeout_ms);
  struct StoreLeft {
    Limit& l;
    ~StoreLeft() { l.Store(); }
  } store_left{limit};
  if (once && OutputQueued(t)) {
    // Room for this step, as far as the socket takes the queue now.
    if (int rc = Flush(t, false, nullptr)) return rc;
  }
  while (remaining > 0) {
    int e = SSL_ERROR_NONE;
    unsigned long code = 0;
    rux_file_job_conn* pool = t->process->co_ssl;
    rux_file_job_queue* queue = &pool->q[t->id % static_cast<unsigned>(pool->queues)];
    uint64_t spin_until = 0;
    bool full = false;  // the output queue must go out before the next step
    bool sliced = false;  // the step ended at kStepCalls with more to do
    bool on_loop = OnLoop(t, op, remaining);
    size_t done_before = done;
    rux_co* co = on_loop ? nullptr : rux_co_migrate_to_thread_hash(pool, static_cast<int>(t->id));
    {
      std::lock_guard<std::mutex> lock(t->tls_lock);
      // Whatever thread this is, its queue may hold the application's entries.
      AsideErrors aside;
      int rc = 1;
      switch (op) {
        case kRead:
        case kWrite:
          for (int calls = 0; remaining > 0; ++calls) {
            if (calls == kStepCalls) {
              sliced = true;
              break;
            }
            if (OutputFull(t, op)) {
              full = true;
              break;
            }
            size_t most = op == kWrite ? kOutLimit : 0x40000000;
            int chunk = static_cast<int>(std::min(remaining, most));
            rc = op == kRead ? SSL_read(t->ssl, buf + done, chunk) : SSL_write(t->ssl, buf + done, chunk);
            // The loop thread never looks out for input: it waits for it.
            if (rc <= 0 && op == kRead && done < min && !on_loop && SSL_get_error(t->ssl, rc) == SSL_ERROR_WANT_READ &&
                AwaitInput(t, queue, &spin_until))
              continue;
            if (rc <= 0) break;
            done += static_cast<size_t>(rc);
            remaining -= static_cast<size_t>(rc);
            if (once) break;
          }
          break;
        case kConnect: rc = SSL_connect(t->ssl); break;
        case kAccept: rc = SSL_accept(t->ssl); break;
        default: rc = SSL_shutdown(t->ssl); break;
      }
      if (rc > 0 && op != kRead && op != kWrite) {
        remaining = 0;
        done = 1;
      }
      if (full) {
        e = SSL_ERROR_WANT_WRITE;
      } else if (rc == 0 && op == kShutdown) {
        e = SSL_ERROR_WANT_READ;  // ours is sent; the peer's is awaited, for a while
      } else if (rc <= 0) {
        e = SSL_get_error(t->ssl, rc);
        TakeError(t, &code);
      }
    }
    if (co) {
      rux_co_migrate_from_thread(co);
    } else {
      RanOnLoop(t, done - done_before);
      // The next step goes to the worker, so that the loop has its turn.
      if (sliced) t->loop_run = kLoopStepMax + 1;
    }
    if (once) {
      // What the socket takes now goes; the rest waits for the next call.
      int rc = Flush(t, false, nullptr);
      if (done > 0) return static_cast<int64_t>(done);
      if (rc < 0) return rc;
      if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return 0;
      return AlertResult(code, op);
    }
    // Bytes read before the end of input are returned, and its result with
    // the next read.
    int end = op == kRead && e == SSL_ERROR_WANT_READ ? EndOfInput(t) : 0;
    if (end && done > 0) {
      t->read_error = end;
      break;
    }
    if (end) return end;
    if (op == kRead && (e == SSL_ERROR_ZERO_RETURN || ((e == SSL_ERROR_WANT_READ || full || sliced) && done >= min)))
      break;
    // Data that keeps coming (or going) holds no call past its limit: a
    // time-out like any other, its error with the next call.
    if (sliced && done > 0 && limit.Expired()) {
      if (op == kRead) t->read_error = -kTimeOut;
      if (op == kWrite) t->write_pending = -kTimeOut;
      break;
    }
    int p = Pump(t, op, e, limit.Left());
    if (p < 0) {
      snprintf(t->err_text, sizeof(t->err_text), "os error %i (%s)", -p, rux_strerror(rux_errno_to_err(-p)));
      // Reads and writes tell a time-out and a cancellation as the
      // socket does; a handshake by its own code.
      int err = (op == kRead || op == kWrite) && Interrupted(p) ? p : -rux_errno_to_err(-p);
      if (op == kRead && done > 0) {
        t->read_error = err;
        break;
      }
      if (op == kWrite && done > 0) {
        if (Interrupted(p)) t->write_pending = err;
        break;
      }
      return err;
    }
    if (op == kShutdown && get_abs_time_ms() >= close_by) break;
    if (p > 0 || remaining == 0) continue;
    if (e == SSL_ERROR_NONE) continue;
    if (e == SSL_ERROR_WANT_READ && op == kRead) continue;  // the end of input is told above
    if (e == SSL_ERROR_WANT_READ && AtEof(t)) break;
    if (op == kShutdown) break;
    if (op == kRead && done > 0) {
      t->read_error = AlertResult(code, op);
      break;
    }
    return AlertResult(code, op);
  }
  return static_cast<int64_t>(done);
}

int64_t TlsRead(rux_co_file* f, void* out, size_t size, int64_t, int* timeout_ms, int flags) {
  auto* t = reinterpret_cast<rux_ssl_sock*>(f);
  if (t->read_error) {
    int err = t->read_error;
    t->read_error = 0;
    return err;
  }
  if (size == 0) return 0;
  // flags 1: any data; 2: what is there now, without waiting.
  size_t min = (flags & 2) ? 0 : (flags & 1) ? 1 : size;
  return Drive(t, kRead, static_cast<char*>(out), min, size, timeout_ms);
}

int64_t TlsWrite(rux_co_file* f, const void* in, size_t size, int64_t, int* timeout_ms, int flags) {
  auto* t = reinterpret_cast<rux_ssl_sock*>(f);
  if (t->write_pending) {
    int err = t->write_pending;
    t->write_pending = 0;
    return err;
  }
  // A connection that broke under an earlier write: OpenSSL holds that
  // write half done and would only answer a retry of it.
  if (int we = t->write_error.load()) {
    snprintf(t->err_text, sizeof(t->err_text), "os error %i (%s)", -we, rux_strerror(rux_errno_to_err(-we)));
    return -rux_errno_to_err(-we);
  }
  if (size == 0) return 0;
  // flags 1: one attempt, at most one step of output, never waiting.
  bool once = flags & 1;
  if (once) size = std::min(size, kOutLimit);
  return Drive(t, kWrite, static_cast<char*>(const_cast<void*>(in)), size, size, timeout_ms, once);
}

int TlsClose(rux_co_file* f) {
  auto* t = reinterpret_cast<rux_ssl_sock*>(f);
  if (t->ssl && t->state >= 0 && !t->write_error) {
    // A silent peer holds the close for a few seconds at most.
    int wait_ms = kCloseWaitMs;
    Drive(t, kShutdown, nullptr, 0, 0, &wait_ms);
  }
  rux_co_file_close(t->sock);
  t->state = 4;
  SSL_free(t->ssl);
  SSL_CTX_free(t->ctx);
  // rux_co_file_close frees the memory after this returns.
  t->~rux_ssl_sock();
  return 0;
}

const rux_co_file_ops kTlsOps = {0, TlsRead, TlsWrite, nullptr, TlsClose};

// The SSL object of a handshake of op; whether it verifies the peer.
bool Prepare(rux_ssl_sock* t, int op) {
  AsideErrors aside;
  t->ssl = SSL_new(t->ctx);
  if (!t->ssl) rux_err("allocation failed", __FILE__, __LINE__, __func__);
  BIO* rb = BIO_new(BioMethod());
  BIO* wb = BIO_new(BioMethod());
  if (!rb || !wb) rux_err("allocation failed", __FILE__, __LINE__, __func__);
  BIO_set_data(rb, t);
  BIO_set_data(wb, t);
  SSL_set_bio(t->ssl, rb, wb);
  bool verifying = SSL_CTX_get_verify_mode(t->ctx) != SSL_VERIFY_NONE;
  if (op == kConnect) {
    if (!t->verify_set) {
      // Unless the caller opted out, a client checks whom it talks to.
      SSL_CTX_set_default_verify_paths(t->ctx);
      SSL_CTX_set_cert_verify_callback(t->ctx, VerifyChain, t);
      SSL_set_verify(t->ssl, SSL_VERIFY_PEER, nullptr);
      verifying = true;
    }
    if (!t->host.empty()) {
      // An IP address is checked against the certificate's addresses and never sent as the
      // server name, which names hosts only.
      X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl);
      if (!X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str())) {
        SSL_set_tlsext_host_name(t->ssl, t->host.c_str());
        SSL_set1_host(t->ssl, t->host.c_str());
      }
    }
  }
  return verifying;
}

int Handshake(rux_ssl_sock* t, int op, int* timeout_ms) {
  RUX_BUG_ON(t->state != -1 || !t->process->co_ssl);
  bool verifying = Prepare(t, op);
  t->state = op == kConnect ? 0 : 1;
  int64_t rc = Drive(t, op, nullptr, 0, 0, timeout_ms);
  long verify = SSL_get_verify_result(t->ssl);
  if (rc < 0 && verify != X509_V_OK && verifying) {
    snprintf(t->err_text, sizeof(t->err_text), "%s", X509_verify_cert_error_string(verify));
    return -RUX_ERR_PEER_CERTIFICATE_REJECTED;
  }
  if (rc < 0) return static_cast<int>(rc);
  if (rc == 0) return -RUX_ERR_NET;
  X509* peer = SSL_get1_peer_certificate(t->ssl);
  if (!peer) {
    if (verifying && op == kConnect) {
      snprintf(t->err_text, sizeof(t->err_text), "the peer sent no certificate");
      return -RUX_ERR_PEER_CERTIFICATE_REJECTED;
    }
    return 0;
  }
  X509_free(peer);
  if (verifying && verify != X509_V_OK) {
    snprintf(t->err_text, sizeof(t->err_text), "%s", X509_verify_cert_error_string(verify));
    return -RUX_ERR_PEER_CERTIFICATE_REJECTED;
  }
  return 0;
}

}  // namespace

// ---- 3. Interface ----

extern "C" {

RUX_API int rux_ssl_init(int, ...) {
  static std::once_flag once;
  std::call_once(once, [] {
    AsideErrors aside;
    // OpenSSL's memory is accounted like ours; once OpenSSL has allocated
    // (another user in the process came first) the call is refused.
    CRYPTO_set_mem_functions(
        [](size_t n, const char*, int) { return __rux_malloc(nullptr, "openssl:malloc", 0, n); },
        [](void* p, size_t n, const char*, int) { return __rux_realloc(nullptr, "openssl:realloc", 0, p, n); },
        [](void* p, const char*, int) { __rux_free(p); });
    OPENSSL_init_ssl(0, nullptr);
    const char* text = OpenSSL_version(OPENSSL_VERSION);
    unsigned major = 0, minor = 0;
    if (sscanf(text, "OpenSSL %u.%u.", &major, &minor) != 2)
      rux_fatal("Failed to parse the OpenSSL version string '%s'.", text);
    if (major != OPENSSL_VERSION_MAJOR)
      rux_fatal("RUX is compiled for systems with OpenSSL versions %u.%u.*, and your system has '%s'.\n"
                "These versions may not be binary compatible.\nPlease install a RUX version that is appropriate "
                "for your system.",
                static_cast<unsigned>(OPENSSL_VERSION_MAJOR), 0u, text);
  });
  return rux_network_init();
}

RUX_API rux_ssl_sock* rux_ssl_socket(rux_co_file* sock) {
  void* mem = rux_malloc(sizeof(rux_ssl_sock));
  memset(mem, 0, sizeof(rux_ssl_sock));
  auto* t = new (mem) rux_ssl_sock();
  t->process = sock->conn.process;
  t->sock = sock;
  AsideErrors aside;
  t->ctx = SSL_CTX_new(TLS_method());
  if (!t->ctx) rux_err("allocation failed", __FILE__, __LINE__, __func__);
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(t->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_read_ahead(t->ctx, 1);
  // Room for several records per receive.
  SSL_CTX_set_default_read_buffer_len(t->ctx, 65536);
  // No pass phrase is ever asked on a terminal.
  SSL_CTX_set_default_passwd_cb(t->ctx, [](char*, int, int, void*) { return 0; });
  t->state = -1;
  t->id = g_ids.fetch_add(1);
  rux_co_mutex_init(&t->write_lock);
  rux_co_mutex_init(&t->read_lock);
  rux_ioconn_init(t->process, &t->file.conn);
  rux_co_file_init(&t->file, &kTlsOps);
  return t;
}

RUX_API rux_ssl_sock* rux_ssl_socket_from_fd(intptr_t s) { return rux_ssl_socket(rux_co_file_alloc_socket(s)); }

RUX_API int rux_ssl_socket_set_cert(rux_ssl_sock* t, X509* cert, EVP_PKEY* key) {
  RUX_BUG_ON(!cert || !key);
  AsideErrors aside;
  if (SSL_CTX_use_certificate(t->ctx, cert) != 1 || SSL_CTX_use_PrivateKey(t->ctx, key) != 1 ||
      SSL_CTX_check_private_key(t->ctx) != 1) {
    TakeError(t, nullptr);
    return -RUX_ERR_INVALID;
  }
  return 0;
}

RUX_API int rux_ssl_socket_set_verify_peer(rux_ssl_sock* t, unsigned depth, rux_ssl_get_certs get_certs,
                                           int require_cert) {
  t->verify_set = true;
  if (depth == 0 && !get_certs) {
    SSL_CTX_set_verify(t->ctx, SSL_VERIFY_NONE, nullptr);  // the explicit opt-out
    SSL_CTX_set_cert_verify_callback(t->ctx, nullptr, nullptr);
    return 0;
  }
  t->verify_depth = depth;
  t->get_certs = get_certs;
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER | (require_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  SSL_CTX_set_cert_verify_callback(t->ctx, VerifyChain, t);
  SSL_CTX_set_verify_depth(t->ctx, static_cast<int>(depth));
  if (!get_certs) return 0;
  X509** certs = nullptr;
  X509_CRL** crls = nullptr;
  int n = get_certs(t, &certs, &crls);
  if (n < 0) {
    snprintf(t->err_text, sizeof(t->err_text), "failed to set the chain of trust: get_certs() failed with error %i (%s)",
             n, rux_strerror(n));
    return n;
  }
  AsideErrors aside;
  X509_STORE* store = SSL_CTX_get_cert_store(t->ctx);
  bool have_crl = false;
  for (int i = 0; i < n; ++i) {
    if (certs && certs[i] && !X509_STORE_add_cert(store, certs[i]) &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      TakeError(t, nullptr);
      return -RUX_ERR_INVALID;
    }
    if (crls && crls[i]) {
      X509_STORE_add_crl(store, crls[i]);
      have_crl = true;
    }
  }
  ERR_clear_error();
  if (have_crl) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  return 0;
}

RUX_API void rux_ssl_socket_set_verify_peer_cb(rux_ssl_sock* t, rux_ssl_verify_cb cb) { t->verify_cb = cb; }

RUX_API int rux_ssl_socket_set_host(rux_ssl_sock* t, const char* host) {
  if (!host) return -RUX_ERR_INVALID;
  // The root's final dot is no part of a name a certificate holds, nor of the server name sent.
  std::string name(host, strnlen(host, 255));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return -RUX_ERR_INVALID;
  // No empty label: the certificate check takes a leading dot for "any name below", which would
  // let ".example.test" pass against "*.example.test".
  if (name[0] == '.' || name.back() == '.' || name.find("..") != std::string::npos) return -RUX_ERR_INVALID;
  t->host = name;
  return 0;
}

RUX_API int rux_ssl_socket_co_connect(rux_ssl_sock* t, int* timeout_ms) { return Handshake(t, kConnect, timeout_ms); }

RUX_API int rux_ssl_socket_co_accept(rux_ssl_sock* t, int* timeout_ms) {
  RUX_BUG_ON(t->verify_depth && !t->get_certs);
  return Handshake(t, kAccept, timeout_ms);
}

RUX_API X509* rux_ssl_socket_get_peer_cert(rux_ssl_sock* t) { return t->ssl ? SSL_get1_peer_certificate(t->ssl) : nullptr; }

RUX_API const char* rux_ssl_socket_err_msg(rux_ssl_sock* t) { return t->err_text; }

}  // extern "C"

// ---- 4. PEM reading ----

namespace {

int NoPrompt(char*, int, int, void*) { return 0; }

int GivenPhrase(char* buf, int size, int, void* phrase) {
  if (!phrase) return 0;
  int n = static_cast<int>(strlen(static_cast<const char*>(phrase)));
  if (n > size) return 0;
  memcpy(buf, phrase, static_cast<size_t>(n));
  return n;
}

template <class T, class Read>
T* FromText(const char* text, int* consumed, Read read) {
  AsideErrors aside;
  int len = static_cast<int>(strlen(text));
  BIO* b = BIO_new_mem_buf(text, len);
  if (!b) return nullptr;
  BIO_set_mem_eof_return(b, 0);
  T* obj = read(b);
  if (consumed) *consumed = len - static_cast<int>(BIO_pending(b));
  BIO_free(b);
  ERR_clear_error();
  return obj;
}

template <class T, class Read>
T* FromFile(const char* path, Read read) {
  AsideErrors aside;
  BIO* b = BIO_new_file(path, "r");
  if (!b) {
    ERR_clear_error();
    return nullptr;
  }
  T* obj = read(b);
  BIO_free(b);
  ERR_clear_error();
  return obj;
}

}  // namespace

extern "C" {

RUX_API X509* rux_cert_from_pem(const char* text, int* consumed) {
  return FromText<X509>(text, consumed, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, NoPrompt, nullptr); });
}
RUX_API X509_CRL* rux_crl_from_pem(const char* text, int* consumed) {
  return FromText<X509_CRL>(text, consumed, [](BIO* b) { return PEM_read_bio_X509_CRL(b, nullptr, NoPrompt, nullptr); });
}
RUX_API EVP_PKEY* rux_pkey_from_pem(const char* text, int* consumed, const char* pass_phrase) {
  return FromText<EVP_PKEY>(text, consumed, [&](BIO* b) {
    return PEM_read_bio_PrivateKey(b, nullptr, GivenPhrase, const_cast<char*>(pass_phrase));
  });
}
RUX_API X509* rux_cert_from_pem_file(const char* path) {
  return FromFile<X509>(path, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, NoPrompt, nullptr); });
}
RUX_API X509_CRL* rux_crl_from_pem_file(const char* path) {
  return FromFile<X509_CRL>(path, [](BIO* b) { return PEM_read_bio_X509_CRL(b, nullptr, NoPrompt, nullptr); });
}
RUX_API EVP_PKEY* rux_pkey_from_pem_file(const char* path, const char* pass_phrase) {
  return FromFile<EVP_PKEY>(path, [&](BIO* b) {
    return PEM_read_bio_PrivateKey(b, nullptr, GivenPhrase, const_cast<char*>(pass_phrase));
  });
}
RUX_API void rux_free_cert(X509* cert) { X509_free(cert); }
RUX_API void rux_free_crl(X509_CRL* crl) { X509_CRL_free(crl); }
RUX_API void rux_free_pkey(EVP_PKEY* key) { EVP_PKEY_free(key); }

}  // extern "C"

BIO_METHOD* ruxi_ssl_bio_method() { return BioMethod(); }
