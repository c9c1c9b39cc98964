// Socket addresses, the blocking resolver, the two socket kinds under every
// connection and the process-wide registry of live interruptible sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/network/stream_socket.h"

namespace Network {

// Network module, code 2: a socket operation failed (the Winsock error is the
// reason). Traced, not thrown.
inline constexpr int32_t kErrorSocketOperation = 0x30002;

// A socket address as the resolver gave it: at most the size of an IPv6
// address.
struct SocketAddress {
  static constexpr uint32_t kMaxLength = 28;
  alignas(8) uint8_t bytes[kMaxLength] = {};
  uint32_t length = 0;

  uint16_t Family() const;  // 0 for an empty address
};
using SocketAddressList = std::vector<SocketAddress>;

// Sockets start-up, once per process; every later call answers the same.
bool StartWinsock();

// A new close-on-exec socket, or kNoSocketHandle.
SocketHandle OpenSocketHandle(int family, int type, int protocol);

// Blocking resolution of host (with the port as service text unless it is 0;
// hints only when family, type or protocol is not 0). The list is emptied
// first and then holds the addresses in the resolver's order; true when it is
// not empty.
bool ResolveAddressList(SocketAddressList& list, const std::string& host, int family,
                        int socket_type, int protocol, uint32_t port);

// The numeric host of the address (no port), or its name when want_name is
// set, into buffer of size bytes with the NUL. False, with an empty text when
// size allows, when no text can be made or it does not fit.
bool SocketAddressToText(const SocketAddress& address, char* buffer, size_t size, bool want_name);

// Owner of one socket handle.
class Socket {
 public:
  explicit Socket(SocketHandle handle = kNoSocketHandle) : handle_(handle) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Closes the handle when one is held.
  virtual void Close();

  // SO_SNDBUF / SO_RCVBUF; false without a handle or when the option fails.
  bool SetSendBufferSize(uint32_t bytes);
  bool SetReceiveBufferSize(uint32_t bytes);

  SocketHandle Handle() const { return handle_; }
  bool HasHandle() const { return handle_ != kNoSocketHandle; }
  // Gives the handle up without closing it.
  SocketHandle ReleaseHandle();

 protected:
  SocketHandle handle_;
};

// A plain blocking TCP connection, used while a connection is being made.
// The constructors connect at once; the object holds no handle when that
// failed. Time-out 0 connects without a limit.
class TCPSocket final : public Socket, public StreamSocket {
 public:
  TCPSocket(const SocketAddress& address, uint32_t timeout_ms);
  // Resolves host (blocking) and tries each address in the resolver's order,
  // each with the full time-out, until one connects.
  TCPSocket(const std::string& host, uint32_t port, uint32_t timeout_ms);
  // Shuts down the sending side and closes, when a handle is still held.
  ~TCPSocket() override;

  bool SetNoDelay(bool on) override;
  bool SetKeepAlive() override;
  bool Send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2,
            const void* buffer3, uint32_t length3) override;
  // Answers the bytes received so far also when the peer closes or a read
  // fails part-way.
  uint64_t Receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2,
                   bool any) override;
  bool Interrupt() override { return false; }
  void Shutdown() override;
  void Detach(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor) override;
  Socket* GetSocket() override { return this; }
  uint8_t GetKind() const override { return kSocketKindTcp; }
  std::string GetHostName() const override { return host_; }

 private:
  std::string host_;
};

// Marker of streams whose blocking I/O another thread can cut short.
class InterruptibleSocket {
 public:
  virtual ~InterruptibleSocket() = default;
};

// The stream of every finished connection: takes the connected handle, sets
// TCP_NODELAY and enters the live-socket registry until it is destroyed.
// host is what GetHostName answers.
std::unique_ptr<StreamSocket> MakeInterruptibleSocket(SocketHandle handle, std::string host = {});

// Interrupts every live interruptible socket, for good.
void InterruptAllSockets();

// Number of live interruptible sockets (for tests).
size_t LiveSocketCount();

}  // namespace Network
