/*
 * Checks the settings holder, the traffic and request counters, and the capability check made at a
 * handshake. Settings go into a shared storage and are read back through a getter; counters are
 * fed by hand and then taken twice. For capabilities, a made-up server reply is passed to a
 * checker that keeps state between handshakes, so the order of the calls within one test decides
 * what the later ones expect.
 */
#include "core/network/cairn/client/settings.h"

#include <gtest/gtest.h>

#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/tests/trace_capture.h"

namespace {

Cairn::FesClient::HandshakeRequest::HandshakeReply Server(std::vector<uint32_t> caps) {
  Cairn::FesClient::HandshakeRequest::HandshakeReply reply;
  reply.serverName = "srv";
  reply.serverCaps = std::move(caps);
  return reply;
}

// Runs one handshake and returns the refusal's message. An empty result means the server was
// accepted, which is why the tests compare with an empty string.
std::u16string Refusal(Cairn::CapabilityChecker& checker, std::vector<uint32_t> caps) {
  try {
    checker.OnHandshake(Server(std::move(caps)));
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Cairn::kErrorHandshake);
    return e.Message();
  }
  return u"";
}

TEST(Settings, PositionsInOrderAndStorageSharedThroughGetters) {
  // The values are given by position, so reordering the members of the struct would shift them
  // silently. The last one, 0x28000000, is 640 MiB.
  const Cairn::Settings tool{300000, 5000, 20000, 330000, 180000, 8, 10, 10000, 2, 150000, 120000, 0x28000000};
  EXPECT_EQ(tool.maxRetries, 10u);
  EXPECT_EQ(tool.retryPauseMs, 10000u);
  EXPECT_EQ(tool.flushPeriodMs, 120000u);
  EXPECT_EQ(tool.appendBufferLimit, 0x28000000u);

  auto storage = std::make_shared<Cairn::SettingsStorage>(tool);
  Cairn::SettingsGetter getter = Cairn::MakeSettingsGetter(storage);
  EXPECT_EQ(getter().requestTimeoutMs, 300000u);
  Cairn::Settings changed = tool;
  changed.requestTimeoutMs = 1;
  // The getter was made before this change and still sees it, so it reads the storage at each
  // call.
  storage->Set(changed);
  EXPECT_EQ(getter().requestTimeoutMs, 1u);
}

TEST(Statistics, TakeResetsCountersButNotRetryingRequests) {
  Cairn::StatisticStorage s;
  s.AddBytesReceived(10);
  s.AddBytesReceived(5);
  s.AddBytesSent(7);
  s.RequestFinished(false, Common::Error::NoError());
  s.RequestFinished(false, Common::MakeError(LOCATION_HERE, 0x40011));
  // A default-constructed error counts as success, just as NoError() does; the first argument
  // selects the stream counters over the short ones.
  s.RequestFinished(true, Common::Error());
  s.RequestFinished(true, Common::MakeError(LOCATION_HERE, 0x2030003));
  s.RequestFinished(true, Common::MakeError(LOCATION_HERE, 0x2030003));
  s.ConnectionFinished(Common::Error::NoError());
  s.ConnectionFinished(Common::MakeError(LOCATION_HERE, 0x30067));
  s.RetryStarted();
  s.RetryStarted();
  s.RetryEnded();

  const Cairn::Statistics first = s.TakeStatistics();
  EXPECT_EQ(first.bytesReceived, 15u);
  EXPECT_EQ(first.bytesSent, 7u);
  EXPECT_EQ(first.shortRequestsSucceeded, 1u);
  EXPECT_EQ(first.shortRequestsFailed, 1u);
  EXPECT_EQ(first.streamRequestsSucceeded, 1u);
  EXPECT_EQ(first.streamRequestsFailed, 2u);
  EXPECT_EQ(first.connectionsEstablished, 1u);
  EXPECT_EQ(first.connectionsFailed, 1u);

  const Cairn::Statistics second = s.TakeStatistics();
  EXPECT_EQ(second.bytesReceived + second.bytesSent + second.shortRequestsSucceeded + second.streamRequestsFailed +
                second.connectionsEstablished + second.connectionsFailed,
            0u);
  // Two retries started and one ended, so one is still running. Taking the statistics must not
  // lose it.
  EXPECT_EQ(s.RetryingRequests(), 1u);
}

TEST(CapabilityChecker, LaterServersAreHeldToTheFirst) {
  Cairn::CapabilityChecker checker;
  EXPECT_EQ(Refusal(checker, {1, 2}), u"");
  EXPECT_EQ(Refusal(checker, {1, 2, 3}), u"");
  cairn_test::TraceCapture trace;
  // This list is as long as the first one but lacks 2, so what counts is the content, not the
  // size.
  EXPECT_EQ(Refusal(checker, {1, 3}),
            u"Picked a gw server that has fewer capabilities than a previously selected one; refusing the connection");
  EXPECT_EQ(trace.Count("Picked a gw server"), 1u);
  // The kept list is the first server's, not the larger second one's.
  EXPECT_EQ(Refusal(checker, {1, 2}), u"");
}

TEST(CapabilityChecker, FirstServerWithoutCapabilitiesKeepsNothing) {
  Cairn::CapabilityChecker checker;
  EXPECT_EQ(Refusal(checker, {}), u"");
  // An empty first list leaves nothing to compare with, so {5} is accepted and becomes the kept
  // list; {4} then fails because it lacks 5.
  EXPECT_EQ(Refusal(checker, {5}), u"");
  EXPECT_NE(Refusal(checker, {4}), u"");
}

TEST(CapabilityChecker, RequiredCapabilities) {
  Cairn::CapabilityChecker checker({4, 9});
  // Each missing number is followed by a comma and a space, the last one too. Capabilities beyond
  // the required ones do no harm, as {1, 4, 9} shows.
  EXPECT_EQ(Refusal(checker, {4}), u"Server is missing the following required capabilities: [9, ]");
  EXPECT_EQ(Refusal(checker, {}), u"Server is missing the following required capabilities: [4, 9, ]");
  EXPECT_EQ(Refusal(checker, {1, 4, 9}), u"");
}

}  // namespace
