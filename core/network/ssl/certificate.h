// Certificates, their private keys and the iterators over them: one
// interface for a certificate from a file, a PFX, a system store or a TLS
// peer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>

#include "core/common/error.h"

namespace Network {

class Uri;

// A private key in DER form with its own key type (1 RSA, 3 DSA, 5 DH, 6 EC).
class KeyData {
 public:
  virtual ~KeyData() = default;
  // False when there are no bytes.
  virtual bool GetKey(std::vector<uint8_t>& out) const = 0;
  virtual uint32_t GetType() const = 0;
  // The stored record: the type (32-bit little-endian), then the DER bytes.
  virtual void GetSerialized(std::vector<uint8_t>& out) const = 0;
};

struct CertificateExtension {
  std::string name;
  std::string value;
};

// A single-pass iterator; the current element stays owned by the iterator.
template <class T>
class CertIterator {
 public:
  virtual ~CertIterator() = default;
  virtual void Next() = 0;
  virtual bool HasCurrent() const = 0;
  virtual T* Current() = 0;
  virtual const T* Current() const = 0;
};

// Encodings of GetCertificate.
inline constexpr int kCertificateDer = 0;
inline constexpr int kCertificatePem = 1;

class CertificateObject {
 public:
  virtual ~CertificateObject() = default;
  // A new, independently owned copy (verification state and chain reset).
  virtual std::unique_ptr<CertificateObject> Clone() const = 0;
  virtual std::u16string GetName() const = 0;
  virtual bool IsValid() const = 0;
  virtual bool IsSelfSigned() const = 0;
  virtual bool IsTimeInvalid() const = 0;
  virtual bool HasPrivateKey() const = 0;
  virtual std::unique_ptr<KeyData> GetPrivateKey() const = 0;
  // The location that selects exactly this certificate.
  virtual std::u16string Path() const = 0;
  virtual void GetCertificate(std::vector<uint8_t>& out, int format) const = 0;
  virtual std::u16string GetIssuer() const = 0;
  virtual std::u16string GetSubject() const = 0;
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  virtual void GetValidity(int64_t& not_before, int64_t& not_after) const = 0;
  // SHA-1 of the DER certificate (20 bytes).
  virtual void GetHash(std::vector<uint8_t>& out) const = 0;
  // Appends; true when the certificate has at least one extension.
  virtual bool GetExtensions(std::vector<CertificateExtension>& out) const = 0;
  virtual std::unique_ptr<CertIterator<CertificateObject>> GetChainOfTrust() const = 0;
  virtual void AddChainCertificate(const std::vector<uint8_t>& der) = 0;
};

using CertificateIterator = CertIterator<CertificateObject>;

// Throws the decoding errors of the certificate and of the key.
std::unique_ptr<CertificateObject> MakeCertificateObject(const std::vector<uint8_t>& certificate,
                                                         const KeyData& key);
// Null for empty bytes.
std::unique_ptr<KeyData> MakeKeyData(const std::vector<uint8_t>& der, uint32_t key_type);

// An iterator over certificate objects that it takes over.
std::unique_ptr<CertificateIterator> MakeCertIterator(
    std::vector<std::unique_ptr<CertificateObject>> certificates);

// Milliseconds from 1970-01-01 00:00:00 UTC (negative before); a UTCTime or
// GeneralizedTime. Malformed times throw 0x30002.
int64_t ConvertTime(const ASN1_TIME* time);

// The value of the first "CN=" of a subject text, ended at the first ','
// after it, else the first '/', else the end. False when there is none.
bool ExtractCommonName(const std::u16string& subject, std::u16string& out);

// An error whose record carries a certificate location or file path as the
// wide parameter "path"; message may be null.
Common::Error MakeLocationError(Common::ErrorLocation location, int32_t code,
                                const char16_t* message, const std::u16string& path);

}  // namespace Network
