// The certificate object over OpenSSL's X509 and EVP_PKEY, and the DER
// decoders. Used inside the TLS layer and the certificate readers.
#pragma once

#include <memory>
#include <vector>

#include "core/network/ssl/certificate.h"
#include "core/network/ssl/ssl_error.h"
#include "core/network/ssl/uri.h"

namespace Network {

// A decoded certificate and the error of its decoding; the object is freed
// unless it is taken.
class CertDeserializer {
 public:
  explicit CertDeserializer(const std::vector<uint8_t>& der);
  const Common::Error& GetError() const { return error_; }
  X509Ptr Take() { return std::move(certificate_); }

 private:
  X509Ptr certificate_;
  Common::Error error_;
};

class KeyDeserializer {
 public:
  // public_key: d2i_PublicKey instead of d2i_PrivateKey. Empty bytes give no
  // key and no error.
  KeyDeserializer(const std::vector<uint8_t>& der, bool public_key, int openssl_type);
  const Common::Error& GetError() const { return error_; }
  EvpKeyPtr Take() { return std::move(key_); }

 private:
  EvpKeyPtr key_;
  Common::Error error_;
};

class CertificateObjectImpl : public CertificateObject {
 public:
  CertificateObjectImpl(X509Ptr certificate, EvpKeyPtr key, int verify_error,
                        std::vector<X509Ptr> chain, std::unique_ptr<Uri> location);

  std::unique_ptr<CertificateObject> Clone() const override;
  std::u16string GetName() const override;
  bool IsValid() const override { return verify_error_ == 0; }
  bool IsSelfSigned() const override;
  bool IsTimeInvalid() const override;
  bool HasPrivateKey() const override { return key_ != nullptr; }
  std::unique_ptr<KeyData> GetPrivateKey() const override;
  std::u16string Path() const override;
  void GetCertificate(std::vector<uint8_t>& out, int format) const override;
  std::u16string GetIssuer() const override;
  std::u16string GetSubject() const override;
  void GetValidity(int64_t& not_before, int64_t& not_after) const override;
  void GetHash(std::vector<uint8_t>& out) const override;
  bool GetExtensions(std::vector<CertificateExtension>& out) const override;
  std::unique_ptr<CertificateIterator> GetChainOfTrust() const override;
  void AddChainCertificate(const std::vector<uint8_t>& der) override;

  X509* Certificate() const { return certificate_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  int VerifyError() const { return verify_error_; }

 private:
  X509Ptr certificate_;
  EvpKeyPtr key_;
  int verify_error_;
  std::vector<X509Ptr> chain_;
  std::unique_ptr<Uri> location_;
};

// A copy of key through its DER form; null when it has none or cannot be
// copied.
EvpKeyPtr CopyPrivateKey(EVP_PKEY* key);

// SHA-1 of the DER certificate as 40 upper-case hexadecimal digits; empty
// when the digest fails.
std::string Thumbprint(X509* certificate);

}  // namespace Network
