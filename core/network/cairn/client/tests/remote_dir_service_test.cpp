// The remote directory and file locks against the test storage service over
// real TLS on loopback, for each kind of account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/common/datetime.h"
#include "core/file/windows/windows_dir.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/connection_manager.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/file_locks.h"
#include "core/network/cairn/client/lock_journal.h"
#include "core/network/cairn/client/remote_dir.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/stream_wrappers.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/connection.h"
#include "core/network/ssl/ssl_socket.h"

namespace {

namespace Fes = Cairn::FesClient;
using storage_service::RequestType;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(const char16_t* s) { return s ? std::string(s, s + std::char_traits<char16_t>::length(s)) : ""; }

// A new TLS connection with its handshake for every request.
class Connections : public Cairn::ConnectionManager {
 public:
  Connections(uint16_t port, const test_pki::Files& pki, const test_pki::ClientFiles& client,
              std::shared_ptr<Network::Storage::TaskManager> tasks)
      : port_(port), tasks_(std::move(tasks)) {
    policy_.mode = 3;
    policy_.cipher_mode = 3;
    policy_.server_name = "localhost:" + std::to_string(port);
    policy_.certificate_location = Wide("file://" + client.bundle);
    policy_.trusted_ca_location = Wide("file://" + pki.caCert);
  }
  std::shared_ptr<Cairn::NetworkStream> GetConnection(bool) override {
    std::unique_ptr<Network::StreamSocket> tcp;
    Network::MakeDirectConnection()->ConnectTo("127.0.0.1", port_, 5000, tcp).ThrowIfFailed();
    auto stream = Cairn::MakeStreamWithTimeout(
        std::make_shared<Cairn::SSLNetworkStream>(Network::CreateSSLClient(policy_, std::move(tcp))), stats_, tasks_);
    auto handshake = Fes::MakeHandshakeRequest("Prefill", 12, 0, 5600, {}, "",
                                               [](const Fes::HandshakeRequest::HandshakeReply&) {});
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
  std::shared_ptr<Cairn::StatisticStorage> stats_ = std::make_shared<Cairn::StatisticStorage>();
  std::shared_ptr<Network::Storage::TaskManager> tasks_;
};

class RemoteDirService : public cairn_tls_test::ServiceSuite {
 protected:
  void SetUp() override {
    StartServiceAndTasks("dir");
    user_ = Manager(pki_->files().user);
  }
  void TearDown() override {
    user_.reset();
    ServiceSuite::TearDown();
  }

  std::shared_ptr<Cairn::RequestManager> Manager(const test_pki::ClientFiles& client) {
    auto connections = std::make_shared<Connections>(service_->port(), pki_->files(), client, tasks_);
    return Cairn::MakeRequestManager(connections, tasks_, [this] { return settings_; },
                                     std::make_shared<Cairn::StatisticStorage>());
  }

  std::unique_ptr<rio_dir> Dir(std::shared_ptr<Cairn::RequestManager> manager, const Cairn::ClientInfo& info,
                               const std::u16string& path, std::shared_ptr<Cairn::LockStorage> locks = nullptr) {
    return std::unique_ptr<rio_dir>(Cairn::File::MakePosixDir(std::move(manager), std::move(locks),
                                                              std::make_shared<Cairn::ClientInfo>(info),
                                                              [this] { return settings_; }, path));
  }

  void Put(Cairn::RequestManager& manager, const std::string& name, const std::string& suffix,
           const std::string& data) {
    std::shared_ptr<Cairn::SampledOutputStream> out;
    ASSERT_FALSE(manager
                     .Execute(Fes::MakeReplaceFileRequest(
                         name, suffix, 0,
                         [&out](const Fes::ReplaceFileRequest::ReplaceFileReply& r) { out = r.output; }, 5000))
                     .Failed());
    out->Write(data.data(), data.size());
    out->Finish();
  }

  bool Exists(const std::string& name, const std::string& suffix) {
    return !user_->Execute(Fes::MakeGetFileSizeRequest(name, suffix, [](const uint64_t&) {})).Failed();
  }

  // Names and sizes of a listing.
  static std::string List(rio_dir& dir) {
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
    EXPECT_FALSE(dir.HasError());
    std::string out;
    for (; it && !it->HasError(); it->Next())
      out += Narrow(it->GetName()) + ":" + std::to_string(it->GetType() == 128 ? -1 : int64_t(it->GetSize())) + " ";
    if (it) {
      EXPECT_EQ(it->PeekError().Code(), file_error::kEndOfFile);
    }
    return out;
  }

  static Cairn::ClientInfo Enterprise() {
    Cairn::ClientInfo info;
    info.brand = u"12";
    return info;
  }

  Cairn::Settings settings_{5000, 0, 5000, 5000, 0, 0, 2, 10, 0, 150000, 0, 0};
  std::shared_ptr<Cairn::RequestManager> user_;
};

TEST_F(RemoteDirService, ListingsPerAccountKind) {
  Put(*user_, "a.bxa", "box", "12345");
  Put(*user_, "a.meta", "box", "1");
  Put(*user_, "x", "other", "");
  // Enterprise: folders at the root, files in a folder.
  auto root = Dir(user_, Enterprise(), u"/");
  EXPECT_EQ(List(*root), "box:-1 other:-1 ");
  std::unique_ptr<rio_dir> box(root->OpenDir(u"box"));
  ASSERT_TRUE(box);
  EXPECT_EQ(Narrow(box->GetPath()), "/box/");
  EXPECT_EQ(List(*box), "a.bxa:5 a.meta:1 ");
  std::unique_ptr<i_dir::iterator> one(box->GetIterator(u"a.bxa"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->GetSize(), 5u);
  EXPECT_NEAR(double(one->GetLastWriteTime()), double(Common::CurrentTimeMs()), 60000.0);
  // A folder without files opens and is at its end at once; its own entry is unknown.
  std::unique_ptr<rio_dir> empty(root->OpenDir(u"empty"));
  ASSERT_TRUE(empty);
  std::unique_ptr<i_dir::iterator> none(empty->GetIterator());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetName(), nullptr);
  EXPECT_EQ(none->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_EQ(std::unique_ptr<i_dir::iterator>(empty->GetSelfIterator()), nullptr);
  EXPECT_EQ(empty->PeekError().Code(), file_error::kNotFound);
  // A named entry of the root advances through the root's entries; one of
  // another folder stands alone.
  std::unique_ptr<i_dir::iterator> named(root->GetIterator(u"box"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->GetType(), 128u);
  named->Next();
  EXPECT_EQ(Narrow(named->GetName()), "other");
  one->Next();
  EXPECT_EQ(one->PeekError().Code(), file_error::kEndOfFile);
  // An iterator outliving its directory ends.
  std::unique_ptr<rio_dir> scratch(root->OpenDir(u"box"));
  std::unique_ptr<i_dir::iterator> orphan(scratch->GetIterator());
  scratch.reset();
  orphan->Next();
  EXPECT_EQ(orphan->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_EQ(box->CompareDir(root.get()), 2);
  EXPECT_EQ(root->CompareDir(box.get()), 1);

  // Administrator: the whole account path in one name.
  Cairn::ClientInfo admin;
  admin.adminMode = true;
  auto adminDir = Dir(Manager(pki_->files().admin), admin, u"/12#alice::/box::");
  EXPECT_EQ(List(*adminDir), "a.bxa:5 a.meta:1 ");

  // Consumer: names come back as name::suffix.
  auto consumer = Manager(pki_->files().consumer);
  Put(*consumer, "c.bxa", "home", "abc");
  Put(*consumer, "d.bxa", "work", "");
  auto consumerRoot = Dir(consumer, {}, u"/");
  EXPECT_EQ(List(*consumerRoot), "home:-1 work:-1 ");
  auto home = Dir(consumer, {}, u"/home");
  EXPECT_EQ(List(*home), "c.bxa:3 ");
}

TEST_F(RemoteDirService, RemoveRenameCreate) {
  Put(*user_, "a", "box", "1");
  Put(*user_, "b", "box", "22");
  auto root = Dir(user_, Enterprise(), u"/");
  std::unique_ptr<rio_dir> box(root->OpenDir(u"box"));
  box->Rename(u"a", u"../done/a");
  EXPECT_FALSE(box->HasError());
  EXPECT_TRUE(Exists("a", "done"));
  box->Rename(u"b", u"b");
  EXPECT_EQ(box->PeekError().Code(), file_error::kRename);
  box->Rename(u"b", u"c");
  EXPECT_FALSE(box->HasError());
  box->Remove(u"c");
  EXPECT_FALSE(box->HasError());
  EXPECT_FALSE(Exists("c", "box"));
  box->Remove(u"c");  // the service's answer is stored
  EXPECT_TRUE(box->HasError());
  box->Remove(u".");
  EXPECT_EQ(box->PeekError().Code(), file_error::kDelete);
  box->Remove(u"x/y");
  EXPECT_EQ(box->PeekError().Code(), file_error::kNotFound);

  const size_t before = service_->Log().size();
  root->CreateDir(u"new", nullptr);
  EXPECT_FALSE(root->HasError());
  box->CreateDir(u"sub", nullptr);
  EXPECT_EQ(box->PeekError().Code(), file_error::kNotSupported);
  box->RemoveDir(u"sub");
  EXPECT_EQ(box->PeekError().Code(), file_error::kNotSupported);
  EXPECT_EQ(service_->Log().size(), before);

  uint64_t total = 0, freeBytes = 0, available = 0;
  storage_service::QuotaLimits limits;
  limits.hard = 100;
  limits.soft = 80;
  limits.reportedCurrent = 120;
  service_->SetQuota("e:12#alice", limits);
  root->GetDriveSize(&total, &freeBytes, &available);
  EXPECT_FALSE(root->HasError());
  EXPECT_EQ(total, 120u);
  EXPECT_EQ(freeBytes, 0u);
  EXPECT_EQ(static_cast<int64_t>(available), -40);
}

TEST_F(RemoteDirService, LockLevelsAndConflicts) {
  Cairn::File::LockableFile first(user_, nullptr, settings_, "f", "box");
  Cairn::File::LockableFile second(user_, nullptr, settings_, "f", "box");
  uint64_t id1 = 0, id2 = 0;
  EXPECT_EQ(first.SetLockLevel(Cairn::LOCK_SHARED, id1), Cairn::LOCK_NONE);
  EXPECT_NE(id1, 0u);
  EXPECT_EQ(first.SetLockLevel(Cairn::LOCK_SHARED, id1), Cairn::LOCK_SHARED);  // nothing sent
  EXPECT_EQ(second.SetLockLevel(Cairn::LOCK_NORMAL, id2), Cairn::LOCK_NONE);
  // The upgrade fails but leaves the shared lock in place.
  EXPECT_THROW(first.SetLockLevel(Cairn::LOCK_EXCLUSIVE, id1), Common::Error);
  EXPECT_EQ(first.GetLockId(), id1);
  second.SetLockLevel(Cairn::LOCK_NONE, id2);
  EXPECT_EQ(id2, 0u);
  {
    auto exclusive = Cairn::File::MakeExclusiveLock(first);
    EXPECT_EQ(exclusive->GetLockId(), id1);
    // A first lock that fails makes the file's lock state fail for good.
    Cairn::File::LockableFile third(user_, nullptr, settings_, "f", "box");
    uint64_t id3 = 0;
    EXPECT_THROW(third.SetLockLevel(Cairn::LOCK_SHARED, id3), Common::Error);
    EXPECT_THROW(third.GetLockId(), Common::Error);
  }
  Cairn::LockLevel level = Cairn::LOCK_NONE;
  first.GetLockIdAndLevel(id1, level);
  EXPECT_EQ(level, Cairn::LOCK_SHARED);
}

TEST_F(RemoteDirService, RefreshKeepsLockAlive) {
  // The time-to-live leaves room for refreshes delayed on a busy machine.
  service_->SetLockTtl(std::chrono::milliseconds(3000));
  settings_.lockRefreshMs = 50;
  Cairn::File::LockableFile held(user_, nullptr, settings_, "f", "box");
  uint64_t id = 0;
  held.SetLockLevel(Cairn::LOCK_EXCLUSIVE, id);
  // Taken, then refreshed until the lock has outlived its time-to-live by
  // half; the limit only ends a run whose refreshes stopped.
  const auto taken = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->WaitForLog(
      [taken](const std::vector<storage_service::LogEntry>& log) {
        size_t locks = 0;
        for (const auto& e : log) locks += e.type == RequestType::LockFile;
        return locks >= 4 && std::chrono::steady_clock::now() - taken >= std::chrono::milliseconds(4500);
      },
      std::chrono::seconds(60)));
  Cairn::File::LockableFile other(user_, nullptr, settings_, "f", "box");
  uint64_t otherId = 0;
  EXPECT_THROW(other.SetLockLevel(Cairn::LOCK_SHARED, otherId), Common::Error);
  EXPECT_EQ(held.GetLockId(), id);
}

TEST_F(RemoteDirService, StaleLocksReleasedFromJournal) {
  const std::string folder = test_pki::MakeTempDir("lockdir");
  // A process that died holding an exclusive lock left its journal behind.
  uint64_t deadId = 0;
  ASSERT_FALSE(user_
                   ->Execute(Fes::MakeLockFileRequest("f", "box", 0, Cairn::LOCK_EXCLUSIVE,
                                                      [&deadId](const uint64_t& id) { deadId = id; }))
                   .Failed());
  std::ofstream(folder + "/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.lockstorage")
      << "LOCK\t" << Common::CurrentTimeMs() << "\tf\tbox\t" << deadId << "\n";
  std::unique_ptr<rio_dir> localRoot(OpenLocalRootDir());
  auto storage =
      Cairn::MakeFileBasedLockStorage(std::unique_ptr<rio_dir>(localRoot->OpenDir(Wide(folder).c_str())));
  {
    Cairn::File::LockableFile file(user_, storage, settings_, "f", "box");
    uint64_t id = 0;
    file.SetLockLevel(Cairn::LOCK_EXCLUSIVE, id);
    const auto unlocks = service_->Log(RequestType::UnlockFile);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].status, 0u);
  }
  // The next lock finds no stale locks; the journal of this run records both.
  Cairn::File::LockableFile again(user_, storage, settings_, "f", "box");
  uint64_t id = 0;
  again.SetLockLevel(Cairn::LOCK_SHARED, id);
  EXPECT_EQ(service_->Log(RequestType::UnlockFile).size(), 2u);
  std::filesystem::remove_all(folder);
}

TEST_F(RemoteDirService, OpensFilesWithLocks) {
  auto root = Dir(user_, Enterprise(), u"/");
  std::unique_ptr<rio_dir> box(root->OpenDir(u"box"));
  {
    std::unique_ptr<rio_file> created(box->CreateIO(u"n", false, nullptr));
    ASSERT_TRUE(created) << Common::ErrorToText(box->PeekError());
    created->Write("hello", 5);
    created->Flush();
    EXPECT_FALSE(created->HasError());
    // Held while open: another writer is refused.
    auto other = Dir(user_, Enterprise(), u"/box");
    EXPECT_EQ(std::unique_ptr<rio_file>(other->OpenIO(u"n", false)), nullptr);
    EXPECT_TRUE(other->HasError());
  }
  // An identifier from a listing opens the file from another directory.
  std::unique_ptr<i_dir::iterator> it(box->GetIterator());
  ASSERT_TRUE(it && it->GetName());
  EXPECT_EQ(Narrow(it->GetName()), "n");
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  std::unique_ptr<ri_file> reader(root->OpenI(id.get(), false));
  ASSERT_TRUE(reader) << Common::ErrorToText(root->PeekError());
  char text[8] = {};
  reader->Read(text, 5);
  EXPECT_EQ(std::string(text, 5), "hello");
  // A shared reader keeps a creator out but lets another reader in.
  EXPECT_EQ(std::unique_ptr<rio_file>(box->CreateIO(u"n", false, nullptr)), nullptr);
  EXPECT_TRUE(box->HasError());
  EXPECT_NE(std::unique_ptr<ri_file>(box->OpenI(u"n", false)), nullptr);
  reader.reset();
  EXPECT_NE(std::unique_ptr<rio_file>(box->CreateIO(u"n", false, nullptr)), nullptr);

  // Paths without a file name.
  EXPECT_EQ(std::unique_ptr<ri_file>(box->OpenI(u".", false)), nullptr);
  EXPECT_EQ(box->PeekError().Code(), file_error::kOpen);
  EXPECT_EQ(std::unique_ptr<rio_file>(root->CreateIO(u"box", false, nullptr)), nullptr);
  EXPECT_EQ(root->PeekError().Code(), file_error::kNotSupported);
  EXPECT_EQ(std::unique_ptr<rio_file>(root->CreateIO(u"a/b/c", false, nullptr)), nullptr);
  EXPECT_EQ(root->PeekError().Code(), file_error::kCreate);
}

TEST_F(RemoteDirService, ClientOpensRootOfSubaccount) {
  auto consumer = Manager(pki_->files().consumer);
  Put(*consumer, "c.bxa", "home", "abc");
  auto certificate = cairn_tls_test::LoadBundle(pki_->files().consumer);
  const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
  const std::string folder = test_pki::MakeTempDir("clientlocks");
  std::unique_ptr<rio_dir> localRoot(OpenLocalRootDir());
  auto client = Cairn::Client::Make({"127.0.0.1", service_->port(), Network::MakeDirectConnection()}, info,
                                    Cairn::MakeDummyCertificateStorage(std::move(certificate)),
                                    cairn_tls_test::TestSettings(),
                                    std::unique_ptr<rio_dir>(localRoot->OpenDir(Wide(folder).c_str())), tasks_);
  std::unique_ptr<rio_dir> root = client->OpenRootDir();
  client.reset();  // the root keeps what it needs
  EXPECT_EQ(Narrow(root->GetPath()), "/home/");
  EXPECT_EQ(List(*root), "c.bxa:3 ");
  root.reset();
  // The client's lock journal was created in the folder.
  size_t journals = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    journals += entry.path().extension() == ".lockstorage";
  EXPECT_EQ(journals, 1u);
  std::filesystem::remove_all(folder);
}

bool LockStateFailed(Cairn::File::LockableFile& file) {
  try {
    file.GetLockId();
    return false;
  } catch (const Common::Error&) {
    return true;
  }
}

// A refresh that fails makes the file's lock state fail: the next
// GetLockId throws it, and no further refresh is sent.
TEST_F(RemoteDirService, FailedRefreshFailsTheLockState) {
  settings_.lockRefreshMs = 30;
  Cairn::File::LockableFile held(user_, nullptr, settings_, "r", "box");
  uint64_t id = 0;
  held.SetLockLevel(Cairn::LOCK_NORMAL, id);
  // Refused without a retry.
  service_->FailNext(RequestType::LockFile, 0x988005);
  ASSERT_TRUE(service_->WaitForLog(
      [](const std::vector<storage_service::LogEntry>& log) {
        for (const auto& e : log)
          if (e.type == RequestType::LockFile && !e.Field("fault.status").empty()) return true;
        return false;
      },
      std::chrono::seconds(30)));
  // The refresh's completion fails the state on the client's own thread.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!LockStateFailed(held) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(held.GetLockId(), Common::Error);
  const size_t locks = service_->Log(RequestType::LockFile).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(service_->Log(RequestType::LockFile).size(), locks);
}

// A refresh due while another lock operation is under way, or soon after a
// level change, waits: the refreshes keep their period after the last lock.
TEST_F(RemoteDirService, RefreshWaitsForALevelChange) {
  settings_.lockRefreshMs = 300;
  Cairn::File::LockableFile held(user_, nullptr, settings_, "w", "box");
  uint64_t id = 0;
  held.SetLockLevel(Cairn::LOCK_SHARED, id);
  // A level change that stalls on the service holds the lock operation when
  // the refresh comes due (300 ms): the refresh comes back a period later
  // (600 ms), finds the lock taken 200 ms before and waits until 300 ms
  // after the change (700 ms).
  service_->StallNext(RequestType::LockFile, std::chrono::milliseconds(400));
  held.SetLockLevel(Cairn::LOCK_NORMAL, id);
  EXPECT_EQ(service_->Log(RequestType::LockFile).size(), 2u);
  // Then it is sent, with the lock's id.
  ASSERT_TRUE(service_->WaitForLog(
      [](const std::vector<storage_service::LogEntry>& log) {
        size_t locks = 0;
        for (const auto& e : log) locks += e.type == RequestType::LockFile;
        return locks >= 3;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(held.GetLockId(), id);
}

// The drive size of a box whose quota cannot be had: all three values are
// unknown and the folder keeps the error; a usage the service cannot tell
// is not supported.
TEST_F(RemoteDirService, DriveSizeFailures) {
  auto root = Dir(user_, Enterprise(), u"/");
  ASSERT_TRUE(root);
  uint64_t total = 0, freeBytes = 0, available = 0;
  service_->FailNext(RequestType::GetQuota, 0x988005);
  root->GetDriveSize(&total, &freeBytes, &available);
  EXPECT_TRUE(root->TakeError().Failed());
  EXPECT_EQ(total, UINT64_MAX);
  EXPECT_EQ(freeBytes, UINT64_MAX);
  EXPECT_EQ(available, UINT64_MAX);
  storage_service::QuotaLimits limits;
  limits.reportedCurrent = 0xFFFFFFFFFFFFFFFEull;
  service_->SetQuota("e:12#alice", limits);
  root->GetDriveSize(&total, &freeBytes, &available);
  EXPECT_EQ(root->TakeError().Code(), file_error::kNotSupported);
}

}  // namespace
