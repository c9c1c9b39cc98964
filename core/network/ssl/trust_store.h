// The certificates TLS clients verify servers against: the system's (or
// those that SSL_CERT_FILE and SSL_CERT_DIR name) and, optionally, those of
// one PEM file or hashed folder. Parsing a distribution's bundle takes tens
// of milliseconds, so each such set is loaded once per process and shared
// by every context that trusts it; OpenSSL's store is safe for concurrent
// verifications, and it is never freed.
#pragma once

#include <string>

#include <openssl/x509_vfy.h>

namespace Network {

// The store for the system's certificates plus those at extraPath (none when
// empty), with a reference for the caller (X509_STORE_free). Null, with the
// OpenSSL errors queued, when extraPath names nothing loadable; a failure is
// not remembered, so a later call tries again. Safe from any thread.
X509_STORE* SharedTrustStore(const std::string& extraPath);

}  // namespace Network
