// The epoll completion port: immediate and deferred completions, posts from other threads,
// cancellation, regular files on the port's threads, time-outs.
#include "completion_port.h"

#include "platform/win/errors.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

struct Port {
    // The tests declare the port before their sockets, so at the end of a scope the descriptors
    // close first and the port last.
    ruxi_port *port = nullptr;
    Port() { EXPECT_EQ(ruxi_port_create(&port), 0); }
    ~Port() { ruxi_port_close(port); }
};

struct SocketPair {
    // A value of -1 marks an end that is not open. A test that closes one itself must store -1, or
    // the destructor would close that number a second time.
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

TEST(CompletionPort, ReadWaitsForDataThenCompletesThroughTheQueue)
{
    Port p;
    SocketPair s;
    ASSERT_EQ(ruxi_port_associate(p.port, s.fd[0], 0), 0);
    char buf[8];
    rux_overlapped ov{};
    // The record and the buffer belong to the port from here until the completion is taken, so
    // both must stay in place.
    EXPECT_EQ(ruxi_port_read(p.port, s.fd[0], &ov, buf, sizeof buf, 0), RUXI_WIN_IO_PENDING);
    rux_overlapped *out[4];
    EXPECT_EQ(ruxi_port_wait(p.port, out, 4, 0), 0);   // nothing yet: time-out
    ASSERT_EQ(write(s.fd[1], "abc", 3), 3);
    // The wait returns how many records it stored. A completion is identified by the address of
    // its record, and the result is read from the record's status and bytes.
    ASSERT_EQ(ruxi_port_wait(p.port, out, 4, 1000), 1);
    EXPECT_EQ(out[0], &ov);
    EXPECT_EQ(ov.status, 0u);
    EXPECT_EQ(ov.bytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(CompletionPort, ImmediateSuccessQueuesACompletionUnlessSkipped)
{
    // Runs once with each flag value. A write that succeeds at once still queues a completion by
    // default, and the caller must take it; with the skip flag the return value and ov.bytes are
    // all it gets.
    for (unsigned flags : {0u, unsigned(RUXI_PORT_SKIP_ON_SUCCESS)}) {
        Port p;
        SocketPair s;
        ASSERT_EQ(ruxi_port_associate(p.port, s.fd[0], flags), 0);
        rux_overlapped ov{};
        EXPECT_EQ(ruxi_port_write(p.port, s.fd[0], &ov, "hello", 5, 0), 0);
        EXPECT_EQ(ov.bytes, 5u);
        rux_overlapped *out[1];
        EXPECT_EQ(ruxi_port_wait(p.port, out, 1, 0), flags ? 0 : 1) << flags;
    }
}

TEST(CompletionPort, OperationsOfOneDirectionCompleteInOrder)
{
    Port p;
    SocketPair s;
    ASSERT_EQ(ruxi_port_associate(p.port, s.fd[0], 0), 0);
    char a[2], b[2];
    rux_overlapped ova{}, ovb{};
    EXPECT_EQ(ruxi_port_read(p.port, s.fd[0], &ova, a, 2, 0), RUXI_WIN_IO_PENDING);
    EXPECT_EQ(ruxi_port_read(p.port, s.fd[0], &ovb, b, 2, 0), RUXI_WIN_IO_PENDING);
    // Four bytes satisfy both reads of two. The read that was started first must get "12" and also
    // complete first.
    ASSERT_EQ(write(s.fd[1], "1234", 4), 4);
    rux_overlapped *out[4];
    int n = 0;
    while (n < 2) {
        // One wait may bring one completion or both, so each call appends after those already
        // taken and offers only the room left.
        int got = ruxi_port_wait(p.port, out + n, 4 - n, 1000);
        ASSERT_GT(got, 0);
        n += got;
    }
    EXPECT_EQ(out[0], &ova);
    EXPECT_EQ(out[1], &ovb);
    EXPECT_EQ(std::string(a, 2), "12");
    EXPECT_EQ(std::string(b, 2), "34");
}

TEST(CompletionPort, PostsFromManyThreadsAllArrive)
{
    Port p;
    constexpr int kThreads = 4, kPerThread = 200;
    // Sized in full before the threads start, so the records never move while they are posted.
    // Thread t uses the indexes from t * 200 on, so no record is posted twice.
    std::vector<rux_overlapped> ovs(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++)
                ruxi_port_post(p.port, &ovs[t * kPerThread + i], uint32_t(i), 0);
        });
    int seen = 0;
    rux_overlapped *out[128];
    while (seen < kThreads * kPerThread) {
        int got = ruxi_port_wait(p.port, out, 128, 2000);
        ASSERT_GT(got, 0);
        seen += got;
    }
    for (auto &t : threads)
        t.join();
    // After 800 completions the queue must be empty; anything more would be a duplicate.
    EXPECT_EQ(ruxi_port_wait(p.port, out, 128, 0), 0);
}

TEST(CompletionPort, ARecordPostedAgainBeforeItsCompletionWasTakenArrivesOnce)
{
    Port p;
    rux_overlapped ov{};
    EXPECT_EQ(ruxi_port_post(p.port, &ov, 1, 0), 0);
    // The record is still queued, so this post succeeds but adds no second entry; the wait below
    // returns 1.
    EXPECT_EQ(ruxi_port_post(p.port, &ov, 1, 0), 0);
    rux_overlapped *out[4];
    EXPECT_EQ(ruxi_port_wait(p.port, out, 4, 0), 1);
    EXPECT_EQ(ruxi_port_post(p.port, &ov, 1, 0), 0);   // taken: may be posted again
    EXPECT_EQ(ruxi_port_wait(p.port, out, 4, 0), 1);
    SocketPair s;
    ASSERT_EQ(ruxi_port_associate(p.port, s.fd[0], 0), 0);
    char c;
    rux_overlapped pending{};
    EXPECT_EQ(ruxi_port_read(p.port, s.fd[0], &pending, &c, 1, 0), RUXI_WIN_IO_PENDING);
    // The record is in use by a waiting read, whose completion would be mixed up with the posted
    // one, so the post is refused.
    EXPECT_EQ(ruxi_port_post(p.port, &pending, 0, 0), RUXI_WIN_INVALID_PARAMETER);
    ruxi_port_dissociate(p.port, s.fd[0]);
    EXPECT_EQ(ruxi_port_wait(p.port, out, 4, 0), 1);   // completed with 995 on dissociation
    EXPECT_EQ(pending.status, unsigned(RUXI_WIN_OPERATION_ABORTED));
}

TEST(CompletionPort, CancelCompletesPendingOperationsWithAborted)
{
    Port p;
    SocketPair s;
    ASSERT_EQ(ruxi_port_associate(p.port, s.fd[0], 0), 0);
    char buf[4];
    rux_overlapped ov1{}, ov2{};
    EXPECT_EQ(ruxi_port_read(p.port, s.fd[0], &ov1, buf, 4, 0), RUXI_WIN_IO_PENDING);
    EXPECT_EQ(ruxi_port_read(p.port, s.fd[0], &ov2, buf, 4, 0), RUXI_WIN_IO_PENDING);
    EXPECT_EQ(ruxi_port_cancel(p.port, s.fd[0], &ov2), 0);      // only the one named
    rux_overlapped *out[4];
    ASSERT_EQ(ruxi_port_wait(p.port, out, 4, 0), 1);
    EXPECT_EQ(out[0], &ov2);
    EXPECT_EQ(ov2.status, unsigned(RUXI_WIN_OPERATION_ABORTED));
    // A null record stands for whatever is still pending on the descriptor, here just ov1. The
    // aborted operations come through the queue like other completions, and their records are in
    // use until then.
    EXPECT_EQ(ruxi_port_cancel(p.port, s.fd[0], nullptr), 0);
    ASSERT_EQ(ruxi_port_wait(p.port, out, 4, 0), 1);
    EXPECT_EQ(out[0], &ov1);
    EXPECT_EQ(ruxi_port_cancel(p.port, s.fd[0], nullptr), RUXI_WIN_NOT_FOUND);
}

TEST(CompletionPort, RegularFilesRunOnThePortThreads)
{
    Port p;
    char path[] = "/tmp/ruxi_port_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and nothing is left behind if the test stops
    // early.
    unlink(path);
    ASSERT_EQ(ruxi_port_associate(p.port, fd, 0), 0);
    rux_overlapped w{};
    // The file position travels in the record, not in the call, so each operation carries its own.
    w.offset = 4096;
    // epoll cannot watch regular files, so the work goes to a thread and the answer is pending
    // even when the disk could serve it at once.
    EXPECT_EQ(ruxi_port_write(p.port, fd, &w, "data", 4, 1), RUXI_WIN_IO_PENDING);
    rux_overlapped *out[2];
    ASSERT_EQ(ruxi_port_wait(p.port, out, 2, 2000), 1);
    EXPECT_EQ(w.bytes, 4u);
    char buf[8] = {};
    rux_overlapped r{};
    r.offset = 4096;
    EXPECT_EQ(ruxi_port_read(p.port, fd, &r, buf, sizeof buf, 1), RUXI_WIN_IO_PENDING);
    // Eight bytes were asked for but the file ends at 4100, so 4 arrive; the zeroed buffer
    // supplies the terminator for the string comparison.
    ASSERT_EQ(ruxi_port_wait(p.port, out, 2, 2000), 1);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_STREQ(buf, "data");
    ruxi_port_dissociate(p.port, fd);
    close(fd);
}

TEST(CompletionPort, FailuresAndUnknownDescriptors)
{
    Port p;
    rux_overlapped ov{};
    char c;
    // This number was never associated with the port, which is reported before any input or output
    // is tried.
    EXPECT_EQ(ruxi_port_read(p.port, 12345, &ov, &c, 1, 0), RUXI_WIN_INVALID_HANDLE);
    EXPECT_EQ(ruxi_port_associate(p.port, -1, 0), RUXI_WIN_INVALID_PARAMETER);
    SocketPair s;
    ASSERT_EQ(ruxi_port_associate(p.port, s.fd[0], 0), 0);
    EXPECT_EQ(ruxi_port_associate(p.port, s.fd[0], 0), 0);      // twice is harmless
    close(s.fd[1]);
    s.fd[1] = -1;
    // With the far end closed the two directions differ: a write is an error, while a read
    // succeeds with 0 bytes.
    EXPECT_EQ(ruxi_port_write(p.port, s.fd[0], &ov, "x", 1, 0), 10058);  // peer gone: shut down
    EXPECT_EQ(ruxi_port_read(p.port, s.fd[0], &ov, &c, 1, 0), 0);       // end of stream: 0 bytes
    EXPECT_EQ(ov.bytes, 0u);
}

// One errno table for the whole library: the loop answers as the platform layer does, except for
// the three values its callers read in their own way.
TEST(CompletionPort, ErrnoNumbersFollowThePlatformTables)
{
    // Walks through the whole range of Linux errno values, including 0 for success and numbers
    // without a name, so an entry changed in just one of the tables is caught.
    for (int err = 0; err <= 133; ++err) {
        SCOPED_TRACE(err);
        // The exceptions: EAGAIN is 997, an operation still pending, in the file table, and EPIPE
        // is 232 for files but 10058 for sockets. The second argument of the function chooses the
        // table, 0 for files and 1 for sockets.
        uint32_t file = err == EAGAIN ? 997 : err == EPIPE ? 232 : platform::WinErrorFromErrno(err);
        uint32_t sock = err == EPIPE ? 10058 : platform::WsaErrorFromErrno(err);
        EXPECT_EQ(ruxi_win_error_from_errno(err, 0), file);
        EXPECT_EQ(ruxi_win_error_from_errno(err, 1), sock);
    }
}

} // namespace
