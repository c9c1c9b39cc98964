// Bulk throughput of the TLS client socket (Network::CreateSSLClient over the
// connection layer's interruptible TCP stream) next to a plain OpenSSL client
// loop (SSL_write/SSL_read on a socket descriptor). Both talk to the same
// in-process OpenSSL server over loopback, one connection each, TLS 1.2 with
// ECDHE-ECDSA-AES128-GCM-SHA256. Every iteration moves the same bytes once
// through each client, alternating which goes first, and the counters give
// both rates and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/common/error.h"
#include "core/common/text.h"
#include "core/network/connection.h"
#include "testing/support/loopback_listener.h"
#include "core/network/ssl/ssl_socket.h"

namespace {

// Measures how fast one TLS connection moves bulk data. main builds the certificates and the
// server and publishes both through g_pki and g_server, which must be set before a client is
// constructed. BM_TlsBulk then opens one connection per client, compares their sessions with
// Hello, and has Transfer send a Request and stream the bytes while a Serve thread plays the other
// side through Answer. Request and HelloReply cross the connection as raw struct bytes, so both
// ends rely on sharing one memory layout.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr const char* kHost = "localhost";

// The server picks the suite; the plain client offers what ours offers.
constexpr const char* kServerCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
// Only the ECDHE-ECDSA entries can match, since the server's key is an EC key and its own list
// holds two ECDSA suites. The others keep the offer the same as that of our client.
constexpr const char* kClientCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Drains the calling thread's OpenSSL error queue, oldest entry first, until ERR_get_error returns
// 0. Emptying it keeps old entries out of the next failure's text.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// Throws the text alone when the OpenSSL queue is empty, otherwise the text, a colon and the
// queued errors. It suits failures of plain system calls too, where the queue may hold nothing.
[[noreturn]] void Fail(const std::string& what) {
  const std::string queue = OpenSslErrors();
  throw std::runtime_error(queue.empty() ? what : what + ": " + queue);
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// ---------------------------------------------------------------------------
// A CA and a server certificate for "localhost", made with the OpenSSL API in
// a fresh temporary folder that goes away with the object.

class TestPki {
 public:
  TestPki() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in
    // place, so the pattern has to be a writable string, and dir_ takes it only after the call
    // succeeded.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tls_bench_XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    dir_ = pattern;
    try {
      Generate();
    } catch (...) {
      // The destructor does not run for an object whose constructor threw, so a half-filled folder
      // has to be removed here.
      Remove();
      throw;
    }
  }
  ~TestPki() { Remove(); }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string CaPath() const { return dir_ + "/ca.pem"; }
  std::string ServerCertificatePath() const { return dir_ + "/server.pem"; }
  std::string ServerKeyPath() const { return dir_ + "/server.key"; }

 private:
  struct Extension {
    int nid;
    const char* value;
  };

  void Generate() {
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) Fail("EC key generation");
    // A null issuer makes the certificate self-signed: it names itself as issuer and is signed
    // with its own key.
    CertPtr ca = MakeCertificate(ca_key.get(), "Bench CA", nullptr, ca_key.get(), 1,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    // The CA must exist by now: its name becomes the issuer, and "keyid" is taken from the CA's
    // subject key identifier. The DNS entry in the alternative names is what the host name check
    // matches against kHost.
    CertPtr server = MakeCertificate(server_key.get(), kHost, ca.get(), ca_key.get(), 2,
                                     {{NID_basic_constraints, "CA:FALSE"},
                                      {NID_key_usage, "critical,digitalSignature"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                      {NID_authority_key_identifier, "keyid"}});
    WritePem(CaPath(), [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    WritePem(ServerCertificatePath(), [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    WritePem(ServerKeyPath(), [&](FILE* f) {
      return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  void Remove() const {
    // Results are ignored, so this also works when Generate stopped before writing all three
    // files. rmdir removes only an empty folder, so a new file written to dir_ must be added to
    // this list.
    for (const std::string& path : {CaPath(), ServerCertificatePath(), ServerKeyPath()}) ::unlink(path.c_str());
    ::rmdir(dir_.c_str());
  }

  static CertPtr MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                 long serial, const std::vector<Extension>& extensions) {
    CertPtr certificate(X509_new());
    if (!certificate) Fail("X509_new");
    X509* x = certificate.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Offsets are in seconds from now. Starting an hour back tolerates small clock differences,
    // and the end lies 7 * 24 * 3600 = 604800 seconds, or one week, ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    // The public key must be set before the extensions are built, because the "hash" key
    // identifier is computed from it.
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    // There is no configuration database behind the context, so extension values must be complete
    // literals and cannot refer to named sections.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const Extension& extension : extensions) {
      X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
      if (!made || !X509_add_ext(x, made, -1)) Fail(std::string("certificate extension ") + extension.value);
      // X509_add_ext stores a copy, so the extension made here still belongs to this loop.
      X509_EXTENSION_free(made);
    }
    // Signing comes last because the signature covers the name, dates, key and extensions; a
    // change after it would make the certificate invalid. X509_sign returns the signature's
    // length, hence the test for a positive value.
    if (X509_sign(x, issuer_key, EVP_sha256()) <= 0) Fail("X509_sign");
    return certificate;
  }

  template <typename Writer>
  static void WritePem(const std::string& path, Writer write) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path);
    const bool written = write(file) == 1;
    // fclose flushes the buffered data, so a full disk may show up only here. It stands first in
    // the condition so that the file is closed even when the writer failed.
    if (std::fclose(file) != 0 || !written) Fail("cannot write " + path);
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------
// The wire between the benchmark's clients and its server: a request, then
// the bulk bytes. An upload is answered with the 8-byte count the server
// read; a download is the bytes, written chunk by chunk.

enum Operation : uint32_t { kHello = 1, kUpload = 2, kDownload = 3 };

// Sent as its in-memory bytes. The two 32-bit fields fill the first 8 bytes, so the 64-bit count
// follows without padding.
struct Request {
  uint32_t operation = 0;
  uint32_t chunk = 0;  // download: the size of each server write
  uint64_t bytes = 0;
};

// What the server saw of a connection, for the benchmark's label.
struct HelloReply {
  char text[96] = {};
};

// One thread per connection; each reads and discards (upload) or writes
// (download) what the request asks for, until the client goes.
class BulkServer {
 public:
  explicit BulkServer(const TestPki& pki) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) Fail("SSL_CTX_new");
    // Equal minimum and maximum pin the protocol to TLS 1.2, so both clients get the same record
    // format.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    // With server preference, the first entry of kServerCiphers that the client offers wins,
    // whatever the client's order. For the plain client that is the AES128-GCM suite.
    SSL_CTX_set_options(context_, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(context_, kServerCiphers) != 1) Fail("server cipher list");
    if (SSL_CTX_use_certificate_file(context_, pki.ServerCertificatePath().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, pki.ServerKeyPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context_) != 1) {
      Fail("server certificate");
    }
    uint16_t port = 0;
    listener_ = test_support::ListenOnLoopback(&port);
    if (listener_ < 0) {
      SSL_CTX_free(context_);
      throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
    }
    port_ = port;
    // The thread starts last because AcceptLoop uses the listener and the context as soon as it
    // runs.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~BulkServer() {
    // The order matters. Joining the acceptor first means open_ and workers_ can no longer grow.
    // Shutting the connections down then wakes workers blocked in a read. The lock is released
    // before the workers are joined, because Serve needs it to take its descriptor out of open_.
    // The context goes last, after the last thread that uses it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      // Shutdown only ends the traffic; closing the descriptor stays with the Serve thread that
      // owns it.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    SSL_CTX_free(context_);
  }
  BulkServer(const BulkServer&) = delete;
  BulkServer& operator=(const BulkServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These two errors concern a single accept call, so the loop goes on. Any other error ends
        // it, including the one that follows the destructor's shutdown of the listener.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // The lock covers both additions, so the descriptor is in open_ before its worker can try to
      // erase it.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(context_);
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      // One buffer per connection serves both directions: uploads are read into it and thrown
      // away, downloads are written from it. Its 4 MiB size is also the largest download chunk
      // that Answer accepts.
      std::vector<char> buffer(4 * kMiB, 'x');
      Request request;
      // Requests are handled one after another on the same connection until a read fails, as it
      // does when the client leaves, or Answer returns false.
      while (ReadAll(ssl, &request, sizeof request) && Answer(ssl, request, buffer)) {
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
    {
      std::lock_guard lock(mutex_);
      // The entry is erased before the descriptor is closed. Once closed, its number can be handed
      // to a newly accepted connection, and a stale entry would then stand for the wrong socket.
      open_.erase(std::find(open_.begin(), open_.end(), fd));
    }
    ::close(fd);
  }

  // Serves one request; false means the connection is finished, either because the transfer failed
  // or because the request was not acceptable.
  static bool Answer(SSL* ssl, const Request& request, std::vector<char>& buffer) {
    switch (request.operation) {
      case kHello: {
        HelloReply reply;
        std::snprintf(reply.text, sizeof reply.text, "%s %s", SSL_get_version(ssl),
                      SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
        return WriteAll(ssl, &reply, sizeof reply);
      }
      case kUpload: {
        uint64_t got = 0;
        while (got < request.bytes) {
          // The read length is capped at what is left of this upload, so bytes of a following
          // request stay in the connection for ReadAll.
          const int n = SSL_read(ssl, buffer.data(),
                                 static_cast<int>(std::min<uint64_t>(buffer.size(), request.bytes - got)));
          if (n <= 0) return false;
          got += static_cast<uint64_t>(n);
        }
        return WriteAll(ssl, &got, sizeof got);
      }
      case kDownload: {
        // A zero chunk would leave the loop below without progress for ever, and one larger than
        // the buffer would read past its end.
        if (request.chunk == 0 || request.chunk > buffer.size()) return false;
        for (uint64_t left = request.bytes; left > 0;) {
          // The last write may be shorter. With 64 MiB in chunks of 256 KiB, the loop makes 256
          // equal writes.
          const uint64_t n = std::min<uint64_t>(left, request.chunk);
          if (!WriteAll(ssl, buffer.data(), n)) return false;
          left -= n;
        }
        return true;
      }
      default:
        return false;
    }
  }

 public:
  // SSL_read hands out at most one TLS record, 16 KiB of data, per call, so a 256 KiB chunk needs
  // at least 16 rounds. End of stream and errors both give false. The length must fit an int.
  static bool ReadAll(SSL* ssl, void* data, size_t length) {
    auto* at = static_cast<char*>(data);
    for (size_t got = 0; got < length;) {
      const int n = SSL_read(ssl, at + got, static_cast<int>(length - got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // Repeats SSL_write until the whole length is accepted. A zero length succeeds without touching
  // the connection. PlainClient uses this pair too, which is why both are public.
  static bool WriteAll(SSL* ssl, const void* data, size_t length) {
    const auto* at = static_cast<const char*>(data);
    for (size_t sent = 0; sent < length;) {
      const int n = SSL_write(ssl, at + sent, static_cast<int>(length - sent));
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the acceptor thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  // Descriptors whose Serve call has not finished yet; guarded by mutex_.
  std::vector<int> open_;
  // Finished threads stay here until the destructor joins them, so the vector grows by one per
  // accepted connection.
  std::vector<std::thread> workers_;
};

// Made by main before the benchmarks run.
const TestPki* g_pki = nullptr;
// Both pointers refer to locals of main without owning them, and are reset to null after the
// benchmarks have run.
const BulkServer* g_server = nullptr;

// ---------------------------------------------------------------------------
// The two clients under test.

class Client {
 public:
  virtual ~Client() = default;
  // Both calls return true only when the full length was moved; Transfer treats anything less as a
  // lost connection.
  virtual bool Send(const void* data, uint32_t length) = 0;
  virtual bool Receive(void* data, uint32_t length) = 0;
};

// The project's TLS client: connection layer stream, then CreateSSLClient.
// No own certificate; the server is verified against the bench CA by name.
class OurClient final : public Client {
 public:
  OurClient() {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(g_server->Port());
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Network::SocketAddress address;
    // The address travels as raw sockaddr bytes, and length says how many of them count.
    std::memcpy(address.bytes, &v4, sizeof v4);
    address.length = sizeof v4;
    // The stream answers "localhost" as its host name, as a connection made
    // by name to a resolved address does.
    std::unique_ptr<Network::StreamSocket> stream;
    const Common::Error error = Network::MakeAttachingDirectConnection(1, kHost)->ConnectTo(address, 5000, stream);
    // Thrown as a Common::Error, which BM_TlsBulk catches separately so that Describe can print
    // the chain of reasons.
    if (error.Failed()) throw error;
    Network::CertificatePolicy policy;
    policy.mode = 0;
    policy.server_name = kHost;
    policy.trusted_ca_location = Common::Utf8StringToWide("file://" + g_pki->CaPath());
    tls_ = Network::CreateSSLClient(policy, std::move(stream));
  }

  bool Send(const void* data, uint32_t length) override {
    return tls_->Send(data, length, nullptr, 0, nullptr, 0);
  }
  bool Receive(void* data, uint32_t length) override {
    // A count other than the requested length is treated as failure, matching what ReadAll does
    // for the plain client.
    return tls_->Receive(data, length, nullptr, 0, false) == length;
  }

 private:
  std::unique_ptr<Network::SSLClient> tls_;
};

// OpenSSL straight on a blocking socket descriptor, set up like ours: TLS
// 1.2, the same suites, the server verified against the bench CA by name.
class PlainClient final : public Client {
 public:
  PlainClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_server->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    // Nagle's algorithm is off, as on the server's side, so a small request is not held back
    // waiting for an acknowledgement.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_) Fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    // On a blocking socket this makes SSL_read carry on after a record without application data.
    // Otherwise it could return early with a retry condition, which ReadAll would take for a
    // failure.
    SSL_CTX_set_mode(context_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_file(context_, g_pki->CaPath().c_str()) != 1) Fail("plain client CA");
    ssl_ = SSL_new(context_);
    // The two name calls differ: the first sends the name to the server in the handshake, the
    // second makes verification compare it with the certificate.
    if (!ssl_ || SSL_set_cipher_list(ssl_, kClientCiphers) != 1 || SSL_set_tlsext_host_name(ssl_, kHost) != 1 ||
        SSL_set1_host(ssl_, kHost) != 1 || SSL_set_fd(ssl_, fd_) != 1) {
      Fail("plain client setup");
    }
    if (SSL_connect(ssl_) != 1 || SSL_get_verify_result(ssl_) != X509_V_OK) Fail("plain client handshake");
  }
  ~PlainClient() override { Close(); }

  bool Send(const void* data, uint32_t length) override { return BulkServer::WriteAll(ssl_, data, length); }
  bool Receive(void* data, uint32_t length) override { return BulkServer::ReadAll(ssl_, data, length); }

 private:
  // The OpenSSL free functions accept null and the fields are reset, so this works before the TLS
  // objects exist and when called twice. SSL_set_fd leaves the descriptor's ownership with the
  // caller, hence the explicit close.
  void Close() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ssl_ = nullptr;
    context_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::string Hello(Client& client) {
  Request request;
  request.operation = kHello;
  HelloReply reply;
  if (!client.Send(&request, sizeof request) || !client.Receive(&reply, sizeof reply)) return {};
  reply.text[sizeof reply.text - 1] = '\0';
  return reply.text;
}

// Counts the calling thread only, so the CPU time of the server's threads is not in it.
double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Running totals over the iterations of one benchmark run; Transfer adds to them.
struct Times {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of the client's thread
};

// One transfer of bytes in chunk-sized calls; false when the connection
// failed.
bool Transfer(Client& client, Operation operation, uint64_t bytes, uint32_t chunk, std::vector<char>& buffer,
              Times& times) {
  using Clock = std::chrono::steady_clock;
  Request request;
  request.operation = operation;
  request.chunk = chunk;
  request.bytes = bytes;
  // The clocks start before the request goes out, so a download's time includes the server's
  // reaction to it.
  const Clock::time_point start = Clock::now();
  const double cpu_start = ThreadCpuSeconds();
  if (!client.Send(&request, sizeof request)) return false;
  for (uint64_t left = bytes; left > 0;) {
    // The final call takes the remainder: 100 KiB in chunks of 64 KiB would go as 64 and then 36.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, chunk));
    const bool moved = operation == kUpload ? client.Send(buffer.data(), n) : client.Receive(buffer.data(), n);
    if (!moved) return false;
    left -= n;
  }
  if (operation == kUpload) {
    // The server has read every byte once it answers.
    uint64_t got = 0;
    // Waiting for this count keeps an upload from being timed as finished while data still sits in
    // socket buffers.
    if (!client.Receive(&got, sizeof got) || got != bytes) return false;
  }
  // Reached only after a complete transfer, so a failed one leaves the totals as they were.
  times.cpu += ThreadCpuSeconds() - cpu_start;
  times.wall += std::chrono::duration<double>(Clock::now() - start).count();
  return true;
}

std::string Describe(const Common::Error& error) {
  std::string text;
  // Follows the reasons from the outermost error inwards until an empty one, giving text like "0x5
  // outer <- 0x2 inner". The code needs at most 12 characters with its space and terminator, so 16
  // are enough.
  for (Common::Error e = error; !e.Empty(); e = e.GetReason()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x ", static_cast<unsigned>(e.Code()));
    if (!text.empty()) text += " <- ";
    text += code + Common::WideToUtf8String(e.Message());
  }
  return text;
}

// Args: MiB per transfer and direction, KiB per client call (the client's
// writes on upload, its reads and the server's writes on download).
void BM_TlsBulk(benchmark::State& state, Operation operation) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * kMiB;
  // 256 KiB becomes 262144 bytes. For downloads, an argument above 4096 would exceed the server's
  // buffer and be refused by Answer.
  const auto chunk = static_cast<uint32_t>(state.range(1) * kKiB);
  std::vector<char> buffer(chunk, 'b');
  std::unique_ptr<Client> ours;
  std::unique_ptr<Client> plain;
  try {
    ours = std::make_unique<OurClient>();
    plain = std::make_unique<PlainClient>();
  } catch (const Common::Error& error) {
    state.SkipWithError(("TLS client: " + Describe(error)).c_str());
    return;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const std::string ours_session = Hello(*ours);
  const std::string plain_session = Hello(*plain);
  // Different suites would compare ciphers rather than client loops, so the run stops unless both
  // sessions match.
  if (ours_session.empty() || ours_session != plain_session) {
    state.SkipWithError(("sessions differ: ours \"" + ours_session + "\", plain \"" + plain_session + "\"").c_str());
    return;
  }
  state.SetLabel(ours_session);

  Times ours_times;
  Times plain_times;
  bool ours_first = false;
  for (auto _ : state) {
    const double before = ours_times.wall + plain_times.wall;
    // Flipped before use, so our client goes first in the first iteration, the plain one in the
    // second, and so on. This spreads any advantage of position over both.
    ours_first = !ours_first;
    struct {
      Client* client;
      Times* times;
      const char* failure;
    } order[2] = {{ours.get(), &ours_times, "TLS client transfer failed"},
                  {plain.get(), &plain_times, "plain client transfer failed"}};
    if (!ours_first) std::swap(order[0], order[1]);
    const char* failure = nullptr;
    for (const auto& turn : order) {
      if (!Transfer(*turn.client, operation, bytes, chunk, buffer, *turn.times)) {
        failure = turn.failure;
        break;
      }
    }
    if (failure) {
      state.SkipWithError(failure);
      break;
    }
    // The reported iteration time is the sum of both transfers. The separate rates are found in
    // the counters below.
    state.SetIterationTime(ours_times.wall + plain_times.wall - before);
  }
  // Protects the divisions below when no transfer completed, for instance after a failure in the
  // first iteration.
  if (ours_times.wall <= 0 || plain_times.wall <= 0 || ours_times.cpu <= 0) return;
  // This is the amount per client, since each moves the full size once per iteration: 10
  // iterations of 64 MiB make 640 MiB each.
  const double moved = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  using Counter = benchmark::Counter;
  // The value is already a rate, so the default flags keep the library from dividing it by time
  // again.
  state.counters["ours_Bps"] = Counter(moved / ours_times.wall, Counter::kDefaults, Counter::kIs1024);
  state.counters["plain_Bps"] = Counter(moved / plain_times.wall, Counter::kDefaults, Counter::kIs1024);
  // Plain time over our time equals our rate over the plain rate. If plain takes 2 s and ours 2.5
  // s, the ratio is 0.8; above 1 means ours is faster.
  state.counters["ratio"] = Counter(plain_times.wall / ours_times.wall);
  // Client-thread CPU per byte, plain over ours: steadier than wall time on
  // a busy machine; below 1 means ours spends more CPU on the same bytes.
  state.counters["cpu_ratio"] = Counter(plain_times.cpu / ours_times.cpu);
}

void BulkArguments(benchmark::internal::Benchmark* benchmark) {
  // The names follow the order of the arguments: 64 is read as range(0) and 256 as range(1).
  benchmark->ArgNames({"MiB", "chunk_KiB"})
      ->Args({64, 256})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// The captured operation is passed to BM_TlsBulk as its second parameter, so both directions share
// the same code.
BENCHMARK_CAPTURE(BM_TlsBulk, upload, kUpload)->Apply(BulkArguments);
BENCHMARK_CAPTURE(BM_TlsBulk, download, kDownload)->Apply(BulkArguments);

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must not end the run with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Initialize removes the options it knows from argv; whatever remains is reported and ends the
  // program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // Declared before the server, so it is destroyed after it: the server's threads are joined
    // first, then the folder is deleted.
    TestPki pki;
    BulkServer server(pki);
    g_pki = &pki;
    g_server = &server;
    // The clients live inside BM_TlsBulk, so their connections are closed by the time this returns
    // and the server is taken down.
    benchmark::RunSpecifiedBenchmarks();
    g_server = nullptr;
    g_pki = nullptr;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tls_throughput_bench: %s\n", error.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
