// The byte stream under every network connection, and the holder of a socket
// handle taken out of a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Network {

// A socket handle of the platform layer (its SOCKET: a descriptor number);
// kNoSocketHandle when none is held.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocketHandle = ~SocketHandle{0};

// The socket object under a stream (socket.h): owner of the handle, with the
// buffer-size setters.
class Socket;

// What Detach writes as the stream's one-byte blob.
enum SocketKind : uint8_t {
  kSocketKindTcp = 0,            // TCPSocket, plain blocking
  kSocketKindInterruptible = 2,  // InterruptibleSocketImpl
};

// A socket handle given away by a stream. Closes the handle when destroyed
// while it still owns it.
class SocketDescriptor {
 public:
  virtual ~SocketDescriptor() = default;
  virtual bool IsValid() const = 0;
  virtual SocketHandle GetHandle() const = 0;
  // Returns the handle and gives up ownership.
  virtual SocketHandle Release() = 0;
};

std::unique_ptr<SocketDescriptor> MakeSocketDescriptor(SocketHandle handle);

// A connected byte stream. One thread reads and one writes at most; Interrupt
// may come from any thread. Operations do not throw.
class StreamSocket {
 public:
  virtual ~StreamSocket() = default;

  // TCP_NODELAY on or off; false without a handle or when the option fails.
  virtual bool SetNoDelay(bool on) = 0;
  // SO_KEEPALIVE on; false without a handle or when the option fails.
  virtual bool SetKeepAlive() = 0;
  // One gather write of up to three buffers (null or length 0: absent); true
  // only when every byte was sent.
  virtual bool Send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2,
                    const void* buffer3, uint32_t length3) = 0;
  // Reads into buffer1, then buffer2. With any false it returns once both are
  // full, with any true after the first non-empty read. 0: closed or failed.
  virtual uint64_t Receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2,
                           bool any) = 0;
  // Cuts short the blocking I/O of the stream for good; false where the kind
  // cannot be interrupted.
  virtual bool Interrupt() = 0;
  // Shuts down the sending side when a handle is held.
  virtual void Shutdown() = 0;
  // Gives the handle away: blob becomes the stream's state (for a plain
  // socket the one byte of its SocketKind), descriptor the new owner of the
  // handle (whatever it held before is destroyed).
  virtual void Detach(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor) = 0;
  // The socket object under the stream; null when there is none.
  virtual Socket* GetSocket() = 0;
  virtual uint8_t GetKind() const = 0;
  // The host name the connection was made for, as the operator named the
  // server (no port), also when the connection was made to one of its
  // resolved addresses; empty when only an address is known. A TLS layer
  // names and verifies the server by it (see ServerNameForHost); a stream
  // over another stream answers the inner stream's name.
  virtual std::string GetHostName() const = 0;
};

// True when host is an address rather than a name: an IPv4 number in any
// form the resolver reads as one, or any text with ':' or in brackets (IPv6).
bool IsAddressLiteral(const std::string& host);

// The TLS server name for a host name: empty for an empty host and for an
// address literal (no server name indication is sent for those), else host.
std::string ServerNameForHost(const std::string& host);

}  // namespace Network
