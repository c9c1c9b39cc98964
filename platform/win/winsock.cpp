// Windows Sockets over Linux sockets.
#include "platform/win/winsock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/system.h"
#include "platform/win/utf.h"

PLATFORM_DEFINE_API(winsock, PLATFORM_WINSOCK_API)

namespace platform {
namespace {

// A descriptor must survive the trip into a SOCKET and back through Fd.
static_assert(sizeof(SOCKET) >= sizeof(int));

// Values above INT32_MAX become -1, which Linux calls refuse with EBADF. A plain cast would keep
// the low bits, so with a 64-bit SOCKET 0x100000003 would reach the unrelated descriptor 3.
int Fd(SOCKET s) { return s > static_cast<SOCKET>(INT32_MAX) ? -1 : static_cast<int>(s); }

// Sets the Winsock error of errno and answers SOCKET_ERROR.
int Fail(int err) {
  WSASetLastError(static_cast<int>(WsaErrorFromErrno(err)));
  return SOCKET_ERROR;
}

// For errors that are Winsock numbers already; an errno value goes through Fail, which translates
// it first.
int FailWith(DWORD error) {
  WSASetLastError(static_cast<int>(error));
  return SOCKET_ERROR;
}

// Checked before the casts to unsigned types, where -1 would turn into a length of 4294967295
// bytes.
bool ValidLength(int length) { return length >= 0; }

// getaddrinfo and getnameinfo answers as Winsock numbers.
DWORD WsaErrorFromEai(int eai, int err) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM:
      return WsaErrorFromErrno(err);
    default:
      return WSANO_RECOVERY;
  }
}

// Null stays null; false when the text is not valid UTF-16.
bool Narrow(const char16_t* text, std::string& out, bool& present) {
  present = text != nullptr;
  if (!text) return true;
  return Utf16ToUtf8(out, text, SIZE_MAX);
}

// One block per entry of the list GetAddrInfoW hands out.
struct AddrInfoNode {
  ADDRINFOW info;
  sockaddr_storage address;
};
// FreeNodes casts an ADDRINFOW pointer back to its node, which holds only while info is the first
// member.
static_assert(offsetof(AddrInfoNode, info) == 0);

void FreeNodes(ADDRINFOW* info) {
  while (info) {
    // Read before the delete, since the link lies inside the block being freed. The list must come
    // from GetAddrInfoW, whose allocations match these deletes.
    ADDRINFOW* next = info->ai_next;
    delete[] info->ai_canonname;
    delete reinterpret_cast<AddrInfoNode*>(info);
    info = next;
  }
}

// Stores the text with its NUL in the caller's buffer of size units.
bool StoreWide(const char* text, char16_t* buffer, DWORD size) {
  std::u16string wide = Utf8ToUtf16Lossy(text, SIZE_MAX);
  // size counts the NUL: a text of 5 units needs room for 6. Nothing is written when it does not
  // fit.
  if (wide.size() + 1 > size) return false;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  return true;
}

// The buffer list as an I/O vector; false when it cannot be one.
bool BuildVector(WSABUF* buffers, DWORD count, std::vector<iovec>& out) {
  // Linux takes at most IOV_MAX entries in one call. A null list is accepted only with a count of
  // 0.
  if (count > IOV_MAX || (count != 0 && !buffers)) return false;
  out.resize(count);
  for (DWORD i = 0; i < count; ++i) {
    // The entries point into the caller's buffers without copying, so those must stay valid until
    // the socket call returns.
    out[i].iov_base = buffers[i].buf;
    out[i].iov_len = buffers[i].len;
  }
  return true;
}

}  // namespace

namespace winsock_impl {

int WSAStartup(WORD version, WSADATA* data) {
  if (!data) return static_cast<int>(WSAEFAULT);
  // The major version is in the low byte and the minor in the high one. A request for 1.1 (0x0101)
  // is answered as asked, while 3.0 (0x0003) is lowered to 2.2.
  const unsigned major = version & 0xFF;
  const unsigned minor = version >> 8;
  const bool above = major > 2 || (major == 2 && minor > 2);
  data->wVersion = above ? WORD{0x0202} : version;
  data->wHighVersion = 0x0202;
  return 0;
}

int WSACleanup() { return 0; }

SOCKET socket(int family, int type, int protocol) {
  // SOCK_CLOEXEC sets the flag as the descriptor is created, so a program started by another
  // thread at that moment cannot inherit it.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    Fail(errno);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const sockaddr* name, int length) {
  if (!ValidLength(length)) return FailWith(WSAEFAULT);
  const int fd = Fd(s);
  if (::connect(fd, name, static_cast<socklen_t>(length)) == 0) return 0;
  int err = errno;
  // On a non-blocking socket the connection is still being made. Winsock callers expect
  // WSAEWOULDBLOCK here and then wait for the socket to become writable.
  if (err == EINPROGRESS) return FailWith(WSAEWOULDBLOCK);
  if (err != EINTR) return Fail(err);
  // A blocking connect cut short by a signal goes on by itself: wait for it.
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return Fail(errno);
  }
  // poll also wakes when the connection has failed, so being ready proves nothing; SO_ERROR holds
  // the outcome, 0 or an errno value.
  int result = 0;
  socklen_t size = sizeof(result);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) return Fail(errno);
  return result == 0 ? 0 : Fail(result);
}

int bind(SOCKET s, const sockaddr* name, int length) {
  if (!ValidLength(length)) return FailWith(WSAEFAULT);
  return ::bind(Fd(s), name, static_cast<socklen_t>(length)) == 0 ? 0 : Fail(errno);
}

int listen(SOCKET s, int backlog) { return ::listen(Fd(s), backlog) == 0 ? 0 : Fail(errno); }

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  // A negative length counts as an empty buffer. Linux cuts an address that does not fit but
  // reports its full size, so *length can come back larger than it went in.
  socklen_t size = length ? static_cast<socklen_t>(std::max(*length, 0)) : 0;
  for (;;) {
    const int fd = ::accept4(Fd(s), address, length ? &size : nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (length) *length = static_cast<int>(size);
      return static_cast<SOCKET>(fd);
    }
    if (errno != EINTR) {
      Fail(errno);
      return INVALID_SOCKET;
    }
  }
}

int getsockname(SOCKET s, sockaddr* name, int* length) {
  if (!length || *length < 0) return FailWith(WSAEFAULT);
  socklen_t size = static_cast<socklen_t>(*length);
  if (::getsockname(Fd(s), name, &size) != 0) return Fail(errno);
  *length = static_cast<int>(size);
  return 0;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  if (!ValidLength(length)) return FailWith(WSAEFAULT);
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends the
    // process by default. The count returned may be less than length, and the caller sends the
    // rest.
    const ssize_t sent = ::send(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno != EINTR) return Fail(errno);
  }
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (!ValidLength(length)) return FailWith(WSAEFAULT);
  for (;;) {
    const ssize_t got = ::recv(Fd(s), buffer, static_cast<size_t>(length), flags);
    if (got >= 0) return static_cast<int>(got);
    // EINTR is reported only when no data was taken, so calling again loses nothing.
    if (errno != EINTR) return Fail(errno);
  }
}

// Gathers the buffers into a single sendmsg, so on a datagram socket they form one message. *sent
// is written only on success and may be less than their total length.
int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags) {
  std::vector<iovec> vector;
  if (!BuildVector(buffers, count, vector)) return FailWith(WSAEINVAL);
  msghdr message{};
  message.msg_iov = vector.data();
  message.msg_iovlen = vector.size();
  for (;;) {
    const ssize_t done = ::sendmsg(Fd(s), &message, static_cast<int>(flags) | MSG_NOSIGNAL);
    if (done >= 0) {
      if (sent) *sent = static_cast<DWORD>(done);
      return 0;
    }
    if (errno != EINTR) return Fail(errno);
  }
}

int WSARecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags) {
  std::vector<iovec> vector;
  if (!BuildVector(buffers, count, vector)) return FailWith(WSAEINVAL);
  msghdr message{};
  message.msg_iov = vector.data();
  message.msg_iovlen = vector.size();
  // *flags is both input and output: it is read once, before the retries, and set to 0 after a
  // successful receive.
  const int in_flags = flags ? static_cast<int>(*flags) : 0;
  for (;;) {
    const ssize_t done = ::recvmsg(Fd(s), &message, in_flags);
    if (done >= 0) {
      if (received) *received = static_cast<DWORD>(done);
      if (flags) *flags = 0;
      return 0;
    }
    if (errno != EINTR) return Fail(errno);
  }
}

int shutdown(SOCKET s, int how) { return ::shutdown(Fd(s), how) == 0 ? 0 : Fail(errno); }

// close is not repeated after EINTR, because the number is free by then and another thread may
// have been given it; a second close would hit that thread's descriptor.
int closesocket(SOCKET s) {
  const int fd = Fd(s);
  if (fd < 0) return FailWith(WSAENOTSOCK);
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return Fail(errno);
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  if (!ValidLength(length)) return FailWith(WSAEFAULT);
  return ::setsockopt(Fd(s), level, name, value, static_cast<socklen_t>(length)) == 0 ? 0
                                                                                      : Fail(errno);
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  if (!length || *length < 0) return FailWith(WSAEFAULT);
  socklen_t size = static_cast<socklen_t>(*length);
  if (::getsockopt(Fd(s), level, name, value, &size) != 0) return Fail(errno);
  *length = static_cast<int>(size);
  // The value read is an errno number, while the caller compares it with Winsock ones. It is
  // translated only when a whole int came back, and copied with memcpy because value need not be
  // aligned for an int.
  if (level == SOL_SOCKET && name == SO_ERROR && size == sizeof(int)) {
    int err;
    std::memcpy(&err, value, sizeof(err));
    err = static_cast<int>(WsaErrorFromErrno(err));
    std::memcpy(value, &err, sizeof(err));
  }
  return 0;
}

int ioctlsocket(SOCKET s, LONG command, ULONG* argument) {
  if (!argument) return FailWith(WSAEFAULT);
  const int fd = Fd(s);
  if (command == static_cast<LONG>(FIONBIO)) {
    // ioctl reads an int through the pointer, so the argument goes into a local one, with any
    // nonzero value becoming 1.
    int on = *argument != 0 ? 1 : 0;
    return ::ioctl(fd, FIONBIO, &on) == 0 ? 0 : Fail(errno);
  }
  if (command == static_cast<LONG>(FIONREAD)) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0) return Fail(errno);
    *argument = static_cast<ULONG>(count);
    return 0;
  }
  return FailWith(WSAEINVAL);
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout) {
  if (count != 0 && !fds) return FailWith(WSAEFAULT);
  std::vector<pollfd> entries(count);
  // poll works on a copy because the two structures hold different socket types. A socket that Fd
  // turns into -1 is skipped by poll and comes back with revents 0.
  for (ULONG i = 0; i < count; ++i) entries[i] = pollfd{Fd(fds[i].fd), fds[i].events, 0};
  // A signal does not end the wait early; the time already waited counts.
  const int64_t deadline = timeout < 0 ? 0 : MonotonicMs() + timeout;
  int ready;
  for (;;) {
    int left = timeout;
    // With a timeout of 1000 and a signal after 300 ms, the next wait gets 700. Zero and negative
    // timeouts pass unchanged: the first returns at once, the second waits without limit.
    if (timeout > 0) left = static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 0));
    ready = ::poll(entries.data(), entries.size(), left);
    if (ready >= 0) break;
    if (errno != EINTR) return Fail(errno);
  }
  // Reached only on success; after an error the caller's revents keep their old values.
  for (ULONG i = 0; i < count; ++i) fds[i].revents = entries[i].revents;
  return ready;
}

// Runs getaddrinfo on UTF-8 copies of the names, then rebuilds its list in nodes of this layer,
// which the caller releases with FreeAddrInfoW. *result is null after a failure past its own null
// check.
INT GetAddrInfoW(const char16_t* node, const char16_t* service, const ADDRINFOW* hints,
                 PADDRINFOW* result) {
  // Reports an error both ways a caller may look for it, as the return value and as the last
  // Winsock error.
  auto answer = [](DWORD error) {
    WSASetLastError(static_cast<int>(error));
    return static_cast<INT>(error);
  };
  if (!result) return answer(WSAEINVAL);
  *result = nullptr;
  std::string node_text, service_text;
  bool has_node, has_service;
  if (!Narrow(node, node_text, has_node) || !Narrow(service, service_text, has_service)) {
    return answer(WSAEINVAL);
  }
  if (!has_node && !has_service) return answer(WSAHOST_NOT_FOUND);
  // getaddrinfo requires the remaining hint fields to be zero, so only these four are copied into
  // a cleared structure.
  addrinfo in{};
  if (hints) {
    in.ai_flags = hints->ai_flags;
    in.ai_family = hints->ai_family;
    in.ai_socktype = hints->ai_socktype;
    in.ai_protocol = hints->ai_protocol;
  }
  addrinfo* found = nullptr;
  // Absent hints stay null instead of becoming zeroed ones, since glibc applies default flags only
  // to a null pointer.
  const int eai = ::getaddrinfo(has_node ? node_text.c_str() : nullptr,
                                has_service ? service_text.c_str() : nullptr, hints ? &in : nullptr,
                                &found);
  if (eai != 0) return answer(WsaErrorFromEai(eai, errno));

  ADDRINFOW* head = nullptr;
  // tail points at the link to fill next, first head and then the ai_next of the last node, so the
  // resolver's order is kept without a special case for the first entry.
  ADDRINFOW** tail = &head;
  bool out_of_memory = false;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    // Keeps the memcpy below within the node's address field.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    // The braces clear the node, so ai_next ends the list and ai_canonname is null until set.
    // FreeNodes relies on both when the loop breaks off.
    auto* block = new (std::nothrow) AddrInfoNode{};
    if (!block) {
      out_of_memory = true;
      break;
    }
    ADDRINFOW& info = block->info;
    info.ai_flags = entry->ai_flags;
    info.ai_family = entry->ai_family;
    info.ai_socktype = entry->ai_socktype;
    info.ai_protocol = entry->ai_protocol;
    info.ai_addrlen = entry->ai_addrlen;
    std::memcpy(&block->address, entry->ai_addr, entry->ai_addrlen);
    info.ai_addr = reinterpret_cast<sockaddr*>(&block->address);
    *tail = &info;
    tail = &info.ai_next;
    if (entry->ai_canonname) {
      std::u16string canon = Utf8ToUtf16Lossy(entry->ai_canonname, SIZE_MAX);
      // The node is already linked at this point, so if this allocation fails FreeNodes still
      // reaches it.
      info.ai_canonname = new (std::nothrow) char16_t[canon.size() + 1];
      if (!info.ai_canonname) {
        out_of_memory = true;
        break;
      }
      std::copy(canon.begin(), canon.end(), info.ai_canonname);
      info.ai_canonname[canon.size()] = u'\0';
    }
  }
  ::freeaddrinfo(found);
  // Checked after the resolver's list is released. An incomplete list is freed whole and never
  // handed out.
  if (out_of_memory) {
    FreeNodes(head);
    return answer(WSA_NOT_ENOUGH_MEMORY);
  }
  *result = head;
  WSASetLastError(0);
  return 0;
}

void FreeAddrInfoW(PADDRINFOW info) { FreeNodes(info); }

INT GetNameInfoW(const sockaddr* address, int length, char16_t* host, DWORD host_size,
                 char16_t* service, DWORD service_size, INT flags) {
  auto answer = [](DWORD error) {
    WSASetLastError(static_cast<int>(error));
    return static_cast<INT>(error);
  };
  if (!address || length <= 0) return answer(WSAEFAULT);
  // At least one usable buffer is needed; a buffer with size 0 counts as absent.
  if ((!host || host_size == 0) && (!service || service_size == 0)) return answer(WSANO_DATA);
  char host_text[NI_MAXHOST];
  char service_text[NI_MAXSERV];
  const bool want_host = host && host_size != 0;
  const bool want_service = service && service_size != 0;
  const int eai = ::getnameinfo(address, static_cast<socklen_t>(length),
                                want_host ? host_text : nullptr, want_host ? sizeof(host_text) : 0,
                                want_service ? service_text : nullptr,
                                want_service ? sizeof(service_text) : 0, flags);
  if (eai != 0) return answer(WsaErrorFromEai(eai, errno));
  // The host is stored first, so it may already be filled in when the service does not fit and the
  // call fails.
  if (want_host && !StoreWide(host_text, host, host_size)) return answer(WSAEFAULT);
  if (want_service && !StoreWide(service_text, service, service_size)) return answer(WSAEFAULT);
  WSASetLastError(0);
  return 0;
}

// An eventfd passed around as a SOCKET, so it can stand beside sockets in a WSAPoll list and be
// closed with closesocket. It starts at 0, not readable, and being non-blocking it makes a write
// to a full counter fail with EAGAIN instead of waiting.
SOCKET CreateCancelEvent() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    Fail(errno);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

// Adding 1 makes the event readable, which wakes a WSAPoll that waits for input on it. It stays
// readable until the counter is read, so setting it before the wait begins, or more than once,
// also works.
int SetCancelEvent(SOCKET event) {
  const uint64_t one = 1;
  for (;;) {
    if (::write(Fd(event), &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) return 0;
    // A counter at its limit is set already.
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return Fail(errno);
  }
}

}  // namespace winsock_impl
}  // namespace platform
