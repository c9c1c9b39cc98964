// rux_io TLS sockets against a plain blocking OpenSSL client, both talking
// to the same OpenSSL echo server on loopback; and the log file's gzip and
// zstd writing rate against the command-line tools on the same text.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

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
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(listener, reinterpret_cast<sockaddr*>(&sa), len);
    listen(listener, 16);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread = std::thread([this] {
      for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          std::vector<char> buf(kChunk);
          int n;
          while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0)
            if (SSL_write(ssl, buf.data(), n) <= 0) break;
        }
        SSL_free(ssl);
        close(c);
      }
    });
  }
  ~EchoServer() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
    SSL_CTX_free(ctx);
  }
};

EchoServer& Server() {
  static EchoServer s;
  return s;
}

// ---- The plain OpenSSL client: the baseline ----

void BM_TlsEcho_PlainOpenSSL(benchmark::State& state) {
  size_t total = static_cast<size_t>(state.range(0)) << 20;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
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
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    for (size_t done = 0; done < total; done += kChunk) {
      SSL_write(ssl, out.data(), static_cast<int>(kChunk));
      size_t got = 0;
      while (got < kChunk) {
        int n = SSL_read(ssl, in.data() + got, static_cast<int>(kChunk - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total * 2));
}

// ---- The same through rux_io's TLS socket in a coroutine ----

struct RuxRun {
  size_t total;
  std::promise<int> done;
};

int RuxClient(rux_co*, void* arg) {
  auto* r = static_cast<RuxRun*>(arg);
  rux_netaddr to;
  rux_parse_netaddr(("127.0.0.1:" + std::to_string(Server().port)).c_str(), &to);
  rux_co_file* s = nullptr;
  if (rux_co_connect(&to, &s, nullptr) != 0) return -1;
  rux_ssl_sock* t = rux_ssl_socket(s);
  rux_ssl_socket_set_verify_peer(t, 0, nullptr, 0);  // the bench server is self-signed
  if (rux_ssl_socket_co_connect(t, nullptr) != 0) return -2;
  auto* f = reinterpret_cast<rux_co_file*>(t);
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  for (size_t done = 0; done < r->total; done += kChunk) {
    if (rux_co_file_write(f, out.data(), kChunk, 0) != static_cast<int64_t>(kChunk)) return -3;
    if (rux_co_file_read(f, in.data(), kChunk, 0) != static_cast<int64_t>(kChunk)) return -4;
  }
  rux_co_file_close(f);
  return 0;
}

void BM_TlsEcho_RuxIo(benchmark::State& state) {
  rux_ssl_init(0);
  rux_process* p = nullptr;
  rux_process_alloc(&p);
  rux_process_start(p, "bench");
  size_t total = static_cast<size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    RuxRun run{total, {}};
    auto fut = run.done.get_future();
    rux_call_in_job(p, [](void* a) {
      rux_co* co = rux_co_create(nullptr, RuxClient, a);
      rux_co_join_async(co, [](rux_co* c) { static_cast<RuxRun*>(c->arg)->done.set_value(c->result); });
    }, &run);
    if (fut.get() != 0) state.SkipWithError("rux_io client failed");
  }
  rux_process_free(p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total * 2));
}

// ---- Log writing: rux_io's writer thread against the command-line tools ----

const std::string& LogText() {
  static std::string text = [] {
    std::string t;
    char line[160];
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
  return std::string(base ? base : "/tmp") + "/rux_bench_" + std::to_string(getpid()) + "_" + name;
}

void LogWrite(benchmark::State& state, const char* suffix) {
  const std::string& text = LogText();
  std::string path = TempPath(suffix);
  for (auto _ : state) {
    unlink(path.c_str());
    if (rux_set_logfile(path.c_str()) != 0) state.SkipWithError("cannot open the log");
    // One message per line, without time stamps, so the text is the input.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      rux_log(RUX_LOG_NOTS | RUX_LOG_NOIND, "%.*s", static_cast<int>(end - at), text.c_str() + at);
      at = end + 1;
    }
    rux_log_terminate();
  }
  // The written log must read back whole, or the rate means nothing.
  std::string check = std::string(strstr(suffix, ".gz") ? "zcat " : "zstdcat -q ") + path + " | wc -c";
  FILE* pipe = popen(check.c_str(), "r");
  unsigned long long got = 0;
  if (!pipe || fscanf(pipe, "%llu", &got) != 1 || got < text.size())
    state.SkipWithError(("the log read back " + std::to_string(got) + " bytes").c_str());
  if (pipe) pclose(pipe);
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Tool(benchmark::State& state, const char* cmd) {
  const std::string& text = LogText();
  std::string in = TempPath("in.log"), out = TempPath("out");
  FILE* f = fopen(in.c_str(), "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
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

BENCHMARK(BM_TlsEcho_PlainOpenSSL)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsEcho_RuxIo)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogGzip_Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogGzip_RuxIo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogZstd_Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogZstd_RuxIo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
