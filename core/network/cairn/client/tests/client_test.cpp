// The client assembly: its checks, its TLS parameters and server check, and
// a client against the test storage service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/common/text.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/connection.h"

namespace {

using cairn_tls_test::LoadBundle;
using cairn_tls_test::Pki;
using storage_service::RequestType;

// Runs f and returns a copy of the Common::Error it threw. When f returns normally the result is a
// default Error, which does not count as failed, so callers can test Code() or Failed() either
// way. An exception of another type is not caught here.
Common::Error Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

// Tells when it is destroyed.
class WatchedStorage : public Cairn::Client::CertificateStorage {
 public:
  // Only a reference to the flag is kept, so the flag must outlive the storage and whatever owns
  // it.
  explicit WatchedStorage(bool& destroyed) : destroyed_(destroyed) {}
  ~WatchedStorage() override { destroyed_ = true; }
  // The tests using this storage open no connection, so a null certificate is enough.
  std::unique_ptr<Network::CertificateObject> GetCertificate() override { return nullptr; }
  void Renew(Cairn::RenewReason) override {}

 private:
  bool& destroyed_;
};

TEST(ClientMake, RefusesBadBrands) {
  auto tasks = std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
  // The refused values lie on both sides of the accepted ones: 0 is too low and 10000 is one above
  // the accepted 9999. "12x" shows that a numeric prefix is not enough.
  for (const char16_t* brand : {u"0", u"10000", u"abc", u"12x"}) {
    bool destroyed = false;
    Cairn::ClientInfo info;
    info.brand = brand;
    // Ownership of the storage goes into the call, so after the throw nothing in the test keeps it
    // alive and the flag can be read at once.
    Common::Error e = Thrown([&] {
      Cairn::Client::Make({"localhost", 443, Network::MakeDirectConnection()}, info,
                          std::make_unique<WatchedStorage>(destroyed), cairn_tls_test::TestSettings(), nullptr, tasks);
    });
    EXPECT_EQ(e.Code(), 0x4000E) << Common::WideToUtf8String(brand);
    EXPECT_EQ(e.Message(), u"The operation is not supported.");
    EXPECT_TRUE(destroyed) << "the storage is released when Make throws";
  }
  // An empty brand is accepted, unlike a malformed one.
  for (const char16_t* brand : {u"", u"12", u"9999"}) {
    Cairn::ClientInfo info;
    info.brand = brand;
    // Declared before client, so that it is destroyed after it: releasing the client at the end of
    // the iteration may still write to the flag.
    bool destroyed = false;
    auto client = Cairn::Client::Make({"localhost", 443, Network::MakeDirectConnection()}, info,
                                      std::make_unique<WatchedStorage>(destroyed), cairn_tls_test::TestSettings(),
                                      nullptr, tasks);
    ASSERT_TRUE(client) << Common::WideToUtf8String(brand);
    // No connection is opened until a request needs one.
    const Cairn::Statistics s = client->GetStatistics();
    EXPECT_EQ(s.connectionsEstablished + s.connectionsFailed, 0u);
  }
}

TEST(ClientTlsParameters, Fields) {
  Network::CertificatePolicy p = Cairn::MakeClientTlsParameters("fes.example.com", 443);
  EXPECT_EQ(p.mode, 3);
  EXPECT_EQ(p.cipher_mode, 3);
  EXPECT_EQ(p.aes256_first, 0);
  // The port is part of the server name, so code that needs the bare host has to take it out with
  // HostOfServerName.
  EXPECT_EQ(p.server_name, "fes.example.com:443");
  EXPECT_TRUE(p.certificate_location.empty());
  EXPECT_FALSE(p.certificate);
  ASSERT_TRUE(p.check);
  EXPECT_TRUE(p.check->WantsAllCertificates());
  // An IPv6 address is bracketed to keep its own colons apart from the one before the port.
  // HostOfServerName undoes both: "[::1]:7000" gives "::1" again.
  EXPECT_EQ(Cairn::MakeClientTlsParameters("::1", 7000).server_name, "[::1]:7000");
  EXPECT_EQ(Network::HostOfServerName(Cairn::MakeClientTlsParameters("::1", 7000).server_name), "::1");
}

TEST(ServerCertificateCheck, HostMatching) {
  test_pki::Authority ca("Check CA");
  auto named = cairn_tls_test::LoadPem(ca.IssueServer({"fes.example.com", "*.dc.example.com"}, {"10.1.2.3"}).Bundle());
  auto cnOnly = cairn_tls_test::LoadPem(ca.IssueClient({"cn.example.com", "", ""}).Bundle());
  Cairn::ServerCertificateCheck check;
  struct Case {
    // Borrowed from named and cnOnly, which live until the end of the test.
    const Network::CertificateObject* certificate;
    const char16_t* host;
    // The host is compared only for the server's own certificate, at depth 0. That is why
    // other.example.com is refused at depth 0 but accepted at -1.
    int32_t depth;
    // A failed kind refuses the certificate whatever its depth or name: fes.example.com matches,
    // yet is refused at depth 0 and at depth 1.
    int32_t kind;
    bool accepted;
  } cases[] = {
      {named.get(), u"fes.example.com", 0, Network::kCertificateClean, true},
      {named.get(), u"FES.Example.COM", 0, Network::kCertificateClean, true},
      {named.get(), u"other.example.com", 0, Network::kCertificateClean, false},
      {named.get(), u"a.dc.example.com", 0, Network::kCertificateClean, true},
      {named.get(), u"a.b.dc.example.com", 0, Network::kCertificateClean, false},  // one label only
      {named.get(), u"dc.example.com", 0, Network::kCertificateClean, false},
      {named.get(), u"10.1.2.3", 0, Network::kCertificateClean, true},
      {named.get(), u"10.1.2.4", 0, Network::kCertificateClean, false},
      {named.get(), u"", 0, Network::kCertificateClean, false},
      {named.get(), u"other.example.com", -1, Network::kCertificateClean, true},  // not the server's own
      {named.get(), u"fes.example.com", 0, Network::kCertificateFailed, false},
      {named.get(), u"fes.example.com", 1, Network::kCertificateFailed, false},
      {cnOnly.get(), u"cn.example.com", 0, Network::kCertificateClean, true},  // no DNS names: the common name
      {cnOnly.get(), u"xx.example.com", 0, Network::kCertificateClean, false},
  };
  for (const Case& c : cases) {
    Network::CertificateCheckInfo info;
    info.host = c.host;
    info.depth = c.depth;
    info.kind = c.kind;
    EXPECT_EQ(check.Check(*c.certificate, info), c.accepted)
        << Common::WideToUtf8String(c.host) << " depth " << c.depth << " kind " << c.kind;
  }
}

class ClientTest : public cairn_tls_test::ServiceSuite {
 protected:
  void SetUp() override {
    StartServiceAndTasks("client");
  }

  // Makes a client that identifies itself with the given bundle. A port of 0 selects the fixture's
  // own service, so SetUp must have started it.
  std::shared_ptr<Cairn::Client> MakeClient(const test_pki::ClientFiles& files, uint16_t port = 0) {
    auto certificate = LoadBundle(files);
    // Must come before the certificate is moved into the storage below, since the pointer is null
    // after that.
    const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
    return Cairn::Client::Make({"127.0.0.1", port ? port : service_->port(), Network::MakeDirectConnection()}, info,
                               Cairn::MakeDummyCertificateStorage(std::move(certificate)),
                               cairn_tls_test::TestSettings(), nullptr, tasks_);
  }
};

TEST_F(ClientTest, MigrationSettingsStatisticsAndShutdown) {
  const test_pki::Files& f = pki_->files();
  auto alice = MakeClient(f.user);
  auto bob = MakeClient(f.userOther);

  // The account in the log is the caller's, while dstBrand and dstUser are read from the
  // certificate passed in: userOther yields 12 and bob.
  alice->StartMigration("old", *LoadBundle(f.userOther), "new");
  auto start = service_->Log(RequestType::StartMigration);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].account, "e:12#alice");
  EXPECT_EQ(start[0].Field("srcSubaccount"), "old");
  EXPECT_EQ(start[0].Field("dstBrand"), "12");
  EXPECT_EQ(start[0].Field("dstUser"), "bob");
  EXPECT_EQ(start[0].Field("dstSubaccount"), "new");

  // The mirror image: bob, the destination, makes the call, and the source brand and user come
  // from alice's certificate.
  bob->FinishMigration(*LoadBundle(f.user), "old", "new");
  auto finish = service_->Log(RequestType::FinishMigration);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].Field("srcBrand"), "12");
  EXPECT_EQ(finish[0].Field("srcUser"), "alice");
  // A failed request is thrown, converted: nothing left to finish.
  EXPECT_EQ(Thrown([&] { bob->FinishMigration(*LoadBundle(f.user), "old", "new"); }).Code(), 0x40011);

  // A certificate without a brand names no destination.
  Common::Error e = Thrown([&] { alice->StartMigration("old", *LoadBundle(f.consumer), "new"); });
  EXPECT_EQ(e.Code(), Cairn::kErrorInvalidArgument);
  EXPECT_EQ(e.Message(), u"Destination brand must be nonempty.");
  e = Thrown([&] { bob->FinishMigration(*LoadBundle(f.consumer), "old", "new"); });
  EXPECT_EQ(e.Message(), u"Source brand must be nonempty.");

  // Kept in a variable because reading the statistics resets them; a second call could not supply
  // the other fields.
  Cairn::Statistics s = alice->GetStatistics();
  EXPECT_EQ(s.connectionsEstablished, 1u);
  // Counts are kept per client: bob's successful finish is not included, and alice's refused call
  // with the consumer certificate added no success.
  EXPECT_EQ(s.shortRequestsSucceeded, 1u);
  EXPECT_EQ(alice->GetStatistics().shortRequestsSucceeded, 0u);  // taken
  EXPECT_EQ(alice->GetRetryingRequestCount(), 0u);

  // SetSettings takes a whole Settings object, so the current one is copied and a single field
  // changed, which leaves the others as they were.
  Cairn::Settings changed = alice->GetSettings();
  changed.maxRetries = 0;
  alice->SetSettings(changed);
  EXPECT_EQ(alice->GetSettings().maxRetries, 0u);

  const Common::Error reason = Common::MakeErrorA(LOCATION_HERE, 0x4000F, "The operation was canceled.");
  alice->Shutdown(reason);
  // Requests made after Shutdown throw the reason given to it. This comes last because alice can
  // make no further requests.
  EXPECT_EQ(Thrown([&] { alice->StartMigration("old", *LoadBundle(f.userOther), "new"); }).Code(), 0x4000F);
}

TEST_F(ClientTest, ServerOfAnUntrustedAuthorityIsRefused) {
  auto service = cairn_tls_test::StartUntrustedService(*pki_);
  auto client = MakeClient(pki_->files().user, service->port());
  EXPECT_TRUE(Thrown([&] { client->StartMigration("old", *LoadBundle(pki_->files().userOther), "new"); }).Failed());
  // The refusal comes before any request is sent, so the service has logged no migration.
  EXPECT_TRUE(service->Log(RequestType::StartMigration).empty());
  // A lower bound only, as a request that is tried again can fail to connect more than once.
  EXPECT_GT(client->GetStatistics().connectionsFailed, 0u);
  // The client goes first, so that it is not left running against a stopped service.
  client.reset();
  service->Stop();
}

}  // namespace
