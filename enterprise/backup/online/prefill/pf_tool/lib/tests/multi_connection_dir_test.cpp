// The remote root of a run against the test storage service over loopback
// TLS: opening it from the PEM text, listing, writing and reading through
// it, and reconnecting a read that the service cut off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/sleep.h"
#include "core/file/memory_file.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/tests/service_suite.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

namespace Backup::Online {
namespace {

using cairn_tls_test::Pki;
using storage_service::RequestType;

std::vector<uint32_t> g_sleeps;

void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return data;
}

std::string ReadRest(ri_file& file, uint64_t length) {
  std::string data(length, '\0');
  uint64_t count = 0;
  file.Read(data.data(), length, count);
  data.resize(count);
  return data;
}

class MultiConnectionDirTest : public ServiceSuite {
 protected:
  void SetUp() override {
    static int n = 0;
    service_ = cairn_tls_test::StartService(*pki_, "mcd" + std::to_string(++n));
    g_sleeps.clear();
  }
  void TearDown() override { service_->Stop(); }

  StorageSession Connect(const test_pki::ClientFiles& client) {
    return ConnectWithBundle(client.bundle, service_->port());
  }

  // The user's box "box" with one file of data.
  std::unique_ptr<rio_dir> BoxWithFile(StorageSession& session, const std::string& data) {
    std::unique_ptr<rio_dir> box(session.root->OpenDir(u"box/"));
    EXPECT_TRUE(box) << Common::ErrorToText(session.root->PeekError());
    std::unique_ptr<rio_file> file(box->CreateIO(u"a.bxa", false, nullptr));
    EXPECT_TRUE(file) << Common::ErrorToText(box->PeekError());
    if (!file) return box;
    file->SeekEnd(0);
    file->Write(data.data(), data.size());
    file->Flush();
    EXPECT_FALSE(file->HasError()) << Common::ErrorToText(file->PeekError());
    return box;
  }

  // The user's session, the box with data in a.bxa, and that file open with
  // its first 1000 bytes read.
  struct Reading {
    StorageSession user;
    std::unique_ptr<rio_dir> box;
    std::unique_ptr<ri_file> file;
  };
  Reading StartReading(const std::string& data) {
    Reading reading{Connect(pki_->files().user), nullptr, nullptr};
    reading.box = BoxWithFile(reading.user, data);
    if (reading.box) reading.file.reset(reading.box->OpenI(u"a.bxa", false));
    EXPECT_TRUE(reading.file);
    if (reading.file) {
      EXPECT_EQ(ReadRest(*reading.file, 1000), data.substr(0, 1000));
    }
    return reading;
  }

  std::unique_ptr<storage_service::Service> service_;
};


TEST_F(MultiConnectionDirTest, UserWritesAndListsAdministratorReads) {
  const std::string data = Pattern(300000);
  {
    StorageSession user = Connect(pki_->files().user);
    EXPECT_FALSE(user.administrator);
    std::unique_ptr<rio_dir> box = BoxWithFile(user, data);
    ASSERT_TRUE(box);
    // Creating an existing name keeps what was uploaded.
    std::unique_ptr<rio_file> again(box->CreateIO(u"a.bxa", false, nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Size(), data.size());
    again.reset();

    std::unique_ptr<i_dir::iterator> it(box->GetIterator());
    ASSERT_TRUE(it);
    ASSERT_FALSE(it->HasError()) << Common::ErrorToText(it->PeekError());
    EXPECT_EQ(std::u16string(it->Name()), u"a.bxa");
    EXPECT_EQ(it->Size(), data.size());
    std::unique_ptr<ri_file> read(box->OpenI(it.get(), false));
    ASSERT_TRUE(read);
    EXPECT_EQ(ReadRest(*read, data.size() + 10), data);

    // A missing name is no reason to reconnect.
    EXPECT_EQ(box->OpenI(u"missing.bxa", false), nullptr);
    EXPECT_EQ(box->PeekError().Code(), file_error::kNotFound);
    EXPECT_EQ(box->CompareDir(box.get()), 2);
    EXPECT_EQ(box->PeekError().Code(), file_error::kNotSupported);
  }
  StorageSession admin = Connect(pki_->files().admin);
  EXPECT_TRUE(admin.administrator);
  std::unique_ptr<rio_dir> box(admin.root->OpenDir(u"12#alice::box::"));
  ASSERT_TRUE(box) << Common::ErrorToText(admin.root->PeekError());
  std::unique_ptr<ri_file> read(box->OpenI(u"a.bxa", false));
  ASSERT_TRUE(read) << Common::ErrorToText(box->PeekError());
  read->Seek(1000);
  EXPECT_EQ(ReadRest(*read, 100), data.substr(1000, 100));
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(MultiConnectionDirTest, FiveReadersOfOneNameThenNoRoom) {
  const std::string data = Pattern(5000);
  StorageSession user = Connect(pki_->files().user);
  std::unique_ptr<rio_dir> box = BoxWithFile(user, data);
  ASSERT_TRUE(box);
  const size_t handshakes = service_->Log(RequestType::Handshake).size();

  // The first reader holds the file's lock; the others read beside it.
  std::vector<std::unique_ptr<ri_file>> readers;
  for (int i = 0; i < 5; ++i) {
    readers.emplace_back(box->OpenI(u"a.bxa", i != 0));
    ASSERT_TRUE(readers.back()) << i << " " << Common::ErrorToText(box->PeekError());
    readers.back()->Seek(static_cast<uint64_t>(i) * 100);
  }
  // Four new connections, one for each reader after the first.
  EXPECT_EQ(service_->Log(RequestType::Handshake).size(), handshakes + 4);
  EXPECT_EQ(box->OpenI(u"a.bxa", true), nullptr);
  EXPECT_EQ(box->PeekError().Code(), file_error::kNotReady);
  EXPECT_EQ(service_->Log(RequestType::Handshake).size(), handshakes + 4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadRest(*readers[i], 10), data.substr(i * 100, 10)) << i;

  // Another name still fits on the first connection.
  {
    std::unique_ptr<rio_file> meta(box->CreateIO(u"b.meta", false, nullptr));
    ASSERT_TRUE(meta);
    meta->Write("m", 1);
    meta->Flush();
  }
  std::unique_ptr<ri_file> other(box->OpenI(u"b.meta", false));
  EXPECT_TRUE(other) << Common::ErrorToText(box->PeekError());

  // A closed reader's file is taken up again where it stood, without a request.
  readers[2].reset();
  const size_t opens = service_->Log(RequestType::ExtendedOpenCreate).size() +
                       service_->Log(RequestType::GetFileSize).size() +
                       service_->Log(RequestType::GetFileInfo).size();
  std::unique_ptr<ri_file> again(box->OpenI(u"a.bxa", true));
  ASSERT_TRUE(again);
  EXPECT_FALSE(box->HasError());
  EXPECT_EQ(again->SeekRel(0), 210u);
  EXPECT_EQ(service_->Log(RequestType::ExtendedOpenCreate).size() + service_->Log(RequestType::GetFileSize).size() +
                service_->Log(RequestType::GetFileInfo).size(),
            opens);
}

TEST_F(MultiConnectionDirTest, CutReadReconnectsAndGoesOnAfterWhatArrived) {
  const std::string data = Pattern(400000);
  StorageSession user = Connect(pki_->files().user);
  std::unique_ptr<rio_dir> box = BoxWithFile(user, data);
  ASSERT_TRUE(box);
  Common::ScopedSleeper sleeper(&RecordSleep);

  {
    std::unique_ptr<rio_file> meta(box->CreateIO(u"b.meta", false, nullptr));
    ASSERT_TRUE(meta);
    meta->Write(data.data(), 1000);
    meta->Flush();
  }
  // Both names on the first connection: the reconnection moves both.
  std::unique_ptr<ri_file> file(box->OpenI(u"a.bxa", false));
  ASSERT_TRUE(file);
  std::unique_ptr<ri_file> meta(box->OpenI(u"b.meta", false));
  ASSERT_TRUE(meta);
  EXPECT_EQ(ReadRest(*file, 1000), data.substr(0, 1000));
  const size_t handshakes = service_->Log(RequestType::Handshake).size();
  service_->CutStreamAfter(RequestType::ReadFile, 70000);
  const std::string rest = ReadRest(*file, data.size());
  EXPECT_FALSE(file->HasError()) << Common::ErrorToText(file->PeekError());
  EXPECT_EQ(rest.size(), data.size() - 1000);
  EXPECT_TRUE(rest == data.substr(1000));
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{kReconnectPauseMs});
  // A new client: its own connections.
  EXPECT_GT(service_->Log(RequestType::Handshake).size(), handshakes);
  meta->Seek(100);
  EXPECT_EQ(ReadRest(*meta, 10), data.substr(100, 10));
  EXPECT_FALSE(meta->HasError());

  // A failure that a new connection cannot mend ends the read at once.
  std::unique_ptr<ri_file> second(box->OpenI(u"a.bxa", false));
  ASSERT_TRUE(second);
  service_->FailNext(RequestType::ReadFile, 0x980028);
  EXPECT_EQ(ReadRest(*second, 10), "");
  EXPECT_EQ(second->PeekError().Code(), file_error::kNotFound);
  EXPECT_EQ(g_sleeps.size(), 1u);
}

// A reconnection whose first two handshakes are cut: the service answered a
// handshake before in this run, so the new client takes the ends for cuts,
// not for a gateway that predates the handshake, and every connection that
// carries a request said hello first.
TEST_F(MultiConnectionDirTest, AReconnectionWhoseHandshakesAreCutStillSaysHello) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  const std::string data = Pattern(200000);
  Reading reading = StartReading(data);
  ASSERT_TRUE(reading.file);
  ri_file* const file = reading.file.get();
  service_->CutStreamAfter(RequestType::ReadFile, 70000);
  service_->DropReplyNext(RequestType::Handshake, 2);
  const std::string rest = ReadRest(*file, data.size());
  EXPECT_FALSE(file->HasError()) << Common::ErrorToText(file->PeekError());
  EXPECT_TRUE(rest == data.substr(1000));
  std::set<uint64_t> greeted, used;
  for (const storage_service::LogEntry& e : service_->Log()) {
    if (e.type == RequestType::Connection) continue;
    (e.type == RequestType::Handshake ? greeted : used).insert(e.connection);
  }
  for (const uint64_t connection : used) EXPECT_EQ(greeted.count(connection), 1u) << connection;
}

// A reconnection whose reopening of the file fails with an error that no
// new connection can mend ends the read with that error after one pause;
// the file answers at once from then on.
TEST_F(MultiConnectionDirTest, FailedReopenAfterReconnectionEndsTheRead) {
  const std::string data = Pattern(200000);
  Common::ScopedSleeper sleeper(&RecordSleep);
  Reading reading = StartReading(data);
  ASSERT_TRUE(reading.file);
  ri_file* const file = reading.file.get();
  service_->CutStreamAfter(RequestType::ReadFile, 5000);
  // The reopened file cannot take its lock: refused for good.
  service_->FailNext(RequestType::LockFile, 0x988005);
  EXPECT_LT(ReadRest(*file, data.size()).size(), data.size() - 1000);
  const Common::Error error = file->PeekError();
  EXPECT_TRUE(error.Failed());
  EXPECT_FALSE(IsRetriableError(error)) << Common::ErrorToText(error);
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{kReconnectPauseMs});
  const size_t requests = service_->Log().size();
  EXPECT_EQ(ReadRest(*file, 10), "");
  EXPECT_EQ(service_->Log().size(), requests);
  EXPECT_EQ(g_sleeps.size(), 1u);
}

// Sets the process-wide flag, and clears it again for the tests after it.
TEST_F(MultiConnectionDirTest, CancelFlagStopsReconnection) {
  struct Restore {
    ~Restore() { ClearReconnectionCancelForTests(); }
  } restore;
  const std::string data = Pattern(200000);
  StorageSession user = Connect(pki_->files().user);
  std::unique_ptr<rio_dir> box = BoxWithFile(user, data);
  ASSERT_TRUE(box);
  Common::ScopedSleeper sleeper(&RecordSleep);
  std::unique_ptr<ri_file> file(box->OpenI(u"a.bxa", false));
  ASSERT_TRUE(file);

  CancelReconnection();
  EXPECT_TRUE(ReconnectionCanceled());
  service_->CutStreamAfter(RequestType::ReadFile, 70000);
  ReadRest(*file, data.size());
  EXPECT_TRUE(file->HasError());
  EXPECT_TRUE(g_sleeps.empty());
  // The operator is told, as after an interrupted upload, that the
  // operation was canceled.
  const Common::Error error = file->TakeError();
  EXPECT_FALSE(error.FindCode(file_error::kCanceled).Empty()) << Common::ErrorToText(error);
  EXPECT_EQ(ErrorToUserMessage(error), "The operation was canceled.");
}

// Failures that no later attempt can mend end at the first connection, each
// with its own message: the server's certificate for another host, from an
// authority the tool does not trust, or expired, and a service that speaks
// only a TLS version the tool does not.
TEST_F(MultiConnectionDirTest, FinalTlsFailuresAreNotRetried) {
  test_pki::Authority foreign("Foreign Test CA");
  struct Case {
    const char* what;
    test_pki::Credential server;
    int tls_version;
    int32_t code;
  };
  const Case cases[] = {
      {"another host", pki_->ca().IssueServer({"elsewhere.test"}, {}), 0x0303, Cairn::kErrorServerNotVerified},
      {"untrusted authority", foreign.IssueServer({"localhost"}, {"127.0.0.1"}), 0x0303,
       Cairn::kErrorServerNotVerified},
      {"expired", pki_->ca().IssueServer({"localhost"}, {"127.0.0.1"}, test_pki::Validity::Expired()), 0x0303,
       Cairn::kErrorServerNotVerified},
      {"TLS 1.3 only", pki_->ca().IssueServer({"localhost"}, {"127.0.0.1"}), 0x0304, Cairn::kErrorTlsVersionRefused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = pki_->dir() + "/final-tls-" + std::to_string(++n);
    std::ofstream(base + ".pem") << c.server.certPem;
    std::ofstream(base + ".key") << c.server.keyPem;
    storage_service::Options o;
    o.certFile = base + ".pem";
    o.keyFile = base + ".key";
    o.tlsVersion = c.tls_version;
    std::unique_ptr<storage_service::Service> service =
        cairn_tls_test::StartService(*pki_, "final-tls-" + std::to_string(n), o);

    StorageSession session = ConnectWithBundle(pki_->files().user.bundle, service->port());
    std::unique_ptr<rio_dir> box(session.root->OpenDir(u"box/"));
    ASSERT_TRUE(box);
    std::unique_ptr<i_dir::iterator> it(box->GetIterator());
    const Common::Error error = box->TakeError();
    EXPECT_EQ(error.Code(), c.code) << Common::ErrorToText(error);
    EXPECT_FALSE(IsRetriableError(error));
    EXPECT_NE(ErrorToUserMessage(error), "Failed to perform the operation. For the details, check the log files.");
    // Two connections (the second tells such a server from one damaged
    // handshake), no retry (the service logs the refusal on its own thread,
    // maybe after the client has given up).
    auto refusals = [](const std::vector<storage_service::LogEntry>& log) {
      size_t refused = 0;
      for (const storage_service::LogEntry& e : log) {
        if (e.type == RequestType::Connection && e.Field("event") == "tls-failed") ++refused;
      }
      return refused;
    };
    EXPECT_TRUE(service->WaitForLog([&](const auto& log) { return refusals(log) >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(refusals(service->Log()), 2u);
    EXPECT_TRUE(service->Log(RequestType::Handshake).empty());
    service->Stop();
  }
}

TEST(ServerIPs, UnresolvableHostThrows) {
  try {
    ServerIPs("no-such-host.invalid", 443);
    FAIL() << "resolved";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x30067);
  }
  EXPECT_EQ(ServerIPs("127.0.0.1", 443), std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace Backup::Online
