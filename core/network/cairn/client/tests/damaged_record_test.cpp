// The client through a link that damages one byte of the service's stream:
// the damaged connection is lost, nothing else is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/connection.h"
#include "testing/support/damaging_relay.h"

namespace {

using storage_service::RequestType;
using test_support::DamagingRelay;

std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t x = seed;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

class DamagedRecord : public cairn_tls_test::ServiceSuite {
 protected:
  void SetUp() override {
    StartServiceAndTasks("damaged");
  }

  std::shared_ptr<Cairn::Client> MakeClient(uint16_t port) {
    auto certificate = cairn_tls_test::LoadBundle(pki_->files().user);
    const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
    Cairn::Settings settings = cairn_tls_test::TestSettings();
    // Written data is kept until the service confirms it, so a broken
    // stream is resent.
    settings.appendBufferLimit = 1 << 20;
    settings.flushPeriodMs = 600000;
    return Cairn::Client::Make({"127.0.0.1", port, Network::MakeDirectConnection()}, info,
                               Cairn::MakeDummyCertificateStorage(std::move(certificate)), settings, nullptr, tasks_);
  }

  // Creates the file and writes data into it, through the client's own
  // connections; the error of the first step that failed.
  static Common::Error Upload(Cairn::Client& client, const std::u16string& name, const std::string& data) {
    std::unique_ptr<rio_dir> root = client.OpenRootDir();
    std::unique_ptr<rio_file> file(root->CreateIO(name.c_str(), false, nullptr));
    if (!file) return root->TakeError();
    uint64_t count = 0;
    for (size_t at = 0; at < data.size() && !file->HasError(); at += 65536) {
      file->Write(data.data() + at, std::min<size_t>(65536, data.size() - at), count);
    }
    file->Flush();
    return file->TakeError();
  }

  // The file as the service holds it, read over a link without damage.
  std::string Download(const std::u16string& name) {
    auto client = MakeClient(service_->port());
    std::unique_ptr<rio_dir> root = client->OpenRootDir();
    std::unique_ptr<ri_file> file(root->OpenI(name.c_str(), false));
    if (!file) return "open failed: " + Common::ErrorToText(root->TakeError());
    std::string data(file->Size() + 1, '\0');
    uint64_t count = 0;
    file->Read(data.data(), data.size(), count);
    data.resize(count);
    return data;
  }
};

// One byte flipped in the first connection's stream, in the handshake or in
// a record after it, or that connection cut before its first answer: the
// upload completes with the file's bytes, and every later connection says
// hello and carries requests.
TEST_F(DamagedRecord, CostsItsOwnConnectionOnly) {
  const std::string data = Pattern(3 << 20, 7);
  // Where the records of a first connection lie, from one without damage.
  std::string clean;
  {
    DamagingRelay relay(service_->port(), {});
    ASSERT_NE(relay.Port(), 0);
    auto client = MakeClient(relay.Port());
    ASSERT_FALSE(Upload(*client, u"box/clean.bxa", data).Failed());
    ASSERT_FALSE(relay.Connections().empty());
    clean = relay.Connections()[0].fromService;
  }
  const test_support::TlsServerLayout layout = test_support::ParseTlsServerStream(clean);
  ASSERT_GT(layout.certificateLength, 100u);
  ASSERT_GE(layout.applicationRecords.size(), 3u);
  const auto& first = layout.applicationRecords.front();
  const auto& later = layout.applicationRecords[2];
  const struct {
    const char* what;
    uint64_t offset;
    bool inHandshake;
    bool cut = false;  // the link ends there instead
  } cases[] = {
      // What a service that speaks no TLS would answer.
      {"the first record's major version", 1, true},
      // What a service that refuses TLS 1.2 would answer.
      {"the version of the server's hello", 9, true},
      // What a certificate that fails verification would look like.
      {"early in the certificate", layout.certificate + layout.certificateLength / 4, true},
      {"late in the certificate", layout.certificate + layout.certificateLength * 3 / 4, true},
      {"inside the first application record", first.first + first.second / 2, false},
      {"inside a later application record", later.first + later.second / 2, false},
      // What a gateway that does not know the hello would do.
      {"cut where the first application record begins", first.first - 5, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"box/f" + std::u16string(1, static_cast<char16_t>(u'a' + n++)) + u".bxa";
    service_->ClearLog();
    DamagingRelay relay(service_->port(), {{0, c.offset, 0x01, c.cut}});
    auto client = MakeClient(relay.Port());
    const Common::Error error = Upload(*client, name, data);
    EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
    const std::vector<DamagingRelay::Traffic> connections = relay.Connections();
    client.reset();
    if (error.Failed() || connections.size() < 2) continue;
    EXPECT_TRUE(connections[0].damaged);
    // Each connection that passed its TLS handshake said hello, and the
    // file's data went over the later ones.
    const size_t handshakes = service_->Log(RequestType::Handshake).size();
    // (Whether the service logs the hello of a connection cut under its
    // answer is a race.)
    if (c.cut) {
      EXPECT_GE(handshakes, connections.size() - 1);
    } else {
      EXPECT_EQ(handshakes, connections.size() - (c.inHandshake ? 1 : 0));
    }
    uint64_t sentLater = 0;
    for (size_t i = 1; i < connections.size(); ++i) sentLater += connections[i].toService;
    EXPECT_GT(sentLater, data.size());
    EXPECT_TRUE(Download(name) == data);
  }
}

// A server whose certificate fails verification fails the second handshake
// as well: then the failure is final, and nothing else is tried.
TEST_F(DamagedRecord, AServerThatFailsEveryHandshakeEndsAfterTheSecond) {
  auto untrusted = cairn_tls_test::StartUntrustedService(*pki_);
  {
    DamagingRelay relay(untrusted->port(), {});
    auto client = MakeClient(relay.Port());
    const Common::Error error = Upload(*client, u"box/a.bxa", "data");
    EXPECT_FALSE(error.FindCode(Cairn::kErrorServerNotVerified).Empty()) << Common::ErrorToText(error);
    EXPECT_EQ(relay.Connections().size(), 2u);
  }
  EXPECT_TRUE(untrusted->Log(RequestType::Handshake).empty());
  untrusted->Stop();
}

}  // namespace
