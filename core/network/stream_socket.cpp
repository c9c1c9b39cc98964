/*
 * Owns socket handles taken out of a stream, and decides which host texts may serve as TLS server
 * names. A descriptor closes its handle on destruction unless Release has given it away first. The
 * host functions judge the text alone and look nothing up.
 */
#include "core/network/stream_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/win/winsock.h"

namespace Network {

// The header defines the handle type and its empty value by itself; these checks keep both equal
// to the platform layer's, so a handle can go to closesocket unchanged.
static_assert(std::is_same_v<SocketHandle, SOCKET>);
static_assert(kNoSocketHandle == INVALID_SOCKET);

namespace {

class SocketDescriptorDefault final : public SocketDescriptor {
 public:
  explicit SocketDescriptorDefault(SocketHandle handle) : handle_(handle) {}
  ~SocketDescriptorDefault() override {
    if (handle_ != kNoSocketHandle) winsock::closesocket(handle_);
  }
  SocketDescriptorDefault(const SocketDescriptorDefault&) = delete;
  SocketDescriptorDefault& operator=(const SocketDescriptorDefault&) = delete;

  bool IsValid() const override { return handle_ != kNoSocketHandle; }
  SocketHandle GetHandle() const override { return handle_; }
  SocketHandle Release() override {
    const SocketHandle handle = handle_;
    // From here on the destructor closes nothing, and a second Release answers kNoSocketHandle.
    handle_ = kNoSocketHandle;
    return handle;
  }

 private:
  SocketHandle handle_;
};

}  // namespace

std::unique_ptr<SocketDescriptor> MakeSocketDescriptor(SocketHandle handle) {
  return std::make_unique<SocketDescriptorDefault>(handle);
}

bool IsAddressLiteral(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  // A DNS name holds no ':'; this also covers scoped IPv6 texts (fe80::1%eth0).
  if (host.find(':') != std::string::npos) return true;
  // The forms the resolver reads as IPv4 numbers, short ones (127.1) included.
  in_addr v4;
  // inet_aton answers 0 for a text it cannot read as a number, which leaves ordinary names.
  return inet_aton(host.c_str(), &v4) != 0;
}

std::string ServerNameForHost(const std::string& host) {
  if (host.empty() || IsAddressLiteral(host)) return {};
  return host;
}

}  // namespace Network
