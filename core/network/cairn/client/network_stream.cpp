/*
 * Maps each certificate renewal reason to a string literal, which callers need not free; without a
 * default case, other values reach the final return.
 */
#include "core/network/cairn/client/network_stream.h"

namespace Cairn {

const char* RenewReasonName(RenewReason reason) {
  switch (reason) {
    case RenewReason::CertificateExpired: return "certificate expired";
    case RenewReason::CertificateRevoked: return "certificate revoked";
    case RenewReason::UnknownCa: return "server doesn't trust our certificate (unknown ca)";
    case RenewReason::CertificateQuotaExceeded: return "certificate quota exceeded";
  }
  return "unknown";
}

}  // namespace Cairn
