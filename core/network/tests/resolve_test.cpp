/*
 * Checks host lookup under a time limit: the order of the addresses, giving up on a slow resolver,
 * and the traces that tell a time-out from a failure. The first lookups use the platform's
 * resolver; a scripted double then takes over where order, delay or errors must be controlled. On
 * failure the caller's list has to stay untouched, so the tests fill it beforehand.
 */
#include "core/network/resolve.h"

#include <gtest/gtest.h>

#include "core/network/tests/network_test_support.h"

namespace {

using namespace network_test;

TEST(ResolveWithTimeout, AnswersTheResolversAddressesInOrder) {
  TraceRecorder traces;
  Network::SocketAddressList list;
  ASSERT_TRUE(Network::ResolveHostWithTimeout(list, 5000, "127.0.0.1", 8443));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(PortOf(list[0]), 8443);

  ASSERT_TRUE(Network::ResolveHostWithTimeout(list, 5000, "localhost", 0));
  EXPECT_FALSE(list.empty());

  ScriptedResolver resolver;
  // Deliberately unsorted, so any reordering would show.
  resolver.Answer({7, 5, 9});
  ASSERT_TRUE(Network::ResolveHostWithTimeout(list, 5000, "three.example", 1));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(PortOf(list[0]), 7);
  EXPECT_EQ(PortOf(list[1]), 5);
  EXPECT_EQ(PortOf(list[2]), 9);
  EXPECT_EQ(resolver.LastNode(), u"three.example");
  // This shared beginning covers both the failure and the time-out trace.
  EXPECT_EQ(traces.CountText(u"DNS resolve"), 0u);
}

TEST(ResolveWithTimeout, GivesUpOnALookupThatDoesNotAnswerInTime) {
  TraceRecorder traces;
  ScriptedResolver resolver;
  resolver.Answer({80});
  // The lookup cannot finish while held, so only the 40 ms limit can end the call.
  resolver.Hold();
  Network::SocketAddressList list = {LoopbackAddress(1)};
  const int64_t start = NowMs();
  EXPECT_FALSE(Network::ResolveHostWithTimeout(list, 40, "slow.example", 80));
  const int64_t elapsed = NowMs() - start;
  EXPECT_GE(elapsed, 35);
  EXPECT_LT(elapsed, 2000);
  ASSERT_EQ(list.size(), 1u);  // left as it was
  EXPECT_EQ(PortOf(list[0]), 1);
  EXPECT_EQ(traces.CountText(u"DNS resolve timed out"), 1u);
  for (const auto& e : traces.Entries()) {
    if (e.text != u"DNS resolve timed out") continue;
    EXPECT_EQ(e.level, Common::kTraceError);
    EXPECT_EQ(e.module, 3);
    EXPECT_EQ(e.code, 0);
  }
  // The late answer is thrown away when the lookup ends (the resolver waits
  // for that before it goes).
  resolver.Release();
}

TEST(ResolveWithTimeout, ReportsAFailedLookup) {
  TraceRecorder traces;
  Network::SocketAddressList list = {LoopbackAddress(1)};
  // No double is installed yet: the empty name fails by itself and adds the first of the two
  // traces counted below.
  EXPECT_FALSE(Network::ResolveHostWithTimeout(list, 5000, "", 80));
  EXPECT_EQ(list.size(), 1u);
  {
    ScriptedResolver resolver;
    resolver.Fail(static_cast<int>(WSAHOST_NOT_FOUND));
    EXPECT_FALSE(Network::ResolveHostWithTimeout(list, 5000, "unknown.example", 80));
  }
  EXPECT_EQ(traces.CountText(u"DNS resolve failed"), 2u);
  EXPECT_EQ(traces.CountText(u"DNS resolve timed out"), 0u);
}

}  // namespace
