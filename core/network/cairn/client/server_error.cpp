/*
 * Translates service codes into file-layer codes and decides whether a failed try may be repeated.
 * The two functions can be used apart, but they interact: a converted error has a module-4 head,
 * so IsFatalError counts it as fatal whatever the service code in its reason.
 */
#include "core/network/cairn/client/server_error.h"

#include <algorithm>
#include <iterator>

#include "core/include/file/file.h"
#include "core/network/cairn/client/errors.h"

namespace Cairn {
namespace {

// 0 means "no file condition" and makes ConvertServerError hand the error back as it is.
int32_t FileCodeOf(int32_t server_code) {
  switch (server_code) {
    case kServerNotSupported: return file_error::kNotSupported;
    case kServerNoSuchFile: return file_error::kNotFound;
    case kServerQuotaExceeded: return file_error::kDiskFull;
    case kServerLockConflict: return file_error::kLock;
    case kServerReadOnly: return file_error::kReadOnly;
    case kServerFileLocked: return file_error::kLock;
    case kServerBadLock: return file_error::kLock;
    case kServerUnknownRequest: return file_error::kNotSupported;
    default: return 0;
  }
}

// Service codes below 0x988000 that no retry can change (sorted).
constexpr int32_t kFatalServerCodes[] = {
    0x980004, 0x980006, 0x980007, 0x980019, 0x98001B, 0x98001C, 0x98001D, 0x98001F,
    0x980028, 0x980029, 0x98002A, 0x98002B, 0x98002C, 0x980030, 0x980032, 0x980033,
    0x980035, 0x980036, 0x980037, 0x980038, 0x98003A, 0x98003B, 0x980044, 0x980052,
    0x980056, 0x98005A, 0x98005C, 0x98005D, 0x98005F, 0x980062, 0x980066, 0x980068,
    0x98006A, 0x980094, 0x9800A0, 0x9800A1, 0x9800A2, 0x9800A3, 0x9800A5, 0x98010E,
    0x980195, 0x9801D6, 0x9801D7, 0x9801F6, 0x9801FA, 0x9801FF, 0x980258, 0x980410,
    0x980411, 0x98041A,
};

}  // namespace

Common::Error ConvertServerError(const Common::Error& error) {
  const int32_t code = FileCodeOf(error.Code());
  if (code == 0) return error;
  Common::Error converted = file_error::Make(LOCATION_HERE, code);
  // Several service codes share kLock, so the reason is what still tells them apart.
  converted.SetReason(error);
  return converted;
}

bool IsFatalError(const Common::Error& error) {
  if (!error.FindCode(kErrorServiceContradiction).Empty()) return true;
  const uint32_t code = static_cast<uint32_t>(error.Code());
  // Module 4 covers the file-layer codes and also 0x4000F, the end of a stopped request.
  if ((code >> 16) == 4) return true;
  // Takes in 0x988000 to 0x98FFFF as a block; lower codes of this module need an entry in the
  // table.
  if ((code >> 16) == 0x98 && (code & 0x8000) != 0) return true;
  // Binary search needs the table in ascending order: a code inserted out of place could be missed
  // and retried.
  if (std::binary_search(std::begin(kFatalServerCodes), std::end(kFatalServerCodes),
                         static_cast<int32_t>(code))) {
    return true;
  }
  return code == static_cast<uint32_t>(kErrorNoCertificate) ||
         code == static_cast<uint32_t>(kErrorRenewFailed) ||
         code == static_cast<uint32_t>(kErrorRenewedRejected) ||
         code == static_cast<uint32_t>(kErrorServerNotVerified) ||
         code == static_cast<uint32_t>(kErrorTlsVersionRefused) || code == static_cast<uint32_t>(kErrorNotTls);
}

}  // namespace Cairn
