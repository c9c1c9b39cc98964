// The account a client certificate stands for.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

namespace storage_service {

struct Identity {
  enum class Kind { None, Consumer, Enterprise, Administrator };
  Kind kind = Kind::None;
  std::string commonName;
  std::string unstructuredName;
  std::string email;
  std::string brand;  // enterprise: the brand number in decimal
  std::string user;
  std::string subaccount;

  // The account key ("e:<brand>#<user>", "c:<user>"), empty for
  // administrators and certificates that name no account.
  std::string AccountKey() const;
  std::string Describe() const;
};

// Reads the account from the subject fields:
//  - common name "Web access client": administrator;
//  - unstructuredName present: consumer, user = common name, subaccount = unstructuredName;
//  - common name "<brand>#<user>[::<subaccount>]": enterprise, brand a number 1..9999;
//  - anything else (or an empty user): no account.
Identity IdentityFromSubject(const std::string& commonName, const std::string& unstructuredName,
                             const std::string& email);
Identity IdentityFromCertificate(X509* cert);

// A brand number 1..9999: decimal, or hexadecimal with a "0x" prefix or an
// "h" suffix, blanks around allowed.
std::optional<unsigned> ParseBrand(std::string_view text);

std::string EnterpriseAccount(const std::string& brand, const std::string& user);
std::string ConsumerAccount(const std::string& user);

}  // namespace storage_service
