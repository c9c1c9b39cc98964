/*
 * Checks how addresses are parsed, formatted, converted, ordered and looked up, mostly by exact
 * return codes. Parsed text is formatted again and compared, so both directions are tested
 * together. One test replaces the resolver entries in platform::g_winsock with functions that
 * build and free their own records; the other lookups depend on the machine's resolver and check
 * only what holds on any host. The last test asks the system for the host's names first and then
 * tries buffer lengths around them.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/win/winsock.h"
#include "rux_io.h"

namespace {

// A failure becomes a visible text, so a comparison fails with a readable message instead of
// reading an unfilled buffer.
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
      // An address with a scope: the record has no room for one, and without it the address
      // names another place.
      {"[fe80::1%lo]:80", nullptr, 11001, nullptr},
      {"[fe80::1%1]:80", nullptr, 11001, nullptr},
      {"[::1%lo]:80", nullptr, 11001, nullptr},
      {"[fe80::1%lo]", "80", 11001, nullptr},
      {"fe80::1%lo", "80", 11001, nullptr},
      {"127.0.0.1%lo:80", nullptr, 11001, nullptr},
      {"127.0.0.1:0", nullptr, 0, "127.0.0.1"},
      {"10.0.0.1:80", nullptr, 0, "10.0.0.1:80"},
      {"10.0.0.1", "8080", 0, "10.0.0.1:8080"},
      {"127.0.0.1:65535", nullptr, 0, "127.0.0.1:65535"},
      // Ports the system's resolver would wrap, and no port at all.
      {"127.0.0.1:65536", nullptr, 10109, nullptr},
      {"127.0.0.1:99999", nullptr, 10109, nullptr},
      {"[::1]:70000", nullptr, 10109, nullptr},
      {"127.0.0.1:-1", nullptr, 10109, nullptr},
      {"127.0.0.1:+80", nullptr, 10109, nullptr},
      {"127.0.0.1:000080", nullptr, 0, "127.0.0.1:80"},
      {"127.0.0.1:", nullptr, 11001, nullptr},
      {"127.0.0.1:", "80", 11001, nullptr},
      {"[::1]:", "80", 11001, nullptr},
      {"10.0.0.1", "65536", 10109, nullptr},
  };
  for (const Case& c : cases) {
    rux_netaddr a;
    memset(&a, 0, sizeof(a));
    EXPECT_EQ(c.rc, rux_parse_netaddr_port(c.text, c.default_port, &a)) << c.text;
    // Failing rows have a null expected text, which must not be compared with a std::string.
    if (c.rc == 0) {
      EXPECT_EQ(c.formatted, Format(a)) << c.text;
    }
  }
  rux_netaddr a;
  ASSERT_EQ(0, rux_parse_netaddr("[::1]:443", &a));
  EXPECT_EQ(RUX_NETADDR_IPV6, a.type);
  // The port is kept in network byte order, so it is compared with htons(443) and not with 443.
  EXPECT_EQ(htons(443), a.port);
  EXPECT_EQ(1, a.addr[15]);
  EXPECT_NE(nullptr, strstr(rux_parse_netaddr_err(11001), "host"));
}

TEST(NetAddr, ResolvesLocalhostToEveryAddress) {
  int n = 0;
  rux_netaddr* all = nullptr;
  ASSERT_EQ(0, rux_parse_netaddr_port_multi("localhost:22", nullptr, &n, &all));
  // How many addresses localhost has depends on the machine, so only the lower bound and each port
  // are checked.
  ASSERT_GE(n, 1);
  for (int i = 0; i < n; ++i) EXPECT_EQ(htons(22), all[i].port);
  __rux_free(all);
}

TEST(NetAddr, ConversionsRoundTripAndRejectOtherTypes) {
  rux_netaddr a;
  ASSERT_EQ(0, rux_parse_netaddr("192.168.1.2:5000", &a));
  void* sa = nullptr;
  int len = 0;
  // The call allocates the socket address, and the caller releases it with __rux_free; 16 is the
  // size of an IPv4 sockaddr_in.
  ASSERT_EQ(0, rux_netaddr2sockaddr(&a, &sa, &len));
  EXPECT_EQ(16, len);
  rux_netaddr back;
  ASSERT_EQ(0, rux_sockaddr2netaddr(&back, sa));
  EXPECT_EQ(0, rux_netaddr_cmp(&a, &back));
  __rux_free(sa);

  rux_netaddr local;
  memset(&local, 0, sizeof(local));
  // A local address converts in one direction only: this type is refused here, while a sockaddr_un
  // further down is accepted and gives it.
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
  // The port is 1, so this also shows that only the address decides whether it counts as zero.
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
  // Both ports are 1, so here the type decides, and IPv4 sorts before IPv6.
  EXPECT_LT(rux_netaddr_cmp(&a, &c6), 0);
  rux_netaddr a2 = a;
  a2.port = b.port;
  EXPECT_NE(0, rux_netaddr_cmp(&a, &a2));
  a2.addr[3] = a.addr[3];
  EXPECT_EQ(0, rux_netaddr_cmp_ignore_port(&a, &a2));
}

// A resolver that answers with many records, as a hosts file with many
// lines for one name does.
int g_records = 0;
INT ManyRecords(const char16_t*, const char16_t*, const ADDRINFOW*, PADDRINFOW* result) {
  PADDRINFOW head = nullptr;
  for (int i = g_records - 1; i >= 0; --i) {
    auto* sa = new sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(443);
    sa->sin_addr.s_addr = htonl(0x0A000000u + static_cast<uint32_t>(i));
    auto* ai = new ADDRINFOW{};
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addrlen = sizeof(sockaddr_in);
    ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
    // Only the first record carries the canonical name, so the library has to take it from there.
    if (i == 0) ai->ai_canonname = new char16_t[5]{u'm', u'a', u'n', u'y', 0};
    ai->ai_next = head;
    head = ai;
  }
  *result = head;
  return 0;
}
void FreeRecords(PADDRINFOW ai) {
  while (ai) {
    // Read before the record is deleted; each piece is released in the way ManyRecords allocated
    // it.
    PADDRINFOW next = ai->ai_next;
    delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    delete[] ai->ai_canonname;
    delete ai;
    ai = next;
  }
}

TEST(NetAddr, EveryRecordOfALargeAnswerIsKept) {
  // Both entries have to be replaced together, because records made with new must not reach the
  // system's own free function.
  platform::ApiOverride get(platform::g_winsock.GetAddrInfoW, &ManyRecords);
  platform::ApiOverride put(platform::g_winsock.FreeAddrInfoW, &FreeRecords);
  for (int records : {1, 64, 65, 70, 1000}) {
    g_records = records;
    rux_addrinfo* res = nullptr;
    ASSERT_EQ(0, rux_getaddrinfo("many.example", "443", nullptr, &res)) << records;
    int n = 0;
    for (rux_addrinfo* ai = res; ai; ai = ai->next, ++n) {
      rux_netaddr a;
      ASSERT_EQ(0, rux_sockaddr2netaddr(&a, ai->addr));
      // Proves that the order is kept as well as the number: the cast keeps the low 8 bits, so
      // record 300 gives 44, the last byte of 10.0.1.44.
      EXPECT_EQ(static_cast<uint8_t>(n), a.addr[3]);
    }
    EXPECT_EQ(records, n);
    EXPECT_STREQ("many", res->canonname);
    rux_freeaddrinfo(res);
    rux_netaddr* all = nullptr;
    ASSERT_EQ(0, rux_parse_netaddr_port_multi("many.example:443", nullptr, &n, &all));
    EXPECT_EQ(records, n);
    __rux_free(all);
  }
  // An answer of no records is no address, not a failure of the library.
  g_records = 0;
  rux_addrinfo* res = nullptr;
  EXPECT_EQ(11001, rux_getaddrinfo("none.example", "443", nullptr, &res));
}

TEST(NetAddr, LookupCopiesTheChainIntoOneBlock) {
  rux_addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.socktype = SOCK_STREAM;
  hints.flags = AI_PASSIVE;
  rux_addrinfo* res = nullptr;
  // With no node and AI_PASSIVE the resolver gives the wildcard address, hence the zero check on
  // each record.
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
  // For a numeric address the canonical name is the address text itself.
  hints.flags = AI_CANONNAME;
  ASSERT_EQ(0, rux_getaddrinfo("127.0.0.1", nullptr, &hints, &res));
  ASSERT_NE(nullptr, res->canonname);
  EXPECT_STREQ("127.0.0.1", res->canonname);
  rux_freeaddrinfo(res);
  // Numbers the system would wrap into a port are refused.
  for (const char* service : {"65536", "99999", "-1", " 80", ""})
    EXPECT_EQ(10109, rux_getaddrinfo("127.0.0.1", service, &hints, &res)) << service;
  // The highest valid port still passes, next to 65536, which is refused above.
  EXPECT_EQ(0, rux_getaddrinfo("127.0.0.1", "65535", &hints, &res));
  rux_freeaddrinfo(res);
  char host[256];
  EXPECT_EQ(0, rux_gethostname(host, sizeof(host)));
  EXPECT_GT(strlen(host), 0u);
}

// Every call that writes a name into the caller's buffer keeps within the length it is given:
// a length of 0 or below writes nothing, and a name that does not fit is an error that leaves no
// part of it behind (never a cut name reported, or a negative length taken for a huge one).
TEST(NetAddr, NamesKeepWithinTheBufferTheyAreGiven) {
  char sys[256] = {};
  // One byte less than the array, so its last zero stays and strlen has an end even if the system
  // cut the name.
  ASSERT_EQ(0, gethostname(sys, sizeof(sys) - 1));
  const int name = static_cast<int>(strlen(sys));
  struct Case {
    int len;
    int want;
    bool whole;  // the name is there
  };
  // The terminating zero needs room too: for a name of 5 characters a length of 5 fails and 6
  // works. A length of 0 or below gets a different code from one that is too short.
  const Case hosts[] = {{-1, -10014, false}, {0, -10014, false}, {1, -10063, false},
                        {name, -10063, false}, {name + 1, 0, true}, {255, 0, true}};
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.len);
    char buf[300];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(c.want, rux_gethostname(buf, c.len));
    if (c.whole) {
      EXPECT_STREQ(sys, buf);
    }
    // After a failure every byte within the length must be zero, so no part of the name is left.
    for (int i = 0; !c.whole && i < c.len; ++i) EXPECT_EQ(0, buf[i]) << i;
    EXPECT_EQ('x', buf[c.len > 0 ? c.len : 0]);  // nothing past the length
  }

  rux_netaddr a;
  ASSERT_EQ(0, rux_parse_netaddr("1.2.3.4:80", &a));
  for (int size : {-1, 0, 1, 10, 11, 64}) {
    SCOPED_TRACE(size);
    char buf[80];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(10, rux_format_netaddr(buf, size, &a));
    if (size > 0) {
      EXPECT_EQ(std::string("1.2.3.4:80").substr(0, static_cast<size_t>(size - 1)), buf);
    }
    EXPECT_EQ('x', buf[size > 0 ? size : 0]);
  }

  ASSERT_EQ(0, rux_parse_netaddr("127.0.0.1:80", &a));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char reverse[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the system fail when there is no name instead of returning the numeric
  // address, which would be no use as the expected name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof(sin), reverse, sizeof(reverse), nullptr, 0,
                  NI_NAMEREQD) != 0)
    GTEST_SKIP() << "the loopback address has no name here";
  const int rlen = static_cast<int>(strlen(reverse));
  // Here one code, 10014 and positive, covers both a length of 0 or below and a name that does not
  // fit.
  const Case lookups[] = {{-1, 10014, false}, {0, 10014, false}, {1, 10014, false},
                          {rlen, 10014, false}, {rlen + 1, 0, true}};
  for (const Case& c : lookups) {
    SCOPED_TRACE(c.len);
    // The extra bytes keep buf[c.len] inside the array even for the longest possible name.
    char buf[NI_MAXHOST + 8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(c.want, rux_netaddr2hostname(&a, buf, c.len));
    if (c.whole) {
      EXPECT_STREQ(reverse, buf);
    }
    if (!c.whole && c.len > 0) {
      // Only the first byte is required to be zero here, which makes the result an empty string.
      EXPECT_EQ(0, buf[0]);
    }
    EXPECT_EQ('x', buf[c.len > 0 ? c.len : 0]);
  }
}

}  // namespace
