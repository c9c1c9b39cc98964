/*
 * Turns the subject of an X.509 client certificate into the account it stands for, and builds the
 * text keys that name accounts. IdentityFromCertificate pulls three subject attributes out as
 * UTF-8 and hands them to IdentityFromSubject, which picks the kind of account and splits the
 * common name. ParseBrand reduces the ways of writing a brand to one number, so keys built from a
 * certificate and by EnterpriseAccount agree for the same brand and user.
 */
#include "storage_service/identity.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <vector>

namespace storage_service {

namespace {

// The UTF-8 value of the first subject attribute with this NID, or empty.
std::string SubjectText(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the converted buffer, which must be released with OPENSSL_free; a negative
  // result means failure and leaves nothing to free.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<unsigned> ParseBrand(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  unsigned base = 10;
  // The size tests leave at least one digit once the prefix or suffix is cut: "0x10" and "10h"
  // both give 16, while a bare "0x" stays decimal and fails on the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && (text.back() == 'h' || text.back() == 'H')) {
    base = 16;
    text.remove_suffix(1);
  }
  // Eight digits reach at most 0xFFFFFFFF, so the sum below cannot overflow a 32-bit unsigned.
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * base + d;
  }
  if (value < 1 || value > 9999) return std::nullopt;
  return value;
}

std::string EnterpriseAccount(const std::string& brand, const std::string& user) {
  auto b = ParseBrand(brand);
  // A brand that does not parse goes into the key as written; "0x10" with user bob gives
  // "e:16#bob".
  return "e:" + (b ? std::to_string(*b) : brand) + "#" + user;
}

std::string ConsumerAccount(const std::string& user) { return "c:" + user; }

std::string Identity::AccountKey() const {
  switch (kind) {
    case Kind::Enterprise: return "e:" + brand + "#" + user;
    case Kind::Consumer: return "c:" + user;
    default: return {};
  }
}

std::string Identity::Describe() const {
  switch (kind) {
    case Kind::Enterprise: return AccountKey();
    case Kind::Consumer: return AccountKey();
    case Kind::Administrator: return "admin";
    default: return "none";
  }
}

Identity IdentityFromSubject(const std::string& commonName, const std::string& unstructuredName,
                             const std::string& email) {
  Identity id;
  id.commonName = commonName;
  id.unstructuredName = unstructuredName;
  id.email = email;
  if (commonName.empty()) return id;
  if (commonName == "Web access client") {
    id.kind = Identity::Kind::Administrator;
    return id;
  }
  // Decided before the search for '#', so a consumer's common name may contain one and is kept
  // whole.
  if (!unstructuredName.empty()) {
    id.kind = Identity::Kind::Consumer;
    id.user = commonName;
    id.subaccount = unstructuredName;
    return id;
  }
  size_t hash = commonName.find('#');
  if (hash == std::string::npos) return id;
  auto brand = ParseBrand(std::string_view(commonName).substr(0, hash));
  if (!brand) return id;
  std::string rest = commonName.substr(hash + 1);
  // The first "::" splits: "0x10#bob::a::b" gives brand 16, user bob and subaccount "a::b".
  size_t sep = rest.find("::");
  std::string user = sep == std::string::npos ? rest : rest.substr(0, sep);
  if (user.empty()) return id;
  id.kind = Identity::Kind::Enterprise;
  id.brand = std::to_string(*brand);
  id.user = user;
  id.subaccount = sep == std::string::npos ? std::string() : rest.substr(sep + 2);
  return id;
}

Identity IdentityFromCertificate(X509* cert) {
  if (cert == nullptr) return {};
  // The name still belongs to the certificate and must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  return IdentityFromSubject(SubjectText(name, NID_commonName),
                             SubjectText(name, NID_pkcs9_unstructuredName),
                             SubjectText(name, NID_pkcs9_emailAddress));
}

}  // namespace storage_service
