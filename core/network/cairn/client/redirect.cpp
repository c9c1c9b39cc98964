/*
 * Splits a redirect address into host and port, taking the configured port when the address names
 * none, and throws a handshake error on a malformed port.
 */
#include "core/network/cairn/client/redirect.h"

#include "core/common/error.h"
#include "core/common/text.h"
#include "core/network/cairn/client/errors.h"

namespace Cairn {
namespace {

[[noreturn]] void Malformed() {
  throw Common::MakeErrorA(LOCATION_HERE, kErrorHandshake, "Redirect address has a malformed port specification");
}

uint32_t ParsePort(const std::string& text) {
  uint64_t value = 0;
  // The parser takes signs and blanks; a port is digits only.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) Malformed();
  if (!Common::ParseUInt64A(value, text.c_str(), 10) || value == 0 || value > 65535) Malformed();
  return static_cast<uint32_t>(value);
}

}  // namespace

void ParseRedirectAddress(const std::string& address, uint32_t configuredPort, std::string& host, uint32_t& port) {
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    // A closing bracket at index 1 means empty brackets.
    if (close == std::string::npos || close == 1) Malformed();
    const std::string inner = address.substr(1, close - 1);
    // "[::1]" gives "::1" with the configured port; "[::1]:99" goes on below and gives port 99.
    if (close + 1 == address.size()) {
      host = inner;
      port = configuredPort;
      return;
    }
    if (address[close + 1] != ':') Malformed();
    // Parsed before host is assigned, here and below, so a throw leaves both outputs unchanged.
    port = ParsePort(address.substr(close + 2));
    host = inner;
    return;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    host = address;
    port = configuredPort;
    return;
  }
  port = ParsePort(address.substr(colon + 1));
  host = address.substr(0, colon);
}

}  // namespace Cairn
