/*
 * Makes key pairs and X.509 certificates in memory with OpenSSL and writes them as PEM files for
 * tests. An Authority signs its own certificate on construction and keeps key and certificate
 * behind impl_; issuing then follows one path: a fresh key, NewCert, names, extensions, Sign,
 * ToPem. Signing comes last because the signature covers what was set before it. WriteClient and
 * WriteStandardSet build on this and put the PEM text into a folder that must already exist.
 * Errors leave as std::runtime_error through Fail.
 */
#include "pki/test_pki.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace test_pki {
namespace {

// Stateless deleter: the key is freed on normal return and also when Fail throws halfway through
// building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
// BIO_free releases a single BIO, not a chain, which is enough for the lone memory BIOs in ToPem.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The message names the failed step and leaves the OpenSSL error queue unread, e.g. "test_pki:
// serial number".
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test_pki: " + what); }

// Any kind other than Rsa2048 gives a P-256 key. The raw pointer is checked before it is wrapped,
// so callers never see a null KeyPtr.
KeyPtr MakeKey(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) Fail("key generation failed");
  return KeyPtr(key);
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("PEM_write_bio_X509 failed");
  char* data = nullptr;
  // The data pointer aims into the BIO's own buffer, so the text is copied into the string before
  // bio goes out of scope.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and pass phrase arguments leave the key unencrypted, so programs can load it
  // without a prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("PEM_write_bio_PrivateKey failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Entries are appended (-1, 0) as separate parts of the subject, so the order of the calls is the
// order in which the subject is printed. Empty values add nothing. OpenSSL applies its length
// limits here, e.g. 64 characters for a common name, and Fail reports a value that breaks them.
void AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) return;
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    Fail("cannot add subject attribute " + std::string(OBJ_nid2sn(nid)));
}

// The text is parsed in the context of both certificates: "hash" reads the public key of cert, and
// "keyid:always" reads the subject key identifier of issuer. Both must therefore be in place
// before the call. For the root, cert and issuer are the same object.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("bad extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here on success and failure alike, before Fail can
  // throw.
  X509_EXTENSION_free(ext);
  if (ok != 1) Fail("X509_add_ext failed");
}

// A certificate with a random serial, the validity window and the public key
// set; the caller adds subject, issuer and extensions, then signs.
CertPtr NewCert(EVP_PKEY* key, Validity validity) {
  CertPtr cert(X509_new());
  if (!cert) Fail("X509_new failed");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = BN_new();
  // 120 random bits are 15 bytes, within the 20 bytes X.509 allows for a serial, and enough that
  // certificates of one issuer do not collide in practice.
  if (bn == nullptr || BN_rand(bn, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    // BN_free accepts null, so this branch also serves a failed BN_new.
    BN_free(bn);
    Fail("serial number");
  }
  BN_free(bn);
  // The null last argument means "from now": a notBefore of -3600 becomes one hour ago.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, static_cast<long>(validity.notBefore),
                       nullptr) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(validity.notAfter),
                       nullptr) == nullptr)
    Fail("validity");
  if (X509_set_pubkey(cert.get(), key) != 1) Fail("X509_set_pubkey failed");
  return cert;
}

void Sign(X509* cert, EVP_PKEY* issuerKey) {
  // X509_sign returns the signature size, not a plain 1, so success is any positive value.
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) Fail("X509_sign failed");
}

}  // namespace

// Joins the parts unchecked: "12" and "alice" give "12#alice", and a subaccount "box" makes it
// "12#alice::box".
ClientSubject EnterpriseUser(const std::string& brand, const std::string& user,
                             const std::string& subaccount) {
  ClientSubject s;
  s.commonName = brand + "#" + user;
  if (!subaccount.empty()) s.commonName += "::" + subaccount;
  return s;
}

// The subaccount gets its own subject attribute instead of a part of the common name; when it is
// empty, AddNameEntry leaves the attribute out.
ClientSubject ConsumerUser(const std::string& user, const std::string& subaccount) {
  ClientSubject s;
  s.commonName = user;
  s.unstructuredName = subaccount;
  return s;
}

ClientSubject Administrator() {
  ClientSubject s;
  s.commonName = "Web access client";
  return s;
}

// Keeps the OpenSSL types out of the header. root holds the PEM text made once in the constructor,
// while key and cert stay live for signing.
struct Authority::Impl {
  KeyPtr key;
  CertPtr cert;
  Credential root;
};

Authority::Authority(const std::string& commonName, KeyKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->key = MakeKey(kind);
  // From one day back to 365 days ahead, which encloses the default window of issued certificates
  // (one hour back, 30 days ahead).
  Validity validity{-86400, 365LL * 86400};
  impl_->cert = NewCert(impl_->key.get(), validity);
  X509* cert = impl_->cert.get();
  X509_NAME* name = X509_get_subject_name(cert);
  AddNameEntry(name, NID_organizationName, "Test PKI");
  AddNameEntry(name, NID_commonName, commonName);
  // Issuer equals subject, which together with signing by its own key makes this a self-signed
  // root.
  X509_set_issuer_name(cert, name);
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates ask for "keyid:always", which fails if the root has no subject key
  // identifier.
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  Sign(cert, impl_->key.get());
  impl_->root.certPem = ToPem(cert);
  impl_->root.keyPem = ToPem(impl_->key.get());
}

// Destructor and moves are defaulted here because unique_ptr needs the complete Impl, which the
// header only declares.
Authority::~Authority() = default;
Authority::Authority(Authority&&) noexcept = default;
Authority& Authority::operator=(Authority&&) noexcept = default;

// The reference lives as long as this Authority. After a move impl_ is null, so a moved-from
// object may only be assigned to or destroyed.
const Credential& Authority::Root() const { return impl_->root; }

Credential Authority::IssueServer(const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ipAddresses, Validity validity,
                                  KeyKind kind) const {
  KeyPtr key = MakeKey(kind);
  CertPtr cert = NewCert(key.get(), validity);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddNameEntry(name, NID_commonName, dnsNames.empty() ? std::string("server") : dnsNames.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  auto add = [&san](const char* type, const std::string& value) {
    if (!san.empty()) san += ',';
    san.append(type).append(value);
  };
  for (const auto& d : dnsNames) add("DNS:", d);
  for (const auto& ip : ipAddresses) add("IP:", ip);
  AddExtension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  // keyEncipherment is for RSA key exchange, where the peer encrypts to this key; an EC key only
  // signs.
  AddExtension(cert.get(), impl_->cert.get(), NID_key_usage,
               kind == KeyKind::Rsa2048 ? "critical,digitalSignature,keyEncipherment"
                                        : "critical,digitalSignature");
  AddExtension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // OpenSSL builds no alternative name extension from empty text, so with no names it is left out.
  if (!san.empty()) AddExtension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  Sign(cert.get(), impl_->key.get());
  return Credential{ToPem(cert.get()), ToPem(key.get())};
}

// Follows IssueServer, but takes the subject from the caller, sets clientAuth and adds no
// alternative names.
Credential Authority::IssueClient(const ClientSubject& subject, Validity validity,
                                  KeyKind kind) const {
  KeyPtr key = MakeKey(kind);
  CertPtr cert = NewCert(key.get(), validity);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddNameEntry(name, NID_commonName, subject.commonName);
  AddNameEntry(name, NID_pkcs9_unstructuredName, subject.unstructuredName);
  AddNameEntry(name, NID_pkcs9_emailAddress, subject.email);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  AddExtension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), impl_->cert.get(), NID_key_usage,
               kind == KeyKind::Rsa2048 ? "critical,digitalSignature,keyEncipherment"
                                        : "critical,digitalSignature");
  AddExtension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "clientAuth");
  AddExtension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  Sign(cert.get(), impl_->key.get());
  return Credential{ToPem(cert.get()), ToPem(key.get())};
}

void WriteFile(const std::string& path, const std::string& text) {
  // The mode counts only when the file is created; an existing file is emptied and keeps its
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot create " + path);
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      Fail("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) Fail("cannot close " + path);
}

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. With prefix "pki" the pattern is
  // "/tmp/pki.XXXXXX".
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix +
                        ".XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer. Removing
  // the folder is up to the caller.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) Fail("mkdtemp failed for " + pattern);
  return std::string(buf.data());
}

ClientFiles WriteClient(const Authority& ca, const std::string& dir, const std::string& base,
                        const ClientSubject& subject, Validity validity) {
  Credential c = ca.IssueClient(subject, validity);
  ClientFiles f;
  f.cert = dir + "/" + base + ".pem";
  f.key = dir + "/" + base + ".key";
  f.bundle = dir + "/" + base + ".bundle.pem";
  f.subject = subject;
  WriteFile(f.cert, c.certPem);
  WriteFile(f.key, c.keyPem);
  WriteFile(f.bundle, c.Bundle());
  return f;
}

Files WriteStandardSet(const std::string& dir) {
  // This CA is gone on return, so no further clients can be issued under the ca.pem it leaves
  // behind.
  Authority ca("Test CA");
  return WriteStandardSet(dir, ca);
}

Files WriteStandardSet(const std::string& dir, const Authority& ca) {
  // The root of this second CA is never written to the folder, so nothing there can vouch for the
  // foreign client.
  Authority other("Foreign Test CA");
  Files f;
  f.dir = dir;
  f.caCert = dir + "/ca.pem";
  WriteFile(f.caCert, ca.Root().certPem);
  Credential server = ca.IssueServer({"localhost"}, {"127.0.0.1", "::1"});
  f.serverCert = dir + "/server.pem";
  f.serverKey = dir + "/server.key";
  WriteFile(f.serverCert, server.certPem);
  WriteFile(f.serverKey, server.keyPem);
  f.user = WriteClient(ca, dir, "user", EnterpriseUser("12", "alice"));
  f.userOther = WriteClient(ca, dir, "user-other", EnterpriseUser("12", "bob"));
  f.consumer = WriteClient(ca, dir, "consumer", ConsumerUser("carol", "home"));
  f.admin = WriteClient(ca, dir, "admin", Administrator());
  // The expired and the foreign client repeat the subject of user, so a refusal comes from the
  // validity window or the issuer, not from the account.
  f.expired = WriteClient(ca, dir, "expired", EnterpriseUser("12", "alice"), Validity::Expired());
  f.foreign = WriteClient(other, dir, "foreign", EnterpriseUser("12", "alice"));
  return f;
}

}  // namespace test_pki
