// Error codes of the storage client (module 0x203) and the service status
// codes the client knows by name.
#pragma once

#include <cstdint>

#include "core/common/location.h"

namespace Cairn {

// The client's own codes; each site passes its own text.
inline constexpr int32_t kErrorProtocol = 0x2030002;          // protocol violation
inline constexpr int32_t kErrorEndOfStream = 0x2030003;       // "Unexpected end of stream"
inline constexpr int32_t kErrorSendFailed = 0x2030004;        // "Failed to send data"
inline constexpr int32_t kErrorSocketClosed = 0x2030006;      // "Socket already closed"
inline constexpr int32_t kErrorNetworkTimeout = 0x2030008;    // "Network timeout."
inline constexpr int32_t kErrorRequestTimeout = 0x2030009;    // "Request timeout"
inline constexpr int32_t kErrorChunkSize = 0x203000A;         // wrong chunk size in an upload
inline constexpr int32_t kErrorNoCertificate = 0x203000F;     // "Failed to get certificate"
inline constexpr int32_t kErrorRenewFailed = 0x2030010;       // certificate renewal failed
inline constexpr int32_t kErrorRenewedRejected = 0x2030011;   // "Server rejects renewed certificate"
inline constexpr int32_t kErrorRedirected = 0x2030012;        // "Redirected"
inline constexpr int32_t kErrorHandshake = 0x2030013;         // handshake refused or inconsistent
inline constexpr int32_t kErrorInvalidArgument = 0x2030014;   // invalid argument of a client operation
// Final TLS failures: no later attempt can mend them.
inline constexpr int32_t kErrorServerNotVerified = 0x2030015;  // the server's certificate failed verification
inline constexpr int32_t kErrorTlsVersionRefused = 0x2030016;  // the server refused the protocol version
inline constexpr int32_t kErrorNotTls = 0x2030020;             // the server does not speak TLS
// An answer of the service that contradicts itself, which no retry can mend;
// carried as the reason of the protocol violation (0x2030002) it explains,
// and final wherever it is in an error's chain. Its text names what the
// service said.
inline constexpr int32_t kErrorServiceContradiction = 0x2030017;

// Service status codes (module 0x98) the client treats by name.
inline constexpr int32_t kServerNotSupported = 0x980004;
inline constexpr int32_t kServerNoSuchFile = 0x980028;
inline constexpr int32_t kServerReadPastEnd = 0x98005C;
inline constexpr int32_t kServerQuotaExceeded = 0x98005D;
inline constexpr int32_t kServerLockConflict = 0x980068;
inline constexpr int32_t kServerReadOnly = 0x98006A;
inline constexpr int32_t kServerSocketReceive = 0x9800E0;    // ERROR_SOCKET_RECEIVE
inline constexpr int32_t kServerFileLocked = 0x980410;      // another client holds a lock on the file
inline constexpr int32_t kServerBadLock = 0x980411;
inline constexpr int32_t kServerUnknownRequest = 0x988072;   // ERROR_UNKNOWN_REQUEST

}  // namespace Cairn
