/*
 * Turns the calling thread's queued OpenSSL errors into records of the program's own error chain,
 * and converts key types, key blobs, certificates and bytes between OpenSSL's forms and the
 * program's. A record is a single block: the node header, a fixed payload, then NUL-terminated
 * texts found by offset, which the functions in the type table read back by name. RaiseSslError
 * and GetSslErrors both empty the queue, so for one failure the first of them to run takes the
 * details and a later one finds nothing.
 */
#include "core/network/ssl/ssl_error.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/err.h>

#include "core/common/trace.h"

namespace Network {

namespace {

using Common::ErrorNode;

// Payload of a TLS error record; texts follow it and are addressed by their
// offset from the start of the record, so a byte copy stays valid.
struct TlsErrorPayload {
  uint64_t ssl_code;
  uint64_t line;
  uint32_t error_string;
  uint32_t file;
  uint32_t data;
  uint32_t reserved;
};

const TlsErrorPayload* PayloadOf(const ErrorNode* node) {
  return reinterpret_cast<const TlsErrorPayload*>(node->Payload());
}

const char* TextAt(const ErrorNode* node, uint32_t offset) {
  return reinterpret_cast<const char*>(node) + offset;
}

// Offset 0 would point at the node itself, so it serves as "no message". Bytes are widened one to
// one through unsigned char; without that cast a byte such as 0xE9 could be sign-extended to
// 0xFFE9 instead of becoming U+00E9.
std::u16string TlsMessage(const ErrorNode* node) {
  std::u16string out;
  if (node->message == 0) return out;
  for (const char* p = TextAt(node, static_cast<uint32_t>(node->message)); *p; ++p) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  }
  return out;
}

// A null or unknown name gives 0, which a caller cannot tell from a stored 0, such as the line of
// a record built with a negative line number.
uint64_t TlsNumber(const ErrorNode* node, const char* name) {
  if (!name) return 0;
  if (std::strcmp(name, "SSLErrorCode") == 0) return PayloadOf(node)->ssl_code;
  if (std::strcmp(name, "Line") == 0) return PayloadOf(node)->line;
  return 0;
}

const char* TlsString(const ErrorNode* node, const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "ErrorString") == 0) return TextAt(node, PayloadOf(node)->error_string);
  if (std::strcmp(name, "File") == 0) return TextAt(node, PayloadOf(node)->file);
  if (std::strcmp(name, "Data") == 0) return TextAt(node, PayloadOf(node)->data);
  return Common::GetModuleParameter(name);
}

// Has to stay in step with the names compared in TlsNumber and TlsString; "$module" matches none
// of them and is passed on to the common lookup.
const char* TlsNames(const ErrorNode*) { return "SSLErrorCode,ErrorString,File,Line,Data,$module"; }

const Common::ErrorNodeType kTlsErrorType = {
    Common::error_detail::FreeNode,       Common::error_detail::CloneNode, TlsMessage, TlsNumber,
    TlsString, Common::error_detail::NoWideString, TlsNames};

// Measures the texts, allocates once for all of them, then copies them in and stores their
// offsets. If the allocation fails, the shared fallback node is returned in place of a record.
Common::Error MakeTlsErrorRecord(const Common::ErrorLocation& location, unsigned long code,
                                 const char* file, int line, const char* data, int flags) {
  char error_string[256];
  ERR_error_string_n(code, error_string, sizeof error_string);
  const char* reason = ERR_reason_error_string(code);
  // The order of this array fixes the order of the offsets assigned below. The data pointer is a
  // readable string only when ERR_TXT_STRING is set, so otherwise an empty text stands in for it.
  const char* texts[4] = {reason, error_string, file ? file : "",
                          (data && (flags & ERR_TXT_STRING)) ? data : ""};
  size_t lengths[4];
  size_t total = sizeof(TlsErrorPayload);
  for (int i = 0; i < 4; ++i) {
    // A code without a reason text takes no room and keeps offset 0, which TlsMessage reads as no
    // message. An empty string still takes one byte for its NUL.
    lengths[i] = texts[i] ? std::strlen(texts[i]) + 1 : 0;
    total += lengths[i];
  }
  ErrorNode* node = Common::error_detail::AllocateNode(&kTlsErrorType, ssl_error::kOpenSsl, location, total);
  if (!node) {
    node = Common::GetFallbackErrorNode();
    Common::error_detail::AddRef(node);
    return Common::Error::Adopt(node);
  }
  auto* payload = reinterpret_cast<TlsErrorPayload*>(node->Payload());
  payload->ssl_code = PackSslErrorCode(code);
  payload->line = line < 0 ? 0 : static_cast<uint64_t>(line);
  // Offsets count from the node header, while total above leaves the header out. With the 32-byte
  // payload and a five-letter reason, the reason starts at sizeof(ErrorNode) + 32 and the error
  // string six bytes later.
  uint32_t offset = static_cast<uint32_t>(sizeof(ErrorNode) + sizeof(TlsErrorPayload));
  uint32_t offsets[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!texts[i]) continue;
    std::memcpy(reinterpret_cast<unsigned char*>(node) + offset, texts[i], lengths[i]);
    offsets[i] = offset;
    offset += static_cast<uint32_t>(lengths[i]);
  }
  node->message = offsets[0];
  payload->error_string = offsets[1];
  payload->file = offsets[2];
  payload->data = offsets[3];
  Common::error_detail::AddRef(node);
  return Common::Error::Adopt(node);
}

}  // namespace

// Library 20 with reason 134 gives 0x14000086. The reason mask also drops the flag bits that
// OpenSSL 3 may keep above the low twelve.
uint64_t PackSslErrorCode(unsigned long openssl_error) {
  const uint64_t library = static_cast<uint64_t>(ERR_GET_LIB(openssl_error)) & 0xFF;
  const uint64_t reason = static_cast<uint64_t>(ERR_GET_REASON(openssl_error)) & 0xFFF;
  return (library << 24) | reason;
}

Common::Error RaiseSslError(const Common::Error& error) {
  InitializeSslLibrary();  // the reason texts
  Common::Error chain = error;
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  // The queue yields its oldest error first. With A and then B queued, the result is B, whose
  // reason is A, whose reason is the error passed in.
  while (unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
    Common::Error record = MakeTlsErrorRecord(LOCATION_HERE, code, file, line, data, flags);
    if (record.Code() == ssl_error::kOpenSsl) record.SetReason(chain);
    chain = record;
  }
  Common::TraceError(Common::kTraceDebug, chain);
  return chain;
}

Common::Error GetSslErrors(const char* text) {
  InitializeSslLibrary();
  std::string message;
  while (unsigned long code = ERR_get_error()) {
    // The heading is written once the first error turns up, so a message still empty after the
    // loop means that the queue was empty.
    if (message.empty()) {
      message = text ? text : "";
      message += ": \n";
    }
    char line[120];
    ERR_error_string_n(code, line, sizeof line);
    message += line;
    message += '\n';
  }
  if (message.empty()) return Common::Error();
  return Common::MakeErrorA(LOCATION_HERE, ssl_error::kOpenSsl, message.c_str());
}

uint32_t EVP2KeyType(int openssl_type) {
  switch (openssl_type) {
    case EVP_PKEY_RSA:
      return 1;
    case EVP_PKEY_DSA:
      return 3;
    case EVP_PKEY_DH:
      return 5;
    case EVP_PKEY_EC:
      return 6;
    default:
      throw Common::MakeError(LOCATION_HERE, ssl_error::kKeyType);
  }
}

// Two own types share one OpenSSL type, so the trip back is not exact: 2 becomes RSA here, and
// EVP2KeyType turns RSA into 1.
int KeyType2EVP(uint32_t key_type) {
  switch (key_type) {
    case 1:
    case 2:
      return EVP_PKEY_RSA;
    case 3:
    case 4:
      return EVP_PKEY_DSA;
    case 5:
      return EVP_PKEY_DH;
    case 6:
      return EVP_PKEY_EC;
    default:
      throw Common::MakeError(LOCATION_HERE, ssl_error::kKeyType);
  }
}

// The bytes 06 00 00 00 select an EC key, and the DER starts at the fifth byte. A null, short or
// oversized blob and undecodable DER give null, but an unknown type throws from KeyType2EVP. The
// caller owns the returned key.
EVP_PKEY* KeyFromBlob(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4 || length - 4 > static_cast<size_t>(LONG_MAX)) return nullptr;
  const uint32_t type = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                        static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  const unsigned char* der = bytes + 4;
  return d2i_PrivateKey(KeyType2EVP(type), nullptr, &der, static_cast<long>(length - 4));
}

X509* CertificateFromDer(const uint8_t* bytes, size_t length) {
  if (!bytes || length > static_cast<size_t>(LONG_MAX)) return nullptr;
  // The decoder advances the pointer it is given, so it works on a local one. The caller owns the
  // certificate, or gets null if the bytes do not decode.
  const unsigned char* der = bytes;
  return d2i_X509(nullptr, &der, static_cast<long>(length));
}

void BytesToHexUpper(const uint8_t* bytes, size_t count, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}

// A negative result reports failure to the PEM reader; 0 would stand for an empty pass phrase.
int NoPassphrase(char*, int, int, void*) { return -1; }

void InitializeSslLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

}  // namespace Network
