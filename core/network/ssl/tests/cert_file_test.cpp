#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/common/text.h"
#include "core/network/ssl/cert_file.h"
#include "core/network/ssl/cert_store.h"
#include "core/network/ssl/ssl_error.h"
#include "core/network/ssl/tests/test_support.h"
#include "core/network/ssl/uri.h"

namespace Network {
namespace {

using testing::ReadText;
using testing::TestPki;
using testing::WriteText;

std::u16string Wide(const std::string& text) { return Common::Utf8StringToWide(text); }

std::vector<std::unique_ptr<CertificateObject>> Collect(std::unique_ptr<CertificateIterator> it) {
  std::vector<std::unique_ptr<CertificateObject>> out;
  for (; it->HasCurrent(); it->Next()) out.push_back(it->Current()->Clone());
  return out;
}

std::vector<std::unique_ptr<CertificateObject>> FromLocation(const std::string& text) {
  std::unique_ptr<Uri> location = MakeUri(Wide(text));
  return Collect(EnumCertificatesForFileScheme(location.get(), true));
}

class CertificateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { testing::RunCommand("rm -rf '" + dir_ + "'"); }
  std::string Pem(const std::string& name) { return ReadText(TestPki::Get().Path(name)); }
  std::string dir_;
};

TEST_F(CertificateFiles, ItemsInFileOrderWithTheirKeys) {
  const std::string path = dir_ + "/two.pem";
  WriteText(path, Pem("alice.pem") + Pem("alice.key") + Pem("ca.pem"));
  const std::string thumb_alice = TestPki::Get().Thumbprint("alice.pem");
  // The same file by URI, plain path and drive path.
  for (const std::string& text : {"file://" + path, path, "C:" + path}) {
    SCOPED_TRACE(text);
    auto list = FromLocation(text);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->GetSubject(), u"/CN=alice");
    EXPECT_TRUE(list[0]->HasPrivateKey());
    EXPECT_EQ(list[1]->GetSubject(), u"/CN=Test ca");
    EXPECT_FALSE(list[1]->HasPrivateKey());
  }
  auto list = FromLocation("file://" + path);
  EXPECT_EQ(list[0]->Path(), Wide("file://" + path + "#" + thumb_alice));
}

TEST_F(CertificateFiles, FragmentSelectsByExactThumbprint) {
  const std::string path = dir_ + "/two.pem";
  WriteText(path, Pem("alice.pem") + Pem("ca.pem"));
  const std::string thumb = TestPki::Get().Thumbprint("ca.pem");
  std::string lower = thumb;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(FromLocation("file://" + path + "#" + thumb).size(), 1u);
  EXPECT_EQ(FromLocation("file://" + path + "#" + thumb + "trailing").size(), 1u);
  EXPECT_EQ(FromLocation("file://" + path + "#" + lower).size(), 0u);
  EXPECT_EQ(FromLocation("file://" + path + "#" + thumb.substr(0, 39)).size(), 0u);

  std::unique_ptr<Uri> exact = MakeUri(Wide("file://" + path + "#" + thumb));
  EXPECT_EQ(OpenCertificateObject(exact.get())->GetSubject(), u"/CN=Test ca");
  std::unique_ptr<Uri> wrong = MakeUri(Wide("file://" + path + "#" + lower));
  try {
    OpenCertificateObject(wrong.get());
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kCertificatePolicy);
  }
}

TEST_F(CertificateFiles, FolderWalkSkipsNonCertificatesAndLinkLoops) {
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  WriteText(dir_ + "/sub/a.pem", Pem("brand.pem"));
  WriteText(dir_ + "/notes.txt", "no certificate here\n");
  WriteText(dir_ + "/broken.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
  ASSERT_EQ(::symlink(dir_.c_str(), (dir_ + "/sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir_ + "/again").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  for (const std::string& text : {"file://" + dir_ + "/", "file://" + dir_, dir_}) {
    SCOPED_TRACE(text);
    auto list = FromLocation(text);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->GetSubject(), u"/CN=12#alice");
    const std::u16string path = list[0]->Path();
    EXPECT_EQ(path.rfind(Wide("file://" + dir_ + "/"), 0), 0u) << Common::WideToUtf8String(path);
  }
}

TEST_F(CertificateFiles, MissingFileIsEmptyMissingFolderAnError) {
  EXPECT_TRUE(FromLocation("file://" + dir_ + "/none.pem").empty());
  try {
    FromLocation("file://" + dir_ + "/none/x.pem");
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kLocation);
  }
  std::unique_ptr<Uri> store = MakeUri(u"store:///CU?My");
  EXPECT_THROW(EnumCertificatesForFileScheme(store.get(), true), Common::Error);
  EXPECT_THROW(EnumCertificatesForFileScheme(nullptr, true), Common::Error);
}

TEST_F(CertificateFiles, EncryptedKeyFailsWithoutAsking) {
  try {
    FromLocation(TestPki::Get().Path("alice_encrypted.pem"));
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kStoreOpen);
  }
}

// Passwords for the PFX tests.
class FixedPassword : public PfxPasswordSource {
 public:
  explicit FixedPassword(std::u16string password) : password_(std::move(password)) {}
  bool GetPassword(std::u16string& out) override {
    ++asked_;
    out = password_;
    return true;
  }
  int asked_ = 0;

 private:
  std::u16string password_;
};

TEST(PfxFiles, OpenWithTheEmptyPasswordOrTheSourcesOne) {
  const TestPki& pki = TestPki::Get();
  std::unique_ptr<Uri> plain = MakeUri(Wide("file://" + pki.Path("alice.pfx")));
  std::unique_ptr<CertificateObject> alice = OpenCertificateObject(plain.get());
  EXPECT_EQ(alice->GetSubject(), u"/CN=alice");
  ASSERT_TRUE(alice->HasPrivateKey());
  EXPECT_EQ(alice->GetPrivateKey()->GetType(), 6u);
  // The file's other certificates: the chain of its key's certificate, and
  // certificates of their own.
  std::unique_ptr<CertificateIterator> all = EnumCertificates(plain.get(), nullptr);
  ASSERT_TRUE(all->HasCurrent());
  std::unique_ptr<CertificateIterator> chain = all->Current()->GetChainOfTrust();
  ASSERT_TRUE(chain->HasCurrent());
  EXPECT_EQ(chain->Current()->GetSubject(), u"/CN=Test ca");
  all->Next();
  ASSERT_TRUE(all->HasCurrent());
  EXPECT_EQ(all->Current()->GetSubject(), u"/CN=Test ca");
  all->Next();
  EXPECT_FALSE(all->HasCurrent());

  std::unique_ptr<Uri> secret = MakeUri(Wide(pki.Path("alice_secret.pfx")));
  std::unique_ptr<CertificateIterator> none;
  EXPECT_EQ(OpenPFX(*secret, nullptr, none).Code(), ssl_error::kStoreOpen);
  FixedPassword wrong(u"wrong");
  EXPECT_EQ(OpenPFX(*secret, &wrong, none).Code(), ssl_error::kStoreOpen);
  EXPECT_EQ(wrong.asked_, 1);
  FixedPassword right(u"secret");
  auto list = Collect(EnumCertificates(secret.get(), &right));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]->HasPrivateKey());
  // Without the password nothing at that location is a certificate.
  EXPECT_THROW(OpenCertificateObject(secret.get()), Common::Error);
}

TEST(Locations, OtherSchemesAndNoLocation) {
  const struct {
    const char16_t* text;
    bool open;  // OpenCertificateObject, else EnumCertificates
    int32_t code;
  } cases[] = {
      {u"http://host/x", true, ssl_error::kUnsupported},
      {u"http://host/x", false, ssl_error::kUnknownScheme},
      {u"store://CU/My", true, ssl_error::kNetwork},  // "My" is no store location
      {u"store:///XX?My", false, ssl_error::kNetwork},
      {nullptr, true, ssl_error::kLocation},
      {nullptr, false, ssl_error::kLocation},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Uri> location = c.text ? MakeUri(c.text) : nullptr;
    try {
      if (c.open) {
        OpenCertificateObject(location.get());
      } else {
        EnumCertificates(location.get(), nullptr);
      }
      ADD_FAILURE();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
  }
  EXPECT_EQ(CertLocation2Dword(u"CU"), 0x10000u);
  EXPECT_EQ(CertLocation2Dword(u"LME"), 0x90000u);
  EXPECT_THROW(CertLocation2Dword(u"cu"), Common::Error);
}

TEST(Locations, TextFileHoldsNoCertificate) {
  std::unique_ptr<Uri> location = MakeUri(Wide(TestPki::Get().Path("ca.cnf")));
  EXPECT_FALSE(EnumCertificates(location.get(), nullptr)->HasCurrent());
  try {
    OpenCertificateObject(location.get());
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kCertificatePolicy);
  }
}

}  // namespace
}  // namespace Network
