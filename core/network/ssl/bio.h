// OpenSSL BIO adapters over the program's own objects: a stream socket for
// TLS records, a readable file for PEM text, a writable file.
#pragma once

#include <memory>

#include <openssl/bio.h>

class ri_file;
class o_file;

namespace Network {

class StreamSocket;

// BIO type numbers of the adapters.
inline constexpr int kStreamSocketBioType = 0x505;
inline constexpr int kFileBioType = 0x402;

// A BIO over stream (not owned: freeing the BIO leaves the stream alone);
// null when BIO_new fails. The TLS connection takes it over with SSL_set_bio.
BIO* MakeSocketBio(StreamSocket* stream);

// A BIO that reads lines of PEM text from file (not owned); empty when
// BIO_new fails.
std::shared_ptr<BIO> MakeStreamBio(ri_file* file);

// A BIO that writes to file (not owned); null when BIO_new fails.
BIO* MakeOutputFileBio(o_file* file);

}  // namespace Network
