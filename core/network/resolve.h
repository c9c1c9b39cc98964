// Name resolution with a time-out: the blocking resolver runs on a thread of
// its own, and the caller waits only as long as it chose.
#pragma once

#include <cstdint>
#include <string>

#include "core/network/socket.h"

namespace Network {

// Resolves host (any family, stream sockets, the port as service text unless
// it is 0) and waits at most timeout_ms. On true, list holds the addresses in
// the resolver's order; on false (traced as "DNS resolve timed out" or "DNS
// resolve failed") list is left as it was. A lookup given up on runs to its
// end by itself. Throws the thread pool's error when no thread can be had.
bool ResolveHostWithTimeout(SocketAddressList& list, uint32_t timeout_ms, const std::string& host,
                            uint32_t port);

}  // namespace Network
