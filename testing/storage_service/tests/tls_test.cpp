// TLS: client certificates that are refused, and what an accepted one gets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

namespace svc_test {
namespace {

using namespace storage_service;

class TlsTest : public ServiceTest {};

TEST_F(TlsTest, RefusesClientsWithoutAValidCertificate) {
  // The alert tells the client why (it renews on certificate_expired and
  // unknown_ca).
  struct Case {
    const char* what;
    std::string cert, key;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"no certificate", "", "", "alert"},
      {"foreign CA", Pki().foreign.cert, Pki().foreign.key, "unknown ca"},
      {"expired", Pki().expired.cert, Pki().expired.key, "certificate expired"},
  };
  for (const auto& c : cases) {
    // TryConnect returns the failure text, which is searched for the reason as a substring, so the
    // surrounding OpenSSL wording may vary. A mismatch is reported with EXPECT, so the remaining
    // cases still run and the failure count below is still reached.
    std::string error = TryConnect(port(), c.cert, c.key);
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  // The service writes its log on its own schedule, so the test waits for the entries instead of
  // reading them at once. The count has to equal the number of cases above; adding a case means
  // raising the 3.
  ASSERT_TRUE(svc_->WaitForLog(
      [](const std::vector<LogEntry>& log) {
        int failed = 0;
        for (const auto& e : log) failed += e.Field("event") == "tls-failed";
        return failed == 3;
      },
      std::chrono::seconds(5)));
  // The service goes on serving good clients.
  EXPECT_EQ(TryConnect(port(), Pki().user.cert, Pki().user.key), "");
}

TEST_F(TlsTest, AcceptedConnectionIsLoggedWithItsAccount) {
  auto s = Connect(Pki().consumer);
  ASSERT_EQ(s->Handshake(), 0u);
  auto log = svc_->Log(RequestType::Connection);
  // The log is read without waiting: the answered handshake request shows that the service has
  // already taken up the connection. Exactly one entry is expected because this test opens a
  // single connection.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Field("event"), "accepted");
  EXPECT_EQ(log[0].account, "c:carol");
  EXPECT_EQ(log[0].Field("protocol"), "TLSv1.2");
  EXPECT_NE(log[0].Field("cipher").find("GCM"), std::string::npos);
}

TEST_F(TlsTest, GarbageInsteadOfTlsIsRefused) {
  // A plain TCP client that speaks the protocol without TLS.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port());
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // The frame is well formed for the protocol, so the missing TLS layer is the only thing wrong
  // with it.
  std::string frame = Frame(RequestType::GetQuota, 1, Writer().Text(""));
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  char buf[64];
  // Bounds each read below to five seconds, so a service that kept the connection open could not
  // hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Discards whatever the service answers until it closes, fails or times out. All three end the
  // loop alike; the log check that follows decides the result.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  ASSERT_TRUE(svc_->WaitForLog(
      [](const std::vector<LogEntry>& log) {
        return !log.empty() && log.back().Field("event") == "tls-failed";
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(TryConnect(port(), Pki().user.cert, Pki().user.key), "");
}


TEST_F(TlsTest, ListensOnBothLoopbacksOnOnePort) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  // The port stays 0, so the kernel picks a free one and the bind tests just whether ::1 is usable
  // on this machine.
  bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
  if (probe >= 0) ::close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback";
  Options o = opts_;
  o.bindAddresses = Options().bindAddresses;  // the defaults: 127.0.0.1 and ::1
  // A data directory of its own keeps this second service apart from the one the fixture set up.
  o.dataDir = dataDir_ + "/both";
  Service both(o);
  both.Start();
  // The server certificate names localhost, 127.0.0.1 and ::1.
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    TlsClient c(both.port(), Pki().user.cert, Pki().user.key, host);
    c.Send(Frame(RequestType::GetQuota, 1, Writer().Text("")));
    // The first four bytes of a reply are its status as a little-endian number, so four zero bytes
    // mean success. The rest of the reply stays unread, as the connection is dropped at the end of
    // each round.
    EXPECT_EQ(Hex(c.Read(4)), "00 00 00 00") << host;
  }
  both.Stop();
}

}  // namespace
}  // namespace svc_test
