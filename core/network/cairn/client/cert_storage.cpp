/*
 * Hands one cached certificate to a client's connections and replaces it when the server refuses
 * it. Get fills the cache from the storage, Renew empties it after the storage has obtained a new
 * certificate, and Confirm records that the new one worked. All three hold the same lock, so the
 * cache, the last reason and the confirmed flag change together.
 */
#include "core/network/cairn/client/cert_storage.h"

#include "core/common/debug_trace.h"
#include "core/include/file/file.h"
#include "core/network/cairn/client/errors.h"

namespace Cairn {

std::unique_ptr<Network::CertificateObject> DummyCertificateStorage::GetCertificate() {
  return certificate_->Clone();
}

void DummyCertificateStorage::Renew(RenewReason) {
  throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
}

std::unique_ptr<Client::CertificateStorage> MakeDummyCertificateStorage(
    std::unique_ptr<Network::CertificateObject> certificate) {
  return std::make_unique<DummyCertificateStorage>(std::move(certificate));
}

std::shared_ptr<Network::CertificateObject> CertStorageAccessor::Get() {
  // Held across the storage call too, so callers arriving together wait and share one object. A
  // failure is not cached: the next call asks the storage again.
  Common::CriticalSectionGuard guard(lock_);
  if (!current_) {
    try {
      std::unique_ptr<Network::CertificateObject> certificate = storage_->GetCertificate();
      if (!certificate) throw Common::MakeError(LOCATION_HERE, kErrorNoCertificate);
      current_ = std::move(certificate);
    } catch (const Common::Error& e) {
      Common::Error error = Common::MakeErrorA(LOCATION_HERE, kErrorNoCertificate, "Failed to get certificate");
      error.SetReason(e);
      throw error;
    }
  }
  return current_;
}

void CertStorageAccessor::Renew(const std::shared_ptr<Network::CertificateObject>& certificate, RenewReason reason,
                                const Common::Error& error) {
  Common::CriticalSectionGuard guard(lock_);
  // Another connection has renewed meanwhile: the next Get gives the newer
  // certificate.
  if (!certificate || certificate != current_) return;
  // Example: a renewal for reason A succeeds and clears confirmed_; if the new certificate is
  // refused for A before Confirm, this branch throws without calling the storage. It also sets
  // confirmed_ again, so a later refusal for A may renew once more. A refusal for a different
  // reason skips the branch.
  if (!confirmed_ && reason == lastReason_) {
    confirmed_ = true;
    current_.reset();
    Common::Error refused =
        Common::MakeErrorA(LOCATION_HERE, kErrorRenewedRejected, "Server rejects renewed certificate");
    refused.SetReason(error);
    throw refused;
  }
  const std::string errorText = Common::ErrorToText(error);
  Common::DebugTrace(LOCATION_HERE, "Requesting to renew certificate due to '%s' reason, original error is %s",
                     RenewReasonName(reason), errorText.c_str());
  try {
    storage_->Renew(reason);
  } catch (const Common::Error& e) {
    Common::Error failed = Common::MakeErrorA(
        LOCATION_HERE, kErrorRenewFailed,
        Common::FormatNarrow("Failed to renew certificate, reason is \"%s\"", RenewReasonName(reason)).c_str());
    failed.SetReason(e);
    throw failed;
  }
  // Reached only when the storage has renewed. After a failure the cached certificate and the
  // flags stay as they were, so the next refusal can try again.
  lastReason_ = reason;
  confirmed_ = false;
  current_.reset();
}

void CertStorageAccessor::Confirm(const std::shared_ptr<Network::CertificateObject>& certificate, RenewReason reason) {
  Common::CriticalSectionGuard guard(lock_);
  // Comparing the pointer keeps a late success with an older certificate from confirming the newer
  // one.
  if (certificate && certificate == current_ && reason == lastReason_) confirmed_ = true;
}

}  // namespace Cairn
