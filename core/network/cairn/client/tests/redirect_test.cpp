/*
 * Table tests for Cairn::ParseRedirectAddress, which splits an address into host and port and
 * takes 443 here as the port for addresses that name none. Malformed ports must throw the
 * handshake error and leave both outputs as they were.
 */
#include "core/network/cairn/client/redirect.h"

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/network/cairn/client/errors.h"

namespace {

TEST(RedirectAddress, HostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    uint32_t port;
  } cases[] = {
      {"otherhost:7000", "otherhost", 7000},
      {"otherhost", "otherhost", 443},
      {"10.0.0.7:1", "10.0.0.7", 1},
      {"h:65535", "h", 65535},
      {"[::1]:7000", "::1", 7000},
      {"[2001:db8::5]", "2001:db8::5", 443},
      {"a:b:9", "a:b", 9},  // the last colon separates the port
  };
  for (const Case& c : cases) {
    // No case expects these starting values, so an output left unset shows up as a mismatch.
    std::string host = "x";
    uint32_t port = 0;
    Cairn::ParseRedirectAddress(c.address, 443, host, port);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(RedirectAddress, MalformedPorts) {
  // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and pass as a valid port.
  for (const char* address : {"h:x", "h:", "h:0", "h:65536", "h:4294967297", "h:-1", "h: 80", "h:80 ", "h:+80",
                              "[::1", "[::1]x", "[::1]:", "[::1]:99999", "[]:80", "[::1]80"}) {
    std::string host = "kept";
    uint32_t port = 5;
    try {
      Cairn::ParseRedirectAddress(address, 443, host, port);
      ADD_FAILURE() << address;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), Cairn::kErrorHandshake) << address;
      EXPECT_EQ(e.Message(), u"Redirect address has a malformed port specification") << address;
    }
    EXPECT_EQ(host, "kept") << address;
    EXPECT_EQ(port, 5u) << address;
  }
}

}  // namespace
