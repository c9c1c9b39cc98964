// The target named by a handshake's redirect address: "host", "host:port"
// or "[v6 address]:port".
#pragma once

#include <cstdint>
#include <string>

namespace Cairn {

// Splits address at its last ':' into host and port; without a port the
// configured one stays. A port that is not a decimal number in 1..65535, or
// a bracketed address that is not closed or not followed by ":port" or the
// end, throws 0x2030013 "Redirect address has a malformed port
// specification". The brackets of an IPv6 address are removed.
void ParseRedirectAddress(const std::string& address, uint32_t configuredPort, std::string& host, uint32_t& port);

}  // namespace Cairn
