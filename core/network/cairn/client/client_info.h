// The service knows a client only by the TLS client certificate it issued:
// loading that certificate with its key from PEM text, and reading the
// account coordinates out of its subject.
#pragma once

#include <memory>
#include <string>

#include "core/network/ssl/certificate.h"

class ri_file;

namespace Cairn {

// The attributes of a certificate's subject the client reads; each is empty
// when the attribute is absent.
struct CertSubject {
  std::u16string commonName;
  std::u16string unstructuredName;
  std::u16string unstructuredAddress;
  std::u16string email;
};

struct ClientInfo {
  std::u16string subaccount;
  std::u16string brand;  // decimal 1..9999 as written in the certificate, or empty
  std::u16string user;
  std::u16string email;
  bool adminMode = false;  // the common name is "Web access client"
};

// Reads one certificate block and one private-key block, in either order,
// from the PEM text between stream's position and its end (at most 1 MiB). An encrypted key is never prompted
// for: it fails like a missing one (0x303F0). A missing certificate or a key
// of another certificate is 0x303EB.
std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file* stream);

// The value of "name=" in a one-line subject text: the first occurrence,
// ended by the first ',' after it, else the first '/', else the end.
std::u16string SubjectValue(const std::u16string& text, const std::u16string& name);

CertSubject ParseCert(const Network::CertificateObject& certificate);

// Throws 0x4000E "The operation is not supported." for an empty common name
// or a brand outside 1..9999.
ClientInfo ExtractInfoFromCert(const Network::CertificateObject& certificate);

}  // namespace Cairn
