// A loopback TCP relay between a client and a service that damages the
// service's stream: chosen bytes of chosen connections are flipped on their
// way to the client, as a faulty link would. It counts what each connection
// carried in both directions, so a test can tell which connections carried
// requests after their TLS handshake, and keeps the start of the service's
// stream of each connection, so a test can find where its records lie.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support/loopback_listener.h"

namespace test_support {

class DamagingRelay {
 public:
  // Byte offset (from the start of the service's stream on connection
  // `connection`, counted from 0 in accepting order) XORed with mask; with
  // cut, the connection ends in both directions before that byte instead.
  struct Damage {
    int connection = 0;
    uint64_t offset = 0;
    uint8_t mask = 0x01;
    bool cut = false;
  };

  // What one relayed connection carried.
  struct Traffic {
    uint64_t toService = 0;
    uint64_t toClient = 0;
    bool damaged = false;  // a damaged byte went through
    std::string fromService;  // the first kKeptBytes of the service's stream, as sent
  };

  static constexpr size_t kKeptBytes = 65536;

  DamagingRelay(uint16_t service_port, std::vector<Damage> damages)
      : service_port_(service_port), damages_(std::move(damages)) {
    uint16_t port = 0;
    listener_ = ListenOnLoopback(&port, 64);
    if (listener_ < 0) return;
    port_ = port;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DamagingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> guard(lock_);
      pumps.swap(pumps_);
    }
    for (std::thread& pump : pumps) pump.join();
    if (listener_ >= 0) ::close(listener_);
  }
  DamagingRelay(const DamagingRelay&) = delete;
  DamagingRelay& operator=(const DamagingRelay&) = delete;

  // 0 when the relay could not listen.
  uint16_t Port() const { return port_; }

  // The connections so far, in accepting order.
  std::vector<Traffic> Connections() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Traffic> out;
    for (const auto& traffic : traffic_) {
      std::lock_guard<std::mutex> kept(traffic->keptLock);
      out.push_back({traffic->toService.load(), traffic->toClient.load(), traffic->damaged.load(), traffic->kept});
    }
    return out;
  }

 private:
  struct LiveTraffic {
    std::atomic<uint64_t> toService{0};
    std::atomic<uint64_t> toClient{0};
    std::atomic<bool> damaged{false};
    std::mutex keptLock;
    std::string kept;
  };

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int service = ConnectToService();
      if (service < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard<std::mutex> guard(lock_);
      const int index = static_cast<int>(traffic_.size());
      traffic_.push_back(std::make_unique<LiveTraffic>());
      LiveTraffic* traffic = traffic_.back().get();
      std::vector<Damage> mine;
      for (const Damage& d : damages_) {
        if (d.connection == index) mine.push_back(d);
      }
      pumps_.emplace_back([this, client, service, traffic, mine] { Pump(client, service, *traffic, mine); });
    }
  }

  int ConnectToService() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(service_port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Copies both ways, one thread per direction, until both have ended (or
  // the relay stops). The end of one direction is passed on as a half close;
  // a failed send ends the whole connection.
  void Pump(int client, int service, LiveTraffic& traffic, const std::vector<Damage>& damages) {
    std::thread up([&] { Copy(client, service, traffic.toService, nullptr, client, service); });
    Copy(service, client, traffic.toClient, &damages, client, service, &traffic);
    up.join();
    ::close(client);
    ::close(service);
  }

  void Copy(int from, int to, std::atomic<uint64_t>& count, const std::vector<Damage>* damages, int client,
            int service, LiveTraffic* fromService = nullptr) {
    uint64_t offset = 0;
    char buffer[16384];
    while (!stop_) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (n < 0) break;
      if (fromService) {
        {
          std::lock_guard<std::mutex> kept(fromService->keptLock);
          const size_t room = kKeptBytes - std::min(kKeptBytes, fromService->kept.size());
          fromService->kept.append(buffer, std::min(room, static_cast<size_t>(n)));
        }
        bool cut = false;
        for (const Damage& d : *damages) {
          if (d.offset < offset || d.offset >= offset + static_cast<uint64_t>(n)) continue;
          fromService->damaged = true;
          if (d.cut) {
            n = static_cast<ssize_t>(d.offset - offset);
            cut = true;
            break;
          }
          buffer[d.offset - offset] = static_cast<char>(buffer[d.offset - offset] ^ d.mask);
        }
        if (cut) {
          if (SendAll(to, buffer, static_cast<size_t>(n))) count += static_cast<uint64_t>(n);
          break;
        }
      }
      offset += static_cast<uint64_t>(n);
      if (!SendAll(to, buffer, static_cast<size_t>(n))) break;
      count += static_cast<uint64_t>(n);
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(service, SHUT_RDWR);
  }

  static bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  const uint16_t service_port_;
  const std::vector<Damage> damages_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<LiveTraffic>> traffic_;
  std::vector<std::thread> pumps_;
};

// Where the parts of a server's TLS 1.2 stream (as DamagingRelay keeps it)
// lie: its handshake messages up to the change of cipher spec, then its
// encrypted records.
struct TlsServerLayout {
  uint64_t certificate = 0;  // start of the Certificate message's body
  uint64_t certificateLength = 0;
  std::vector<std::pair<uint64_t, uint64_t>> applicationRecords;  // body start, length
};

inline uint32_t BigEndianAt(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

inline TlsServerLayout ParseTlsServerStream(const std::string& s) {
  TlsServerLayout out;
  bool encrypted = false;
  for (size_t at = 0; at + 5 <= s.size();) {
    const uint8_t type = static_cast<uint8_t>(s[at]);
    const uint32_t length = BigEndianAt(s, at + 3, 2);
    const size_t body = at + 5;
    if (body + length > s.size()) break;
    if (type == 20) encrypted = true;
    if (type == 22 && !encrypted) {
      for (size_t m = body; m + 4 <= body + length;) {
        const uint32_t size = BigEndianAt(s, m + 1, 3);
        if (static_cast<uint8_t>(s[m]) == 11) {
          out.certificate = m + 4;
          out.certificateLength = size;
        }
        m += 4 + size;
      }
    }
    if (type == 23) out.applicationRecords.emplace_back(body, length);
    at = body + length;
  }
  return out;
}

}  // namespace test_support
