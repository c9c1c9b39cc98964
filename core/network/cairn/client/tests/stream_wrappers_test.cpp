/*
 * Tests two wrappers around connections: one that adds deadlines, cancellation and byte counts to
 * a blocking stream, and one that lets another party interrupt a socket. The first runs over an
 * in-memory stream whose reads really block, with a real task manager firing the deadlines, so the
 * outcomes depend on threads and elapsed time. Deadlines and cancellations act on the inner
 * stream, and the tests then look at which error the next or the blocked operation reports. The
 * second runs over a socket that merely counts its calls.
 */
#include "core/network/cairn/client/stream_wrappers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/common/sync.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/tests/trace_capture.h"
#include "core/network/storage/common/task_manager.h"

namespace {

using namespace std::chrono_literals;

// A connection whose reads block until data arrives, it is interrupted or
// it is shut down; an interruption is for good, like a socket's.
class BlockingStream : public Cairn::SimpleNetworkStream {
 public:
  // Sets a flag that is not cleared again, so reads and writes after this fail too, not just the
  // one that is blocked now.
  void Cancel() override {
    std::lock_guard<std::mutex> g(m_);
    ++cancels;
    interrupted_ = true;
    cv_.notify_all();
  }
  void Shutdown() override {
    std::lock_guard<std::mutex> g(m_);
    shut_ = true;
    cv_.notify_all();
  }
  void Read(void* buffer, size_t length) override {
    std::unique_lock<std::mutex> g(m_);
    readers_++;
    cv_.notify_all();
    // Failure wins over buffered data, and shutdown wins over interruption: a stream that was both
    // cancelled and shut reports that the socket is closed.
    cv_.wait(g, [&] { return data_.size() >= length || interrupted_ || shut_; });
    readers_--;
    if (shut_) throw Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorSocketClosed, "Socket already closed");
    if (interrupted_) throw Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorEndOfStream, "Unexpected end of stream");
    std::memcpy(buffer, data_.data(), length);
    data_.erase(0, length);
    if (duringRead) {
      // The hook may cancel the wrapper, which comes back into this object and takes m_. The mutex
      // is not recursive, so calling the hook with it held would deadlock.
      g.unlock();
      duringRead();
    }
  }
  void Write(const void* buffer, size_t length) override {
    std::lock_guard<std::mutex> g(m_);
    if (shut_) throw Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorSocketClosed, "Socket already closed");
    if (interrupted_) throw Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorSendFailed, "Failed to send data");
    sent.append(static_cast<const char*>(buffer), length);
  }

  void Feed(const std::string& bytes) {
    std::lock_guard<std::mutex> g(m_);
    data_ += bytes;
    cv_.notify_all();
  }
  bool IsShut() {
    std::lock_guard<std::mutex> g(m_);
    return shut_;
  }
  bool WaitShut(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return shut_; });
  }
  // A reader raises readers_ under m_ and gives the mutex up only by waiting or finishing. When
  // this returns with no data fed, the reader is therefore already blocked.
  void WaitForReader() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return readers_ > 0; });
  }

  std::string sent;
  int cancels = 0;
  std::function<void()> duringRead;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string data_;
  bool interrupted_ = false;
  bool shut_ = false;
  int readers_ = 0;
};

Common::Error E(int32_t code) { return Common::MakeErrorA(LOCATION_HERE, code, "test"); }

// Returns the error code of a failed read, or 0 when the read succeeded. The bytes themselves are
// dropped.
int32_t ReadFailure(Cairn::NetworkStream& s, size_t n = 1) {
  std::vector<char> buf(n);
  try {
    s.Read(buf.data(), n);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Members are initialised in the order they are declared, so stream must stay last: it is built
// from the other three. It is also destroyed first.
struct Fixture {
  std::shared_ptr<BlockingStream> inner = std::make_shared<BlockingStream>();
  std::shared_ptr<Cairn::StatisticStorage> stats = std::make_shared<Cairn::StatisticStorage>();
  std::shared_ptr<Network::Storage::TaskManager> tasks = Network::Storage::MakeTaskManager();
  std::shared_ptr<Cairn::StreamWithTimeout> stream = Cairn::MakeStreamWithTimeout(inner, stats, tasks);
};

TEST(StreamWithTimeout, ReadsAndWritesAreCounted) {
  Fixture f;
  f.inner->Feed("abcdef");
  char buf[4];
  f.stream->Read(buf, 4);
  f.stream->Write("xy", 2);
  EXPECT_EQ(f.inner->sent, "xy");
  // Two of the six bytes are still unread here, yet the next read must fail because the inner
  // stream is shut.
  f.inner->Shutdown();
  EXPECT_EQ(ReadFailure(*f.stream), Cairn::kErrorSocketClosed);  // the inner failure as it is
  const Cairn::Statistics s = f.stats->TakeStatistics();
  EXPECT_EQ(s.bytesReceived, 4u);
  EXPECT_EQ(s.bytesSent, 2u);
}

TEST(StreamWithTimeout, ExpiredDeadlineShutsDownAndReportsItsError) {
  Fixture f;
  cairn_test::TraceCapture trace;
  const auto start = std::chrono::steady_clock::now();
  // No read or write is running, so the expiry alone has to shut the inner stream; the error given
  // here is kept for the next operation.
  f.stream->SetTimeout(100, E(0x2030009));
  ASSERT_TRUE(f.inner->WaitShut(5s));
  // The limit is a little under the 100 ms deadline to allow for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(ReadFailure(*f.stream), 0x2030009);
  EXPECT_EQ(trace.Count("IO timeout expired on socket: Error: 0x02030009"), 1u);
}

TEST(StreamWithTimeout, EarlierDeadlineReplacesALaterOne) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  f.stream->SetTimeout(3000, E(0x2030009));
  f.stream->SetTimeout(100, E(0x2030008));
  ASSERT_TRUE(f.inner->WaitShut(5s));
  // Well under the first deadline of 3000 ms, so the shutdown can only come from the second one,
  // whose error is also the one reported.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(ReadFailure(*f.stream), 0x2030008);
}

TEST(StreamWithTimeout, LaterDeadlineIsCheckedAgain) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  f.stream->SetTimeout(50, E(0x2030009));
  // The check set up for 50 ms may still run, but must find the deadline moved to 250 ms and leave
  // the stream alone until then.
  f.stream->SetTimeout(250, E(0x2030008));
  ASSERT_TRUE(f.inner->WaitShut(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
  EXPECT_EQ(ReadFailure(*f.stream), 0x2030008);
}

TEST(StreamWithTimeout, DisarmedDeadlineDoesNothing) {
  Fixture f;
  f.stream->SetTimeout(50, E(0x2030009));
  // A time-out of 0 disarms the deadline. Waiting 200 ms goes well past the original 50 ms, and
  // the read afterwards shows that the stream still works.
  f.stream->SetTimeout(0, Common::Error::NoError());
  EXPECT_FALSE(f.inner->WaitShut(200ms));
  f.inner->Feed("a");
  EXPECT_EQ(ReadFailure(*f.stream), 0);
}

TEST(StreamWithTimeout, DeadlineEndsABlockedRead) {
  Fixture f;
  f.stream->SetTimeout(100, E(0x2030009));
  // Nothing is fed, so the read blocks until the deadline shuts the inner stream. The caller gets
  // the deadline's error in place of the inner "closed" one.
  EXPECT_EQ(ReadFailure(*f.stream), 0x2030009);
}

TEST(StreamWithTimeout, CancelDuringABlockedRead) {
  Fixture f;
  cairn_test::TraceCapture trace;
  std::thread reader([&] { EXPECT_EQ(ReadFailure(*f.stream), 0x4000F); });
  // Without this wait the cancellation could come before the read, which is the case of the next
  // test and does not write the trace line expected below.
  f.inner->WaitForReader();
  f.stream->Cancel(E(0x4000F));
  reader.join();
  EXPECT_EQ(trace.Count("Read operation cancelled, socket error is"), 1u);
  // The reason was used up; a cancelled connection is never used again.
  EXPECT_EQ(ReadFailure(*f.stream), Cairn::kErrorSocketClosed);
  EXPECT_TRUE(f.inner->IsShut());
  // The blocked read was woken by an interruption of the inner stream, made exactly once.
  EXPECT_EQ(f.inner->cancels, 1);
}

TEST(StreamWithTimeout, CancelWithoutIOFailsTheNextOneWithTheReason) {
  Fixture f;
  // With no operation to interrupt, the inner stream is shut at once and the reason is kept for
  // the next operation, here a write that sends and counts nothing.
  f.stream->Cancel(E(0x4000F));
  EXPECT_TRUE(f.inner->IsShut());
  try {
    f.stream->Write("a", 1);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x4000F);
  }
  EXPECT_EQ(f.stats->TakeStatistics().bytesSent, 0u);
}

TEST(StreamWithTimeout, CancelTooLateForItsIOIsOnlyALine) {
  Fixture f;
  cairn_test::TraceCapture trace;
  // The cancellation lands after the inner read has its bytes.
  f.inner->duringRead = [&] { f.stream->Cancel(E(0x4000F)); };
  f.inner->Feed("ab");
  // The read already has its two bytes when the cancellation arrives, so it succeeds and they are
  // counted; the reason goes to the trace instead of the caller.
  EXPECT_EQ(ReadFailure(*f.stream, 2), 0);
  EXPECT_EQ(trace.Count("Read operation succeeded after being cancelled (Error: 0x0004000f"), 1u);
  EXPECT_EQ(f.stats->TakeStatistics().bytesReceived, 2u);
}

// The task manager outlives the stream, so a deadline check left behind
// would still run.
TEST(StreamWithTimeout, DestroyedWithAnArmedDeadline) {
  auto inner = std::make_shared<BlockingStream>();
  std::shared_ptr<Network::Storage::TaskManager> tasks = Network::Storage::MakeTaskManager();
  {
    auto stream = Cairn::MakeStreamWithTimeout(inner, std::make_shared<Cairn::StatisticStorage>(), tasks);
    // The stream goes out of scope with this deadline pending. The test keeps its own reference to
    // inner so that it can still look at it afterwards.
    stream->SetTimeout(30, E(0x2030009));
  }
  // Due after the deadline: once it has run, the manager has handed on
  // everything due before it, and its end waits for what still runs.
  auto passed = std::make_shared<Common::Event>(true, false);
  tasks->Schedule([passed] { passed->Set(); }, 60, nullptr);
  EXPECT_TRUE(passed->WaitFor(30000));
  tasks.reset();
  EXPECT_FALSE(inner->IsShut());
}

class CountingSocket : public Network::StreamSocket {
 public:
  bool SetNoDelay(bool on) override { return on; }
  bool SetKeepAlive() override { return true; }
  // Adds up the lengths of the three buffers without touching them, so null buffers are fine: 1 +
  // 2 + 0 gives the 3 expected below.
  bool Send(const void*, uint32_t length1, const void*, uint32_t length2, const void*, uint32_t length3) override {
    sent += length1 + length2 + length3;
    return true;
  }
  uint64_t Receive(void*, uint32_t length1, void*, uint32_t length2, bool) override { return length1 + length2; }
  bool Interrupt() override {
    ++interrupts;
    return true;
  }
  void Shutdown() override { ++shutdowns; }
  void Detach(std::vector<uint8_t>& blob, std::unique_ptr<Network::SocketDescriptor>&) override { blob = {7}; }
  Network::Socket* GetSocket() override { return nullptr; }
  uint8_t GetKind() const override { return 2; }
  std::string GetHostName() const override { return "host"; }

  int interrupts = 0;
  int shutdowns = 0;
  uint32_t sent = 0;
};

TEST(ExternallyCancellableStream, ForwardsAndCancelsUntilDisarmed) {
  auto raw = std::make_unique<CountingSocket>();
  // Ownership moves into the wrapper on the next line; this pointer only reads the counters and
  // must not be used once the wrapper and its cancellers are gone.
  CountingSocket* socket = raw.get();
  std::unique_ptr<Network::StreamSocket> wrapped = Cairn::MakeExternallyCancellableStream(std::move(raw));
  Network::StreamSocket* first = wrapped.get();
  wrapped = Cairn::MakeExternallyCancellableStream(std::move(wrapped));
  EXPECT_EQ(wrapped.get(), first) << "a wrapper is not wrapped again";

  EXPECT_TRUE(wrapped->Send("a", 1, "bc", 2, nullptr, 0));
  EXPECT_EQ(socket->sent, 3u);
  EXPECT_EQ(wrapped->Receive(nullptr, 4, nullptr, 0, false), 4u);
  EXPECT_EQ(wrapped->GetHostName(), "host");
  EXPECT_EQ(wrapped->GetKind(), 2);
  wrapped->Shutdown();
  EXPECT_EQ(socket->shutdowns, 1);

  // The cast is to a reference, so a wrapper of another type throws and fails the test instead of
  // yielding null.
  auto& wrapper = dynamic_cast<Cairn::ExternallyCancellableStreamWrapper&>(*wrapped);
  std::shared_ptr<Cairn::CancellerObj> canceller = wrapper.GetCanceller();
  canceller->Cancel();
  EXPECT_EQ(socket->interrupts, 1);
  canceller->Disarm();
  // After Disarm a cancellation no longer reaches the socket, so the count stays at 1.
  canceller->Cancel();
  EXPECT_EQ(socket->interrupts, 1);

  // A canceller keeps the socket alive after the stream is gone.
  std::shared_ptr<Cairn::CancellerObj> late = wrapper.GetCanceller();
  // This destroys the object that wrapper refers to, so late had to be fetched before it.
  wrapped.reset();
  late->Cancel();
  late->Disarm();
}

}  // namespace
