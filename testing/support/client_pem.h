// Client certificates from PEM text, for the tests and the benchmark that
// run the client over real TLS: the loading of a PEM text or of a test
// client's bundle.
#pragma once

#include <memory>
#include <string>

#include "core/network/cairn/client/client_info.h"
#include "pki/test_pki.h"
#include "testing/support/text_file.h"

namespace cairn_tls_test {

using test_support::ReadText;
using test_support::TextFile;

inline std::unique_ptr<Network::CertificateObject> LoadPem(const std::string& pem) {
  TextFile file(pem);
  return Cairn::LoadCertificate(&file);
}

inline std::unique_ptr<Network::CertificateObject> LoadBundle(const test_pki::ClientFiles& client) {
  return LoadPem(ReadText(client.bundle));
}

}  // namespace cairn_tls_test
