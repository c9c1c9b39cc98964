/*
 * Runs the Winsock-style wrappers over real TCP connections on the loopback address, with both
 * ends in one process. Listen opens a socket on a free port, Connect builds a connected pair from
 * it, and the tests then exchange data, close one end or poll. Sock owns each handle and closes it
 * when the test ends, also after a failed ASSERT. Failures are read through WSAGetLastError before
 * another call can replace the code. Name lookup, socket options and the cancel event are tested
 * too.
 */
#include "platform/win/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/win/errors.h"
#include "platform/win/system.h"

namespace {

// Closes the socket at the end of the test.
struct Sock {
  // Open to the tests, which assign it directly. Anyone who closes the handle by hand must set
  // this back to INVALID_SOCKET, or the destructor closes the same number again.
  SOCKET s = INVALID_SOCKET;
  explicit Sock(SOCKET socket = INVALID_SOCKET) : s(socket) {}
  ~Sock() {
    if (s != INVALID_SOCKET) winsock::closesocket(s);
  }
  // A copy would own the same handle and close it a second time.
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  // Lets a Sock be passed straight to the wrappers. Ownership stays with the Sock.
  operator SOCKET() const { return s; }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address are stored in network byte order. Port 0 lets the kernel pick a free port at
  // bind.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening loopback socket on a free port.
SOCKET Listen(uint16_t& port) {
  SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address = Loopback(0);
  // getsockname reads this as the room available and writes back the size used. It also replaces
  // port 0 in the address with the port chosen, so it must come after bind.
  int length = sizeof(address);
  if (winsock::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      winsock::listen(s, 8) != 0 ||
      winsock::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    winsock::closesocket(s);
    return INVALID_SOCKET;
  }
  // Written only on success. On failure the caller's value stays as it was.
  port = ntohs(address.sin_port);
  return s;
}

// A socket with this flag is closed when the process starts another program, so a child does not
// keep the connection open.
bool CloseOnExec(SOCKET s) { return (fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC) != 0; }

// A free port that refuses connections.
uint16_t RefusingPort() {
  uint16_t port = 0;
  // Listening once makes the kernel choose the port. The Sock closes it as the function returns.
  Sock s(Listen(port));
  return port;  // closed again: nothing listens there
}

struct Pair {
  Sock listener, client, server;
};

// Returns void because ASSERT macros can only be used in such functions. They end just this
// function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void Connect(Pair& pair) {
  uint16_t port = 0;
  pair.listener.s = Listen(port);
  ASSERT_NE(pair.listener.s, INVALID_SOCKET);
  pair.client.s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(port);
  // Connecting before accept does not block forever in this single thread: the kernel completes
  // the handshake and queues the connection on the listener.
  ASSERT_EQ(winsock::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  pair.server.s = winsock::accept(pair.listener, nullptr, nullptr);
  ASSERT_NE(pair.server.s, INVALID_SOCKET);
}

TEST(Winsock, StartupGrantsAtMostTwoPointTwo) {
  WSADATA data{};
  // The low byte is the major version and the high byte the minor one. A request for 2.0 is
  // granted unchanged, while 3.3 is cut down to 2.2.
  EXPECT_EQ(winsock::WSAStartup(2, &data), 0);
  EXPECT_EQ(data.wVersion, 2);
  EXPECT_EQ(winsock::WSAStartup(0x0303, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(winsock::WSACleanup(), 0);
}

TEST(Winsock, LoopbackGatherSendAndScatterReceiveOnCloseOnExecSockets) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  EXPECT_TRUE(CloseOnExec(pair.client));
  EXPECT_TRUE(CloseOnExec(pair.server));
  EXPECT_TRUE(CloseOnExec(pair.listener));

  char a[] = "abc", b[] = "defg";
  // The two buffers go out as one run of 3 + 4 = 7 bytes, with no boundary between them on the
  // stream.
  WSABUF out[2] = {{3, a}, {4, b}};
  DWORD sent = 0;
  ASSERT_EQ(winsock::WSASend(pair.client, out, 2, &sent, 0), 0);
  EXPECT_EQ(sent, 7u);

  char x[2], y[8] = {};
  WSABUF in[2] = {{2, x}, {8, y}};
  DWORD received = 0, flags = 0;
  ASSERT_EQ(winsock::WSARecv(pair.server, in, 2, &received, &flags), 0);
  ASSERT_GT(received, 0u);
  // The first buffer is filled before the second is touched, so at most 2 bytes come from it and
  // the rest from the other.
  std::string got(x, std::min<DWORD>(received, 2));
  if (received > 2) got.append(y, received - 2);
  // TCP may deliver fewer bytes than were sent at once, so the rest is collected until all 7 are
  // here.
  while (got.size() < 7) {
    char rest[8];
    const int n = winsock::recv(pair.server, rest, sizeof(rest), 0);
    ASSERT_GT(n, 0);
    got.append(rest, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "abcdefg");

  ASSERT_EQ(winsock::send(pair.server, "z", 1, 0), 1);
  char z = 0;
  EXPECT_EQ(winsock::recv(pair.client, &z, 1, 0), 1);
  EXPECT_EQ(z, 'z');

  // Closes only the sending direction. All data has been read by now, so the peer's next recv
  // returns 0, the end of the stream.
  EXPECT_EQ(winsock::shutdown(pair.client, SD_SEND), 0);
  EXPECT_EQ(winsock::recv(pair.server, &z, 1, 0), 0);
}

TEST(Winsock, SendingToAClosedPeerFailsWithoutSigpipe) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  winsock::closesocket(pair.server.s);
  pair.server.s = INVALID_SOCKET;
  // The first sends may still be taken; the peer's reset then fails one.
  char block[4096] = {};
  int result = 0;
  // Sending pauses for 1 ms after each success to give the reset time to arrive, and 200 rounds
  // keep the test from running forever. A SIGPIPE with its default action would end the whole
  // process here.
  for (int i = 0; i < 200 && result != SOCKET_ERROR; ++i) {
    result = winsock::send(pair.client, block, sizeof(block), 0);
    if (result != SOCKET_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  const DWORD error = static_cast<DWORD>(WSAGetLastError());
  EXPECT_TRUE(error == WSAECONNRESET || error == WSAECONNABORTED) << error;
}

TEST(Winsock, NonBlockingRecvAndConnectAnswerWouldBlockStyleErrors) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  ULONG on = 1;
  ASSERT_EQ(winsock::ioctlsocket(pair.server, FIONBIO, &on), 0);
  char c;
  EXPECT_EQ(winsock::recv(pair.server, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(static_cast<DWORD>(WSAGetLastError()), WSAEWOULDBLOCK);
  // Starts at a wrong value so that the 0 below must come from the call.
  ULONG pending = 7;
  ASSERT_EQ(winsock::ioctlsocket(pair.server, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(winsock::ioctlsocket(pair.server, 0x1234, &pending), SOCKET_ERROR);
  EXPECT_EQ(static_cast<DWORD>(WSAGetLastError()), WSAEINVAL);

  // A refused connect: either at once, or reported through poll and SO_ERROR.
  Sock s(winsock::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(winsock::ioctlsocket(s, FIONBIO, &on), 0);
  sockaddr_in address = Loopback(RefusingPort());
  const int64_t start = platform::MonotonicMs();
  if (winsock::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR &&
      static_cast<DWORD>(WSAGetLastError()) == WSAEWOULDBLOCK) {
    // A non-blocking connect that has finished, well or badly, makes poll return. Only SO_ERROR
    // then tells whether it worked.
    WSAPOLLFD entry{s, POLLOUT, 0};
    ASSERT_EQ(winsock::WSAPoll(&entry, 1, 5000), 1);
    int error = 0, size = sizeof(error);
    ASSERT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size), 0);
    EXPECT_EQ(static_cast<DWORD>(error), WSAECONNREFUSED);
  } else {
    EXPECT_EQ(static_cast<DWORD>(WSAGetLastError()), WSAECONNREFUSED);
  }
  EXPECT_LT(platform::MonotonicMs() - start, 4500);  // before the poll's time-out
}

TEST(Winsock, CancelEventWakesPollAndStaysSet) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  Sock cancel(winsock::CreateCancelEvent());
  ASSERT_NE(cancel.s, INVALID_SOCKET);
  EXPECT_TRUE(CloseOnExec(cancel));
  WSAPOLLFD entries[2] = {{cancel, POLLIN, 0}, {pair.server, POLLIN, 0}};
  EXPECT_EQ(winsock::WSAPoll(entries, 2, 0), 0);

  // The pause makes it likely that the poll below is already waiting when the event is set. The
  // thread uses cancel by reference, so it is joined before the test can leave.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    winsock::SetCancelEvent(cancel);
  });
  EXPECT_EQ(winsock::WSAPoll(entries, 2, 10000), 1);
  setter.join();
  EXPECT_NE(entries[0].revents & POLLIN, 0);
  EXPECT_EQ(entries[1].revents, 0);
  // Setting it again is allowed and still succeeds.
  EXPECT_EQ(winsock::SetCancelEvent(cancel), 0);
  entries[0].revents = 0;
  // Polling does not use the event up, so once set it wakes every later poll too. Only the cancel
  // entry is passed here.
  EXPECT_EQ(winsock::WSAPoll(entries, 1, 0), 1);
}

TEST(Winsock, GetAddrInfoWResolvesLocalhostAndNumericTexts) {
  ADDRINFOW hints{};
  // Pins the result to IPv4, since localhost may also resolve to ::1.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  ASSERT_EQ(winsock::GetAddrInfoW(u"localhost", u"8080", &hints, &found), 0);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->ai_family, AF_INET);
  ASSERT_EQ(found->ai_addrlen, sizeof(sockaddr_in));
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  EXPECT_EQ(ntohl(v4->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(v4->sin_port), 8080);
  winsock::FreeAddrInfoW(found);

  found = nullptr;
  ASSERT_EQ(winsock::GetAddrInfoW(u"::1", nullptr, nullptr, &found), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ai_family, AF_INET6);
  winsock::FreeAddrInfoW(found);

  struct Case {
    const char16_t* node;
    const char16_t* service;
    int flags;
    DWORD error;
  } cases[] = {
      {u"not-a-number", nullptr, AI_NUMERICHOST, WSAHOST_NOT_FOUND},
      {nullptr, nullptr, 0, WSAHOST_NOT_FOUND},
      {u"127.0.0.1", u"no-such-service-name", AI_NUMERICSERV, WSAHOST_NOT_FOUND},
  };
  for (const Case& c : cases) {
    ADDRINFOW h{};
    h.ai_flags = c.flags;
    // A non-null marker shows that a failed lookup overwrites the pointer with null, so callers
    // have nothing to free.
    found = reinterpret_cast<ADDRINFOW*>(1);
    const INT result = winsock::GetAddrInfoW(c.node, c.service, &h, &found);
    EXPECT_NE(result, 0);
    EXPECT_EQ(found, nullptr);
    // The error is both returned and stored as the last error, and the two must agree.
    EXPECT_EQ(static_cast<DWORD>(WSAGetLastError()), static_cast<DWORD>(result));
    if (c.node && c.service) continue;  // the library decides which error
    EXPECT_EQ(static_cast<DWORD>(result), c.error);
  }
}

TEST(Winsock, GetNameInfoWGivesNumericHostsAndRefusesSmallBuffers) {
  sockaddr_in v4 = Loopback(443);
  char16_t host[64], service[16];
  ASSERT_EQ(winsock::GetNameInfoW(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), host, 64, service, 16,
                                  NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  EXPECT_EQ(std::u16string(host), u"127.0.0.1");
  EXPECT_EQ(std::u16string(service), u"443");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(winsock::GetNameInfoW(reinterpret_cast<sockaddr*>(&v6), sizeof(v6), host, 64, nullptr, 0,
                                  NI_NUMERICHOST),
            0);
  EXPECT_EQ(std::u16string(host), u"::1");

  EXPECT_EQ(static_cast<DWORD>(winsock::GetNameInfoW(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), host,
                                                     9, nullptr, 0, NI_NUMERICHOST)),
            WSAEFAULT);
  EXPECT_EQ(static_cast<DWORD>(winsock::GetNameInfoW(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), host,
                                                     10, nullptr, 0, NI_NUMERICHOST)),
            0u);
}

TEST(Winsock, SocketOptionsAndErrorsOfClosedHandles) {
  Sock s(winsock::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1, value = 0, size = sizeof(value);
  ASSERT_EQ(winsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof(one)), 0);
  ASSERT_EQ(winsock::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &size), 0);
  // An enabled option is only promised to be nonzero, not exactly 1.
  EXPECT_NE(value, 0);

  Sock closed(winsock::socket(AF_INET, SOCK_STREAM, 0));
  // Keeps the bare number for the call after closing. No socket may be opened in between, because
  // the system could hand out the same number again.
  const SOCKET number = closed.s;
  winsock::closesocket(closed.s);
  closed.s = INVALID_SOCKET;
  char c;
  EXPECT_EQ(winsock::recv(number, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(static_cast<DWORD>(WSAGetLastError()), WSAEBADF);
  // INVALID_SOCKET is reported as not a socket, while the number of a closed one gives WSAEBADF.
  EXPECT_EQ(winsock::closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(static_cast<DWORD>(WSAGetLastError()), WSAENOTSOCK);
}

}  // namespace
