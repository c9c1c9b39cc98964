/*
 * Resolves host names, connects TCP sockets within a time-out and moves bytes over them in two
 * ways. TCPSocket connects in its constructor and then makes plain blocking calls;
 * InterruptibleSocketImpl takes an existing handle and lets another thread cut its I/O short. Its
 * Send and Receive first try a call that does not block, and wait in WaitFor on both the socket
 * and a cancel event only when that call would block. The live-socket registry keeps raw pointers
 * to these objects, so they enter it at the end of their constructor and leave it at the start of
 * their destructor.
 */
#include "core/network/socket.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/common/trace.h"
#include "platform/win/errors.h"
#include "platform/win/winsock.h"

namespace Network {

// The resolver's addresses are copied into SocketAddress::bytes, which must hold the largest kind
// used: an IPv6 address takes 2 + 2 + 4 + 16 + 4 = 28 bytes.
static_assert(SocketAddress::kMaxLength >= sizeof(sockaddr_in6));

namespace {

// A failed socket operation as a debug trace: 0x30002 with the Winsock error.
void TraceSocketError(const Common::ErrorLocation& location, int wsa_error) {
  Common::Error error = Common::MakeError(location, kErrorSocketOperation);
  error.AddWindowsError(wsa_error);
  Common::TraceError(Common::kTraceDebug, error);
}

// ---------------------------------------------------------------------------
// Live-socket registry. Made once and never destroyed: sockets that outlive
// static destruction still find it, and process exit never waits for them.

class LiveSocketRegistry {
 public:
  void Register(StreamSocket* socket) {
    Common::CriticalSectionGuard guard(lock_);
    sockets_.insert(socket);
  }
  void Unregister(StreamSocket* socket) {
    Common::CriticalSectionGuard guard(lock_);
    sockets_.erase(socket);
  }
  // The lock is held over the whole pass: a destructor on another thread waits in Unregister until
  // the pass is over, so each pointer visited is still a whole object. Interrupt must not register
  // or unregister a socket, as that would change the set being walked.
  void InterruptAll() {
    Common::CriticalSectionGuard guard(lock_);
    for (StreamSocket* socket : sockets_) socket->Interrupt();
  }
  size_t Count() {
    Common::CriticalSectionGuard guard(lock_);
    return sockets_.size();
  }

 private:
  Common::CriticalSection lock_;
  std::set<StreamSocket*> sockets_;
};

LiveSocketRegistry& Registry() {
  static std::once_flag once;
  static LiveSocketRegistry* registry = nullptr;
  std::call_once(once, [] { registry = new LiveSocketRegistry; });
  return *registry;
}

// ---------------------------------------------------------------------------

// The buffer list of a receive pass after got bytes: the rest of buffer1 and
// all of buffer2, or the rest of buffer2.
DWORD ReceiveBuffers(WSABUF (&list)[2], void* buffer1, uint32_t length1, void* buffer2,
                     uint32_t length2, uint64_t got) {
  // Example with length1 = 4 and length2 = 10: after 3 bytes the list is the last byte of buffer1
  // and all 10 of buffer2; after 6 it is buffer2 from offset 2, with 4 + 10 - 6 = 8 bytes left.
  if (got < length1) {
    list[0] = WSABUF{static_cast<ULONG>(length1 - got), static_cast<char*>(buffer1) + got};
    list[1] = WSABUF{length2, static_cast<char*>(buffer2)};
    return 2;
  }
  const uint64_t into2 = got - length1;
  list[0] = WSABUF{static_cast<ULONG>(uint64_t{length1} + length2 - got),
                   static_cast<char*>(buffer2) + into2};
  return 1;
}

// WSAPoll takes a signed number of milliseconds and waits without limit when it is negative. A
// cast alone would turn 0xFFFFFFFF into -1 and so into an endless wait; clamped, it becomes
// 2147483647 ms, a little under 25 days.
int ClampTimeout(uint32_t ms) { return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

// True when a connect in progress finished successfully within ms.
bool WaitWritable(SocketHandle handle, uint32_t ms) {
  WSAPOLLFD entry{handle, POLLOUT, 0};
  if (winsock::WSAPoll(&entry, 1, ClampTimeout(ms)) <= 0) return false;
  // A refused or failed connect is reported at once; its error decides.
  int error = 0;
  int size = sizeof(error);
  if (winsock::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return false;
  }
  return error == 0;
}

// Connects a new socket to the address; the handle or none.
SocketHandle ConnectToAddress(const SocketAddress& address, uint32_t timeout_ms) {
  const SocketHandle handle = OpenSocketHandle(address.Family(), SOCK_STREAM, 0);
  if (handle == kNoSocketHandle) return kNoSocketHandle;
  const auto* name = reinterpret_cast<const sockaddr*>(address.bytes);
  const int length = static_cast<int>(address.length);
  bool connected;
  if (timeout_ms == 0) {
    connected = winsock::connect(handle, name, length) == 0;
  } else {
    // A blocking connect takes no time-out, so the socket is made non-blocking for the connect
    // alone: connect returns at once and WaitWritable waits for the outcome.
    ULONG on = 1;
    connected = winsock::ioctlsocket(handle, FIONBIO, &on) == 0;
    if (connected) {
      // WSAEWOULDBLOCK means here that the connect is under way; other errors are final. The error
      // is read right after connect, before another socket call can replace it.
      connected = winsock::connect(handle, name, length) == 0 ||
                  (static_cast<DWORD>(WSAGetLastError()) == WSAEWOULDBLOCK &&
                   WaitWritable(handle, timeout_ms));
    }
    // Back to blocking mode, because TCPSocket passes no MSG_DONTWAIT and counts on its calls to
    // wait. A socket that cannot be switched back is given up like one that did not connect.
    ULONG off = 0;
    connected = connected && winsock::ioctlsocket(handle, FIONBIO, &off) == 0;
  }
  if (!connected) {
    winsock::closesocket(handle);
    return kNoSocketHandle;
  }
  return handle;
}

bool SetIntOption(SocketHandle handle, int level, int name, int value) {
  if (handle == kNoSocketHandle) return false;
  return winsock::setsockopt(handle, level, name, reinterpret_cast<const char*>(&value),
                             sizeof(value)) == 0;
}

// ---------------------------------------------------------------------------

class InterruptibleSocketImpl final : public Socket, public InterruptibleSocket, public StreamSocket {
 public:
  InterruptibleSocketImpl(SocketHandle handle, std::string host)
      : Socket(handle), cancel_(winsock::CreateCancelEvent()), host_(std::move(host)) {
    StartWinsock();
    if (HasHandle()) SetNoDelay(true);
    // Last, since from here on another thread may call Interrupt through the registry, which uses
    // interrupted_, cancel_ and the handle.
    Registry().Register(this);
  }

  ~InterruptibleSocketImpl() override {
    // Out of the registry first, so no interruption reaches a closed event.
    Registry().Unregister(this);
    if (cancel_ != kNoSocketHandle) winsock::closesocket(cancel_);
    Close();
  }

  bool SetNoDelay(bool on) override { return SetIntOption(handle_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
  bool SetKeepAlive() override { return SetIntOption(handle_, SOL_SOCKET, SO_KEEPALIVE, 1); }

  bool Send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2,
            const void* buffer3, uint32_t length3) override {
    if (!HasHandle()) return false;
    WSABUF list[3] = {{length1, static_cast<char*>(const_cast<void*>(buffer1))},
                      {length2, static_cast<char*>(const_cast<void*>(buffer2))},
                      {length3, static_cast<char*>(const_cast<void*>(buffer3))}};
    // A buffer counts by its pointer, then empty ones at the end are dropped: with three pointers
    // and lengths 5, 0, 0 the count falls from 3 to 1. An empty buffer in the middle stays and is
    // stepped over after a partial send.
    DWORD count = buffer3 ? 3 : buffer2 ? 2 : 1;
    while (count != 0 && list[count - 1].len == 0) --count;
    if (count == 0) return true;
    uint64_t left = 0;
    for (DWORD i = 0; i < count; ++i) left += list[i].len;
    DWORD first = 0;
    for (;;) {
      // Each attempt goes first; the wait is paid only when the socket is full.
      if (interrupted_.load(std::memory_order_acquire)) return false;
      DWORD sent = 0;
      if (winsock::WSASend(handle_, list + first, count - first, &sent, MSG_DONTWAIT) != 0) {
        const int error = WSAGetLastError();
        if (static_cast<DWORD>(error) == WSAEWOULDBLOCK) {
          // Ready only means that a new attempt is worth making: the loop tests interrupted_ again
          // and may find the socket full once more.
          const Wait wait = WaitFor(POLLOUT);
          if (wait == Wait::kCancelled) return false;
          if (wait == Wait::kFailed) {
            TraceSocketError(LOCATION_HERE, WSAGetLastError());
            return false;
          }
          continue;
        }
        TraceSocketError(LOCATION_HERE, error);
        return false;
      }
      // A successful call may take only part of the data. With lengths 4 and 6 and 7 bytes sent,
      // left is 3, the first buffer is used up, the second moves on by 3 bytes and the next call
      // starts there.
      left -= sent;
      if (left == 0) return true;
      // Step past what went out.
      while (sent != 0) {
        const ULONG part = std::min<ULONG>(sent, list[first].len);
        list[first].buf += part;
        list[first].len -= part;
        sent -= part;
        if (list[first].len == 0) ++first;
      }
      while (first < count && list[first].len == 0) ++first;
    }
  }

  // Loops until both buffers are full, or returns after the first bytes when any is set. Unlike
  // TCPSocket::Receive it answers 0 on an error, interruption or close even when part of the data
  // is already in the buffers, so without any the result is the full length or 0.
  uint64_t Receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2,
                   bool any) override {
    if (!HasHandle()) return 0;
    const uint64_t total = uint64_t{length1} + length2;
    uint64_t got = 0;
    for (;;) {
      WSABUF list[2];
      const DWORD count = ReceiveBuffers(list, buffer1, length1, buffer2, length2, got);
      if (interrupted_.load(std::memory_order_acquire)) return 0;
      DWORD received = 0;
      // WSARecv may write to flags, so they are set afresh for each attempt. MSG_DONTWAIT makes an
      // empty socket answer WSAEWOULDBLOCK instead of blocking where the cancel event cannot
      // reach.
      DWORD flags = MSG_DONTWAIT;
      if (winsock::WSARecv(handle_, list, count, &received, &flags) != 0) {
        const int error = WSAGetLastError();
        if (static_cast<DWORD>(error) == WSAEWOULDBLOCK) {
          const Wait wait = WaitFor(POLLIN);
          if (wait == Wait::kCancelled) return 0;
          if (wait == Wait::kFailed) {
            TraceSocketError(LOCATION_HERE, WSAGetLastError());
            return 0;
          }
          continue;
        }
        TraceSocketError(LOCATION_HERE, error);
        return 0;
      }
      // The peer closed: what came before is lost with the connection.
      if (received == 0) return 0;
      got += received;
      if (any || got == total) return got;
    }
  }

  bool Interrupt() override {
    // Once interrupted, every later attempt fails at once, even where data
    // is ready; the event releases a wait that is already under way.
    interrupted_.store(true, std::memory_order_release);
    if (cancel_ != kNoSocketHandle) {
      if (winsock::SetCancelEvent(cancel_) == 0) return true;
    }
    // Without a cancel event, ending the connection also releases its waits.
    if (HasHandle()) winsock::shutdown(handle_, SD_BOTH);
    return true;
  }

  void Shutdown() override {
    if (HasHandle()) winsock::shutdown(handle_, SD_SEND);
  }

  // Gives the connection away as a kind byte and a descriptor made from the handle. This object is
  // left without a handle, so its destructor does not close the connection and later Send and
  // Receive calls fail at once.
  void Detach(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor) override {
    blob.assign(1, kSocketKindInterruptible);
    descriptor = MakeSocketDescriptor(ReleaseHandle());
  }

  Socket* GetSocket() override { return this; }
  uint8_t GetKind() const override { return kSocketKindInterruptible; }
  std::string GetHostName() const override { return host_; }

 private:
  enum class Wait { kReady, kCancelled, kFailed };

  // Waits until the socket is ready for events or the socket is interrupted
  // (which wins when both hold).
  Wait WaitFor(int16_t events) {
    WSAPOLLFD entries[2] = {{cancel_, POLLIN, 0}, {handle_, events, 0}};
    // The wait has no time-out; the socket or the cancel event ends it. An error on the socket
    // also counts as ready, and the attempt that follows reports it.
    if (winsock::WSAPoll(entries, 2, -1) == SOCKET_ERROR) return Wait::kFailed;
    if (entries[0].revents != 0) return Wait::kCancelled;
    return Wait::kReady;
  }

  const SocketHandle cancel_;
  const std::string host_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

// ---------------------------------------------------------------------------

uint16_t SocketAddress::Family() const {
  if (length < sizeof(sa_family_t)) return 0;
  sa_family_t family;
  std::memcpy(&family, bytes + offsetof(sockaddr, sa_family), sizeof(family));
  return family;
}

// Callers that arrive together wait in call_once for the first one, and a failed start is not
// tried again. The value 2 stands for version 2.0, with the major version in the low byte and the
// minor in the high byte.
bool StartWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data{};
    started = winsock::WSAStartup(2, &data) == 0 && data.wVersion == 2;
    if (!started) winsock::WSACleanup();
  });
  return started;
}

SocketHandle OpenSocketHandle(int family, int type, int protocol) {
  if (!StartWinsock()) return kNoSocketHandle;
  return winsock::socket(family, type, protocol);
}

bool ResolveAddressList(SocketAddressList& list, const std::string& host, int family,
                        int socket_type, int protocol, uint32_t port) {
  list.clear();
  if (host.empty() || !StartWinsock()) return false;
  std::u16string node;
  if (!Common::Utf8ToWide(node, host.c_str(), host.size())) return false;
  ADDRINFOW hints{};
  const bool use_hints = family != 0 || socket_type != 0 || protocol != 0;
  hints.ai_family = family;
  hints.ai_socktype = socket_type;
  hints.ai_protocol = protocol;
  std::u16string service;
  if (port != 0) {
    char text[16];
    // The port goes in as service text, 443 as "443", so the resolver writes it into each address
    // and connect needs nothing more.
    std::snprintf(text, sizeof(text), "%u", port);
    service = Common::Utf8ToWideString(text);
  }
  ADDRINFOW* found = nullptr;
  if (winsock::GetAddrInfoW(node.c_str(), port != 0 ? service.c_str() : nullptr,
                            use_hints ? &hints : nullptr, &found) != 0) {
    return false;
  }
  for (const ADDRINFOW* entry = found; entry; entry = entry->ai_next) {
    if (!entry->ai_addr || entry->ai_addrlen > SocketAddress::kMaxLength) continue;
    SocketAddress address;
    std::memcpy(address.bytes, entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<uint32_t>(entry->ai_addrlen);
    list.push_back(address);
  }
  winsock::FreeAddrInfoW(found);
  return !list.empty();
}

bool SocketAddressToText(const SocketAddress& address, char* buffer, size_t size, bool want_name) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  if (!StartWinsock() || address.length == 0 || address.length > SocketAddress::kMaxLength) return false;
  char16_t wide[NI_MAXHOST];
  if (winsock::GetNameInfoW(reinterpret_cast<const sockaddr*>(address.bytes),
                            static_cast<int>(address.length), wide, NI_MAXHOST, nullptr, 0,
                            want_name ? 0 : NI_NUMERICHOST) != 0) {
    return false;
  }
  std::string text;
  if (!Common::WideToUtf8(text, wide, SIZE_MAX) || text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// ---------------------------------------------------------------------------

Socket::~Socket() {
  if (HasHandle()) winsock::closesocket(handle_);
}

void Socket::Close() {
  if (!HasHandle()) return;
  winsock::closesocket(handle_);
  handle_ = kNoSocketHandle;
}

bool Socket::SetSendBufferSize(uint32_t bytes) {
  return SetIntOption(handle_, SOL_SOCKET, SO_SNDBUF, static_cast<int>(bytes));
}

bool Socket::SetReceiveBufferSize(uint32_t bytes) {
  return SetIntOption(handle_, SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes));
}

SocketHandle Socket::ReleaseHandle() {
  const SocketHandle handle = handle_;
  handle_ = kNoSocketHandle;
  return handle;
}

// ---------------------------------------------------------------------------

TCPSocket::TCPSocket(const SocketAddress& address, uint32_t timeout_ms) {
  if (address.length != 0) handle_ = ConnectToAddress(address, timeout_ms);
}

TCPSocket::TCPSocket(const std::string& host, uint32_t port, uint32_t timeout_ms) : host_(host) {
  SocketAddressList list;
  // The result is not needed: a failed lookup leaves the list empty and the loop does not run.
  // Three addresses that never answer, at 5000 ms each, can take 15 s on top of the lookup.
  ResolveAddressList(list, host, AF_UNSPEC, SOCK_STREAM, 0, port);
  for (const SocketAddress& address : list) {
    handle_ = ConnectToAddress(address, timeout_ms);
    if (HasHandle()) break;
  }
}

TCPSocket::~TCPSocket() {
  // After Detach no handle is held, so a connection given away is not shut down here. Otherwise
  // Close empties handle_, and the base destructor finds nothing left to close.
  if (!HasHandle()) return;
  Shutdown();
  Close();
}

bool TCPSocket::SetNoDelay(bool on) { return SetIntOption(handle_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool TCPSocket::SetKeepAlive() { return SetIntOption(handle_, SOL_SOCKET, SO_KEEPALIVE, 1); }

bool TCPSocket::Send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2,
                     const void* buffer3, uint32_t length3) {
  if (!HasHandle()) return false;
  WSABUF list[3] = {{length1, static_cast<char*>(const_cast<void*>(buffer1))},
                    {length2, static_cast<char*>(const_cast<void*>(buffer2))},
                    {length3, static_cast<char*>(const_cast<void*>(buffer3))}};
  const DWORD count = length3 != 0 ? 3 : length2 != 0 ? 2 : 1;
  DWORD sent = 0;
  if (winsock::WSASend(handle_, list, count, &sent, 0) != 0) return false;
  return uint64_t{sent} == uint64_t{length1} + length2 + length3;
}

uint64_t TCPSocket::Receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2,
                            bool any) {
  if (!HasHandle()) return 0;
  const uint64_t total = uint64_t{length1} + length2;
  uint64_t got = 0;
  do {
    WSABUF list[2];
    DWORD count = ReceiveBuffers(list, buffer1, length1, buffer2, length2, got);
    if (count == 2 && length2 == 0) count = 1;
    DWORD received = 0;
    DWORD flags = 0;
    // A close or an error only ends the loop: with 6 of 10 bytes read, 6 is returned, and the
    // caller must compare it with what it asked for.
    if (winsock::WSARecv(handle_, list, count, &received, &flags) != 0 || received == 0) break;
    got += received;
  } while (!any && got < total);
  return got;
}

void TCPSocket::Shutdown() {
  if (HasHandle()) winsock::shutdown(handle_, SD_SEND);
}

void TCPSocket::Detach(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor) {
  blob.assign(1, kSocketKindTcp);
  descriptor = MakeSocketDescriptor(ReleaseHandle());
}

// ---------------------------------------------------------------------------

std::unique_ptr<StreamSocket> MakeInterruptibleSocket(SocketHandle handle, std::string host) {
  return std::make_unique<InterruptibleSocketImpl>(handle, std::move(host));
}

void InterruptAllSockets() { Registry().InterruptAll(); }

size_t LiveSocketCount() { return Registry().Count(); }

}  // namespace Network
