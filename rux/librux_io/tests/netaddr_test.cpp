#include <arpa/inet.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "rux_io.h"

namespace {

std::string Format(const rux_netaddr& a) {
  char buf[128];
  int n = rux_format_netaddr(buf, sizeof(buf), &a);
  return n < 0 ? "<fail>" : std::string(buf);
}

TEST(NetAddr, ParsesTheShapesOfText) {
  struct Case {
    const char* text;
    const char* default_port;
    int rc;
    const char* formatted;
  } cases[] = {
      {"[::1]:443", nullptr, 0, "[::1]:443"},
      {"[::1]", "80", 0, "[::1]:80"},
      {"[::1]", nullptr, 11001, nullptr},
      {"[::1", "80", 11001, nullptr},
      {"[::1]x", "80", 11001, nullptr},
      {"::1", "80", 11001, nullptr},
      {"localhost", nullptr, 11001, nullptr},
      {"127.0.0.1:0", nullptr, 0, "127.0.0.1"},
      {"10.0.0.1:80", nullptr, 0, "10.0.0.1:80"},
      {"10.0.0.1", "8080", 0, "10.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    rux_netaddr a;
    memset(&a, 0, sizeof(a));
    EXPECT_EQ(c.rc, rux_parse_netaddr_port(c.text, c.default_port, &a)) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(c.formatted, Format(a)) << c.text;
    }
  }
  rux_netaddr a;
  ASSERT_EQ(0, rux_parse_netaddr("[::1]:443", &a));
  EXPECT_EQ(RUX_NETADDR_IPV6, a.type);
  EXPECT_EQ(htons(443), a.port);
  EXPECT_EQ(1, a.addr[15]);
  EXPECT_NE(nullptr, strstr(rux_parse_netaddr_err(11001), "host"));
}

TEST(NetAddr, ResolvesLocalhostToEveryAddress) {
  int n = 0;
  rux_netaddr* all = nullptr;
  ASSERT_EQ(0, rux_parse_netaddr_port_multi("localhost:22", nullptr, &n, &all));
  ASSERT_GE(n, 1);
  for (int i = 0; i < n; ++i) EXPECT_EQ(htons(22), all[i].port);
  __rux_free(all);
}

TEST(NetAddr, ConversionsRoundTripAndRejectOtherTypes) {
  rux_netaddr a;
  ASSERT_EQ(0, rux_parse_netaddr("192.168.1.2:5000", &a));
  void* sa = nullptr;
  int len = 0;
  ASSERT_EQ(0, rux_netaddr2sockaddr(&a, &sa, &len));
  EXPECT_EQ(16, len);
  rux_netaddr back;
  ASSERT_EQ(0, rux_sockaddr2netaddr(&back, sa));
  EXPECT_EQ(0, rux_netaddr_cmp(&a, &back));
  __rux_free(sa);

  rux_netaddr local;
  memset(&local, 0, sizeof(local));
  local.type = RUX_NETADDR_LOCAL;
  EXPECT_EQ(-87, rux_netaddr2sockaddr(&local, &sa, &len));
  EXPECT_EQ(-87, rux_is_zero_netaddr(&local));
  EXPECT_EQ(-1, rux_format_netaddr(nullptr, 0, &local));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  ASSERT_EQ(0, rux_sockaddr2netaddr(&back, &un));
  EXPECT_EQ(RUX_NETADDR_LOCAL, back.type);
  sockaddr other{};
  other.sa_family = AF_APPLETALK;
  EXPECT_EQ(-87, rux_sockaddr2netaddr(&back, &other));

  rux_netaddr zero;
  ASSERT_EQ(0, rux_parse_netaddr("0.0.0.0:1", &zero));
  EXPECT_EQ(1, rux_is_zero_netaddr(&zero));
  EXPECT_EQ(0, rux_is_zero_netaddr(&a));
}

TEST(NetAddr, OrdersByTypeThenPortThenAddress) {
  rux_netaddr a, b, c6;
  ASSERT_EQ(0, rux_parse_netaddr("10.0.0.2:1", &a));
  ASSERT_EQ(0, rux_parse_netaddr("10.0.0.1:2", &b));
  ASSERT_EQ(0, rux_parse_netaddr("[::1]:1", &c6));
  EXPECT_LT(rux_netaddr_cmp(&a, &b), 0);  // the port word decides first
  EXPECT_GT(rux_netaddr_cmp_ignore_port(&a, &b), 0);
  EXPECT_LT(rux_netaddr_cmp(&a, &c6), 0);
  rux_netaddr a2 = a;
  a2.port = b.port;
  EXPECT_NE(0, rux_netaddr_cmp(&a, &a2));
  a2.addr[3] = a.addr[3];
  EXPECT_EQ(0, rux_netaddr_cmp_ignore_port(&a, &a2));
}

TEST(NetAddr, LookupCopiesTheChainIntoOneBlock) {
  rux_addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.socktype = SOCK_STREAM;
  hints.flags = AI_PASSIVE;
  rux_addrinfo* res = nullptr;
  ASSERT_EQ(0, rux_getaddrinfo(nullptr, "http", &hints, &res));  // a service name, no node
  int n = 0;
  for (rux_addrinfo* ai = res; ai; ai = ai->next, ++n) {
    rux_netaddr a;
    ASSERT_EQ(0, rux_sockaddr2netaddr(&a, ai->addr));
    EXPECT_EQ(htons(80), a.port);
    EXPECT_EQ(1, rux_is_zero_netaddr(&a));
  }
  EXPECT_GE(n, 1);
  rux_freeaddrinfo(res);
  hints.flags = AI_CANONNAME;
  ASSERT_EQ(0, rux_getaddrinfo("127.0.0.1", nullptr, &hints, &res));
  ASSERT_NE(nullptr, res->canonname);
  EXPECT_STREQ("127.0.0.1", res->canonname);
  rux_freeaddrinfo(res);
  char host[256];
  EXPECT_EQ(0, rux_gethostname(host, sizeof(host)));
  EXPECT_GT(strlen(host), 0u);
}

}  // namespace
