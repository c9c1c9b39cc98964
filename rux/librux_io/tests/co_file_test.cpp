// Coroutine files, pipes and sockets: real files in a temporary folder,
// loopback sockets with socat as the far end, time limits and cancellation.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "loop_fixture.h"
#include "testing/support/temp_folder.h"

namespace {

using ruxtest::Loop;
using test_support::TempFolder;

// Tests listen on port 0 and let the system choose, so the real port has to be read back from the
// socket. The address holds it in network byte order.
unsigned PortOf(rux_co_file* f) {
  rux_netaddr a;
  EXPECT_EQ(0, rux_sock_getsockname(f->conn.handle, &a));
  return ntohs(static_cast<uint16_t>(a.port));
}

TEST(CoFile, FilesReadWriteAtOffsetsAndRunSystemCallsOnThePool) {
  Loop loop;
  TempFolder dir;
  std::string p = dir / "f";
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_co_file* f = nullptr;
    EXPECT_EQ(-2, rux_co_file_open(p.c_str(), RUX_O_RDONLY, 0, &f));
    EXPECT_EQ(0, rux_co_file_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT, 0666, &f));
    EXPECT_EQ(5, rux_co_file_write(f, "hello", 5, 0));
    // Leaves a gap after "hello": the file now ends at 100 + 5 = 105, the size checked below.
    EXPECT_EQ(5, rux_co_file_write(f, "world", 5, 100));
    char buf[16] = {};
    EXPECT_EQ(5, rux_co_file_read(f, buf, 5, 100));
    EXPECT_EQ(0, memcmp(buf, "world", 5));
    // Only 105 - 102 = 3 bytes are left from this offset, so a file read comes back short instead
    // of waiting for 16.
    EXPECT_EQ(3, rux_co_file_read(f, buf, 16, 102));
    EXPECT_EQ(0, rux_co_file_read(f, buf, 16, 105));  // the end reads as 0
    EXPECT_EQ(-102, rux_co_file_sendto(f, buf, 1, nullptr));
    uint64_t size = 0;
    EXPECT_EQ(0, rux_co_file_getfsize(f->conn.handle, &size));
    EXPECT_EQ(105u, size);
    // The sum 100 + UINT64_MAX - 10 wraps to 89. Taken as the new size, that would cut the
    // 105-byte file, so the call must fail with -87 before it touches anything.
    EXPECT_EQ(-87, rux_co_file_fallocate(f->conn.handle, 100, UINT64_MAX - 10));  // wraps: the file stays
    EXPECT_EQ(0, rux_co_file_getfsize(f->conn.handle, &size));
    EXPECT_EQ(105u, size);
    // The two numbers add up to the new size, so 10 + 0 shrinks the file from 105 bytes to 10.
    EXPECT_EQ(0, rux_co_file_fallocate(f->conn.handle, 10, 0));
    rux_stat st;
    EXPECT_EQ(0, rux_co_file_fstat(f->conn.handle, &st));
    EXPECT_EQ(10u, st.size);
    EXPECT_EQ(0, rux_co_file_fsync(f->conn.handle));
    EXPECT_EQ(0, rux_co_file_close(f));
    EXPECT_EQ(0, rux_co_file_rename(p.c_str(), (p + "2").c_str()));
    EXPECT_EQ(0, rux_co_file_stat((p + "2").c_str(), 0, &st));
    EXPECT_EQ(0, rux_co_mkdir((dir / "d").c_str(), 0777));
    rux_dirent* d = nullptr;
    // The folder holds the renamed file and "d". Each is reported with 1 and the end with 0, so
    // "." and ".." are not among the entries.
    EXPECT_EQ(1, rux_co_dirent_first(dir.Path().c_str(), 0, &d));
    EXPECT_EQ(1, rux_co_dirent_next(d));
    EXPECT_EQ(0, rux_co_dirent_next(d));
    rux_co_dirent_close(d);
    EXPECT_EQ(0, rux_co_rmdir((dir / "d").c_str()));
    EXPECT_EQ(0, rux_co_file_unlink((p + "2").c_str()));
    rux_statvfs vfs;
    EXPECT_EQ(0, rux_co_statvfs(dir.Path().c_str(), &vfs));
    EXPECT_EQ(4096u, vfs.bsize);
    EXPECT_GT(vfs.blocks, 0u);
    EXPECT_EQ(0, rux_co_file_close(nullptr));
    // Opening relative to a folder descriptor, and ioctl, on the pool too.
    intptr_t dfd = -1;
    EXPECT_EQ(0, rux_sync_open(dir.Path().c_str(), RUX_O_RDONLY, 0, &dfd));
    // The pointer still refers to the file closed above; clearing it makes the check after the
    // failed open meaningful.
    f = nullptr;
    EXPECT_EQ(-2, rux_co_file_openat(dfd, "g", RUX_O_RDWR, 0, &f));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(0, rux_co_file_openat(dfd, "g", RUX_O_RDWR | RUX_O_CREAT, 0666, &f));
    EXPECT_EQ(3, rux_co_file_write(f, "abc", 3, 0));
    // A regular file has no window size, so the request fails; vfs merely lends its memory as the
    // argument.
    EXPECT_LT(rux_co_file_ioctl(f->conn.handle, TIOCGWINSZ, &vfs), 0);
    EXPECT_EQ(0, rux_co_file_close(f));
    EXPECT_EQ(0, rux_co_file_unlink((dir / "g").c_str()));
    EXPECT_EQ(0, rux_sync_close(dfd));
    return 0;
  }));
}

TEST(CoFile, PipeReadsZeroOnceTheWriterClosed) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_co_file *r = nullptr, *w = nullptr;
    EXPECT_EQ(0, rux_co_file_pipe(&r, &w));
    EXPECT_EQ(3, rux_co_file_write(w, "abc", 3, 0));
    char buf[8];
    // Asks for 8 bytes and gets 3 while the writer is still open: a pipe read does not wait for a
    // full buffer, unlike the plain socket reads further down.
    EXPECT_EQ(3, rux_co_file_read(r, buf, sizeof(buf), 0));
    rux_co_file_close(w);
    EXPECT_EQ(0, rux_co_file_read(r, buf, sizeof(buf), 0));
    rux_co_file_close(r);
    return 0;
  }));
}

TEST(CoFile, VectoredTransfersWantWholePages) {
  Loop loop;
  TempFolder dir;
  std::string p = dir / "v";
  struct Result {
    // Carries the result from the completion callback to the test's thread, which blocks on the
    // future.
    std::promise<int64_t> done;
  };
  static std::vector<char> page(8192, 'p');
  // 4097 is one byte more than a 4096-byte page and is refused with -87; 8192 is two whole pages
  // and is written in full.
  for (size_t len : {size_t{4097}, size_t{8192}}) {
    Result res;
    rux_co_file* f = nullptr;
    loop.in_co([&](rux_co*) { return rux_co_file_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT, 0666, &f); });
    loop.in_loop([&] {
      // The iovec array is gone once this lambda returns, while the data, the file and the result
      // stay alive until the callback has run.
      struct iovec iov = {page.data(), len};
      rux_co_file_writev_async(f, &iov, 1, 0, [](void* a, int64_t r) { static_cast<Result*>(a)->done.set_value(r); },
                               &res);
    });
    // Waiting for the callback here keeps the file open until the write is over; the close comes
    // after it.
    EXPECT_EQ(len == 4097 ? -87 : 8192, res.done.get_future().get());
    loop.in_co([&](rux_co*) { return rux_co_file_close(f); });
  }
}

// An echo server in the library answers socat; the library's client talks
// to a socat echo server. Both over IPv4 and IPv6 loopback.
TEST(CoSocket, EchoBothWaysWithSocatOverBothFamilies) {
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    Loop loop;
    rux_netaddr a;
    ASSERT_EQ(0, rux_parse_netaddr(where, &a));
    bool v6 = a.type == RUX_NETADDR_IPV6;
    rux_co_file* l = nullptr;
    ASSERT_EQ(0, loop.in_co([&](rux_co*) { return rux_co_listen(&a, 5, &l); }));
    unsigned port = PortOf(l);
    // The process id keeps test runs at the same time from writing to one file.
    std::string out = "/tmp/rux_echo_out." + std::to_string(getpid());
    std::string cmd = std::string("echo ping-over-loopback | timeout 5 socat - ") + (v6 ? "TCP6:[::1]:" : "TCP4:127.0.0.1:") +
                      std::to_string(port) + " > " + out;
    // system() blocks until socat ends, so it needs a thread of its own while this one drives the
    // accepting coroutine.
    std::thread client([&] { EXPECT_EQ(0, system(cmd.c_str())); });
    EXPECT_EQ(0, loop.in_co([&](rux_co*) {
      rux_co_file* c = nullptr;
      rux_netaddr local;
      int timeout = 5000;
      int rc = rux_co_accept(l, &local, &c, &timeout);
      if (rc != 0) return rc;
      EXPECT_EQ(a.type, local.type);
      char buf[64];
      int64_t n;
      // The last argument 1 returns as soon as some bytes are there; with 0 the read would try to
      // fill all 64. The loop ends with n at 0 for the end of the stream or at a negative error,
      // and that value becomes the coroutine's result.
      while ((n = rux_co_file_read_ex(c, buf, sizeof(buf), 0, nullptr, 1)) > 0)
        EXPECT_EQ(n, rux_co_file_write(c, buf, static_cast<size_t>(n), 0));
      rux_co_file_close(c);
      return static_cast<int>(n);
    }));
    // The shell has finished writing the output file only when the client is done, so the join
    // comes before the read.
    client.join();
    std::ifstream f(out);
    std::string line;
    std::getline(f, line);
    EXPECT_EQ("ping-over-loopback", line) << where;
    unlink(out.c_str());
    loop.in_co([&](rux_co*) { return rux_co_file_close(l); });

    // The other way round: socat echoes, the library connects.
    int probe = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ss.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
    if (v6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_loopback;
    else reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&ss), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&ss), &len));
    close(probe);
    rux_netaddr server;
    ASSERT_EQ(0, rux_sockaddr2netaddr(&server, &ss));
    unsigned sport = ntohs(static_cast<uint16_t>(server.port));
    pid_t pid = fork();
    if (pid == 0) {
      std::string listen = std::string(v6 ? "TCP6-LISTEN:" : "TCP4-LISTEN:") + std::to_string(sport) +
                           (v6 ? ",bind=[::1]" : ",bind=127.0.0.1") + ",reuseaddr";
      execlp("timeout", "timeout", "5", "socat", listen.c_str(), "EXEC:cat", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    EXPECT_EQ(0, loop.in_co([&](rux_co*) {
      rux_co_file* c = nullptr;
      int rc = -1;
      // At most 200 tries with a 10 ms pause after each failure, so about 2 s of pauses for socat
      // to start. The pause is a coroutine wait, which lets the loop go on running.
      for (int i = 0; i < 200 && rc != 0; ++i) {  // until socat listens
        // Set anew for each try, since these calls take the limit by pointer and may use it up.
        int timeout = 1000;
        rc = rux_co_connect(&server, &c, &timeout);
        if (rc != 0) {
          int pause = 10;
          rux_co_wait_timeout(&pause);
        }
      }
      if (rc != 0) return rc;
      std::string big(256 * 1024, 'x');
      // Every 997th byte gets a letter that depends on its position, so lost, repeated or swapped
      // blocks show up in the comparison, which a run of equal bytes would hide.
      for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
      // Everything is sent before the first read, so the echoed bytes have to fit in the buffers
      // along the way. With a much larger size both ends could end up waiting to write.
      EXPECT_EQ(static_cast<int64_t>(big.size()), rux_co_file_write(c, big.data(), big.size(), 0));
      std::string back(big.size(), '\0');
      EXPECT_EQ(static_cast<int64_t>(big.size()), rux_co_file_read(c, back.data(), back.size(), 0));
      EXPECT_TRUE(back == big);
      rux_co_file_close(c);
      return 0;
    })) << where;
    // The process is the timeout command, which passes the signal on to socat; waitpid then reaps
    // it before the next round.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// A pair of connected library sockets for the time-limit cases.
struct Pair {
  // The listener, the connecting end and the accepted end. They start as null so that the
  // destructor can run after a make() that stopped half-way, as closing null is accepted.
  rux_co_file *l = nullptr, *a = nullptr, *b = nullptr;
  // Must run in a coroutine. One coroutine can connect first and accept afterwards because the
  // system completes the connection in the listen queue. Returns 0 or the first error of listen,
  // connect or accept.
  int make() {
    rux_netaddr any;
    rux_parse_netaddr("127.0.0.1:0", &any);
    int rc = rux_co_listen(&any, 1, &l);
    if (rc) return rc;
    rux_netaddr to;
    rux_sock_getsockname(l->conn.handle, &to);
    rc = rux_co_connect(&to, &a, nullptr);
    if (rc) return rc;
    rux_netaddr local;
    return rux_co_accept(l, &local, &b, nullptr);
  }
  // Closing is a coroutine call too, so a Pair belongs inside a coroutine body, where its scope
  // ends before the loop does.
  ~Pair() {
    rux_co_file_close(a);
    rux_co_file_close(b);
    rux_co_file_close(l);
  }
};

TEST(CoSocket, TimeOutAfterSomeBytesReturnsThemAndTheErrorNext) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Pair p;
    EXPECT_EQ(0, p.make());
    char buf[16];
    int zero = 0;
    EXPECT_EQ(-1460, rux_co_file_read_ex(p.b, buf, sizeof(buf), 0, &zero, 0));  // no data, no time
    EXPECT_EQ(0, rux_co_file_read_ex(p.b, buf, sizeof(buf), 0, nullptr, 2));    // one look, nothing there
    EXPECT_EQ(5, rux_co_file_write(p.a, "12345", 5, 0));
    int t = 50;
    EXPECT_EQ(5, rux_co_file_read_ex(p.b, buf, sizeof(buf), 0, &t, 0));  // 5 of 16, then the time ran out
    EXPECT_EQ(0, memcmp(buf, "12345", 5));
    EXPECT_EQ(0, t);
    // The new limit does not cancel the earlier time-out: that one was held back in favour of the
    // 5 bytes and is still owed to the caller.
    t = 1000;
    EXPECT_EQ(-1460, rux_co_file_read_ex(p.b, buf, sizeof(buf), 0, &t, 0));  // the error follows
    EXPECT_EQ(2, rux_co_file_write(p.a, "ok", 2, 0));
    t = 1000;
    EXPECT_EQ(2, rux_co_file_read_ex(p.b, buf, sizeof(buf), 0, &t, 1));  // and then reading goes on

    // A write nobody reads: the part the socket took is reported, then the time-out.
    std::string big(32u << 20, 'w');
    t = 50;
    int64_t sent = rux_co_file_write_ex(p.a, big.data(), big.size(), 0, &t, 0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int64_t>(big.size()));
    t = 50;
    EXPECT_EQ(-1460, rux_co_file_write_ex(p.a, "x", 1, 0, &t, 0));
    return 0;
  }));
}

TEST(CoSocket, CancellingTheContextEndsABlockedRead) {
  Loop loop;
  rux_context* ctx = nullptr;
  // The context is created and released on the loop; the release at the end comes after the
  // coroutine that uses it has been joined.
  loop.in_loop([&] { ctx = rux_context_alloc_child(nullptr); });
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    Pair p;
    EXPECT_EQ(0, p.make());
    bool reading = false;
    // The coroutine gets only a pointer to this object, so it must live until the join below.
    std::function<int(rux_co*)> reader = [&](rux_co*) {
      char buf[16];
      EXPECT_EQ(3, rux_co_file_write(p.a, "abc", 3, 0));
      reading = true;
      // Without a limit this read waits for all 16 bytes. The cancellation ends it with the 3 it
      // has, and the next read returns -1223, which becomes the coroutine's result.
      int64_t first = rux_co_file_read(p.b, buf, sizeof(buf), 0);  // 3 of 16, then cancelled
      EXPECT_EQ(3, first);
      return static_cast<int>(rux_co_file_read(p.b, buf, sizeof(buf), 0));
    };
    // Only the reader runs under ctx, so the cancellation leaves this body free to wait and join.
    rux_co* co = rux_co_create(ctx, [](rux_co* c, void* a) { return (*static_cast<std::function<int(rux_co*)>*>(a))(c); },
                               &reader);
    // Cancel only once the reader waits in its first read (a slow build may
    // take longer than any fixed pause to get there): nothing between the
    // flag and the read lets the loop run anything else.
    while (!reading) {
      int pause = 5;
      rux_co_wait_timeout(&pause);
    }
    int pause = 30;
    rux_co_wait_timeout(&pause);
    rux_context_cancel(ctx);
    EXPECT_EQ(-1223, rux_co_join(co));
    return 0;
  }));
  loop.in_loop([&] { rux_context_put(ctx); });
}

TEST(CoSocket, UnsupportedAddressesAndRefusals) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    rux_netaddr local{};
    local.type = RUX_NETADDR_LOCAL;
    rux_co_file* f = nullptr;
    EXPECT_EQ(-102, rux_co_listen(&local, 5, &f));
    EXPECT_EQ(-102, rux_co_connect(&local, &f, nullptr));
    // A port nobody listens on.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // A bound socket that never listens keeps the port from being taken by anyone else, so the
    // connection is reliably refused. It has to stay open until the connect has returned.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(s, reinterpret_cast<sockaddr*>(&sa), len);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    rux_netaddr to;
    rux_sockaddr2netaddr(&to, &sa);
    EXPECT_EQ(-10061, rux_co_connect(&to, &f, nullptr));
    close(s);
    return 0;
  }));
}

}  // namespace
