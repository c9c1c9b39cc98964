/*
 * Checks the interruptible and the plain TCP stream over real loopback connections, along with
 * address resolution and the conversion of addresses to text. Most stream tests start from a
 * connected pair whose server end is a raw handle, so they can send, close or accept at an exact
 * moment. Blocking reads run on a second thread, and a short wait that times out shows that they
 * are still blocked. Where a call has to be counted, inspected or made to fail, the matching
 * Winsock function is replaced for the rest of the scope.
 */
#include "core/network/socket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/network/tests/network_test_support.h"

namespace {

using namespace network_test;
using Network::MakeInterruptibleSocket;
using Network::StreamSocket;
using Network::TCPSocket;

// A connected pair: the client side as an interruptible socket (as the
// connection methods make it), the server side as chosen by the test.
struct Connection {
  Listener listener;
  std::unique_ptr<StreamSocket> client;
  SOCKET server = INVALID_SOCKET;

  Connection() {
    // The system completes the connection from the listen queue, so one thread can connect first
    // and accept afterwards.
    TCPSocket tcp(listener.Address(), 1000);
    EXPECT_TRUE(tcp.HasHandle());
    // The handle moves from the TCP socket to the stream, which closes it from now on.
    client = MakeInterruptibleSocket(tcp.ReleaseHandle(), "server.example");
    server = listener.Accept();
    EXPECT_NE(server, INVALID_SOCKET);
  }
  ~Connection() {
    if (server != INVALID_SOCKET) winsock::closesocket(server);
  }
  // Hands the server handle to a stream and clears the member, so that the destructor does not
  // close it a second time. ServerSend and CloseServer cannot be used after this.
  std::unique_ptr<StreamSocket> ServerStream() {
    SOCKET s = server;
    server = INVALID_SOCKET;
    return MakeInterruptibleSocket(s);
  }
  // A failed ASSERT leaves only this helper; the test that called it goes on.
  void ServerSend(const std::string& bytes) {
    ASSERT_EQ(winsock::send(server, bytes.data(), static_cast<int>(bytes.size()), 0),
              static_cast<int>(bytes.size()));
  }
  void CloseServer() {
    winsock::closesocket(server);
    server = INVALID_SOCKET;
  }
};

TEST(InterruptibleSocket, CarriesDataBothWaysWithGatherAndScatter) {
  Connection c;
  std::unique_ptr<StreamSocket> server = c.ServerStream();
  EXPECT_EQ(c.client->GetKind(), Network::kSocketKindInterruptible);
  EXPECT_EQ(c.client->GetHostName(), "server.example");
  EXPECT_EQ(server->GetHostName(), "");
  EXPECT_NE(c.client->GetSocket(), nullptr);
  EXPECT_TRUE(c.client->GetSocket()->SetSendBufferSize(65536));
  EXPECT_TRUE(c.client->GetSocket()->SetReceiveBufferSize(65536));
  EXPECT_TRUE(c.client->SetKeepAlive());
  EXPECT_TRUE(c.client->SetNoDelay(false));

  // A middle buffer of length 0 is skipped; the third is sent.
  ASSERT_TRUE(c.client->Send("head", 4, "", 0, "tail!", 5));
  char a[3], b[6];
  // The 9 bytes are split differently from how they were sent: "hea" goes to the first buffer and
  // "dtail!" to the second.
  ASSERT_EQ(server->Receive(a, 3, b, 6, false), 9u);
  EXPECT_EQ(std::string(a, 3) + std::string(b, 6), "headtail!");

  // Large enough to need several sends.
  std::string big(4 << 20, 'x');
  // Varies the content along the 4 MiB, so that lost or misplaced pieces show in the final
  // comparison.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  // Sent from another thread because 4 MiB are more than the socket buffers are expected to hold;
  // a single thread would block in Send before it got to Receive.
  auto sender = std::async(std::launch::async, [&] {
    return server->Send(big.data(), static_cast<uint32_t>(big.size() / 2), big.data() + big.size() / 2,
                        static_cast<uint32_t>(big.size() - big.size() / 2), nullptr, 0);
  });
  std::string got(big.size(), '\0');
  ASSERT_EQ(c.client->Receive(got.data(), 1000, got.data() + 1000, static_cast<uint32_t>(got.size() - 1000), false),
            got.size());
  EXPECT_TRUE(sender.get());
  EXPECT_TRUE(got == big);
}

TEST(InterruptibleSocket, ReceiveWaitsForBothBuffersUnlessAnyIsSet) {
  Connection c;
  char a[4], b[4];
  c.ServerSend("abc");
  // With the last argument true, the 3 waiting bytes are enough although there is room for 8.
  EXPECT_EQ(c.client->Receive(a, 4, b, 4, true), 3u);

  auto reader = std::async(std::launch::async, [&] { return c.client->Receive(a, 4, b, 4, false); });
  c.ServerSend("1234");
  // Only 4 of the 8 bytes have arrived, so the reader must still be waiting.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  c.ServerSend("5678");
  EXPECT_EQ(reader.get(), 8u);
  EXPECT_EQ(std::string(a, 4) + std::string(b, 4), "12345678");

  // The peer closes part-way: what came is lost with the connection.
  c.ServerSend("xyz");
  c.CloseServer();
  EXPECT_EQ(c.client->Receive(a, 4, b, 4, false), 0u);
}

TEST(InterruptibleSocket, EmptySendsMakeNoCallAndTrailingEmptyBuffersAreDropped) {
  // Static because member functions of a local struct cannot use the test's automatic variables.
  // They are set to 0 again below in case the test runs more than once in a process.
  static std::atomic<int> calls{0};
  static std::atomic<DWORD> last_count{0};
  calls = 0;
  struct Counting {
    static int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags) {
      ++calls;
      last_count = count;
      // Passes the call on to the real function, so the data is still sent.
      return platform::winsock_defaults().WSASend(s, buffers, count, sent, flags);
    }
  };
  platform::ApiOverride<decltype(platform::g_winsock.WSASend)> send(platform::g_winsock.WSASend,
                                                                     &Counting::WSASend);
  Connection c;
  EXPECT_TRUE(c.client->Send(nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(c.client->Send("", 0, "", 0, "", 0));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(c.client->Send("ab", 2, nullptr, 0, "", 0));
  EXPECT_EQ(calls.load(), 1);
  // Of three buffers only "ab" holds data, so one is passed on.
  EXPECT_EQ(last_count.load(), 1u);

  TCPSocket tcp(c.listener.Address(), 0);
  ASSERT_TRUE(tcp.HasHandle());
  EXPECT_TRUE(tcp.Send("", 0, "", 0, "", 0));
  // Unlike the interruptible socket, the plain one makes a call even for an empty send, with one
  // buffer; the count goes from 1 to 2.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(last_count.load(), 1u);
}

TEST(InterruptibleSocket, InterruptReleasesABlockedReaderForGoodWithoutATrace) {
  TraceRecorder traces;
  Connection c;
  auto reader = std::async(std::launch::async, [&] {
    char buffer[16];
    return c.client->Receive(buffer, sizeof(buffer), nullptr, 0, false);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_TRUE(c.client->Interrupt());
  EXPECT_EQ(reader.get(), 0u);

  // Data waiting or not, an interrupted socket reads and writes nothing.
  c.ServerSend("data");
  char buffer[4];
  // Would return 4 at once if the socket could still read, as any waiting data is enough here.
  EXPECT_EQ(c.client->Receive(buffer, 4, nullptr, 0, true), 0u);
  EXPECT_FALSE(c.client->Send("x", 1, nullptr, 0, nullptr, 0));
  EXPECT_EQ(traces.CountCode(Network::kErrorSocketOperation), 0u);
}

TEST(InterruptibleSocket, InterruptAllSocketsReleasesEveryLiveSocket) {
  // Counts are compared with this starting value, as other sockets may be live in the process.
  const size_t before = Network::LiveSocketCount();
  Network::InterruptAllSockets();  // nothing live of this test yet
  {
    Connection first, second;
    // Only the two client streams count; the raw server handles and the emptied TCP sockets add
    // nothing.
    EXPECT_EQ(Network::LiveSocketCount(), before + 2);
    auto read = [](StreamSocket& s) {
      char buffer[8];
      return s.Receive(buffer, sizeof(buffer), nullptr, 0, true);
    };
    auto r1 = std::async(std::launch::async, read, std::ref(*first.client));
    auto r2 = std::async(std::launch::async, read, std::ref(*second.client));
    EXPECT_EQ(r1.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    Network::InterruptAllSockets();
    EXPECT_EQ(r1.get(), 0u);
    EXPECT_EQ(r2.get(), 0u);
  }
  // Destroying the streams takes them off the count; interrupting them is not what this checks.
  EXPECT_EQ(Network::LiveSocketCount(), before);
}

TEST(InterruptibleSocket, ProcessExitDoesNotWaitForLiveSockets) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit does not destroy local objects, so the connection is still live while the process
  // shuts down. A shutdown that waited for it would hang here.
  EXPECT_EXIT(
      {
        Connection c;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InterruptibleSocket, FailuresAreTracedWithTheWinsockError) {
  TraceRecorder traces;
  struct Failing {
    static int WSARecv(SOCKET, WSABUF*, DWORD, DWORD*, DWORD*) {
      WSASetLastError(static_cast<int>(WSAECONNRESET));
      return SOCKET_ERROR;
    }
  };
  Connection c;
  // Data is waiting and the peer is open, so the failure can only come from the replaced WSARecv.
  c.ServerSend("data");
  platform::ApiOverride<decltype(platform::g_winsock.WSARecv)> recv(platform::g_winsock.WSARecv,
                                                                    &Failing::WSARecv);
  char buffer[4];
  EXPECT_EQ(c.client->Receive(buffer, 4, nullptr, 0, false), 0u);
  std::vector<TraceRecorder::Entry> entries = traces.Entries();
  ASSERT_EQ(traces.CountCode(Network::kErrorSocketOperation), 1u);
  for (const auto& e : entries) {
    if (e.code != Network::kErrorSocketOperation) continue;
    EXPECT_EQ(e.level, Common::kTraceDebug);
    // The reason is stored as an HRESULT: WSAECONNRESET, 10054 or 0x2746, becomes 0x80072746.
    EXPECT_EQ(e.reason_value, static_cast<uint32_t>(HRESULT_FROM_WIN32(WSAECONNRESET)));
  }
}

TEST(StreamSockets, DetachGivesTheHandleAwayWithTheKindByte) {
  Connection c;
  // Filled beforehand to show that Detach replaces the content and does not append to it.
  std::vector<uint8_t> blob = {9, 9, 9};
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  c.client->Detach(blob, descriptor);
  EXPECT_EQ(blob, std::vector<uint8_t>{Network::kSocketKindInterruptible});
  ASSERT_TRUE(descriptor && descriptor->IsValid());
  char buffer[4];
  // The stream object outlives its handle, and its operations then have to fail quietly.
  EXPECT_EQ(c.client->Receive(buffer, 4, nullptr, 0, true), 0u);
  EXPECT_FALSE(c.client->Send("x", 1, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(c.client->SetNoDelay(true));

  // The descriptor owns the connection: released, it closes it.
  descriptor.reset();
  char byte;
  // A result of 0 means that the other side has closed the connection.
  EXPECT_EQ(winsock::recv(c.server, &byte, 1, 0), 0);

  TCPSocket tcp(c.listener.Address(), 0);
  SOCKET accepted = c.listener.Accept();
  tcp.Detach(blob, descriptor);
  EXPECT_EQ(blob, std::vector<uint8_t>{Network::kSocketKindTcp});
  EXPECT_FALSE(tcp.HasHandle());
  // Release makes the caller the owner, which is why the handle is closed by hand below.
  const SOCKET handle = descriptor->Release();
  descriptor.reset();  // released: nothing is closed
  EXPECT_EQ(winsock::send(handle, "k", 1, 0), 1);
  EXPECT_EQ(winsock::recv(accepted, &byte, 1, 0), 1);
  winsock::closesocket(handle);
  winsock::closesocket(accepted);
}

TEST(TcpSocket, ReceiveAnswersThePartialCountWhenThePeerCloses) {
  Listener listener;
  TCPSocket tcp(listener.Address(), 0);
  ASSERT_TRUE(tcp.HasHandle());
  // The plain socket has no way to be interrupted and says so by returning false.
  EXPECT_FALSE(tcp.Interrupt());
  EXPECT_EQ(tcp.GetKind(), Network::kSocketKindTcp);
  SOCKET server = listener.Accept();
  ASSERT_EQ(winsock::send(server, "abcdef", 6, 0), 6);
  winsock::closesocket(server);
  char a[4], b[4];
  // 6 of 8 bytes arrived before the close and are reported; the interruptible socket answers 0 in
  // the same situation.
  EXPECT_EQ(tcp.Receive(a, 4, b, 4, false), 6u);
  EXPECT_EQ(std::string(a, 4) + std::string(b, 2), "abcdef");
}

TEST(TcpSocket, ConnectTimesOutOnAFullListenerAndFailsAtOnceWhenRefused) {
  FullListener full;
  int64_t start = NowMs();
  TCPSocket late(full.Address(), 60);
  int64_t elapsed = NowMs() - start;
  EXPECT_FALSE(late.HasHandle());
  EXPECT_GE(elapsed, 55);
  EXPECT_LT(elapsed, 10000);  // timed out rather than hung

  const Network::SocketAddress refused = LoopbackAddress(RefusingPort());
  // Covers a connect without a time-out of its own and one with a long limit. If a refusal were
  // noticed only at the 30000 ms limit, the bound of 10000 would fail.
  for (uint32_t timeout : {0u, 30000u}) {
    start = NowMs();
    TCPSocket socket(refused, timeout);
    EXPECT_FALSE(socket.HasHandle());
    EXPECT_LT(NowMs() - start, 10000) << timeout;
  }

  // A default address names no target, so no handle results, and sending without a handle must
  // return false.
  Network::SocketAddress empty;
  TCPSocket none(empty, 10);
  EXPECT_FALSE(none.HasHandle());
  EXPECT_FALSE(none.Send("x", 1, nullptr, 0, nullptr, 0));
}

TEST(TcpSocket, ByHostTriesTheAddressesInOrderUntilOneConnects) {
  Listener live;
  ScriptedResolver resolver;
  // The live port sits in the middle: the first refusal has to be passed over, and the third
  // address is not needed.
  resolver.Answer({RefusingPort(), live.Port(), RefusingPort()});
  TCPSocket socket("service.example", 1, 1000);
  ASSERT_TRUE(socket.HasHandle());
  EXPECT_EQ(socket.GetHostName(), "service.example");
  SOCKET accepted = live.Accept();
  EXPECT_NE(accepted, INVALID_SOCKET);
  winsock::closesocket(accepted);

  resolver.Answer({RefusingPort()});
  TCPSocket refused("service.example", 1, 1000);
  EXPECT_FALSE(refused.HasHandle());
}

TEST(Resolver, ResolvesNamesAndNumericAddresses) {
  Network::SocketAddressList list = {LoopbackAddress(1)};
  ASSERT_TRUE(Network::ResolveAddressList(list, "localhost", AF_UNSPEC, SOCK_STREAM, 0, 443));
  bool loopback = false;
  for (const auto& address : list) {
    char text[128];
    ASSERT_TRUE(Network::SocketAddressToText(address, text, sizeof(text), false));
    if (std::string(text) == "127.0.0.1") {
      loopback = true;
      EXPECT_EQ(PortOf(address), 443);
    }
  }
  EXPECT_TRUE(loopback);

  ASSERT_TRUE(Network::ResolveAddressList(list, "::1", AF_UNSPEC, SOCK_STREAM, 0, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Family(), AF_INET6);
  EXPECT_EQ(list[0].length, sizeof(sockaddr_in6));
  char text[128];
  ASSERT_TRUE(Network::SocketAddressToText(list[0], text, sizeof(text), false));
  EXPECT_STREQ(text, "::1");
  // Too small for "::1" and its NUL: no text.
  EXPECT_FALSE(Network::SocketAddressToText(list[0], text, 3, false));
  // The buffer still held "::1" from the call before, so a failing call has to empty it.
  EXPECT_STREQ(text, "");

  EXPECT_FALSE(Network::ResolveAddressList(list, "", AF_UNSPEC, SOCK_STREAM, 0, 80));
  // Here a failed lookup empties the list, whereas ResolveHostWithTimeout leaves the caller's list
  // as it was.
  EXPECT_TRUE(list.empty());
}

TEST(Resolver, PassesHintsAndServiceOnlyWhenGiven) {
  // Static so that the replacement function in the local struct can write to them.
  static std::u16string service;
  static bool had_service = false, had_hints = false;
  static ADDRINFOW hints_seen;
  struct Capturing {
    static INT GetAddrInfoW(const char16_t* node, const char16_t* svc, const ADDRINFOW* hints,
                            PADDRINFOW* result) {
      had_service = svc != nullptr;
      service = svc ? svc : u"";
      had_hints = hints != nullptr;
      if (hints) hints_seen = *hints;
      return platform::winsock_defaults().GetAddrInfoW(node, svc, hints, result);
    }
  };
  platform::ApiOverride<decltype(platform::g_winsock.GetAddrInfoW)> get(platform::g_winsock.GetAddrInfoW,
                                                                        &Capturing::GetAddrInfoW);
  Network::SocketAddressList list;
  // With everything 0, both the service and the hints must reach the system call as null pointers.
  ASSERT_TRUE(Network::ResolveAddressList(list, "127.0.0.1", 0, 0, 0, 0));
  EXPECT_FALSE(had_service);
  EXPECT_FALSE(had_hints);

  // AF_UNSPEC is itself 0, so the socket type alone is what calls for hints. 65535 is the largest
  // port and has to survive the way through text and back.
  ASSERT_TRUE(Network::ResolveAddressList(list, "127.0.0.1", AF_UNSPEC, SOCK_STREAM, 0, 65535));
  EXPECT_TRUE(had_service);
  EXPECT_EQ(service, u"65535");
  ASSERT_TRUE(had_hints);
  EXPECT_EQ(hints_seen.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(hints_seen.ai_flags, 0);
  EXPECT_EQ(PortOf(list.at(0)), 65535);
}

}  // namespace
