// The connection manager against the test storage service over real TLS on
// loopback: handshake, pools, redirects, old services, certificate renewal,
// shutdown, and the request manager running on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/text.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/connection_manager.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/cairn/client/tests/trace_capture.h"
#include "core/network/connection.h"
#include "platform/win/api.h"
#include "platform/win/winsock.h"

namespace {

namespace Fes = Cairn::FesClient;
using cairn_tls_test::Pki;
using cairn_tls_test::ScriptedStorage;
using storage_service::RequestType;

Common::Error Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

// Notes when the thread marked as the reader waits for data to read (a wait
// for room to write has a POLLOUT entry beside its cancel event).
thread_local bool t_isReader = false;
std::atomic<bool> g_readerWaits{false};
int PollNotingReaderWaits(WSAPOLLFD* fds, ULONG count, INT timeout) {
  bool reading = t_isReader && count > 0;
  for (ULONG i = 0; i < count; ++i) reading = reading && (fds[i].events & POLLIN) != 0;
  if (reading) g_readerWaits.store(true);
  return platform::winsock_defaults().WSAPoll(fds, count, timeout);
}

class ConnectionManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    storage_service::Options o;
    o.handshake.capabilities = {1, 5};
    service_ = cairn_tls_test::StartService(*pki_, NextName(), o);
    tasks_ = std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
  }
  void TearDown() override {
    requests_.reset();
    manager_.reset();
    tasks_.reset();
    service_->Stop();
  }

  static std::string NextName() {
    static int n = 0;
    return "cm" + std::to_string(++n);
  }

  std::unique_ptr<Cairn::Client::CertificateStorage> UserStorage() {
    return Cairn::MakeDummyCertificateStorage(cairn_tls_test::LoadBundle(pki_->files().user));
  }

  // The manager of a client of the given service, as the client assembly
  // makes it, trusting the test CA; the clients of a test share what they
  // learn of the services, as those of one run do.
  void Make(std::unique_ptr<Cairn::Client::CertificateStorage> storage, uint16_t port,
            const std::string& host = "127.0.0.1",
            std::unique_ptr<Network::ConnectionEstablishmentMethod> method = Network::MakeDirectConnection()) {
    Network::CertificatePolicy tls = Cairn::MakeClientTlsParameters(host, port);
    tls.trusted_ca_location = Common::Utf8StringToWide("file://" + pki_->files().caCert);
    accessor_ = std::make_shared<Cairn::CertStorageAccessor>(std::move(storage));
    manager_ = Cairn::MakeSSLConnectionManager(
        Cairn::ServerTarget{host, port, std::move(method), services_}, accessor_, tasks_, tls, [this] { return GetSettings(); },
        stats_, {}, [this](const Fes::HandshakeRequest::HandshakeReply& reply) {
          checker_.OnHandshake(reply);
          std::lock_guard<std::mutex> g(lock_);
          handshakes_.push_back(reply);
        });
    requests_ = Cairn::MakeRequestManager(manager_, tasks_, [this] { return GetSettings(); }, stats_);
  }
  void Make() { Make(UserStorage(), service_->port()); }

  Cairn::Settings GetSettings() {
    std::lock_guard<std::mutex> g(lock_);
    return settings_;
  }
  void ChangeSettings(const std::function<void(Cairn::Settings&)>& change) {
    std::lock_guard<std::mutex> g(lock_);
    change(settings_);
  }
  std::vector<Fes::HandshakeRequest::HandshakeReply> Handshakes() {
    std::lock_guard<std::mutex> g(lock_);
    return handshakes_;
  }

  // Runs a GetQuota on the connection; answers the service's connection id.
  uint64_t ConnectionOf(const std::shared_ptr<Cairn::NetworkStream>& connection,
                        storage_service::Service* service = nullptr) {
    if (!service) service = service_.get();
    auto quota = Fes::MakeGetQuotaRequest("", [](const auto&) {});
    Cairn::RequestManager::ExecuteRequestInConnection(connection, *quota, manager_.get(), GetSettings())
        .ThrowIfFailed();
    auto log = service->Log(RequestType::GetQuota);
    return log.empty() ? 0 : log.back().connection;
  }
  size_t HandshakeCount(storage_service::Service* service = nullptr) {
    return (service ? service : service_.get())->Log(RequestType::Handshake).size();
  }
  // A new connection that works, with the service's own answer to its hello
  // and handshakes in the log by then.
  std::shared_ptr<Cairn::NetworkStream> NewConnectionThatSaidHello(size_t handshakes) {
    std::shared_ptr<Cairn::NetworkStream> connection;
    const Common::Error e = Thrown([&] { connection = manager_->GetConnection(false); });
    EXPECT_FALSE(e.Failed()) << Common::ErrorToText(e);
    if (!connection) return connection;
    EXPECT_EQ(HandshakeCount(), handshakes);
    EXPECT_EQ(Handshakes().back().serverName, "pf_test_service");
    EXPECT_NE(ConnectionOf(connection), 0u);
    return connection;
  }

  static Pki* pki_;
  std::unique_ptr<storage_service::Service> service_;
  std::shared_ptr<cairn_tls_test::ThreadCleaningTaskManager> tasks_;
  std::shared_ptr<Cairn::StatisticStorage> stats_ = std::make_shared<Cairn::StatisticStorage>();
  std::shared_ptr<Cairn::CertStorageAccessor> accessor_;
  std::shared_ptr<Cairn::SSLConnectionManager> manager_;
  std::shared_ptr<Cairn::ServiceRecords> services_ = std::make_shared<Cairn::ServiceRecords>();
  std::shared_ptr<Cairn::RequestManager> requests_;
  Cairn::CapabilityChecker checker_;
  std::mutex lock_;
  Cairn::Settings settings_ = cairn_tls_test::TestSettings();
  std::vector<Fes::HandshakeRequest::HandshakeReply> handshakes_;
};

Pki* ConnectionManagerTest::pki_ = nullptr;

TEST_F(ConnectionManagerTest, HandshakeAndPooling) {
  Make();
  auto first = manager_->GetConnection(false);
  ASSERT_EQ(HandshakeCount(), 1u);
  const auto hs = service_->Log(RequestType::Handshake)[0];
  EXPECT_EQ(hs.Field("client"), "Prefill");
  EXPECT_EQ(hs.Field("version"), "12.0.5600");
  EXPECT_EQ(hs.account, "e:12#alice");
  ASSERT_EQ(Handshakes().size(), 1u);
  EXPECT_EQ(Handshakes()[0].serverName, "pf_test_service");
  EXPECT_EQ(Handshakes()[0].serverCaps, (std::vector<uint32_t>{1, 5}));
  const uint64_t id = ConnectionOf(first);

  // Lent connections are not shared: a second one is opened.
  auto second = manager_->GetConnection(false);
  EXPECT_NE(ConnectionOf(second), id);
  EXPECT_EQ(HandshakeCount(), 2u);
  second.reset();

  // Given back, the first is handed out again without a handshake.
  first.reset();
  auto again = manager_->GetConnection(false);
  EXPECT_EQ(ConnectionOf(again), id);
  EXPECT_EQ(HandshakeCount(), 2u);
  // The stream pool is a pool of its own.
  auto stream = manager_->GetConnection(true);
  EXPECT_EQ(HandshakeCount(), 3u);

  const Cairn::Statistics s = stats_->TakeStatistics();
  EXPECT_EQ(s.connectionsEstablished, 3u);
  EXPECT_EQ(s.connectionsFailed, 0u);
  EXPECT_GT(s.bytesSent, 0u);
}

TEST_F(ConnectionManagerTest, PoolLimitAndExpiry) {
  ChangeSettings([](Cairn::Settings& s) { s.poolMaxIdle = 2; });
  Make();
  std::shared_ptr<Cairn::NetworkStream> c[3];
  uint64_t ids[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = manager_->GetConnection(false);
    ids[i] = ConnectionOf(c[i]);
  }
  for (auto& connection : c) connection.reset();  // a, b, c in turn
  // The pool keeps the two given back last and hands out the last one.
  auto x = manager_->GetConnection(false);
  auto y = manager_->GetConnection(false);
  auto z = manager_->GetConnection(false);
  EXPECT_EQ(ConnectionOf(x), ids[2]);
  EXPECT_EQ(ConnectionOf(y), ids[1]);
  EXPECT_EQ(HandshakeCount(), 4u);

  // A pooled connection past its idle life is dropped.
  ChangeSettings([](Cairn::Settings& s) { s.poolIdleMs = 0; });
  x.reset();
  y.reset();
  auto fresh = manager_->GetConnection(false);
  EXPECT_EQ(HandshakeCount(), 5u);
}

TEST_F(ConnectionManagerTest, CancelledOrBrokenConnectionsAreNotPooled) {
  Make();
  auto a = manager_->GetConnection(false);
  const uint64_t id = ConnectionOf(a);
  const Common::Error reason = Common::MakeErrorA(LOCATION_HERE, 0x2030009, "Request timeout");
  a->Cancel(reason);
  // The cancelled connection refuses further I/O with the reason, then as closed.
  uint8_t byte = 0;
  EXPECT_EQ(Thrown([&] { a->Write(&byte, 1); }).Code(), 0x2030009);
  EXPECT_EQ(Thrown([&] { a->Read(&byte, 1); }).Code(), Cairn::kErrorSocketClosed);
  a.reset();
  auto b = manager_->GetConnection(false);
  EXPECT_NE(ConnectionOf(b), id);
  EXPECT_EQ(HandshakeCount(), 2u);

  // A read cut short lets the socket go: a second read finds it closed.
  service_->Stop();
  Common::Error e = Thrown([&] { b->Read(&byte, 1); });
  EXPECT_EQ(e.Code(), Cairn::kErrorEndOfStream);
  EXPECT_EQ(e.Message(), u"Unexpected end of stream");
  e = Thrown([&] { b->Read(&byte, 1); });
  EXPECT_EQ(e.Code(), Cairn::kErrorSocketClosed);
  EXPECT_EQ(e.Message(), u"Socket already closed");
  EXPECT_EQ(Thrown([&] { b->Write(&byte, 1); }).Code(), Cairn::kErrorSocketClosed);
}

TEST_F(ConnectionManagerTest, ShutdownCancelsLentAndRefusesLater) {
  Make();
  auto pooled = manager_->GetConnection(false);
  ConnectionOf(pooled);
  pooled.reset();
  auto lent = manager_->GetConnection(true);

  service_->StallNext(RequestType::GetQuota, std::chrono::milliseconds(60000));
  // Shut down only once the reader waits for the reply: a cancellation that
  // lands before that read is used up by the request's write, and the read
  // then sees the bare closed socket instead of the reason.
  g_readerWaits.store(false);
  platform::ApiOverride<decltype(platform::g_winsock.WSAPoll)> poll(platform::g_winsock.WSAPoll,
                                                                    &PollNotingReaderWaits);
  Common::Error pending;
  std::thread reader([&] {
    t_isReader = true;
    pending = Thrown([&] { ConnectionOf(lent); });
  });
  for (int i = 0; i < 3000 && (service_->Stalled() == 0 || !g_readerWaits.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(service_->Stalled(), 0);
  EXPECT_TRUE(g_readerWaits.load());

  const Common::Error reason = Common::MakeErrorA(LOCATION_HERE, 0x4000F, "The operation was canceled.");
  const auto started = std::chrono::steady_clock::now();
  manager_->Shutdown(reason);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30000));  // not the stall
  EXPECT_EQ(pending.Code(), 0x4000F);
  EXPECT_EQ(tasks_->stopRequests, 1);

  // Given back after Shutdown: not pooled; nothing is handed out any more.
  lent.reset();
  EXPECT_EQ(Thrown([&] { manager_->GetConnection(false); }).Code(), 0x4000F);
  EXPECT_EQ(Thrown([&] { manager_->GetConnection(true); }).Code(), 0x4000F);
  EXPECT_EQ(HandshakeCount(), 2u);
}

TEST_F(ConnectionManagerTest, ConnectionGivenBackAfterShutdownIsNotPooled) {
  Make();
  auto lent = manager_->GetConnection(false);
  ConnectionOf(lent);
  // A success reason lets later attempts through, but a connection lent
  // before is still not handed out again.
  manager_->Shutdown(Common::Error());
  lent.reset();
  auto next = manager_->GetConnection(false);
  EXPECT_EQ(HandshakeCount(), 2u);
}

TEST_F(ConnectionManagerTest, RedirectFollowedUntilAConnectionFails) {
  auto other = cairn_tls_test::StartService(*pki_, NextName());
  service_->SetRedirect("127.0.0.1:" + std::to_string(other->port()), 1);
  ChangeSettings([](Cairn::Settings& s) { s.poolIdleMs = 0; });  // every connection new
  Make();
  auto first = manager_->GetConnection(false);
  EXPECT_EQ(HandshakeCount(), 1u);
  EXPECT_EQ(HandshakeCount(other.get()), 1u);
  EXPECT_NE(ConnectionOf(first, other.get()), 0u);
  first.reset();
  // The redirect stays in force for later connections.
  auto second = manager_->GetConnection(true);
  EXPECT_EQ(HandshakeCount(other.get()), 2u);
  EXPECT_EQ(HandshakeCount(), 1u);
  second.reset();

  // Until an attempt fails: then the configured host again.
  other->Stop();
  EXPECT_TRUE(Thrown([&] { manager_->GetConnection(false); }).Failed());
  auto third = manager_->GetConnection(false);
  EXPECT_EQ(HandshakeCount(), 2u);
  EXPECT_EQ(stats_->TakeStatistics().connectionsFailed, 1u);
}

TEST_F(ConnectionManagerTest, RedirectAddressForms) {
  ChangeSettings([](Cairn::Settings& s) { s.poolIdleMs = 0; });
  Make();
  // Without a port the configured one stays.
  service_->SetRedirect("localhost", 1);
  auto c = manager_->GetConnection(false);
  EXPECT_EQ(HandshakeCount(), 2u);
  c.reset();

  // A malformed port fails both attempts.
  service_->SetRedirect("localhost:x", -1);
  Common::Error e = Thrown([&] { manager_->GetConnection(false); });
  EXPECT_EQ(e.Code(), Cairn::kErrorHandshake);
  EXPECT_EQ(e.Message(), u"Redirect address has a malformed port specification");
  EXPECT_EQ(HandshakeCount(), 4u);
}

TEST_F(ConnectionManagerTest, ServiceThatPredatesTheHandshake) {
  cairn_test::TraceCapture trace;
  service_->FailNext(RequestType::Handshake, 0x980004);
  Make();
  auto c = manager_->GetConnection(false);
  EXPECT_EQ(HandshakeCount(), 1u);  // the second attempt sends none
  ASSERT_EQ(Handshakes().size(), 1u);
  EXPECT_EQ(Handshakes()[0].serverName, "Pre-v1.7 FES server");
  EXPECT_EQ(Handshakes()[0].versionMajor, 1u);
  EXPECT_TRUE(Handshakes()[0].serverCaps.empty());
  EXPECT_TRUE(trace.Has("Connected to an ancient gateway that does not support handshakes. Falling back to the old "
                        "protocol"));
  EXPECT_NE(ConnectionOf(c), 0u);
  // Old for good: new connections send no handshake either.
  auto d = manager_->GetConnection(true);
  EXPECT_EQ(HandshakeCount(), 1u);
  EXPECT_EQ(Handshakes().size(), 2u);
}

// A gateway that predates the handshake ends the connection at it; so does a
// link cut at that moment. One such end is tried again with the handshake;
// two in a row, before any handshake of the service was answered, are taken
// for the old gateway's answer, with no failed attempt. The fallback holds
// only while handshakes keep ending: each new connection says hello first,
// and an answered one ends the fallback.
TEST_F(ConnectionManagerTest, AConnectionEndedAtTheHandshakeOnceKeepsTheProtocol) {
  // The old protocol first: its empty capabilities bind no later server.
  for (const int ends : {2, 1}) {
    SCOPED_TRACE(ends);
    service_->ClearLog();
    service_->DropReplyNext(RequestType::Handshake, ends);
    Make();
    const size_t seen = Handshakes().size();
    std::shared_ptr<Cairn::NetworkStream> c;
    const Common::Error e = Thrown([&] { c = manager_->GetConnection(false); });
    ASSERT_FALSE(e.Failed()) << Common::ErrorToText(e);
    EXPECT_NE(ConnectionOf(c), 0u);
    ASSERT_EQ(Handshakes().size(), seen + 1);
    EXPECT_EQ(Handshakes().back().serverName, ends == 1 ? "pf_test_service" : "Pre-v1.7 FES server");
    // A new connection says hello again, and the answer ends the fallback.
    auto d = manager_->GetConnection(true);
    EXPECT_EQ(HandshakeCount(), 3u);
    EXPECT_EQ(Handshakes().back().serverName, "pf_test_service");
    c.reset();
    d.reset();
  }
}

// A gateway that ends every connection at the handshake costs one hello
// more per new connection while the fallback holds.
TEST_F(ConnectionManagerTest, AGatewayThatEndsEveryHandshakeIsServedInItsForm) {
  service_->DropReplyNext(RequestType::Handshake, 1000);
  Make();
  auto c = manager_->GetConnection(false);
  EXPECT_EQ(HandshakeCount(), 2u);
  auto d = manager_->GetConnection(true);
  EXPECT_EQ(HandshakeCount(), 3u);
  ASSERT_EQ(Handshakes().size(), 2u);
  EXPECT_EQ(Handshakes()[1].serverName, "Pre-v1.7 FES server");
  EXPECT_NE(ConnectionOf(d), 0u);
}

// A service that answered a handshake in this run is never taken for an old
// gateway because connections end at the handshake, in this client or in a
// later one (a reconnection makes a new client): the ends fail that
// connection as a cut would, and the next connection says hello as before.
TEST_F(ConnectionManagerTest, ConnectionsEndedAtTheHandshakeOfAServiceThatAnsweredAreCuts) {
  storage_service::HandshakeReply capable;
  capable.capabilities = {0, 3, 9};
  service_->SetHandshake(capable);
  Make();
  auto first = manager_->GetConnection(false);  // held: later connections are new
  EXPECT_NE(ConnectionOf(first), 0u);
  const auto twoEndsThenHello = [&] {
    service_->ClearLog();
    service_->DropReplyNext(RequestType::Handshake, 2);
    const Common::Error e = Thrown([&] { manager_->GetConnection(false); });
    EXPECT_EQ(e.Code(), Cairn::kErrorHandshake) << Common::ErrorToText(e);
    EXPECT_FALSE(e.FindCode(Cairn::kErrorEndOfStream).Empty()) << Common::ErrorToText(e);
    EXPECT_EQ(HandshakeCount(), 2u);
    // The ends are over: the next connection says hello and works.
    NewConnectionThatSaidHello(3);
  };
  twoEndsThenHello();
  Make();  // a new client of the same service
  twoEndsThenHello();
}

// A service that answered a handshake is no old gateway either when it
// answers one as a request it does not know (its receive failed: the link
// broke on the way there): that connection fails, the next says hello.
TEST_F(ConnectionManagerTest, AnUnknownRequestStatusAfterAnAnsweredHandshakeFailsOnlyItsConnection) {
  Make();
  std::vector<std::shared_ptr<Cairn::NetworkStream>> held{manager_->GetConnection(false)};  // later ones are new
  for (const uint32_t status : {0x9800E0u, 0x980004u}) {
    SCOPED_TRACE(status);
    service_->ClearLog();
    service_->FailNext(RequestType::Handshake, status);
    held.push_back(NewConnectionThatSaidHello(2));
  }
}

// A service that redirects every hello to a gateway that predates the
// handshake: the redirect is the first service's answer, and says nothing of
// the gateway, whose own hellos decide, whether it ends each one or answers
// it as a request it does not know. The gateway is served in its form, in
// this client and in a later one.
TEST_F(ConnectionManagerTest, ARedirectToAGatewayThatPredatesTheHandshakeIsServedInItsForm) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "ends every hello" : "answers it as unknown");
    auto gateway = cairn_tls_test::StartService(*pki_, NextName());
    if (ends) {
      gateway->DropReplyNext(RequestType::Handshake, 1000);
    } else {
      gateway->FailNext(RequestType::Handshake, 0x980004, 1000);
    }
    service_->SetRedirect("127.0.0.1:" + std::to_string(gateway->port()), -1);
    for (int client = 0; client < 2; ++client) {
      SCOPED_TRACE(client);
      Make();
      std::shared_ptr<Cairn::NetworkStream> c;
      const Common::Error e = Thrown([&] { c = manager_->GetConnection(false); });
      ASSERT_FALSE(e.Failed()) << Common::ErrorToText(e);
      EXPECT_NE(ConnectionOf(c, gateway.get()), 0u);
      ASSERT_FALSE(Handshakes().empty());
      EXPECT_EQ(Handshakes().back().serverName, "Pre-v1.7 FES server");
      // A second connection of the client goes to the gateway too.
      auto d = manager_->GetConnection(true);
      EXPECT_NE(ConnectionOf(d, gateway.get()), 0u);
    }
    service_->SetRedirect("", 0);
    gateway->Stop();
  }
}

TEST_F(ConnectionManagerTest, HandshakeErrorsAndCapabilities) {
  Make();
  service_->FailNext(RequestType::Handshake, 0x98001E, 2);
  Common::Error e = Thrown([&] { manager_->GetConnection(false); });
  EXPECT_EQ(e.Code(), Cairn::kErrorHandshake);
  EXPECT_EQ(e.Message(), u"Server has sent an error in response to the handshake");
  EXPECT_EQ(e.GetReason().Code(), 0x98001E);
  EXPECT_EQ(HandshakeCount(), 2u);

  // The first server that passes sets the capabilities every later one must have.
  auto held = manager_->GetConnection(false);
  storage_service::HandshakeReply fewer;
  fewer.capabilities = {1};
  service_->SetHandshake(fewer);
  e = Thrown([&] { manager_->GetConnection(false); });
  EXPECT_EQ(e.Code(), Cairn::kErrorHandshake);
  EXPECT_EQ(e.Message(),
            u"Picked a gw server that has fewer capabilities than a previously selected one; refusing the connection");
  storage_service::HandshakeReply more;
  more.capabilities = {1, 5, 7};
  service_->SetHandshake(more);
  EXPECT_TRUE(manager_->GetConnection(false));
}

TEST_F(ConnectionManagerTest, CertificateRenewal) {
  const test_pki::Files& f = pki_->files();
  const std::string user = cairn_tls_test::ReadText(f.user.bundle);
  const std::string foreign = cairn_tls_test::ReadText(f.foreign.bundle);
  const std::string expired = cairn_tls_test::ReadText(f.expired.bundle);
  using R = Cairn::RenewReason;
  struct Case {
    const char* what;
    std::vector<std::string> certificates;
    int32_t code;  // 0: connected
    std::vector<R> renewals;
    uint32_t failed;
  } cases[] = {
      {"unknown CA, renewed", {foreign, user, user}, 0, {R::UnknownCa}, 1},
      {"renewed one refused again", {foreign, foreign}, Cairn::kErrorRenewedRejected, {R::UnknownCa}, 2},
      {"two reasons", {expired, foreign, user, user}, 0, {R::CertificateExpired, R::UnknownCa}, 2},
  };
  for (const Case& c : cases) {
    auto storage = std::make_unique<ScriptedStorage>(c.certificates);
    ScriptedStorage* scripted = storage.get();
    Make(std::move(storage), service_->port());
    stats_->TakeStatistics();
    Common::Error e = Thrown([&] { manager_->GetConnection(false); });
    EXPECT_EQ(e.Code(), c.code) << c.what << ": " << Common::ErrorToText(e);
    EXPECT_EQ(scripted->renewals, c.renewals) << c.what;
    const Cairn::Statistics s = stats_->TakeStatistics();
    EXPECT_EQ(s.connectionsFailed, c.failed) << c.what;
    EXPECT_EQ(s.connectionsEstablished, c.code == 0 ? 1u : 0u) << c.what;
    if (c.code == 0) {
      // The connection confirmed the renewal: the same reason may renew again.
      accessor_->Renew(accessor_->Get(), R::UnknownCa, Common::Error());
      EXPECT_EQ(scripted->renewals.size(), c.renewals.size() + 1) << c.what;
    }
  }
}

TEST_F(ConnectionManagerTest, ExpiredCertificateWithTheToolsStorage) {
  Make(Cairn::MakeDummyCertificateStorage(cairn_tls_test::LoadBundle(pki_->files().expired)), service_->port());
  Common::Error e = Thrown([&] { manager_->GetConnection(false); });
  EXPECT_EQ(e.Code(), Cairn::kErrorRenewFailed);
  EXPECT_EQ(e.Message(), u"Failed to renew certificate, reason is \"certificate expired\"");
  EXPECT_EQ(e.GetReason().Code(), 0x4000E);
  EXPECT_EQ(stats_->TakeStatistics().connectionsFailed, 1u);
  // Renewal failures are fatal for the request manager.
  EXPECT_EQ(requests_->Execute(Fes::MakeGetQuotaRequest("", [](const auto&) {})).Code(), Cairn::kErrorRenewFailed);
}

TEST_F(ConnectionManagerTest, ServerVerifiedByTheOperatorsHostName) {
  // A server certificate for the name only, not for its address.
  test_pki::Credential named = pki_->ca().IssueServer({"localhost"}, {});
  const std::string dir = pki_->dir();
  test_pki::WriteFile(dir + "/named.pem", named.certPem);
  test_pki::WriteFile(dir + "/named.key", named.keyPem);
  storage_service::Options o;
  o.certFile = dir + "/named.pem";
  o.keyFile = dir + "/named.key";
  auto service = cairn_tls_test::StartService(*pki_, NextName(), o);

  // The transfer tool connects to a resolved address and names the host it was given.
  Make(UserStorage(), service->port(), "127.0.0.1", Network::MakeAttachingDirectConnection(3, "localhost"));
  EXPECT_TRUE(manager_->GetConnection(false));
  EXPECT_EQ(HandshakeCount(service.get()), 1u);

  Make(UserStorage(), service->port(), "127.0.0.1", Network::MakeAttachingDirectConnection(3, "otherhost"));
  EXPECT_TRUE(Thrown([&] { manager_->GetConnection(false); }).Failed());
  Make(UserStorage(), service->port(), "127.0.0.1", Network::MakeDirectConnection());
  EXPECT_TRUE(Thrown([&] { manager_->GetConnection(false); }).Failed());
  Make(UserStorage(), service->port(), "localhost", Network::MakeDirectConnection());
  EXPECT_TRUE(manager_->GetConnection(false));
  EXPECT_EQ(HandshakeCount(service.get()), 2u);
  manager_.reset();
  requests_.reset();
  service->Stop();
}

TEST_F(ConnectionManagerTest, RequestManagerRetriesEndToEnd) {
  Make();
  // Retriable statuses: tried again on the same pooled connection.
  service_->FailNext(RequestType::GetQuota, 0x98001E, 2);
  Fes::GetQuotaRequest::GetQuotaReply quota;
  ASSERT_FALSE(
      requests_->Execute(Fes::MakeGetQuotaRequest("", [&](const auto& q) { quota = q; })).Failed());
  EXPECT_EQ(quota.datahard, UINT64_MAX);
  auto tries = service_->Log(RequestType::GetQuota);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0].connection, tries[2].connection);
  EXPECT_EQ(HandshakeCount(), 1u);
  EXPECT_EQ(stats_->RetryingRequests(), 0u);

  // A try that outlives its time-out: the connection is cancelled, not
  // pooled, and the next try runs on a new one.
  ChangeSettings([](Cairn::Settings& s) { s.requestTimeoutMs = 300; });
  service_->StallNext(RequestType::GetFileSize, std::chrono::milliseconds(3000));  // then: no such file
  Common::Error e = requests_->Execute(Fes::MakeGetFileSizeRequest("a", "box", [](const uint64_t&) {}));
  EXPECT_EQ(e.Code(), 0x40011);
  // The stalled try is logged only once the service answers it.
  auto sizes = service_->Log(RequestType::GetFileSize);
  ASSERT_FALSE(sizes.empty());
  EXPECT_NE(sizes.back().connection, tries[0].connection);
  EXPECT_EQ(HandshakeCount(), 2u);

  // A quota refusal with the tool's storage: the renewal fails and ends the request.
  service_->FailNext(RequestType::GetFileSize, 0x98005D, 1);
  e = requests_->Execute(Fes::MakeGetFileSizeRequest("a", "box", [](const uint64_t&) {}));
  EXPECT_EQ(e.Code(), 0x40004);
  EXPECT_EQ(e.Message(), u"The disk is full.");
  EXPECT_EQ(e.GetReason().Code(), Cairn::kErrorRenewFailed);
  EXPECT_EQ(e.GetReason().Message(), u"Failed to renew certificate, reason is \"certificate quota exceeded\"");

  const Cairn::Statistics s = stats_->TakeStatistics();
  EXPECT_EQ(s.shortRequestsSucceeded, 1u);
  EXPECT_EQ(s.shortRequestsFailed, 2u);
}

}  // namespace
