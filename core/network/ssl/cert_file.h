// Certificates of a "file" location: one PEM file, or every file of a folder
// and its subfolders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/network/ssl/certificate.h"

class ri_file;

namespace Network {

class Uri;

// Every certificate of a "file" location; a missing file or folder gives an
// empty iterator. The flag is handed down and changes nothing.
std::unique_ptr<CertificateIterator> EnumCertificatesForFileScheme(const Uri* location, bool flag);

// Appends the certificates of every regular file under folder (an absolute
// local path), all depths; symbolic links are followed, but no folder is
// entered twice. Errors of single entries are dropped.
void LoadCertificatesFromDir(const std::string& folder,
                             std::vector<std::unique_ptr<CertificateObject>>& list, bool flag);

// Appends the certificates of one PEM file in file order; a private key of
// the same item goes with its certificate. A fragment of the location keeps
// only the certificate whose thumbprint it names.
void LoadCertificatesFromFile(ri_file* file, const Uri& location,
                              std::vector<std::unique_ptr<CertificateObject>>& list);

// The largest certificate file that is read.
inline constexpr uint64_t kMaxCertificateFileSize = 16u << 20;

// A local file opened for reading (the file layer's local files stand in
// here); null when it cannot be opened or is not a regular file.
std::unique_ptr<ri_file> OpenLocalFileForReading(const std::string& path);

// Reads a whole local regular file of at most kMaxCertificateFileSize bytes.
bool ReadLocalFile(const std::string& path, std::vector<uint8_t>& out, int& errno_value);

}  // namespace Network
