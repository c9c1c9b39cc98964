// The joints between OpenSSL and the rest of the program: error codes of the
// TLS layer, the record kind that carries one queued OpenSSL error inside an
// error chain, key-type numbers, key blobs and owners of OpenSSL objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/common/error.h"

namespace Network {

// Error codes of the TLS and certificate layer (module 3).
namespace ssl_error {
inline constexpr int32_t kNetwork = 0x30002;
inline constexpr int32_t kStoreOpen = 0x303E9;
inline constexpr int32_t kUnsupported = 0x303EB;
inline constexpr int32_t kCreateCertificate = 0x303EC;
inline constexpr int32_t kAddCertificate = 0x303ED;
inline constexpr int32_t kDeleteCertificate = 0x303EE;
inline constexpr int32_t kNoPrivateKey = 0x303F0;
inline constexpr int32_t kChain = 0x303F1;
inline constexpr int32_t kHash = 0x303F2;
inline constexpr int32_t kCertificatePolicy = 0x303F3;
inline constexpr int32_t kSerializeCertificate = 0x303F5;
inline constexpr int32_t kCopyCertificate = 0x303F6;
inline constexpr int32_t kUnknownScheme = 0x303F8;
inline constexpr int32_t kExtension = 0x303FB;
inline constexpr int32_t kKeyType = 0x303FC;
inline constexpr int32_t kSerializeKey = 0x303FD;
inline constexpr int32_t kLocation = 0x30406;
inline constexpr int32_t kVerifyResult = 0x30408;
inline constexpr int32_t kOpenSsl = 0x30411;
inline constexpr int32_t kConnect = 0x30412;
inline constexpr int32_t kUseCertificate = 0x3041B;
inline constexpr int32_t kUsePrivateKey = 0x3041C;
inline constexpr int32_t kKeyMismatch = 0x3041D;
inline constexpr int32_t kEngineLoad = 0x30438;
inline constexpr int32_t kEngineInit = 0x30439;
inline constexpr int32_t kCommonName = 0x3043A;
// The peer's first answer to the handshake is no TLS record: whatever
// listens there speaks another protocol (or none).
inline constexpr int32_t kNotTls = 0x30440;
}  // namespace ssl_error

// Trace module of the network layer.
inline constexpr int kNetworkTraceModule = 3;

// Owners of OpenSSL objects.
struct OpenSslDeleter {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter>;
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter>;

// The packed error number as the TLS error record keeps it: library in bits
// 24-31, function in 12-23, reason in 0-11. OpenSSL 3 no longer records
// functions, so that field is 0.
uint64_t PackSslErrorCode(unsigned long openssl_error);

// Drains the calling thread's OpenSSL error queue into records of code
// 0x30411 placed above error (the newest queued error becomes the head), and
// traces the chain at level 1. An empty queue gives error itself.
Common::Error RaiseSslError(const Common::Error& error);

// The queued OpenSSL errors as one 0x30411 error whose message is text, ": ",
// a line feed and each error's text with a line feed; the empty error when
// the queue is empty. The queue is drained.
Common::Error GetSslErrors(const char* text);

// The own key types: 1, 2 RSA; 3, 4 DSA; 5 DH; 6 EC. Outside the table 0x303FC
// is thrown.
uint32_t EVP2KeyType(int openssl_type);
int KeyType2EVP(uint32_t key_type);

// Key blob: the own key type (32-bit little-endian), then the key in DER.
EVP_PKEY* KeyFromBlob(const uint8_t* bytes, size_t length);
X509* CertificateFromDer(const uint8_t* bytes, size_t length);

// Two upper-case digits per byte and a NUL: out holds 2 * count + 1 chars.
void BytesToHexUpper(const uint8_t* bytes, size_t count, char* out);

// A pass-phrase callback for the PEM readers that never asks anybody: an
// encrypted key then fails to decode instead of prompting on the terminal.
int NoPassphrase(char* buffer, int size, int rwflag, void* user);

// Library set-up, once per process.
void InitializeSslLibrary();

}  // namespace Network
