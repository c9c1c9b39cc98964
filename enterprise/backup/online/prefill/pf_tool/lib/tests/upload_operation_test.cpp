// The upload against the test storage service over loopback TLS, from a
// packed backup written by the independent fixture writer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/sleep.h"
#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "core/network/socket.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/tests/service_suite.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_operation.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_record.h"
#include "core/file/windows/windows_dir.h"
#include "fixtures/prefill_fixture.h"
#include "testing/support/temp_folder.h"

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

// The console text when each pause began.
const std::ostringstream* g_console = nullptr;
std::vector<std::string> g_console_at_pause;
void RecordConsoleAtPause(uint32_t ms) {
  g_sleeps.push_back(ms);
  g_console_at_pause.push_back(g_console ? g_console->str() : std::string());
}
// The waits on a lock that lapses on the service: at the pause numbered
// g_lapse_at every lock of g_lapsing_service lapses.
storage_service::Service* g_lapsing_service = nullptr;
size_t g_lapse_at = 0;
void SleepWhileLocksLapse(uint32_t ms) {
  g_sleeps.push_back(ms);
  if (g_lapsing_service && g_sleeps.size() == g_lapse_at) g_lapsing_service->ExpireLocks();
}
// Run once at the next pause of a lock wait.
std::function<void()> g_at_lock_wait;
void SleepAtLockWait(uint32_t ms) {
  g_sleeps.push_back(ms);
  if (ms != kLockWaitPauseMs || !g_at_lock_wait) return;
  const std::function<void()> act = std::move(g_at_lock_wait);
  g_at_lock_wait = nullptr;
  act();
}
struct LocksLapseAt {
  LocksLapseAt(storage_service::Service* service, size_t at) {
    g_lapsing_service = service;
    g_lapse_at = at;
  }
  ~LocksLapseAt() { g_lapsing_service = nullptr; }
};


size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The console, with a hook that sees each message before it is shown.
class HookedInteraction : public Interaction {
 public:
  HookedInteraction(std::unique_ptr<Interaction> inner, std::function<void(const std::u16string&)> hook,
                    std::function<void(int64_t)> progress_hook)
      : inner_(std::move(inner)), hook_(std::move(hook)), progress_hook_(std::move(progress_hook)) {}
  void Message(const std::u16string& text) override {
    if (hook_) hook_(text);
    inner_->Message(text);
  }
  void Message(const std::string& utf8_text) override { inner_->Message(utf8_text); }
  void Warning(const std::u16string& text) override { inner_->Warning(text); }
  void Warning(const std::string& utf8_text) override { inner_->Warning(utf8_text); }
  void Progress(const std::u16string& name, int64_t done, int64_t total) override {
    inner_->Progress(name, done, total);
    if (progress_hook_) progress_hook_(done);
  }

 private:
  std::unique_ptr<Interaction> inner_;
  std::function<void(const std::u16string&)> hook_;
  std::function<void(int64_t)> progress_hook_;
};

class UploadOperationTest : public ServiceSuite {
 protected:
  void SetUp() override {
    static int n = 0;
    service_ = cairn_tls_test::StartService(*pki_, "upl" + std::to_string(++n));
    dir_ = temp_.Path();
    ASSERT_FALSE(dir_.empty());
    stream_.image = fx::PatternBytes(300000, 41);
    stream_.journal = fx::PatternBytes(4321, 42);
    stream_.metadata = {'p', 'f'};
    WriteVolumes();
    args_.assign(14, "x");
    args_[12] = "--vault";
    args_[13] = dir_;
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);

    Connect();
    g_sleeps.clear();
  }
  // A new remote root, as a new run of the tool opens it.
  void Connect() {
    session_.root.reset();
    session_ = ConnectWithBundle(pki_->files().user.bundle, service_->port());
  }
  // The box and the temporary folder emptied, locks gone, and a new run's
  // remote root: each case of a table starts as the first run would.
  void StartAfresh() {
    for (const char* folder : {"/%2Epftmp", "/box"}) {
      std::filesystem::remove_all(service_->AccountDir("e:12#alice") + folder);
    }
    service_->ExpireLocks();
    Connect();
  }
  void TearDown() override {
    session_.root.reset();
    service_->Stop();
  }

  rio_dir& Root() { return *session_.root; }

  // Runs the upload; the console lines land in out_, standard error in err_.
  int64_t Run() {
    std::unique_ptr<Interaction> interaction =
        std::make_unique<HookedInteraction>(NewOutputToDisplay(out_), on_message_, on_progress_);
    const AttachedRetryNotices told_retries(session_.notices.get(), *interaction);
    testing::internal::CaptureStderr();
    try {
      const int64_t total =
          RunPrefillUpload(argv_.data(), session_.root.get(), kTemporary, kFinal, *interaction, records_);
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

  // The backup rewritten with an image of this size.
  void WriteBackup(size_t image_size) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
    stream_.image = fx::PatternBytes(image_size, 43);
    WriteVolumes();
  }
  // stream_ as the two volumes of arc_D.bxa in dir_.
  void WriteVolumes() {
    fx::VolumeSet set;
    set.name = "arc_D.bxa";
    set.volumes = 2;
    fx::WriteVolumeSet(dir_, set, fx::BuildPackedStream(stream_));
  }

  // This machine's upload records, in a folder of the test's own.
  std::unique_ptr<UploadRecords> OpenRecords() {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string path = Common::Utf8StringToWide(records_dir_.Path());
    std::unique_ptr<rio_dir> folder(root->OpenDir(path.c_str()));
    EXPECT_TRUE(folder);
    return std::make_unique<UploadRecords>(std::move(folder), u"127.0.0.1 test");
  }
  // The packed stream's SHA-512 field of stream.
  static std::array<uint8_t, 64> DigestOf(const fx::PackedStream& stream) {
    const std::vector<uint8_t> packed = fx::BuildPackedStream(stream);
    std::array<uint8_t, 64> digest{};
    std::copy(packed.end() - 64, packed.end(), digest.begin());
    return digest;
  }
  // The bytes of name the service sent in ReadFile streams.
  uint64_t BytesReadBack(const std::string& name) {
    uint64_t total = 0;
    for (const storage_service::LogEntry& e : service_->Log(RequestType::ReadFile)) {
      if (e.Field("name") == name) total += std::stoull(e.Field("size"));
    }
    return total;
  }

  // The size of a file of the user's account as the service holds it now.
  uintmax_t StoredSize(const std::string& suffix, const std::string& name) {
    std::error_code error;
    const uintmax_t size =
        std::filesystem::file_size(service_->AccountDir("e:12#alice") + "/" + suffix + "/" + name, error);
    return error ? 0 : size;
  }

  void ExpectPublished() {
    EXPECT_EQ(Get(std::u16string(kFinal) + kArchive), stream_.image);
    EXPECT_EQ(Get(std::u16string(kFinal) + kSatellite), stream_.journal);
    int32_t code = 0;
    Get(std::u16string(kTemporary) + kArchive, &code);
    EXPECT_EQ(code, file_error::kNotFound);
  }

  std::unique_ptr<storage_service::Service> service_;
  StorageSession session_;
  test_support::TempFolder temp_{"upload_operation_test"};
  test_support::TempFolder records_dir_{"upload_records_test"};
  UploadRecords* records_ = nullptr;
  std::function<void(const std::u16string&)> on_message_;
  std::function<void(int64_t)> on_progress_;
  std::string dir_;
  fx::PackedStream stream_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::ostringstream out_;
  std::string err_;
  std::string message_;
};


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
            "skipped.\nThe box already holds a file of each name of this backup, \"box/arc_D.bxa.jrnl\" among "
            "them.");
  int32_t code = 0;
  Get(std::u16string(kTemporary) + kSatellite, &code);
  EXPECT_EQ(code, file_error::kNotFound);
  EXPECT_TRUE(g_sleeps.empty());
}

// A large archive goes up in streams that are each committed once the
// append file's window is full, on aligned offsets of the file; a stream cut
// in the middle is reopened where the service stands and the rest is sent
// again from the window.
TEST_F(UploadOperationTest, LargeArchiveIsCommittedWindowByWindowAndACutStreamIsResent) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  // With this machine's records, as every run keeps them: recording flushes
  // too, and those commits must keep the alignment as well.
  std::unique_ptr<UploadRecords> records = OpenRecords();
  records_ = records.get();
  WriteBackup(40 << 20);
  service_->CutStreamAfter(RequestType::AppendFile, 5 << 20);
  EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() + stream_.journal.size()));
  ExpectPublished();

  const uint64_t window = StorageConnectionSettings().appendBufferLimit;
  std::vector<uint64_t> starts;
  size_t creates = 0;
  for (const storage_service::LogEntry& e : service_->Log()) {
    if (e.Field("name") != "arc_D.bxa") continue;
    if (e.type == RequestType::ReplaceFile) ++creates;
    if (e.type == RequestType::AppendFile) starts.push_back(std::stoull(e.Field("reply.startOffset")));
  }
  EXPECT_EQ(creates, 1u);
  // 40 MiB in windows of the tool's size, the first created, one of the
  // others cut and reopened.
  ASSERT_GE(starts.size(), (stream_.image.size() + window - 1) / window);
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i]);
    const uint64_t previous = i == 0 ? 0 : starts[i - 1];
    EXPECT_GT(starts[i], previous);
    EXPECT_LE(starts[i] - previous, window);
    // Commits end on the service's sample alignment; the stream reopened
    // after the cut (the second) starts wherever the cut left the file.
    if (i != 1) {
      EXPECT_EQ(starts[i] % 0x3C000, 0u);
    }
  }
  records_ = nullptr;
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

// A failed attempt is told before the pause that follows it, as the wait
// for a lock is: why the attempt failed, that the upload is tried again and
// when, and how many attempts are left.
TEST_F(UploadOperationTest, AFailedAttemptIsToldBeforeThePause) {
  g_console = &out_;
  g_console_at_pause.clear();
  Common::ScopedSleeper sleeper(&RecordConsoleAtPause);
  service_->FailNext(RequestType::RenameFile, static_cast<uint32_t>(file_error::kOpen));
  EXPECT_EQ(Run(), 0);
  g_console = nullptr;
  ExpectPublished();
  ASSERT_EQ(g_console_at_pause.size(), 1u);
  const std::string& told = g_console_at_pause[0];
  EXPECT_EQ(Count(told, "The upload attempt failed (Error occurred while opening the file, 0x40007). Trying again "
                        "in 10 minutes ["),
            1u)
      << told;
  EXPECT_EQ(Count(told, "\n19 attempt(s) left ["), 1u) << told;
}

// A request the storage client repeats on its own is told while the
// attempt still waits for it, with why, once for the stretch of retries
// rather than at each; the attempt that fails after them is told as well.
TEST_F(UploadOperationTest, RequestsTheClientRepeatsAreToldBeforeTheAttemptEnds) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Connect();
  g_console = &out_;
  g_console_at_pause.clear();
  QuickRetryTaskManager::retries = 0;
  Common::ScopedSleeper sleeper(&RecordConsoleAtPause);
  const int tries = static_cast<int>(StorageConnectionSettings().maxRetries) + 1;
  service_->FailNext(RequestType::GetFileInfo, 0x9800E0, tries);
  try {
    Run();
  } catch (const Common::Error& error) {
    ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
  }
  g_console = nullptr;
  ExpectPublished();
  ASSERT_EQ(g_console_at_pause.size(), 1u);
  const std::string& told = g_console_at_pause[0];
  const std::string notice = "A request to the service failed (error 0x9800E0). The tool tries again every 10 seconds [";
  EXPECT_EQ(Count(told, notice), 1u) << told;
  EXPECT_LT(told.find(notice), told.find("The upload attempt failed")) << told;
  EXPECT_EQ(QuickRetryTaskManager::retries.load(), tries - 1);
  EXPECT_EQ(Count(out_.str(), notice), 1u) << out_.str();
}

// Requests of the data phase the storage client repeats for every one of its
// tries: the first retry is told with its cause at once. A hello the service
// keeps ending ends the attempt, whose pause is announced; a status the
// upload's attempts do not repeat (the disk-failure status of an append, a
// lock or a replace) ends the run with a line naming it, not only the
// generic text.
TEST_F(UploadOperationTest, RequestsRepeatedForEveryTryAreToldAndTheirEndNamed) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  // Past the first commit, so that the archive's data goes on in an append.
  stream_.image = fx::PatternBytes(StorageConnectionSettings().appendBufferLimit + 300000, 43);
  WriteVolumes();
  const int tries = static_cast<int>(StorageConnectionSettings().maxRetries) + 1;
  const std::string disk_failure =
      "A request to the service failed (error 0x98001E). The tool tries again every 10 seconds [";
  struct Case {
    const char* name;
    std::function<void(storage_service::Service&)> fault;
    std::string notice;  // the retry notice told first
    bool ends_run;       // else the attempt pause follows and the upload completes
  };
  const Case cases[] = {
      {"append", [&](storage_service::Service& s) { s.FailNext(RequestType::AppendFile, 0x98001E, tries); },
       disk_failure, true},
      {"lock", [&](storage_service::Service& s) { s.FailNext(RequestType::LockFile, 0x98001E, tries); },
       disk_failure, true},
      {"replace", [&](storage_service::Service& s) { s.FailNext(RequestType::ReplaceFile, 0x98001E, tries); },
       disk_failure, true},
      // The first hello answered, every later one ended for all tries.
      {"hello", [&](storage_service::Service& s) { s.DropReplyNext(RequestType::Handshake, 4 * tries, 1); },
       "A request to the service failed (", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    out_.str("");
    message_.clear();
    g_sleeps.clear();
    g_console = &out_;
    g_console_at_pause.clear();
    QuickRetryTaskManager::retries = 0;
    Common::ScopedSleeper sleeper(&RecordConsoleAtPause);
    c.fault(*service_);
    if (c.ends_run) {
      EXPECT_EQ(RunFailing(), 0x98001E);
    } else {
      try {
        Run();
      } catch (const Common::Error& error) {
        ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
      }
    }
    g_console = nullptr;
    const std::string text = out_.str();
    EXPECT_GE(QuickRetryTaskManager::retries.load(), tries - 1);
    EXPECT_EQ(Count(text, c.notice), 1u) << text;
    if (c.ends_run) {
      EXPECT_TRUE(g_console_at_pause.empty()) << text;
      EXPECT_EQ(Count(message_, "Failed to perform the operation. For the details, check the log files.\n"
                                "The service answered the request with a failure (error 0x98001E)."),
                1u)
          << message_;
      continue;
    }
    ExpectPublished();
    // The first pause follows the first attempt.
    ASSERT_FALSE(g_console_at_pause.empty()) << text;
    const std::string& told = g_console_at_pause[0];
    EXPECT_EQ(Count(told, c.notice), 1u) << told;
    EXPECT_LT(told.find(c.notice), told.find("The upload attempt failed (")) << told;
    EXPECT_EQ(Count(told, "Trying again in 10 minutes ["), 1u) << told;
  }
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
      EXPECT_TRUE(error.FindCode(Cairn::kServerFileLocked).Failed());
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

// An interrupt while the service still takes in data of the archive: once
// the stop flag is set nothing new reaches the service (no reconnection, no
// resend, no new request), so the partial file holds only bytes of the one
// stream, and a rerun resumes it and publishes exactly the source.
TEST_F(UploadOperationTest, InterruptSendsNothingNewAndTheRerunPublishesTheSource) {
  struct Restore {
    ~Restore() { ClearReconnectionCancelForTests(); }
  } restore;
  WriteBackup(16 << 20);
  service_->SlowUploadIntake(RequestType::ReplaceFile, 64 << 10, std::chrono::milliseconds(1), -1);

  int32_t code = 0;
  std::thread upload([&] { code = RunFailing(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (StoredSize("%2Epftmp", "arc_D.bxa") < (256u << 10) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // What the console control handler does, without its pause.
  const size_t before = service_->Log().size();
  CancelReconnection();
  Network::InterruptAllSockets();
  upload.join();
  EXPECT_EQ(code, file_error::kCanceled);
  EXPECT_EQ(message_, "The operation was canceled.");

  // The old stream ends on the service with what it had taken.
  EXPECT_TRUE(service_->WaitForLog(
      [](const std::vector<storage_service::LogEntry>& log) {
        for (const auto& e : log) {
          if (e.type == RequestType::ReplaceFile && e.Field("name") == "arc_D.bxa") return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  const std::vector<storage_service::LogEntry> log = service_->Log();
  size_t streams = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const storage_service::LogEntry& e = log[i];
    if (e.Field("name") == "arc_D.bxa" && (e.type == RequestType::ReplaceFile || e.type == RequestType::AppendFile))
      ++streams;
    // No connection was made after the stop.
    if (i >= before) {
      EXPECT_FALSE(e.type == RequestType::Connection && e.Field("event") == "accepted") << e.ToString();
    }
  }
  EXPECT_EQ(streams, 1u);
  const uintmax_t landed = StoredSize("%2Epftmp", "arc_D.bxa");
  EXPECT_LT(landed, stream_.image.size());

  // The rerun (a new run: new connections) resumes from what landed and
  // publishes the source.
  ClearReconnectionCancelForTests();
  service_->ClearFaults();
  Connect();
  // The stop left the archive's lock on the service; it lapses during the
  // rerun's first wait.
  LocksLapseAt lapse(service_.get(), 1);
  Common::ScopedSleeper sleeper(&SleepWhileLocksLapse);
  out_.str("");
  EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() - landed));
  ExpectPublished();
}

// An unlock that fails leaves the lock on the service: the rename of that
// file waits for it to lapse, as an upload target waits, and the publish
// completes.

TEST_F(UploadOperationTest, ALockLeftByAFailedUnlockIsWaitedOutAtPublishing) {
  // A refusal the client does not retry.
  service_->FailNext(RequestType::UnlockFile, 0x988005);
  LocksLapseAt lapse(service_.get(), 2);
  Common::ScopedSleeper sleeper(&SleepWhileLocksLapse);
  EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() + stream_.journal.size()));
  ExpectPublished();
  EXPECT_EQ(Count(out_.str(), "File .pftmp/arc_D.bxa.jrnl is locked. Waiting for it to be released"), 1u)
      << out_.str();
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>(2, kLockWaitPauseMs));
}

// A run that stopped between its renames left the archive published and its
// satellite in the temporary folder: the rerun finishes the publish. A
// different backup of the same name still stops the run.
TEST_F(UploadOperationTest, AnUnfinishedPublishIsFinished) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  ASSERT_EQ(Run(), static_cast<int64_t>(stream_.image.size() + stream_.journal.size()));
  Root().Rename((std::u16string(kFinal) + kSatellite).c_str(), (std::u16string(kTemporary) + kSatellite).c_str());
  ASSERT_FALSE(Root().TakeError().Failed());
  out_.str("");
  EXPECT_EQ(Run(), 0);
  ExpectPublished();
  EXPECT_EQ(Count(out_.str(), "Files moved successfully"), 1u);

  // Same names and sizes, other bytes at the end: someone else's backup,
  // met by a new run.
  service_->ExpireLocks();
  Connect();
  Root().Rename((std::u16string(kFinal) + kSatellite).c_str(), (std::u16string(kTemporary) + kSatellite).c_str());
  ASSERT_FALSE(Root().TakeError().Failed()) << Common::ErrorToText(Root().PeekError());
  Root().Remove((std::u16string(kFinal) + kArchive).c_str());
  std::vector<uint8_t> other = stream_.image;
  other.back() ^= 1;
  Put(std::u16string(kFinal) + kArchive, other);
  EXPECT_EQ(RunFailing(), kTargetNotClean);
  EXPECT_EQ(Get(std::u16string(kFinal) + kArchive), other);
  EXPECT_TRUE(g_sleeps.empty());
}

// The service does a rename but its reply is lost; the resent rename finds
// no source. The entry published in the final folder counts as done, also
// for the last rename, and also when every resend's reply is lost too and
// a new attempt of the run finds the whole backup published.
TEST_F(UploadOperationTest, ARenameWhoseReplyWasLostCountsAsDone) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  const struct {
    const char* what;
    int dropped;
    int after;
    size_t attempt_pauses;  // the second attempt uploads nothing
  } cases[] = {
      {"the first rename", 1, 0, 0},
      {"the last rename", 1, 1, 0},
      {"the last rename and every resend", static_cast<int>(StorageConnectionSettings().maxRetries) + 1, 1, 1},
  };
  const int64_t total = static_cast<int64_t>(stream_.image.size() + stream_.journal.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is a new run of the tool.
    service_->ExpireLocks();
    Connect();
    Common::ScopedSleeper sleeper(&RecordSleep);
    g_sleeps.clear();
    QuickRetryTaskManager::retries = 0;
    service_->ClearLog();
    service_->DropReplyNext(RequestType::RenameFile, c.dropped, c.after);
    out_.str("");
    try {
      EXPECT_EQ(Run(), c.attempt_pauses == 0 ? total : 0);
    } catch (const Common::Error& error) {
      ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
    }
    ExpectPublished();
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>(c.attempt_pauses, kUploadRetryPauseMs));
    EXPECT_GE(QuickRetryTaskManager::retries.load(), 1);
    const auto renames = service_->Log(RequestType::RenameFile);
    EXPECT_EQ(std::count_if(renames.begin(), renames.end(), [](const auto& e) { return e.outcome == "dropped"; }),
              c.dropped);
    // The published backup is emptied for the next case.
    service_->ClearFaults();
    for (const char* name : {"arc_D.bxa", "arc_D.bxa.jrnl"}) {
      ASSERT_TRUE(std::filesystem::remove(service_->AccountDir("e:12#alice") + "/box/" + name)) << name;
    }
  }
}

// A service that breaks the protocol on every request: each request is
// retried by the storage client, then the run's attempts end after a
// violation in three attempts in a row.
TEST_F(UploadOperationTest, TheSameProtocolViolationInEveryAttemptEndsTheRun) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Connect();
  Common::ScopedSleeper sleeper(&RecordSleep);
  service_->WrongInvokeIdNext(RequestType::GetFileInfo, -1);
  EXPECT_NE(RunFailing(), 0);
  EXPECT_EQ(message_,
            "The service broke the protocol 3 times in a row in the attempts of the upload (Unexpected invoke id), "
            "so the upload cannot go on.");
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>(kProtocolViolationRepeats - 1, kUploadRetryPauseMs));
  service_->ClearFaults();
}

// Only "not found" makes a name of the final folder free: any other failure
// of the lookup ends the attempt before anything is written.
TEST_F(UploadOperationTest, AFailedLookupInTheFinalFolderIsRaised) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  service_->FailNext(RequestType::GetFileInfo, 0x988005);
  const int32_t code = RunFailing();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, kTargetNotClean);
  int32_t missing = 0;
  Get(std::u16string(kTemporary) + kSatellite, &missing);
  EXPECT_EQ(missing, file_error::kNotFound);
}

// Local sources cannot mend between attempts: they are checked once before
// the first attempt, and a fault there ends the run at once, before anything
// goes to the service.
TEST_F(UploadOperationTest, LocalSourceFaultsEndTheRunAtOnce) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  fx::VolumeSet set;
  set.name = "arc_D.bxa";
  set.volumes = 2;
  const std::string first = dir_ + "/" + fx::VolumeName(set, 1);
  const std::string second = dir_ + "/" + fx::VolumeName(set, 2);
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string message;  // checked when given
  };
  const std::string saved = dir_ + ".saved";
  const Case cases[] = {
      {"missing folder", [&] { args_[13] = dir_ + "/missing"; }, [&] { args_[13] = dir_; },
       "The folder \"" + dir_ + "/missing\" given with --vault does not exist."},
      {"missing volume", [&] { std::filesystem::rename(first, saved); },
       [&] { std::filesystem::rename(saved, first); }},
      // Opening a FIFO would wait for a writer for ever.
      {"FIFO in place of a volume",
       [&] {
         std::filesystem::rename(first, saved);
         ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
       },
       [&] {
         std::filesystem::remove(first);
         std::filesystem::rename(saved, first);
       }},
      {"folder in place of a volume",
       [&] {
         std::filesystem::rename(second, saved);
         std::filesystem::create_directory(second);
       },
       [&] {
         std::filesystem::remove(second);
         std::filesystem::rename(saved, second);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    argv_.clear();
    c.damage();
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    service_->ClearLog();
    EXPECT_NE(RunFailing(), 0);
    if (!c.message.empty()) {
      EXPECT_EQ(message_, c.message);
    }
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(Count(err_, "Retrying"), 0u);
    EXPECT_TRUE(service_->Log(RequestType::GetFileInfo).empty());
    c.repair();
  }
  argv_.clear();
  for (std::string& arg : args_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() + stream_.journal.size()));
}

// Files of another backup of the same names and sizes, left in the temporary
// folder by an upload that stopped: their bytes are not this backup's, so
// they are neither skipped as uploaded nor published; the run stops naming
// the file.
TEST_F(UploadOperationTest, AnotherBackupsFilesOfTheSameSizesAreNotTakenAsThisBackups) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const std::u16string temporary(kTemporary);
  const std::u16string final(kFinal);
  const auto other = [](std::vector<uint8_t> bytes, bool at_start) {
    bytes[at_start ? 0 : bytes.size() - 1] ^= 0x5A;
    return bytes;
  };
  // The satellite comes first: where the archive is left, the satellite
  // left beside it is this backup's, so that the archive is looked at.
  const struct {
    const char* what;
    bool archive_left;    // the other backup's archive is in the temporary folder
    bool ours_published;  // this backup's archive is already published
    bool at_start;        // where the other backup's bytes differ
    int32_t code;
    const char* line;
  } cases[] = {
      {"satellite left, differs at its end", false, false, false, file_error::kAlreadyExists,
       "Target file .pftmp/arc_D.bxa.jrnl existed, but inconsistent"},
      {"both left, differ at their start", true, false, true, file_error::kAlreadyExists,
       "Target file .pftmp/arc_D.bxa existed, but inconsistent"},
      {"both left, differ at their end", true, false, false, file_error::kAlreadyExists,
       "Target file .pftmp/arc_D.bxa existed, but inconsistent"},
      // The published archive is this backup's: the box is completed, and
      // the temporary folder's satellite is named as the other's.
      {"satellite left beside this backup's published archive", false, true, false, file_error::kAlreadyExists,
       "Target file .pftmp/arc_D.bxa.jrnl existed, but inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    const std::vector<uint8_t> satellite = c.archive_left ? stream_.journal : other(stream_.journal, c.at_start);
    Put(temporary + kSatellite, satellite);
    if (c.archive_left) Put(temporary + kArchive, other(stream_.image, c.at_start));
    if (c.ours_published) Put(final + kArchive, stream_.image);
    out_.str("");
    EXPECT_EQ(RunFailing(), c.code);
    EXPECT_EQ(Count(out_.str(), "existed, but inconsistent"), c.line[0] ? 1u : 0u) << out_.str();
    if (c.line[0]) {
      EXPECT_EQ(Count(out_.str(), c.line), 1u) << out_.str();
    }
    EXPECT_EQ(Count(out_.str(), c.archive_left ? "Target file .pftmp/arc_D.bxa already uploaded"
                                               : "Target file .pftmp/arc_D.bxa.jrnl already uploaded"),
              0u)
        << out_.str();
    int32_t missing = 0;
    Get(final + kSatellite, &missing);
    EXPECT_EQ(missing, file_error::kNotFound);
    if (!c.ours_published) {
      Get(final + kArchive, &missing);
      EXPECT_EQ(missing, file_error::kNotFound);
    }
    EXPECT_EQ(Get(temporary + kSatellite), satellite);
  }
  EXPECT_TRUE(g_sleeps.empty());
}

// A partial file of the temporary folder whose size the service gives as the
// whole entry's: its bytes show the lie, and the run stops naming the file
// instead of publishing the part.
TEST_F(UploadOperationTest, APartialFileWhoseSizeTheServiceOverstatesIsNotPublished) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const size_t landed = 100000;
  Put(std::u16string(kTemporary) + kSatellite, stream_.journal);
  Put(std::u16string(kTemporary) + kArchive, {stream_.image.begin(), stream_.image.begin() + landed});
  storage_service::FileLie lie;
  lie.size = stream_.image.size();
  service_->LieAbout("arc_D.bxa", lie);
  EXPECT_NE(RunFailing(), 0);
  EXPECT_EQ(message_, "The service gives \".pftmp/arc_D.bxa\" a size of " + std::to_string(stream_.image.size()) +
                          " bytes, but it holds no data at byte " + std::to_string(landed) +
                          ", so the file cannot be taken as this backup's.");
  service_->ClearFaults();
  int32_t missing = 0;
  Get(std::u16string(kFinal) + kArchive, &missing);
  EXPECT_EQ(missing, file_error::kNotFound);
  EXPECT_EQ(StoredSize("%2Epftmp", "arc_D.bxa"), landed);
  EXPECT_TRUE(g_sleeps.empty());
}

// The service carries out a request but its reply is lost; the storage
// client resends it on a new connection. Each such request of the upload
// leaves the run to complete: a delete resent of an empty file in the way
// finds "no such file", which leaves the name free.
TEST_F(UploadOperationTest, ARequestWhoseReplyWasLostLeavesTheUploadToComplete) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  const struct {
    const char* what;
    RequestType type;
    int after;
    bool empty_satellite;  // created empty: its commit opens it with CREATE and TRUNCATE
  } cases[] = {
      {"delete of an empty file in the way", RequestType::DeleteFile, 0, false},
      {"lookup", RequestType::GetFileInfo, 0, false},
      {"size", RequestType::GetFileSize, 0, false},
      {"first lock", RequestType::LockFile, 0, false},
      {"a later lock", RequestType::LockFile, 2, false},
      {"first unlock", RequestType::UnlockFile, 0, false},
      {"the last unlock", RequestType::UnlockFile, 1, false},
      {"rename", RequestType::RenameFile, 0, false},
      {"create of an empty file", RequestType::ExtendedOpenCreate, 0, true},
  };
  const std::vector<uint8_t> journal = stream_.journal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stream_.journal = c.empty_satellite ? std::vector<uint8_t>() : journal;
    WriteBackup(stream_.image.size());
    const int64_t total = static_cast<int64_t>(stream_.image.size() + stream_.journal.size());
    StartAfresh();
    // A lock whose reply was lost is held by no one the client knows: it
    // lapses on the service during the first wait.
    LocksLapseAt lapse(service_.get(), 1);
    Common::ScopedSleeper sleeper(&SleepWhileLocksLapse);
    g_sleeps.clear();
    Put(std::u16string(kFinal) + kSatellite, {});
    service_->ClearLog();
    service_->DropReplyNext(c.type, 1, c.after);
    out_.str("");
    try {
      EXPECT_EQ(Run(), total);
    } catch (const Common::Error& error) {
      ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
    }
    ExpectPublished();
    const auto log = service_->Log(c.type);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& e) { return e.outcome == "dropped"; }), 1);
    EXPECT_LE(g_sleeps.size(), 1u);
    service_->ClearFaults();
  }
}

// A refusal or a contradiction of the service during the upload is named in
// the run's last message: a start offset of an append that the file's own
// state contradicts gives both numbers; where the fixed text speaks of the
// local side, a second line names the service's refusal.
TEST_F(UploadOperationTest, WhatTheServiceRefusedOrContradictedIsNamed) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const size_t landed = 100000;
  const struct {
    const char* what;
    std::function<void()> fault;
    std::string message;  // the start of the message
    std::string also{};   // and further on in it
  } cases[] = {
      {"append offset below what was confirmed",
       [&] {
         storage_service::FileLie lie;
         lie.startOffset = 50000;
         service_->LieAbout("arc_D.bxa", lie);
       },
       "The service answered that \".pftmp/arc_D.bxa\" holds 50000 bytes, fewer than the 100000 bytes it had "
       "already confirmed, so the upload of the file cannot go on."},
      {"append offset beyond what was written",
       [&] {
         storage_service::FileLie lie;
         lie.startOffset = uint64_t{1} << 40;
         service_->LieAbout("arc_D.bxa", lie);
       },
       "The service answered that \".pftmp/arc_D.bxa\" holds 1099511627776 bytes, more than the ",
       " bytes written to it, so the upload of the file cannot go on."},
      {"quota",
       [&] {
         storage_service::QuotaLimits limits;
         limits.hard = stream_.journal.size() + landed + 1000;
         service_->SetQuota("e:12#alice", limits);
       },
       "Not enough disk space for Haulback.\nThe service refused the data: the account's storage quota is "
       "exceeded (0x98005D)."},
      {"request not supported",
       [&] { service_->FailNext(RequestType::GetFileInfo, 0x980004); },
       "This is not an prefill backup. An prefill backup must be created with the Prefill option enabled.\nThe "
       "service answered that it does not support the request (0x980004)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    Put(std::u16string(kTemporary) + kArchive, {stream_.image.begin(), stream_.image.begin() + landed});
    c.fault();
    EXPECT_NE(RunFailing(), 0);
    EXPECT_EQ(message_.substr(0, c.message.size()), c.message);
    if (!c.also.empty()) {
      EXPECT_NE(message_.find(c.also), std::string::npos) << message_;
    }
    service_->ClearFaults();
    service_->SetQuota("e:12#alice", storage_service::QuotaLimits());
    int32_t missing = 0;
    Get(std::u16string(kFinal) + kArchive, &missing);
    EXPECT_EQ(missing, file_error::kNotFound);
  }
  EXPECT_TRUE(g_sleeps.empty());
}

// Backups of one drive bear the same names, and images of one partition
// often the same sizes. Another backup's files that differ from this one's
// only between their first and last MiB are neither resumed, skipped as
// uploaded nor taken as published, whether or not this machine holds the
// other backup's records; the other backup itself, rerun, still resumes
// reading back no more than before.
TEST_F(UploadOperationTest, AnotherBackupDifferingOnlyInTheMiddleIsNotTakenAsThisOnes) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const std::u16string temporary(kTemporary);
  const std::u16string final(kFinal);
  constexpr size_t kMiB = 1 << 20;
  fx::PackedStream a = stream_;
  a.image = fx::PatternBytes(8 * kMiB, 51);
  a.journal = fx::PatternBytes(3 * kMiB, 52);
  fx::PackedStream b = a;
  for (size_t i = 3 * kMiB; i < 4 * kMiB; i += 4096) b.image[i] ^= 0x5A;
  // B with A's satellite: the two differ only in their image.
  const fx::PackedStream b_same_journal = b;
  for (size_t i = kMiB; i < 2 * kMiB; i += 4096) b.journal[i] ^= 0x5A;
  const auto use = [&](const fx::PackedStream& stream) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
    stream_ = stream;
    WriteVolumes();
  };

  const struct {
    const char* what;
    size_t archive_landed;     // A's archive in the temporary folder, this much of it
    bool satellite_left;       // A's whole satellite in the temporary folder
    bool archive_published;    // A's archive in the final folder
    const fx::PackedStream* other;
    int32_t code;
    std::string message;
  } cases[] = {
      // The satellite goes first: A's is whole when A is killed in its archive.
      {"(a) A killed at 6 MiB of its archive", 6 * kMiB, true, false, &b_same_journal, file_error::kAlreadyExists,
       "The service already holds \".pftmp/arc_D.bxa\" (6291456 bytes) with bytes other than this backup's, "
       "and no record of this machine shows this tool began that file for this backup, so this backup cannot "
       "be uploaded: remove the file from the box and run the upload again."},
      {"(b) A's whole satellite left", 0, true, false, &b, file_error::kAlreadyExists,
       "The service already holds \".pftmp/arc_D.bxa.jrnl\" (3145728 bytes) with bytes other than this "
       "backup's, and no record of this machine shows this tool began that file for this backup, so this "
       "backup cannot be uploaded: remove the file from the box and run the upload again."},
      {"(c) A's archive published, its satellite not", 0, true, true, &b, kTargetNotClean,
       "The user's account already has backups with the same name as in Prefill. These backups will be "
       "skipped.\n\"box/arc_D.bxa\" (8388608 bytes) is in the box, and it is not this backup's file."},
  };
  std::unique_ptr<UploadRecords> records = OpenRecords();
  for (const auto& c : cases) {
    for (const bool with_records : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (with_records ? ", A's records on this machine" : ", no records"));
      StartAfresh();
      for (const auto& entry : std::filesystem::directory_iterator(records_dir_.Path())) {
        std::filesystem::remove(entry.path());
      }
      records_ = with_records ? records.get() : nullptr;
      const std::array<uint8_t, 64> a_digest = DigestOf(a);
      if (c.archive_landed != 0) {
        Put(temporary + kArchive, {a.image.begin(), a.image.begin() + c.archive_landed});
        records->Write(temporary + kArchive, {kArchive, a.image.size(), a_digest}, c.archive_landed);
      }
      if (c.satellite_left) {
        Put(temporary + kSatellite, a.journal);
        records->Write(temporary + kSatellite, {kSatellite, a.journal.size(), a_digest}, a.journal.size());
      }
      if (c.archive_published) {
        Put(final + kArchive, a.image);
        records->Write(final + kArchive, {kArchive, a.image.size(), a_digest}, a.image.size());
      }
      if (!with_records) {
        for (const auto& entry : std::filesystem::directory_iterator(records_dir_.Path())) {
          std::filesystem::remove(entry.path());
        }
      }

      use(*c.other);
      out_.str("");
      EXPECT_EQ(RunFailing(), c.code);
      EXPECT_EQ(message_, c.message);
      // Nothing of B's was published, and A's files are as A left them.
      int32_t missing = 0;
      Get(final + kSatellite, &missing);
      EXPECT_EQ(missing, file_error::kNotFound);
      if (c.archive_landed != 0) {
        EXPECT_EQ(Get(temporary + kArchive),
                  std::vector<uint8_t>(a.image.begin(), a.image.begin() + c.archive_landed));
      }
      if (c.satellite_left) {
        EXPECT_EQ(Get(temporary + kSatellite), a.journal);
      }
      if (c.archive_published) {
        EXPECT_EQ(Get(final + kArchive), a.image);
      } else {
        Get(final + kArchive, &missing);
        EXPECT_EQ(missing, file_error::kNotFound);
      }

      // A's own rerun completes; with its record it reads back of its
      // partial archive only the first and last MiB, without it every byte.
      use(a);
      service_->ExpireLocks();
      Connect();
      service_->ClearLog();
      out_.str("");
      try {
        Run();
      } catch (const Common::Error& error) {
        ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
      }
      if (c.archive_landed != 0) {
        EXPECT_EQ(BytesReadBack("arc_D.bxa"), with_records ? 2 * kMiB : c.archive_landed);
      }
      ExpectPublished();
    }
  }
  records_ = nullptr;
  EXPECT_TRUE(g_sleeps.empty());
}

// A connection cut inside the read-back of a partial file is resent from the
// first byte not yet received, as a write is: the attempt goes on, without
// the pause of a new attempt.
TEST_F(UploadOperationTest, ACutDuringTheReadBackIsResent) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Common::ScopedSleeper sleeper(&RecordSleep);
  constexpr size_t kMiB = 1 << 20;
  WriteBackup(4 * kMiB);
  const size_t landed = 3 * kMiB;
  const struct {
    const char* what;
    uint64_t after;  // data bytes of a read stream before the cut
    int streams;     // read streams the knob takes, whether or not they reach the cut
    int cuts;        // of them cut: a resumed stream shorter than after is not
  } cases[] = {
      {"inside the first MiB", 300000, 1, 1},
      {"three streams in a row, the last before any byte", 0, 3, 3},
      // Each MiB's stream is cut, its resumption runs whole.
      {"inside every MiB compared", 700000, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    g_sleeps.clear();
    Put(std::u16string(kTemporary) + kArchive, {stream_.image.begin(), stream_.image.begin() + landed});
    service_->ClearLog();
    service_->CutStreamAfter(RequestType::ReadFile, c.after, c.streams);
    out_.str("");
    try {
      EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() - landed + stream_.journal.size()));
    } catch (const Common::Error& error) {
      ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
    }
    ExpectPublished();
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(Count(err_, "Retrying"), 0u);
    const auto reads = service_->Log(RequestType::ReadFile);
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const auto& e) { return e.outcome == "cut"; }),
              c.cuts);
    service_->ClearFaults();
  }
}

// Protocol violations that each come after some bytes of the read-back are
// not "in a row": every try moved the comparison on, so it completes.
TEST_F(UploadOperationTest, ViolationsThatEachBringBytesDoNotEndTheReadBack) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Common::ScopedSleeper sleeper(&RecordSleep);
  constexpr size_t kMiB = 1 << 20;
  WriteBackup(4 * kMiB);
  const size_t landed = 3 * kMiB;
  Put(std::u16string(kTemporary) + kArchive, {stream_.image.begin(), stream_.image.begin() + landed});
  service_->ClearLog();
  service_->OversizeSampleNext(5, 128 * 1024);
  try {
    EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() - landed + stream_.journal.size()));
  } catch (const Common::Error& error) {
    ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
  }
  ExpectPublished();
  const auto reads = service_->Log(RequestType::ReadFile);
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const auto& e) { return e.fields.count("fault.oversize") != 0; }),
            5);
  service_->ClearFaults();
}

// An upload that loses to another upload of the same names into the same
// box at once: the other publishes first, between this one's last check and
// its rename, or moves the file away. The run ends naming the file and the
// cause, not with the generic line.
TEST_F(UploadOperationTest, AnUploadThatLosesThePublishNamesTheFileAndTheCause) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const std::string account = service_->AccountDir("e:12#alice");
  const struct {
    const char* what;
    std::function<void()> other;
    std::string message;
    size_t archive_uploads;  // a file moved away is sent again, a bounded number of times
  } cases[] = {
      {"the other backup published first",
       [&] {
         std::filesystem::create_directories(account + "/box");
         std::vector<uint8_t> other = stream_.image;
         other[other.size() / 2] ^= 1;
         std::ofstream(account + "/box/arc_D.bxa", std::ios::binary)
             .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
       },
       "\"box/arc_D.bxa\" appeared while this backup was being published (300000 bytes): another upload of a "
       "backup with the same names published it first, so \".pftmp/arc_D.bxa\" was not moved there and this "
       "backup is not published.",
       1},
      {"the other upload moved the file away",
       [&] {
         std::filesystem::create_directories(account + "/elsewhere");
         std::filesystem::rename(account + "/%2Epftmp/arc_D.bxa", account + "/elsewhere/arc_D.bxa");
       },
       "\".pftmp/arc_D.bxa\" was gone when it was to be moved to \"box/arc_D.bxa\": another upload of a backup "
       "with the same names moved it away, so this backup is not published.",
       1 + kSourceGoneResends},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    out_.str("");
    on_message_ = [&](const std::u16string& text) {
      if (Common::WideToUtf8String(text).rfind("Making the Prefill backup available", 0) == 0) c.other();
    };
    EXPECT_NE(RunFailing(), 0);
    on_message_ = nullptr;
    EXPECT_EQ(message_, c.message);
    EXPECT_EQ(Count(out_.str(), "Uploading file arc_D.bxa ["), c.archive_uploads) << out_.str();
    int32_t missing = 0;
    Get(std::u16string(kFinal) + kSatellite, &missing);
    EXPECT_EQ(missing, file_error::kNotFound);
  }
  EXPECT_TRUE(g_sleeps.empty());
}

// Another upload of the same names, through the shared temporary folder:
// the satellite it left complete there is skipped, then that upload
// publishes it into its own box before this one publishes. The satellite is
// sent again and the box gets the whole backup, nothing of it before; a box
// left with this backup's archive alone (a run that lost its satellite so)
// is completed by the rerun, which never calls the archive another's.
TEST_F(UploadOperationTest, AFileAnotherUploadTookFromTheTemporaryFolderIsSentAgain) {
  Common::ScopedSleeper sleeper(&SleepAtLockWait);
  const std::string account = service_->AccountDir("e:12#alice");
  const std::string satellite = Common::WideToUtf8String(kSatellite);
  const int64_t journal = static_cast<int64_t>(stream_.journal.size());
  const int64_t image = static_cast<int64_t>(stream_.image.size());
  const struct {
    const char* what;
    bool box_holds_archive;  // the state a run that lost its satellite left
    int taken;               // publishes the other upload makes first
    bool between;            // it takes the satellite between this one's renames
    int64_t total;
    size_t sent;  // uploads of the satellite
  } cases[] = {
      {"taken once before the publish", false, 1, false, image + journal, 1},
      {"taken before every publish of the run", false, 2, false, image + 2 * journal, 2},
      {"taken between the renames", false, 0, true, image + journal, 1},
      {"the rerun after the archive alone was published", true, 0, false, journal, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    std::filesystem::remove_all(account + "/other");
    // The satellite the other upload left complete, or, for the rerun, no
    // satellite anywhere.
    if (c.box_holds_archive) {
      Put(std::u16string(kFinal) + kArchive, stream_.image);
    } else {
      Put(std::u16string(kTemporary) + kSatellite, stream_.journal);
    }
    // The other upload's rename into its box.
    const auto take = [&] {
      std::filesystem::create_directories(account + "/other");
      std::filesystem::rename(account + "/%2Epftmp/" + satellite, account + "/other/" + satellite);
    };
    int taken = 0;
    bool held = false;
    on_message_ = [&](const std::u16string& wide) {
      const std::string text = Common::WideToUtf8String(wide);
      if (c.between && !held && text.rfind("Making the Prefill backup available", 0) == 0) {
        // The archive's rename waits for a lock: the satellite goes while
        // it waits, after it was looked for.
        uint64_t lock = 0;
        ASSERT_EQ(service_->HoldLock({"e:12#alice", ".pftmp", "arc_D.bxa"}, 2, lock), storage_service::status::kOk);
        held = true;
        g_at_lock_wait = [&] {
          take();
          service_->ExpireLocks();
        };
      } else if (text.rfind("Making the Prefill backup available", 0) == 0 && taken++ < c.taken) {
        take();
      }
    };
    out_.str("");
    try {
      EXPECT_EQ(Run(), c.total);
    } catch (const Common::Error& error) {
      ADD_FAILURE() << ErrorToUserMessage(error);
    }
    on_message_ = nullptr;
    ExpectPublished();
    EXPECT_EQ(Count(out_.str(), "Files moved successfully"), 1u) << out_.str();
    EXPECT_EQ(Count(out_.str(), "Uploading file " + satellite), c.sent) << out_.str();
  }
  // Only the wait for the lock.
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{kLockWaitPauseMs});
}

// A file of this backup gone from the temporary folder is no failure of the
// publish: found before the first rename or at the file's own rename, it is
// the outcome the publish returns, naming the file, for the caller to send
// it again.
TEST_F(UploadOperationTest, AFileGoneFromTheTemporaryFolderIsThePublishsOutcome) {
  Common::ScopedSleeper sleeper(&SleepAtLockWait);
  const std::string account = service_->AccountDir("e:12#alice");
  const std::string satellite = Common::WideToUtf8String(kSatellite);
  const struct {
    const char* what;
    bool at_rename;
  } cases[] = {{"before the first rename", false}, {"at its rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    std::filesystem::remove_all(account + "/other");
    std::unique_ptr<PfDir> container = OpenPrefillContainer(argv_[12], argv_[13]);
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    UploadedNames uploaded;
    UploadArchiveFiles(*container, Root(), kTemporary, uploaded, *interaction);
    // The other upload's rename into its box.
    const auto take = [&] {
      std::filesystem::create_directories(account + "/other");
      std::filesystem::rename(account + "/%2Epftmp/" + satellite, account + "/other/" + satellite);
    };
    if (c.at_rename) {
      // The archive's rename waits for a lock, after the satellite was
      // looked for: the satellite goes while it waits.
      uint64_t lock = 0;
      ASSERT_EQ(service_->HoldLock({"e:12#alice", ".pftmp", "arc_D.bxa"}, 2, lock), storage_service::status::kOk);
      g_at_lock_wait = [&] {
        take();
        service_->ExpireLocks();
      };
    } else {
      take();
    }
    PublishOutcome outcome;
    EXPECT_NO_THROW(outcome = PublishUploadedFiles(*container, Root(), uploaded, kTemporary, kFinal, *interaction));
    EXPECT_FALSE(outcome.Published());
    EXPECT_EQ(ErrorToUserMessage(outcome.source_gone),
              "\".pftmp/arc_D.bxa.jrnl\" was gone when it was to be moved to \"box/arc_D.bxa.jrnl\": another upload "
              "of a backup with the same names moved it away, so this backup is not published.");
    int32_t missing = 0;
    Get(std::u16string(kFinal) + kSatellite, &missing);
    EXPECT_EQ(missing, file_error::kNotFound);
    // Found at its rename, after the archive's went through.
    int32_t archive = 0;
    Get(std::u16string(kFinal) + kArchive, &archive);
    EXPECT_EQ(archive, c.at_rename ? 0 : file_error::kNotFound);
  }
}

// While a file goes up, its record follows what the service confirmed: a
// run that stops 4 MiB past a record point leaves the record there, and the
// rerun reads back only the first MiB and what lies beyond the record.
TEST_F(UploadOperationTest, TheRecordFollowsWhatTheServiceConfirmed) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  constexpr uint64_t kMiB = 1 << 20;
  WriteBackup(kUploadRecordInterval + 8 * kMiB);
  std::unique_ptr<UploadRecords> records = OpenRecords();
  records_ = records.get();
  const EntryIdentity archive{kArchive, stream_.image.size(), DigestOf(stream_)};
  const std::u16string path = std::u16string(kTemporary) + kArchive;
  // What a kill does to the run, once 4 MiB past the record point went out.
  on_progress_ = [&](int64_t done) {
    if (done >= static_cast<int64_t>(kUploadRecordInterval + 4 * kMiB) && done < static_cast<int64_t>(stream_.image.size())) {
      throw file_error::Make(LOCATION_HERE, file_error::kCanceled);
    }
  };
  EXPECT_EQ(RunFailing(), file_error::kCanceled);
  on_progress_ = nullptr;
  EXPECT_EQ(records->Confirmed(path, archive), kUploadRecordInterval);
  // The stream the stop cut may still bring its last bytes in: the run's
  // connections go with its session, and the service logs the stream's end.
  session_.root.reset();
  EXPECT_TRUE(service_->WaitForLog(
      [](const std::vector<storage_service::LogEntry>& log) {
        for (const auto& e : log) {
          if (e.type == RequestType::AppendFile && e.Field("name") == "arc_D.bxa" && !e.outcome.empty()) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  const uintmax_t landed = StoredSize("%2Epftmp", "arc_D.bxa");
  EXPECT_GE(landed, kUploadRecordInterval);

  service_->ExpireLocks();
  Connect();
  service_->ClearLog();
  out_.str("");
  try {
    EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() - landed));
  } catch (const Common::Error& error) {
    ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
  }
  EXPECT_EQ(BytesReadBack("arc_D.bxa"), kMiB + std::max<uint64_t>(landed - kUploadRecordInterval, kMiB));
  ExpectPublished();
  // The record went with the file.
  EXPECT_EQ(records->Confirmed(path, archive), 0u);
  EXPECT_EQ(records->Confirmed(std::u16string(kFinal) + kArchive, archive), stream_.image.size());
  records_ = nullptr;
}

// A rename whose reply was lost is found done by the record of the file
// that moved: the published file is read back no more than a resumed one.
TEST_F(UploadOperationTest, ARenameWhoseReplyWasLostIsCheckedByTheMovedFilesRecord) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Common::ScopedSleeper sleeper(&RecordSleep);
  constexpr uint64_t kMiB = 1 << 20;
  WriteBackup(6 * kMiB);
  Connect();
  std::unique_ptr<UploadRecords> records = OpenRecords();
  records_ = records.get();
  service_->DropReplyNext(RequestType::RenameFile, 1, 0);
  try {
    EXPECT_EQ(Run(), static_cast<int64_t>(stream_.image.size() + stream_.journal.size()));
  } catch (const Common::Error& error) {
    ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
  }
  records_ = nullptr;
  EXPECT_EQ(BytesReadBack("arc_D.bxa"), 2 * kMiB);
  ExpectPublished();
}

// A service that takes each connection in its own handler may still store a
// broken stream's bytes after it answered the next stream's start offset:
// here they land right after that answer, and the resend, broken too, lands
// behind them. The file is read back from where the stream broke, found
// wrong, started over, and the box holds exactly the backup.
TEST_F(UploadOperationTest, ABrokenStreamsLateBytesAreNeverPublished) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  std::unique_ptr<UploadRecords> records = OpenRecords();
  records_ = records.get();
  const struct {
    const char* what;
    size_t image;
    uint64_t first_cut;  // the archive's first stream
    uint64_t append_cut;
    int append_cuts;
  } cases[] = {
      // The next break's start offset takes the late bytes in: the size is
      // right, the bytes are not.
      {"bytes wrong", 3 << 20, 300000, 100000, 2},
      // The resend commits behind the late bytes: the file is too long.
      {"file too long", 3 << 20, 300000, 100000, 1},
      // The next break's start offset lies past all that was written.
      {"offset past the end", 300000, 250000, 30000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    WriteBackup(c.image);
    // The archive's first stream breaks (the satellite's, before it, takes
    // the first knob): its resend is committed at 240 KiB, the rest appended.
    service_->CutStreamAfter(RequestType::ReplaceFile, c.first_cut, 2);
    service_->LateBrokenUploadNext(RequestType::AppendFile);
    service_->CutStreamAfter(RequestType::AppendFile, c.append_cut, c.append_cuts);
    Run();
    service_->ClearFaults();
    bool landed = false;
    for (const storage_service::LogEntry& e : service_->Log(RequestType::AppendFile)) {
      landed = landed || !e.Field("fault.lateBytes").empty();
    }
    EXPECT_TRUE(landed);
    ExpectPublished();
    EXPECT_TRUE(g_sleeps.empty());
  }
  records_ = nullptr;
}

// A run without a break reads nothing back; a break costs a read-back of
// the bytes from the offset the service had confirmed when it broke.
TEST_F(UploadOperationTest, ABreakCostsAReadBackOfWhatItCouldTouch) {
  // The buffer's commit ends the first stream at 34 pieces; the rest is
  // appended.
  WriteBackup(9 << 20);
  constexpr uint64_t kCommitted = 34 * 245760;
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    StartAfresh();
    service_->ClearLog();
    if (broken) service_->CutStreamAfter(RequestType::AppendFile, 100000);
    Run();
    service_->ClearFaults();
    const uint64_t size = StoredSize("box", "arc_D.bxa");
    EXPECT_EQ(BytesReadBack("arc_D.bxa"), broken ? size - kCommitted : 0u);
    ExpectPublished();
  }
}

// The tool's own temporary file, left with bytes that are not the backup's
// (a broken stream's, landed late), is started over by the rerun: this
// machine's record shows the tool began it for this backup.
TEST_F(UploadOperationTest, TheToolsOwnDamagedTemporaryFileIsStartedOver) {
  WriteBackup(3 << 20);
  std::unique_ptr<UploadRecords> records = OpenRecords();
  records_ = records.get();
  const std::u16string path = std::u16string(kTemporary) + kArchive;
  const struct {
    uint64_t recorded;
    bool longer;  // the backup's bytes and more, not one changed
  } cases[] = {{0, false}, {245760, false}, {245760, true}};
  for (const auto& c : cases) {
    const uint64_t recorded = c.recorded;
    SCOPED_TRACE(std::to_string(recorded) + (c.longer ? ", longer" : ""));
    StartAfresh();
    std::vector<uint8_t> left(stream_.image.begin(), stream_.image.begin() + 1500000);
    if (c.longer) {
      left.assign(stream_.image.begin(), stream_.image.end());
      left.insert(left.end(), 100000, 0x5A);
    } else {
      left[1200000] ^= 0x5A;
    }
    Put(path, left);
    records->Write(path, {kArchive, stream_.image.size(), DigestOf(stream_)}, recorded);
    Run();
    ExpectPublished();
  }
  records_ = nullptr;
}

// A service whose AppendFile answer after a break in the file's last piece
// gives 4 KiB fewer or more than the bytes it holds: the file read back from
// the break is found wrong and sent again, and the box holds the backup.
TEST_F(UploadOperationTest, AStartOffsetThatDisagreesAfterABreakIsCaught) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  WriteBackup(9 << 20);
  constexpr uint64_t kCommitted = 34 * 245760;
  for (const int64_t shift : {-4096, 4096}) {
    SCOPED_TRACE(shift);
    StartAfresh();
    // The first append (the last piece) breaks; only the answer after it,
    // with more held than was committed, lies.
    service_->CutStreamAfter(RequestType::AppendFile, 100000);
    storage_service::FileLie lie;
    lie.startShift = shift;
    lie.shiftFrom = kCommitted + 1;
    service_->LieAbout("arc_D.bxa", lie);
    Run();
    service_->ClearFaults();
    ExpectPublished();
  }
}

// A service whose AppendFile answer in the file's last piece gives another
// start offset than the bytes it holds: the message names the file and
// both sizes.
TEST_F(UploadOperationTest, AStartOffsetThatDisagreesInTheLastPieceNamesTheSizes) {
  // The buffer's commit ends the first stream at 34 pieces; the last piece
  // is appended.
  WriteBackup(9 << 20);
  constexpr uint64_t kCommitted = 34 * 245760;
  const struct {
    int64_t shift;
    const char* message;
  } cases[] = {
      {-4096, "The service answered that \".pftmp/arc_D.bxa\" holds 8351744 bytes, fewer than the 8355840 bytes "
              "it had already confirmed, so the upload of the file cannot go on."},
      {4096, "The service answered that \".pftmp/arc_D.bxa\" holds 8359936 bytes, more than the 8355840 bytes "
             "written to it, so the upload of the file cannot go on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    StartAfresh();
    storage_service::FileLie lie;
    lie.startOffset = kCommitted + static_cast<uint64_t>(c.shift);
    service_->LieAbout("arc_D.bxa", lie);
    RunFailing();
    service_->ClearFaults();
    EXPECT_EQ(message_, c.message);
  }
}

// A file of the temporary folder that the service lists with another size
// than was written to it is not published, and the line names the file and
// both sizes, not another upload.
TEST_F(UploadOperationTest, APublishFindingAnotherSizeNamesBothSizes) {
  storage_service::FileLie lie;
  lie.infoSize = stream_.image.size() + 4096;
  service_->LieAbout("arc_D.bxa", lie);
  EXPECT_EQ(RunFailing(), kErrorOperatorText);
  service_->ClearFaults();
  EXPECT_EQ(message_, "The service gives \".pftmp/arc_D.bxa\" a size of " +
                          std::to_string(stream_.image.size() + 4096) + " bytes, but " +
                          std::to_string(stream_.image.size()) +
                          " bytes of this backup were written to it, so this backup is not published.");
  int32_t missing = 0;
  Get(std::u16string(kFinal) + kArchive, &missing);
  EXPECT_EQ(missing, file_error::kNotFound);
}

}  // namespace
}  // namespace Backup::Online
