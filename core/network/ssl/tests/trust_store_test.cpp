#include "core/network/ssl/trust_store.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "core/network/ssl/tests/test_support.h"

namespace Network {
namespace {

using testing::TestPki;

struct StoreRef {
  explicit StoreRef(X509_STORE* s) : store(s) {}
  ~StoreRef() { X509_STORE_free(store); }
  X509_STORE* store;
};

TEST(SharedTrustStore, OneStorePerSetOfCertificates) {
  ::setenv("SSL_CERT_FILE", TestPki::Get().Path("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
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
  ::setenv("SSL_CERT_FILE", TestPki::Get().Path("ca2.pem").c_str(), 1);
  StoreRef other(SharedTrustStore(""));
  EXPECT_NE(other.store, system.store);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(SharedTrustStore, MissingCertificatesAreNotRemembered) {
  const std::string path = TestPki::Get().Path("later.pem");
  EXPECT_EQ(SharedTrustStore(path), nullptr);
  ERR_clear_error();
  testing::WriteText(path, testing::ReadText(TestPki::Get().Path("ca.pem")));
  StoreRef loaded(SharedTrustStore(path));
  EXPECT_NE(loaded.store, nullptr);
}

}  // namespace
}  // namespace Network
