// The certificate storages of a client and the one object through which all
// of its connections reach the storage and renew the certificate.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/ssl/certificate.h"

namespace Cairn {

// Owns exactly one certificate and cannot renew it.
class DummyCertificateStorage : public Client::CertificateStorage {
 public:
  explicit DummyCertificateStorage(std::unique_ptr<Network::CertificateObject> certificate)
      : certificate_(std::move(certificate)) {}
  // A clone of the certificate.
  std::unique_ptr<Network::CertificateObject> GetCertificate() override;
  // Always 0x4000E "The operation is not supported.".
  void Renew(RenewReason reason) override;

 private:
  std::unique_ptr<Network::CertificateObject> certificate_;
};

std::unique_ptr<Client::CertificateStorage> MakeDummyCertificateStorage(
    std::unique_ptr<Network::CertificateObject> certificate);

// Caches the current certificate and serialises renewals: of two connections
// refused at once only one renews, the other then fetches the new
// certificate. A renewal for a reason is tried once until a connection has
// succeeded with the renewed certificate.
class CertStorageAccessor {
 public:
  explicit CertStorageAccessor(std::unique_ptr<Client::CertificateStorage> storage)
      : storage_(std::move(storage)) {}
  CertStorageAccessor(const CertStorageAccessor&) = delete;
  CertStorageAccessor& operator=(const CertStorageAccessor&) = delete;

  // The current certificate, asked of the storage when none is cached;
  // 0x203000F "Failed to get certificate" when it has none.
  std::shared_ptr<Network::CertificateObject> Get();
  // certificate: the one the refused connection was opened with; error: the
  // refusal. Returns at once when certificate is no longer current. Throws
  // 0x2030011 when the renewed certificate was refused for the same reason
  // before being confirmed, 0x2030010 when the storage cannot renew.
  void Renew(const std::shared_ptr<Network::CertificateObject>& certificate, RenewReason reason,
             const Common::Error& error);
  // A connection made with certificate after the renewal for reason has
  // succeeded.
  void Confirm(const std::shared_ptr<Network::CertificateObject>& certificate, RenewReason reason);

 private:
  std::unique_ptr<Client::CertificateStorage> storage_;
  Common::CriticalSection lock_;
  std::shared_ptr<Network::CertificateObject> current_;
  RenewReason lastReason_ = RenewReason::CertificateExpired;
  bool confirmed_ = true;
};

}  // namespace Cairn
