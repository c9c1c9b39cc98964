// Test PKI: a certificate authority, a server certificate and client
// certificates made at test time with the OpenSSL API, written as PEM.
//
// Client certificates carry the account in their subject the way the
// storage client reads it:
//   enterprise user   CN = "<brand>#<user>" or "<brand>#<user>::<subaccount>"
//   consumer user     CN = "<user>", unstructuredName = "<subaccount>"
//   administrator     CN = "Web access client"
//
// Typical use in a test:
//   std::string dir = test_pki::MakeTempDir("pki");
//   test_pki::Files pki = test_pki::WriteStandardSet(dir);
//   ... start the service with pki.caCert, pki.serverCert, pki.serverKey
//   ... connect with pki.user.cert / pki.user.key (or feed pki.user.bundle
//       to a program that reads certificate and key from standard input)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_pki {

enum class KeyKind { EcP256, Rsa2048 };

// A certificate and its private key (unencrypted PKCS#8), both PEM text.
struct Credential {
  std::string certPem;
  std::string keyPem;
  // Certificate followed by key: the form a program reads from standard input.
  std::string Bundle() const { return certPem + keyPem; }
};

// Validity window in seconds relative to the moment of issue.
struct Validity {
  int64_t notBefore = -3600;
  int64_t notAfter = 30LL * 86400;
  static Validity Expired() { return {-2LL * 86400, -86400}; }
};

// Subject fields of a client certificate; empty fields are left out.
struct ClientSubject {
  std::string commonName;
  std::string unstructuredName;
  std::string email;
};

ClientSubject EnterpriseUser(const std::string& brand, const std::string& user,
                             const std::string& subaccount = {});
ClientSubject ConsumerUser(const std::string& user, const std::string& subaccount);
ClientSubject Administrator();

// A self-signed certificate authority that issues server and client certificates.
class Authority {
 public:
  explicit Authority(const std::string& commonName = "Test CA", KeyKind kind = KeyKind::EcP256);
  ~Authority();
  Authority(Authority&&) noexcept;
  Authority& operator=(Authority&&) noexcept;
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  const Credential& Root() const;

  // Server certificate (serverAuth) whose subject alternative names are the
  // given DNS names and IP addresses; the common name is the first DNS name.
  Credential IssueServer(const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses, Validity validity = {},
                         KeyKind kind = KeyKind::EcP256) const;

  // Client certificate (clientAuth) with the given subject.
  Credential IssueClient(const ClientSubject& subject, Validity validity = {},
                         KeyKind kind = KeyKind::EcP256) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One client credential written to disk.
struct ClientFiles {
  std::string cert;    // certificate PEM
  std::string key;     // private key PEM
  std::string bundle;  // certificate and key in one file
  ClientSubject subject;
};

// Writes the client credential as <dir>/<base>.pem, <base>.key and <base>.bundle.pem.
ClientFiles WriteClient(const Authority& ca, const std::string& dir, const std::string& base,
                        const ClientSubject& subject, Validity validity = {});

// The usual set of a test, all in one folder.
struct Files {
  std::string dir;
  std::string caCert;      // ca.pem
  std::string serverCert;  // server.pem: localhost, 127.0.0.1, ::1
  std::string serverKey;   // server.key
  ClientFiles user;        // enterprise 12#alice
  ClientFiles userOther;   // enterprise 12#bob
  ClientFiles consumer;    // consumer carol, subaccount "home"
  ClientFiles admin;       // administrator
  ClientFiles expired;     // enterprise 12#alice, expired yesterday
  ClientFiles foreign;     // enterprise 12#alice from another CA
};
Files WriteStandardSet(const std::string& dir);
// The same with a CA of the caller's, which can then issue further clients.
Files WriteStandardSet(const std::string& dir, const Authority& ca);

// Writes text to a file with mode 0600; throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& text);

// A new empty folder under $TMPDIR (or /tmp); throws std::runtime_error on failure.
std::string MakeTempDir(const std::string& prefix);

}  // namespace test_pki
