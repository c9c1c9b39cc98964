// rux_io TLS sockets against a plain blocking OpenSSL client, both talking
// to the same OpenSSL echo server on loopback; a TCP echo server on rux_io
// coroutines against one on libuv, driven by the same client; and the log
// file's gzip and zstd writing rate against the command-line tools on the
// same text.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rux_io.h"

namespace {

// Compares rux_io with other implementations in three areas and publishes the figures as benchmark
// counters. For TLS, RuxTlsEcho and PlainTlsEcho take turns against one EchoServer; for TCP,
// DriveEcho loads RuxEchoServer and UvEchoServer in turn; for logs, LogWrite and Tool compress the
// same LogText. The rux_io clients and servers run as coroutines on a process's loop thread, and
// promises carry their results back to the benchmark thread. Objects handed to that thread must
// outlive the work, so the code waits for the promise before it lets them go.
constexpr size_t kChunk = 64 * 1024;

// ---- An OpenSSL echo server on its own thread ----

struct EchoServer {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  unsigned port = 0;
  std::thread thread;

  EchoServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer is the certificate's own subject and the signature uses its own key, which makes
    // it self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both objects, so the local ones can be dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // sin_port is still zero, so the kernel picks a free port, and getsockname below reads it back
    // for the clients.
    bind(listener, reinterpret_cast<sockaddr*>(&sa), len);
    listen(listener, 16);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // The thread starts once the listener is ready and serves one connection at a time. A second
    // client waits in the backlog until the first one closes.
    thread = std::thread([this] {
      for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        int on = 1;
        // Without this, Nagle's algorithm could hold back small segments and add delays to the
        // round trips.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          std::vector<char> buf(kChunk);
          int n;
          // One SSL_read returns at most one TLS record, up to 16 KiB, so a 64 KiB message goes
          // back in several pieces. Zero or a negative result, from a close or an error, ends the
          // connection.
          while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0)
            if (SSL_write(ssl, buf.data(), n) <= 0) break;
        }
        SSL_free(ssl);
        close(c);
      }
    });
  }
  ~EchoServer() {
    // On Linux the shutdown wakes the thread blocked in accept, which then returns. Closing the
    // descriptor alone would not wake it, and join would hang.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
    // The thread creates its SSL objects from ctx, so the context goes after the join.
    SSL_CTX_free(ctx);
  }
};

EchoServer& Server() {
  static EchoServer s;
  return s;
}

// ---- TLS echo: rux_io's TLS socket beside a plain blocking OpenSSL client ----

// The plain client: 64 KiB written, 64 KiB read back, until total; seconds.
double PlainTlsEcho(SSL_CTX* ctx, size_t total) {
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(Server().port));
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Stays -1 unless every chunk makes the round trip; the caller treats that as failure.
  double seconds = -1;
  if (SSL_connect(ssl) == 1) {
    auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    for (; done < total; done += kChunk) {
      if (SSL_write(ssl, out.data(), static_cast<int>(kChunk)) <= 0) break;
      size_t got = 0;
      // SSL_read may return less than asked for, so the pieces are gathered until the whole chunk
      // is back.
      while (got < kChunk) {
        int n = SSL_read(ssl, in.data() + got, static_cast<int>(kChunk - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < kChunk) break;
    }
    if (done >= total) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  return seconds;
}

struct RuxRun {
  // A RuxRun sits on the stack of RuxTlsEcho and is filled in by the loop thread. The caller reads
  // seconds after the future is ready, so no lock is needed.
  size_t total;
  size_t chunk = kChunk;
  bool app_errors = false;  // the application keeps entries in the loop thread's error queue
  double seconds = -1;
  std::promise<int> done;
};

// The application's entries in the calling thread's OpenSSL error queue:
// put in (put) or checked to be there, in order, and taken out.
bool AppErrors(bool put) {
  if (put) {
    ERR_raise(ERR_LIB_SYS, ECONNRESET);
    ERR_raise_data(ERR_LIB_USER, 42, "the application's own %d", 7);
    return true;
  }
  // ERR_get_error takes the oldest entry first, so a must be the system error and b the user one.
  // A third entry would mean that something else was left in the queue, hence the test that c is
  // 0.
  unsigned long a = ERR_get_error(), b = ERR_get_error(), c = ERR_get_error();
  return ERR_GET_LIB(a) == ERR_LIB_SYS && ERR_GET_LIB(b) == ERR_LIB_USER && c == 0;
}

// Runs as a coroutine on the loop thread. Each negative result names the step that failed, from -1
// for the connect to -5 for the error queue check, and RuxTlsEcho turns them all into -1.
int RuxClient(rux_co*, void* arg) {
  auto* r = static_cast<RuxRun*>(arg);
  rux_netaddr to;
  rux_parse_netaddr(("127.0.0.1:" + std::to_string(Server().port)).c_str(), &to);
  rux_co_file* s = nullptr;
  if (rux_co_connect(&to, &s, nullptr) != 0) return -1;
  rux_ssl_sock* t = rux_ssl_socket(s);
  rux_ssl_socket_set_verify_peer(t, 0, nullptr, 0);  // the bench server is self-signed
  if (rux_ssl_socket_co_connect(t, nullptr) != 0) return -2;
  // From here on the TLS socket is used through the ordinary rux_co_file calls, including the
  // close.
  auto* f = reinterpret_cast<rux_co_file*>(t);
  const size_t chunk = r->chunk;
  const int64_t want = static_cast<int64_t>(chunk);
  std::vector<char> out(chunk, 'x'), in(chunk);
  // The entries go in after the handshake and before the clock starts, so the run times the echo
  // with them present and not the cost of raising them.
  if (r->app_errors) AppErrors(true);
  auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < r->total; done += chunk) {
    // Both calls must move the whole chunk. There is no loop to gather pieces as in the plain
    // client, so a short count ends the run as failed.
    if (rux_co_file_write(f, out.data(), chunk, 0) != want) return -3;
    if (rux_co_file_read(f, in.data(), chunk, 0) != want) return -4;
  }
  r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The check also empties the queue, so a following run without entries on the same loop thread
  // starts clean.
  if (r->app_errors && !AppErrors(false)) return -5;
  rux_co_file_close(f);
  return 0;
}

// Blocks the calling thread until the coroutine has ended, which keeps run alive for the loop
// thread. The lambdas capture nothing and reach run through the void pointer and the coroutine's
// arg.
double RuxTlsEcho(rux_process* p, size_t total, size_t chunk = kChunk, bool app_errors = false) {
  RuxRun run{total, chunk, app_errors};
  auto fut = run.done.get_future();
  rux_call_in_job(p, [](void* a) {
    rux_co* co = rux_co_create(nullptr, RuxClient, a);
    rux_co_join_async(co, [](rux_co* c) { static_cast<RuxRun*>(c->arg)->done.set_value(c->result); });
  }, &run);
  return fut.get() == 0 ? run.seconds : -1;
}

// Both clients in every iteration, in turns, so the ratio compares runs
// under the same load. Handshakes are outside the times.
void BM_TlsEcho(benchmark::State& state) {
  // The argument is in MiB: 64 becomes 67,108,864 bytes, or 1024 chunks of 64 KiB.
  size_t total = static_cast<size_t>(state.range(0)) << 20;
  rux_ssl_init(0);
  rux_process* p = nullptr;
  rux_process_alloc(&p);
  rux_process_start(p, "bench");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  double ours = 0, plain = 0;
  int turn = 0;
  for (auto _ : state) {
    double a, b;
    // Even turns run rux_io first and odd turns the plain client, so with four iterations each
    // goes first twice.
    if (turn++ % 2) {
      b = PlainTlsEcho(ctx, total);
      a = RuxTlsEcho(p, total);
    } else {
      a = RuxTlsEcho(p, total);
      b = PlainTlsEcho(ctx, total);
    }
    if (a <= 0 || b <= 0) {
      state.SkipWithError("a client failed");
      break;
    }
    ours += a;
    plain += b;
    // The reported time is the sum of both clients; the counters below tell them apart.
    state.SetIterationTime(a + b);
  }
  SSL_CTX_free(ctx);
  rux_process_free(p);
  // Each byte travels out and back, hence the factor of 2: 64 MiB over four iterations gives 512
  // MiB.
  double bytes = static_cast<double>(total) * 2 * static_cast<double>(state.iterations());
  state.counters["ours_Bps"] = benchmark::Counter(bytes / ours, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["plain_Bps"] = benchmark::Counter(bytes / plain, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  // Time of the plain client over ours, so a value above 1 means rux_io was faster.
  state.counters["ratio"] = plain / ours;
}

// The same 4 KiB round trips through rux_io's TLS socket with a clean error
// queue on the loop thread, and while the application keeps entries there
// (they must be there, in order, at the end). Aim: at most 1.5x the time.
void BM_TlsEchoErrorQueue(benchmark::State& state) {
  constexpr size_t kSmall = 4096;
  // The argument counts round trips: 16384 of 4 KiB make 64 MiB.
  size_t total = static_cast<size_t>(state.range(0)) * kSmall;
  rux_ssl_init(0);
  rux_process* p = nullptr;
  rux_process_alloc(&p);
  rux_process_start(p, "bench");
  double clean = 0, kept = 0;
  int turn = 0;
  for (auto _ : state) {
    // Tells whether the first of the two runs keeps entries. Turn 0 runs clean first and turn 1
    // runs with entries first; the sums below follow the same flag.
    bool first = turn++ % 2;
    double a = RuxTlsEcho(p, total, kSmall, first);
    double b = RuxTlsEcho(p, total, kSmall, !first);
    if (a <= 0 || b <= 0) {
      state.SkipWithError("a client failed or lost the application's entries");
      break;
    }
    (first ? kept : clean) += a;
    (first ? clean : kept) += b;
    state.SetIterationTime(a + b);
  }
  rux_process_free(p);
  double n = static_cast<double>(state.iterations());
  state.counters["clean_s"] = clean / n;
  state.counters["entries_s"] = kept / n;
  // Here a higher ratio is worse: 1.5 means the entries made the same work take half as long
  // again.
  state.counters["ratio"] = kept / clean;
}

// ---- TCP echo: a rux_io server against a libuv server, one client ----

constexpr size_t kEchoMsg = 128;

struct EchoFigures {
  // A negative time marks a failed run, and BM_TcpEcho tests for it.
  double seconds = -1;
  double rounds = 0;
  double p50_us = 0, p99_us = 0;
};

// One client thread with epoll: conns connections, each sending kEchoMsg
// bytes and waiting for them back, rounds times (after one round to warm
// up). Every round trip's time is kept for the percentiles.
EchoFigures DriveEcho(unsigned port, int conns, int rounds) {
  EchoFigures fig;
  struct Conn {
    int fd;
    // Bytes received of the current reply, reset to zero when all kEchoMsg bytes are in.
    size_t got;
    // Round trips still to finish; the connection sends nothing more once this reaches zero.
    int left;
    std::chrono::steady_clock::time_point sent;
  };
  // The entries start zeroed, so a connection never opened keeps fd 0 and the cleanup loop passes
  // over it.
  std::vector<Conn> cs(static_cast<size_t>(conns));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  char msg[kEchoMsg], buf[kEchoMsg];
  memset(msg, 'e', sizeof(msg));
  bool ok = true;
  for (size_t i = 0; i < cs.size() && ok; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    // A first round trip, blocking: the connection is up and accepted.
    size_t got = 0;
    ok = ok && send(fd, msg, sizeof(msg), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(msg));
    while (ok && got < sizeof(msg)) {
      ssize_t n = recv(fd, buf, sizeof(buf) - got, 0);
      ok = n > 0;
      got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    int flags = 1;
    // The warm-up round needs a blocking socket; the epoll loop needs one that does not block, so
    // the switch comes between them.
    ioctl(fd, FIONBIO, &flags);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index into cs, not the descriptor, so the loop below finds its
    // connection directly.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    cs[i] = Conn{fd, 0, rounds, {}};
  }
  std::vector<uint32_t> lat;
  // Room for every sample is set aside up front, so no reallocation disturbs the timed part. With
  // 256 connections and 234 rounds that is 59,904 entries.
  lat.reserve(static_cast<size_t>(conns) * static_cast<size_t>(rounds));
  auto start = std::chrono::steady_clock::now();
  int active = 0;
  for (Conn& c : cs) {
    if (!ok) break;
    // Puts one message in flight on each connection. After this, each reply triggers the next
    // send, so a connection never has more than one outstanding.
    c.sent = std::chrono::steady_clock::now();
    ok = send(c.fd, msg, sizeof(msg), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(msg));
    active++;
  }
  epoll_event evs[256];
  while (ok && active > 0) {
    int n = epoll_wait(ep, evs, 256, 10000);
    // Ten seconds without an event, or an error from epoll_wait, fails the run instead of hanging
    // the benchmark.
    if (n <= 0) ok = false;
    for (int k = 0; k < n && ok; ++k) {
      Conn& c = cs[evs[k].data.u64];
      ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {
        ok = false;
        break;
      }
      c.got += static_cast<size_t>(r);
      // TCP may split a reply, so a partial one waits for a later event and no time is recorded
      // yet.
      if (c.got < kEchoMsg) continue;
      auto now = std::chrono::steady_clock::now();
      lat.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent).count()));
      c.got = 0;
      if (--c.left == 0) {
        active--;
        continue;
      }
      // The reading that ended this round trip also starts the next one, which saves a second
      // clock call per message.
      c.sent = now;
      ok = send(c.fd, msg, sizeof(msg), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(msg));
    }
  }
  auto end = std::chrono::steady_clock::now();
  for (Conn& c : cs)
    if (c.fd > 0) close(c.fd);
  close(ep);
  if (!ok || lat.empty()) return fig;
  fig.seconds = std::chrono::duration<double>(end - start).count();
  fig.rounds = static_cast<double>(lat.size());
  auto at = [&](double q) {
    // The index is rounded down: with 60,000 samples q = 0.99 gives 59,399. nth_element puts the
    // value that belongs there in place without sorting the rest, and the division turns
    // nanoseconds into microseconds.
    size_t k = static_cast<size_t>(q * static_cast<double>(lat.size() - 1));
    std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
    return lat[k] / 1000.0;
  };
  fig.p50_us = at(0.50);
  fig.p99_us = at(0.99);
  return fig;
}

// The rux_io server: an accepting coroutine and one coroutine per
// connection reading what arrived and writing it back.
struct RuxEchoServer {
  rux_process* p = nullptr;
  // Written on the loop thread before ended is fulfilled and read by others after the
  // constructor's wait, so it needs no atomic.
  unsigned port = 0;
  std::atomic<bool> stop{false};
  // Fulfilled when the listener is up and port is set, not when the server ends; done below
  // reports the end.
  std::promise<void> ended;

  // Shared by all instances and not atomic, because the accepting and serving coroutines that
  // change it run on one loop thread.
  static inline int live = 0;  // serving coroutines (loop thread)
  static int Serve(rux_co*, void* arg) {
    auto* c = static_cast<rux_co_file*>(arg);
    char buf[65536];
    for (;;) {
      int64_t n = rux_co_file_read_ex(c, buf, sizeof(buf), 0, nullptr, 1);
      // A closed connection, a read error and a short write all end the loop, and the coroutine
      // then closes the file it was given.
      if (n <= 0 || rux_co_file_write(c, buf, static_cast<size_t>(n), 0) != n) break;
    }
    rux_co_file_close(c);
    live--;
    return 0;
  }
  static int Accept(rux_co*, void* arg) {
    auto* s = static_cast<RuxEchoServer*>(arg);
    rux_netaddr any;
    // Port 0 lets the system choose, so the bound address has to be read back after listening.
    rux_parse_netaddr("127.0.0.1:0", &any);
    rux_co_file* l = nullptr;
    if (rux_co_listen(&any, 512, &l) != 0) return -1;
    rux_netaddr bound;
    rux_sock_getsockname(l->conn.handle, &bound);
    s->port = ntohs(static_cast<uint16_t>(bound.port));
    s->ended.set_value();  // listening
    // Until told to stop and every connection the clients closed is done.
    while (!s->stop.load() || live > 0) {
      rux_co_file* c = nullptr;
      rux_netaddr local;
      // Limits the wait so that the loop gets back to checking stop and live when no client
      // arrives. It is set afresh for each accept.
      int timeout = 50;
      if (rux_co_accept(l, &local, &c, &timeout) != 0) continue;
      // Counted before the coroutine exists, so the loop cannot miss a connection whose Serve has
      // not run yet. Serve takes the count back after closing.
      live++;
      rux_co_join_async(rux_co_create(nullptr, Serve, c), [](rux_co*) {});
    }
    rux_co_file_close(l);
    return 0;
  }
  std::promise<void> done;
  RuxEchoServer() {
    rux_process_alloc(&p);
    rux_process_start(p, "echo");
    // The future is taken before the job is posted, and the constructor returns once the port is
    // known.
    auto listening = ended.get_future();
    rux_call_in_job(p, [](void* a) {
      rux_co_join_async(rux_co_create(nullptr, Accept, a),
                        [](rux_co* co) { static_cast<RuxEchoServer*>(co->arg)->done.set_value(); });
    }, this);
    listening.wait();
  }
  ~RuxEchoServer() {
    // The order matters: stop lets Accept finish, done tells that it and every Serve are through
    // with this object, and then the process can be freed.
    stop = true;
    done.get_future().wait();
    rux_process_free(p);
  }
};

// The libuv server: one buffer per connection; what a read brought is
// written back at once (uv_try_write), the rest through a write request
// while reading pauses. No allocation per message.
struct UvEchoServer {
  uv_loop_t loop;
  uv_tcp_t listener;
  // The handle through which the destructor reaches the loop: uv_async_send may be called from
  // another thread, unlike the rest of the libuv calls here.
  uv_async_t quit;
  unsigned port = 0;
  std::thread thread;

  struct Conn {
    // Must stay the first member, because Alloc, Read and Closed cast the handle pointer straight
    // back to Conn.
    uv_tcp_t tcp;
    uv_write_t req;
    uv_buf_t rest;
    // Holds what was read until it is written back, so no new read may start while a write from it
    // is pending.
    char buf[65536];
  };
  static uv_stream_t* Stream(Conn* c) { return reinterpret_cast<uv_stream_t*>(&c->tcp); }
  static void Alloc(uv_handle_t* h, size_t, uv_buf_t* b) {
    auto* c = reinterpret_cast<Conn*>(h);
    *b = uv_buf_init(c->buf, sizeof(c->buf));
  }
  // libuv may use the handle until its close callback runs, so the memory is released here and not
  // right after uv_close.
  static void Closed(uv_handle_t* h) { delete reinterpret_cast<Conn*>(h); }
  static void Written(uv_write_t* req, int status) {
    auto* c = reinterpret_cast<Conn*>(req->handle);
    // The pending bytes are out and the buffer is free again, so reading can resume.
    if (status == 0) uv_read_start(Stream(c), Alloc, Read);
  }
  static void Read(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
    auto* c = reinterpret_cast<Conn*>(s);
    // Negative values cover both the end of the stream and errors.
    if (n < 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(s), Closed);
      return;
    }
    // Zero means nothing to read for now, not the end of the stream.
    if (n == 0) return;
    uv_buf_t b = uv_buf_init(c->buf, static_cast<unsigned>(n));
    int done = uv_try_write(s, &b, 1);
    if (done == n) return;
    // An error such as UV_EAGAIN counts as nothing written, and the whole message goes through
    // uv_write.
    if (done < 0) done = 0;
    uv_read_stop(s);
    // If 100 of 128 bytes went out, rest covers the last 28, starting at buf + 100. It lives in
    // Conn beside req because both must last until Written is called.
    c->rest = uv_buf_init(c->buf + done, static_cast<unsigned>(n - done));
    uv_write(&c->req, s, &c->rest, 1, Written);
  }
  static void Connected(uv_stream_t* l, int status) {
    if (status < 0) return;
    auto* c = new Conn;
    uv_tcp_init(l->loop, &c->tcp);
    if (uv_accept(l, Stream(c)) != 0) {
      // The handle is already initialised with the loop, so it has to go through uv_close;
      // deleting it directly would leave the loop with a dangling pointer.
      uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), Closed);
      return;
    }
    uv_tcp_nodelay(&c->tcp, 1);
    uv_read_start(Stream(c), Alloc, Read);
  }
  UvEchoServer() {
    uv_loop_init(&loop);
    uv_tcp_init(&loop, &listener);
    sockaddr_in sa{};
    uv_ip4_addr("127.0.0.1", 0, &sa);
    uv_tcp_bind(&listener, reinterpret_cast<sockaddr*>(&sa), 0);
    uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 512, Connected);
    int len = sizeof(sa);
    uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // The callback runs on the loop thread and closes every handle, this one and the listener
    // included. With none left active, uv_run returns and the thread ends.
    uv_async_init(&loop, &quit, [](uv_async_t* a) {
      uv_walk(a->loop, [](uv_handle_t* h, void*) {
        // Closing a handle twice is an error in libuv, so those already closing are passed over.
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      }, nullptr);
    });
    thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
  }
  ~UvEchoServer() {
    uv_async_send(&quit);
    // The loop may be closed once its thread has left uv_run.
    thread.join();
    uv_loop_close(&loop);
  }
};

// Both servers in every iteration, in turns; the same client drives them.
void BM_TcpEcho(benchmark::State& state) {
  int conns = static_cast<int>(state.range(0));
  // Keeps the total near 60,000 round trips: 60,000 rounds for one connection, 3750 for 16 and 234
  // for 256. The floor of 20 takes effect above 3000 connections.
  int rounds = std::max(20, 60000 / conns);
  RuxEchoServer rux;
  UvEchoServer uv;
  std::vector<EchoFigures> ours, theirs;
  int turn = 0;
  for (auto _ : state) {
    EchoFigures a, b;
    if (turn++ % 2) {
      b = DriveEcho(uv.port, conns, rounds);
      a = DriveEcho(rux.port, conns, rounds);
    } else {
      a = DriveEcho(rux.port, conns, rounds);
      b = DriveEcho(uv.port, conns, rounds);
    }
    if (a.seconds <= 0 || b.seconds <= 0) {
      state.SkipWithError("an echo run failed");
      break;
    }
    ours.push_back(a);
    theirs.push_back(b);
    state.SetIterationTime(a.seconds + b.seconds);
  }
  if (ours.empty()) return;
  // The member pointer chooses which figure to average.
  auto mean = [](const std::vector<EchoFigures>& v, double EchoFigures::*f) {
    double sum = 0;
    for (const EchoFigures& e : v) sum += e.*f;
    return sum / static_cast<double>(v.size());
  };
  // Mean rounds over mean seconds equals total rounds over total seconds, so a slow run weighs in
  // by its length, which an average of per-run rates would not do.
  double ours_rate = mean(ours, &EchoFigures::rounds) / mean(ours, &EchoFigures::seconds);
  double uv_rate = mean(theirs, &EchoFigures::rounds) / mean(theirs, &EchoFigures::seconds);
  state.counters["ours_rps"] = ours_rate;
  state.counters["uv_rps"] = uv_rate;
  state.counters["ratio"] = ours_rate / uv_rate;
  state.counters["ours_p50_us"] = mean(ours, &EchoFigures::p50_us);
  state.counters["uv_p50_us"] = mean(theirs, &EchoFigures::p50_us);
  state.counters["ours_p99_us"] = mean(ours, &EchoFigures::p99_us);
  state.counters["uv_p99_us"] = mean(theirs, &EchoFigures::p99_us);
  // Ours over libuv's, so lower is better here, while for the rate ratio above higher is better.
  state.counters["p99_ratio"] = mean(ours, &EchoFigures::p99_us) / mean(theirs, &EchoFigures::p99_us);
}

// ---- Log writing: rux_io's writer thread against the command-line tools ----

const std::string& LogText() {
  static std::string text = [] {
    std::string t;
    char line[160];
    // Stops with the first line that reaches 64 MiB, so the text is slightly longer and ends in a
    // newline, which LogWrite relies on. The content depends on i alone and is the same in every
    // run.
    for (int i = 0; t.size() < (64u << 20); ++i) {
      snprintf(line, sizeof(line), "17-12-26 04:00:%02d.%03d request %d of client 10.0.%d.%d took %d ms, state=%s\n",
               i % 60, i % 1000, i, i % 250, (i * 7) % 250, (i * 13) % 997, i % 3 ? "done" : "retry");
      t += line;
    }
    return t;
  }();
  return text;
}

std::string TempPath(const char* name) {
  const char* base = getenv("TMPDIR");
  // The process id keeps the files of simultaneous runs apart.
  return std::string(base ? base : "/tmp") + "/rux_bench_" + std::to_string(getpid()) + "_" + name;
}

void LogWrite(benchmark::State& state, const char* suffix) {
  const std::string& text = LogText();
  std::string path = TempPath(suffix);
  for (auto _ : state) {
    // Starts every iteration with a new file, so the count below covers one copy of the text.
    unlink(path.c_str());
    if (rux_set_logfile(path.c_str()) != 0) state.SkipWithError("cannot open the log");
    // One message per line, without time stamps, so the text is the input.
    for (size_t at = 0; at < text.size();) {
      // Every line ends in a newline, so find always succeeds inside the loop.
      size_t end = text.find('\n', at);
      rux_log(RUX_LOG_NOTS | RUX_LOG_NOIND, "%.*s", static_cast<int>(end - at), text.c_str() + at);
      at = end + 1;
    }
    // Ending the log inside the loop puts the time this takes into the measured rate.
    rux_log_terminate();
  }
  // The written log must read back whole, or the rate means nothing.
  std::string check = std::string(strstr(suffix, ".gz") ? "zcat " : "zstdcat -q ") + path + " | wc -c";
  // Checks the file left by the last iteration, outside the timing. More bytes than the text are
  // accepted, fewer are not.
  FILE* pipe = popen(check.c_str(), "r");
  unsigned long long got = 0;
  if (!pipe || fscanf(pipe, "%llu", &got) != 1 || got < text.size())
    state.SkipWithError(("the log read back " + std::to_string(got) + " bytes").c_str());
  if (pipe) pclose(pipe);
  unlink(path.c_str());
  // Counts uncompressed bytes, as Tool does, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Tool(benchmark::State& state, const char* cmd) {
  const std::string& text = LogText();
  std::string in = TempPath("in.log"), out = TempPath("out");
  FILE* f = fopen(in.c_str(), "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // The shell does the redirection, so the measured time includes starting the shell and the tool
  // as well as reading and writing the files.
  std::string line = std::string(cmd) + " < " + in + " > " + out;
  for (auto _ : state)
    if (system(line.c_str()) != 0) state.SkipWithError("tool failed");
  unlink(in.c_str());
  unlink(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LogGzip_RuxIo(benchmark::State& state) { LogWrite(state, "log.gz"); }
void BM_LogGzip_Tool(benchmark::State& state) { Tool(state, "gzip -5 -c"); }
void BM_LogZstd_RuxIo(benchmark::State& state) { LogWrite(state, "log.zst"); }
void BM_LogZstd_Tool(benchmark::State& state) { Tool(state, "zstd -3 -q -c"); }

}  // namespace

// The even iteration count gives each side the first turn equally often.
BENCHMARK(BM_TlsEcho)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_TlsEchoErrorQueue)->ArgName("rounds")->Arg(16384)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_TcpEcho)->ArgName("conns")->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
// Real time is needed for the log benchmarks: the compression happens in a child process or on
// another thread, which the benchmark thread's own CPU time would miss.
BENCHMARK(BM_LogGzip_Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogGzip_RuxIo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogZstd_Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogZstd_RuxIo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
