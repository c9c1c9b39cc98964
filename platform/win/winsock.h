// Windows Sockets over Linux sockets. A SOCKET is the descriptor number;
// failures leave the Winsock error number for WSAGetLastError (errors.h).
// Sockets are close-on-exec and sending never raises SIGPIPE.
//
// Several Winsock names (socket, connect, send, ...) are also POSIX names with
// other types, so the callers live in namespace winsock: winsock::connect(...).
// Structures and constants (sockaddr, AF_*, SOCK_*, SOL_SOCKET, SO_*,
// IPPROTO_TCP, TCP_NODELAY, AI_*, NI_*, POLL*, FIONBIO, MSG_*) are the
// system's own.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/win/api.h"
#include "platform/win/types.h"

using SOCKET = uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Winsock numbers the resolver answers besides those of errors.h.
inline constexpr DWORD WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD WSATYPE_NOT_FOUND = 10109;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

struct WSABUF {
  ULONG len;
  char* buf;
};

struct WSAPOLLFD {
  SOCKET fd;
  int16_t events;
  int16_t revents;
};

struct ADDRINFOW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char16_t* ai_canonname;
  sockaddr* ai_addr;
  ADDRINFOW* ai_next;
};
using PADDRINFOW = ADDRINFOW*;

// WSASend and WSARecv have no overlapped form here: they block, or with the
// system's MSG_DONTWAIT fail with WSAEWOULDBLOCK instead. A wait that another
// thread must be able to cut short polls its socket together with a cancel
// event (CreateCancelEvent): a descriptor that becomes readable when set and
// stays so for good. It is closed with closesocket.
#define PLATFORM_WINSOCK_API(X)                                                                   \
  /* Always succeeds: version 2.2 at most, the lower of it and the one asked for. */             \
  X(int, WSAStartup, (WORD version, WSADATA * data), (version, data))                             \
  X(int, WSACleanup, (), ())                                                                      \
  X(SOCKET, socket, (int family, int type, int protocol), (family, type, protocol))               \
  /* A non-blocking connect that has not finished fails with WSAEWOULDBLOCK. */                  \
  X(int, connect, (SOCKET s, const sockaddr* name, int length), (s, name, length))                \
  X(int, bind, (SOCKET s, const sockaddr* name, int length), (s, name, length))                   \
  X(int, listen, (SOCKET s, int backlog), (s, backlog))                                           \
  X(SOCKET, accept, (SOCKET s, sockaddr * address, int* length), (s, address, length))            \
  X(int, getsockname, (SOCKET s, sockaddr * name, int* length), (s, name, length))                \
  X(int, send, (SOCKET s, const char* buffer, int length, int flags), (s, buffer, length, flags)) \
  X(int, recv, (SOCKET s, char* buffer, int length, int flags), (s, buffer, length, flags))       \
  X(int, WSASend, (SOCKET s, WSABUF * buffers, DWORD count, DWORD * sent, DWORD flags),           \
    (s, buffers, count, sent, flags))                                                             \
  X(int, WSARecv, (SOCKET s, WSABUF * buffers, DWORD count, DWORD * received, DWORD * flags),     \
    (s, buffers, count, received, flags))                                                         \
  X(int, shutdown, (SOCKET s, int how), (s, how))                                                 \
  X(int, closesocket, (SOCKET s), (s))                                                            \
  X(int, setsockopt, (SOCKET s, int level, int name, const char* value, int length),              \
    (s, level, name, value, length))                                                              \
  /* SO_ERROR answers a Winsock error number. */                                                 \
  X(int, getsockopt, (SOCKET s, int level, int name, char* value, int* length),                   \
    (s, level, name, value, length))                                                              \
  /* FIONBIO and FIONREAD. */                                                                    \
  X(int, ioctlsocket, (SOCKET s, LONG command, ULONG * argument), (s, command, argument))         \
  /* Number of ready entries, 0 on time-out (timeout < 0: none), SOCKET_ERROR. */                \
  X(int, WSAPoll, (WSAPOLLFD * fds, ULONG count, INT timeout), (fds, count, timeout))             \
  /* 0, or the Winsock error (also left for WSAGetLastError). */                                 \
  X(INT, GetAddrInfoW,                                                                            \
    (const char16_t* node, const char16_t* service, const ADDRINFOW* hints, PADDRINFOW* result),  \
    (node, service, hints, result))                                                               \
  X(void, FreeAddrInfoW, (PADDRINFOW info), (info))                                               \
  /* 0, or the Winsock error; a buffer too small for its text gives WSAEFAULT. */                \
  X(INT, GetNameInfoW,                                                                            \
    (const sockaddr* address, int length, char16_t* host, DWORD host_size, char16_t* service,    \
     DWORD service_size, INT flags),                                                              \
    (address, length, host, host_size, service, service_size, flags))                             \
  X(SOCKET, CreateCancelEvent, (), ())                                                            \
  X(int, SetCancelEvent, (SOCKET event), (event))

PLATFORM_DECLARE_API(winsock, PLATFORM_WINSOCK_API)

namespace winsock {
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_winsock.name args; }
PLATFORM_WINSOCK_API(PLATFORM_X)
#undef PLATFORM_X
}  // namespace winsock
