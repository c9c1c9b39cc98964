// The two interfaces between the storage protocol and the connections it
// runs on: a request reads and writes its bytes on a NetworkStream, and the
// request manager obtains such streams from a ConnectionManager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/error.h"

namespace Cairn {

// A connection to the service. Failures are thrown as Common::Error. A
// stream is used by one request at a time; Cancel may come from any thread.
class NetworkStream {
 public:
  virtual ~NetworkStream() = default;

  // Makes the read or write in progress, and every later one, fail with
  // reason.
  virtual void Cancel(const Common::Error& reason) = 0;
  // Closes the connection; every later Read or Write fails with 0x2030006
  // "Socket already closed".
  virtual void Shutdown() = 0;
  // Arms a deadline that many milliseconds from now for the reads and writes
  // that follow; when it passes the operation in progress fails with error.
  // 0 removes the deadline.
  virtual void SetTimeout(uint32_t milliseconds, const Common::Error& error) = 0;
  // Reads exactly length bytes; a connection that ends first fails with
  // 0x2030003 "Unexpected end of stream".
  virtual void Read(void* buffer, size_t length) = 0;
  // Writes all length bytes; a failure is 0x2030004 "Failed to send data".
  virtual void Write(const void* buffer, size_t length) = 0;
  // Writes first and then second as Write does; a stream that can sends a
  // short first part in one piece with the start of the second.
  virtual void WriteGathered(const void* first, size_t firstLength, const void* second, size_t secondLength) {
    Write(first, firstLength);
    Write(second, secondLength);
  }
};

// Why a client certificate is renewed.
enum class RenewReason : int32_t {
  CertificateExpired = 0,
  CertificateRevoked = 1,
  UnknownCa = 2,
  CertificateQuotaExceeded = 3,
};

// The text of a reason in messages; "unknown" for any other value.
const char* RenewReasonName(RenewReason reason);

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;

  // A connection that has passed its handshake, for a stream request or a
  // short one. Releasing the last reference hands it back to the manager.
  virtual std::shared_ptr<NetworkStream> GetConnection(bool isStream) = 0;
  // The service refused the certificate this connection was opened with:
  // renew it and close the connection.
  virtual void RenewCertificate(const std::shared_ptr<NetworkStream>& connection,
                                RenewReason reason, const Common::Error& error) = 0;
  // A request on this connection succeeded with the certificate it was
  // opened with.
  virtual void ConfirmCertificate(const std::shared_ptr<NetworkStream>& connection,
                                  RenewReason reason) = 0;
  // Closes the kept connections, cancels the lent ones and makes every later
  // GetConnection fail with reason.
  virtual void Shutdown(const Common::Error& reason) = 0;
};

}  // namespace Cairn
