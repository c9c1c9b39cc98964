/*
 * Runs a TLS listener with one accept thread and one thread per connection, and holds the fault
 * knobs and the request log that steer and record them. Start checks the options, builds the TLS
 * context, binds the addresses and launches AcceptLoop, which gives each admitted socket its own
 * thread running Serve. The setters queue knobs under mu, and TakeRequestFaults and
 * TakeStreamFaults turn matching ones into plain copies for one request or stream. Append adds
 * entries under the separate logMu and wakes WaitForLog. Stop takes things down in dependency
 * order: the accept thread, the connections, then the TLS context and log file they use.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "storage_service/service_impl.h"

namespace storage_service {

namespace {

// Ephemeral key exchange with AEAD ciphers only. OpenSSL applies this list up to TLS 1.2; the TLS
// 1.3 suites are configured separately and stay at their defaults.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// Empties the calling thread's OpenSSL error queue, oldest error first, and joins the texts with
// "; ". The result is empty when nothing was queued.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("storage service: " + what);
}

// Binds one listening socket; returns -1 with errno set on failure.
int Listen(const std::string& address, uint16_t port, uint16_t& boundPort) {
  // Takes numeric addresses only, IPv4 tried before IPv6; a host name such as "localhost" matches
  // neither and ends in EINVAL.
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(),
                       &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket off the IPv4 side of the port, which another listener of this service may
  // hold.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    // close may overwrite errno, and Start decides from it whether to skip, retry or give up.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back from the
  // socket.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return fd;
}

// Makes a write to a closed connection fail with EPIPE instead of killing the process. The mask
// belongs to the calling thread, so each service thread sets it for itself.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// A missing field and a field with an empty value both answer "".
std::string LogEntry::Field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// Optional parts appear only when set, so a stream that moved no data has no "bytes=" part. The
// fields come in key order, because they sit in a std::map.
std::string LogEntry::ToString() const {
  std::ostringstream s;
  s << "#" << sequence << " conn=" << connection << " " << TypeName(type);
  if (invokeId) s << " invoke=" << *invokeId;
  s << " account=" << account;
  for (const auto& [k, v] : fields) s << " " << k << "='" << v << "'";
  s << " status=" << Hex(status);
  if (closingStatus) s << " closing=" << Hex(*closingStatus);
  if (streamBytes) s << " bytes=" << streamBytes;
  if (!outcome.empty()) s << " outcome=" << outcome;
  return s.str();
}

// The store and the handshake are built from the options member, since o has been moved from by
// then; options must therefore stay declared before both. The handshake is a copy, so SetHandshake
// leaves options() unchanged.
Service::Impl::Impl(Options o)
    : options(std::move(o)), store(options.dataDir, options.store), handshake(options.handshake) {}

// Walks the knobs in the order they were set and takes at most one of each kind. After
// FailNext(ReadFile, A) and FailNext(ReadFile, B), the first read gets A and keeps B's count at 1,
// and the second gets B.
RequestFaults Service::Impl::TakeRequestFaults(RequestType type) {
  RequestFaults f;
  std::lock_guard<std::mutex> lock(mu);
  bool stall = false, fail = false, echo = false, drop = false;
  for (auto& k : knobs) {
    // Count 0 means used up; such a knob stays in the list and is passed over until ClearFaults.
    if (k.count == 0 || (k.type != RequestType::Any && k.type != type)) continue;
    // Stands before the skip countdown, so with RequestType::Any a stream request uses up neither
    // the count nor the skip.
    if ((k.kind == Knob::WrongEcho || k.kind == Knob::DropReply) && Info(type).stream) continue;  // short requests only
    // With after = 2 and count = 1, two requests lower skip to 1 and then 0, and the third loses
    // its reply. The countdown runs even when an earlier knob already drops this reply.
    if (k.kind == Knob::DropReply && k.skip > 0) {
      --k.skip;
      continue;
    }
    if (k.kind == Knob::Stall && !stall) {
      stall = true;
      f.stall = k.delay;
    } else if (k.kind == Knob::Fail && !fail) {
      fail = true;
      f.fail = k.status;
    } else if (k.kind == Knob::WrongEcho && !echo) {
      echo = true;
      f.wrongEcho = true;
    } else if (k.kind == Knob::DropReply && !drop) {
      drop = true;
      f.dropReply = true;
    } else {
      // Kinds that belong to streams, and a second knob of a kind already taken, keep their count
      // for later.
      continue;
    }
    // A negative count is never lowered, so the knob lasts until ClearFaults and hides later knobs
    // of its kind wherever it matches.
    if (k.count > 0) --k.count;
  }
  return f;
}

// Uses the same first-match rule as TakeRequestFaults, but for the stream kinds. The direction is
// checked as well: oversize and empty samples need ReadFile, slow intake and late data need
// another type, so an Any knob waits for a stream it fits.
StreamFaults Service::Impl::TakeStreamFaults(RequestType type) {
  StreamFaults f;
  std::lock_guard<std::mutex> lock(mu);
  bool cut = false, stall = false, oversize = false, slow = false, empty = false, late = false;
  for (auto& k : knobs) {
    if (k.count == 0 || (k.type != RequestType::Any && k.type != type)) continue;
    if (k.kind == Knob::Cut && !cut) {
      cut = true;
      f.cutAfter = k.bytes;
    } else if (k.kind == Knob::StreamStall && !stall) {
      stall = true;
      f.stallAfter = k.bytes;
      f.stallFor = k.delay;
    } else if (k.kind == Knob::Oversize && !oversize && type == RequestType::ReadFile) {
      oversize = true;
      f.oversizeAfter = k.bytes;
    } else if (k.kind == Knob::SlowIntake && !slow && type != RequestType::ReadFile) {
      slow = true;
      // At least 1, because a piece of 0 bytes would never move the upload forward.
      f.slowPiece = std::max<uint64_t>(k.bytes, 1);
      f.slowPause = k.delay;
    } else if (k.kind == Knob::LateBroken && !late && type != RequestType::ReadFile) {
      late = true;
      f.lateIfBroken = true;
    } else if (k.kind == Knob::EmptySamples && !empty && type == RequestType::ReadFile) {
      empty = true;
      f.emptySamples = k.bytes;
      f.emptyPause = k.delay;
    } else {
      continue;
    }
    if (k.count > 0) --k.count;
  }
  return f;
}

// Answers a copy, so a handshake under way is not changed by a later SetHandshake. A positive
// redirect count drops by one per call, while a negative one stays and redirects every time.
HandshakeReply Service::Impl::CurrentHandshake() {
  std::lock_guard<std::mutex> lock(mu);
  HandshakeReply r = handshake;
  if (redirectCount != 0) {
    r.redirectType = 1;
    r.redirectAddress = redirectAddress;
    if (redirectCount > 0) --redirectCount;
  }
  return r;
}

void Service::Impl::Append(LogEntry entry) {
  std::lock_guard<std::mutex> lock(logMu);
  // Numbered under the same lock that guards the push, so the order in the log, the order in the
  // file and the sequence numbers agree.
  entry.sequence = ++logSequence;
  if (logFile != nullptr) {
    std::string line = entry.ToString() + "\n";
    std::fwrite(line.data(), 1, line.size(), logFile);
    // Flushed per entry, so a reader of the file sees the line before any waiter is woken for it.
    std::fflush(logFile);
  }
  log.push_back(std::move(entry));
  logCv.notify_all();
}

// Stop ends the wait early through sleepCv, and a call made once stopping is set returns at once.
// The sleeping counter covers the whole call and is what Stalled reports.
bool Service::Impl::Sleep(std::chrono::milliseconds delay) {
  ++sleeping;
  std::unique_lock<std::mutex> lock(sleepMu);
  sleepCv.wait_for(lock, delay, [this] { return stopping.load(); });
  --sleeping;
  return !stopping.load();
}

// Joins and removes finished connections; the caller holds mu. Joining under mu cannot deadlock,
// because a connection thread sets done only after its last use of mu.
void Service::Impl::ReapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Service::Impl::AcceptLoop() {
  BlockSigpipe();
  std::vector<pollfd> fds;
  for (int l : listeners) fds.push_back({l, POLLIN, 0});
  // The wake pipe goes last: fds.back() is the stop signal, and the accept loop below leaves that
  // last slot out.
  fds.push_back({wake[0], POLLIN, 0});
  while (!stopping.load()) {
    for (auto& p : fds) p.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds.back().revents != 0) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      uint64_t id = nextConn++;
      std::unique_lock<std::mutex> lock(mu);
      // Finished connections are cleared before the count is compared, so only those not yet done
      // fill maxConnections. Between accepts they stay in the list, already closed but not joined.
      ReapLocked();
      if (stopping.load() || conns.size() >= options.maxConnections) {
        // Released before Append, so mu is not held while logMu is taken and the log file is
        // written.
        lock.unlock();
        ::close(fd);
        LogEntry e;
        e.connection = id;
        e.fields = {{"event", "refused"}, {"detail", "too many connections"}};
        Append(std::move(e));
        continue;
      }
      // The list never moves its elements, so the thread may keep this reference while other
      // connections come and go.
      Conn& c = conns.emplace_back();
      c.id = id;
      c.fd = fd;
      // mu is still held here, so the new thread cannot get past its own lock of mu, and so cannot
      // set done, before c.thread is assigned.
      c.thread = std::thread([this, &c] {
        BlockSigpipe();
        Serve(c);
        int fdToClose;
        {
          // The descriptor is taken out of c under mu before it is closed. Otherwise Stop could
          // shut down a number the system had already given to another socket.
          std::lock_guard<std::mutex> l(mu);
          fdToClose = c.fd;
          c.fd = -1;
        }
        if (fdToClose >= 0) ::close(fdToClose);
        c.done = true;
      });
    }
  }
}

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// A std::thread destroyed while still joinable ends the process, so the threads must be joined
// before Impl goes away.
Service::~Service() { Stop(); }

void Service::Start() {
  Impl& s = *impl_;
  // A second Start while running does nothing; after Stop the service can be started again, and
  // the log and its numbering carry on.
  if (s.running) return;
  const Options& o = s.options;
  if (o.dataDir.empty()) Fail("no data folder");
  if (!s.store.Usable()) Fail("cannot use the data folder " + o.dataDir);
  // The top bit of a sample header marks the last sample, which leaves 31 bits for the length and
  // so bounds the upload size.
  if (o.uploadSampleSize == 0 || o.uploadSampleSize > kSampleLengthMask ||
      o.downloadSampleSize == 0 || o.downloadSampleSize > kMaxDownloadSampleSize)
    Fail("bad sample size");
  // Drops errors left on this thread by earlier OpenSSL calls, so that a failure below reports
  // only its own.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) Fail("SSL_CTX_new failed");
  // Collects the error text, frees the context and throws, so it never returns. It serves only the
  // steps before s.ctx is set; later failures must also reset s.ctx.
  auto bad = [&](const std::string& what) {
    std::string detail = SslErrors();
    SSL_CTX_free(ctx);
    Fail(what + (detail.empty() ? "" : ": " + detail));
  };
  SSL_CTX_set_min_proto_version(ctx, o.tlsVersion);
  SSL_CTX_set_max_proto_version(ctx, o.tlsVersion);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers) != 1) bad("cipher list");
  // Lets OpenSSL choose the Diffie-Hellman parameters that the DHE suites need.
  SSL_CTX_set_dh_auto(ctx, 1);
  // No tickets here and no session cache below: under TLS 1.2 nothing is left to resume, so every
  // connection goes through the full handshake with its certificates.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1) bad("server certificate " + o.certFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) bad("server key " + o.keyFile);
  if (SSL_CTX_check_private_key(ctx) != 1) bad("server key does not match its certificate");
  if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) bad("CA " + o.caFile);
  // Only tells clients which issuers are accepted; the check itself uses the locations loaded
  // above. The context takes ownership of the list.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.caFile.c_str()))
    SSL_CTX_set_client_CA_list(ctx, names);
  // Without the second flag a client that sends no certificate would still be let in.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify_depth(ctx, 4);
  s.ctx = ctx;

  if (!o.requestLogFile.empty()) {
    s.logFile = std::fopen(o.requestLogFile.c_str(), "ae");
    if (s.logFile == nullptr) {
      SSL_CTX_free(ctx);
      s.ctx = nullptr;
      Fail("cannot open " + o.requestLogFile);
    }
  }

  // Every address on one port; with an ephemeral port the later addresses
  // may find it taken, so try a few ports.
  std::string error;
  // If the first address gets port 40000 and the next finds it in use, all sockets are closed and
  // the next round starts from a fresh port.
  for (int attempt = 0; attempt < 20 && s.listeners.empty(); ++attempt) {
    uint16_t port = o.port;
    for (size_t i = 0; i < o.bindAddresses.size(); ++i) {
      uint16_t bound = 0;
      int fd = Listen(o.bindAddresses[i], port, bound);
      if (fd < 0) {
        int e = errno;
        // Only later addresses may be missing; the first has to bind, as it settles the port for
        // the rest.
        if (i > 0 && (e == EADDRNOTAVAIL || e == EAFNOSUPPORT)) continue;  // no such loopback here
        error = o.bindAddresses[i] + ": " + std::strerror(e);
        for (int l : s.listeners) ::close(l);
        s.listeners.clear();
        // Ends the retries: a fixed port or an error other than "in use" would fail the same way
        // again.
        if (e != EADDRINUSE || o.port != 0) attempt = 100;
        break;
      }
      s.listeners.push_back(fd);
      // The remaining addresses must use the port the first one really got.
      port = bound;
      s.port = bound;
    }
  }
  if (s.listeners.empty()) {
    SSL_CTX_free(ctx);
    s.ctx = nullptr;
    if (s.logFile) std::fclose(s.logFile);
    s.logFile = nullptr;
    Fail("cannot listen: " + error);
  }
  if (::pipe2(s.wake, O_CLOEXEC) != 0) {
    for (int l : s.listeners) ::close(l);
    s.listeners.clear();
    SSL_CTX_free(ctx);
    s.ctx = nullptr;
    Fail("pipe2 failed");
  }
  // Cleared before the thread starts, since AcceptLoop would leave at once on a flag kept from an
  // earlier Stop.
  s.stopping = false;
  s.running = true;
  s.acceptor = std::thread([&s] { s.AcceptLoop(); });
}

void Service::Stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  {
    // Set under sleepMu so that it cannot fall between a sleeper's check of the flag and its wait,
    // where the notify would be lost.
    std::lock_guard<std::mutex> lock(s.sleepMu);
    s.stopping = true;
  }
  s.sleepCv.notify_all();
  // AcceptLoop polls without a timeout, so it takes a byte in the pipe to wake it.
  char b = 1;
  (void)!::write(s.wake[1], &b, 1);
  // Joined first: from here on no connection is added or reaped, so the list keeps its members for
  // the steps below.
  s.acceptor.join();
  for (int l : s.listeners) ::close(l);
  s.listeners.clear();
  {
    // Shutdown unblocks threads waiting on their sockets but leaves the close to them; fd is -1
    // where that has already happened.
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& c : s.conns)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  // Joined without mu, because each connection thread needs mu once more to give up its
  // descriptor.
  for (auto& c : s.conns) c.thread.join();
  s.conns.clear();
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  s.wake[0] = s.wake[1] = -1;
  SSL_CTX_free(s.ctx);
  s.ctx = nullptr;
  if (s.logFile) std::fclose(s.logFile);
  s.logFile = nullptr;
  s.running = false;
}

bool Service::running() const { return impl_->running; }
// Keeps the last bound port after Stop; a restart with port 0 may get a different one.
uint16_t Service::port() const { return impl_->port; }
const Options& Service::options() const { return impl_->options; }

void Service::SetHandshake(const HandshakeReply& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handshake = reply;
}

void Service::SetRedirect(const std::string& address, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->redirectAddress = address;
  impl_->redirectCount = count;
}

// Like the other knob setters, adds at the end of the list, so knobs set earlier are used first.
// Count 0 has no effect.
void Service::FailNext(RequestType type, uint32_t status, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::Fail, type, count};
  k.status = status;
  impl_->knobs.push_back(k);
}

void Service::WrongInvokeIdNext(RequestType type, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->knobs.push_back({Impl::Knob::WrongEcho, type, count});
}

void Service::DropReplyNext(RequestType type, int count, int after) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::DropReply, type, count};
  k.skip = after;
  impl_->knobs.push_back(k);
}

void Service::StallNext(RequestType type, std::chrono::milliseconds delay, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::Stall, type, count};
  k.delay = delay;
  impl_->knobs.push_back(k);
}

void Service::CutStreamAfter(RequestType type, uint64_t bytes, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::Cut, type, count};
  k.bytes = bytes;
  impl_->knobs.push_back(k);
}

void Service::StallStreamAfter(RequestType type, uint64_t bytes, std::chrono::milliseconds delay,
                               int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::StreamStall, type, count};
  k.bytes = bytes;
  k.delay = delay;
  impl_->knobs.push_back(k);
}

void Service::SlowUploadIntake(RequestType type, uint64_t bytes, std::chrono::milliseconds delay, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::SlowIntake, type, count};
  k.bytes = bytes;
  k.delay = delay;
  impl_->knobs.push_back(k);
}

void Service::LateBrokenUploadNext(RequestType type, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->knobs.push_back(Impl::Knob{Impl::Knob::LateBroken, type, count});
}

// Tied to ReadFile, the only type for which TakeStreamFaults hands this kind out.
void Service::OversizeSampleNext(int count, uint64_t after) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::Oversize, RequestType::ReadFile, count};
  k.bytes = after;
  impl_->knobs.push_back(k);
}

void Service::EmptySamplesNext(std::chrono::milliseconds pause, uint64_t samples, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Knob k{Impl::Knob::EmptySamples, RequestType::ReadFile, count};
  // For this kind the bytes field holds a number of samples, not of data bytes.
  k.bytes = samples;
  k.delay = pause;
  impl_->knobs.push_back(k);
}

void Service::LieAbout(const std::string& name, const FileLie& lie) { impl_->store.LieAbout(name, lie); }

// Also discards held upload data that has not landed yet. Requests that already took their faults
// keep them, and the handshake, quotas and lock time-to-live stay as set.
void Service::ClearFaults() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->knobs.clear();
    impl_->lateData.clear();
    impl_->redirectCount = 0;
  }
  impl_->store.ClearLies();
}

void Service::SetQuota(const std::string& account, const QuotaLimits& limits) {
  impl_->store.SetQuota(account, limits);
}

void Service::SetLockTtl(std::chrono::milliseconds ttl) { impl_->store.SetLockTtl(ttl); }

void Service::ExpireLocks() { impl_->store.ExpireLocks(); }

// Goes straight to the store, without a connection, so no knob applies to it.
uint32_t Service::HoldLock(const FileRef& file, uint8_t level, uint64_t& lockId) {
  return impl_->store.Lock(file, 0, level, lockId);
}

std::vector<LogEntry> Service::Log() const {
  std::lock_guard<std::mutex> lock(impl_->logMu);
  return impl_->log;
}

// Compares types exactly: RequestType::Any is no wildcard here, unlike in the knobs.
std::vector<LogEntry> Service::Log(RequestType type) const {
  std::lock_guard<std::mutex> lock(impl_->logMu);
  std::vector<LogEntry> out;
  for (const auto& e : impl_->log)
    if (e.type == type) out.push_back(e);
  return out;
}

// The sequence numbers go on from where they were, so entries from before and after a clear never
// share one.
void Service::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->logMu);
  impl_->log.clear();
}

int Service::Stalled() const { return impl_->sleeping.load(); }

bool Service::WaitForLog(const std::function<bool(const std::vector<LogEntry>&)>& done,
                         std::chrono::milliseconds timeout) const {
  // Looks again now and then without a new entry: a predicate may also
  // wait for time to pass.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs with logMu held, so it must look only at the vector it is given; calling
  // Log() from it would lock the same mutex twice.
  std::unique_lock<std::mutex> lock(impl_->logMu);
  while (!done(impl_->log)) {
    const auto now = std::chrono::steady_clock::now();
    // Tested after the predicate, so a timeout of 0 still gets one look, and the log is looked at
    // once more after the last wait.
    if (now >= deadline) return false;
    impl_->logCv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                             std::chrono::milliseconds(50)));
  }
  return true;
}

std::string Service::AccountDir(const std::string& account) const {
  return impl_->store.AccountDir(account);
}

}  // namespace storage_service
