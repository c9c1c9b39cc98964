/*
 * Turns PEM text into a certificate object that carries its key, and turns a certificate's subject
 * into the client's account fields. LoadCertificate collects the stream's text in wiped memory,
 * has OpenSSL decode and match the two parts, then passes both on as DER. ExtractInfoFromCert
 * works on such an object: ParseCert cuts attributes out of the subject text through SubjectValue,
 * and the common name is then split or taken whole. Failures are thrown; the functions share no
 * state.
 */
#include "core/network/cairn/client/client_info.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/common/debug_trace.h"
#include "core/common/text.h"
#include "core/include/file/file.h"
#include "core/network/ssl/ssl_error.h"

namespace Cairn {
namespace {

// Key bytes are wiped before their memory goes back.
struct SecretBytes {
  // Should get its full size in one step, as LoadCertificate does: growing later could free an old
  // block that the destructor never wipes.
  std::vector<uint8_t> bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Certificate, key and perhaps a chain: far below this.
constexpr size_t kMaxPemText = 1 << 20;

// The text from the stream's position to its end.
void ReadPemText(ri_file* stream, std::string& text) {
  if (!stream) throw Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported);
  constexpr size_t kChunk = 4096;
  char buffer[kChunk];
  // Clears the stack copy on every way out, including the throws below. It is declared after
  // buffer, so it runs while buffer still exists.
  struct Wipe {
    char* data;
    ~Wipe() { OPENSSL_cleanse(data, kChunk); }
  } wipe{buffer};
  for (;;) {
    uint64_t count = 0;
    stream->Read(buffer, sizeof buffer, count);
    if (stream->HasError()) {
      Common::Error error = Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported);
      error.SetReason(stream->PeekError());
      throw error;
    }
    // Zero bytes without an error is the end. An empty stream therefore returns empty text, and
    // the failure comes later, when no certificate block is found.
    if (count == 0) return;
    // Checked before the append, so text never outgrows its reserved capacity. Exactly 1048576
    // bytes still pass; one more throws.
    if (count > kChunk || text.size() + count > kMaxPemText) {
      throw Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported);
    }
    // Grows in place up to the limit, so no copy of the key is left behind.
    if (text.capacity() < kMaxPemText) text.reserve(kMaxPemText);
    text.append(buffer, static_cast<size_t>(count));
  }
}

// The format must hold exactly one %s, since the narrowed value is the only argument.
void TraceValue(Common::ErrorLocation location, const char* format, const std::u16string& value) {
  std::unique_ptr<char[]> narrow = Common::NarrowLowBytes(value.c_str(), value.size());
  Common::DebugTrace(location, format, narrow.get());
}

// The caller passes its own location, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void NotSupported(Common::ErrorLocation location) {
  throw file_error::Make(location, file_error::kNotSupported);
}

}  // namespace

std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file* stream) {
  // The whole text in memory: OpenSSL 3 reads a key block through a buffer
  // that needs a readable, seekable BIO, which the file BIO is not.
  SecretText text;
  ReadPemText(stream, text.text);
  // Both BIOs read text in place without copying it, so it must outlive them and stay unchanged.
  // The size limit above keeps the casts to int lossless.
  Network::BioPtr certificateBio(BIO_new_mem_buf(text.text.data(), static_cast<int>(text.text.size())));
  Network::BioPtr keyBio(BIO_new_mem_buf(text.text.data(), static_cast<int>(text.text.size())));
  if (!certificateBio || !keyBio) throw Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported);

  // Blocks of other kinds are skipped, and only the first certificate is taken; later ones in the
  // text are not read.
  Network::X509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, Network::NoPassphrase, nullptr));
  if (!certificate) throw Network::RaiseSslError(Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported));
  // Read from the start again: the key block may stand before the
  // certificate. Never prompts: an encrypted key fails to decode.
  Network::EvpKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, Network::NoPassphrase, nullptr));
  if (!key) throw Network::RaiseSslError(Common::MakeError(LOCATION_HERE, Network::ssl_error::kNoPrivateKey));
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    throw Network::RaiseSslError(Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported));
  }

  std::vector<uint8_t> certificateDer;
  // With a null output i2d only returns the length. The second call writes the bytes and moves its
  // pointer past them, which is why a separate cursor is passed.
  const int certificateLength = i2d_X509(certificate.get(), nullptr);
  if (certificateLength < 1) {
    throw Network::RaiseSslError(Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported));
  }
  certificateDer.resize(static_cast<size_t>(certificateLength));
  unsigned char* out = certificateDer.data();
  if (i2d_X509(certificate.get(), &out) != certificateLength) {
    throw Network::RaiseSslError(Common::MakeError(LOCATION_HERE, Network::ssl_error::kUnsupported));
  }

  SecretBytes keyDer;
  const int keyLength = i2d_PrivateKey(key.get(), nullptr);
  if (keyLength < 1) throw Network::RaiseSslError(Common::MakeError(LOCATION_HERE, Network::ssl_error::kNoPrivateKey));
  keyDer.bytes.resize(static_cast<size_t>(keyLength));
  // The cursor still points past the certificate's bytes, so it must be set to the key's buffer
  // before it is used again.
  out = keyDer.bytes.data();
  if (i2d_PrivateKey(key.get(), &out) != keyLength) {
    throw Network::RaiseSslError(Common::MakeError(LOCATION_HERE, Network::ssl_error::kNoPrivateKey));
  }

  std::unique_ptr<Network::KeyData> keyData =
      Network::MakeKeyData(keyDer.bytes, Network::EVP2KeyType(EVP_PKEY_get_base_id(key.get())));
  key.reset();
  certificate.reset();
  return Network::MakeCertificateObject(certificateDer, *keyData);
}

// With "/CN=bob/Email=b@x" and "CN", the match is at 1, begin is 4 and the '/' at 7 ends the
// value: "bob". An absent attribute and one with no value both give an empty string.
std::u16string SubjectValue(const std::u16string& text, const std::u16string& name) {
  const size_t at = text.find(name + u"=");
  if (at == std::u16string::npos) return {};
  const size_t begin = at + name.size() + 1;
  size_t end = text.find(u',', begin);
  if (end == std::u16string::npos) end = text.find(u'/', begin);
  if (end == std::u16string::npos) end = text.size();
  return text.substr(begin, end - begin);
}

CertSubject ParseCert(const Network::CertificateObject& certificate) {
  // X509_NAME_oneline form, at most 255 characters of whole attributes.
  const std::u16string subject = certificate.GetSubject();
  CertSubject out;
  out.commonName = SubjectValue(subject, u"CN");
  // The long name is tried also when "CN=" is present but has no value.
  if (out.commonName.empty()) out.commonName = SubjectValue(subject, u"commonName");
  out.unstructuredName = SubjectValue(subject, u"unstructuredName");
  out.unstructuredAddress = SubjectValue(subject, u"unstructuredAddress");
  out.email = SubjectValue(subject, u"Email");
  if (out.email.empty()) out.email = SubjectValue(subject, u"emailAddress");
  TraceValue(LOCATION_HERE, "Subject = '%s'", subject);
  TraceValue(LOCATION_HERE, "CommonName = '%s'", out.commonName);
  TraceValue(LOCATION_HERE, "UnstructuredName = '%s'", out.unstructuredName);
  TraceValue(LOCATION_HERE, "UnstructuredAddress = '%s'", out.unstructuredAddress);
  TraceValue(LOCATION_HERE, "Email = '%s'", out.email);
  return out;
}

ClientInfo ExtractInfoFromCert(const Network::CertificateObject& certificate) {
  const CertSubject subject = ParseCert(certificate);
  if (subject.commonName.empty()) NotSupported(LOCATION_HERE);
  ClientInfo info;
  info.adminMode = subject.commonName == u"Web access client";
  // Without an unstructured name, the common name itself carries the account: "12#bob::lab" gives
  // brand "12", user "bob" and subaccount "lab". Without a '#', all three stay empty and no error
  // is raised.
  if (subject.unstructuredName.empty()) {
    const size_t hash = subject.commonName.find(u'#');
    if (hash != std::u16string::npos) {
      info.brand = subject.commonName.substr(0, hash);
      uint64_t number = 0;
      // The number serves only for the range check; brand keeps its text. "0#bob" and "10000#bob"
      // are both refused.
      if (!Common::ParseUInt64(number, info.brand.c_str(), 10) || number < 1 || number > 9999) {
        NotSupported(LOCATION_HERE);
      }
      const std::u16string rest = subject.commonName.substr(hash + 1);
      const size_t separator = rest.find(u"::");
      if (separator == std::u16string::npos) {
        info.user = rest;
      } else {
        info.user = rest.substr(0, separator);
        info.subaccount = rest.substr(separator + 2);
      }
    }
  } else if (!info.adminMode) {
    // Here both names are taken whole, with no search for '#', and brand stays empty. An admin
    // certificate with an unstructured name skips this, leaving user and subaccount empty too.
    info.user = subject.commonName;
    info.subaccount = subject.unstructuredName;
  }
  info.email = subject.email;
  TraceValue(LOCATION_HERE, "Brand = '%s'", info.brand);
  TraceValue(LOCATION_HERE, "User = '%s'", info.user);
  TraceValue(LOCATION_HERE, "Subaccount = '%s'", info.subaccount);
  TraceValue(LOCATION_HERE, "Email = '%s'", info.email);
  Common::DebugTrace(LOCATION_HERE, "AdminMode = '%s'", info.adminMode ? "true" : "false");
  return info;
}

}  // namespace Cairn
