// Connection establishment methods: turn a server target and a time-out into
// a connected, interruptible byte stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/network/socket.h"
#include "core/network/stream_socket.h"

namespace Network {

inline constexpr int32_t kErrorResolveFailed = 0x30067;  // "Failed to resolve hostname " + host
inline constexpr int32_t kErrorConnectFailed = 0x3043D;

class ConnectionEstablishmentMethod {
 public:
  virtual ~ConnectionEstablishmentMethod() = default;

  // On success the error is empty and socket holds the new connection (what
  // it held before is destroyed); on failure socket is left as it was.
  // Errors are returned, not thrown (except the thread pool's, when a lookup
  // thread cannot be had).
  virtual Common::Error ConnectTo(const std::string& host, int port, uint32_t timeout_ms,
                                  std::unique_ptr<StreamSocket>& socket) = 0;
  virtual Common::Error ConnectTo(const SocketAddress& address, uint32_t timeout_ms,
                                  std::unique_ptr<StreamSocket>& socket) = 0;
};

// Resolves in the caller's thread without a limit and tries the addresses in
// the resolver's order, each with the full time-out. The stream's host name
// is the host of the call (empty for an address).
std::unique_ptr<ConnectionEstablishmentMethod> MakeDirectConnection();

// Resolves with the call's time-out, shuffles the addresses and keeps
// connecting to the first one while the caller asks for the same host and
// port and connections succeed; a failed connection makes the next call
// resolve and shuffle again. Calls by host run one after another. limit is
// kept for the caller and chooses nothing.
//
// server_host is the host name the operator gave for the server, for callers
// that hand the method one of its resolved addresses as text: every stream
// made answers it as its host name (for the TLS server name and the
// certificate check). Empty: the stream's host name is the host of the call
// (empty for an address).
std::unique_ptr<ConnectionEstablishmentMethod> MakeAttachingDirectConnection(
    int limit, std::string server_host = {});

// The process-wide direct connection, made on first use and never destroyed.
ConnectionEstablishmentMethod& DefaultDirectConnection();

}  // namespace Network
