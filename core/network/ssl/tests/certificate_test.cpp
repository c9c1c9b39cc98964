#include <ctime>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/network/ssl/certificate.h"
#include "core/network/ssl/certificate_impl.h"
#include "core/network/ssl/ssl_error.h"
#include "core/network/ssl/tests/test_support.h"
#include "core/common/text.h"
#include "core/network/ssl/uri.h"

namespace Network {
namespace {

using testing::TestPki;

std::vector<uint8_t> CertificateDer(const std::string& name) {
  return testing::ReadBytes(TestPki::Get().Path(name + ".der"));
}

class Certificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const TestPki& pki = TestPki::Get();
    for (const char* name : {"alice", "ca", "expired"}) {
      testing::RunCommand("openssl x509 -outform DER -in '" + pki.Path(std::string(name) + ".pem") + "' -out '" +
                          pki.Path(std::string(name) + ".der") + "'");
    }
    testing::RunCommand("openssl pkey -outform DER -in '" + pki.Path("alice.key") + "' -out '" +
                        pki.Path("alice.key.der") + "'");
  }
  std::unique_ptr<CertificateObject> Alice() {
    std::unique_ptr<KeyData> key = MakeKeyData(testing::ReadBytes(TestPki::Get().Path("alice.key.der")), 6);
    return MakeCertificateObject(CertificateDer("alice"), *key);
  }
};

TEST_F(Certificates, MadeFromDerWithItsKey) {
  std::unique_ptr<CertificateObject> alice = Alice();
  EXPECT_EQ(alice->GetSubject(), u"/CN=alice");
  EXPECT_EQ(alice->GetName(), u"/CN=alice");
  EXPECT_EQ(alice->GetIssuer(), u"/CN=Test ca");
  EXPECT_TRUE(alice->IsValid());
  EXPECT_FALSE(alice->IsSelfSigned());
  EXPECT_TRUE(alice->HasPrivateKey());

  std::vector<uint8_t> hash;
  alice->GetHash(hash);
  ASSERT_EQ(hash.size(), 20u);
  char hex[41];
  BytesToHexUpper(hash.data(), hash.size(), hex);
  EXPECT_EQ(hex, TestPki::Get().Thumbprint("alice.pem"));

  std::vector<uint8_t> der = {1, 2, 3};
  alice->GetCertificate(der, kCertificateDer);
  EXPECT_EQ(der, CertificateDer("alice"));

  std::unique_ptr<KeyData> key = alice->GetPrivateKey();
  EXPECT_EQ(key->GetType(), 6u);
  std::vector<uint8_t> record;
  key->GetSerialized(record);
  EXPECT_EQ(record[0], 6);
  EXPECT_EQ(record.size(), testing::ReadBytes(TestPki::Get().Path("alice.key.der")).size() + 4);

  std::vector<CertificateExtension> extensions;
  EXPECT_TRUE(alice->GetExtensions(extensions));
  bool usage = false;
  for (const CertificateExtension& extension : extensions) usage |= extension.name == "extendedKeyUsage";
  EXPECT_TRUE(usage);
}

TEST_F(Certificates, PemFormHoldsCertificateThenPlainKey) {
  std::vector<uint8_t> pem;
  Alice()->GetCertificate(pem, kCertificatePem);
  const std::string text(pem.begin(), pem.end());
  const size_t certificate = text.find("-----BEGIN CERTIFICATE-----");
  const size_t key = text.find("-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(certificate, 0u);
  EXPECT_NE(key, std::string::npos);
  EXPECT_GT(key, certificate);
  // The openssl tool reads the same certificate back.
  const std::string path = TestPki::Get().Path("roundtrip.pem");
  testing::WriteText(path, text);
  EXPECT_EQ(TestPki::Get().Thumbprint("roundtrip.pem"), TestPki::Get().Thumbprint("alice.pem"));
  try {
    Alice()->GetCertificate(pem, 2);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kSerializeCertificate);
  }
}

TEST_F(Certificates, ErrorsOfKeylessAndLocationlessObjects) {
  const struct {
    void (*call)(const CertificateObject&);
    int32_t code;
  } cases[] = {
      {[](const CertificateObject& c) { c.GetPrivateKey(); }, ssl_error::kNoPrivateKey},
      {[](const CertificateObject& c) { c.Path(); }, ssl_error::kLocation},
  };
  X509Ptr copy(CertificateFromDer(CertificateDer("ca").data(), CertificateDer("ca").size()));
  CertificateObjectImpl ca(std::move(copy), nullptr, 0, {}, nullptr);
  EXPECT_TRUE(ca.IsSelfSigned());
  EXPECT_FALSE(ca.HasPrivateKey());
  for (const auto& c : cases) {
    try {
      c.call(ca);
      ADD_FAILURE();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
  }
}

TEST_F(Certificates, BadDerIsAnErrorEvenWithoutQueuedErrors) {
  ERR_clear_error();
  std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01};
  std::unique_ptr<KeyData> key = MakeKeyData({1, 2, 3}, 6);
  try {
    MakeCertificateObject(garbage, *key);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kOpenSsl);
  }
  // A certificate never comes without the key it was given.
  try {
    MakeCertificateObject(CertificateDer("alice"), *key);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kOpenSsl);
    EXPECT_NE(error.Message().find(u"failed restore private key"), std::u16string::npos);
  }
  EXPECT_EQ(MakeKeyData({}, 6), nullptr);
}

TEST_F(Certificates, CloneDropsVerificationStateAndChain) {
  X509Ptr leaf(CertificateFromDer(CertificateDer("alice").data(), CertificateDer("alice").size()));
  CertificateObjectImpl peer(std::move(leaf), nullptr, X509_V_ERR_CERT_HAS_EXPIRED, {}, MakeUri(u"file:///x.pem"));
  peer.AddChainCertificate(CertificateDer("ca"));
  EXPECT_FALSE(peer.IsValid());
  EXPECT_TRUE(peer.IsTimeInvalid());
  std::unique_ptr<CertificateIterator> chain = peer.GetChainOfTrust();
  ASSERT_TRUE(chain->HasCurrent());
  EXPECT_EQ(chain->Current()->GetSubject(), u"/CN=Test ca");
  EXPECT_TRUE(chain->Current()->IsValid());
  chain->Next();
  EXPECT_FALSE(chain->HasCurrent());
  EXPECT_EQ(chain->Current(), nullptr);

  std::unique_ptr<CertificateObject> clone = peer.Clone();
  EXPECT_TRUE(clone->IsValid());
  EXPECT_FALSE(clone->GetChainOfTrust()->HasCurrent());
  EXPECT_EQ(clone->Path(), u"file:///x.pem#" + Common::Utf8StringToWide(TestPki::Get().Thumbprint("alice.pem")));
  EXPECT_THROW(peer.AddChainCertificate({1, 2, 3}), Common::Error);
}

TEST_F(Certificates, ValidityIsUtcMilliseconds) {
  X509Ptr x509(CertificateFromDer(CertificateDer("expired").data(), CertificateDer("expired").size()));
  CertificateObjectImpl expired(std::move(x509), nullptr, 0, {}, nullptr);
  int64_t not_before = 0;
  int64_t not_after = 0;
  expired.GetValidity(not_before, not_after);
  EXPECT_EQ(not_before, 1577836800000);  // 2020-01-01T00:00:00Z
  EXPECT_EQ(not_after, 1580515200000);   // 2020-02-01T00:00:00Z
}

int64_t TimegmMs(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<int64_t>(timegm(&fields)) * 1000;
}

TEST(ConvertTime, CountsFromTheEpochInUtc) {
  const struct {
    int type;
    const char* text;
    int64_t expected;  // INT64_MIN: malformed
  } cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", TimegmMs(2049, 12, 31, 23, 59, 59)},
      {V_ASN1_UTCTIME, "500101000000Z", TimegmMs(1950, 1, 1, 0, 0, 0)},
      {V_ASN1_UTCTIME, "1301011200Z", TimegmMs(2013, 1, 1, 12, 0, 0)},
      {V_ASN1_UTCTIME, "000229000000Z", TimegmMs(2000, 2, 29, 0, 0, 0)},
      {V_ASN1_GENERALIZEDTIME, "20240229235959Z", TimegmMs(2024, 2, 29, 23, 59, 59)},
      {V_ASN1_GENERALIZEDTIME, "19691231235959Z", -1000},
      {V_ASN1_GENERALIZEDTIME, "210003010000Z", TimegmMs(2100, 3, 1, 0, 0, 0)},
      {V_ASN1_UTCTIME, "1313011200Z", INT64_MIN},
      {V_ASN1_GENERALIZEDTIME, "21000229000000Z", INT64_MIN},  // 2100 is no leap year
      {V_ASN1_UTCTIME, "230431000000Z", INT64_MIN},
      {V_ASN1_UTCTIME, "230101240000Z", INT64_MIN},
      {V_ASN1_UTCTIME, "230101006000Z", INT64_MIN},
      {V_ASN1_UTCTIME, "230101000060Z", INT64_MIN},
      {V_ASN1_UTCTIME, "2301010000", TimegmMs(2023, 1, 1, 0, 0, 0)},
      {V_ASN1_UTCTIME, "23010100Z", INT64_MIN},
      {V_ASN1_UTCTIME, "2301x10000Z", INT64_MIN},
      {V_ASN1_OCTET_STRING, "230101000000Z", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASN1_STRING* time = ASN1_STRING_type_new(c.type);
    ASN1_STRING_set(time, c.text, -1);
    if (c.expected == INT64_MIN) {
      try {
        ConvertTime(time);
        ADD_FAILURE();
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), ssl_error::kNetwork);
      }
    } else {
      EXPECT_EQ(ConvertTime(time), c.expected);
    }
    ASN1_STRING_free(time);
  }
}

TEST(CommonName, FirstCnUpToCommaOrSlash) {
  const struct {
    const char16_t* subject;
    bool found;
    const char16_t* value;
  } cases[] = {
      {u"/O=Org/CN=12#alice/emailAddress=a@b", true, u"12#alice"},
      {u"CN=Web access client, O=Org", true, u"Web access client"},
      {u"/CN=alice", true, u"alice"},
      {u"/O=Org", false, u""},
  };
  for (const auto& c : cases) {
    std::u16string value;
    EXPECT_EQ(ExtractCommonName(c.subject, value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(LocationError, CarriesThePath) {
  Common::Error error = MakeLocationError(LOCATION_HERE, 0x303F3, u"The certificate cannot be found.", u"C:/x.pem");
  const Common::ErrorNode* node = error.Head();
  EXPECT_EQ(error.Message(), u"The certificate cannot be found.");
  EXPECT_EQ(std::u16string(node->type->GetWideString(node, "path")), u"C:/x.pem");
  EXPECT_STREQ(node->type->GetNames(node), "path,$module");
  Common::ErrorNode* copy = node->type->Clone(node);
  EXPECT_EQ(std::u16string(copy->type->GetWideString(copy, "path")), u"C:/x.pem");
  copy->type->Free(copy);
}

}  // namespace
}  // namespace Network
