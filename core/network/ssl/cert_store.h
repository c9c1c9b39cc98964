// Certificate stores of the system, PFX files and the two entry points that
// find certificates by location (store:///CU?My, file:///C:/certs/a.pem).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/network/ssl/certificate.h"

namespace Network {

class Uri;

// Gives the password of a PFX file.
class PfxPasswordSource {
 public:
  virtual ~PfxPasswordSource() = default;
  // False when it has no password to give.
  virtual bool GetPassword(std::u16string& out) = 0;
};

// A container of certificates.
class CertificateFolder {
 public:
  virtual ~CertificateFolder() = default;
  virtual std::unique_ptr<CertificateFolder> Clone() const = 0;
  virtual std::u16string GetName() const = 0;
  // Owned by the folder.
  virtual const Uri& GetLocation() const = 0;
  virtual std::unique_ptr<CertIterator<CertificateFolder>> GetFolders() const = 0;
  virtual std::unique_ptr<CertificateIterator> GetCertificates() const = 0;
  // Null for empty bytes.
  virtual std::unique_ptr<CertificateObject> InstallCertificate(const std::vector<uint8_t>& der) = 0;
  // Removes the certificate of that SHA-1 thumbprint; nothing when none has it.
  virtual void UninstallCertificate(const std::vector<uint8_t>& thumbprint) = 0;
};

// The system store a "store" location names (its path the location name,
// its query the store name), standing on its first certificate. On Linux
// every store is missing (0x303E9).
std::unique_ptr<CertificateFolder> OpenCertificateStore(const Uri& location, bool read_only);

// Every certificate of a location: a store, a PFX file, a PEM file or a
// folder of them.
std::unique_ptr<CertificateIterator> EnumCertificates(const Uri* location, PfxPasswordSource* passwords);

// The one certificate a location names: the first, or the one whose Path is
// the location's whole text. None: 0x303F3.
std::unique_ptr<CertificateObject> OpenCertificateObject(const Uri* location);

// Each returns its failure (0x303E9) and throws nothing of its own.
Common::Error OpenPEM(const Uri& location, PfxPasswordSource* passwords,
                      std::unique_ptr<CertificateIterator>& out);
Common::Error OpenPFX(const Uri& location, PfxPasswordSource* passwords,
                      std::unique_ptr<CertificateIterator>& out);

// "CU", "LM", "CS", "SVCS", "USRS", "CUGP", "LMGP", "LME"; others throw 0x30002.
uint32_t CertLocation2Dword(const std::u16string& name);

}  // namespace Network
