/*
 * Wraps OpenSSL certificates and private keys behind the neutral interfaces of certificate.h. DER
 * bytes enter through CertDeserializer and KeyDeserializer, which record a failure instead of
 * throwing it, so callers check GetError before Take. The decoded parts are moved into a
 * CertificateObjectImpl, which owns them and answers queries by calling OpenSSL and converting the
 * result to wide text, byte vectors or milliseconds. A chain leaves as an iterator with its own
 * references, so it can outlive the certificate object. Private key bytes that OpenSSL allocates
 * here are wiped before they are freed.
 */
#include "core/network/ssl/certificate.h"

#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/common/text.h"
#include "core/common/trace.h"
#include "core/network/ssl/certificate_impl.h"

namespace Network {

namespace {

using Common::ErrorNode;

// The queued OpenSSL errors under text; a failure that queued nothing is
// still a failure.
Common::Error DecodeError(const char* text) {
  Common::Error error = GetSslErrors(text);
  if (error.Empty()) error = Common::MakeErrorA(LOCATION_HERE, ssl_error::kOpenSsl, text);
  return error;
}

// Maps each byte to one UTF-16 unit with no UTF-8 decoding. The unsigned char step prevents sign
// extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. Null gives an empty string.
std::u16string Widen(const char* text) {
  std::u16string out;
  if (!text) return out;
  for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

// The fixed buffer limits the text to 255 characters plus the terminator, so a longer name is cut.
// GetName lets OpenSSL allocate and has no such limit.
std::u16string OneLine(const X509_NAME* name) {
  char buffer[256] = {};
  if (!name || !X509_NAME_oneline(name, buffer, sizeof buffer)) return {};
  return Widen(buffer);
}

// Certificate-location records: a wide message and the wide parameter "path".
struct PathPayload {
  // A byte offset from the start of the node, not from the payload, so it is added to the node's
  // address.
  uint32_t path;
  uint32_t reserved;
};

// Offset 0 can stand for "no message" because real text lies behind the node header and the
// payload.
std::u16string PathMessage(const ErrorNode* node) {
  if (node->message == 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(node) +
                                                          node->message));
}

// The result points into the node and is valid only while the node lives. A null or unknown name
// gives null.
const char16_t* PathWideString(const ErrorNode* node, const char* name) {
  if (!name || std::strcmp(name, "path") != 0) return nullptr;
  const auto* payload = reinterpret_cast<const PathPayload*>(node->Payload());
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(node) + payload->path);
}

const char* PathNames(const ErrorNode*) { return "path,$module"; }

const Common::ErrorNodeType kPathErrorType = {
    Common::error_detail::FreeNode,     Common::error_detail::CloneNode, PathMessage,
    Common::error_detail::NoNumber,     Common::error_detail::ModuleString, PathWideString,
    PathNames};

// Keeps type and key in one buffer, so GetSerialized is a plain copy. The constructor writes the
// four type bytes in every case, which lets GetType and GetKey index past them without a size
// check.
class KeyDataImpl : public KeyData {
 public:
  KeyDataImpl(uint32_t type, const uint8_t* der, size_t length) {
    record_.resize(4 + length);
    // Lowest byte first: type 6 is stored as 06 00 00 00, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) record_[i] = static_cast<uint8_t>(type >> (8 * i));
    if (length) std::memcpy(record_.data() + 4, der, length);
  }
  bool GetKey(std::vector<uint8_t>& out) const override {
    out.assign(record_.begin() + 4, record_.end());
    return !out.empty();
  }
  uint32_t GetType() const override {
    // Each byte is widened before its shift; as a promoted int, a high byte of 0x80 or more would
    // be shifted into the sign bit.
    return static_cast<uint32_t>(record_[0]) | static_cast<uint32_t>(record_[1]) << 8 |
           static_cast<uint32_t>(record_[2]) << 16 | static_cast<uint32_t>(record_[3]) << 24;
  }
  void GetSerialized(std::vector<uint8_t>& out) const override { out = record_; }

 private:
  std::vector<uint8_t> record_;
};

// Owns its objects for its whole life, so a pointer from Current stays valid after Next. At the
// end Next does nothing and Current gives null.
class CertIteratorImpl : public CertificateIterator {
 public:
  explicit CertIteratorImpl(std::vector<std::unique_ptr<CertificateObject>> list)
      : list_(std::move(list)) {}
  void Next() override {
    if (index_ < list_.size()) ++index_;
  }
  bool HasCurrent() const override { return index_ < list_.size(); }
  CertificateObject* Current() override { return HasCurrent() ? list_[index_].get() : nullptr; }
  const CertificateObject* Current() const override {
    return HasCurrent() ? list_[index_].get() : nullptr;
  }

 private:
  std::vector<std::unique_ptr<CertificateObject>> list_;
  size_t index_ = 0;
};

// Walks copies of a chain, wrapping each position on demand.
class X509ChainOfTrust : public CertificateIterator {
 public:
  explicit X509ChainOfTrust(std::vector<X509Ptr> chain) : chain_(std::move(chain)) {}
  void Next() override {
    // Frees the wrapper of the position being left, so a pointer from an earlier Current is
    // dangling after this call, unlike in CertIteratorImpl.
    current_.reset();
    if (index_ < chain_.size()) ++index_;
  }
  bool HasCurrent() const override { return index_ < chain_.size(); }
  CertificateObject* Current() override {
    if (!HasCurrent()) return nullptr;
    // Repeated calls at one position return the same object. The wrapper gets a duplicate, so
    // chain_ keeps its own certificate; with verify error 0 and no location it reports IsValid as
    // true, and its Path throws.
    if (!current_) {
      X509Ptr copy(X509_dup(chain_[index_].get()));
      if (!copy) throw Common::MakeError(LOCATION_HERE, ssl_error::kCopyCertificate);
      current_ = std::make_unique<CertificateObjectImpl>(std::move(copy), nullptr, 0,
                                                         std::vector<X509Ptr>{}, nullptr);
    }
    return current_.get();
  }
  const CertificateObject* Current() const override {
    // Fills the same lazy cache, so even a const call can write current_ and can throw.
    return const_cast<X509ChainOfTrust*>(this)->Current();
  }

 private:
  std::vector<X509Ptr> chain_;
  size_t index_ = 0;
  std::unique_ptr<CertificateObjectImpl> current_;
};

// The caller must guarantee two readable bytes. On failure value keeps what it had.
bool TwoDigits(const unsigned char* p, int& value) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  value = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// Days from 1970-01-01 to a Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 first makes the division round down for negative years, so year_of_era stays
  // within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1970-01-01. That date
  // becomes year 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Builds one block: node header, PathPayload, optional message, path. Both strings are copied with
// their terminators, since the readers above find their end by it. For message "ab" and path "c"
// the strings take 6 and 4 bytes, and the path starts 6 bytes behind the payload. Code 0 means
// success and gives an empty error.
Common::Error MakeLocationError(Common::ErrorLocation location, int32_t code,
                                const char16_t* message, const std::u16string& path) {
  if (code == 0) return Common::Error();
  const size_t message_bytes =
      message ? (std::char_traits<char16_t>::length(message) + 1) * sizeof(char16_t) : 0;
  const size_t path_bytes = (path.size() + 1) * sizeof(char16_t);
  ErrorNode* node = Common::error_detail::AllocateNode(
      &kPathErrorType, code, location, sizeof(PathPayload) + message_bytes + path_bytes);
  if (!node) {
    // Without memory the shared fallback node is returned; none of the arguments reach it. It gets
    // a reference before Adopt, just as a new node does.
    node = Common::GetFallbackErrorNode();
    Common::error_detail::AddRef(node);
    return Common::Error::Adopt(node);
  }
  auto* base = reinterpret_cast<unsigned char*>(node);
  uint32_t offset = static_cast<uint32_t>(sizeof(ErrorNode) + sizeof(PathPayload));
  if (message) {
    std::memcpy(base + offset, message, message_bytes);
    node->message = offset;
    offset += static_cast<uint32_t>(message_bytes);
  }
  std::memcpy(base + offset, path.c_str(), path_bytes);
  reinterpret_cast<PathPayload*>(node->Payload())->path = offset;
  Common::error_detail::AddRef(node);
  return Common::Error::Adopt(node);
}

// Does not throw on bad DER: the error is kept and traced, and Take then yields null.
CertDeserializer::CertDeserializer(const std::vector<uint8_t>& der) {
  certificate_.reset(CertificateFromDer(der.data(), der.size()));
  if (!certificate_) {
    error_ = DecodeError("CertDeserializer: failed restore certificate from DER data!");
    Common::TraceError(Common::kTraceWarning, error_);
  }
}

KeyDeserializer::KeyDeserializer(const std::vector<uint8_t>& der, bool public_key, int openssl_type) {
  if (der.empty()) return;
  // The d2i functions take the length as a long, which can be narrower than size_t; the check
  // keeps the cast below from changing the value.
  if (der.size() > static_cast<size_t>(LONG_MAX)) {
    error_ = Common::MakeError(LOCATION_HERE, ssl_error::kOpenSsl);
    return;
  }
  // d2i advances the pointer it is given, so it works on a local one.
  const unsigned char* p = der.data();
  const long length = static_cast<long>(der.size());
  key_.reset(public_key ? d2i_PublicKey(openssl_type, nullptr, &p, length)
                        : d2i_PrivateKey(openssl_type, nullptr, &p, length));
  if (!key_) {
    error_ = DecodeError(public_key ? "KeyDeserializer: failed restore public key from DER data!"
                                    : "KeyDeserializer: failed restore private key from DER data!");
    Common::TraceError(Common::kTraceWarning, error_);
  }
}

EvpKeyPtr CopyPrivateKey(EVP_PKEY* key) {
  if (!key) return nullptr;
  unsigned char* der = nullptr;
  // With a null der, i2d allocates the buffer itself, and it must be freed with OpenSSL's own
  // function.
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return nullptr;
  const unsigned char* p = der;
  EvpKeyPtr copy(d2i_PrivateKey(EVP_PKEY_get_base_id(key), nullptr, &p, length));
  // Uses der, since d2i has moved p. The buffer holds the plain private key, so it is wiped,
  // whether or not the decoding succeeded.
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return copy;
}

std::string Thumbprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || !X509_digest(certificate, EVP_sha1(), digest, &length) || length != 20) return {};
  // 20 digest bytes give 40 digits, plus the terminator.
  char text[41];
  BytesToHexUpper(digest, 20, text);
  return text;
}

CertificateObjectImpl::CertificateObjectImpl(X509Ptr certificate, EvpKeyPtr key, int verify_error,
                                             std::vector<X509Ptr> chain,
                                             std::unique_ptr<Uri> location)
    : certificate_(std::move(certificate)),
      key_(std::move(key)),
      verify_error_(verify_error),
      chain_(std::move(chain)),
      location_(std::move(location)) {}

// Duplicates the certificate and the key, so neither is shared with the source. If CopyPrivateKey
// gives null, the clone simply has no key. Verify error 0 makes IsValid true on the clone even
// where the source reports an expired certificate.
std::unique_ptr<CertificateObject> CertificateObjectImpl::Clone() const {
  X509Ptr copy(certificate_ ? X509_dup(certificate_.get()) : nullptr);
  if (!copy) throw Common::MakeError(LOCATION_HERE, ssl_error::kCopyCertificate);
  return std::make_unique<CertificateObjectImpl>(std::move(copy), CopyPrivateKey(key_.get()), 0,
                                                 std::vector<X509Ptr>{},
                                                 location_ ? location_->Clone() : nullptr);
}

std::u16string CertificateObjectImpl::GetName() const {
  // With a null buffer OpenSSL allocates the text, which is why it is released below. Widen and
  // OPENSSL_free both accept null.
  char* text = X509_NAME_oneline(X509_get_subject_name(certificate_.get()), nullptr, 0);
  std::u16string out = Widen(text);
  OPENSSL_free(text);
  return out;
}

// Asks whether the certificate could be its own issuer, judged by names and extensions; the
// signature itself is not verified.
bool CertificateObjectImpl::IsSelfSigned() const {
  return X509_check_issued(certificate_.get(), certificate_.get()) == X509_V_OK;
}

// Reads the verification result given at construction, not the clock, so the answer does not
// change as time passes.
bool CertificateObjectImpl::IsTimeInvalid() const {
  return verify_error_ == X509_V_ERR_CERT_NOT_YET_VALID || verify_error_ == X509_V_ERR_CERT_HAS_EXPIRED;
}

std::unique_ptr<KeyData> CertificateObjectImpl::GetPrivateKey() const {
  if (!key_) throw Common::MakeError(LOCATION_HERE, ssl_error::kNoPrivateKey);
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key_.get(), &der);
  if (length <= 0) throw Common::MakeError(LOCATION_HERE, ssl_error::kSerializeKey);
  std::unique_ptr<KeyData> out;
  // Building the record can throw; the catch block wipes and frees the DER key on that path too,
  // then passes the exception on.
  try {
    out = std::make_unique<KeyDataImpl>(EVP2KeyType(EVP_PKEY_get_base_id(key_.get())), der,
                                        static_cast<size_t>(length));
  } catch (...) {
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    throw;
  }
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return out;
}

std::u16string CertificateObjectImpl::Path() const {
  if (!certificate_ || !location_) throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  std::u16string path = location_->GetPath();
  // An absolute Linux path already brings the slash of ":///".
  if (!path.empty() && path[0] == u'/') path.erase(0, 1);
  return u"file:///" + path + u"#" + Common::Utf8StringToWide(Thumbprint(certificate_.get()));
}

// Replaces the content of out. DER holds the certificate alone; PEM also appends the private key
// when there is one.
void CertificateObjectImpl::GetCertificate(std::vector<uint8_t>& out, int format) const {
  if (format == kCertificateDer) {
    // The first call only measures. The second writes through p and must report the same length,
    // or the buffer would not match its content.
    const int length = i2d_X509(certificate_.get(), nullptr);
    if (length <= 0) {
      Common::Error error = Common::MakeError(LOCATION_HERE, ssl_error::kSerializeCertificate);
      error.SetReason(GetSslErrors("Failed to serialize certifiate!"));
      throw error;
    }
    out.resize(static_cast<size_t>(length));
    unsigned char* p = out.data();
    if (i2d_X509(certificate_.get(), &p) != length) {
      Common::Error error = Common::MakeError(LOCATION_HERE, ssl_error::kSerializeCertificate);
      error.SetReason(GetSslErrors("Failed to serialize certificate!"));
      throw error;
    }
    return;
  }
  if (format != kCertificatePem) throw Common::MakeError(LOCATION_HERE, ssl_error::kSerializeCertificate);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kNetwork, u"Memory BIO was failed to create.");
  if (!PEM_write_bio_X509(bio.get(), certificate_.get())) {
    throw Common::MakeError(LOCATION_HERE, ssl_error::kSerializeCertificate);
  }
  // No cipher is passed, so the key is written unencrypted and the caller must treat the output as
  // secret.
  if (key_ && !PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    throw DecodeError("Failed to dump PrivateKey to BIO!");
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied before bio goes out of scope.
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) {
    throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kNetwork, u"Failed to get data from BIO!");
  }
  out.assign(data, data + length);
}

std::u16string CertificateObjectImpl::GetIssuer() const {
  return OneLine(X509_get_issuer_name(certificate_.get()));
}

std::u16string CertificateObjectImpl::GetSubject() const {
  return OneLine(X509_get_subject_name(certificate_.get()));
}

// Either conversion can throw; if the second does, not_before has already been set.
void CertificateObjectImpl::GetValidity(int64_t& not_before, int64_t& not_after) const {
  not_before = ConvertTime(X509_get0_notBefore(certificate_.get()));
  not_after = ConvertTime(X509_get0_notAfter(certificate_.get()));
}

// The same digest as Thumbprint, but as raw bytes and with an exception on failure instead of an
// empty result.
void CertificateObjectImpl::GetHash(std::vector<uint8_t>& out) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!X509_digest(certificate_.get(), EVP_sha1(), digest, &length)) {
    throw DecodeError("Failed to compute the certificate digest!");
  }
  out.assign(digest, digest + length);
}

bool CertificateObjectImpl::GetExtensions(std::vector<CertificateExtension>& out) const {
  const int count = X509_get_ext_count(certificate_.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate_.get(), i);
    if (!extension) continue;
    CertificateExtension entry;
    // An object identifier unknown to OpenSSL maps to the undefined NID, whose short name is
    // "UNDEF".
    const char* name = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
    entry.name = name ? name : "";
    // The value from its third byte on: the inner tag and length of a short
    // string are skipped.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    const unsigned char* bytes = data ? ASN1_STRING_get0_data(data) : nullptr;
    const int length = data ? ASN1_STRING_length(data) : 0;
    // Bytes 16 03 61 62 63 give "abc". A zero byte ends the value early. Data of fewer than three
    // bytes leaves the value empty, but the entry is still appended.
    if (bytes && length >= 3) {
      const unsigned char* end = bytes + length;
      const unsigned char* zero = static_cast<const unsigned char*>(std::memchr(bytes + 2, 0, length - 2));
      const unsigned char* stop = zero ? zero : end;
      entry.value.assign(reinterpret_cast<const char*>(bytes + 2), static_cast<size_t>(stop - (bytes + 2)));
    }
    out.push_back(std::move(entry));
  }
  return count > 0;
}

std::unique_ptr<CertificateIterator> CertificateObjectImpl::GetChainOfTrust() const {
  std::vector<X509Ptr> copies;
  for (const X509Ptr& certificate : chain_) {
    // Takes a reference for the new X509Ptr, which will release one. Sharing is enough here
    // because the iterator duplicates a certificate before handing it out, and later additions to
    // chain_ do not reach it.
    X509_up_ref(certificate.get());
    copies.emplace_back(certificate.get());
  }
  return std::make_unique<X509ChainOfTrust>(std::move(copies));
}

void CertificateObjectImpl::AddChainCertificate(const std::vector<uint8_t>& der) {
  CertDeserializer decoded(der);
  // Throws before chain_ is touched, so bad DER leaves the chain as it was.
  decoded.GetError().ThrowIfFailed();
  X509Ptr certificate = decoded.Take();
  if (!certificate) throw Common::MakeError(LOCATION_HERE, ssl_error::kOpenSsl);
  chain_.push_back(std::move(certificate));
}

std::unique_ptr<CertificateObject> MakeCertificateObject(const std::vector<uint8_t>& certificate,
                                                         const KeyData& key) {
  CertDeserializer decoded(certificate);
  decoded.GetError().ThrowIfFailed();
  X509Ptr x509 = decoded.Take();
  if (!x509) throw Common::MakeError(LOCATION_HERE, ssl_error::kOpenSsl);
  std::vector<uint8_t> key_bytes;
  // The result can be ignored: empty bytes make KeyDeserializer return neither key nor error, and
  // the object is then built without a private key.
  key.GetKey(key_bytes);
  KeyDeserializer key_decoded(key_bytes, false, KeyType2EVP(key.GetType()));
  key_decoded.GetError().ThrowIfFailed();
  return std::make_unique<CertificateObjectImpl>(std::move(x509), key_decoded.Take(), 0,
                                                 std::vector<X509Ptr>{}, nullptr);
}

std::unique_ptr<KeyData> MakeKeyData(const std::vector<uint8_t>& der, uint32_t key_type) {
  if (der.empty()) return nullptr;
  return std::make_unique<KeyDataImpl>(key_type, der.data(), der.size());
}

std::unique_ptr<CertificateIterator> MakeCertIterator(
    std::vector<std::unique_ptr<CertificateObject>> certificates) {
  return std::make_unique<CertIteratorImpl>(std::move(certificates));
}

int64_t ConvertTime(const ASN1_TIME* time) {
  // Captured once, so every malformed time reports this one location.
  const Common::ErrorLocation where = LOCATION_HERE;
  auto malformed = [&where] { return Common::MakeError(where, ssl_error::kNetwork); };
  if (!time) throw malformed();
  const unsigned char* text = ASN1_STRING_get0_data(time);
  const int length = ASN1_STRING_length(time);
  const int type = ASN1_STRING_type(time);
  if (!text || length < 0) throw malformed();
  int year = 0;
  int fields_at = 0;
  if (type == V_ASN1_UTCTIME) {
    int yy = 0;
    // Ten characters cover YYMMDDHHMM, the shortest text the reads below need; the other form
    // needs twelve for its four-digit year.
    if (length < 10 || !TwoDigits(text, yy)) throw malformed();
    // Two-digit years split at 50: 49 is 2049 and 50 is 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    fields_at = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    int high = 0;
    int low = 0;
    if (length < 12 || !TwoDigits(text, high) || !TwoDigits(text + 2, low)) throw malformed();
    year = high * 100 + low;
    fields_at = 4;
  } else {
    throw malformed();
  }
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!TwoDigits(text + fields_at, month) || !TwoDigits(text + fields_at + 2, day) ||
      !TwoDigits(text + fields_at + 4, hour) || !TwoDigits(text + fields_at + 6, minute)) {
    throw malformed();
  }
  const int seconds_at = fields_at + 8;
  // Seconds are optional. In "2401020304Z" they would start at index 10 and need 12 characters,
  // but there are 11, so second stays 0.
  if (seconds_at + 2 <= length && !TwoDigits(text + seconds_at, second)) second = 0;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before kDays is indexed with month - 1.
  if (month < 1 || month > 12) throw malformed();
  const int days_in_month = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day < 1 || day > days_in_month || hour > 23 || minute > 59 || second > 59) throw malformed();
  // 'Z' marks UTC, which is what the count is in: no zone bias applies.
  const int64_t days = DaysFromCivil(year, month, day);
  // Summed in 64 bits, with 60000 milliseconds a minute. 1970-01-02 00:01:05 is 1 day, thus 1441
  // minutes, and gives 86460000 + 5000 = 86465000.
  return ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<int64_t>(second) * 1000;
}

// "/C=US/CN=host/O=Org" has no comma, so the slash ends the value and gives "host"; "CN=a/b,O=x"
// gives "a/b", because a comma takes precedence. Without "CN=" out is left unchanged.
bool ExtractCommonName(const std::u16string& subject, std::u16string& out) {
  const size_t at = subject.find(u"CN=");
  if (at == std::u16string::npos) return false;
  const size_t start = at + 3;
  size_t end = subject.find(u',', start);
  if (end == std::u16string::npos) end = subject.find(u'/', start);
  out = subject.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  return true;
}

}  // namespace Network
