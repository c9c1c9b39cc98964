// The TLS client against openssl s_server as an independent peer.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "core/common/text.h"
#include "core/network/ssl/cert_store.h"
#include "core/network/ssl/ssl_socket.h"
#include "core/network/ssl/tests/test_support.h"
#include "core/network/ssl/uri.h"
#include "testing/support/answering_peer.h"
#include "testing/support/scoped_env.h"

namespace Network {
namespace {

using testing::FdStream;
using testing::TestPki;

std::u16string Wide(const std::string& text) { return Common::Utf8StringToWide(text); }

// Records what the TLS layer hands over; refuses when told to.
class RecordingCheck : public CheckCertificateCallback {
 public:
  explicit RecordingCheck(bool wants_all, bool accept = true) : wants_all_(wants_all), accept_(accept) {}
  bool Check(const CertificateObject& certificate, const CertificateCheckInfo& info) override {
    std::lock_guard lock(lock_);
    seen_.push_back({certificate.GetSubject(), info});
    return accept_;
  }
  bool WantsAllCertificates() override { return wants_all_; }

  struct Seen {
    std::u16string subject;
    CertificateCheckInfo info;
  };
  std::vector<Seen> seen_;

 private:
  std::mutex lock_;
  bool wants_all_;
  bool accept_;
};

class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::OpenSslServer();
    // The system's trusted certificates are the test CA only.
    ::setenv("SSL_CERT_FILE", TestPki::Get().Path("ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", TestPki::Get().Dir().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  // A client of the storage service's kind: its own certificate, the
  // server verified.
  static CertificatePolicy ClientPolicy(const std::string& client, const std::string& server_name) {
    CertificatePolicy policy;
    policy.mode = 3;
    policy.cipher_mode = 3;
    policy.server_name = server_name;
    policy.certificate_location = Wide("file://" + TestPki::Get().Path(client));
    return policy;
  }

  static std::unique_ptr<SSLClient> Connect(const CertificatePolicy& policy, const std::string& host = "") {
    return CreateSSLClient(policy, FdStream::Connect(server_->Port(), host));
  }

  static Common::Error Refusal(const CertificatePolicy& policy, const std::string& host = "") {
    try {
      Connect(policy, host);
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  }

  static testing::OpenSslServer* server_;
};

testing::OpenSslServer* TlsClient::server_ = nullptr;

void ExpectEcho(StreamSocket& tls) {
  ASSERT_TRUE(tls.Send("hel", 3, nullptr, 0, "lo\n", 3));
  char first[4];
  char second[2];
  ASSERT_EQ(tls.Receive(first, 4, second, 2, false), 6u);
  EXPECT_EQ(std::string(first, 4) + std::string(second, 2), "olleh\n");
}

TEST_F(TlsClient, HandshakeWithClientCertificateThenData) {
  auto check = std::make_shared<RecordingCheck>(true);
  CertificatePolicy policy = ClientPolicy("alice_bundle.pem", "localhost:443");
  policy.check = check;
  std::unique_ptr<SSLClient> tls = Connect(policy);
  ExpectEcho(*tls);

  // Every certificate of the chain, the server's own at depth 0.
  ASSERT_EQ(check->seen_.size(), 2u);
  EXPECT_EQ(check->seen_[0].subject, u"/CN=Test ca");
  EXPECT_EQ(check->seen_[0].info.depth, -1);
  EXPECT_EQ(check->seen_[1].subject, u"/CN=localhost");
  for (const auto& seen : check->seen_) {
    EXPECT_EQ(seen.info.host, u"localhost");
    EXPECT_EQ(seen.info.kind, kCertificateClean);
    EXPECT_EQ(seen.info.error, -1);
  }
  EXPECT_EQ(check->seen_[1].info.depth, 0);
}

// A short first part is sent together with the second (one record); the
// peer sees the bytes in order either way.
TEST_F(TlsClient, ShortFirstPartGoesWithTheSecond) {
  std::unique_ptr<SSLClient> tls = Connect(ClientPolicy("alice_bundle.pem", "localhost:443"));
  const std::string line = std::string(3000, 'x') + "yz\n";
  ASSERT_TRUE(tls->Send("abcd", 4, line.data(), static_cast<uint32_t>(line.size()), "", 0));
  std::string back(line.size() + 4, '\0');
  ASSERT_EQ(tls->Receive(back.data(), static_cast<uint32_t>(back.size()), nullptr, 0, false), back.size());
  EXPECT_EQ(back, "zy" + std::string(3000, 'x') + "dcba\n");
  ExpectEcho(*tls);
}

TEST_F(TlsClient, ClientCertificatesFromObjectsAndFiles) {
  // An object with its key, as the storage client passes it.
  const std::string bundle = TestPki::Get().Path("web.pem");
  testing::WriteText(TestPki::Get().Path("web_bundle.pem"),
                     testing::ReadText(bundle) + testing::ReadText(TestPki::Get().Path("web.key")));
  std::unique_ptr<Uri> location = MakeUri(Wide(TestPki::Get().Path("web_bundle.pem")));
  CertificatePolicy policy = ClientPolicy("", "localhost:443");
  policy.certificate_location.clear();
  policy.certificate = OpenCertificateObject(location.get());
  ExpectEcho(*Connect(policy));

  // A PFX file (empty password) by location.
  ExpectEcho(*Connect(ClientPolicy("alice.pfx", "localhost:443")));
}

TEST_F(TlsClient, AddressLiteralsAreMatchedAsAddresses) {
  for (const char* name : {"127.0.0.1:443", "[::1]:443"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<SSLClient> tls = Connect(ClientPolicy("alice_bundle.pem", name));
    ExpectEcho(*tls);
  }
  // The name may come from the stream alone.
  ExpectEcho(*Connect(ClientPolicy("alice_bundle.pem", ""), "localhost"));
}

TEST_F(TlsClient, ServerIsRefusedOnWrongNameOrUntrustedChain) {
  const struct {
    const char* server_name;
    const char* trusted;  // SSL_CERT_FILE for this case
    int error;
    int depth;
  } cases[] = {
      {"wronghost:443", nullptr, X509_V_ERR_HOSTNAME_MISMATCH, 0},
      {"10.1.2.3:443", nullptr, X509_V_ERR_IP_ADDRESS_MISMATCH, 0},
      // The server sends its CA along, which nobody here trusts.
      {"localhost:443", "ca2.pem", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name);
    std::optional<test_support::ScopedEnv> cert_file, cert_dir;
    if (c.trusted) {
      cert_file.emplace("SSL_CERT_FILE", TestPki::Get().Path(c.trusted).c_str());
      cert_dir.emplace("SSL_CERT_DIR", "/nonexistent");
    }
    auto check = std::make_shared<RecordingCheck>(false);
    CertificatePolicy policy = ClientPolicy("alice_bundle.pem", c.server_name);
    policy.check = check;
    Common::Error error = Refusal(policy);
    cert_file.reset();
    cert_dir.reset();
    const std::vector<Common::Error> chain = testing::ChainOf(error);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain.front().Code(), ssl_error::kOpenSsl);
    EXPECT_EQ(chain.back().Message(), u"SSL connection has failed.");
    // The user saw the failing certificate, and could not accept it.
    ASSERT_FALSE(check->seen_.empty());
    EXPECT_EQ(check->seen_[0].info.kind, kCertificateFailed);
    EXPECT_EQ(check->seen_[0].info.error, c.error);
    EXPECT_EQ(check->seen_[0].info.depth, c.depth);
  }
}

// A server that shows its good certificate only to clients that name it
// (SNI): names are sent, address literals are not.
TEST_F(TlsClient, ServerNameIsSentForNamesOnly) {
  testing::OpenSslServer by_name("other", {"-servername", "localhost", "-cert2", TestPki::Get().Path("server.pem"),
                                           "-key2", TestPki::Get().Path("server.key")});
  auto connect = [&](const std::string& server_name) {
    return CreateSSLClient(ClientPolicy("alice_bundle.pem", server_name), FdStream::Connect(by_name.Port()));
  };
  ExpectEcho(*connect("localhost:443"));
  try {
    connect("127.0.0.1:443");
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(testing::ChainOf(error).back().Message(), u"SSL connection has failed.");
  }
}

TEST_F(TlsClient, TrustedCertificatesOfThePolicy) {
  CertificatePolicy policy = ClientPolicy("alice_bundle.pem", "localhost:443");
  policy.trusted_ca_location = Wide("file://" + TestPki::Get().Path("ca.pem"));
  std::unique_ptr<SSLClient> tls;
  {
    const test_support::ScopedEnv cert_file("SSL_CERT_FILE", TestPki::Get().Path("ca2.pem").c_str());
    const test_support::ScopedEnv cert_dir("SSL_CERT_DIR", "/nonexistent");
    tls = Connect(policy);
  }
  ExpectEcho(*tls);

  policy.trusted_ca_location = Wide(TestPki::Get().Path("missing.pem"));
  EXPECT_EQ(Refusal(policy).Code(), ssl_error::kCertificatePolicy);
}

TEST_F(TlsClient, CallbackMayRefuseWhatTheLibraryAccepted) {
  CertificatePolicy policy = ClientPolicy("alice_bundle.pem", "localhost:443");
  policy.check = std::make_shared<RecordingCheck>(true, false);
  EXPECT_EQ(Refusal(policy).Code(), ssl_error::kOpenSsl);
}

// The server's alerts name why it refused the client certificate; the
// storage client's renewal reads library and reason from the chain head.
TEST_F(TlsClient, ServerAlertsReachTheCaller) {
  const struct {
    const char* client;
    int mode;
    uint64_t reason;
  } cases[] = {
      {"revoked", 3, 1044}, {"expired", 3, 1045}, {"other", 3, 1048}, {"", 2, 1040},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    std::string client = c.client;
    if (!client.empty()) {
      testing::WriteText(TestPki::Get().Path(client + "_bundle.pem"),
                         testing::ReadText(TestPki::Get().Path(client + ".pem")) +
                             testing::ReadText(TestPki::Get().Path(client + ".key")));
      client += "_bundle.pem";
    }
    CertificatePolicy policy = ClientPolicy(client, "localhost:443");
    policy.mode = c.mode;
    if (client.empty()) policy.certificate_location.clear();
    Common::Error error = Refusal(policy);
    ASSERT_EQ(error.Code(), ssl_error::kOpenSsl);
    const Common::ErrorNode* head = error.Head();
    const uint64_t packed = head->type->GetNumber(head, "SSLErrorCode");
    EXPECT_EQ(packed >> 24, 20u);
    EXPECT_EQ(packed & 0xFFF, c.reason);
  }
}

TEST_F(TlsClient, PoliciesThatCannotWork) {
  const struct {
    int16_t role;
    int32_t mode;
    int32_t protocol;
    bool certificate;
    int32_t code;
    const char16_t* message;
  } cases[] = {
      {kSslRoleClient, 1, kSslProtocolTls, false, 0x303F3, u"The certificate policy is corrupted."},
      {kSslRoleClient, 1, kSslProtocolTls, true, 0x303F3, u"The required certificate policy is disabled."},
      {kSslRoleServer, 1, kSslProtocolTls, true, 0x303F3, u"The required certificate policy is disabled."},
      {kSslRoleClient, 3, kSslProtocolTls, false, 0x303F3, u"The certificate policy is corrupted."},
      {kSslRoleServer, 2, kSslProtocolTls, false, 0x303F3, u"The certificate policy is corrupted."},
      {kSslRoleClient, 4, kSslProtocolTls, true, 0x303F3, u"The certificate policy is corrupted."},
      {kSslRoleClient, 0, kSslProtocolSsl3, false, 0x30412, u""},
      {kSslRoleClient, 0, 7, false, 0x30412, u""},
  };
  for (const auto& c : cases) {
    CertificatePolicy policy;
    policy.mode = c.mode;
    if (c.certificate) policy.certificate_location = Wide(TestPki::Get().Path("alice_bundle.pem"));
    try {
      SSLSocket socket(policy, std::make_unique<FdStream>(-1, ""), c.role, c.protocol, nullptr);
      ADD_FAILURE() << c.mode;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.code);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
  // Mode 0 needs no certificate at all.
  CertificatePolicy none;
  EXPECT_NO_THROW(SSLSocket(none, std::make_unique<FdStream>(-1, ""), kSslRoleClient, kSslProtocolTls, nullptr));
}

TEST_F(TlsClient, OwnCertificateThatCannotBeHad) {
  const struct {
    std::string location;
    const char16_t* message;
  } cases[] = {
      {TestPki::Get().Path("alice_encrypted.pem"), u"The certificate cannot be found."},  // never asks
      {TestPki::Get().Path("nothing.pem"), u"The certificate cannot be found."},
      {"bad:location", u"The certificate cannot be found."},
      {TestPki::Get().Path("alice.pem"), u"An invalid type of the certificate store is used."},  // no key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    CertificatePolicy policy = ClientPolicy("", "localhost:443");
    policy.certificate_location = Wide(c.location);
    try {
      SSLSocket socket(policy, std::make_unique<FdStream>(-1, ""), kSslRoleClient, kSslProtocolTls, nullptr);
      ADD_FAILURE();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Message(), c.message);
      if (error.Code() == ssl_error::kCertificatePolicy) {
        const Common::ErrorNode* head = error.Head();
        EXPECT_EQ(std::u16string(head->type->GetWideString(head, "path")), Wide(c.location));
      }
    }
  }
}

TEST_F(TlsClient, SerializedFormKeepsNoSecrets) {
  CertificatePolicy policy = ClientPolicy("alice_bundle.pem", "localhost:443");
  std::unique_ptr<SSLClient> tls = Connect(policy);
  std::vector<uint8_t> blob;
  std::unique_ptr<SocketDescriptor> descriptor;
  tls->Detach(blob, descriptor);
  ASSERT_TRUE(descriptor && descriptor->IsValid());

  const std::vector<uint8_t> certificate = [] {
    testing::RunCommand("openssl x509 -outform DER -in '" + TestPki::Get().Path("alice.pem") + "' -out '" +
                        TestPki::Get().Path("alice.der") + "'");
    return testing::ReadBytes(TestPki::Get().Path("alice.der"));
  }();
  const std::u16string location = policy.certificate_location;
  std::vector<uint8_t> expected = {1, 0, 0, 0, 0, 3, 1, 3, 0, 0, 0, 0, 0, 0, 0};
  const uint32_t b = static_cast<uint32_t>(certificate.size());
  expected.insert(expected.end(), {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), 0, 0});
  expected.insert(expected.end(), certificate.begin(), certificate.end());
  expected.insert(expected.end(), {0, 0, 0, 0, kSocketKindInterruptible, 2});
  const uint32_t l = static_cast<uint32_t>(location.size() * 2);
  expected.insert(expected.end(), {static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8), 0, 0});
  for (char16_t c : location) expected.insert(expected.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  EXPECT_EQ(blob, expected);
}

TEST_F(TlsClient, AfterShutdownAndInterruptNothingMoves) {
  std::unique_ptr<SSLClient> tls = Connect(ClientPolicy("alice_bundle.pem", "localhost:443"));
  EXPECT_EQ(tls->GetHostName(), "");
  EXPECT_TRUE(tls->Interrupt());
  char byte;
  EXPECT_EQ(tls->Receive(&byte, 1, nullptr, 0, true), 0u);
  EXPECT_FALSE(tls->Send("x", 1, nullptr, 0, nullptr, 0));
  tls->Shutdown();
  EXPECT_EQ(tls->Receive(&byte, 1, nullptr, 0, true), 0u);
  EXPECT_FALSE(tls->Send("x", 1, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(tls->Send("", 0, nullptr, 0, nullptr, 0));
}

TEST_F(TlsClient, ReconnectRunsANewHandshake) {
  std::unique_ptr<SSLClient> tls = Connect(ClientPolicy("alice_bundle.pem", "localhost:443"));
  ExpectEcho(*tls);
  // The old session ends without a close-notify; s_server then expects a new
  // connection, so a new handshake on this stream fails cleanly.
  EXPECT_THROW(tls->Reconnect(), Common::Error);
  char byte;
  EXPECT_EQ(tls->Receive(&byte, 1, nullptr, 0, true), 0u);
}

// What answers without speaking TLS (an HTTP answer, random bytes) is told
// apart from a TLS peer that refuses the version: a bare protocol-version
// alert, and s_server speaking TLS 1.3 only.
TEST_F(TlsClient, PeersThatDoNotSpeakTlsAreToldApartFromVersionRefusals) {
  std::mt19937 random(34);
  std::string noise(200, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  noise[0] = 0x7E;  // no record type
  const struct {
    const char* what;
    std::string answer;
    bool tls;
  } cases[] = {
      {"HTTP answer", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"random bytes", noise, false},
      {"protocol version alert", std::string("\x15\x03\x03\x00\x02\x02\x46", 7), true},
  };
  const CertificatePolicy policy = ClientPolicy("alice_bundle.pem", "localhost:443");
  auto refusal = [&](int port) {
    try {
      CreateSSLClient(policy, FdStream::Connect(port));
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::AnsweringPeer peer(c.answer);
    ASSERT_NE(peer.Port(), 0);
    const Common::Error error = refusal(peer.Port());
    ASSERT_TRUE(error.Failed());
    EXPECT_EQ(error.Code() == ssl_error::kNotTls, !c.tls) << Common::ErrorToText(error);
    // The library's own records stay below for the log.
    EXPECT_FALSE(error.FindCode(ssl_error::kOpenSsl).Empty());
  }
  testing::OpenSslServer only13("server", {"-tls1_3"});
  const Common::Error refused = refusal(only13.Port());
  ASSERT_TRUE(refused.Failed());
  EXPECT_NE(refused.Code(), ssl_error::kNotTls) << Common::ErrorToText(refused);
  ASSERT_EQ(refused.Code(), ssl_error::kOpenSsl);
  EXPECT_EQ(refused.Head()->type->GetNumber(refused.Head(), "SSLErrorCode") & 0xFFF,
            static_cast<uint64_t>(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION));
}

TEST(ServerName, HostPart) {
  EXPECT_EQ(HostOfServerName("host:443"), "host");
  EXPECT_EQ(HostOfServerName("host"), "host");
  EXPECT_EQ(HostOfServerName("[::1]:443"), "::1");
  EXPECT_EQ(HostOfServerName("::1:443"), "::1");
  EXPECT_EQ(HostOfServerName(""), "");
}

}  // namespace
}  // namespace Network
