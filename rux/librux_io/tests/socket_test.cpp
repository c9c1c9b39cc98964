// The socket layer: listeners and connectors on loopback with socat as the
// peer, and the message queue with a stand-in socket (there is no transport).
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "loop_fixture.h"
#include "socket_internal.h"

namespace {

using ruxtest::Loop;

// What the callbacks of one listener or connector report, read by the test thread once done is
// ready. Callbacks store their values before set_value, which makes them visible to that thread. A
// second set_value on a promise throws, so one attempt must end in exactly one of the callbacks
// that fulfil it.
struct Outcome {
  std::vector<int> checks;
  int failed = -1;
  int established = 0;
  // Starts as a non-null marker that is never dereferenced, so a null here later proves that the
  // established callback ran and was handed no socket.
  rux_sock* sock = reinterpret_cast<rux_sock*>(1);
  std::promise<void> done;
};

// The entries are positional. The first and third get the connector and reach the Outcome through
// its user_data, while the second gets that pointer directly as data.
const rux_sock_user_ops kOps = {
    [](void* obj, int error) {
      auto* o = static_cast<Outcome*>(reinterpret_cast<rux_sockconnect*>(obj)->user_data);
      o->checks.push_back(error);
      // Only a non-zero error completes the attempt here. With 0 the attempt goes on and a later
      // callback fulfils the promise, so setting it here as well would set it twice.
      if (error) o->done.set_value();
      return error;
    },
    [](void*, rux_sock* s, void* data) {
      auto* o = static_cast<Outcome*>(data);
      o->established++;
      o->sock = s;
      o->done.set_value();
    },
    [](void* obj, int error) {
      auto* o = static_cast<Outcome*>(reinterpret_cast<rux_sockconnect*>(obj)->user_data);
      o->failed = error;
      o->done.set_value();
    },
    nullptr,
};

const rux_sock_user_ops kListenOps = {
    nullptr,
    [](void*, rux_sock* s, void* data) {
      auto* o = static_cast<Outcome*>(data);
      o->established++;
      o->sock = s;
      o->done.set_value();
    },
    nullptr,
    nullptr,
};

TEST(Socket, NetworkStartsOnce) {
  EXPECT_EQ(0, rux_network_init());
  EXPECT_EQ(0, rux_network_init());
}

// Port 0 lets the system pick a free port, which is read back from the started listener in network
// byte order, hence the ntohs. Each address family gets its own loop, listener and Outcome.
TEST(Socket, ListenerHandsOverWhatSocatConnectsOnBothFamilies) {
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    Loop loop;
    rux_netaddr a;
    ASSERT_EQ(0, rux_parse_netaddr(where, &a));
    Outcome o;
    rux_socklisten* l = nullptr;
    int rc = -1;
    loop.in_loop([&] {
      l = rux_socklisten_alloc(loop.p, &a);
      l->user_ops = &kListenOps;
      l->user_data = &o;
      rc = rux_socklisten_start(l);
    });
    ASSERT_EQ(0, rc) << where;
    rux_netaddr bound;
    ASSERT_EQ(0, rux_sockaddr2netaddr(&bound, l->addr));
    unsigned port = ntohs(static_cast<uint16_t>(bound.port));
    std::string peer = a.type == RUX_NETADDR_IPV6 ? "TCP6:[::1]:" : "TCP4:127.0.0.1:";
    // With -u and /dev/null as its source, socat connects, meets the end of input at once and
    // exits, so status 0 means that the connection was made. The timeout turns a hang into a
    // failure.
    std::string cmd = "timeout 5 socat -u OPEN:/dev/null " + peer + std::to_string(port) + " 2>/dev/null";
    EXPECT_EQ(0, system(cmd.c_str())) << where;
    ASSERT_EQ(std::future_status::ready, o.done.get_future().wait_for(std::chrono::seconds(5))) << where;
    EXPECT_EQ(1, o.established);
    EXPECT_EQ(nullptr, o.sock);  // no transport: the accepted socket was closed
    // The Outcome is declared after the loop and so destroyed before it. The listener holds a
    // pointer to it and has to stop first.
    loop.in_loop([&] { rux_socklisten_stop(l); });
  }
}

TEST(Socket, ConnectorReportsNoTransportOrTheRefusal) {
  Loop loop;
  // A peer that listens, and a port where nothing does.
  int peer = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(sa);
  ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&sa), len));
  ASSERT_EQ(0, listen(peer, 4));
  ASSERT_EQ(0, getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &len));
  // Bound but never put into listening, this socket reserves its port for the whole test: no other
  // process can start listening there, and a connect to it is refused.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa4{};
  sa4.sin_family = AF_INET;
  sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len4 = sizeof(sa4);
  ASSERT_EQ(0, bind(closed, reinterpret_cast<sockaddr*>(&sa4), len4));
  ASSERT_EQ(0, getsockname(closed, reinterpret_cast<sockaddr*>(&sa4), &len4));

  Outcome ok, refused;
  int rc_ok = 0, rc_refused = 0;
  loop.in_loop([&] {
    rux_sockconnect* c = rux_sockconnect_init_sa(loop.p, &sa, sizeof(sa));
    c->user_ops = &kOps;
    c->user_data = &ok;
    rc_ok = rux_sockconnect_start(loop.p, c);
    rux_sockconnect* d = rux_sockconnect_init_sa(loop.p, &sa4, sizeof(sa4));
    d->user_ops = &kOps;
    d->user_data = &refused;
    rc_refused = rux_sockconnect_start(loop.p, d);
  });
  EXPECT_TRUE(rc_ok == 1 || rc_ok == 997) << rc_ok;
  ASSERT_EQ(std::future_status::ready, ok.done.get_future().wait_for(std::chrono::seconds(5)));
  ASSERT_EQ(std::future_status::ready, refused.done.get_future().wait_for(std::chrono::seconds(5)));
  // The list holds one element, 0: the connect itself succeeded and was checked once. The failure
  // comes afterwards through the third callback, because there is no transport to take the socket.
  EXPECT_EQ(std::vector<int>{0}, ok.checks);
  EXPECT_EQ(RUX_ERR_NET, ok.failed);
  EXPECT_EQ(std::vector<int>{10061}, refused.checks);  // connection refused
  // Still the initial value: a connect refused in the check callback is not reported a second time
  // through the failure callback.
  EXPECT_EQ(-1, refused.failed);
  // The promises are fulfilled inside callbacks, when the loop may not be done with the connectors
  // yet. An empty job gives it a turn to finish before the counter is read.
  loop.in_loop([] {});
  loop.in_loop([&] { EXPECT_EQ(0u, loop.p->live_connectors); });
  close(peer);
  close(closed);
}

struct Finished {
  std::vector<std::pair<int, uint32_t>> done;  // (tag, error)
};
// The done callback receives nothing but the message, so the list it fills is reached through this
// global. Each test that uses RecordDone points it at its own local before any message can finish.
Finished* g_finished;

// Takes the tag and the error out of the message before freeing it. A message with this callback
// belongs to it once finished, and the test must not free it again.
void RecordDone(rux_msg* m) {
  g_finished->done.emplace_back(static_cast<int>(m->error_origin), m->error);
  m->owner = nullptr;
  rux_free_msg(m);
}

TEST(Socket, AbortFinishesQueuedMessagesInOrderThenCallsBack) {
  Loop loop;
  Finished f;
  g_finished = &f;
  int aborts = 0;
  loop.in_loop([&] {
    auto* s = static_cast<rux_sock*>(rux_malloc(sizeof(rux_sock)));
    ruxi_sock_init(loop.p, s);
    s->write_timeout_ms = 60000;
    // A lambda without captures is needed for a plain function pointer, so the counter travels in
    // the socket's rpc field.
    s->abort_cb = [](rux_sock* sock) { ++*static_cast<int*>(sock->rpc); };
    s->rpc = &aborts;
    int owner = 0;
    rux_msg* msgs[4];
    for (int i = 0; i < 4; ++i) {
      msgs[i] = rux_alloc_output_msg(10 + i);
      msgs[i]->owner = &owner;
      msgs[i]->error_origin = static_cast<uint64_t>(i);  // a tag for the test
      msgs[i]->done = RecordDone;
      rux_sock_sendmsg(s, msgs[i]);
    }
    EXPECT_EQ(10u + 11 + 12 + 13, s->queued_bytes);
    EXPECT_EQ(RUX_MSG_QUEUED, msgs[0]->state);
    EXPECT_TRUE(timer_pending(&s->write_timer));
    // Set by hand to mark the head of the queue as being written. Cancelling that message is
    // refused, while the third one, still waiting behind it, can be taken out: 46 queued bytes
    // less its 12 leave 34.
    s->sending = 1;
    EXPECT_EQ(-16, ruxi_sock_cancel_msg(msgs[0]));  // on its way: stays
    EXPECT_EQ(0, ruxi_sock_cancel_msg(msgs[2]));
    EXPECT_EQ(RUX_MSG_FINISHED, msgs[2]->state);
    // A cancelled message does not go through its done callback, which is why tag 2 is absent from
    // the list below and the test frees the message itself.
    msgs[2]->owner = nullptr;
    rux_free_msg(msgs[2]);
    EXPECT_EQ(10u + 11 + 13, s->queued_bytes);
    // With a loop running, the abort does not destroy the socket on the spot, so its fields can
    // still be read in this same job. Later jobs must not touch it.
    rux_sock_abort(s);
    rux_sock_abort(nullptr);
    EXPECT_FALSE(timer_pending(&s->write_timer));
    EXPECT_EQ(RUX_ERR_NET_ABORT, s->error);
    EXPECT_EQ(0u, s->queued_bytes);
  });
  // The message marked as being written is finished with the abort error like the waiting ones,
  // and queue order is kept around the gap left by the cancelled one.
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{0, 10}, {1, 10}, {3, 10}}), f.done);
  EXPECT_EQ(1, aborts);
}

// An accept out of descriptors asks the process's descriptor users for some
// and tries again.
TEST(Socket, CoAcceptOutOfDescriptorsAsksForSomeBack) {
  Loop loop;
  EXPECT_EQ(0, loop.in_co([&](rux_co*) {
    // The harness finishes handing the coroutine over before descriptors run
    // out: nothing but this test's own steps runs while none is left (a
    // sanitizer's checks need some).
    int pause = 1;
    rux_co_wait_timeout(&pause);
    rux_netaddr any;
    rux_parse_netaddr("127.0.0.1:0", &any);
    rux_co_file* l = nullptr;
    EXPECT_EQ(0, rux_co_listen(&any, 1, &l));
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(static_cast<int>(l->conn.handle), reinterpret_cast<sockaddr*>(&sa), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The connect completes against the listen backlog, without an accept. It has to come before
    // the descriptors run out, since the client needs one too.
    EXPECT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&sa), len));
    // Every descriptor number taken up to a lowered limit.
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    int top = dup(0);
    close(top);
    rlimit low = saved;
    // dup returns the lowest free number, so everything below top is in use. With top at 20 the
    // limit becomes 28 and at most the eight numbers 20 to 27 remain for the loop below to take.
    // Only the soft limit is lowered, so it can be raised again.
    low.rlim_cur = static_cast<rlim_t>(top + 8);
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> spare;
    for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
    struct Giver {
      std::vector<int>* spare;
      int calls = 0;
    } giver{&spare};
    rux_fd_user u;
    // Gives back one descriptor per call and answers 1, or 0 when it has none left. One is all the
    // accept needs, hence exactly one call is expected.
    rux_init_fd_user(loop.p, &u, [](void* a) {
      auto* g = static_cast<Giver*>(a);
      g->calls++;
      if (g->spare->empty()) return 0;
      close(g->spare->back());
      // The number must leave the list as soon as it is closed: the accepted socket may reuse it,
      // and the clean-up loop would then close that socket.
      g->spare->pop_back();
      return 1;
    }, &giver);
    rux_co_file* c = nullptr;
    rux_netaddr local;
    int timeout = 10000;
    int rc = rux_co_accept(l, &local, &c, &timeout);
    // Descriptors and limit are restored before any result is checked, since reporting a failure
    // may itself need a descriptor.
    for (int fd : spare) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // The entry is a local of this coroutine but linked into a list of the process, so it is
    // unlinked before it goes out of scope.
    rux_cd_list_del(&u.links);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1, giver.calls);
    if (rc == 0) rux_co_file_close(c);
    rux_co_file_close(l);
    close(client);
    return 0;
  }));
}

// Without a running loop the socket is destroyed by the abort itself: only
// after everything else, its callback included.
struct Watched {
  // Must stay the first member: the callbacks cast the socket, and the connection at its start,
  // straight back to Watched.
  rux_sock s;
  bool destroyed = false;
  bool called_back = false;
  bool in_order = false;
};

TEST(Socket, AbortWithoutALoopDestroysTheSocketLast) {
  rux_process* p = nullptr;
  ASSERT_EQ(0, rux_process_alloc(&p));
  auto* w = new Watched;
  ruxi_sock_init(p, &w->s);
  w->s.conn.destructor = [](rux_ioconn* conn) {
    auto* watched = reinterpret_cast<Watched*>(conn);
    // Records the state at the moment of destruction: the callback must have run and the error
    // must be set already. The callback in turn notes itself only if destruction has not happened,
    // so either wrong order shows.
    watched->in_order = watched->called_back && watched->s.error == RUX_ERR_NET_ABORT;
    watched->destroyed = true;
    rux_ioconn_close(conn);
  };
  w->s.abort_cb = [](rux_sock* s) { reinterpret_cast<Watched*>(s)->called_back = !reinterpret_cast<Watched*>(s)->destroyed; };
  rux_sock_abort(&w->s);
  EXPECT_TRUE(w->destroyed);
  EXPECT_TRUE(w->called_back);
  EXPECT_TRUE(w->in_order);
  // The destructor hook only closes the connection and leaves the memory alone, so the flags can
  // be read after the abort and the test frees the object.
  delete w;
  rux_process_free(p);
}

TEST(Socket, CloneFinishesItsParentWithTheLastReference) {
  Finished f;
  g_finished = &f;
  rux_msg* parent = rux_alloc_output_msg(8);
  memcpy(reinterpret_cast<char*>(parent + 1), "abcdefgh", 8);
  parent->done = RecordDone;
  parent->error_origin = 7;
  // One reference for each clone made below. The parent's done runs when the second clone
  // finishes, not the first.
  parent->refs = 2;
  rux_msg* c1 = rux_clone_msg(parent);
  rux_msg* c2 = rux_clone_msg(parent);
  uint32_t len = 0;
  // A clone serves its parent's bytes: offset 3 into the 8 of "abcdefgh" leaves 5, "defgh".
  EXPECT_EQ(0, memcmp("defgh", c1->chunk(c1, 3, &len), 5));
  EXPECT_EQ(5u, len);
  c1->error = RUX_ERR_NET;
  c1->done(c1);
  EXPECT_TRUE(f.done.empty());
  c2->done(c2);
  ASSERT_EQ(1u, f.done.size());
  // The second clone finished without an error, yet the parent reports the one the first clone
  // left, with the top bit added.
  EXPECT_EQ(RUX_ERR_NET | 0x80000000u, f.done[0].second);  // taken from the clone
}

// The payload follows the header: every length from 0 up gets room for it, a negative one no
// message at all (it would wrap to a block shorter than the header).
TEST(Socket, MessagesHaveRoomForTheirLengthAndANegativeOneIsRefused) {
  Loop loop;
  loop.in_loop([&] {
    rux_sock s;
    ruxi_sock_init(loop.p, &s);
    for (int len : {0, 1, 120, 65536, -1, -120, -121, INT_MIN}) {
      SCOPED_TRACE(len);
      for (bool input : {false, true}) {
        rux_msg* m = input ? rux_alloc_input_msg(&s, len) : rux_alloc_output_msg(len);
        if (len < 0) {
          EXPECT_EQ(nullptr, m);
          // A refused message must leave no trace: neither a hold on the socket nor a count in the
          // process.
          EXPECT_EQ(0u, s.conn.hold);
          EXPECT_EQ(0u, loop.p->live_messages);
          continue;
        }
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(static_cast<uint32_t>(len), m->size);
        // Writes the payload to its last byte, so that a block allocated too short shows up under
        // a memory checker.
        memset(m + 1, 0x5A, static_cast<size_t>(len));
        uint32_t got = 0;
        if (len > 0) {
          EXPECT_EQ(reinterpret_cast<char*>(m + 1), m->chunk(m, 0, &got));
        }
        EXPECT_EQ(static_cast<uint32_t>(len), got);
        rux_free_msg(m);
      }
    }
    EXPECT_EQ(0u, s.conn.hold);
  });
}

// Only a size above 0 changes its buffer; 0 and any negative size leave it as
// it was (the system would take a negative one for its largest buffer).
TEST(Socket, BufferSizesBelowOneLeaveTheirBufferAlone) {
  auto sizes = [](int fd) {
    int snd = 0, rcv = 0;
    socklen_t len = sizeof(int);
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len));
    // getsockopt writes the length back, so it is set anew before the second call.
    len = sizeof(int);
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len));
    return std::pair<int, int>(snd, rcv);
  };
  struct Case {
    int send, receive;
    bool send_changes, receive_changes;
  } cases[] = {
      {-1, -1, false, false}, {INT_MIN, INT_MIN, false, false}, {0, 0, false, false},
      {-1, 20000, false, true}, {20000, INT_MIN, true, false}, {20000, 30000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.send << " " << c.receive);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    std::pair<int, int> before = sizes(fd);
    rux_sock_setup_buffers(fd, c.send, c.receive);
    std::pair<int, int> after = sizes(fd);
    // The system doubles what it is given.
    EXPECT_EQ(c.send_changes ? 2 * c.send : before.first, after.first);
    EXPECT_EQ(c.receive_changes ? 2 * c.receive : before.second, after.second);
    close(fd);
  }
  rux_sock_setup_buffers(-1, 20000, 20000);  // no socket: nothing happens
}

TEST(Socket, InputMessagesHoldTheirSocket) {
  Loop loop;
  loop.in_loop([&] {
    rux_sock s;
    ruxi_sock_init(loop.p, &s);
    rux_msg* m = rux_alloc_input_msg(&s, 4);
    // The hold keeps the socket from going away while a message still refers to it; freeing the
    // message drops both the hold and the process's count.
    EXPECT_EQ(1u, s.conn.hold);
    EXPECT_EQ(1u, loop.p->live_messages);
    rux_free_msg(m);
    EXPECT_EQ(0u, s.conn.hold);
    EXPECT_EQ(0u, loop.p->live_messages);
    rux_sock_throttle(&s);
    EXPECT_EQ(RUX_SOCK_THROTTLED, s.flags & RUX_SOCK_THROTTLED);
    rux_sock_unthrottle(&s);
    EXPECT_EQ(0u, s.flags & RUX_SOCK_THROTTLED);
    // Clearing the flag alone would not resume input: unthrottling also asks for read events
    // again.
    EXPECT_EQ(RUX_EV_READ, s.conn.wanted & RUX_EV_READ);
    EXPECT_EQ(nullptr, rux_sockio_fdinit(nullptr, 0, 0, 0));
    rux_sock_push();
  });
}

}  // namespace
