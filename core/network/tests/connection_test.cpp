/*
 * Checks how two connection methods turn a host name and port, or a ready address, into a
 * connected stream, with loopback listeners in place of servers. Where a scripted resolver is
 * installed, it ignores the requested port and answers with its own, so 443 and the like only tell
 * targets apart. A script has to be set before the call that should see it, and it stays until
 * replaced. Results are judged by error code and text, by whether the caller's socket was
 * replaced, and by the number of lookups.
 */
#include "core/network/connection.h"

#include <gtest/gtest.h>

#include "core/network/tests/network_test_support.h"

namespace {

using namespace network_test;
using Network::StreamSocket;

TEST(DirectConnection, ConnectsByHostInResolverOrderAndByAddress) {
  AcceptingListener live;
  ScriptedResolver resolver;
  // The refusing port comes first, so the connection below can succeed only if the method goes on
  // to the second address.
  resolver.Answer({RefusingPort(), live.Port()});
  auto method = Network::MakeDirectConnection();

  std::unique_ptr<StreamSocket> socket;
  ASSERT_FALSE(method->ConnectTo("storage.example", 443, 1000, socket).Failed());
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->GetKind(), Network::kSocketKindInterruptible);
  EXPECT_EQ(socket->GetHostName(), "storage.example");

  StreamSocket* before = socket.get();
  ASSERT_FALSE(method->ConnectTo(LoopbackAddress(live.Port()), 1000, socket).Failed());
  // Comparing pointers works only if the new stream is allocated while the old one still exists;
  // otherwise the allocator could hand out the same address again.
  EXPECT_NE(socket.get(), before);
  EXPECT_EQ(socket->GetHostName(), "");

  resolver.Answer({RefusingPort()});
  before = socket.get();
  Common::Error error = method->ConnectTo("storage.example", 443, 1000, socket);
  EXPECT_EQ(error.Code(), Network::kErrorConnectFailed);
  EXPECT_EQ(error.Message(), u"Failed to make a TCP socket connected to storage.example");
  EXPECT_EQ(socket.get(), before);  // left as it was

  error = method->ConnectTo(LoopbackAddress(RefusingPort()), 1000, socket);
  EXPECT_EQ(error.Code(), Network::kErrorConnectFailed);
  EXPECT_EQ(error.Message(), u"Failed to make a TCP socket connected to 127.0.0.1");
  EXPECT_EQ(socket.get(), before);

  EXPECT_EQ(&Network::DefaultDirectConnection(), &Network::DefaultDirectConnection());
}

TEST(AttachingConnection, KeepsTheResolvedAddressWhileConnectionsSucceed) {
  AcceptingListener live;
  ScriptedResolver resolver;
  resolver.Answer({live.Port()});
  auto method = Network::MakeAttachingDirectConnection(3);

  std::unique_ptr<StreamSocket> first, second;
  ASSERT_FALSE(method->ConnectTo("storage.example", 443, 1000, first).Failed());
  ASSERT_FALSE(method->ConnectTo("storage.example", 443, 1000, second).Failed());
  // The second call had the same host and port, so it reused the address and the count stayed at
  // 1.
  EXPECT_EQ(resolver.Calls(), 1);
  EXPECT_EQ(first->GetHostName(), "storage.example");
  EXPECT_EQ(Network::ServerNameForHost(first->GetHostName()), "storage.example");

  // Another port on the same host resolves again.
  ASSERT_FALSE(method->ConnectTo("storage.example", 444, 1000, second).Failed());
  EXPECT_EQ(resolver.Calls(), 2);

  // A failed connection makes the next call resolve again.
  resolver.Answer({RefusingPort()});
  ASSERT_TRUE(method->ConnectTo("other.example", 443, 1000, second).Failed());
  EXPECT_EQ(resolver.Calls(), 3);
  resolver.Answer({live.Port()});
  ASSERT_FALSE(method->ConnectTo("other.example", 443, 1000, second).Failed());
  EXPECT_EQ(resolver.Calls(), 4);
}

TEST(AttachingConnection, ErrorsOfResolutionConnectionAndTimeOut) {
  TraceRecorder traces;
  ScriptedResolver resolver;
  auto method = Network::MakeAttachingDirectConnection(3);
  std::unique_ptr<StreamSocket> socket;

  resolver.Fail(static_cast<int>(WSAHOST_NOT_FOUND));
  Common::Error error = method->ConnectTo("nowhere.example", 443, 1000, socket);
  EXPECT_EQ(error.Code(), Network::kErrorResolveFailed);
  EXPECT_EQ(error.Message(), u"Failed to resolve hostname nowhere.example");
  EXPECT_EQ(traces.CountText(u"DNS resolve failed"), 1u);

  resolver.Answer({RefusingPort()});
  error = method->ConnectTo("refusing.example", 443, 1000, socket);
  EXPECT_EQ(error.Code(), Network::kErrorConnectFailed);
  EXPECT_EQ(error.Message(), u"Failed to connect to 127.0.0.1");
  EXPECT_FALSE(socket);

  // Time-out 0 leaves nothing for the connection, even with the address at
  // hand.
  AcceptingListener live;
  resolver.Answer({live.Port()});
  ASSERT_FALSE(method->ConnectTo("zero.example", 443, 1000, socket).Failed());
  // Taken after the successful call: an unchanged count later shows that the call with time-out 0
  // started no lookup, although its message speaks of name resolution.
  const int calls = resolver.Calls();
  StreamSocket* before = socket.get();
  error = method->ConnectTo("zero.example", 443, 0, socket);
  EXPECT_EQ(error.Code(), Network::kErrorConnectFailed);
  EXPECT_EQ(error.Message(), u"Name resolution has timed out");
  EXPECT_EQ(resolver.Calls(), calls);
  EXPECT_EQ(socket.get(), before);
  socket.reset();

  // An empty host never matches the cache, so it cannot reach a stale list.
  error = method->ConnectTo("", 0, 1000, socket);
  // The resolver is still scripted to answer the live port, so this error does not come from a
  // scripted lookup failure.
  EXPECT_EQ(error.Code(), Network::kErrorResolveFailed);
  EXPECT_FALSE(socket);
}

TEST(AttachingConnection, ResolutionTimeCountsAgainstTheConnectTimeOut) {
  FullListener full;
  ScriptedResolver resolver;
  // The lookup uses about 2000 of the 3000 ms and the full listener never answers, so the connect
  // should give up after roughly the remaining 1000 ms.
  resolver.Answer({full.Port()});
  resolver.Delay(2000);
  auto method = Network::MakeAttachingDirectConnection(3);
  std::unique_ptr<StreamSocket> socket;
  const int64_t start = NowMs();
  // A second of slack either way: a loaded machine may wake the resolver
  // thread late, and the connect then has less time left, never more.
  Common::Error error = method->ConnectTo("slow.example", 443, 3000, socket);
  const int64_t elapsed = NowMs() - start;
  EXPECT_EQ(error.Code(), Network::kErrorConnectFailed);
  EXPECT_EQ(error.Message(), u"Failed to connect to 127.0.0.1");
  EXPECT_GE(elapsed, 2990);
  EXPECT_LT(elapsed, 4500);  // 5000 when the connect had its own full time-out
}

TEST(AttachingConnection, ShuffledAddressesAreRetriedUntilOneConnects) {
  AcceptingListener live;
  ScriptedResolver resolver;
  const uint16_t dead = RefusingPort();
  resolver.Answer({dead, live.Port()});
  auto method = Network::MakeAttachingDirectConnection(3);

  // Each failure draws a new order; the live address comes first in about
  // half of the draws.
  int failures = 0;
  std::unique_ptr<StreamSocket> socket;
  // A new port each time means no kept address matches, so all 200 calls resolve. A call fails
  // when the dead address is drawn first, which gives about 100 failures; the bounds of 50 and 150
  // lie some seven standard deviations away. If a call went on to the second address, as the
  // direct connection does, there would be no failures at all.
  for (int port = 1; port <= 200; ++port) {
    if (method->ConnectTo("two.example", port, 1000, socket).Failed()) ++failures;
  }
  EXPECT_EQ(resolver.Calls(), 200);
  EXPECT_GT(failures, 50);
  EXPECT_LT(failures, 150);

  // With an even chance per draw, 60 failures in a row are practically impossible unless the order
  // stays the same between attempts.
  int attempts = 0;
  while (method->ConnectTo("two.example", 443, 1000, socket).Failed()) ASSERT_LT(++attempts, 60);
  const int calls = resolver.Calls();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(method->ConnectTo("two.example", 443, 1000, socket).Failed());
  EXPECT_EQ(resolver.Calls(), calls);  // stays with the address that worked

  // One address: nothing to shuffle.
  resolver.Answer({live.Port()});
  // The ports 443, 444 and 445 differ, so each call starts from a fresh list of one address.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(method->ConnectTo("one.example", 443 + i, 1000, socket).Failed());
}

TEST(AttachingConnection, StreamsCarryTheOperatorsHostNameForAddressTargets) {
  AcceptingListener live;
  auto method = Network::MakeAttachingDirectConnection(3, "storage.example");
  std::unique_ptr<StreamSocket> socket;
  // No scripted resolver is installed here, so the listener's real port has to be passed.
  ASSERT_FALSE(method->ConnectTo("127.0.0.1", live.Port(), 1000, socket).Failed());
  EXPECT_EQ(socket->GetHostName(), "storage.example");
  ASSERT_FALSE(method->ConnectTo(LoopbackAddress(live.Port()), 1000, socket).Failed());
  EXPECT_EQ(socket->GetHostName(), "storage.example");

  auto plain = Network::MakeAttachingDirectConnection(3);
  ASSERT_FALSE(plain->ConnectTo("127.0.0.1", live.Port(), 1000, socket).Failed());
  EXPECT_EQ(socket->GetHostName(), "127.0.0.1");
  // Without an operator's name the numeric text itself becomes the host name, but it yields no
  // server name.
  EXPECT_EQ(Network::ServerNameForHost(socket->GetHostName()), "");
  Common::Error error = plain->ConnectTo(LoopbackAddress(RefusingPort()), 1000, socket);
  EXPECT_EQ(error.Message(), u"Failed to connect to 127.0.0.1");
}

}  // namespace
