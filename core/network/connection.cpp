/*
 * Opens TCP connections and hands them out as interruptible stream sockets, in two ways. The plain
 * way keeps no state and makes a fresh socket for each call. The attaching way resolves a host
 * once, shuffles its addresses and goes on using the first of them until a connection fails,
 * sharing one time limit between resolving and connecting. Both report failure through the
 * returned error and set the caller's socket only on success.
 */
#include "core/network/connection.h"

#include <deque>
#include <mutex>
#include <utility>

#include "core/common/random.h"
#include "core/common/sync.h"
#include "core/network/resolve.h"
#include "platform/win/system.h"

namespace Network {
namespace {

// Byte for byte.
std::u16string Widen(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // The unsigned type matters: byte 0xE9 becomes 0x00E9, whereas a signed char would be
  // sign-extended to 0xFFE9.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string NumericHost(const SocketAddress& address) {
  char text[128];
  SocketAddressToText(address, text, sizeof(text), false);
  return text;
}

Common::Error ConnectError(const Common::ErrorLocation& location, const char16_t* message,
                           const std::string& subject) {
  // The subject is added after the message lookup, so the text looked up stays constant whatever
  // the host.
  return Common::MakeErrorW(location, kErrorConnectFailed,
                            std::u16string(Common::MessageText(message)) + Widen(subject));
}

class DirectConnection final : public ConnectionEstablishmentMethod {
 public:
  Common::Error ConnectTo(const std::string& host, int port, uint32_t timeout_ms,
                          std::unique_ptr<StreamSocket>& socket) override {
    TCPSocket tcp(host, static_cast<uint32_t>(port), timeout_ms);
    if (!tcp.HasHandle()) {
      return ConnectError(LOCATION_HERE, u"Failed to make a TCP socket connected to ", host);
    }
    // The handle leaves tcp here, so the temporary's end does not close the new connection.
    socket = MakeInterruptibleSocket(tcp.ReleaseHandle(), host);
    return {};
  }

  Common::Error ConnectTo(const SocketAddress& address, uint32_t timeout_ms,
                          std::unique_ptr<StreamSocket>& socket) override {
    TCPSocket tcp(address, timeout_ms);
    if (!tcp.HasHandle()) {
      return ConnectError(LOCATION_HERE, u"Failed to make a TCP socket connected to ",
                          NumericHost(address));
    }
    socket = MakeInterruptibleSocket(tcp.ReleaseHandle());
    return {};
  }
};

// Remembers the shuffled addresses of the last host and port, one pair at a time; asking for
// another pair replaces them.
class AttachingDirectConnection final : public ConnectionEstablishmentMethod {
 public:
  AttachingDirectConnection(int limit, std::string server_host)
      : limit_(limit), server_host_(std::move(server_host)) {}

  Common::Error ConnectTo(const std::string& host, int port, uint32_t timeout_ms,
                          std::unique_ptr<StreamSocket>& socket) override {
    // Held through resolving and connecting, so calls by host run one after another. The clock
    // starts after the lock is taken, so waiting for it does not use up the time-out.
    Common::CriticalSectionGuard guard(lock_);
    const int64_t start = platform::MonotonicMs();
    // An empty cache (first call, or after a failed connection) never
    // matches, not even an empty host.
    if (cached_host_.empty() || host != cached_host_ || port != cached_port_) {
      Common::Error error = ResolveAddresses(host, port, timeout_ms);
      if (error.Failed()) return error;
    }
    // The order is kept while the cache holds, so successive calls go to the same address.
    const SocketAddress address = addresses_.front();
    const int64_t elapsed = platform::MonotonicMs() - start;
    // With a limit of 5000 ms and 1200 ms spent resolving, 3800 ms are left to connect. This check
    // also keeps the subtraction below from reaching zero or wrapping to a huge value. The
    // resolved addresses stay cached, so a repeated call can go straight to connecting.
    if (elapsed >= static_cast<int64_t>(timeout_ms)) {
      return Common::MakeErrorW(LOCATION_HERE, kErrorConnectFailed,
                                Common::MessageText(u"Name resolution has timed out"));
    }
    TCPSocket tcp(address, static_cast<uint32_t>(timeout_ms - elapsed));
    if (!tcp.HasHandle()) {
      // The next call resolves again and draws a new order.
      cached_host_.clear();
      return ConnectError(LOCATION_HERE, u"Failed to connect to ", NumericHost(address));
    }
    // A configured server_host_ replaces only the name given to the socket; resolving still used
    // host.
    socket = MakeInterruptibleSocket(tcp.ReleaseHandle(), server_host_.empty() ? host : server_host_);
    return {};
  }

  // Neither reads nor changes the cache, so it needs no lock and does not wait for calls by host.
  Common::Error ConnectTo(const SocketAddress& address, uint32_t timeout_ms,
                          std::unique_ptr<StreamSocket>& socket) override {
    TCPSocket tcp(address, timeout_ms);
    if (!tcp.HasHandle()) return ConnectError(LOCATION_HERE, u"Failed to connect to ", NumericHost(address));
    socket = MakeInterruptibleSocket(tcp.ReleaseHandle(), server_host_);
    return {};
  }

 private:
  // Call with lock_ held. The cache is written only after resolving succeeds, so a failure leaves
  // the previous entry as it was.
  Common::Error ResolveAddresses(const std::string& host, int port, uint32_t timeout_ms) {
    SocketAddressList list;
    if (!ResolveHostWithTimeout(list, timeout_ms, host, static_cast<uint32_t>(port))) {
      return Common::MakeErrorW(
          LOCATION_HERE, kErrorResolveFailed,
          std::u16string(Common::MessageText(u"Failed to resolve hostname ")) + Widen(host));
    }
    addresses_.assign(list.begin(), list.end());
    Shuffle();
    cached_host_ = host;
    cached_port_ = port;
    return {};
  }

  // Fisher-Yates over the whole queue.
  void Shuffle() {
    // At each k the partner is drawn from 0 to k, k included, so an element may stay in place:
    // three addresses draw from 0..1 and then 0..2. With a 64-bit draw the bias of the remainder
    // is negligible.
    for (size_t k = 1; k < addresses_.size(); ++k) {
      uint64_t r = 0;
      Common::GenerateRandomBytes(&r, sizeof(r), false);
      std::swap(addresses_[k], addresses_[r % (k + 1)]);
    }
  }

  [[maybe_unused]] const int limit_;
  const std::string server_host_;
  Common::CriticalSection lock_;
  std::string cached_host_;
  int cached_port_ = 0;
  std::deque<SocketAddress> addresses_;
};

}  // namespace

std::unique_ptr<ConnectionEstablishmentMethod> MakeDirectConnection() {
  return std::make_unique<DirectConnection>();
}

std::unique_ptr<ConnectionEstablishmentMethod> MakeAttachingDirectConnection(int limit,
                                                                             std::string server_host) {
  return std::make_unique<AttachingDirectConnection>(limit, std::move(server_host));
}

ConnectionEstablishmentMethod& DefaultDirectConnection() {
  static std::once_flag once;
  static ConnectionEstablishmentMethod* method = nullptr;
  // The object is made once even when threads race here, and is never deleted, so the reference
  // stays valid through the destruction of other statics at exit.
  std::call_once(once, [] { method = MakeDirectConnection().release(); });
  return *method;
}

}  // namespace Network
