// The upload against the test storage service over loopback TLS, from a
// packed backup written by the independent fixture writer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/sleep.h"
#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_operation.h"
#include "fixtures/prefill_fixture.h"

namespace Backup::Online {
namespace {

namespace fx = prefill_fixture;
using cairn_tls_test::Pki;
using storage_service::RequestType;

constexpr char16_t kTemporary[] = u".pftmp/";
constexpr char16_t kFinal[] = u"box/";
constexpr char16_t kArchive[] = u"arc_D.bxa";
constexpr char16_t kSatellite[] = u"arc_D.bxa.jrnl";

std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

std::shared_ptr<Network::Storage::TaskManager> CleaningTaskManager() {
  return std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class UploadOperationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    ::setenv("SSL_CERT_FILE", pki_->files().caCert.c_str(), 1);
    previous_factory_ = SetStorageTaskManagerFactory(&CleaningTaskManager);
  }
  static void TearDownTestSuite() {
    SetStorageTaskManagerFactory(previous_factory_);
    ::unsetenv("SSL_CERT_FILE");
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    static int n = 0;
    service_ = cairn_tls_test::StartService(*pki_, "upl" + std::to_string(++n));
    char pattern[] = "/tmp/upload_operation_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    stream_.image = fx::PatternBytes(300000, 41);
    stream_.journal = fx::PatternBytes(4321, 42);
    stream_.metadata = {'p', 'f'};
    fx::VolumeSet set;
    set.name = "arc_D.bxa";
    set.volumes = 2;
    fx::WriteVolumeSet(dir_, set, fx::BuildPackedStream(stream_));
    args_.assign(14, "x");
    args_[12] = "--vault";
    args_[13] = dir_;
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);

    std::unique_ptr<Common::MemoryFile> pem(Common::NewMemoryFile());
    const std::string text = cairn_tls_test::ReadText(pki_->files().user.bundle);
    pem->Write(text.data(), text.size());
    pem->Rewind();
    session_ = ConnectRemoteStorage(*pem, "127.0.0.1", service_->port());
    g_sleeps.clear();
  }
  void TearDown() override {
    session_.root.reset();
    service_->Stop();
    std::filesystem::remove_all(dir_);
  }

  rio_dir& Root() { return *session_.root; }

  // Runs the upload; the console lines land in out_, standard error in err_.
  int64_t Run() {
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    testing::internal::CaptureStderr();
    try {
      const int64_t total = RunPrefillUpload(argv_.data(), session_.root.get(), kTemporary, kFinal, *interaction);
      err_ = testing::internal::GetCapturedStderr();
      return total;
    } catch (...) {
      err_ = testing::internal::GetCapturedStderr();
      throw;
    }
  }
  int32_t RunFailing() {
    try {
      Run();
    } catch (const Common::Error& error) {
      message_ = ErrorToUserMessage(error);
      return error.Code();
    }
    ADD_FAILURE() << "the upload succeeded";
    return 0;
  }

  void Put(const std::u16string& path, const std::vector<uint8_t>& data) {
    std::unique_ptr<rio_file> file(Root().CreateIO(path.c_str(), false, nullptr));
    ASSERT_TRUE(file) << Common::ErrorToText(Root().PeekError());
    file->Write(data.data(), data.size());
    file->Flush();
    ASSERT_FALSE(file->HasError()) << Common::ErrorToText(file->PeekError());
  }
  // The remote file's bytes; its open error's code when there is none.
  std::vector<uint8_t> Get(const std::u16string& path, int32_t* error = nullptr) {
    std::unique_ptr<ri_file> file(Root().OpenI(path.c_str(), false));
    const Common::Error open_error = Root().TakeError();
    if (error) *error = open_error.Code();
    if (!file) return {};
    std::vector<uint8_t> data(file->Size() + 1);
    uint64_t count = 0;
    file->Read(data.data(), data.size(), count);
    EXPECT_FALSE(file->HasError()) << Common::ErrorToText(file->PeekError());
    data.resize(count);
    return data;
  }

  void ExpectPublished() {
    EXPECT_EQ(Get(std::u16string(kFinal) + kArchive), stream_.image);
    EXPECT_EQ(Get(std::u16string(kFinal) + kSatellite), stream_.journal);
    int32_t code = 0;
    Get(std::u16string(kTemporary) + kArchive, &code);
    EXPECT_EQ(code, file_error::kNotFound);
  }

  static Pki* pki_;
  static StorageTaskManagerFactory previous_factory_;
  std::unique_ptr<storage_service::Service> service_;
  StorageSession session_;
  std::string dir_;
  fx::PackedStream stream_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::ostringstream out_;
  std::string err_;
  std::string message_;
};

Pki* UploadOperationTest::pki_ = nullptr;
StorageTaskManagerFactory UploadOperationTest::previous_factory_ = nullptr;

TEST_F(UploadOperationTest, FullUploadPublishesThenAgainFindsTheBackup) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  // An empty file of an entry's name in the final folder is no obstacle.
  Put(std::u16string(kFinal) + kSatellite, {});
  EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() + stream_.journal.size()));
  ExpectPublished();
  EXPECT_EQ(err_, "Performing Prefill operations...\n");
  const std::string out = out_.str();
  EXPECT_EQ(Count(out, "will be started from beggining"), 2u) << out;
  EXPECT_EQ(Count(out, "Files moved successfully"), 1u) << out;

  // The published files now stop a new run before anything is written.
  EXPECT_EQ(RunFailing(), kTargetNotClean);
  EXPECT_EQ(message_,
            "The user's account already has backups with the same name as in Prefill. These backups will be "
            "skipped.");
  int32_t code = 0;
  Get(std::u16string(kTemporary) + kSatellite, &code);
  EXPECT_EQ(code, file_error::kNotFound);
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(UploadOperationTest, SkipsCompleteAndResumesPartialTargets) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  Put(std::u16string(kTemporary) + kSatellite, stream_.journal);
  const size_t done = 100000;
  Put(std::u16string(kTemporary) + kArchive, {stream_.image.begin(), stream_.image.begin() + done});
  EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() - done));
  ExpectPublished();
  const std::string out = out_.str();
  EXPECT_EQ(Count(out, "Target file .pftmp/arc_D.bxa.jrnl already uploaded to the storage"), 1u) << out;
  EXPECT_EQ(Count(out, "Existed target file .pftmp/arc_D.bxa validated, will be appended from offset 100000"), 1u)
      << out;
}

TEST_F(UploadOperationTest, TargetsThatStopTheRun) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  {
    SCOPED_TRACE("partial target that differs from the entry");
    std::vector<uint8_t> partial(stream_.image.begin(), stream_.image.begin() + 5000);
    partial[4000] ^= 1;
    Put(std::u16string(kTemporary) + kArchive, partial);
    EXPECT_EQ(RunFailing(), file_error::kAlreadyExists);
    EXPECT_EQ(Count(out_.str(), "Target file .pftmp/arc_D.bxa existed, but inconsistent"), 1u);
    EXPECT_EQ(Get(std::u16string(kTemporary) + kArchive), partial);
  }
  {
    SCOPED_TRACE("non-empty file in the final folder");
    Put(std::u16string(kFinal) + kArchive, {1, 2, 3});
    EXPECT_EQ(RunFailing(), kTargetNotClean);
    EXPECT_EQ(Get(std::u16string(kFinal) + kArchive), (std::vector<uint8_t>{1, 2, 3}));
  }
  // Neither is worth another attempt.
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(Count(err_, "Retrying"), 0u);
}

TEST_F(UploadOperationTest, RetriableFailureStartsAnotherAttempt) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  service_->FailNext(RequestType::RenameFile, static_cast<uint32_t>(file_error::kOpen));
  // The second attempt finds both files complete and writes nothing.
  EXPECT_EQ(Run(), 0);
  ExpectPublished();
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{kUploadRetryPauseMs});
  EXPECT_EQ(err_, "Performing Prefill operations...\n\nRetrying Prefill...\n");
  EXPECT_EQ(Count(out_.str(), "already uploaded to the storage"), 2u);
}

TEST_F(UploadOperationTest, RetriableFailureOfTheLastAttemptEndsTheRun) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  service_->FailNext(RequestType::RenameFile, static_cast<uint32_t>(file_error::kOpen), kUploadAttempts);
  EXPECT_EQ(RunFailing(), file_error::kOpen);
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>(kUploadAttempts - 1, kUploadRetryPauseMs));
  EXPECT_EQ(Count(err_, "\nRetrying Prefill...\n"), static_cast<size_t>(kUploadAttempts - 1));
  int32_t code = 0;
  Get(std::u16string(kFinal) + kArchive, &code);
  EXPECT_EQ(code, file_error::kNotFound);
}

TEST_F(UploadOperationTest, LockedTargetIsWaitedFor) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  std::ostringstream out;
  std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out);
  {
    SCOPED_TRACE("released after three tries");
    service_->FailNext(RequestType::LockFile, storage_service::status::kLockConflict, 3);
    std::unique_ptr<rio_file> file = OpenWaitingForLock(Root(), u".pftmp/a", *interaction);
    EXPECT_TRUE(file);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>(3, kLockWaitPauseMs));
  }
  {
    SCOPED_TRACE("locked for every try");
    g_sleeps.clear();
    out.str("");
    service_->FailNext(RequestType::LockFile, storage_service::status::kLockConflict, kLockWaitTries);
    try {
      OpenWaitingForLock(Root(), u".pftmp/b", *interaction);
      ADD_FAILURE() << "opened";
    } catch (const Common::Error& error) {
      EXPECT_TRUE(error.FindCode(kServiceFileLocked).Failed());
      EXPECT_FALSE(IsRetriableError(error));
    }
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>(kLockWaitTries - 1, kLockWaitPauseMs));
    const std::string text = out.str();
    EXPECT_EQ(Count(text, "File .pftmp/b is locked. Waiting for it to be released"), 1u);
    EXPECT_EQ(Count(text, "attempt(s) left"), static_cast<size_t>(kLockWaitTries - 1));
    EXPECT_EQ(Count(text, "41 attempt(s) left"), 1u);
    EXPECT_EQ(Count(text, "\n1 attempt(s) left"), 1u) << text;
  }
}

}  // namespace
}  // namespace Backup::Online
