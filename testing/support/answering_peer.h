// A loopback TCP peer that answers every connection with fixed bytes once the
// client has said something, then closes it: what a client meets when the
// port it was given belongs to a service of another protocol.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/support/loopback_listener.h"

namespace test_support {

class AnsweringPeer {
 public:
  explicit AnsweringPeer(std::string answer) : answer_(std::move(answer)) {
    uint16_t port = 0;
    listener_ = ListenOnLoopback(&port);
    if (listener_ < 0) return;
    port_ = port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;

  // 0 when the peer could not listen.
  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  // Waits for fd to be readable; false once the peer stops or after limit_ms.
  bool Readable(int fd, int limit_ms) const {
    for (int waited = 0; !stop_ && waited < limit_ms; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listener_, 1 << 30)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      char buffer[4096];
      if (Readable(fd, 30000)) (void)!::read(fd, buffer, sizeof buffer);
      (void)!::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // What the client still sends, until it closes.
      while (Readable(fd, 30000) && ::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  }

  const std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace test_support
