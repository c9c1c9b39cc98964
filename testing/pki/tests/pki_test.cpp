// The test PKI, checked with the openssl command-line tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "pki/test_pki.h"

namespace {

// status is the raw value from pclose, or -1 when popen fails. Zero means exit code 0; other codes
// must be taken out with WEXITSTATUS.
struct Result {
  int status;
  std::string output;
};

// The command goes through the shell, so quotes in it count. The appended 2>&1 binds to the last
// command of an "a && b" line and mixes its errors into output. Reading up to end of file before
// pclose keeps the child from blocking on a full pipe.
Result Shell(const std::string& command) {
  Result r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  r.status = ::pclose(p);
  return r;
}

// Each test gets its own folder with a fresh standard set, removed afterwards. The checks need the
// openssl program on the PATH.
class PkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_pki::MakeTempDir("pki-test");
    files_ = test_pki::WriteStandardSet(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns "ok" or the full tool output, so a failed comparison shows the reason and the negative
  // tests can search the text for the error they expect.
  std::string Verify(const std::string& cert, const std::string& purpose) {
    Result r = Shell("openssl verify -purpose " + purpose + " -CAfile " + files_.caCert + " " + cert);
    return r.status == 0 ? "ok" : r.output;
  }

  std::string dir_;
  test_pki::Files files_;
};

TEST_F(PkiTest, CertificatesChainToTheirAuthority) {
  EXPECT_EQ(Verify(files_.serverCert, "sslserver"), "ok");
  for (const auto* c : {&files_.user, &files_.userOther, &files_.consumer, &files_.admin})
    EXPECT_EQ(Verify(c->cert, "sslclient"), "ok") << c->cert;
  EXPECT_NE(Verify(files_.expired.cert, "sslclient").find("expired"), std::string::npos);
  // ca.pem holds only "Test CA", so openssl finds no issuer for a certificate signed by "Foreign
  // Test CA".
  EXPECT_NE(Verify(files_.foreign.cert, "sslclient").find("unable to get local issuer"),
            std::string::npos);
  // A client certificate is not good for a server.
  EXPECT_NE(Verify(files_.user.cert, "sslserver"), "ok");
}

TEST_F(PkiTest, SubjectsCarryTheAccountFields) {
  struct Case {
    const test_pki::ClientFiles* files;
    const char* subject;
  };
  std::vector<Case> cases = {
      {&files_.user, "CN=12#alice"},
      {&files_.userOther, "CN=12#bob"},
      {&files_.consumer, "CN=carol,unstructuredName=home"},
      {&files_.admin, "CN=Web access client"},
  };
  for (const auto& c : cases) {
    // These name options print short attribute names joined by bare commas, in certificate order,
    // e.g. "CN=carol,unstructuredName=home".
    Result r = Shell("openssl x509 -noout -subject -nameopt sep_comma_plus,sname -in " + c.files->cert);
    ASSERT_EQ(r.status, 0) << r.output;
    // Comparing the whole line also proves that empty fields, such as the email, left nothing in
    // the subject.
    EXPECT_EQ(r.output, std::string("subject=") + c.subject + "\n");
  }
  auto sub = test_pki::EnterpriseUser("7", "bob", "box");
  EXPECT_EQ(sub.commonName, "7#bob::box");
}

TEST_F(PkiTest, ServerNamesAndKeysMatch) {
  Result r = Shell("openssl x509 -noout -ext subjectAltName -in " + files_.serverCert);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(r.output.find("IP Address:127.0.0.1"), std::string::npos);
  // openssl prints IPv6 addresses in full, so ::1 shows up as eight groups.
  EXPECT_NE(r.output.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos);
  for (const auto& [cert, key] : {std::pair{files_.serverCert, files_.serverKey},
                                  std::pair{files_.user.cert, files_.user.key}}) {
    // One public key is read from the certificate, the other derived from the private key; equal
    // PEM text means they belong together.
    Result a = Shell("openssl x509 -noout -pubkey -in " + cert);
    Result b = Shell("openssl pkey -pubout -in " + key);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.output, b.output) << cert;
  }
  // The bundle holds certificate and key, readable one after the other.
  Result c = Shell("openssl x509 -noout -subject -in " + files_.user.bundle);
  // The PEM reader skips blocks of other types, so the key is found behind the certificate.
  Result k = Shell("openssl pkey -noout -in " + files_.user.bundle);
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(k.status, 0) << k.output;
}

TEST_F(PkiTest, RsaKeysOnRequest) {
  // The standard set uses EC keys throughout, so the RSA path of both the authority and the client
  // is exercised here.
  test_pki::Authority ca("RSA CA", test_pki::KeyKind::Rsa2048);
  auto cred = ca.IssueClient(test_pki::EnterpriseUser("1", "u"), {}, test_pki::KeyKind::Rsa2048);
  test_pki::WriteFile(dir_ + "/rsa.pem", cred.certPem);
  test_pki::WriteFile(dir_ + "/rsa-ca.pem", ca.Root().certPem);
  Result r = Shell("openssl x509 -noout -text -in " + dir_ + "/rsa.pem");
  EXPECT_NE(r.output.find("rsaEncryption"), std::string::npos);
  EXPECT_EQ(Shell("openssl verify -CAfile " + dir_ + "/rsa-ca.pem " + dir_ + "/rsa.pem").status, 0);
}

// The program writes the set into the one folder it is given, prints its
// usage for --help, and never takes an option for the folder.
TEST(MakeTestPki, TakesOneFolderAndNoOption) {
  const std::string dir = test_pki::MakeTempDir("pki-program");
  // The path must still work after the cd below, so it has to be absolute.
  const std::string program = MAKE_TEST_PKI_PROGRAM;
  struct Case {
    std::string words;
    int code;
    const char* said;
  };
  // The quoted pair passes one empty argument, while the empty string passes none; both must end
  // in the usage text with code 2.
  const Case cases[] = {
      {"--help", 0, "usage: make_test_pki DIR"},
      {"-h", 0, "usage: make_test_pki DIR"},
      {"--out " + dir, 2, "usage: make_test_pki DIR"},
      {"--verbose", 2, "make_test_pki: not a folder: --verbose"},
      {"''", 2, "usage: make_test_pki DIR"},
      {"", 2, "usage: make_test_pki DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // Running inside the empty folder means that any file or folder made from a misread option
    // would land there, where the is_empty check sees it.
    const Result r = Shell("cd " + dir + " && " + program + " " + c.words);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), c.code) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // no folder named after an option
  // The program does not create its target folder, so it is made first.
  std::filesystem::create_directory(dir + "/set");
  const Result made = Shell(program + " " + dir + "/set");
  EXPECT_EQ(made.status, 0) << made.output;
  EXPECT_TRUE(std::filesystem::exists(dir + "/set/ca.pem"));
  std::filesystem::remove_all(dir);
}

}  // namespace
