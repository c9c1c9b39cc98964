/*
 * Drives a request manager through scripted connections and a hand-cranked task manager, so
 * retries, pauses and renewals can be checked without a network or real waiting. A test builds the
 * request first, because its reply must echo the request's invoke id, then queues one scripted
 * outcome per connection and starts the request. Running the queued tasks makes each try take the
 * next outcome, and the final error lands in the harness's results. The checks then read what the
 * fakes recorded: delays, connections handed out, renewals, confirmations and statistics. Two
 * tests use the real task manager, because they cover the blocking call.
 */
#include "core/network/cairn/client/request_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/tests/fake_task_manager.h"
#include "core/network/cairn/client/tests/scripted_stream.h"
#include "core/network/cairn/client/tests/trace_capture.h"

namespace {

using cairn_test::Concat;
using cairn_test::ManualTaskManager;
using cairn_test::ScriptedStream;
using cairn_test::TraceCapture;
using cairn_test::Wire;
using Cairn::operator<<;
namespace Fes = Cairn::FesClient;

// Hands out one scripted connection per try.
class ScriptedConnectionManager : public Cairn::ConnectionManager {
 public:
  // One scripted connection. An empty error means that step does not fail, so a plain reply leaves
  // both errors default. A connect error wins over the rest, since no stream is then built.
  struct Try {
    std::vector<uint8_t> reply;
    Common::Error connectError;  // GetConnection throws it
    Common::Error readError;     // every read throws it
  };

  // Takes the outcomes in the order they were queued. The stream flag is recorded for each call,
  // even one that fails, while handedOut grows only when a stream is really returned. Counting
  // handedOut therefore leaves out the tries that failed to connect.
  std::shared_ptr<Cairn::NetworkStream> GetConnection(bool isStream) override {
    std::lock_guard<std::mutex> g(m_);
    streamFlags.push_back(isStream);
    // Running out of script is itself an error, so an unexpected extra try shows up in the result
    // instead of reading an empty queue. The code 0x30067 is one that IsFatalError treats as
    // retriable.
    if (tries.empty()) throw Common::MakeErrorA(LOCATION_HERE, 0x30067, "no more tries scripted");
    Try t = tries.front();
    tries.pop_front();
    if (t.connectError.Failed()) throw t.connectError;
    auto s = std::make_shared<ScriptedStream>(t.reply);
    // When readError is empty the reads deliver the scripted reply; otherwise they throw it.
    // Requests can still be written, which lets a test compare what the failed tries sent.
    s->failReads = t.readError;
    handedOut.push_back(s);
    return s;
  }
  // Records the renewal before it may throw, so a refused renewal is counted too. A successful one
  // shuts the old connection down, and the manager has to ask for another, which uses up the next
  // scripted try.
  void RenewCertificate(const std::shared_ptr<Cairn::NetworkStream>& connection, Cairn::RenewReason reason,
                        const Common::Error& error) override {
    std::lock_guard<std::mutex> g(m_);
    renewals.emplace_back(reason, error.Code());
    if (renewError.Failed()) throw renewError;
    connection->Shutdown();
  }
  void ConfirmCertificate(const std::shared_ptr<Cairn::NetworkStream>&, Cairn::RenewReason reason) override {
    std::lock_guard<std::mutex> g(m_);
    confirms.push_back(reason);
  }
  void Shutdown(const Common::Error&) override {}

  // Fills the queue without taking the mutex, so tests script it before starting the request that
  // consumes it.
  void Add(std::vector<uint8_t> reply) { tries.push_back({std::move(reply), {}, {}}); }
  // Scripts a connection that opens normally and then fails on reading, as opposed to one whose
  // connect error is set and which never opens.
  void AddReadFailure(int32_t code) {
    tries.push_back({{}, {}, Common::MakeErrorA(LOCATION_HERE, code, "scripted failure")});
  }

  std::deque<Try> tries;
  // Kept after use so that a test can inspect the bytes written and the time-outs armed on each
  // connection.
  std::vector<std::shared_ptr<ScriptedStream>> handedOut;
  std::vector<bool> streamFlags;
  // The reason for each renewal, with the code of the error that led to it.
  std::vector<std::pair<Cairn::RenewReason, int32_t>> renewals;
  std::vector<Cairn::RenewReason> confirms;
  Common::Error renewError;

 private:
  std::mutex m_;
};

// The values are positional. The first, 300000, is what the tests later see armed as the request
// time-out. The retries count only the repeats, so the default of 10 allows 11 tries, and pause is
// the delay put before each repeat.
Cairn::Settings TestSettings(uint32_t retries = 10, uint32_t pause = 10000) {
  return Cairn::Settings{300000, 5000, 20000, 330000, 180000, 8, retries, pause, 2, 150000, 120000, 0x28000000};
}

// Bundles the fakes with a manager wired to them. The manager's callbacks capture this object, so
// it must stay in place and outlive any request it started.
struct Harness {
  // The fakes are created by their member initializers before this body runs, so the manager
  // receives ready objects. Settings are passed as a function rather than a value, which lets a
  // test change them after the request has started.
  explicit Harness(Cairn::Settings s = TestSettings()) : settings(s) {
    manager = Cairn::MakeRequestManager(connections, tasks, [this] { return settings; }, stats,
                                        [this](const Common::Error& cause) {
                                          toldCauses.push_back(cause.Code());
                                          // Taken at the moment of the call: a zero here shows
                                          // that the repeat had not been scheduled yet when the
                                          // observer heard of the failure.
                                          pendingWhenTold.push_back(tasks->Pending());
                                        });
  }

  // Starts the request; the result lands in results.
  void Start(const std::shared_ptr<Cairn::Request>& request) {
    // Each completion appends one entry, so checking for a size of 1 also catches a request that
    // completes twice or not at all.
    manager->ExecuteAsync(request, [this](const Common::Error& e) { results.push_back(e); });
  }

  Cairn::Settings settings;
  std::shared_ptr<ScriptedConnectionManager> connections = std::make_shared<ScriptedConnectionManager>();
  std::shared_ptr<ManualTaskManager> tasks = std::make_shared<ManualTaskManager>();
  std::shared_ptr<Cairn::StatisticStorage> stats = std::make_shared<Cairn::StatisticStorage>();
  std::shared_ptr<Cairn::RequestManager> manager;
  std::vector<Common::Error> results;
  // What the retry observer heard, and the tasks waiting when it did.
  std::vector<int32_t> toldCauses;
  std::vector<size_t> pendingWhenTold;
};

// Clears the run's stop however the test ends.
struct StopClearedAfter {
  // A failed ASSERT returns from the test body early, and a destructor still runs then. The stop
  // is not tied to one manager, so leaving it set would reach the tests that follow.
  ~StopClearedAfter() { Cairn::ClearRequestStopForTests(); }
};

// A null out is allowed and drops the value. Otherwise the pointer is written when the reply is
// handled, so the variable must live until the request has finished.
std::shared_ptr<Fes::GetFileSizeRequest> SizeRequest(uint64_t* out = nullptr) {
  return Fes::MakeGetFileSizeRequest("n", "s", [out](const uint64_t& v) {
    if (out) *out = v;
  });
}

// Builds a short request's successful reply: a 32-bit zero status, the 64-bit invoke id echoed
// back, then the body. The id comes from the request itself, since a different echo is treated as
// a protocol error.
std::vector<uint8_t> Ok(const Cairn::ShortRequest& r, std::vector<uint8_t> body = {}) {
  return Concat({Wire(uint32_t{0}, r.GetInvokeId()), body});
}
// A reply with a bare status still has to echo the invoke id, because the echo is checked on
// failures as well.
std::vector<uint8_t> Status(const Cairn::ShortRequest& r, uint32_t status) { return Wire(status, r.GetInvokeId()); }

TEST(RequestManager, TimedOutEveryTimeIsTriedElevenTimes) {
  Harness h;
  TraceCapture trace;
  // One first try plus the ten default retries uses exactly these 11 failures.
  for (int i = 0; i < 11; ++i) h.connections->AddReadFailure(Cairn::kErrorRequestTimeout);
  auto request = SizeRequest();
  h.Start(request);
  // Runs only the first try. Its failure leaves a repeat waiting, which is the one moment when the
  // retrying count can be seen at 1.
  ASSERT_TRUE(h.tasks->RunNext());
  EXPECT_EQ(h.stats->RetryingRequests(), 1u);
  h.tasks->RunAll();

  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0].Code(), Cairn::kErrorRequestTimeout);
  EXPECT_EQ(h.connections->handedOut.size(), 11u);
  // The first try is scheduled with no delay and the ten repeats with 10000 each, making 11
  // entries.
  std::vector<int64_t> expected(11, 10000);
  expected[0] = 0;
  EXPECT_EQ(h.tasks->delays, expected);
  EXPECT_EQ(trace.Count("Will retry request 0x4b77d3a9f86546f7 due to Error: 0x02030009"), 10u);
  EXPECT_EQ(h.stats->RetryingRequests(), 0u);
  const Cairn::Statistics s = h.stats->TakeStatistics();
  // The statistics count requests, not tries: eleven failed tries add up to one failed request.
  EXPECT_EQ(s.shortRequestsFailed, 1u);
  EXPECT_EQ(s.shortRequestsSucceeded, 0u);
  // Every try sent the same bytes, invoke id included.
  for (const auto& c : h.connections->handedOut) EXPECT_EQ(c->output, h.connections->handedOut[0]->output);
}

TEST(RequestManager, BrokenConnectionThenSuccess) {
  Harness h;
  uint64_t size = 0;
  auto request = SizeRequest(&size);
  h.connections->AddReadFailure(Cairn::kErrorEndOfStream);
  h.connections->Add(Ok(*request, Wire(uint64_t{42})));
  h.Start(request);
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_FALSE(h.results[0].Failed());
  EXPECT_EQ(size, 42u);
  EXPECT_EQ(h.tasks->delays, (std::vector<int64_t>{0, 10000}));
  EXPECT_EQ(h.stats->RetryingRequests(), 0u);
  EXPECT_EQ(h.stats->TakeStatistics().shortRequestsSucceeded, 1u);
  // A short request's connection is left with no time-out armed.
  const auto& timeouts = h.connections->handedOut[1]->timeouts;
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[0], (std::pair<uint32_t, int32_t>{300000, Cairn::kErrorRequestTimeout}));
  EXPECT_EQ(timeouts[1], (std::pair<uint32_t, int32_t>{0, 0}));
}

// The service status 0x980028 is converted to 0x40011, which is fatal, so the request ends on its
// first try although ten retries are allowed. The service's own code stays available as the
// reason.
TEST(RequestManager, FatalStatusCompletesAtOnce) {
  Harness h;
  TraceCapture trace;
  auto request = SizeRequest();
  h.connections->Add(Status(*request, 0x980028));
  h.Start(request);
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0].Code(), 0x40011);
  EXPECT_EQ(h.results[0].GetReason().Code(), 0x980028);
  EXPECT_EQ(h.connections->handedOut.size(), 1u);
  EXPECT_EQ(trace.Count(cairn_test::Ptr(request.get()) + " RECV Error: 0x00040011"), 1u);
  EXPECT_EQ(trace.Count("Will retry"), 0u);
}

// A broken connection is normally retriable, but with zero retries the first failure is already
// the final result and is reported unchanged.
TEST(RequestManager, NoRetriesAllowed) {
  Harness h(TestSettings(0));
  h.connections->AddReadFailure(Cairn::kErrorEndOfStream);
  h.Start(SizeRequest());
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0].Code(), Cairn::kErrorEndOfStream);
  EXPECT_EQ(h.stats->RetryingRequests(), 0u);  // neither started nor ended
}

// Mixes two kinds of retriable failure, an error status from the service and a failed connect. The
// third try succeeds, within the three retries allowed, and both repeats wait the pause of 5.
TEST(RequestManager, RetriableServiceStatusAndConnectFailuresAreRetried) {
  Harness h(TestSettings(3, 5));
  auto request = SizeRequest();
  h.connections->Add(Status(*request, 0x9800E0));  // a file request keeps it, and it is retried
  h.connections->tries.push_back({{}, Common::MakeErrorA(LOCATION_HERE, 0x3043D, "connect"), {}});
  h.connections->Add(Ok(*request, Wire(uint64_t{1})));
  h.Start(request);
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_FALSE(h.results[0].Failed());
  EXPECT_EQ(h.tasks->delays, (std::vector<int64_t>{0, 5, 5}));
}

// Every failed try that is repeated is told with its failure before its
// pause is scheduled; a try that ends the request is not.
TEST(RequestManager, EachRetryIsToldWithItsCauseBeforeItsPause) {
  // Both cases fail twice in the same way and differ in the third try. With 3 retries it succeeds;
  // with 2 it is the last one allowed and its failure ends the request.
  const struct {
    const char* what;
    uint32_t retries;
    bool succeeds;
  } cases[] = {{"a retry that succeeds", 3, true}, {"the retries used up", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(TestSettings(c.retries, 5));
    auto request = SizeRequest();
    h.connections->AddReadFailure(Cairn::kErrorEndOfStream);
    h.connections->Add(Status(*request, 0x9800E0));
    if (c.succeeds) {
      h.connections->Add(Ok(*request, Wire(uint64_t{1})));
    } else {
      h.connections->AddReadFailure(Cairn::kErrorRequestTimeout);
    }
    h.Start(request);
    h.tasks->RunAll();
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0].Failed(), !c.succeeds);
    // Only two causes in either case: the time-out on the third try is the final result, so the
    // observer does not hear of it.
    EXPECT_EQ(h.toldCauses, (std::vector<int32_t>{Cairn::kErrorEndOfStream, 0x9800E0}));
    EXPECT_EQ(h.pendingWhenTold, (std::vector<size_t>{0, 0}));
  }
  // A fatal answer is no retry.
  Harness h;
  auto request = SizeRequest();
  h.connections->Add(Status(*request, 0x980028));
  h.Start(request);
  h.tasks->RunAll();
  EXPECT_TRUE(h.toldCauses.empty());
}

// The stop ends a retry pause at once: its delayed try is taken back and the
// request ends canceled without another try.
TEST(RequestManager, TheStopEndsARetryPauseAtOnce) {
  const StopClearedAfter cleared;
  Harness h;
  h.connections->AddReadFailure(Cairn::kErrorEndOfStream);
  // A second failure is scripted so that a try made after the stop would get a connection and be
  // seen in handedOut.
  h.connections->AddReadFailure(Cairn::kErrorEndOfStream);
  h.Start(SizeRequest());
  // The first try runs and fails, leaving exactly one task: the delayed repeat that the stop is
  // meant to take back.
  ASSERT_TRUE(h.tasks->RunNext());
  ASSERT_EQ(h.tasks->Pending(), 1u);
  Cairn::StopAllRequests();
  EXPECT_EQ(h.tasks->cancelled, 1u);
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0].Code(), 0x4000F);
  // The last delay is 0 and not 10000, so finishing the canceled request does not wait out the
  // pause.
  EXPECT_EQ(h.tasks->delays, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(h.connections->handedOut.size(), 1u);
  EXPECT_EQ(h.stats->RetryingRequests(), 0u);
}

// The same on the task manager's own threads: a request waiting out a five
// minute retry pause in Execute returns canceled soon after the stop.
TEST(RequestManager, TheStopEndsTheRetryPauseOfAWaitingExecute) {
  const StopClearedAfter cleared;
  auto connections = std::make_shared<ScriptedConnectionManager>();
  auto tasks = Network::Storage::MakeTaskManager();
  auto stats = std::make_shared<Cairn::StatisticStorage>();
  // The pause of 300000 milliseconds is far longer than the 120 seconds checked below, so passing
  // that check means the pause was really cut short.
  auto manager = Cairn::MakeRequestManager(connections, tasks, [] { return TestSettings(10, 300000); }, stats);
  connections->AddReadFailure(Cairn::kErrorEndOfStream);
  std::thread stopper([&stats] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits until the request is counted as retrying, so the stop arrives after the first failure
    // and not before the first try. The deadline keeps this thread from looping forever if that
    // state is never reached.
    while (stats->RetryingRequests() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Cairn::StopAllRequests();
  });
  const auto start = std::chrono::steady_clock::now();
  const Common::Error result = manager->Execute(SizeRequest());
  // Joined before the checks and before stats goes out of scope, since the thread reads stats by
  // reference and destroying a joinable thread would terminate the process.
  stopper.join();
  EXPECT_EQ(result.Code(), 0x4000F);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  EXPECT_EQ(connections->handedOut.size(), 1u);
}

TEST(RequestManager, StreamRequestKeepsItsTimeoutArmed) {
  Harness h;
  std::shared_ptr<Cairn::SampledInputStream> input;
  auto request = Fes::MakeReadFileRequest(
      "n", "s", 0, 3, [&input](const std::shared_ptr<Cairn::SampledInputStream>& in) { input = in; }, 330000);
  // A stream reply has no invoke id echo. In the header 0x80000003 the top bit marks the last
  // sample and the remaining bits give its length of 3; the final zero is the closing status.
  h.connections->Add(Concat({Wire(uint32_t{0}, uint32_t{16}), Wire(uint32_t{0x80000003u}), cairn_test::Text("abc"),
                             Wire(uint32_t{0})}));
  h.Start(request);
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_FALSE(h.results[0].Failed());
  ASSERT_TRUE(input);
  EXPECT_EQ(h.connections->streamFlags, (std::vector<bool>{true}));
  auto connection = h.connections->handedOut[0];
  // Just one entry after the request has completed: unlike a short request, nothing disarms the
  // time-out, so the wait for the first sample is still bounded.
  ASSERT_EQ(connection->timeouts.size(), 1u);
  EXPECT_EQ(connection->timeouts[0], (std::pair<uint32_t, int32_t>{300000, Cairn::kErrorRequestTimeout}));
  // The first sample re-arms it.
  char buf[8];
  size_t count = 0;
  input->Read(buf, sizeof buf, count);
  EXPECT_EQ(count, 3u);
  // The new value is the one passed to MakeReadFileRequest, not the request time-out from the
  // settings, and its error code differs as well.
  EXPECT_EQ(connection->timeouts[1], (std::pair<uint32_t, int32_t>{330000, Cairn::kErrorNetworkTimeout}));
  EXPECT_EQ(h.stats->TakeStatistics().streamRequestsSucceeded, 1u);
  EXPECT_TRUE(h.connections->confirms.empty()) << "only uploads confirm the certificate";
}

TEST(RequestManager, AcceptedUploadConfirmsTheCertificate) {
  Harness h;
  auto request = Fes::MakeAppendFileRequest("n", "s", 0, [](const auto&) {}, 1000);
  h.connections->Add(Wire(uint32_t{0}, uint32_t{4}, uint32_t{0}, uint64_t{0}, uint64_t{0}));
  h.Start(request);
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_FALSE(h.results[0].Failed());
  EXPECT_EQ(h.connections->confirms, (std::vector<Cairn::RenewReason>{Cairn::RenewReason::CertificateQuotaExceeded}));

  // Without a connection manager (the handshake's case) nothing is confirmed.
  auto again = Fes::MakeAppendFileRequest("n", "s", 0, [](const auto&) {}, 1000);
  // Runs the second upload directly on a stream, with a null connection manager. The count below
  // stays at 1, the confirmation left by the first upload.
  auto s = std::make_shared<ScriptedStream>(Wire(uint32_t{0}, uint32_t{4}, uint32_t{0}, uint64_t{0}, uint64_t{0}));
  EXPECT_FALSE(Cairn::RequestManager::ExecuteRequestInConnection(s, *again, nullptr, TestSettings()).Failed());
  EXPECT_EQ(h.connections->confirms.size(), 1u);
}

// Three outcomes of a refused quota: the renewal helps, the renewed certificate is refused too, or
// the renewal itself fails. In each, the status 0x98005D has been converted to 0x40004.
TEST(RequestManager, QuotaRefusalRenewsTheCertificateOncePerTry) {
  {
    Harness h;
    auto request = SizeRequest();
    h.connections->Add(Status(*request, 0x98005D));
    h.connections->Add(Ok(*request, Wire(uint64_t{9})));
    h.Start(request);
    h.tasks->RunAll();
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_FALSE(h.results[0].Failed());
    ASSERT_EQ(h.connections->renewals.size(), 1u);
    EXPECT_EQ(h.connections->renewals[0].first, Cairn::RenewReason::CertificateQuotaExceeded);
    EXPECT_EQ(h.connections->renewals[0].second, 0x40004);
    // The only delay is that of the first try, so the second connection was used inside the same
    // scheduled task.
    EXPECT_EQ(h.tasks->delays.size(), 1u) << "a renewal is not a retry";
  }
  {
    // Refused again with the renewed certificate: the answer stands.
    Harness h;
    auto request = SizeRequest();
    h.connections->Add(Status(*request, 0x98005D));
    h.connections->Add(Status(*request, 0x98005D));
    // This success must stay unused. One entry left in tries at the end proves that the second
    // refusal led neither to another renewal nor to a retry.
    h.connections->Add(Ok(*request, Wire(uint64_t{9})));
    h.Start(request);
    h.tasks->RunAll();
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0].Code(), 0x40004);
    EXPECT_EQ(h.connections->renewals.size(), 1u);
    EXPECT_EQ(h.connections->tries.size(), 1u);
  }
  {
    // A storage that cannot renew.
    Harness h;
    h.connections->renewError = Common::MakeErrorA(LOCATION_HERE, 0x4000E, "The operation is not supported.");
    auto request = SizeRequest();
    h.connections->Add(Status(*request, 0x98005D));
    h.Start(request);
    h.tasks->RunAll();
    ASSERT_EQ(h.results.size(), 1u);
    // The caller still sees the disk-full error that started it all. The failed renewal becomes
    // its reason, in place of the service status found there otherwise.
    EXPECT_EQ(h.results[0].Code(), 0x40004);
    EXPECT_EQ(h.results[0].Message(), u"The disk is full.");
    EXPECT_EQ(h.results[0].GetReason().Code(), 0x4000E);
  }
}

TEST(RequestManager, FailureToScheduleCompletesTheRequest) {
  Harness h;
  h.tasks->failSchedule = Common::MakeErrorA(LOCATION_HERE, 7, "no thread");
  // No task is run in this test: the result arrives during the start itself, so a caller is not
  // left waiting when scheduling fails. The request still counts as failed in the statistics.
  h.Start(SizeRequest());
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0].Code(), 7);
  EXPECT_EQ(h.stats->TakeStatistics().shortRequestsFailed, 1u);
}

TEST(RequestManager, CallbackFailureFailsTheTry) {
  Harness h(TestSettings(1, 1));
  // The callback throws 0x40011, which is fatal, so the one retry allowed is not used. If it were,
  // the script would be empty and the message would be a different one.
  auto request = Fes::MakeGetFileSizeRequest("n", "s", [](const uint64_t&) {
    throw Common::MakeErrorA(LOCATION_HERE, 0x40011, "from the callback");
  });
  h.connections->Add(Ok(*request, Wire(uint64_t{1})));
  h.Start(request);
  h.tasks->RunAll();
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0].Message(), u"from the callback");
}

// Uses the real task manager, because Execute blocks the calling thread until the request is done.
// A service error comes back as the return value and is not thrown.
TEST(RequestManager, ExecuteWaitsAndReturnsTheServiceErrorAsAValue) {
  auto connections = std::make_shared<ScriptedConnectionManager>();
  auto tasks = Network::Storage::MakeTaskManager();
  auto stats = std::make_shared<Cairn::StatisticStorage>();
  auto manager = Cairn::MakeRequestManager(connections, tasks, [] { return TestSettings(); }, stats);
  EXPECT_EQ(manager->GetTaskManager(), tasks);

  uint64_t size = 0;
  auto ok = SizeRequest(&size);
  connections->Add(Ok(*ok, Wire(uint64_t{77})));
  EXPECT_FALSE(manager->Execute(ok).Failed());
  EXPECT_EQ(size, 77u);

  auto missing = SizeRequest();
  connections->Add(Status(*missing, 0x980028));
  EXPECT_EQ(manager->Execute(missing).Code(), 0x40011);
}

TEST(RequestManager, SettingsAreCopiedWhenTheRequestStarts) {
  Harness h(TestSettings(5, 100));
  auto request = SizeRequest();
  h.connections->AddReadFailure(Cairn::kErrorEndOfStream);
  h.connections->AddReadFailure(Cairn::kErrorEndOfStream);
  h.connections->Add(Ok(*request, Wire(uint64_t{1})));
  h.Start(request);
  // Changed before even the first try has run. Had the new settings applied, zero retries would
  // have ended the request at the first failure; instead the delays show two pauses of 100.
  h.settings = TestSettings(0, 999);  // too late for the request in flight
  h.tasks->RunAll();
  EXPECT_EQ(h.tasks->delays, (std::vector<int64_t>{0, 100, 100}));
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_FALSE(h.results[0].Failed());
}

}  // namespace
