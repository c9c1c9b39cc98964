// The client against the test storage service over real TLS on loopback:
// every request through the request manager, and the service's fault knobs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <openssl/crypto.h>

#include "core/network/cairn/client/connection_manager.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/settings.h"
#include "core/network/cairn/client/stream_wrappers.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/connection.h"
#include "core/network/ssl/ssl_socket.h"
#include "pki/test_pki.h"
#include "storage_service/service.h"

namespace {

namespace Fes = Cairn::FesClient;
using storage_service::RequestType;

// Widens byte by byte, which is right for ASCII only; a path with other characters would come out
// wrong.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }


// A new TLS connection with its handshake for every request; no pool.
class TestConnections : public Cairn::ConnectionManager {
 public:
  TestConnections(uint16_t port, const test_pki::Files& pki, const test_pki::ClientFiles& client,
                  std::shared_ptr<Cairn::StatisticStorage> stats, std::shared_ptr<Network::Storage::TaskManager> tasks)
      : port_(port), stats_(std::move(stats)), tasks_(std::move(tasks)) {
    policy_.mode = 3;
    policy_.cipher_mode = 3;
    policy_.server_name = "localhost:" + std::to_string(port);
    policy_.certificate_location = Wide("file://" + client.bundle);
    policy_.trusted_ca_location = Wide("file://" + pki.caCert);
  }

  // Opens TCP, then TLS, then runs the protocol handshake. A failure in any step throws, so a
  // returned stream has its handshake behind it. The argument is ignored, since there is no pool
  // to choose from.
  std::shared_ptr<Cairn::NetworkStream> GetConnection(bool) override {
    std::unique_ptr<Network::StreamSocket> tcp;
    Network::MakeDirectConnection()->ConnectTo("127.0.0.1", port_, 5000, tcp).ThrowIfFailed();
    std::shared_ptr<Network::SSLClient> tls = Network::CreateSSLClient(policy_, std::move(tcp));
    // Wrapped before the handshake is sent, so the handshake already passes through the time-out
    // wrapper.
    auto stream = Cairn::MakeStreamWithTimeout(std::make_shared<Cairn::SSLNetworkStream>(tls), stats_, tasks_);
    // The three numbers reach the service as version 12.0.5600, which the first test looks up in
    // the log.
    auto handshake = Fes::MakeHandshakeRequest("Prefill", 12, 0, 5600, {}, "",
                                               [this](const Fes::HandshakeRequest::HandshakeReply& reply) {
                                                 checker.OnHandshake(reply);
                                                 std::lock_guard<std::mutex> g(m_);
                                                 lastHandshake = reply;
                                               });
    // Separate from the fixture's settings_, so a test that shortens the request time-out does not
    // shorten the handshake with it.
    Cairn::Settings settings{5000, 0, 5000, 5000, 0, 0, 0, 0, 0, 0, 0, 0};
    Cairn::RequestManager::ExecuteRequestInConnection(stream, *handshake, nullptr, settings).ThrowIfFailed();
    // Reached only when the handshake succeeded; failed attempts are not counted.
    ++opened;
    return stream;
  }
  // Renewal is not available here: the connection is closed and the caller gets an error, so a
  // test that runs into a renewal sees it fail.
  void RenewCertificate(const std::shared_ptr<Cairn::NetworkStream>& connection, Cairn::RenewReason,
                        const Common::Error&) override {
    connection->Shutdown();
    throw Common::MakeErrorA(LOCATION_HERE, 0x4000E, "The operation is not supported.");
  }
  void ConfirmCertificate(const std::shared_ptr<Cairn::NetworkStream>&, Cairn::RenewReason) override { ++confirms; }
  void Shutdown(const Common::Error&) override {}

  Cairn::CapabilityChecker checker;
  // Replaced by each new handshake. The lock covers the write only, so read this when no
  // connection is being opened.
  Fes::HandshakeRequest::HandshakeReply lastHandshake;
  std::atomic<int> opened{0};
  std::atomic<int> confirms{0};

 private:
  uint16_t port_;
  Network::CertificatePolicy policy_;
  std::shared_ptr<Cairn::StatisticStorage> stats_;
  std::shared_ptr<Network::Storage::TaskManager> tasks_;
  std::mutex m_;
};

// The certificates are made once for the whole suite, while each test gets its own service, data
// directory, connections and request manager. Tests drive the client through Run, Put, Get and
// Size, then look at the service's log or arm one of its faults.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(test_pki::MakeTempDir("cairn"));
    pki_ = new test_pki::Files(test_pki::WriteStandardSet(*dir_));
  }
  static void TearDownTestSuite() {
    // Needs the path, so it has to run before dir_ is deleted.
    std::filesystem::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    // Static, so it counts across tests: the first gets /data1 and the next /data2, and no test
    // sees files left by another.
    static int n = 0;
    storage_service::Options o;
    o.dataDir = *dir_ + "/data" + std::to_string(++n);
    o.caFile = pki_->caCert;
    o.certFile = pki_->serverCert;
    o.keyFile = pki_->serverKey;
    o.bindAddresses = {"127.0.0.1"};
    o.handshake.capabilities = {1, 5};
    // Tiny samples make short texts cross sample borders: 20 bytes go up as 8 + 8 + 4 and come
    // down as 6 + 6 + 6 + 2.
    o.uploadSampleSize = 8;
    o.downloadSampleSize = 6;
    service_ = std::make_unique<storage_service::Service>(o);
    // Must precede the call to port() below, which TestConnections copies into its policy.
    service_->Start();
    tasks_ = std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
    connections_ = std::make_shared<TestConnections>(service_->port(), *pki_, pki_->user, stats_, tasks_);
    // The callback hands out a copy of settings_ as it is at the time of the call, which lets a
    // test change time-outs and retries halfway through. It captures the fixture, so the manager
    // must not outlive it.
    manager_ = Cairn::MakeRequestManager(connections_, tasks_, [this] { return settings_; }, stats_);
  }
  void TearDown() override {
    // Taken down from the user inwards: the manager first, then the connections and tasks it was
    // given, and the service last, so it is still running while the client side is released.
    manager_.reset();
    connections_.reset();
    tasks_.reset();
    service_->Stop();
  }

  Common::Error Run(const std::shared_ptr<Cairn::Request>& r) { return manager_->Execute(r); }

  // Creates the file with the given content (ReplaceFile).
  void Put(const std::string& name, const std::string& suffix, const std::string& data) {
    std::shared_ptr<Cairn::SampledOutputStream> out;
    // An ASSERT in a helper leaves only the helper. The calling test carries on, and its later
    // checks then fail as well.
    ASSERT_FALSE(Run(Fes::MakeReplaceFileRequest(
                         name, suffix, 0,
                         [&out](const Fes::ReplaceFileRequest::ReplaceFileReply& r) { out = r.output; }, 5000))
                     .Failed());
    ASSERT_TRUE(out);
    // The request has already returned at this point; the content follows through the stream that
    // the callback stored.
    out->Write(data.data(), data.size());
    // Completes the upload. A refusal by the service can surface here as an exception, as the
    // quota test shows.
    out->Finish();
  }

  // Returns a value, so it cannot use ASSERT and throws on failure instead; tests of broken
  // downloads catch that. The default size is larger than any file stored here, so it reads up to
  // the end.
  std::string Get(const std::string& name, const std::string& suffix, uint64_t offset = 0, uint64_t size = 1000) {
    std::shared_ptr<Cairn::SampledInputStream> in;
    Common::Error e = Run(Fes::MakeReadFileRequest(
        name, suffix, offset, size, [&in](const std::shared_ptr<Cairn::SampledInputStream>& s) { in = s; }, 5000));
    e.ThrowIfFailed();
    std::string data;
    // Smaller than the download sample of 6, so one sample is spread over several reads.
    char buf[5];
    size_t count = 0;
    // A read that yields zero bytes marks the end of the download, so at least one read is needed
    // even for an empty file.
    do {
      in->Read(buf, sizeof buf, count);
      data.append(buf, count);
    } while (count > 0);
    return data;
  }

  uint64_t Size(const std::string& name, const std::string& suffix) {
    uint64_t size = 0;
    Run(Fes::MakeGetFileSizeRequest(name, suffix, [&size](const uint64_t& s) { size = s; })).ThrowIfFailed();
    return size;
  }

  static std::string* dir_;
  static test_pki::Files* pki_;
  std::unique_ptr<storage_service::Service> service_;
  Cairn::Settings settings_{5000, 0, 5000, 5000, 0, 0, 2, 10, 0, 0, 0, 0};
  // Shared by the connections and the manager, so traffic and request results end up in the same
  // counters. Initialised here because SetUp already passes it on.
  std::shared_ptr<Cairn::StatisticStorage> stats_ = std::make_shared<Cairn::StatisticStorage>();
  std::shared_ptr<Network::Storage::TaskManager> tasks_;
  std::shared_ptr<TestConnections> connections_;
  std::shared_ptr<Cairn::RequestManager> manager_;
};

std::string* ServiceTest::dir_ = nullptr;
test_pki::Files* ServiceTest::pki_ = nullptr;

TEST_F(ServiceTest, HandshakeAndUploadDownload) {
  Put("a.bxa", "box", "0123456789abcdefghij");  // several samples of 8
  EXPECT_EQ(connections_->lastHandshake.serverName, "pf_test_service");
  EXPECT_EQ(connections_->lastHandshake.serverCaps, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(connections_->lastHandshake.versionMinor, 7u);
  auto hs = service_->Log(RequestType::Handshake);
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs[0].Field("client"), "Prefill");
  EXPECT_EQ(hs[0].Field("version"), "12.0.5600");
  EXPECT_EQ(hs[0].Field("leading"), "");

  EXPECT_EQ(Size("a.bxa", "box"), 20u);
  // Download samples of at most 6 bytes come out joined.
  EXPECT_EQ(Get("a.bxa", "box"), "0123456789abcdefghij");
  // Offsets count from zero: position 15 is the f, and three bytes from there are fgh.
  EXPECT_EQ(Get("a.bxa", "box", 15, 3), "fgh");

  // Append: the first sample ends on a multiple of the sample size.
  std::shared_ptr<Cairn::SampledOutputStream> out;
  uint64_t start = 0;
  ASSERT_FALSE(Run(Fes::MakeAppendFileRequest(
                       "a.bxa", "box", 0,
                       [&](const Fes::AppendFileRequest::AppendFileReply& r) {
                         out = r.output;
                         start = r.startOffset;
                       },
                       5000))
                   .Failed());
  // The append begins at the present size of the file.
  EXPECT_EQ(start, 20u);
  // The file ends at 20, so the first sample carries 4 bytes up to 24 and the remaining 7 follow
  // in a second one.
  out->Write("KLMNOPQRSTU", 11);
  out->Finish();
  out.reset();
  EXPECT_EQ(Get("a.bxa", "box"), "0123456789abcdefghijKLMNOPQRSTU");
  auto appends = service_->Log(RequestType::AppendFile);
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].closingStatus, std::optional<uint32_t>(0));
  EXPECT_EQ(appends[0].streamBytes, 11u);
  EXPECT_GE(connections_->confirms.load(), 2);  // the replace and the append

  const Cairn::Statistics s = stats_->TakeStatistics();
  // 20 + 11 = 31 bytes of content were uploaded; the requests around them must push the total
  // above that.
  EXPECT_GT(s.bytesSent, 31u);
  EXPECT_GT(s.bytesReceived, 31u);
  // The replace, the append and three downloads make five; the single size query is the short
  // request. Handshakes run outside the manager and do not show up in these counts.
  EXPECT_EQ(s.streamRequestsSucceeded, 5u);
  EXPECT_EQ(s.shortRequestsSucceeded, 1u);
}

TEST_F(ServiceTest, ShortFileRequests) {
  Put("a", "box", "aaaa");
  Put("b", "box", "bbbbbbbb");

  Cairn::FileInfoData info;
  ASSERT_FALSE(Run(Fes::MakeGetFileInfoRequest("a", "box", [&](const Cairn::FileInfoData& i) { info = i; })).Failed());
  EXPECT_EQ(info.logicalSize, 4u);
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Allows ten minutes of clock difference, which is still narrow enough to catch a value in
  // seconds or microseconds.
  EXPECT_LT(std::llabs(static_cast<long long>(info.lastChangeTime) - nowMs), 600000) << "milliseconds since 1970";

  Cairn::FileInfoMap list;
  ASSERT_FALSE(Run(Fes::MakeGetFileInfoListRequest("box::", [&](const Cairn::FileInfoMap& m) { list = m; })).Failed());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list["b"].logicalSize, 8u);

  // The swap exchanges contents, so the name a now leads to the 8 bytes stored as b.
  ASSERT_FALSE(Run(Fes::MakeSwapFilesRequest("a", "box", "b", "box", 0, 0)).Failed());
  EXPECT_EQ(Get("a", "box"), "bbbbbbbb");
  ASSERT_FALSE(Run(Fes::MakeRenameFileRequest("a", "box", "c", "other", 0)).Failed());
  // The request takes four strings in a row, which the compiler cannot tell apart; the log shows
  // that each arrived in its own field.
  auto rename = service_->Log(RequestType::RenameFile);
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(rename[0].Field("oldName"), "a");
  EXPECT_EQ(rename[0].Field("newName"), "c");
  EXPECT_EQ(rename[0].Field("oldSuffix"), "box");
  EXPECT_EQ(rename[0].Field("newSuffix"), "other");
  EXPECT_EQ(Size("c", "other"), 8u);
  // The old name is gone after the rename. Opening a missing file further down gives the same
  // code.
  EXPECT_EQ(Run(Fes::MakeGetFileSizeRequest("a", "box", [](const uint64_t&) {})).Code(), 0x40011);

  uint64_t lock = 0;
  ASSERT_FALSE(Run(Fes::MakeLockFileRequest("c", "other", 0, Cairn::LOCK_EXCLUSIVE,
                                            [&](const uint64_t& l) { lock = l; }))
                   .Failed());
  EXPECT_NE(lock, 0u);
  // Someone else's exclusive lock: deletion without it is a lock conflict.
  Common::Error refused = Run(Fes::MakeDeleteFileRequest("c", "other", 0));
  // The client's own code is on top and the more specific one is kept as its reason.
  EXPECT_EQ(refused.Code(), 0x40017);
  EXPECT_EQ(refused.GetReason().Code(), 0x980410);
  // The offsets work as a start and an end that is not included: {2, 4} clears bytes 2 and 3 and
  // leaves the size at 8. The lock is passed along, since the file is still held exclusively.
  ASSERT_FALSE(Run(Fes::MakeSparseFileRequest("c", "other", lock, {2, 4})).Failed());
  EXPECT_EQ(service_->Log(RequestType::SparseFile)[0].Field("offsets"), "[2,4]");
  // The length is given because the literal contains zero bytes; without it the string would stop
  // after bb.
  EXPECT_EQ(Get("c", "other"), std::string("bb\0\0bbbb", 8));
  ASSERT_FALSE(Run(Fes::MakeUnlockFileRequest("c", "other", lock)).Failed());
  EXPECT_EQ(Run(Fes::MakeUnlockFileRequest("c", "other", lock)).Code(), 0x40017);  // bad lock
  // The same call was refused above; with the lock released it goes through.
  ASSERT_FALSE(Run(Fes::MakeDeleteFileRequest("c", "other", 0)).Failed());

  Fes::ExtendedOpenCreateRequest::ExtendedOpenCreateReply created;
  ASSERT_FALSE(Run(Fes::MakeExtendedOpenCreateRequest(
                       "n", "box", Cairn::CREATE | Cairn::NEW_FILE, 0, Cairn::LOCK_NORMAL,
                       [&](const Fes::ExtendedOpenCreateRequest::ExtendedOpenCreateReply& r) { created = r; }))
                   .Failed());
  EXPECT_NE(created.lock, 0u);
  EXPECT_EQ(created.size, 0u);
  EXPECT_EQ(service_->Log(RequestType::ExtendedOpenCreate)[0].Field("flags"), "5");
  // Without the create flag a missing file is an error and is not made.
  EXPECT_EQ(Run(Fes::MakeExtendedOpenCreateRequest("missing", "box", 0, 0, Cairn::LOCK_NONE, [](const auto&) {})).Code(),
            0x40011);

  Fes::GetAllocationInfoRequest::GetAllocationInfoReply alloc;
  ASSERT_FALSE(Run(Fes::MakeGetAllocationInfoRequest(
                       "b", "box", 0, [&](const Fes::GetAllocationInfoRequest::GetAllocationInfoReply& r) { alloc = r; }))
                   .Failed());
  EXPECT_EQ(alloc.fragment_size, 1u << 20);
  EXPECT_EQ(alloc.blockSize, 4096u);
  EXPECT_EQ(alloc.allocInfo.size(), 1u);

  Fes::GetQuotaRequest::GetQuotaReply quota;
  ASSERT_FALSE(Run(Fes::MakeGetQuotaRequest("", [&](const Fes::GetQuotaRequest::GetQuotaReply& q) { quota = q; })).Failed());
  // No limit was set for this test, and the reply shows that as the largest 64-bit value.
  EXPECT_EQ(quota.datahard, UINT64_MAX);
  // Two files remain, b and n: the former a was renamed to c and then deleted.
  EXPECT_EQ(quota.inodecurrent, 2u);
}

TEST_F(ServiceTest, Migration) {
  Put("f", "old", "x");
  ASSERT_FALSE(Run(Fes::MakeStartMigrationRequest("old", "12", "bob", "new")).Failed());
  auto start = service_->Log(RequestType::StartMigration);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Field("srcSubaccount"), "old");
  EXPECT_EQ(start[0].Field("dstBrand"), "12");
  EXPECT_EQ(start[0].Field("dstUser"), "bob");
  EXPECT_EQ(start[0].Field("dstSubaccount"), "new");
  // Only the destination account can finish it.
  Common::Error e = Run(Fes::MakeFinishMigrationRequest("12", "alice", "old", "new"));
  EXPECT_TRUE(e.Failed());
  auto finish = service_->Log(RequestType::FinishMigration);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].Field("srcBrand"), "12");
  EXPECT_EQ(finish[0].Field("srcUser"), "alice");
}

TEST_F(ServiceTest, ServiceFaults) {
  Put("a", "box", "0123456789");

  // A wrong invoke id echo is a protocol violation: retried on a new
  // connection with the same invoke id.
  service_->WrongInvokeIdNext(RequestType::GetFileSize);
  EXPECT_EQ(Size("a", "box"), 10u);
  auto sizes = service_->Log(RequestType::GetFileSize);
  // One entry for the answer with the wrong echo and one for the retry.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].invokeId, sizes[1].invokeId);
  EXPECT_NE(sizes[0].connection, sizes[1].connection);

  // A retriable status used up all retries.
  service_->FailNext(RequestType::GetFileInfo, 0x98001E, 3);
  EXPECT_EQ(Run(Fes::MakeGetFileInfoRequest("a", "box", [](const auto&) {})).Code(), 0x98001E);
  EXPECT_EQ(service_->Log(RequestType::GetFileInfo).size(), 3u);

  // Handshake, quota and migration requests unknown to the service.
  service_->FailNext(RequestType::GetQuota, 0x9800E0);
  // The service's status is translated: the test sees the same code that RenewCertificate uses for
  // an unsupported operation, with a more specific reason beneath.
  Common::Error unknown = Run(Fes::MakeGetQuotaRequest("", [](const auto&) {}));
  EXPECT_EQ(unknown.Code(), 0x4000E);
  EXPECT_EQ(unknown.GetReason().Code(), 0x988072);

  // A request that outlives its time-out.
  settings_.requestTimeoutMs = 200;
  // With retries left, a second attempt could succeed, since only the next request is stalled, and
  // the time-out would not be reported.
  settings_.maxRetries = 0;
  service_->StallNext(RequestType::GetFileSize, std::chrono::milliseconds(3000));
  EXPECT_EQ(Run(Fes::MakeGetFileSizeRequest("a", "box", [](const uint64_t&) {})).Code(), Cairn::kErrorRequestTimeout);
}

TEST_F(ServiceTest, BrokenDownloads) {
  Put("a", "box", "0123456789abcdef");
  // The service announces a sample larger than its own sample size.
  service_->OversizeSampleNext();
  try {
    Get("a", "box");
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Cairn::kErrorProtocol);
    EXPECT_EQ(e.Message(), u"Invalid sample length");
  }
  // Seven bytes are one full sample of 6 and one byte more. The cut must be reported as an error
  // and not pass for the regular end of the file.
  service_->CutStreamAfter(RequestType::ReadFile, 7);
  try {
    Get("a", "box");
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Cairn::kErrorEndOfStream);
  }
  // A stalled sample runs into the sample time-out.
  service_->StallStreamAfter(RequestType::ReadFile, 6, std::chrono::milliseconds(3000));
  std::shared_ptr<Cairn::SampledInputStream> in;
  // The last argument is the sample time-out. At 200 ms it runs out long before the 3000 ms stall
  // is over, while the request itself still succeeds.
  ASSERT_FALSE(Run(Fes::MakeReadFileRequest("a", "box", 0, 16, [&in](const auto& s) { in = s; }, 200)).Failed());
  char buf[16];
  size_t count = 0;
  // Takes exactly the 6 bytes sent before the stall. It stands outside the try block, so an error
  // this early fails the test.
  in->Read(buf, 6, count);
  try {
    in->Read(buf, 10, count);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Cairn::kErrorNetworkTimeout);
  }
  // None of the three broken downloads may spoil later ones: a fresh request still delivers the
  // whole file.
  EXPECT_EQ(Get("a", "box"), "0123456789abcdef");
}

TEST_F(ServiceTest, QuotaExceededOnUpload) {
  // Set before the upload starts, because the reply to the replace request already reports the
  // limit of 4 bytes.
  service_->SetQuota("e:12#alice", storage_service::QuotaLimits{4, UINT64_MAX, UINT64_MAX, UINT64_MAX, {}});
  std::shared_ptr<Cairn::SampledOutputStream> out;
  uint64_t quota = 0;
  ASSERT_FALSE(Run(Fes::MakeReplaceFileRequest("q", "box", 0,
                                               [&](const Fes::ReplaceFileRequest::ReplaceFileReply& r) {
                                                 out = r.output;
                                                 quota = r.quota;
                                               },
                                               5000))
                   .Failed());
  EXPECT_EQ(quota, 4u);
  // The request is accepted and this write must not throw, although 10 bytes exceed the limit; the
  // refusal is expected from Finish.
  out->Write("0123456789", 10);
  try {
    out->Finish();
    FAIL();
  } catch (const Common::Error& e) {
    // Again two levels: the client's general code outside, the more specific one as the reason.
    EXPECT_EQ(e.Code(), 0x40004);
    EXPECT_EQ(e.GetReason().Code(), 0x98005D);
  }
}

}  // namespace
