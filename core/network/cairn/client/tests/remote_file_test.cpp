// The remote read and append files against the test storage service over
// TLS on loopback: sample edges, read-ahead, resume, resend after a cut
// connection, holes, allocation map and swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/network/cairn/client/connection_manager.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/remote_append_file.h"
#include "core/network/cairn/client/remote_file_factory.h"
#include "core/network/cairn/client/remote_read_file.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/stream_wrappers.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/connection.h"
#include "core/network/ssl/ssl_socket.h"

namespace {

namespace Fes = Cairn::FesClient;
using storage_service::RequestType;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A new TLS connection with its handshake for every request.
class Connections : public Cairn::ConnectionManager {
 public:
  Connections(uint16_t port, const test_pki::Files& pki, std::shared_ptr<Cairn::StatisticStorage> stats,
              std::shared_ptr<Network::Storage::TaskManager> tasks)
      : port_(port), stats_(std::move(stats)), tasks_(std::move(tasks)) {
    policy_.mode = 3;
    policy_.cipher_mode = 3;
    policy_.server_name = "localhost:" + std::to_string(port);
    policy_.certificate_location = Wide("file://" + pki.user.bundle);
    policy_.trusted_ca_location = Wide("file://" + pki.caCert);
  }
  std::shared_ptr<Cairn::NetworkStream> GetConnection(bool) override {
    std::unique_ptr<Network::StreamSocket> tcp;
    Network::MakeDirectConnection()->ConnectTo("127.0.0.1", port_, 5000, tcp).ThrowIfFailed();
    auto stream = Cairn::MakeStreamWithTimeout(
        std::make_shared<Cairn::SSLNetworkStream>(Network::CreateSSLClient(policy_, std::move(tcp))), stats_, tasks_);
    auto handshake = Fes::MakeHandshakeRequest("Prefill", 12, 0, 5600, {}, "", [](const auto&) {});
    Cairn::Settings settings{5000, 0, 5000, 5000, 0, 0, 0, 0, 0, 0, 0, 0};
    Cairn::RequestManager::ExecuteRequestInConnection(stream, *handshake, nullptr, settings).ThrowIfFailed();
    return stream;
  }
  void RenewCertificate(const std::shared_ptr<Cairn::NetworkStream>& connection, Cairn::RenewReason,
                        const Common::Error&) override {
    connection->Shutdown();
    throw Common::MakeErrorA(LOCATION_HERE, 0x4000E, "The operation is not supported.");
  }
  void ConfirmCertificate(const std::shared_ptr<Cairn::NetworkStream>&, Cairn::RenewReason) override {}
  void Shutdown(const Common::Error&) override {}

 private:
  uint16_t port_;
  Network::CertificatePolicy policy_;
  std::shared_ptr<Cairn::StatisticStorage> stats_;
  std::shared_ptr<Network::Storage::TaskManager> tasks_;
};

std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

TEST(AppendBufferCap, AlignsOnTheFile) {
  struct Case {
    uint64_t confirmed, limit, buffered;
    bool periodPassed;
    uint64_t cap;
  } cases[] = {
      {0, 0x28000000, 0, false, 0x27FD8000},
      {100000, 0x28000000, 0, false, 0x28014000 - 100000},
      {0, 0x77FFF, 0, false, 0x77FFF},  // below two units: as it is
      {5, 40, 0, false, 40},
      {0, 0x28000000, 10, true, 0x3C000},
      {0, 0x28000000, 0x3C000, true, 0x78000},  // already aligned: a full unit more
      {10, 0x28000000, 0x3C000 - 10, true, 0x78000 - 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Cairn::File::AppendBufferCap(c.confirmed, c.limit, c.buffered, c.periodPassed), c.cap)
        << c.confirmed << " " << c.limit << " " << c.buffered;
}

class RemoteFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new cairn_tls_test::Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    static int n = 0;
    storage_service::Options o;
    o.uploadSampleSize = 8;
    o.downloadSampleSize = 6;
    service_ = cairn_tls_test::StartService(*pki_, "rf" + std::to_string(++n), o);
    tasks_ = std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
    manager_ = Cairn::MakeRequestManager(std::make_shared<Connections>(service_->port(), pki_->files(), stats_, tasks_),
                                         tasks_, [this] { return settings_; }, stats_);
  }
  void TearDown() override {
    manager_.reset();
    tasks_.reset();
    service_->Stop();
  }

  std::unique_ptr<Cairn::File::RIOFile> Append(const std::string& name, bool create) {
    return std::make_unique<Cairn::File::RIOFile>(
        std::make_shared<Cairn::File::ReadAppendFile>(manager_, nullptr, settings_, name, "box", create));
  }
  std::unique_ptr<Cairn::File::RIFile> Reader(const std::string& name) {
    return std::make_unique<Cairn::File::RIFile>(
        std::make_shared<Cairn::File::ReadOnlyFile>(manager_, nullptr, settings_, name, "box", false));
  }
  void Put(const std::string& name, const std::string& data) {
    auto f = Append(name, true);
    f->Write(data.data(), data.size());
    f->Flush();
    ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  }
  std::string Get(ri_file& f, size_t piece = 7) {
    std::string out, buf(piece, '\0');
    uint64_t count = 0;
    do {
      f.Read(buf.data(), piece, count);
      out.append(buf.data(), count);
    } while (count > 0);
    EXPECT_FALSE(f.HasError()) << Common::ErrorToText(f.PeekError());
    return out;
  }
  std::string Get(const std::string& name) {
    auto f = Reader(name);
    return Get(*f, 1000);
  }

  static cairn_tls_test::Pki* pki_;
  std::unique_ptr<storage_service::Service> service_;
  // Long flush period: commits come only from Flush unless a test says so.
  Cairn::Settings settings_{5000, 0, 5000, 5000, 0, 0, 2, 10, 0, 0, 600000, 0x28000000};
  std::shared_ptr<Cairn::StatisticStorage> stats_ = std::make_shared<Cairn::StatisticStorage>();
  std::shared_ptr<Network::Storage::TaskManager> tasks_;
  std::shared_ptr<Cairn::RequestManager> manager_;
};

cairn_tls_test::Pki* RemoteFileTest::pki_ = nullptr;

TEST_F(RemoteFileTest, UploadThenDownloadAtSampleEdges) {
  for (size_t size : {size_t{1}, size_t{6}, size_t{7}, size_t{8}, size_t{13}, size_t{100}}) {
    const std::string name = "f" + std::to_string(size);
    const std::string data = Pattern(size);
    Put(name, data);
    auto f = Reader(name);
    EXPECT_EQ(f->Size(), size);
    EXPECT_EQ(Get(*f, 5), data) << size;
    // Positional reads leave the position alone; past the end is count 0.
    std::string buf(4, '\0');
    uint64_t count = 9;
    EXPECT_FALSE(f->ReadAt(buf.data(), size - 1, 4, count).Failed());
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(f->ReadAt(buf.data(), size, 4, count).Failed());
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(f->HasError());
  }
  // A read of 0 bytes sends nothing.
  auto f = Reader("f6");
  service_->ClearLog();
  uint64_t count = 1;
  char c;
  f->Read(&c, 0, count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(service_->Log(RequestType::ReadFile).empty());
  // A missing file cannot be opened for reading.
  try {
    Reader("missing");
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40011);
  }
}

TEST_F(RemoteFileTest, ReadAheadWindow) {
  const std::string data = Pattern(3000);
  Put("w", data);
  auto f = Reader("w");
  service_->ClearLog();
  Cairn::File::AdviseIoctl ignored;
  ignored.code = Cairn::File::kIoctlAdvise;
  ignored.offset = 0;
  ignored.length = 1000;
  ignored.kind = 2;
  f->IOCTL(ignored);
  Cairn::File::AdviseIoctl advise = ignored;
  advise.kind = 1;
  f->IOCTL(advise);
  std::string buf(100, '\0');
  uint64_t count = 0;
  for (uint64_t at : {0, 100, 200}) {
    f->Seek(at);
    f->Read(buf.data(), 100, count);
    ASSERT_EQ(count, 100u);
    EXPECT_EQ(buf, data.substr(at, 100));
  }
  f->Seek(500);  // a gap: a stream of its own up to the window's end
  f->Read(buf.data(), 100, count);
  EXPECT_EQ(buf, data.substr(500, 100));
  f->Read(buf.data(), 100, count);  // continues that stream
  EXPECT_EQ(buf, data.substr(600, 100));
  f->Seek(2000);  // outside: exactly its own size
  f->Read(buf.data(), 100, count);
  EXPECT_EQ(buf, data.substr(2000, 100));
  f->Seek(5000);  // past the end
  f->Read(buf.data(), 100, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f->HasError());
  auto log = service_->Log(RequestType::ReadFile);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].Field("offset") + "/" + log[0].Field("size"), "0/1000");
  EXPECT_EQ(log[1].Field("offset") + "/" + log[1].Field("size"), "500/500");
  EXPECT_EQ(log[2].Field("offset") + "/" + log[2].Field("size"), "2000/100");
  EXPECT_EQ(log[3].Field("offset"), "5000");
}

// A download stream of samples that carry nothing is timed out like one
// that sends nothing: the time-out runs from the last data byte.
TEST_F(RemoteFileTest, EmptySamplesDoNotHoldADownloadOpen) {
  Put("e", Pattern(100));
  settings_.sampleTimeoutMs = 500;
  auto f = Reader("e");
  // Ten seconds of empty samples, then the service closes the connection.
  service_->EmptySamplesNext(std::chrono::milliseconds(10), 1000);
  std::string buf(100, '\0');
  uint64_t count = 0;
  f->Read(buf.data(), buf.size(), count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f->TakeError().Code(), Cairn::kErrorNetworkTimeout);
  // The client left while the service still had empty samples to send.
  ASSERT_TRUE(service_->WaitForLog(
      [](const std::vector<storage_service::LogEntry>& log) {
        return std::any_of(log.begin(), log.end(),
                           [](const auto& e) { return e.type == RequestType::ReadFile && !e.outcome.empty(); });
      },
      std::chrono::seconds(30)));
  const auto reads = service_->Log(RequestType::ReadFile);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].outcome, "broken");
}

TEST_F(RemoteFileTest, CreateResumeAndReadBack) {
  // Created and flushed without data: an empty file by ExtendedOpenCreate.
  auto empty = Append("e", true);
  empty->Flush();
  ASSERT_FALSE(empty->HasError());
  ASSERT_EQ(service_->Log(RequestType::ExtendedOpenCreate).size(), 1u);
  EXPECT_EQ(service_->Log(RequestType::ExtendedOpenCreate)[0].Field("flags"), "3");
  EXPECT_EQ(Reader("e")->Size(), 0u);

  const std::string data = Pattern(50);
  {
    auto f = Append("r", true);
    f->Write(data.data(), 20);
    // Unconfirmed data is read back from the buffer.
    std::string back(20, '\0');
    uint64_t count = 0;
    EXPECT_FALSE(f->ReadAt(back.data(), 5, 20, count).Failed());
    EXPECT_EQ(count, 15u);
    EXPECT_EQ(back.substr(0, 15), data.substr(5, 15));
    f->Flush();
    f->Write(data.data() + 20, 10);
    f->Flush();
    // Writing elsewhere than at the end is refused and writes nothing.
    f->Seek(3);
    uint64_t written = 7;
    f->Write("x", 1, written);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(f->PeekError().Code(), 0x40003);
  }
  EXPECT_EQ(service_->Log(RequestType::ReplaceFile).size(), 1u);
  EXPECT_EQ(service_->Log(RequestType::AppendFile).size(), 1u);
  {
    auto f = Append("r", false);  // resume
    EXPECT_EQ(f->SeekEnd(0), 30u);
    f->Write(data.data() + 30, 20);
    // Part confirmed, part buffered.
    std::string back(30, '\0');
    uint64_t count = 0;
    EXPECT_FALSE(f->ReadAt(back.data(), 20, 30, count).Failed());
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(back, data.substr(20, 30));
    f->Flush();
    EXPECT_FALSE(f->HasError());
  }
  EXPECT_EQ(Get("r"), data);
}

TEST_F(RemoteFileTest, CutConnectionIsResent) {
  const std::string data = Pattern(200, 3);
  // While the file is being created, the resend replaces it again.
  service_->CutStreamAfter(RequestType::ReplaceFile, 13);
  auto f = Append("c", true);
  f->Write(data.data(), 25);
  f->Flush();
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  EXPECT_EQ(service_->Log(RequestType::ReplaceFile).size(), 2u);
  // Appending: the service's start offset tells what arrived.
  service_->CutStreamAfter(RequestType::AppendFile, 11);
  for (size_t at = 25; at < data.size(); at += 25) f->Write(data.data() + at, 25);
  f->Flush();
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  EXPECT_EQ(f->Size(), 200u);
  EXPECT_EQ(Get("c"), data);
  auto appends = service_->Log(RequestType::AppendFile);
  ASSERT_EQ(appends.size(), 2u);
  EXPECT_EQ(appends[0].Field("reply.startOffset"), "25");
  EXPECT_EQ(appends[1].Field("reply.startOffset"), "36");

  // Every try cut: the file fails once the retries are used up, and then
  // stays failed.
  service_->CutStreamAfter(RequestType::AppendFile, 1, 100);
  auto g = Append("c", false);
  g->Seek(200);
  g->Write(data.data(), 50);
  g->Flush();
  EXPECT_TRUE(g->HasError());
  service_->ClearFaults();
  const std::string after = Get("c");
  EXPECT_LT(after.size(), 250u);
  EXPECT_EQ(after.substr(0, 200), data);
}

// A broken stream's bytes may land after the next stream's start offset
// was answered (here the service stores them right then): the file tells
// from where it must be read back, also once it failed, and says nothing
// while no stream broke.
TEST_F(RemoteFileTest, ABrokenStreamTellsWhereItsLateBytesMayLand) {
  const std::string data = Pattern(100, 4);
  auto f = Append("late", true);
  const auto brokenFrom = [&] {
    Cairn::File::BrokenStreamIoctl ask;
    ask.code = Cairn::File::kIoctlBrokenStream;
    f->IOCTL(ask);
    return ask.from;
  };
  f->Write(data.data(), 25);
  f->Flush();
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  EXPECT_FALSE(brokenFrom().has_value());

  service_->LateBrokenUploadNext(RequestType::AppendFile);
  service_->CutStreamAfter(RequestType::AppendFile, 11);
  f->Write(data.data() + 25, 75);
  f->Flush();
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  EXPECT_EQ(brokenFrom(), std::optional<uint64_t>(25));
  // The late 11 bytes went in before the resend: the service holds more
  // than was written, and the start offset alone did not show it.
  EXPECT_EQ(Get("late").size(), 111u);

  service_->CutStreamAfter(RequestType::AppendFile, 1, 100);
  f->Write(data.data(), 10);
  f->Flush();
  EXPECT_TRUE(f->HasError());
  service_->ClearFaults();
  EXPECT_EQ(brokenFrom(), std::optional<uint64_t>(25));
}

// Over a link that breaks every 300000 bytes, a resend longer than that
// gets through only when it is committed at the file's aligned offsets: a
// new file (whose streams replace it until the first commit) and an
// appended one, each written in one call with more breaks than retries.
TEST_F(RemoteFileTest, AResendAfterABreakIsCommittedAtAlignedOffsets) {
  constexpr uint64_t kBreak = 300000;
  // The service's own sample sizes: small ones make this size slow.
  service_->Stop();
  service_ = cairn_tls_test::StartService(*pki_, "rf-aligned", storage_service::Options());
  manager_ = Cairn::MakeRequestManager(std::make_shared<Connections>(service_->port(), pki_->files(), stats_, tasks_),
                                       tasks_, [this] { return settings_; }, stats_);
  const std::string data = Pattern(3 * Cairn::File::kAppendAlignment + 1000, 9);
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create);
    if (!create) Put("p", "head");
    const uint64_t head = create ? 0 : 4;
    service_->ClearLog();
    service_->CutStreamAfter(RequestType::ReplaceFile, kBreak, 100);
    service_->CutStreamAfter(RequestType::AppendFile, kBreak, 100);
    auto f = Append("p", create);
    f->SeekEnd(0);
    f->Write(data.data(), data.size());
    f->Flush();
    ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
    service_->ClearFaults();
    EXPECT_EQ(Get(*Reader("p"), data.size() + 4), (create ? "" : "head") + data);
    // Every stream after the first break ended on an aligned offset, or at the end.
    uint64_t at = head;
    bool broken = false;
    for (const auto& e : service_->Log()) {
      if (e.type != RequestType::ReplaceFile && e.type != RequestType::AppendFile) continue;
      at = e.type == RequestType::AppendFile ? std::stoull(e.Field("reply.startOffset")) : 0;
      if (!e.closingStatus) {
        broken = true;
        continue;
      }
      at += e.streamBytes;
      if (broken) {
        EXPECT_TRUE(at % Cairn::File::kAppendAlignment == 0 || at == head + data.size()) << at;
      }
    }
    EXPECT_TRUE(broken);
    EXPECT_EQ(at, head + data.size());
  }
}

TEST_F(RemoteFileTest, BufferLimits) {
  const std::string data = Pattern(100, 5);
  // A small limit is used as it is: a commit every 40 bytes.
  settings_.appendBufferLimit = 40;
  {
    auto f = Append("l", true);
    f->Write(data.data(), data.size());
    size_t committed = 0;
    for (const auto& e : service_->Log())
      if ((e.type == RequestType::ReplaceFile || e.type == RequestType::AppendFile) && e.closingStatus) ++committed;
    EXPECT_EQ(committed, 2u);
    f->Flush();
    EXPECT_FALSE(f->HasError());
  }
  EXPECT_EQ(Get("l"), data);

  // No buffer: the first broken stream is final and nothing is resent.
  settings_.appendBufferLimit = 0;
  service_->ClearLog();
  service_->CutStreamAfter(RequestType::AppendFile, 3);
  auto g = Append("l", false);
  g->SeekEnd(0);
  for (int i = 0; i < 20 && !g->HasError(); ++i) {
    g->Write(data.data(), data.size());
    g->Flush();
  }
  EXPECT_TRUE(g->HasError());
  EXPECT_EQ(service_->Log(RequestType::AppendFile).size(), 1u);
}

TEST_F(RemoteFileTest, ServiceSizeDisagreementFailsTheFile) {
  Put("d", "0123456789");
  auto f = Append("d", false);
  auto other = Append("d", false);
  other->SeekEnd(0);
  other->Write("abc", 3);
  other->Flush();
  ASSERT_FALSE(other->HasError());
  // f still believes the file has 10 bytes; the service starts at 13.
  f->SeekEnd(0);
  f->Write("x", 1);
  EXPECT_EQ(f->PeekError().Code(), 0x40003);
  f->TakeError();
  f->Flush();  // the output error stays
  EXPECT_EQ(f->PeekError().Code(), 0x40003);
  EXPECT_EQ(Get("d"), "0123456789abc");
}

TEST_F(RemoteFileTest, ServerLockCommandsOfTheAppendFile) {
  auto f = Append("k", true);
  f->Write("abc", 3);
  Cairn::File::ServerLockIoctl lock;
  lock.code = Cairn::File::kIoctlServerLock;
  lock.command = 3;  // flush, then exclusive
  f->IOCTL(lock);
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  EXPECT_EQ(Get("k"), "abc");
  auto locks = service_->Log(RequestType::LockFile);
  ASSERT_FALSE(locks.empty());
  lock.command = 2;
  f->IOCTL(lock);
  lock.command = 0;
  f->IOCTL(lock);
  EXPECT_FALSE(f->HasError());
  lock.command = 7;
  f->IOCTL(lock);
  EXPECT_EQ(f->TakeError().Code(), 0x4001F);
  f->Truncate(1);
  EXPECT_EQ(f->TakeError().Code(), 0x4000E);
  f->LockExclusive(0, 1, true);
  EXPECT_EQ(f->TakeError().Code(), 0x4000E);
}

TEST_F(RemoteFileTest, PeriodicFlushCommits) {
  settings_.flushPeriodMs = 30;
  auto f = Append("p", true);
  f->Write("hello", 5);
  ASSERT_TRUE(service_->WaitForLog(
      [](const std::vector<storage_service::LogEntry>& log) {
        for (const auto& e : log)
          if (e.type == RequestType::ReplaceFile && e.closingStatus) return true;
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(Get("p"), "hello");
  f->Write(" you", 4);
  f->Flush();
  EXPECT_EQ(Get("p"), "hello you");
}

TEST_F(RemoteFileTest, SparseRangesAndAllocationMap) {
  const std::string data = Pattern(16384);
  auto f = Append("s", true);
  f->Write(data.data(), data.size());
  Cairn::File::SparseIoctl s;
  s.code = Cairn::File::kIoctlSparse;
  s.offset = 0;
  s.length = 4096;
  f->IOCTL(s);
  s.offset = 4096;
  f->IOCTL(s);
  f->Flush();
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  auto sparse = service_->Log(RequestType::SparseFile);
  ASSERT_EQ(sparse.size(), 1u);
  EXPECT_EQ(sparse[0].Field("offsets"), "[0,8192]");
  f->Flush();  // empty list: nothing more
  EXPECT_EQ(service_->Log(RequestType::SparseFile).size(), 1u);
  EXPECT_EQ(Get("s"), std::string(8192, '\0') + data.substr(8192));

  Cairn::File::AllocInfoIoctl a;
  a.code = Cairn::File::kIoctlAllocInfo;
  a.offset = 5000;
  f->IOCTL(a);
  ASSERT_FALSE(f->HasError());
  EXPECT_EQ(a.blockSize, 4096u);
  EXPECT_EQ(a.fragmentSize, 1048576u);
  ASSERT_EQ(a.values.size(), 1u);
  EXPECT_LE(a.values[0], 4u);
  EXPECT_EQ(a.offset, 1048576);
  a.offset = -1;
  f->IOCTL(a);
  EXPECT_EQ(f->TakeError().Code(), 0x4001F);

  // A range that goes back is refused and stored.
  s.offset = 8192;
  f->IOCTL(s);
  s.offset = 100;
  f->IOCTL(s);
  EXPECT_EQ(f->TakeError().Code(), 0x4001F);
}

TEST_F(RemoteFileTest, SwapExchangesContents) {
  Put("x", "xxx");
  Put("y", "yyyyy");
  auto x = Append("x", false);
  auto y = Append("y", false);
  x->SeekEnd(0);
  y->SeekEnd(0);
  service_->ClearLog();
  Cairn::File::SwapIoctl swap;
  swap.code = Cairn::File::kIoctlSwap;
  swap.other = y.get();
  x->IOCTL(swap);
  ASSERT_FALSE(x->HasError()) << Common::ErrorToText(x->PeekError());
  ASSERT_FALSE(y->HasError()) << Common::ErrorToText(y->PeekError());
  auto swaps = service_->Log(RequestType::SwapFiles);
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(x->SeekRel(0), 0u);
  EXPECT_EQ(y->SeekRel(0), 0u);
  EXPECT_EQ(x->Size(), 5u);
  EXPECT_EQ(y->Size(), 3u);
  EXPECT_EQ(Get("x"), "yyyyy");
  // Appending goes on from the new contents.
  x->SeekEnd(0);
  x->Write("!", 1);
  x->Flush();
  ASSERT_FALSE(x->HasError()) << Common::ErrorToText(x->PeekError());
  EXPECT_EQ(Get("x"), "yyyyy!");

  // A refused swap: the error lands on the file named in the record.
  service_->FailNext(RequestType::SwapFiles, 0x980410);
  x->IOCTL(swap);
  EXPECT_FALSE(x->HasError());
  EXPECT_EQ(y->TakeError().Code(), 0x40017);
  EXPECT_EQ(Get("y"), "xxx");

  // Bad messages.
  for (uint32_t phase : {0x1236u, 0x1234u}) {
    Cairn::File::SwapMessageIoctl m;
    m.code = Cairn::File::kIoctlSwapMessage;
    m.sender = x.get();
    m.phase = phase;
    if (phase == 0x1234u) m.blob = {1};
    y->IOCTL(m);
    EXPECT_EQ(y->TakeError().Code(), 0x4000E);
  }
  // A short identity.
  Cairn::File::SwapMessageIoctl m;
  m.code = Cairn::File::kIoctlSwapMessage;
  m.sender = x.get();
  m.phase = 0x1235;
  m.blob = {0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 'a'};
  y->IOCTL(m);
  EXPECT_EQ(y->TakeError().Code(), 0x4001F);
}

TEST_F(RemoteFileTest, FactoryLocksAndAsyncRead) {
  const std::string data = Pattern(5000);
  Put("a", data);
  auto f = Cairn::File::OpenRemoteReadFile(manager_, nullptr, settings_, "a", "box", Cairn::LOCK_SHARED);
  ASSERT_TRUE(f);
  EXPECT_EQ(service_->Log(RequestType::LockFile).size(), 1u);

  struct Receiver : Cairn::File::AsyncReadReceiver {
    void Data(uint64_t offset, const void* buffer, uint64_t count) override {
      std::lock_guard<std::mutex> g(m);
      if (offset == got.size()) got.append(static_cast<const char*>(buffer), count);
    }
    void Done(const Common::Error& e) override {
      error = e;
      done = true;
    }
    std::mutex m;
    std::string got;
    Common::Error error;
    std::atomic<bool> done{false};
  } receiver;
  Cairn::File::AsyncReadIoctl r;
  r.code = Cairn::File::kIoctlAsyncRead;
  r.offset = 0;
  r.length = 9000;
  r.receiver = &receiver;
  f->IOCTL(r);
  for (int i = 0; i < 3000 && !receiver.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(receiver.done);
  EXPECT_FALSE(receiver.error.Failed());
  EXPECT_EQ(receiver.got, data);

  Cairn::File::ServerLockIoctl unlock;
  unlock.code = Cairn::File::kIoctlServerLock;
  unlock.command = 0;
  f->IOCTL(unlock);
  EXPECT_FALSE(f->HasError());
  f->IOCTL(unlock);  // nothing held
  EXPECT_EQ(f->TakeError().Code(), 0x40017);
  f->LockShared(0, 1, false);
  EXPECT_EQ(f->TakeError().Code(), 0x4000E);

  // A created file holds its lock after the first commit: another writer
  // is refused until it goes. No buffer and no flush delay this time.
  settings_.flushPeriodMs = 0;
  settings_.appendBufferLimit = 0;
  {
    auto created = Cairn::File::OpenRemoteAppendFile(manager_, nullptr, settings_, "n", "box", true,
                                                     Cairn::LOCK_EXCLUSIVE);
    created->Write("hello", 5);
    created->Flush();
    ASSERT_FALSE(created->HasError()) << Common::ErrorToText(created->PeekError());
    try {
      Cairn::File::OpenRemoteAppendFile(manager_, nullptr, settings_, "n", "box", false, Cairn::LOCK_NORMAL);
      ADD_FAILURE() << "opened";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x40017);
    }
  }
  EXPECT_TRUE(Cairn::File::OpenRemoteAppendFile(manager_, nullptr, settings_, "n", "box", false, Cairn::LOCK_NORMAL));
}

// The asynchronous read calls Done exactly once, also when the receiver
// throws something that is not an error of the system.
TEST_F(RemoteFileTest, AsyncReadEndsWithDoneOnEveryPath) {
  Put("a", Pattern(5000));
  auto f = Cairn::File::OpenRemoteReadFile(manager_, nullptr, settings_, "a", "box", Cairn::LOCK_NONE);
  ASSERT_TRUE(f);
  struct Receiver : Cairn::File::AsyncReadReceiver {
    explicit Receiver(int how) : kind(how) {}
    void Data(uint64_t, const void*, uint64_t) override {
      if (kind == 1) throw std::runtime_error("receiver");
      if (kind == 2) throw 42;
      if (kind == 3) throw Common::MakeErrorA(LOCATION_HERE, 0x40003, "receiver");
    }
    void Done(const Common::Error& e) override {
      error = e;
      ++done;
    }
    int kind;
    Common::Error error;
    std::atomic<int> done{0};
  };
  for (int kind : {0, 1, 2, 3}) {
    SCOPED_TRACE(kind);
    Receiver receiver(kind);
    Cairn::File::AsyncReadIoctl r;
    r.code = Cairn::File::kIoctlAsyncRead;
    r.length = 5000;
    r.receiver = &receiver;
    f->IOCTL(r);
    for (int i = 0; i < 3000 && receiver.done == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A second call would come right after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(receiver.done, 1);
    EXPECT_EQ(receiver.error.Failed(), kind != 0);
    if (kind == 3) {
      EXPECT_EQ(receiver.error.Code(), 0x40003);
    }
  }
  // Without a receiver nothing starts.
  Cairn::File::AsyncReadIoctl none;
  none.code = Cairn::File::kIoctlAsyncRead;
  none.length = 10;
  f->IOCTL(none);
  EXPECT_EQ(f->TakeError().Code(), 0x4001F);
}

// The service's file shorter than what it had confirmed (someone replaced
// it): the next stream starts below the confirmed offset and the file fails
// with its write error.
TEST_F(RemoteFileTest, StartOffsetBelowConfirmedFailsTheFile) {
  auto f = Append("s", true);
  f->Write("0123456789", 10);
  f->Flush();
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  Put("s", "ab");
  f->Write("x", 1);
  EXPECT_EQ(f->PeekError().Code(), 0x40003);
  EXPECT_EQ(Get("s"), "ab");
}

// A periodic flush that finds the writer busy (its write stalls on the
// service) comes back a period later and commits then.
TEST_F(RemoteFileTest, PeriodicFlushFindingTheWriterBusyComesBack) {
  settings_.flushPeriodMs = 20;
  settings_.appendBufferLimit = 0x100000;
  auto f = Append("b", true);
  f->Write("a", 1);
  // The next piece stalls on the service while the writer holds the file.
  service_->StallStreamAfter(RequestType::ReplaceFile, 2, std::chrono::milliseconds(200));
  f->Write("b", 1);
  f->Write("c", 1);
  ASSERT_FALSE(f->HasError()) << Common::ErrorToText(f->PeekError());
  ASSERT_TRUE(service_->WaitForLog(
      [](const std::vector<storage_service::LogEntry>& log) {
        for (const auto& e : log)
          if (e.type == RequestType::ReplaceFile && e.closingStatus && e.streamBytes == 3) return true;
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(Get("b"), "abc");
}

}  // namespace
