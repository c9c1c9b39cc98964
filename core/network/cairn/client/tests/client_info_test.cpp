// The client certificate: PEM loading, the account read from the subject,
// and the accessor that caches and renews the certificate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/text.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client_info.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/cairn/client/tests/trace_capture.h"
#include "core/network/ssl/ssl_error.h"

namespace {

using cairn_tls_test::LoadPem;
using cairn_tls_test::ScriptedStorage;
using cairn_tls_test::TextFile;

std::string Narrow(const std::u16string& s) { return Common::WideToUtf8String(s); }

// One authority, created on first use and shared by the tests here, so the certificates they issue
// have the same issuer.
const test_pki::Authority& Ca() {
  static test_pki::Authority ca("Test CA");
  return ca;
}

// Follows the reasons to the innermost error; an error without a reason comes back itself.
Common::Error Tail(Common::Error e) {
  while (!e.GetReason().Empty()) e = e.GetReason();
  return e;
}

// Returns the error that f throws, or a default one when it throws nothing, so a caller expecting
// a failure must check the result. Exceptions of other types pass through.
Common::Error Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

TEST(LoadCertificate, EitherOrderAndRefusals) {
  const test_pki::Credential alice = Ca().IssueClient(test_pki::EnterpriseUser("12", "alice"));
  const test_pki::Credential bob = Ca().IssueClient(test_pki::EnterpriseUser("12", "bob"));

  // The key and the certificate must be found in either order, with text around and between them
  // ignored.
  for (const std::string& pem : {alice.certPem + alice.keyPem, alice.keyPem + alice.certPem,
                                  "junk before\n" + alice.keyPem + "between\n" + alice.certPem + "after"}) {
    std::unique_ptr<Network::CertificateObject> c = LoadPem(pem);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->HasPrivateKey());
    EXPECT_EQ(Narrow(c->GetSubject()), "/CN=12#alice");
  }

  // An RSA key comes through with its key type.
  const test_pki::Credential rsa = Ca().IssueClient(test_pki::EnterpriseUser("3", "r"), {}, test_pki::KeyKind::Rsa2048);
  EXPECT_EQ(LoadPem(rsa.Bundle())->GetPrivateKey()->GetType(), 1u);

  // code is the innermost error. A certificate without a key has a code of its own, while a
  // missing certificate, a key that doesn't match and empty text share another.
  struct Case {
    const char* what;
    std::string pem;
    int32_t code;
  } cases[] = {
      {"no key", alice.certPem, Network::ssl_error::kNoPrivateKey},
      {"no certificate", alice.keyPem, Network::ssl_error::kUnsupported},
      {"key of another certificate", alice.certPem + bob.keyPem, Network::ssl_error::kUnsupported},
      {"empty", "", Network::ssl_error::kUnsupported},
  };
  for (const Case& c : cases) {
    // The queued OpenSSL errors stand in front of the code, which ends the chain.
    Common::Error e = Thrown([&] { LoadPem(c.pem); });
    ASSERT_TRUE(e.Failed()) << c.what;
    EXPECT_EQ(Tail(e).Code(), c.code) << c.what;
    EXPECT_EQ(e.Code(), Network::ssl_error::kOpenSsl) << c.what;
  }
}

TEST(LoadCertificate, EncryptedKeyFailsWithoutPrompting) {
  const test_pki::Credential alice = Ca().IssueClient(test_pki::EnterpriseUser("12", "alice"));
  const std::string dir = test_pki::MakeTempDir("cairn-enc");
  test_pki::WriteFile(dir + "/key.pem", alice.keyPem);
  // The openssl command-line tool encrypts the key, so the test needs it on the path. The loader
  // is never given the pass phrase.
  const std::string command = "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in '" + dir +
                              "/key.pem' -out '" + dir + "/enc.pem' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string encrypted = cairn_tls_test::ReadText(dir + "/enc.pem");
  // Removed before the next check, which can end the test early.
  std::filesystem::remove_all(dir);
  // Makes sure the key really is encrypted; a plain one would load and leave the refusal untested.
  ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  // The pass-phrase callback refuses: a failure instead of a prompt.
  EXPECT_EQ(Tail(Thrown([&] { LoadPem(alice.certPem + encrypted); })).Code(), Network::ssl_error::kNoPrivateKey);
}

TEST(SubjectValue, Table) {
  // A missing attribute and one with an empty value both give an empty string, so a caller can't
  // tell them apart.
  struct Case {
    std::u16string text;
    std::u16string name;
    std::u16string value;
  } cases[] = {
      {u"/CN=12#alice", u"CN", u"12#alice"},
      {u"/CN=5#u/O=A, B", u"CN", u"5#u/O=A"},  // a later comma ends the value before the slash
      {u"/O=x/CN=a/OU=b", u"CN", u"a"},
      {u"/CN=a", u"O", u""},
      {u"/XCN=tail/CN=real", u"CN", u"tail"},  // the first occurrence wins
      {u"/CN=", u"CN", u""},
      {u"/cn=lower", u"CN", u""},  // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(Cairn::SubjectValue(c.text, c.name), c.value) << Narrow(c.text);
}

// The common name reads as brand#user::subaccount: "12#alice::box7" gives 12, alice and box7.
// Without a '#' the brand stays empty, and the user and subaccount are filled only when the
// unstructured name is present: "carol" with "home" gives both, "alice" alone gives neither.
TEST(ExtractInfoFromCert, Table) {
  // The rows pin the edges of the brand: 9999 passes, while 0, 10000, "x1" and an empty brand
  // before '#' are refused. The fixed name "Web access client" turns on admin mode and leaves the
  // other fields empty, even with an unstructured name.
  struct Case {
    test_pki::ClientSubject subject;
    bool refused;
    // Not compared for refused rows, which leave the loop after the error check.
    std::string brand, user, subaccount, email;
    bool admin;
  } cases[] = {
      {{"12#alice::box7", "", ""}, false, "12", "alice", "box7", "", false},
      {{"12#alice", "", "a@example.com"}, false, "12", "alice", "", "a@example.com", false},
      {{"alice", "", ""}, false, "", "", "", "", false},
      {{"7#bob::", "", ""}, false, "7", "bob", "", "", false},
      {{"7#::box", "", ""}, false, "7", "", "box", "", false},
      {{"9999#u", "", ""}, false, "9999", "u", "", "", false},
      {{"carol", "home", ""}, false, "", "carol", "home", "", false},
      {{"Web access client", "", ""}, false, "", "", "", "", true},
      {{"Web access client", "home", ""}, false, "", "", "", "", true},
      {{"0#alice", "", ""}, true, "", "", "", "", false},
      {{"10000#alice", "", ""}, true, "", "", "", "", false},
      {{"x1#alice", "", ""}, true, "", "", "", "", false},
      {{"#alice", "", ""}, true, "", "", "", "", false},
      {{"", "home", ""}, true, "", "", "", "", false},  // no common name
  };
  for (const Case& c : cases) {
    const test_pki::Credential credential = Ca().IssueClient(c.subject);
    std::unique_ptr<Network::CertificateObject> certificate = LoadPem(credential.Bundle());
    const std::string what = c.subject.commonName + "/" + c.subject.unstructuredName;
    if (c.refused) {
      Common::Error e = Thrown([&] { Cairn::ExtractInfoFromCert(*certificate); });
      EXPECT_EQ(e.Code(), 0x4000E) << what;
      EXPECT_EQ(e.Message(), u"The operation is not supported.") << what;
      continue;
    }
    const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
    EXPECT_EQ(Narrow(info.brand), c.brand) << what;
    EXPECT_EQ(Narrow(info.user), c.user) << what;
    EXPECT_EQ(Narrow(info.subaccount), c.subaccount) << what;
    EXPECT_EQ(Narrow(info.email), c.email) << what;
    EXPECT_EQ(info.adminMode, c.admin) << what;
  }
}

TEST(ExtractInfoFromCert, TraceLines) {
  // Must exist before the extraction below, whose trace lines it collects.
  cairn_test::TraceCapture trace;
  const test_pki::Credential credential = Ca().IssueClient({"12#alice::box", "", "a@b.c"});
  Cairn::ExtractInfoFromCert(*LoadPem(credential.Bundle()));
  for (const char* line : {"Subject = '/CN=12#alice::box/emailAddress=a@b.c'", "CommonName = '12#alice::box'",
                           "UnstructuredName = ''", "Email = 'a@b.c'", "Brand = '12'", "User = 'alice'",
                           "Subaccount = 'box'", "AdminMode = 'false'"}) {
    EXPECT_TRUE(trace.Has(line)) << line;
  }
  // The private key never reaches a trace line.
  for (const std::string& line : trace.Take()) EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;
}

// Puts an accessor over a scripted storage that starts with certificates for a, b and a, so that a
// renewed certificate can be told from the one before by its subject.
class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string a = Ca().IssueClient(test_pki::EnterpriseUser("12", "a")).Bundle();
    const std::string b = Ca().IssueClient(test_pki::EnterpriseUser("12", "b")).Bundle();
    auto storage = std::make_unique<ScriptedStorage>(std::vector<std::string>{a, b, a});
    // The accessor takes ownership; this plain pointer stays for counting calls and setting
    // failures, and is valid only as long as accessor_ lives.
    storage_ = storage.get();
    accessor_ = std::make_unique<Cairn::CertStorageAccessor>(std::move(storage));
  }
  // The code is just a label by which a test recognises the cause in an error chain.
  Common::Error Failure(int32_t code) { return Common::MakeErrorA(LOCATION_HERE, code, "refused"); }

  ScriptedStorage* storage_ = nullptr;
  std::unique_ptr<Cairn::CertStorageAccessor> accessor_;
};

// Walks one accessor through its states: cached, renewed, renewed for another reason, and refused
// again without a confirmation. Each step depends on the one before it.
TEST_F(AccessorTest, CachesAndRenews) {
  auto first = accessor_->Get();
  EXPECT_EQ(accessor_->Get(), first);
  // The second Get was served from the cache, without asking the storage.
  EXPECT_EQ(storage_->gets.load(), 1);

  // A certificate that is no longer current: nothing happens.
  accessor_->Renew(nullptr, Cairn::RenewReason::CertificateExpired, Failure(1));
  EXPECT_TRUE(storage_->renewals.empty());

  accessor_->Renew(first, Cairn::RenewReason::CertificateExpired, Failure(1));
  auto second = accessor_->Get();
  EXPECT_NE(second, first);
  EXPECT_EQ(Narrow(second->GetSubject()), "/CN=12#b");
  // The same refusal from a second connection with the old certificate.
  accessor_->Renew(first, Cairn::RenewReason::CertificateExpired, Failure(1));
  // first is no longer the current certificate, so the late refusal is ignored and the renewal
  // already made serves both connections.
  EXPECT_EQ(storage_->renewals.size(), 1u);

  // A refusal for another reason is always tried.
  accessor_->Renew(second, Cairn::RenewReason::UnknownCa, Failure(2));
  auto third = accessor_->Get();
  EXPECT_EQ(storage_->renewals.size(), 2u);

  // The renewed certificate refused again for the same reason before any
  // confirmation.
  Common::Error again = Thrown([&] { accessor_->Renew(third, Cairn::RenewReason::UnknownCa, Failure(3)); });
  EXPECT_EQ(again.Code(), Cairn::kErrorRenewedRejected);
  EXPECT_EQ(again.Message(), u"Server rejects renewed certificate");
  // The server's refusal, passed in as code 3, is kept as the reason under the accessor's own
  // error.
  EXPECT_EQ(again.GetReason().Code(), 3);
  // The certificate was dropped and the flag reset: the next refusal renews.
  auto fourth = accessor_->Get();
  EXPECT_NE(fourth, third);
  accessor_->Renew(fourth, Cairn::RenewReason::UnknownCa, Failure(4));
  // Two renewals before and this one make three: the rejected attempt in between never reached the
  // storage.
  EXPECT_EQ(storage_->renewals.size(), 3u);
}

// A renewal stays pending for its reason until Confirm is called with the current certificate and
// that same reason. Only then does a repeated refusal lead to another renewal instead of
// kErrorRenewedRejected.
TEST_F(AccessorTest, ConfirmationAllowsTheSameReasonAgain) {
  auto first = accessor_->Get();
  accessor_->Renew(first, Cairn::RenewReason::CertificateQuotaExceeded, Failure(1));
  auto second = accessor_->Get();
  // Confirming another reason or an old certificate changes nothing.
  accessor_->Confirm(second, Cairn::RenewReason::UnknownCa);
  accessor_->Confirm(first, Cairn::RenewReason::CertificateQuotaExceeded);
  EXPECT_EQ(Thrown([&] { accessor_->Renew(second, Cairn::RenewReason::CertificateQuotaExceeded, Failure(2)); }).Code(),
            Cairn::kErrorRenewedRejected);

  auto third = accessor_->Get();
  accessor_->Renew(third, Cairn::RenewReason::CertificateQuotaExceeded, Failure(3));
  auto fourth = accessor_->Get();
  accessor_->Confirm(fourth, Cairn::RenewReason::CertificateQuotaExceeded);
  accessor_->Renew(fourth, Cairn::RenewReason::CertificateQuotaExceeded, Failure(4));
  // The first, third and fourth certificates were each renewed once; the refusal of the second was
  // rejected without asking the storage.
  EXPECT_EQ(storage_->renewals.size(), 3u);
}

TEST_F(AccessorTest, StorageFailures) {
  // The storage's error must arrive as the reason of the accessor's own error, which says which
  // step failed.
  storage_->failGet = Failure(0x4000E);
  Common::Error e = Thrown([&] { accessor_->Get(); });
  EXPECT_EQ(e.Code(), Cairn::kErrorNoCertificate);
  EXPECT_EQ(e.Message(), u"Failed to get certificate");
  EXPECT_EQ(e.GetReason().Code(), 0x4000E);
  storage_->failGet = Common::Error();

  // A failed Get isn't remembered: once the storage works, the next call succeeds.
  auto current = accessor_->Get();
  storage_->failRenew = Failure(0x4000E);
  e = Thrown([&] { accessor_->Renew(current, Cairn::RenewReason::UnknownCa, Failure(9)); });
  EXPECT_EQ(e.Code(), Cairn::kErrorRenewFailed);
  EXPECT_EQ(e.Message(), u"Failed to renew certificate, reason is \"server doesn't trust our certificate (unknown ca)\"");
  // The reason is the storage's failure, not the server's refusal with code 9 that started the
  // renewal.
  EXPECT_EQ(e.GetReason().Code(), 0x4000E);
  // Nothing was dropped.
  EXPECT_EQ(accessor_->Get(), current);
  // And the failed renewal left no pending one: the same reason tries again.
  e = Thrown([&] { accessor_->Renew(current, Cairn::RenewReason::UnknownCa, Failure(9)); });
  // Had the failed attempt been left pending, this would be kErrorRenewedRejected.
  EXPECT_EQ(e.Code(), Cairn::kErrorRenewFailed);
}

// All four threads report the same certificate. The first to get through replaces it, and the
// others then hold one that is no longer current, so their calls do nothing. A second attempt for
// the same unconfirmed reason would throw, and an exception leaving a thread function ends the
// process.
TEST_F(AccessorTest, ConcurrentRefusalsRenewOnce) {
  auto current = accessor_->Get();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { accessor_->Renew(current, Cairn::RenewReason::CertificateRevoked, Failure(1)); });
  }
  // Joined before the renewals are read and before current, captured by reference, goes out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(storage_->renewals.size(), 1u);
}

TEST(DummyCertificateStorage, ClonesAndRefusesRenewal) {
  const test_pki::Credential alice = Ca().IssueClient(test_pki::EnterpriseUser("12", "alice"));
  std::unique_ptr<Cairn::Client::CertificateStorage> storage = Cairn::MakeDummyCertificateStorage(LoadPem(alice.Bundle()));
  auto a = storage->GetCertificate();
  auto b = storage->GetCertificate();
  // Both objects are alive here, so different addresses prove that each call returns its own
  // certificate.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(b->HasPrivateKey());
  Common::Error e = Thrown([&] { storage->Renew(Cairn::RenewReason::CertificateExpired); });
  EXPECT_EQ(e.Code(), 0x4000E);
  EXPECT_EQ(e.Message(), u"The operation is not supported.");

  // Through the accessor, as the transfer tool has it.
  Cairn::CertStorageAccessor accessor(std::move(storage));
  auto current = accessor.Get();
  e = Thrown([&] { accessor.Renew(current, Cairn::RenewReason::CertificateExpired, Common::Error()); });
  // The accessor wraps the storage's 0x4000E, so its callers see the same code as for any other
  // failed renewal.
  EXPECT_EQ(e.Code(), Cairn::kErrorRenewFailed);
  EXPECT_EQ(e.Message(), u"Failed to renew certificate, reason is \"certificate expired\"");
  // The refused renewal leaves the cached certificate in use.
  EXPECT_EQ(accessor.Get(), current);
}

}  // namespace
