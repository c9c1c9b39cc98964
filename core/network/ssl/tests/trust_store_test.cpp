#include "core/network/ssl/trust_store.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "core/network/ssl/tests/test_support.h"
#include "testing/support/scoped_env.h"

namespace Network {
namespace {

using testing::TestPki;

struct StoreRef {
  explicit StoreRef(X509_STORE* s) : store(s) {}
  ~StoreRef() { X509_STORE_free(store); }
  X509_STORE* store;
};

TEST(SharedTrustStore, OneStorePerSetOfCertificates) {
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", TestPki::Get().Path("ca.pem").c_str());
  const test_support::ScopedEnv cert_dir("SSL_CERT_DIR", "/nonexistent");
  StoreRef system(SharedTrustStore(""));
  ASSERT_NE(system.store, nullptr);
  StoreRef again(SharedTrustStore(""));
  EXPECT_EQ(again.store, system.store);

  // The policy's certificates make a set of their own.
  StoreRef extra(SharedTrustStore(TestPki::Get().Path("ca2.pem")));
  ASSERT_NE(extra.store, nullptr);
  EXPECT_NE(extra.store, system.store);
  StoreRef folder(SharedTrustStore(TestPki::Get().Dir()));
  ASSERT_NE(folder.store, nullptr);
  EXPECT_NE(folder.store, extra.store);

  // Other system certificates: another store.
  cert_file.Set(TestPki::Get().Path("ca2.pem").c_str());
  StoreRef other(SharedTrustStore(""));
  EXPECT_NE(other.store, system.store);
}

TEST(SharedTrustStore, MissingCertificatesAreNotRemembered) {
  const std::string path = TestPki::Get().Path("later.pem");
  EXPECT_EQ(SharedTrustStore(path), nullptr);
  ERR_clear_error();
  testing::WriteText(path, testing::ReadText(TestPki::Get().Path("ca.pem")));
  StoreRef loaded(SharedTrustStore(path));
  EXPECT_NE(loaded.store, nullptr);
}

// The verification result of a certificate (the first of a PEM file)
// against store, the file's further certificates sent along.
int Verify(X509_STORE* store, const std::string& pem) {
  BIO* in = BIO_new_file(pem.c_str(), "r");
  X509* leaf = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  STACK_OF(X509)* sent = sk_X509_new_null();
  while (X509* more = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(sent, more);
  ERR_clear_error();
  BIO_free(in);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf, sent);
  const int result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  sk_X509_pop_free(sent, X509_free);
  X509_free(leaf);
  return result;
}

// Bundles as distributions ship them: many certificates, the one needed
// somewhere among them; a bundle holding other things (a CRL) too.
TEST(SharedTrustStore, BundlesVerifyLikeTheCertificatesInThem) {
  const std::string ca = testing::ReadText(TestPki::Get().Path("ca.pem"));
  const std::string ca2 = testing::ReadText(TestPki::Get().Path("ca2.pem"));
  const std::string crl = testing::ReadText(TestPki::Get().Path("crl.pem"));
  const struct {
    const char* name;
    std::string text;
    int server;  // the result for server.pem (of ca) and other.pem (of ca2)
    int other;
  } cases[] = {
      {"many.pem", ca2 + ca2 + ca + ca2, X509_V_OK, X509_V_OK},
      {"with_crl.pem", ca2 + crl + ca, X509_V_OK, X509_V_OK},
      {"only_ca2.pem", ca2, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_OK},
  };
  const test_support::ScopedEnv cert_dir("SSL_CERT_DIR", "/nonexistent");
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TestPki::Get().Path(c.name);
    testing::WriteText(path, c.text);
    // As the system's bundle and as the policy's.
    cert_file.Set(path.c_str());
    StoreRef system(SharedTrustStore(""));
    cert_file.Set("/nonexistent");
    StoreRef extra(SharedTrustStore(path));
    for (X509_STORE* store : {system.store, extra.store}) {
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(Verify(store, TestPki::Get().Path("server.pem")), c.server);
      EXPECT_EQ(Verify(store, TestPki::Get().Path("other.pem")), c.other);
      // Asked again: the certificates found the first time serve.
      EXPECT_EQ(Verify(store, TestPki::Get().Path("server.pem")), c.server);
    }
  }

  // The system's bundle and the policy's together: both count.
  cert_file.Set(TestPki::Get().Path("ca.pem").c_str());
  StoreRef both(SharedTrustStore(TestPki::Get().Path("ca2.pem")));
  ASSERT_NE(both.store, nullptr);
  EXPECT_EQ(Verify(both.store, TestPki::Get().Path("server.pem")), X509_V_OK);
  EXPECT_EQ(Verify(both.store, TestPki::Get().Path("other.pem")), X509_V_OK);
}

// Verifications on several threads at once, as connections of one process
// make them: each certificate is decoded once and every thread finds it.
TEST(SharedTrustStore, ConcurrentVerificationsShareOneBundle) {
  const std::string path = TestPki::Get().Path("concurrent.pem");
  testing::WriteText(path, testing::ReadText(TestPki::Get().Path("ca2.pem")) +
                               testing::ReadText(TestPki::Get().Path("ca.pem")));
  const test_support::ScopedEnv cert_file("SSL_CERT_FILE", path.c_str());
  const test_support::ScopedEnv cert_dir("SSL_CERT_DIR", "/nonexistent");
  StoreRef store(SharedTrustStore(""));
  ASSERT_NE(store.store, nullptr);
  std::vector<int> results(8, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = Verify(store.store, TestPki::Get().Path(i % 2 ? "server.pem" : "other.pem"));
      OPENSSL_thread_stop();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int result : results) EXPECT_EQ(result, X509_V_OK);
}

}  // namespace
}  // namespace Network
