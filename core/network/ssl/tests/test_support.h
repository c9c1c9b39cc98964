// Shared pieces of the TLS tests: a test PKI made with the openssl tool, an
// openssl s_server on a loopback port, and a plain stream over a socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/include/file/file.h"
#include "core/network/stream_socket.h"
#include "testing/support/text_file.h"

extern char** environ;

namespace Network::testing {

using test_support::ReadText;
using test_support::TextFile;

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Standard output of a shell command.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A new empty folder under the temporary folder.
std::string MakeTempDir();

// The test PKI, made once per process in a fresh temporary folder:
// ca (trusted), ca2 (not trusted), server (localhost, 127.0.0.1, ::1),
// other (a server of ca2), client certificates alice, brand ("12#alice"),
// web ("Web access client"), expired and revoked (CN alice), crl.pem,
// alice_bundle.pem (certificate and key), alice_encrypted.pem (key under a
// pass phrase), alice.pfx (empty password, with ca) and alice_secret.pfx
// (password "secret"). Every key is EC P-256.
class TestPki {
 public:
  static const TestPki& Get() {
    static TestPki pki;
    return pki;
  }
  ~TestPki() { RunCommand("rm -rf '" + dir_ + "'"); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }
  // SHA-1 fingerprint as the openssl tool prints it, without the colons.
  std::string Thumbprint(const std::string& pem) const {
    std::string line = RunCommand("openssl x509 -noout -fingerprint -sha1 -in '" + Path(pem) + "'");
    std::string out;
    const size_t eq = line.find('=');
    for (size_t i = eq + 1; eq != std::string::npos && i < line.size(); ++i) {
      if (std::isxdigit(static_cast<unsigned char>(line[i]))) out += line[i];
    }
    return out;
  }

 private:
  TestPki();
  std::string dir_;
};

// openssl s_server on 127.0.0.1 with an ephemeral port; it wants a client
// certificate of ca, refuses others with an alert, checks the CRL, and
// answers each line reversed.
class OpenSslServer {
 public:
  explicit OpenSslServer(const std::string& certificate = "server", const std::vector<std::string>& extra = {});
  ~OpenSslServer();
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A blocking stream over a connected socket, standing in for the
// connection layer's sockets.
class FdStream : public StreamSocket {
 public:
  FdStream(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  ~FdStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  static std::unique_ptr<FdStream> Connect(int port, const std::string& host = "localhost");

  bool SetNoDelay(bool) override { return fd_ >= 0; }
  bool SetKeepAlive() override { return fd_ >= 0; }
  bool Send(const void* b1, uint32_t l1, const void* b2, uint32_t l2, const void* b3, uint32_t l3) override {
    const struct {
      const void* b;
      uint32_t l;
    } parts[3] = {{b1, l1}, {b2, l2}, {b3, l3}};
    for (const auto& part : parts) {
      const char* p = static_cast<const char*>(part.b);
      uint32_t left = part.b ? part.l : 0;
      while (left > 0) {
        const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<uint32_t>(n);
      }
    }
    return true;
  }
  uint64_t Receive(void* b1, uint32_t l1, void* b2, uint32_t l2, bool any) override {
    uint64_t got = 0;
    const uint64_t total = static_cast<uint64_t>(l1) + (b2 ? l2 : 0);
    while (got < total) {
      char* at = got < l1 ? static_cast<char*>(b1) + got : static_cast<char*>(b2) + (got - l1);
      const uint64_t room = got < l1 ? l1 - got : total - got;
      const ssize_t n = ::recv(fd_, at, room, 0);
      if (n <= 0) return 0;
      got += static_cast<uint64_t>(n);
      if (any) break;
    }
    return got;
  }
  bool Interrupt() override {
    interrupted_ = true;
    return ::shutdown(fd_, SHUT_RDWR) == 0;
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_WR); }
  void Detach(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor) override {
    blob.assign(1, kSocketKindInterruptible);
    descriptor = MakeSocketDescriptor(static_cast<SocketHandle>(fd_));
    fd_ = -1;
  }
  Socket* GetSocket() override { return nullptr; }
  uint8_t GetKind() const override { return kSocketKindInterruptible; }
  std::string GetHostName() const override { return host_; }

  bool interrupted_ = false;

 private:
  int fd_;
  std::string host_;
};

// The error records of a chain, head first.
inline std::vector<Common::Error> ChainOf(const Common::Error& error) {
  std::vector<Common::Error> out;
  for (Common::Error e = error; !e.Empty(); e = e.GetReason()) out.push_back(e);
  return out;
}

}  // namespace Network::testing
