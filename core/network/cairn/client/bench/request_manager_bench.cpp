// The storage client's request path (request manager, connection manager,
// stream wrappers, sampled streams) against the test storage service over
// loopback TLS, side by side with a bare TLS socket that speaks the same
// protocol by hand: the same requests, samples and replies, with nothing in
// between. Each iteration moves the same work through both, alternating which
// goes first; the counters give both rates and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/common/error.h"
#include "core/common/text.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/client_info.h"
#include "core/network/cairn/client/connection_manager.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/connection.h"
#include "core/network/socket.h"
#include "core/network/ssl/ssl_socket.h"
#include "pki/test_pki.h"
#include "storage_service/service.h"
#include "testing/support/client_pem.h"

namespace {

namespace Fes = Cairn::FesClient;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
// The top bit of a sample's 32-bit header marks the last sample of a stream; the other 31 bits are
// the sample's length.
constexpr uint32_t kLastSample = 0x80000000u;
constexpr const char* kSuffix = "bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bare side: a TLS socket and the protocol written out by hand.
class BareClient {
 public:
  BareClient(uint16_t port, const Network::CertificatePolicy& policy) {
    std::unique_ptr<Network::StreamSocket> tcp;
    Network::MakeDirectConnection()->ConnectTo("127.0.0.1", port, 5000, tcp).ThrowIfFailed();
    // As the connection manager sets up a stream connection.
    tcp->SetNoDelay(true);
    // Without a raw socket underneath, the buffer sizes are left as they are and the connection is
    // still used.
    if (Network::Socket* raw = tcp->GetSocket()) {
      raw->SetSendBufferSize(0x400000);
      raw->SetReceiveBufferSize(0x400000);
    }
    socket_ = Network::CreateSSLClient(policy, std::move(tcp));
  }

  // Takes two ranges so that a sample's header and its data go out in one call; b may be left out.
  void Send(const void* a, size_t la, const void* b = nullptr, size_t lb = 0) {
    if (!socket_->Send(a, static_cast<uint32_t>(la), b, static_cast<uint32_t>(lb), nullptr, 0)) {
      throw std::runtime_error("bare send failed");
    }
  }
  // All or nothing: fewer bytes than asked for means the replies can no longer be followed, so it
  // throws.
  void Receive(void* buffer, size_t length) {
    if (socket_->Receive(buffer, static_cast<uint32_t>(length), nullptr, 0, false) != length) {
      throw std::runtime_error("bare receive failed");
    }
  }
  template <class T>
  T Get() {
    T value{};
    Receive(&value, sizeof value);  // little-endian on this machine, as on the wire
    return value;
  }
  // Header and body are gathered in one buffer first, so a request costs a single send.
  void SendRequest(Cairn::Request& request) {
    Cairn::Buffer buffer;
    request.WriteHeader(buffer);
    request.FillBody(buffer);
    Send(buffer.data(), buffer.size());
  }
  // The service puts a 32-bit status in front of a reply and again after a stream; any value but 0
  // ends the run with an exception.
  void ExpectStatus() {
    if (const uint32_t status = Get<uint32_t>()) throw std::runtime_error("bare: service status " + std::to_string(status));
  }

  // One sample per send, the header in front: the fewest writes the
  // protocol allows.
  void Append(const std::string& name, const std::vector<uint8_t>& data) {
    auto request = Fes::MakeAppendFileRequest(name, kSuffix, 0, [](const auto&) {}, 60000);
    SendRequest(*request);
    ExpectStatus();
    // The reply's fields have to be read in this order and in full, the unused ones too, or the
    // next status would be taken from the middle of them.
    const uint32_t sampleSize = Get<uint32_t>();
    uint32_t first = Get<uint32_t>();
    Get<uint64_t>();  // start offset
    Get<uint64_t>();  // quota
    // A first length of 0 stands for a whole sample before the first boundary.
    if (first == 0) first = sampleSize;
    size_t at = 0;
    uint64_t boundary = first;
    while (at < data.size()) {
      // Samples end at the boundaries the service gave. With sampleSize 4, first 1 and 10 bytes of
      // data, the sizes are 1, 4, 4 and 1, and the fourth carries the last-sample bit.
      const size_t size = static_cast<size_t>(std::min<uint64_t>(boundary - at, data.size() - at));
      const bool last = at + size == data.size();
      const uint32_t header = static_cast<uint32_t>(size) | (last ? kLastSample : 0);
      Send(&header, sizeof header, data.data() + at, size);
      at += size;
      boundary += sampleSize;
    }
    // This second status comes after the last sample, so the caller's clock also covers the
    // service's answer to the data.
    ExpectStatus();
  }

  void Read(const std::string& name, uint64_t size, std::vector<uint8_t>& buffer) {
    auto request = Fes::MakeReadFileRequest(name, kSuffix, 0, size, [](const auto&) {}, 60000);
    SendRequest(*request);
    ExpectStatus();
    const uint32_t sampleSize = Get<uint32_t>();
    // The caller's buffer only grows, so repeated reads with the same sample size allocate once.
    buffer.resize(std::max<size_t>(buffer.size(), sampleSize));
    uint64_t got = 0;
    // The header's flag ends the loop, not the byte count; the count is compared with size only
    // after the closing status has been read.
    for (bool last = false; !last;) {
      const uint32_t header = Get<uint32_t>();
      last = (header & kLastSample) != 0;
      const uint32_t length = header & ~kLastSample;
      // Checked before the receive, because the buffer is only sure to hold sampleSize bytes.
      if (length > sampleSize) throw std::runtime_error("bare: sample too long");
      Receive(buffer.data(), length);
      got += length;
    }
    ExpectStatus();
    if (got != size) throw std::runtime_error("bare: short read");
  }

  // Sends request bytes that were built beforehand. The reply is the status, the request's invoke
  // id and then the size; a different id means the reply belongs to another request.
  uint64_t FileSize(const std::vector<uint8_t>& request, uint64_t invokeId) {
    Send(request.data(), request.size());
    ExpectStatus();
    if (Get<uint64_t>() != invokeId) throw std::runtime_error("bare: invoke id");
    return Get<uint64_t>();
  }

 private:
  std::unique_ptr<Network::SSLClient> socket_;
};

// The service, the client's managers and the bare client, made once.
class Harness {
 public:
  Harness() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/cairn_bench_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable storage,
    // and pattern then holds the real folder name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    pki_ = test_pki::WriteStandardSet(dir_);

    storage_service::Options o;
    o.dataDir = dir_ + "/data";
    o.caFile = pki_.caCert;
    o.certFile = pki_.serverCert;
    o.keyFile = pki_.serverKey;
    o.bindAddresses = {"127.0.0.1"};
    service_ = std::make_unique<storage_service::Service>(o);
    // Started before the client side is built, since everything below takes its port from the
    // running service.
    service_->Start();

    Network::CertificatePolicy tls = Cairn::MakeClientTlsParameters("127.0.0.1", service_->port());
    tls.trusted_ca_location = Common::Utf8StringToWide("file://" + pki_.caCert);
    tasks_ = Network::Storage::MakeTaskManager();
    statistics_ = std::make_shared<Cairn::StatisticStorage>();
    // The values are positional, so their order must follow the fields of Settings. Both lambdas
    // below capture a copy, which lets them outlive this constructor.
    Cairn::Settings settings{60000, 5000, 20000, 60000, 180000, 8, 0, 10, 2, 150000, 120000, 0};
    auto accessor = std::make_shared<Cairn::CertStorageAccessor>(
        Cairn::MakeDummyCertificateStorage(cairn_tls_test::LoadBundle(pki_.user)));
    manager_ = Cairn::MakeSSLConnectionManager(
        Cairn::ServerTarget{"127.0.0.1", service_->port(), Network::MakeDirectConnection(), nullptr}, accessor, tasks_,
        tls, [settings] { return settings; }, statistics_, {}, [](const auto&) {});
    requests_ = Cairn::MakeRequestManager(manager_, tasks_, [settings] { return settings; }, statistics_);

    // Starts from the same TLS parameters and trusted CA as the managers' side, then adds the
    // server name and the user certificate. The managers get that certificate through the accessor
    // instead.
    Network::CertificatePolicy bare = tls;
    bare.server_name = "127.0.0.1:" + std::to_string(service_->port());
    bare.certificate = cairn_tls_test::LoadBundle(pki_.user);
    bare_ = std::make_unique<BareClient>(service_->port(), bare);
  }
  // Clients go before the service they talk to: the bare socket, then the request manager, then
  // the connection manager after its Shutdown, then the tasks they share. The folder goes last
  // because the service keeps its data in it.
  ~Harness() {
    bare_.reset();
    requests_.reset();
    if (manager_) manager_->Shutdown(Common::Error());
    manager_.reset();
    tasks_.reset();
    service_->Stop();
    service_.reset();
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }

  Cairn::RequestManager& requests() { return *requests_; }
  BareClient& bare() { return *bare_; }

  // Turns a failed result into an exception, so a failing request stops the whole run instead of
  // being counted in the rates.
  void Check(const Common::Error& e) {
    if (e.Failed()) throw std::runtime_error(Common::ErrorToText(e));
  }
  // Creates or empties a file.
  void Truncate(const std::string& name) {
    Check(requests_->Execute(Fes::MakeExtendedOpenCreateRequest(name, kSuffix, Cairn::CREATE | Cairn::TRUNCATE, 0,
                                                                Cairn::LOCK_NONE, [](const auto&) {})));
  }

 private:
  std::string dir_;
  test_pki::Files pki_;
  std::unique_ptr<storage_service::Service> service_;
  std::shared_ptr<Network::Storage::TaskManager> tasks_;
  std::shared_ptr<Cairn::StatisticStorage> statistics_;
  std::shared_ptr<Cairn::SSLConnectionManager> manager_;
  std::shared_ptr<Cairn::RequestManager> requests_;
  std::unique_ptr<BareClient> bare_;
};

// Benchmark functions receive only their state, so they reach the shared harness through this
// pointer. It is set only while main runs the benchmarks.
Harness* g_harness = nullptr;

// Rates are units per second over each side's own time, and the ratio is ours over bare. For 200
// requests in 0.5 s against 0.4 s the counters are 400, 500 and 0.8. A time of zero gives a rate
// of 0 instead of a division by zero.
void SetRates(benchmark::State& state, double units, double oursSeconds, double bareSeconds, const char* ours,
              const char* bare) {
  const double oursRate = oursSeconds > 0 ? units / oursSeconds : 0;
  const double bareRate = bareSeconds > 0 ? units / bareSeconds : 0;
  state.counters[ours] = oursRate;
  state.counters[bare] = bareRate;
  state.counters["ratio"] = bareRate > 0 ? oursRate / bareRate : 0;
}

// Small requests: GetFileSize of a small file, one after the other.
void BM_SmallRequests(benchmark::State& state) {
  Harness& h = *g_harness;
  const int batch = static_cast<int>(state.range(0));
  h.Truncate("small");
  // This request is never executed; it only supplies the bytes and the invoke id that the bare
  // side sends again and again. The bare time therefore includes no building of requests, while
  // our side makes a new one for every call.
  auto request = Fes::MakeGetFileSizeRequest("small", kSuffix, [](const uint64_t&) {});
  Cairn::Buffer bytes;
  request->WriteHeader(bytes);
  request->FillBody(bytes);
  const uint64_t invokeId = request->GetInvokeId();
  // Each side performs one request outside the clocks, which keeps the costs of a first request
  // out of the rates.
  h.bare().FileSize(bytes, invokeId);  // warm
  h.Check(h.requests().Execute(Fes::MakeGetFileSizeRequest("small", kSuffix, [](const uint64_t&) {})));

  Clock::duration ours{};
  Clock::duration bare{};
  uint64_t requests = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    Clock::duration o{};
    Clock::duration b{};
    auto runOurs = [&] {
      const auto start = Clock::now();
      for (int i = 0; i < batch; ++i) {
        h.Check(h.requests().Execute(Fes::MakeGetFileSizeRequest("small", kSuffix, [](const uint64_t&) {})));
      }
      o = Clock::now() - start;
    };
    auto runBare = [&] {
      const auto start = Clock::now();
      for (int i = 0; i < batch; ++i) h.bare().FileSize(bytes, invokeId);
      b = Clock::now() - start;
    };
    // Swapping the order every iteration spreads any advantage of running second over both sides.
    if (oursFirst) {
      runOurs();
      runBare();
    } else {
      runBare();
      runOurs();
    }
    oursFirst = !oursFirst;
    ours += o;
    bare += b;
    requests += static_cast<uint64_t>(batch);
    // The reported iteration time is the sum of both sides; only the counters tell them apart.
    state.SetIterationTime(Seconds(o + b));
  }
  SetRates(state, static_cast<double>(requests), Seconds(ours), Seconds(bare), "ours_rps", "bare_rps");
}

// One append stream of the given MiB through each side, written in 1 MiB
// pieces on our side; both files are emptied before each iteration.
void BM_Append(benchmark::State& state) {
  Harness& h = *g_harness;
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * kMiB;
  std::vector<uint8_t> data(bytes);
  // Fills the data with varying bytes, starting 7, 138, 13; the sequence repeats after 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  constexpr size_t kPiece = 1 << 20;

  Clock::duration ours{};
  Clock::duration bare{};
  uint64_t moved = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    // The o and b clocks leave the truncation out anyway; the pause keeps it out of the CPU time
    // the library measures itself.
    state.PauseTiming();
    h.Truncate("append-ours");
    h.Truncate("append-bare");
    state.ResumeTiming();
    Clock::duration o{};
    Clock::duration b{};
    auto runOurs = [&] {
      const auto start = Clock::now();
      // The reply callback fills this in during Execute, and the writes below rely on it being set
      // once Check has passed.
      std::shared_ptr<Cairn::SampledOutputStream> out;
      h.Check(h.requests().Execute(Fes::MakeAppendFileRequest(
          "append-ours", kSuffix, 0, [&out](const Fes::AppendFileRequest::AppendFileReply& r) { out = r.output; },
          60000)));
      for (size_t at = 0; at < data.size(); at += kPiece) out->Write(data.data() + at, std::min(kPiece, data.size() - at));
      // Finishing and releasing the stream are inside the timed span, as the closing status is on
      // the bare side.
      out->Finish();
      out.reset();
      o = Clock::now() - start;
    };
    auto runBare = [&] {
      const auto start = Clock::now();
      h.bare().Append("append-bare", data);
      b = Clock::now() - start;
    };
    if (oursFirst) {
      runOurs();
      runBare();
    } else {
      runBare();
      runOurs();
    }
    oursFirst = !oursFirst;
    ours += o;
    bare += b;
    moved += bytes;
    state.SetIterationTime(Seconds(o + b));
  }
  SetRates(state, static_cast<double>(moved), Seconds(ours), Seconds(bare), "ours_Bps", "bare_Bps");
}

// One read stream of the given MiB through each side, read in 1 MiB pieces
// on our side.
void BM_Read(benchmark::State& state) {
  Harness& h = *g_harness;
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * kMiB;
  {
    // The file is written once through the bare client, and every iteration of both sides reads
    // that same content.
    h.Truncate("read");
    std::vector<uint8_t> data(bytes, 0x5A);
    h.bare().Append("read", data);
  }
  // Allocated outside the loop so that our side's clock does not include it; bareBuffer gets its
  // size during the first bare read.
  std::vector<uint8_t> buffer(1 << 20);
  std::vector<uint8_t> bareBuffer;

  Clock::duration ours{};
  Clock::duration bare{};
  uint64_t moved = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    Clock::duration o{};
    Clock::duration b{};
    auto runOurs = [&] {
      const auto start = Clock::now();
      std::shared_ptr<Cairn::SampledInputStream> in;
      h.Check(h.requests().Execute(Fes::MakeReadFileRequest(
          "read", kSuffix, 0, bytes, [&in](const std::shared_ptr<Cairn::SampledInputStream>& s) { in = s; }, 60000)));
      uint64_t got = 0;
      size_t count = 0;
      // A read may give less than the buffer holds, so only a count of 0 ends the loop.
      do {
        in->Read(buffer.data(), buffer.size(), count);
        got += count;
      } while (count > 0);
      in.reset();
      o = Clock::now() - start;
      // Tested after the clock has been read. Without it a stream that ended early would look like
      // a faster one.
      if (got != bytes) throw std::runtime_error("ours: short read");
    };
    auto runBare = [&] {
      const auto start = Clock::now();
      h.bare().Read("read", bytes, bareBuffer);
      b = Clock::now() - start;
    };
    if (oursFirst) {
      runOurs();
      runBare();
    } else {
      runBare();
      runOurs();
    }
    oursFirst = !oursFirst;
    ours += o;
    bare += b;
    moved += bytes;
    state.SetIterationTime(Seconds(o + b));
  }
  SetRates(state, static_cast<double>(moved), Seconds(ours), Seconds(bare), "ours_Bps", "bare_Bps");
}

// UseManualTime makes the library take the time set in each iteration instead of its own. The Arg
// value arrives as state.range(0): 200 requests here, and 64 MiB, or 67108864 bytes, in the two
// stream benchmarks.
BENCHMARK(BM_SmallRequests)->ArgName("batch")->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append)->ArgName("MiB")->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->ArgName("MiB")->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from argv, so whatever is left is unknown and ends the program
  // before a service is started.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int result = 0;
  try {
    // Lives inside the try block: a failed setup is reported below, and the service is stopped and
    // its folder removed before the library shuts down.
    Harness harness;
    g_harness = &harness;
    benchmark::RunSpecifiedBenchmarks();
    g_harness = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "request_manager_bench: %s\n", e.what());
    result = 1;
  } catch (const Common::Error& e) {
    // Check turns returned errors into runtime_error; a Common::Error that is thrown directly
    // arrives here.
    std::fprintf(stderr, "request_manager_bench: %s\n", Common::ErrorToText(e).c_str());
    result = 1;
  }
  benchmark::Shutdown();
  return result;
}
