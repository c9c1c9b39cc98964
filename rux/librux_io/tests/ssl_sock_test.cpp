// TLS sockets against the openssl command-line server and client, with a
// test certificate authority, client certificates and a revocation list.
#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop_fixture.h"
#include "pki/test_pki.h"
#include "testing/support/loopback_listener.h"
#include "testing/support/temp_folder.h"

BIO_METHOD* ruxi_ssl_bio_method();

namespace {

using ruxtest::Loop;
using test_support::TempFolder;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A revocation list of the authority that revokes the certificate cert_pem.
std::string MakeCrl(const test_pki::Credential& ca, const std::string& cert_pem) {
  int used = 0;
  X509* ca_cert = rux_cert_from_pem(ca.certPem.c_str(), &used);
  EVP_PKEY* ca_key = rux_pkey_from_pem(ca.keyPem.c_str(), &used, nullptr);
  X509* revoked = rux_cert_from_pem(cert_pem.c_str(), &used);
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca_cert));
  ASN1_TIME* now = ASN1_TIME_adj(nullptr, time(nullptr), 0, -60);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, time(nullptr), 1, 0);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  X509_REVOKED* r = X509_REVOKED_new();
  X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(revoked));
  X509_REVOKED_set_revocationDate(r, now);
  X509_CRL_add0_revoked(crl, r);
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, ca_key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(b, crl);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  X509_free(revoked);
  X509_free(ca_cert);
  EVP_PKEY_free(ca_key);
  return pem;
}

// The chain of trust handed to the sockets.
X509* g_ca = nullptr;
X509_CRL* g_crl = nullptr;
int GetCerts(rux_ssl_sock*, X509*** certs, X509_CRL*** crls) {
  static X509* c[1];
  static X509_CRL* l[1];
  c[0] = g_ca;
  l[0] = g_crl;
  *certs = c;
  *crls = l;
  return 1;
}

class Tls : public testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_EQ(0, rux_ssl_init(0));
    pki_ = new Pki();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  struct Pki {
    TempFolder dir;
    test_pki::Authority ca;
    test_pki::Credential server = ca.IssueServer({"localhost"}, {"127.0.0.1"});
    test_pki::Credential client = ca.IssueClient(test_pki::EnterpriseUser("brand", "user"));
    test_pki::Credential revoked = ca.IssueClient(test_pki::EnterpriseUser("brand", "gone"));
    std::string crl = MakeCrl(ca.Root(), revoked.certPem);
    Pki() {
      for (auto [name, text] : {std::pair{"ca.pem", ca.Root().certPem}, {"s.pem", server.certPem}, {"s.key", server.keyPem},
                                {"c.pem", client.certPem}, {"c.key", client.keyPem}, {"r.pem", revoked.certPem},
                                {"r.key", revoked.keyPem}, {"crl.pem", crl}})
        Write(dir / name, text);
      int used = 0;
      g_ca = rux_cert_from_pem(ca.Root().certPem.c_str(), &used);
      g_crl = rux_crl_from_pem(crl.c_str(), &used);
    }
    ~Pki() {
      rux_free_cert(g_ca);
      rux_free_crl(g_crl);
    }
  };
  static Pki* pki_;
};
Tls::Pki* Tls::pki_ = nullptr;
const test_support::TempFolder& Tls_dir() { return Tls::pki_->dir; }
const test_pki::Credential& Tls_server() { return Tls::pki_->server; }

pid_t Spawn(const std::vector<std::string>& args, const std::string& in = "/dev/null", const std::string& out = "/dev/null") {
  pid_t pid = fork();
  if (pid == 0) {
    freopen(in.c_str(), "r", stdin);
    freopen(out.c_str(), "w", stdout);
    freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Starts `openssl s_server` on a port the system picks and learns that port
// from its "ACCEPT" line, so no client connects before it listens (a connect
// to a port nobody listens on may even reach itself). *out keeps the pipe of
// its output open while it runs.
pid_t StartServer(const std::vector<std::string>& args, unsigned* port, int* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stderr);
    std::vector<std::string> all = {"timeout", "20", "openssl", "s_server", "-accept", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  *out = fds[0];
  *port = 0;
  std::string text;
  char c;
  while (*port == 0 && read(fds[0], &c, 1) == 1) {
    if (c != '\n') {
      text += c;
    } else {
      if (text.rfind("ACCEPT ", 0) == 0) *port = static_cast<unsigned>(std::stoul(text.substr(text.rfind(':') + 1)));
      text.clear();
    }
  }
  return pid;
}

// A TLS server on a loopback port for one client. After the handshake its
// records go to memory (out), and send decides which of their bytes go out on
// fd; then the server ends its sending and waits for the client to close.
class RecordPeer {
 public:
  explicit RecordPeer(std::function<void(SSL* ssl, int fd, BIO* out)> send) {
    uint16_t port = 0;
    lfd_ = test_support::ListenOnLoopback(&port, 1);
    EXPECT_GE(lfd_, 0);
    port_ = port;
    thread_ = std::thread([this, send = std::move(send)] { Serve(send); });
  }
  ~RecordPeer() {
    Join();
    close(lfd_);
  }
  // Waits until the peer has served its connection.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  unsigned port() const { return port_; }

 private:
  void Serve(const std::function<void(SSL*, int, BIO*)>& send) {
    int fd = accept(lfd_, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    int used = 0;
    X509* cert = rux_cert_from_pem(Tls_server().certPem.c_str(), &used);
    EVP_PKEY* key = rux_pkey_from_pem(Tls_server().keyPem.c_str(), &used, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      BIO* out = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, out);
      send(ssl, fd, out);
      shutdown(fd, SHUT_WR);
      // Takes whatever the client still sends, so that its writes end.
      std::vector<char> rest(65536);
      while (recv(fd, rest.data(), rest.size(), 0) > 0) {
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    rux_free_cert(cert);
    rux_free_pkey(key);
    close(fd);
  }

  int lfd_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
};

// The peers here show test certificates: the client checks none.
void NoPeerCheck(rux_ssl_sock* s) { rux_ssl_socket_set_verify_peer(s, 0, nullptr, 0); }

// Waits in the coroutine, a millisecond at a time, until done answers true
// or 60 s passed: whether it did.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    int pause = 1;
    rux_co_wait_timeout(&pause);
  }
  return done();
}

// Connects a TLS client to port, configured by setup; the handshake's result.
int Connect(unsigned port, const std::function<void(rux_ssl_sock*)>& setup, std::string* err, rux_ssl_sock** keep) {
  rux_netaddr to;
  rux_parse_netaddr(("127.0.0.1:" + std::to_string(port)).c_str(), &to);
  rux_co_file* s = nullptr;
  int rc = -1;
  for (int i = 0; i < 300 && rc != 0; ++i) {
    rc = rux_co_connect(&to, &s, nullptr);
    if (rc != 0) {
      int pause = 10;
      rux_co_wait_timeout(&pause);
    }
  }
  if (rc != 0) return rc;
  rux_ssl_sock* t = rux_ssl_socket(s);
  setup(t);
  int timeout = 5000;
  rc = rux_ssl_socket_co_connect(t, &timeout);
  if (err) *err = rux_ssl_socket_err_msg(t);
  if (keep && rc == 0) {
    *keep = t;
  } else {
    rux_co_file_close(reinterpret_cast<rux_co_file*>(t));
  }
  return rc;
}

TEST_F(Tls, ClientVerifiesTheServerByDefaultAndByName) {
  Loop loop;
  unsigned port = 0;
  int server_out = -1;
  pid_t server = StartServer({"-cert", pki_->dir / "s.pem", "-key", pki_->dir / "s.key", "-rev"}, &port, &server_out);
  ASSERT_NE(0u, port);
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    std::string err;
    rux_ssl_sock* t = nullptr;
    EXPECT_EQ(0, Connect(port, [](rux_ssl_sock* s) {
      rux_ssl_socket_set_verify_peer(s, 4, GetCerts, 1);
      rux_ssl_socket_set_host(s, "localhost");
    }, &err, &t)) << err;
    if (t) {
      auto* f = reinterpret_cast<rux_co_file*>(t);
      EXPECT_EQ(6, rux_co_file_write(f, "hello\n", 6, 0));
      char buf[16];
      int64_t n = rux_co_file_read_ex(f, buf, 6, 0, nullptr, 0);
      EXPECT_EQ("olleh\n", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
      X509* peer = rux_ssl_socket_get_peer_cert(t);
      EXPECT_NE(nullptr, peer);
      rux_free_cert(peer);
      EXPECT_EQ(0, rux_co_file_read_ex(f, buf, sizeof(buf), 0, nullptr, 2));  // nothing decrypted: no wait
      rux_co_file_close(f);
    }
    // The right chain but another name: refused.
    EXPECT_EQ(-404, Connect(port, [](rux_ssl_sock* s) {
      rux_ssl_socket_set_verify_peer(s, 4, GetCerts, 1);
      rux_ssl_socket_set_host(s, "wrong.example");
    }, &err, nullptr));
    EXPECT_NE(std::string::npos, err.find("mismatch")) << err;
    // By IP address, as the certificate names it.
    EXPECT_EQ(0, Connect(port, [](rux_ssl_sock* s) {
      rux_ssl_socket_set_verify_peer(s, 4, GetCerts, 1);
      rux_ssl_socket_set_host(s, "127.0.0.1");
    }, &err, nullptr)) << err;
    // Nothing said: the system's trust store does not know the test authority.
    EXPECT_EQ(-404, Connect(port, [](rux_ssl_sock*) {}, &err, nullptr));
    // Only the explicit opt-out connects to an unknown server.
    EXPECT_EQ(0, Connect(port, NoPeerCheck, &err, nullptr));
    return 0;
  }));
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  close(server_out);
}

// A TLS server on a loopback port for one client, with cred; it notes the
// server name the client sent (none: *sent stays false). Read them once it
// is destroyed.
class NamePeer {
 public:
  NamePeer(const test_pki::Credential& cred, std::string* name, bool* sent) : name_(name), sent_(sent) {
    uint16_t port = 0;
    lfd_ = test_support::ListenOnLoopback(&port, 1);
    EXPECT_GE(lfd_, 0);
    port_ = port;
    thread_ = std::thread([this, &cred] { Serve(cred); });
  }
  ~NamePeer() {
    thread_.join();
    close(lfd_);
  }
  unsigned port() const { return port_; }

 private:
  static int Noted(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<NamePeer*>(arg);
    if (const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      *self->sent_ = true;
      *self->name_ = n;
    }
    return SSL_TLSEXT_ERR_OK;
  }
  void Serve(const test_pki::Credential& cred) {
    int fd = accept(lfd_, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    int used = 0;
    X509* cert = rux_cert_from_pem(cred.certPem.c_str(), &used);
    EVP_PKEY* key = rux_pkey_from_pem(cred.keyPem.c_str(), &used, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_tlsext_servername_callback(ctx, Noted);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char b[64];
      while (SSL_read(ssl, b, sizeof(b)) > 0) {
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    rux_free_cert(cert);
    rux_free_pkey(key);
    close(fd);
  }

  std::string* name_;
  bool* sent_;
  int lfd_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
};

// The host a client expects: a name is sent as the server name and checked
// against the certificate's names (wildcards included), an IP address is
// checked against its addresses and never sent (server names are host names
// only); a name with an empty label is refused, since the check would take a
// leading dot for "any name below".
TEST_F(Tls, TheExpectedHostIsCheckedAndOnlyANameIsSentAsTheServerName) {
  test_pki::Credential cred = pki_->ca.IssueServer({"*.example.test", "localhost"}, {"127.0.0.1", "::1"});
  const struct {
    const char* host;
    int set;              // rux_ssl_socket_set_host's result
    int connect;          // the handshake's
    const char* sni;      // nullptr: none sent
  } cases[] = {
      {"a.example.test", 0, 0, "a.example.test"},
      {"localhost", 0, 0, "localhost"},
      {"127.0.0.1", 0, 0, nullptr},
      {"::1", 0, 0, nullptr},
      {"b.other.test", 0, -RUX_ERR_PEER_CERTIFICATE_REJECTED, "b.other.test"},
      {"127.0.0.2", 0, -RUX_ERR_PEER_CERTIFICATE_REJECTED, nullptr},
      {".example.test", -RUX_ERR_INVALID, 0, nullptr},       // refused: the chain alone is checked
      {"a..example.test", -RUX_ERR_INVALID, 0, nullptr},
      // a fully qualified name's final dot is no part of the name checked or sent
      {"localhost.", 0, 0, "localhost"},
      {"a.example.test.", 0, 0, "a.example.test"},
      {".", -RUX_ERR_INVALID, 0, nullptr},
      {"localhost..", -RUX_ERR_INVALID, 0, nullptr},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string name;
    bool sent = false;
    {
      NamePeer peer(cred, &name, &sent);
      EXPECT_EQ(0, loop.in_co([&](rux_co*) {
        std::string err;
        EXPECT_EQ(c.connect, Connect(peer.port(), [&](rux_ssl_sock* t) {
          rux_ssl_socket_set_verify_peer(t, 4, GetCerts, 1);
          EXPECT_EQ(c.set, rux_ssl_socket_set_host(t, c.host));
        }, &err, nullptr)) << err;
        return 0;
      }));
    }
    EXPECT_EQ(c.sni != nullptr, sent);
    EXPECT_EQ(c.sni ? c.sni : "", name);
  }
}

// The library serves; openssl s_client connects with a client certificate.
int Serve(Loop& loop, const std::string& cert, const std::string& key, std::string* got,
          const std::vector<std::string>& client_options = {}) {
  rux_netaddr any;
  rux_parse_netaddr("127.0.0.1:0", &any);
  rux_co_file* l = nullptr;
  unsigned port = 0;
  loop.in_co([&](rux_co*) {
    int rc = rux_co_listen(&any, 1, &l);
    rux_netaddr a;
    rux_sock_getsockname(l->conn.handle, &a);
    port = ntohs(static_cast<uint16_t>(a.port));
    return rc;
  });
  std::string in = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/rux_tls_in." + std::to_string(getpid());
  Write(in, "from the client\n");
  std::vector<std::string> args = {"timeout", "10", "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-CAfile", Tls_dir() / "ca.pem", "-quiet", "-no_ign_eof"};
  if (!cert.empty()) args.insert(args.end(), {"-cert", cert, "-key", key});
  args.insert(args.end(), client_options.begin(), client_options.end());
  pid_t client = Spawn(args, in);
  int rc = loop.in_co([&](rux_co*) {
    rux_co_file* c = nullptr;
    rux_netaddr local;
    int timeout = 5000;
    int r = rux_co_accept(l, &local, &c, &timeout);
    if (r != 0) return r;
    rux_ssl_sock* t = rux_ssl_socket(c);
    int used = 0;
    X509* sc = rux_cert_from_pem(Tls_server().certPem.c_str(), &used);
    EVP_PKEY* sk = rux_pkey_from_pem(Tls_server().keyPem.c_str(), &used, nullptr);
    EXPECT_EQ(0, rux_ssl_socket_set_cert(t, sc, sk));
    rux_free_cert(sc);
    rux_free_pkey(sk);
    EXPECT_EQ(0, rux_ssl_socket_set_verify_peer(t, 4, GetCerts, 1));
    timeout = 5000;
    r = rux_ssl_socket_co_accept(t, &timeout);
    if (r == 0) {
      char buf[64];
      int64_t n = rux_co_file_read_ex(reinterpret_cast<rux_co_file*>(t), buf, sizeof(buf), 0, &timeout, 1);
      if (n > 0) got->assign(buf, static_cast<size_t>(n));
    }
    rux_co_file_close(reinterpret_cast<rux_co_file*>(t));
    rux_co_file_close(l);
    return r;
  });
  waitpid(client, nullptr, 0);
  unlink(in.c_str());
  return rc;
}

TEST_F(Tls, ServerTakesGoodClientCertificatesAndRefusesRevokedOrMissingOnes) {
  Loop loop;
  std::string got;
  EXPECT_EQ(0, Serve(loop, pki_->dir / "c.pem", pki_->dir / "c.key", &got));
  EXPECT_EQ("from the client\n", got);
  got.clear();
  EXPECT_EQ(-404, Serve(loop, pki_->dir / "r.pem", pki_->dir / "r.key", &got));  // revoked
  // no certificate at all: a missing peer certificate, in both protocol versions
  EXPECT_EQ(-404, Serve(loop, "", "", &got));
  EXPECT_EQ(-404, Serve(loop, "", "", &got, {"-tls1_2"}));
}

TEST_F(Tls, PemTextHoldsSeveralObjectsAndKeysNeedTheirPhrase) {
  std::string two = pki_->server.certPem + pki_->client.certPem;
  int used = 0;
  X509* first = rux_cert_from_pem(two.c_str(), &used);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(static_cast<int>(pki_->server.certPem.size()), used);
  int used2 = 0;
  X509* second = rux_cert_from_pem(two.c_str() + used, &used2);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(0, X509_cmp(first, second));
  rux_free_cert(first);
  rux_free_cert(second);
  EXPECT_EQ(nullptr, rux_cert_from_pem("not pem", &used));

  EVP_PKEY* key = rux_pkey_from_pem(pki_->client.keyPem.c_str(), &used, nullptr);
  ASSERT_NE(nullptr, key);
  BIO* b = BIO_new(BIO_s_mem());
  const char phrase[] = "a phrase of the caller";
  PEM_write_bio_PrivateKey(b, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(phrase));
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string enc(data, static_cast<size_t>(n));
  BIO_free(b);
  rux_free_pkey(key);
  EXPECT_EQ(nullptr, rux_pkey_from_pem(enc.c_str(), &used, nullptr));  // no built-in phrase, no prompt
  EXPECT_EQ(nullptr, rux_pkey_from_pem(enc.c_str(), &used, "wrong"));
  key = rux_pkey_from_pem(enc.c_str(), &used, phrase);
  EXPECT_NE(nullptr, key);
  rux_free_pkey(key);
  X509_CRL* crl = rux_crl_from_pem_file((pki_->dir / "crl.pem").c_str());
  EXPECT_NE(nullptr, crl);
  rux_free_crl(crl);
  X509* c = rux_cert_from_pem_file((pki_->dir / "ca.pem").c_str());
  EXPECT_NE(nullptr, c);
  rux_free_cert(c);
  EXPECT_EQ(nullptr, rux_pkey_from_pem_file((pki_->dir / "missing").c_str(), nullptr));
}

rux_co_file* F(rux_ssl_sock* t) { return reinterpret_cast<rux_co_file*>(t); }

// A client (not verifying) of port with small socket buffers, set before
// the connection so that its window stays small; *fd the socket under it.
rux_ssl_sock* ConnectSmall(unsigned port, int* fd) {
  int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 16384;
  setsockopt(raw, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, connect(raw, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) << errno;
  *fd = raw;
  rux_ssl_sock* t = rux_ssl_socket_from_fd(raw);
  rux_ssl_socket_set_verify_peer(t, 0, nullptr, 0);
  int timeout = 30000;
  int rc = rux_ssl_socket_co_connect(t, &timeout);
  EXPECT_EQ(0, rc) << rux_ssl_socket_err_msg(t);
  if (rc == 0) return t;
  rux_co_file_close(F(t));
  return nullptr;
}

// A peer that reads nothing until released (for 120 s at most), then takes
// everything and ends.
struct DeafPeer {
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  RecordPeer peer{[this](SSL*, int fd, BIO*) {
    int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::unique_lock<std::mutex> l(lock);
    cv.wait_for(l, std::chrono::seconds(120), [this] { return released; });
  }};
  void Release() {
    std::lock_guard<std::mutex> l(lock);
    released = true;
    cv.notify_all();
  }
};

// A write to a peer that reads nothing keeps its time limit: it returns the
// bytes it took (the time-out with the next write), or the time-out when it
// took none, with no time left; a one-attempt write never waits.
TEST_F(Tls, WritesToAPeerThatReadsNothingKeepTheirLimit) {
  DeafPeer deaf;
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    int fd = -1;
    rux_ssl_sock* t = ConnectSmall(deaf.peer.port(), &fd);
    if (!t) return 0;
    std::vector<char> buf(8 << 20, 'w');
    // The peer's buffers take a few MiB before nothing more goes.
    bool none_taken = false;
    for (int call = 0; call < 100 && !none_taken; ++call) {
      int timeout = 300;
      auto start = std::chrono::steady_clock::now();
      int64_t n = rux_co_file_write_ex(F(t), buf.data(), buf.size(), 0, &timeout, 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
      EXPECT_EQ(0, timeout) << n;
      if (n > 0) {
        EXPECT_LT(n, static_cast<int64_t>(buf.size()));
        timeout = 300;
        EXPECT_EQ(-1460, rux_co_file_write_ex(F(t), buf.data(), buf.size(), 0, &timeout, 0)) << "the time-out comes next";
        EXPECT_GT(timeout, 0) << "at once";
      } else {
        EXPECT_EQ(-1460, n);
        none_taken = n == -1460;
      }
    }
    EXPECT_TRUE(none_taken);
    // One attempt never waits; each takes one step at most, until the output held is full.
    bool full = false;
    for (int call = 0; call < 1000 && !full; ++call) {
      int timeout = 60000;
      int64_t n = rux_co_file_write_ex(F(t), buf.data(), 100, 0, call % 2 ? &timeout : nullptr, 1);
      EXPECT_TRUE(n == 0 || n == 100) << n;
      EXPECT_GT(timeout, 0);
      full = n == 0;
    }
    EXPECT_TRUE(full);
    deaf.Release();
    rux_co_file_close(F(t));
    return 0;
  }));
}

// A peer that asks for key updates with every byte it sends and never
// reads: the answers pile up until reads wait for them to go, and that wait
// keeps the read's limit too.
TEST_F(Tls, AReadWaitingForPiledUpAnswersKeepsItsLimit) {
  RecordPeer peer([&](SSL* ssl, int fd, BIO*) {
    SSL_set0_wbio(ssl, BIO_new_socket(fd, BIO_NOCLOSE));
    int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // Ends once the client is gone, or after a minute of a stalled client.
    timeval stall = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
    for (int i = 0; i < 60000; ++i) {
      bool ok = true;
      for (int k = 0; k < 16 && ok; ++k) ok = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl) == 1;
      if (!ok || SSL_write(ssl, "k", 1) != 1) break;
    }
  });
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    int fd = -1;
    rux_ssl_sock* t = ConnectSmall(peer.port(), &fd);
    if (!t) return 0;
    int64_t got = 0, rc = 0;
    bool stalled = false;
    std::chrono::steady_clock::duration longest{};
    char buf[1024];
    auto begin = std::chrono::steady_clock::now();
    while (!stalled && std::chrono::steady_clock::now() - begin < std::chrono::seconds(120)) {
      int timeout = 300;
      auto start = std::chrono::steady_clock::now();
      rc = rux_co_file_read_ex(F(t), buf, sizeof(buf), 0, &timeout, 1);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      if (rc > 0) {
        got += rc;
        continue;
      }
      if (rc != -1460) break;
      EXPECT_EQ(0, timeout);
      // Out of time with input waiting: the read waits for the answers (else the peer was slow).
      int waiting = 0;
      ioctl(fd, FIONREAD, &waiting);
      stalled = waiting > 0;
    }
    EXPECT_TRUE(stalled) << rc << " after " << got << " bytes: " << rux_ssl_socket_err_msg(t);
    EXPECT_LT(longest, std::chrono::seconds(30));
    rux_co_file_close(F(t));
    return 0;
  }));
}

// ---- Both ends in one loop ----

// Client and server ends of one TLS connection, each handshaken in its own
// coroutine; setup_* configure them before the handshake.
struct Ends {
  rux_ssl_sock* server = nullptr;
  rux_ssl_sock* client = nullptr;
  int server_rc = -1;
  int client_rc = -1;
};

void UseCredential(rux_ssl_sock* t, const test_pki::Credential& c) {
  int used = 0;
  X509* cert = rux_cert_from_pem(c.certPem.c_str(), &used);
  EVP_PKEY* key = rux_pkey_from_pem(c.keyPem.c_str(), &used, nullptr);
  EXPECT_EQ(0, rux_ssl_socket_set_cert(t, cert, key));
  rux_free_cert(cert);
  rux_free_pkey(key);
}

// In a coroutine: a connected pair; both ends are kept whatever their
// handshakes gave.
Ends Connected(const std::function<void(rux_ssl_sock*)>& setup_server,
               const std::function<void(rux_ssl_sock*)>& setup_client) {
  Ends e;
  rux_netaddr any;
  rux_parse_netaddr("127.0.0.1:0", &any);
  rux_co_file* l = nullptr;
  EXPECT_EQ(0, rux_co_listen(&any, 1, &l));
  rux_netaddr bound;
  rux_sock_getsockname(l->conn.handle, &bound);
  ruxtest::Group g;
  std::function<int(rux_co*)> serve = [&](rux_co*) {
    rux_co_file* c = nullptr;
    rux_netaddr local;
    int timeout = 10000;
    int r = rux_co_accept(l, &local, &c, &timeout);
    if (r != 0) return r;
    e.server = rux_ssl_socket(c);
    UseCredential(e.server, Tls_server());
    setup_server(e.server);
    timeout = 10000;
    e.server_rc = rux_ssl_socket_co_accept(e.server, &timeout);
    return 0;
  };
  g.spawn(&serve);
  rux_co_file* s = nullptr;
  EXPECT_EQ(0, rux_co_connect(&bound, &s, nullptr));
  e.client = rux_ssl_socket(s);
  setup_client(e.client);
  int timeout = 10000;
  e.client_rc = rux_ssl_socket_co_connect(e.client, &timeout);
  g.wait();
  rux_co_file_close(l);
  return e;
}

Ends Connected() {
  return Connected([](rux_ssl_sock*) {}, [](rux_ssl_sock* t) { rux_ssl_socket_set_verify_peer(t, 0, nullptr, 0); });
}

// Closes both ends at once (each close waits a little for the other's
// close notification).
void CloseBoth(Ends& e) {
  ruxtest::Group g;
  std::function<int(rux_co*)> close_server = [&](rux_co*) { return rux_co_file_close(F(e.server)); };
  if (e.server) g.spawn(&close_server);
  rux_co_file_close(F(e.client));
  g.wait();
}

// The bytes of a stream, so that a lost or reordered piece shows: byte i
// of stream `seed` is Pattern()[(i + seed) % kPatternSize].
constexpr size_t kPatternSize = 1000003;
const std::vector<char>& Pattern() {
  static std::vector<char> p = [] {
    std::vector<char> v(kPatternSize);
    uint32_t x = 12345;
    for (char& c : v) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    return v;
  }();
  return p;
}

// Copies stream bytes [at, at + n) into out, or compares them: true if equal.
bool StreamBytes(uint64_t at, unsigned seed, char* out, size_t n, bool compare) {
  const std::vector<char>& p = Pattern();
  while (n > 0) {
    size_t from = static_cast<size_t>((at + seed) % kPatternSize);
    size_t k = std::min(n, kPatternSize - from);
    if (compare ? memcmp(out, p.data() + from, k) != 0 : (memcpy(out, p.data() + from, k), false)) return false;
    out += k;
    at += k;
    n -= k;
  }
  return true;
}

TEST_F(Tls, TimedReadReturnsWhatArrivedAndTheTimeOutNext) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Ends e = Connected();
    EXPECT_EQ(0, e.server_rc);
    EXPECT_EQ(0, e.client_rc);
    std::string part(1000, 'a');
    EXPECT_EQ(1000, rux_co_file_write(F(e.server), part.data(), part.size(), 0));
    char buf[4096];
    int timeout = 300;
    EXPECT_EQ(1000, rux_co_file_read_ex(F(e.client), buf, sizeof(buf), 0, &timeout, 0));
    EXPECT_EQ(0, memcmp(part.data(), buf, part.size()));
    EXPECT_EQ(0, timeout);
    // The socket's own code for a time-out, at once.
    timeout = 300;
    EXPECT_EQ(-1460, rux_co_file_read_ex(F(e.client), buf, sizeof(buf), 0, &timeout, 0));
    EXPECT_GT(timeout, 0);
    // A read that gets nothing in time.
    timeout = 200;
    EXPECT_EQ(-1460, rux_co_file_read_ex(F(e.client), buf, sizeof(buf), 0, &timeout, 1));
    EXPECT_EQ(0, timeout);
    // The connection goes on.
    EXPECT_EQ(3, rux_co_file_write(F(e.server), "xyz", 3, 0));
    timeout = 10000;
    EXPECT_EQ(3, rux_co_file_read_ex(F(e.client), buf, sizeof(buf), 0, &timeout, 1));
    CloseBoth(e);
    return 0;
  }));
}

// Each end writes 64 MiB in one coroutine while another reads what the
// other end writes; neither may wait on the other's writes.
TEST_F(Tls, FullDuplexBothWaysAtOnce) {
  Loop loop;
  constexpr uint64_t kTotal = 64ull << 20;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(0, loop.in_co([&](rux_co*) {
      Ends e = Connected();
      EXPECT_EQ(0, e.client_rc);
      EXPECT_EQ(0, e.server_rc);
      int bad[4] = {1, 1, 1, 1};
      auto writer = [&](rux_ssl_sock* t, unsigned seed, int* result) {
        return std::function<int(rux_co*)>([=](rux_co*) {
          std::vector<char> buf(200000);
          for (uint64_t at = 0; at < kTotal;) {
            size_t n = std::min<uint64_t>(buf.size() - at % 7, kTotal - at);
            StreamBytes(at, seed, buf.data(), n, false);
            if (rux_co_file_write(F(t), buf.data(), n, 0) != static_cast<int64_t>(n)) return 0;
            at += n;
          }
          *result = 0;
          return 0;
        });
      };
      auto reader = [&](rux_ssl_sock* t, unsigned seed, int* result) {
        return std::function<int(rux_co*)>([=](rux_co*) {
          std::vector<char> buf(150000);
          for (uint64_t at = 0; at < kTotal;) {
            int64_t n = rux_co_file_read_ex(F(t), buf.data(), buf.size(), 0, nullptr, 1);
            if (n <= 0) return 0;
            if (!StreamBytes(at, seed, buf.data(), static_cast<size_t>(n), true)) return 0;
            at += static_cast<uint64_t>(n);
          }
          *result = 0;
          return 0;
        });
      };
      std::function<int(rux_co*)> bodies[4] = {writer(e.client, 1, &bad[0]), reader(e.server, 1, &bad[1]),
                                               writer(e.server, 2, &bad[2]), reader(e.client, 2, &bad[3])};
      ruxtest::Group g;
      for (auto& b : bodies) g.spawn(&b);
      g.wait();
      EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), std::vector<int>(bad, bad + 4)) << "round " << round;
      CloseBoth(e);
      return 0;
    }));
  }
}

// A peer whose records arrive in uneven pieces, cut anywhere, some right
// after each other, some after pauses longer than a read looks for more
// input on the worker; at last a whole record, part of another and the end
// of input. Every read gets its bytes in order, and the end of input ends
// the read that waits for more with the whole records before it.
TEST_F(Tls, ReadsGatherRecordsThatArriveInPiecesWithPauses) {
  constexpr size_t kMessage = 100000;
  constexpr size_t kTail = 3000;
  RecordPeer peer([&](SSL* ssl, int fd, BIO* out) {
    // Out in pieces, with pauses.
    std::vector<char> msg(kMessage);
    StreamBytes(0, 3, msg.data(), msg.size(), false);
    SSL_write(ssl, msg.data(), static_cast<int>(msg.size()));
    char* data = nullptr;
    size_t n = static_cast<size_t>(BIO_get_mem_data(out, &data));
    const size_t sizes[] = {1, 5000, 17000, 3, 40000, 700};
    const int pauses_us[] = {0, 20, 300, 0, 5000, 100};
    for (size_t at = 0, i = 0; at < n; at += sizes[i % 6], ++i) {
      send(fd, data + at, std::min(sizes[i % 6], n - at), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::microseconds(pauses_us[i % 6]));
    }
    (void)BIO_reset(out);
    SSL_write(ssl, msg.data(), static_cast<int>(kTail));
    SSL_write(ssl, msg.data(), 100);
    n = static_cast<size_t>(BIO_get_mem_data(out, &data));
    send(fd, data, n - 60, MSG_NOSIGNAL);  // the second record loses its end
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_ssl_sock* t = nullptr;
    EXPECT_EQ(0, Connect(peer.port(), NoPeerCheck, nullptr, &t));
    if (!t) return 0;
    std::vector<char> buf(kMessage);
    int timeout = 20000;
    // Once in pieces as they come, once all at a time.
    size_t at = 0;
    while (at < kMessage / 2) {
      int64_t n = rux_co_file_read_ex(F(t), buf.data(), std::min<size_t>(7000, kMessage / 2 - at), 0, &timeout, 1);
      EXPECT_GT(n, 0) << at;
      if (n <= 0) break;
      EXPECT_TRUE(StreamBytes(at, 3, buf.data(), static_cast<size_t>(n), true)) << at;
      at += static_cast<size_t>(n);
    }
    EXPECT_EQ(static_cast<int64_t>(kMessage - at), rux_co_file_read_ex(F(t), buf.data(), kMessage - at, 0, &timeout, 0));
    EXPECT_TRUE(StreamBytes(at, 3, buf.data(), kMessage - at, true));
    // Whole records before the end of input come out; the cut one does not.
    EXPECT_EQ(static_cast<int64_t>(kTail), rux_co_file_read_ex(F(t), buf.data(), kMessage, 0, &timeout, 0));
    EXPECT_TRUE(StreamBytes(0, 3, buf.data(), kTail, true));
    EXPECT_GT(timeout, 0);
    EXPECT_EQ(-RUX_ERR_NET, rux_co_file_read_ex(F(t), buf.data(), kMessage, 0, &timeout, 0));
    rux_co_file_close(F(t));
    return 0;
  }));
}

// A peer that sends one whole record of 1,000 bytes and then ends the
// stream in one of four ways; the reads tell each apart: the clean end
// (close notification) reads 0, a TCP close at a record boundary -10, a cut
// inside a record (its header or its body) -4. The bytes before the end
// come first, then the result, again with every further read.
TEST_F(Tls, TheEndOfAStreamTellsACleanCloseFromACutOne) {
  enum Tail { kCloseNotify, kNothing, kHalfRecord, kPartOfAHeader };
  struct Case {
    const char* what;
    Tail tail;
    int64_t want;
    const char* text;
  } cases[] = {
      {"close notify", kCloseNotify, 0, ""},
      {"TCP close at a record boundary", kNothing, -RUX_ERR_NET_ABORT, "without a TLS close notification"},
      {"half a record", kHalfRecord, -RUX_ERR_NET, "inside a TLS record"},
      {"three bytes of a header", kPartOfAHeader, -RUX_ERR_NET, "inside a TLS record"},
  };
  std::string record(1000, 'r');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Out as far as the case says.
    RecordPeer peer([&](SSL* ssl, int fd, BIO* out) {
      SSL_write(ssl, record.data(), static_cast<int>(record.size()));
      if (c.tail == kCloseNotify) SSL_shutdown(ssl);
      char* data = nullptr;
      size_t first = static_cast<size_t>(BIO_get_mem_data(out, &data));
      if (c.tail == kHalfRecord || c.tail == kPartOfAHeader) {
        SSL_write(ssl, record.data(), static_cast<int>(record.size()));
        size_t all = static_cast<size_t>(BIO_get_mem_data(out, &data));
        first += c.tail == kHalfRecord ? (all - first) / 2 : 3;
      }
      send(fd, data, first, MSG_NOSIGNAL);
    });
    Loop loop;
    EXPECT_EQ(0, loop.in_co([&](rux_co*) {
      rux_ssl_sock* t = nullptr;
      EXPECT_EQ(0, Connect(peer.port(), NoPeerCheck, nullptr, &t));
      if (!t) return 0;
      char buf[4096];
      int timeout = 20000;
      EXPECT_EQ(1000, rux_co_file_read_ex(F(t), buf, sizeof(buf), 0, &timeout, 0));
      EXPECT_EQ(record, std::string(buf, 1000));
      EXPECT_EQ(c.want, rux_co_file_read_ex(F(t), buf, sizeof(buf), 0, &timeout, 0));
      EXPECT_EQ(c.want, rux_co_file_read_ex(F(t), buf, sizeof(buf), 0, &timeout, 1));
      EXPECT_EQ(c.want, rux_co_file_read_ex(F(t), buf, sizeof(buf), 0, &timeout, 2));  // no wait
      EXPECT_NE(std::string::npos, std::string(rux_ssl_socket_err_msg(t)).find(c.text)) << rux_ssl_socket_err_msg(t);
      EXPECT_GT(timeout, 0);
      rux_co_file_close(F(t));
      return 0;
    }));
  }
}

// The peer's alerts about our certificate: revoked, expired, from an
// authority it does not know.
TEST_F(Tls, CertificateAlertsFromThePeer) {
  test_pki::Authority other("Other CA");
  struct Case {
    test_pki::Credential cred;
    int want;
  } cases[] = {
      {pki_->revoked, -RUX_ERR_SSL_CERTIFICATE_REVOKED},
      {pki_->ca.IssueClient(test_pki::EnterpriseUser("brand", "old"), test_pki::Validity::Expired()),
       -RUX_ERR_SSL_CERTIFICATE_EXPIRED},
      {other.IssueClient(test_pki::EnterpriseUser("brand", "user")), -RUX_ERR_SSL_UNKNOWN_CA},
  };
  Loop loop;
  for (const Case& c : cases) {
    EXPECT_EQ(0, loop.in_co([&](rux_co*) {
      Ends e = Connected([](rux_ssl_sock* t) { EXPECT_EQ(0, rux_ssl_socket_set_verify_peer(t, 4, GetCerts, 1)); },
                         [&](rux_ssl_sock* t) {
                           UseCredential(t, c.cred);
                           rux_ssl_socket_set_verify_peer(t, 0, nullptr, 0);
                         });
      EXPECT_EQ(-RUX_ERR_PEER_CERTIFICATE_REJECTED, e.server_rc);
      int rc = e.client_rc;
      if (rc == 0) {  // TLS 1.3: the alert comes after the client's handshake
        char b;
        int timeout = 10000;
        rc = static_cast<int>(rux_co_file_read_ex(F(e.client), &b, 1, 0, &timeout, 0));
      }
      EXPECT_EQ(c.want, rc);
      CloseBoth(e);
      return 0;
    }));
  }
}

int g_verify_calls = 0;
int g_verify_answer = 1;
int CountingVerify(rux_ssl_sock*, X509_STORE_CTX*, int preverify) {
  ++g_verify_calls;
  EXPECT_EQ(1, preverify);
  return g_verify_answer;
}

// The caller's callback sees the chain's result once per handshake, and
// may still refuse it.
TEST_F(Tls, VerifyCallbackRunsOncePerHandshake) {
  Loop loop;
  for (int answer : {1, 0}) {
    g_verify_calls = 0;
    g_verify_answer = answer;
    EXPECT_EQ(0, loop.in_co([&](rux_co*) {
      Ends e = Connected([](rux_ssl_sock*) {}, [](rux_ssl_sock* t) {
        rux_ssl_socket_set_verify_peer(t, 4, GetCerts, 1);
        rux_ssl_socket_set_verify_peer_cb(t, CountingVerify);
        rux_ssl_socket_set_host(t, "localhost");
      });
      EXPECT_EQ(answer ? 0 : -RUX_ERR_PEER_CERTIFICATE_REJECTED, e.client_rc);
      CloseBoth(e);
      return 0;
    }));
    EXPECT_EQ(1, g_verify_calls);
  }
}

// A peer that neither reads nor answers holds a close for a few seconds at
// most.
TEST_F(Tls, CloseDoesNotWaitForASilentPeerForEver) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Ends e = Connected();
    EXPECT_EQ(0, e.client_rc);
    rux_co* silent = nullptr;
    ruxtest::Group g;
    std::function<int(rux_co*)> peer = [&](rux_co* co) {
      silent = co;
      int wait = 60000;  // woken once the client's close returned
      rux_co_wait_timeout(&wait);
      return rux_co_file_close(F(e.server));
    };
    g.spawn(&peer);
    auto start = std::chrono::steady_clock::now();
    rux_co_file_close(F(e.client));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));
    if (silent) rux_co_wakeup(silent);
    g.wait();
    return 0;
  }));
}

// A peer that takes the connection and never answers: the handshake ends
// with the time-out code once its time ran out.
TEST_F(Tls, AHandshakeThatRunsOutOfTimeSaysSo) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_netaddr any;
    rux_parse_netaddr("127.0.0.1:0", &any);
    rux_co_file* l = nullptr;
    EXPECT_EQ(0, rux_co_listen(&any, 1, &l));  // the system accepts; nobody reads
    rux_netaddr bound;
    rux_sock_getsockname(l->conn.handle, &bound);
    rux_co_file* s = nullptr;
    EXPECT_EQ(0, rux_co_connect(&bound, &s, nullptr));
    rux_ssl_sock* t = rux_ssl_socket(s);
    rux_ssl_socket_set_verify_peer(t, 0, nullptr, 0);
    int timeout = 200;
    EXPECT_EQ(-RUX_ERR_RESPONSE_TIMEOUT, rux_ssl_socket_co_connect(t, &timeout));
    EXPECT_EQ(0, timeout);
    rux_co_file_close(reinterpret_cast<rux_co_file*>(t));
    rux_co_file_close(l);
    return 0;
  }));
}

// Sends what the peer's TLS wrote into out on fd and empties out.
void SendRecords(int fd, BIO* out) {
  char* data = nullptr;
  size_t n = static_cast<size_t>(BIO_get_mem_data(out, &data));
  for (size_t at = 0; at < n;) {
    ssize_t k = send(fd, data + at, n - at, MSG_NOSIGNAL);
    if (k <= 0) break;
    at += static_cast<size_t>(k);
  }
  (void)BIO_reset(out);
}

// Holds every queue of a pool with a job that waits until released, for
// 10 s at most; Release tells whether a job ran out of time.
struct PoolHold {
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  bool timed_out = false;
  int running = 0;

  void Hold(rux_file_job_conn* pool) {
    for (int i = 0; i < pool->queues; ++i) {
      rux_file_job* job = rux_file_job_alloc();
      job->work = [](void* arg) {
        auto* h = static_cast<PoolHold*>(arg);
        std::unique_lock<std::mutex> l(h->lock);
        ++h->running;
        if (!h->cv.wait_for(l, std::chrono::seconds(10), [h] { return h->released; })) h->timed_out = true;
        return 0;
      };
      job->arg = this;
      rux_file_job_submit_hash(pool, job, static_cast<unsigned>(i));
    }
  }
  // Whether every thread of the pool runs a held job.
  bool Holding(const rux_file_job_conn* pool) {
    std::lock_guard<std::mutex> l(lock);
    return running == pool->queues;
  }
  bool Release() {
    std::lock_guard<std::mutex> l(lock);
    released = true;
    cv.notify_all();
    return timed_out;
  }
};

std::vector<std::string> TakeQueue();
std::vector<std::string> PutApplicationErrors();

// While the loop has nothing else to do, reads and writes run on its own
// thread: they go on while every thread of the TLS pool is busy, also while
// the loop thread's error queue holds the application's entries, which they
// leave there in order.
TEST_F(Tls, AnIdleLoopReadsAndWritesWithoutThePool) {
  RecordPeer peer([](SSL* ssl, int fd, BIO* out) {
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
      SSL_write(ssl, buf, n);
      SendRecords(fd, out);
    }
  });
  PoolHold hold;
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_ssl_sock* t = nullptr;
    EXPECT_EQ(0, Connect(peer.port(), NoPeerCheck, nullptr, &t));
    if (!t) return 0;
    hold.Hold(loop.p->co_ssl);
    EXPECT_TRUE(WaitFor([&] { return hold.Holding(loop.p->co_ssl); })) << "the pool never took the held jobs";
    std::vector<char> out(3000), in(3000);
    for (unsigned round = 0; round < 8; ++round) {
      bool entries = round >= 4;
      std::vector<std::string> want = entries ? PutApplicationErrors() : std::vector<std::string>{};
      StreamBytes(round * out.size(), 5, out.data(), out.size(), false);
      EXPECT_EQ(static_cast<int64_t>(out.size()), rux_co_file_write(F(t), out.data(), out.size(), 0));
      EXPECT_EQ(static_cast<int64_t>(in.size()), rux_co_file_read(F(t), in.data(), in.size(), 0));
      EXPECT_EQ(out, in) << round;
      EXPECT_EQ(want, TakeQueue()) << round;
    }
    EXPECT_FALSE(hold.Release()) << "the reads and writes waited for the pool";
    rux_co_file_close(F(t));
    return 0;
  }));
}

// A reader whose input is all there already takes it on the loop thread
// only in steps that together stay within a few hundred KiB; then a step
// goes to the pool and the loop gets its turn: a job posted before the
// first read runs long before the last.
TEST_F(Tls, AReaderThatNeverWaitsStillGivesTheLoopItsTurn) {
  // Twice the loop-thread budget, and little enough for loopback buffers of any size to take.
  constexpr size_t kTotal = 512 * 1024;
  constexpr size_t kStep = 65536;
  std::atomic<bool> all_sent{false};
  RecordPeer peer([&](SSL* ssl, int fd, BIO* out) {
    std::vector<char> msg(kTotal);
    StreamBytes(0, 7, msg.data(), msg.size(), false);
    SSL_write(ssl, msg.data(), static_cast<int>(msg.size()));
    SendRecords(fd, out);  // loopback buffers take it all
    all_sent = true;
  });
  Loop loop;
  struct Seen {
    size_t read = 0;
    size_t at_job = SIZE_MAX;
  } seen;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_ssl_sock* t = nullptr;
    EXPECT_EQ(0, Connect(peer.port(), NoPeerCheck, nullptr, &t));
    if (!t) return 0;
    EXPECT_TRUE(WaitFor([&] { return all_sent.load(); }));
    // Posted from another thread, so that the loop learns of it only in its own turn.
    std::atomic<bool> posted{false};
    std::thread poster([&] {
      rux_call_in_job(loop.p, [](void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->at_job = s->read;
      }, &seen);
      posted = true;
    });
    while (!posted) {
    }
    poster.join();
    std::vector<char> buf(kStep);
    while (seen.read < kTotal) {
      int64_t n = rux_co_file_read(F(t), buf.data(), buf.size(), 0);
      EXPECT_EQ(static_cast<int64_t>(kStep), n);
      if (n <= 0) break;
      EXPECT_TRUE(StreamBytes(seen.read, 7, buf.data(), buf.size(), true)) << seen.read;
      seen.read += static_cast<size_t>(n);
    }
    rux_co_file_close(F(t));
    return 0;
  }));
  EXPECT_LE(seen.at_job, 6 * kStep);
}

// A plain OpenSSL peer (TLS 1.3) that echoes what it reads, asks for a key
// update (update_requested) every few records and sends new session tickets
// now and then, while one coroutine
// writes more than the output queue holds at a time and another reads the
// echo: the stream goes on byte-exact, whatever the peer sends between
// records, at every write size. Small socket buffers keep the output queue
// full, so a write is still going on when the reader must answer.
TEST_F(Tls, KeyUpdatesFromThePeerDoNotStopAFullDuplexStream) {
  constexpr uint64_t kTotal = 12ull << 20;
  constexpr int kEvery = 8;
  std::atomic<int> updates{0}, tickets{0};
  std::string peer_end;  // how the peer's loop ended; read after it joined
  RecordPeer peer([&](SSL* ssl, int fd, BIO*) {
    SSL_set0_wbio(ssl, BIO_new_socket(fd, BIO_NOCLOSE));
    int small = 32768;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // A stream that stalls ends the peer, and the test. The bound is long:
    // a sanitizer build on a busy machine may keep either side from running
    // for seconds, and a healthy stream never comes near it.
    timeval stall = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof(stall));
    EXPECT_EQ(TLS1_3_VERSION, SSL_version(ssl));
    std::vector<char> buf(16384);
    const auto start = std::chrono::steady_clock::now();
    uint64_t echoed = 0;
    for (int records = 1;; ++records) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      const char* step = "read";
      if (n > 0) {
        if (records % kEvery == 0 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1) ++updates;
        if (records % (3 * kEvery) == 1 && SSL_new_session_ticket(ssl) == 1) ++tickets;
        step = "write";
        int w = SSL_write(ssl, buf.data(), n);
        if (w == n) {
          echoed += static_cast<uint64_t>(n);
          continue;
        }
        n = w;
      }
      const int err = errno;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      peer_end = std::string("the peer's ") + step + " of record " + std::to_string(records) + " ended: SSL error " +
                 std::to_string(SSL_get_error(ssl, n)) + ", errno " + std::to_string(err) + ", after " +
                 std::to_string(echoed) + " bytes echoed and " + std::to_string(ms.count()) + " ms";
      break;
    }
  });
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_ssl_sock* t = nullptr;
    EXPECT_EQ(0, Connect(peer.port(), NoPeerCheck, nullptr, &t));
    if (!t) return 0;
    intptr_t fd = reinterpret_cast<rux_co_file*>(t)->conn.handle;
    rux_sock_setup_buffers(fd, 16384, 16384);
    uint64_t wrote = 0, read = 0;
    int64_t write_rc = 0, read_rc = 0;
    std::function<int(rux_co*)> writer = [&](rux_co*) {
      const size_t sizes[] = {300000, 131073, 1 << 20, 200001, 4096};
      std::vector<char> buf(1 << 20);
      for (unsigned i = 0; wrote < kTotal; ++i) {
        size_t n = std::min<uint64_t>(sizes[i % 5], kTotal - wrote);
        StreamBytes(wrote, 9, buf.data(), n, false);
        write_rc = rux_co_file_write(F(t), buf.data(), n, 0);
        if (write_rc != static_cast<int64_t>(n)) return 0;
        wrote += n;
      }
      return 0;
    };
    std::function<int(rux_co*)> reader = [&](rux_co*) {
      std::vector<char> buf(150001);
      while (read < kTotal) {
        int timeout = 60000;
        read_rc = rux_co_file_read_ex(F(t), buf.data(), buf.size(), 0, &timeout, 1);
        if (read_rc <= 0) return 0;
        if (!StreamBytes(read, 9, buf.data(), static_cast<size_t>(read_rc), true)) {
          ADD_FAILURE() << "the echo differs at " << read;
          return 0;
        }
        read += static_cast<uint64_t>(read_rc);
      }
      return 0;
    };
    ruxtest::Group g;
    g.spawn(&writer);
    g.spawn(&reader);
    g.wait();
    EXPECT_EQ(kTotal, wrote) << write_rc << " " << rux_ssl_socket_err_msg(t);
    EXPECT_EQ(kTotal, read) << read_rc << " " << rux_ssl_socket_err_msg(t);
    rux_co_file_close(F(t));
    return 0;
  }));
  peer.Join();
  EXPECT_GE(updates.load(), 50) << peer_end;
  EXPECT_GE(tickets.load(), 15) << peer_end;
}

// Every kind of coroutine file under every documented read flag (0, 1, 2)
// and write flag (0, 1), with and without a time limit: nothing aborts,
// nothing waits past its limit (a read finding nothing and a write finding
// no room give -1460 at the limit, one attempt 0 at once), and the time left
// is written back. A file never waits: it reads 0 at its end.
class FileKinds : public Tls, public testing::WithParamInterface<const char*> {};

struct Pair {
  rux_co_file* r = nullptr;  // reads what w writes
  rux_co_file* w = nullptr;
  bool waits = true;         // a peer's kind: reads and writes may wait
  Ends tls;
};

Pair MakePair(const std::string& kind, const std::string& dir) {
  Pair p;
  if (kind == "file") {
    EXPECT_EQ(0, rux_co_file_open((dir + "/kinds").c_str(), RUX_O_RDWR | RUX_O_CREAT | RUX_O_EXCL, 0600, &p.r));
    p.w = p.r;
    p.waits = false;
  } else if (kind == "pipe") {
    EXPECT_EQ(0, rux_co_file_pipe(&p.r, &p.w));
  } else if (kind == "socket") {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    p.r = rux_co_file_alloc_socket(sv[0]);
    p.w = rux_co_file_alloc_socket(sv[1]);
  } else {
    p.tls = Connected();
    EXPECT_EQ(0, p.tls.client_rc);
    EXPECT_EQ(0, p.tls.server_rc);
    p.r = F(p.tls.client);
    p.w = F(p.tls.server);
  }
  return p;
}

void ClosePair(Pair& p, const std::string& kind) {
  if (kind == "tls") {
    CloseBoth(p.tls);
    return;
  }
  rux_co_file_close(p.r);
  if (p.w != p.r) rux_co_file_close(p.w);
}

TEST_P(FileKinds, EveryFlagAndLimitIsKept) {
  const std::string kind = GetParam();
  TempFolder dir;
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Pair p = MakePair(kind, dir.Path());
    if (!p.r || !p.w) return 0;
    char buf[65536] = {};
    // One call: its result, and the time left, in bounds; -2 for no limit.
    auto call = [&](bool write, rux_co_file* f, size_t n, int flags, int limit, int* left) {
      int timeout = limit;
      auto start = std::chrono::steady_clock::now();
      int64_t rc = write ? rux_co_file_write_ex(f, buf, n, 0, limit == -2 ? nullptr : &timeout, flags)
                         : rux_co_file_read_ex(f, buf, n, 0, limit == -2 ? nullptr : &timeout, flags);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
      if (limit >= 0) {
        EXPECT_GE(timeout, 0);
        EXPECT_LE(timeout, limit);
      }
      *left = timeout;
      return rc;
    };
    int left = 0;
    for (int limit : {-2, -1, 200}) {
      for (int flags : {0, 1, 2}) {
        SCOPED_TRACE(kind + " read flags " + std::to_string(flags) + " limit " + std::to_string(limit));
        // Bytes there: a read takes them.
        EXPECT_EQ(10, rux_co_file_write(p.w, "0123456789", 10, 0));
        EXPECT_EQ(10, call(false, p.r, 10, flags, limit, &left));
        EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
        if (!p.waits) {
          // At the end of the file, at once.
          EXPECT_EQ(0, rux_co_file_read_ex(p.r, buf, 10, 10, limit == -2 ? nullptr : &left, flags));
          continue;
        }
        // Nothing there: one attempt gives 0 at once; the others wait until the limit.
        if (flags == 2) {
          EXPECT_EQ(0, call(false, p.r, 10, flags, limit, &left));
          if (limit > 0) {
            EXPECT_GT(left, 0);
          }
        } else if (limit > 0) {
          EXPECT_EQ(-1460, call(false, p.r, 10, flags, limit, &left));
          EXPECT_EQ(0, left);
        }
      }
      for (int flags : {0, 1}) {
        SCOPED_TRACE(kind + " write flags " + std::to_string(flags) + " limit " + std::to_string(limit));
        // Room: the bytes go (a one-attempt write may take fewer at most).
        int64_t n = call(true, p.w, 10, flags, limit, &left);
        EXPECT_EQ(10, n);
        if (n > 0) {
          EXPECT_EQ(n, rux_co_file_read_ex(p.r, buf, static_cast<size_t>(n), 0, nullptr, 0));
        }
      }
    }
    if (p.waits) {
      SCOPED_TRACE(kind + " writes without room");
      // Nobody reads: one-attempt writes fill what the peer and the way to it hold.
      int64_t n = 1;
      for (int i = 0; i < 10000 && n > 0; ++i) n = call(true, p.w, sizeof(buf), 1, 200, &left);
      EXPECT_EQ(0, n);
      EXPECT_EQ(0, call(true, p.w, sizeof(buf), 1, -2, &left));
      EXPECT_EQ(-1460, call(true, p.w, sizeof(buf), 0, 200, &left));
      EXPECT_EQ(0, left);
    }
    ClosePair(p, kind);
    return 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(All, FileKinds, testing::Values("file", "pipe", "socket", "tls"));

// A wait that is cancelled (by rux_co_io_cancel or the context's own time
// limit) leaves the time that remains, as a time-out leaves none.
TEST_P(FileKinds, ACancelledWaitLeavesTheTimeThatRemains) {
  const std::string kind = GetParam();
  if (kind == "file") return;
  TempFolder dir;
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Pair p = MakePair(kind, dir.Path());
    if (!p.r || !p.w) return 0;
    for (bool by_context : {false, true}) {
      SCOPED_TRACE(kind + (by_context ? " context time limit" : " cancelled"));
      const int limit = by_context ? INT_MAX : 60000;
      int left = limit;
      int64_t rc = 0;
      bool finished = false;
      std::function<int(rux_co*)> reader = [&](rux_co*) {
        if (by_context) {
          rux_co_init_ctx();
          rux_co_ctx_set_timeout(1);
        }
        char buf[16];
        rc = rux_co_file_read_ex(p.r, buf, sizeof(buf), 0, &left, 0);
        finished = true;
        return 0;
      };
      rux_co* co = ruxtest::spawn(&reader);
      // A cancel that comes before the reader waits is not kept: again until it lands.
      for (int i = 0; i < 30000 && !finished; ++i) {
        if (!by_context) rux_co_io_cancel(co);
        int pause = 1;
        rux_co_wait_timeout(&pause);
      }
      rux_co_join(co);
      EXPECT_EQ(-1223, rc);
      EXPECT_GT(left, limit - 50000);
      EXPECT_LE(left, limit);
    }
    ClosePair(p, kind);
    return 0;
  }));
}

// A buffer of `size` bytes whose every MiB is the same MiB of memory: room
// for a transfer that must not end by filling its buffer.
struct Ring {
  static constexpr size_t kMiB = 1 << 20;
  char* p = nullptr;
  size_t size;
  explicit Ring(size_t n) : size(n) {
    int fd = memfd_create("ring", MFD_CLOEXEC);
    EXPECT_EQ(0, ftruncate(fd, kMiB));
    void* at = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(MAP_FAILED, at);
    p = static_cast<char*>(at);
    for (size_t k = 0; k < n; k += kMiB)
      EXPECT_NE(MAP_FAILED, mmap(p + k, kMiB, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0));
    close(fd);
  }
  ~Ring() { munmap(p, size); }
};

// A peer on a thread of its own sends (or takes) as fast as it can until
// the client goes, for 60 s at most: a read or write with a time limit
// returns by its limit, with fewer bytes than asked, while the data still
// flows; a read of the first data returns with some of it.
TEST_F(Tls, DataThatKeepsFlowingHoldsNoCallPastItsLimit) {
  signal(SIGPIPE, SIG_IGN);
  constexpr size_t kHuge = size_t{4} << 30;
  Ring ring(kHuge);
  for (bool tls : {false, true}) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "socket") + (write ? " write" : " read"));
      std::atomic<bool> ended{false};
      // One transfer of the peer's: false once the client is gone.
      auto flows = [&](const std::function<bool()>& step) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until && step()) {
        }
        ended = true;
      };
      std::vector<char> chunk(65536, 'p');
      std::unique_ptr<RecordPeer> tls_peer;
      std::thread plain_peer;
      int sv[2] = {-1, -1};
      if (tls) {
        tls_peer = std::make_unique<RecordPeer>([&](SSL* ssl, int fd, BIO*) {
          SSL_set0_wbio(ssl, BIO_new_socket(fd, BIO_NOCLOSE));
          flows([&] {
            return (write ? SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()))
                          : SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()))) > 0;
          });
        });
      } else {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        plain_peer = std::thread([&, fd = sv[1]] {
          flows([&] {
            return (write ? recv(fd, chunk.data(), chunk.size(), 0)
                          : send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;
          });
        });
      }
      Loop loop;
      EXPECT_EQ(0, loop.in_co([&](rux_co*) {
        rux_co_file* f = nullptr;
        if (tls) {
          rux_ssl_sock* t = nullptr;
          EXPECT_EQ(0, Connect(tls_peer->port(), NoPeerCheck, nullptr, &t));
          f = F(t);
        } else {
          f = rux_co_file_alloc_socket(sv[0]);
        }
        if (!f) return 0;
        for (int flags : {0, 1}) {
          if (write && flags == 1) continue;  // a one-attempt write never waits
          int limit = 200;
          int64_t n = write ? rux_co_file_write_ex(f, ring.p, kHuge, 0, &limit, flags)
                            : rux_co_file_read_ex(f, ring.p, kHuge, 0, &limit, flags);
          EXPECT_FALSE(ended) << "the peer stopped first";
          EXPECT_GT(n, 0);
          EXPECT_LT(n, static_cast<int64_t>(kHuge));
          if (flags == 0) {
            EXPECT_EQ(0, limit);
            // The limit ended it as a time-out: its error comes next, while
            // data still flows.
            int again = 60000;
            EXPECT_EQ(-1460, write ? rux_co_file_write_ex(f, ring.p, 1, 0, &again, 0)
                                   : rux_co_file_read_ex(f, ring.p, 1, 0, &again, 0));
          } else {
            EXPECT_LE(n, 16 << 20) << "the first data is enough";
          }
        }
        rux_co_file_close(f);
        return 0;
      }));
      if (plain_peer.joinable()) plain_peer.join();
      if (sv[1] >= 0) close(sv[1]);
    }
  }
}

// A peer that asks for a key update with every byte it sends, all of it
// sent before the client reads: each record costs the reader far more than
// its byte, yet a read keeps its limit, a read of the first data returns
// with some, and the loop gets its turn during a long read.
TEST_F(Tls, AFloodOfKeyUpdatesNeitherHoldsAReadNorStarvesTheLoop) {
  constexpr int kRecords = 8000;
  std::atomic<bool> all_sent{false};
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  RecordPeer peer([&](SSL* ssl, int fd, BIO* out) {
    for (int i = 0; i < kRecords; ++i) {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1 || SSL_write(ssl, "k", 1) != 1)
        break;
      if (i % 256 == 255) SendRecords(fd, out);
    }
    SendRecords(fd, out);
    all_sent = true;
    // Reads nothing until the client is done, for two minutes at most.
    std::unique_lock<std::mutex> l(lock);
    cv.wait_for(l, std::chrono::seconds(120), [&] { return done; });
  });
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_ssl_sock* t = nullptr;
    EXPECT_EQ(0, Connect(peer.port(), NoPeerCheck, nullptr, &t));
    if (!t) return 0;
    EXPECT_TRUE(WaitFor([&] { return all_sent.load(); }));
    std::vector<char> buf(kRecords);
    int64_t got = 0;
    // No time at all: what one step gives, however much is there.
    int limit = 0;
    int64_t n = rux_co_file_read_ex(F(t), buf.data(), buf.size(), 0, &limit, 0);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, kRecords / 4);
    got += std::max<int64_t>(n, 0);
    // The limit ended it as a time-out, told by the next read.
    EXPECT_EQ(-1460, rux_co_file_read_ex(F(t), buf.data(), buf.size() - got, 0, nullptr, 1));
    // The first data.
    n = rux_co_file_read_ex(F(t), buf.data(), buf.size() - got, 0, nullptr, 1);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, kRecords / 4);
    got += std::max<int64_t>(n, 0);
    // The rest, while a timer of the loop ticks.
    bool reading = true;
    int ticks = 0;
    std::function<int(rux_co*)> ticker = [&](rux_co*) {
      while (reading) {
        int pause = 1;
        rux_co_wait_timeout(&pause);
        if (reading) ++ticks;
      }
      return 0;
    };
    rux_co* co = ruxtest::spawn(&ticker);
    n = rux_co_file_read_ex(F(t), buf.data(), buf.size() - got, 0, nullptr, 0);
    reading = false;
    rux_co_join(co);
    EXPECT_EQ(kRecords - got, n);
    EXPECT_GT(ticks, 0) << "the loop had no turn in the whole read";
    {
      std::lock_guard<std::mutex> l(lock);
      done = true;
      cv.notify_all();
    }
    rux_co_file_close(F(t));
    return 0;
  }));
}

// A peer that takes part of a long write and then resets the connection:
// the write returns the bytes it moved (or the reset), and the next write
// the reset, not a complaint about the retry of the broken one.
TEST_F(Tls, AWriteAfterAResetReportsTheReset) {
  signal(SIGPIPE, SIG_IGN);
  RecordPeer peer([&](SSL* ssl, int fd, BIO*) {
    std::vector<char> in(65536);
    int64_t taken = 0;
    while (taken < (1 << 20)) {
      int k = SSL_read(ssl, in.data(), static_cast<int>(in.size()));
      if (k <= 0) break;
      taken += k;
    }
    // The last close of a socket with unread input resets the connection.
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    dup2(fresh, fd);
    close(fresh);
  });
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_ssl_sock* t = nullptr;
    EXPECT_EQ(0, Connect(peer.port(), NoPeerCheck, nullptr, &t));
    if (!t) return 0;
    std::vector<char> big(64 << 20, 'b');
    int limit = 60000;
    int64_t first = rux_co_file_write_ex(F(t), big.data(), big.size(), 0, &limit, 0);
    EXPECT_NE(0, first);
    EXPECT_LT(first, static_cast<int64_t>(big.size()));
    for (int i = 0; i < 2; ++i) {
      limit = 60000;
      int64_t next = rux_co_file_write_ex(F(t), big.data(), 100, 0, &limit, 0);
      EXPECT_EQ(-RUX_ERR_NET_ABORT, next) << rux_ssl_socket_err_msg(t);
      if (first < 0) {
        EXPECT_EQ(first, next);
      }
    }
    rux_co_file_close(F(t));
    return 0;
  }));
}

// The loop thread's OpenSSL error queue belongs to the application.
// Entries of its own (a failed parse of its own, a system error, one with a
// text) are put in, then each call runs there; each must give its own
// result, and leave just those entries behind, in order.
std::vector<std::string> TakeQueue() {
  std::vector<std::string> all;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags))
    all.push_back(std::to_string(code) + " " + ((flags & ERR_TXT_STRING) && data ? data : ""));
  return all;
}

// Puts the application's entries in and returns them as TakeQueue tells them.
std::vector<std::string> PutApplicationErrors() {
  auto put = [] {
    BIO* b = BIO_new_mem_buf("junk", 4);
    EXPECT_EQ(nullptr, PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    ERR_raise(ERR_LIB_SYS, ECONNRESET);
    ERR_raise_data(ERR_LIB_USER, 42, "the application's own %d", 7);
  };
  ERR_clear_error();
  put();
  std::vector<std::string> want = TakeQueue();
  EXPECT_EQ(3u, want.size());
  put();
  return want;
}

TEST_F(Tls, CallsOnTheLoopThreadKeepTheApplicationsErrorQueue) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Ends e = Connected();
    EXPECT_EQ(0, e.client_rc);
    EXPECT_EQ(0, e.server_rc);
    std::vector<std::string> want;
    char buf[16] = {};
    // A read that waits for its bytes right after the application's failed parse.
    // The read waits for the bytes, which the peer writes a little later.
    ruxtest::Group g;
    std::function<int(rux_co*)> late = [&](rux_co*) {
      int pause = 20;
      rux_co_wait_timeout(&pause);
      return rux_co_file_write(F(e.server), "ping", 4, 0) == 4 ? 0 : -1;
    };
    g.spawn(&late);
    int turn = 1;
    rux_co_wait_timeout(&turn);  // the writer waits: the loop has nothing else to do
    want = PutApplicationErrors();
    EXPECT_EQ(4, rux_co_file_read(F(e.client), buf, 4, 0)) << rux_ssl_socket_err_msg(e.client);
    EXPECT_EQ("ping", std::string(buf, 4));
    g.wait();
    EXPECT_EQ(want, TakeQueue()) << "read and write";
    // PEM reading, good and bad.
    want = PutApplicationErrors();
    int used = 0;
    EXPECT_EQ(nullptr, rux_cert_from_pem("junk", &used));
    X509* cert = rux_cert_from_pem(Tls_server().certPem.c_str(), &used);
    EXPECT_NE(nullptr, cert);
    EXPECT_EQ(nullptr, rux_pkey_from_pem_file((pki_->dir / "missing").c_str(), nullptr));
    EXPECT_EQ(want, TakeQueue()) << "PEM";
    // A key that is not the certificate's: refused with OpenSSL's own reason.
    want = PutApplicationErrors();
    EVP_PKEY* other = rux_pkey_from_pem(pki_->client.keyPem.c_str(), &used, nullptr);
    rux_ssl_sock* spare = rux_ssl_socket(rux_co_file_alloc_socket(socket(AF_INET, SOCK_STREAM, 0)));
    EXPECT_EQ(-RUX_ERR_INVALID, rux_ssl_socket_set_cert(spare, cert, other));
    EXPECT_NE(std::string::npos, std::string(rux_ssl_socket_err_msg(spare)).find("key values mismatch"))
        << rux_ssl_socket_err_msg(spare);
    EXPECT_EQ(0, rux_ssl_socket_set_verify_peer(spare, 4, GetCerts, 0));
    EXPECT_EQ(want, TakeQueue()) << "set-up";
    rux_co_file_close(F(spare));
    rux_free_pkey(other);
    rux_free_cert(cert);
    CloseBoth(e);
    // A client that checks against the system's store, which fails here.
    want = PutApplicationErrors();
    Ends v = Connected([](rux_ssl_sock*) {}, [](rux_ssl_sock* t) { rux_ssl_socket_set_host(t, "localhost"); });
    EXPECT_EQ(-RUX_ERR_PEER_CERTIFICATE_REJECTED, v.client_rc);
    EXPECT_EQ(want, TakeQueue()) << "handshake";
    CloseBoth(v);
    return 0;
  }));
}

// The threads of the "co_ssl" pool run the application's jobs too (it is an
// ordinary pool): entries such a job left in a worker's error queue neither
// fail the socket's steps there nor get lost.
TEST_F(Tls, StepsOnAPoolThreadKeepTheApplicationsErrorQueue) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Ends e = Connected();
    EXPECT_EQ(0, e.client_rc);
    EXPECT_EQ(0, e.server_rc);
    rux_file_job_conn* pool = loop.p->co_ssl;
    std::vector<std::vector<std::string>> want(static_cast<size_t>(pool->queues));
    auto on_each_thread = [&](const std::function<void(size_t)>& fn) {
      for (int i = 0; i < pool->queues; ++i) {
        rux_co* co = rux_co_migrate_to_thread_hash(pool, i);
        fn(static_cast<size_t>(i));
        rux_co_migrate_from_thread(co);
      }
    };
    on_each_thread([&](size_t i) { want[i] = PutApplicationErrors(); });
    // Larger than a step on the loop thread may be: each step runs on the socket's worker.
    std::vector<char> big(300000);
    for (int round = 0; round < 3; ++round) {
      std::string msg(1000, static_cast<char>('a' + round));
      // The read waits for these bytes (OpenSSL looks at the queue when it wants input).
      ruxtest::Group late;
      std::function<int(rux_co*)> send = [&](rux_co*) {
        int pause = 20;
        rux_co_wait_timeout(&pause);
        EXPECT_EQ(1000, rux_co_file_write(F(e.server), msg.data(), msg.size(), 0));
        return 0;
      };
      late.spawn(&send);
      int timeout = 30000;
      EXPECT_EQ(1000, rux_co_file_read_ex(F(e.client), big.data(), big.size(), 0, &timeout, 1))
          << rux_ssl_socket_err_msg(e.client);
      EXPECT_EQ(msg, std::string(big.data(), 1000));
      late.wait();
      // And the other way, the write beside the read.
      ruxtest::Group g;
      std::function<int(rux_co*)> writer = [&](rux_co*) {
        EXPECT_EQ(300000, rux_co_file_write(F(e.client), big.data(), big.size(), 0)) << rux_ssl_socket_err_msg(e.client);
        return 0;
      };
      g.spawn(&writer);
      std::vector<char> in(big.size());
      timeout = 30000;
      EXPECT_EQ(300000, rux_co_file_read_ex(F(e.server), in.data(), in.size(), 0, &timeout, 0))
          << rux_ssl_socket_err_msg(e.server);
      g.wait();
    }
    on_each_thread([&](size_t i) { EXPECT_EQ(want[i], TakeQueue()) << "thread " << i; });
    CloseBoth(e);
    return 0;
  }));
}

TEST(TlsBio, UnknownControlsAnswerZero) {
  BIO* b = BIO_new(ruxi_ssl_bio_method());
  EXPECT_EQ(0, BIO_ctrl(b, BIO_CTRL_INFO, 0, nullptr));
  EXPECT_EQ(0, BIO_ctrl(b, 999, 0, nullptr));
  EXPECT_EQ(1, BIO_flush(b));
  BIO_free(b);
}

}  // namespace
