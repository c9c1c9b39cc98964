/*
 * Runs one table of hosts through both functions: names come back unchanged as the server name,
 * address literals give an empty one.
 */
#include "core/network/stream_socket.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerName, NamesPassAddressLiteralsGiveNone) {
  struct Case {
    const char* host;
    const char* server_name;
  } cases[] = {
      {"storage.example.com", "storage.example.com"},
      {"localhost", "localhost"},
      {"1host.example", "1host.example"},
      {"", ""},
      {"192.0.2.7", ""},
      {"127.1", ""},
      {"::1", ""},
      {"[2001:db8::1]", ""},
      {"fe80::1%eth0", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Network::ServerNameForHost(c.host), c.server_name) << c.host;
    // The empty host has no server name, yet is no literal either.
    EXPECT_EQ(Network::IsAddressLiteral(c.host), *c.server_name == '\0' && *c.host != '\0') << c.host;
  }
}

}  // namespace
