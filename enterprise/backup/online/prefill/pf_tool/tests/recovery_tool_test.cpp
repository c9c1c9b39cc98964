// The recovery of the real program against the test storage service in this
// process: an interrupted download ends within seconds and a second run
// completes it; certificates of a subaccount are refused before any request;
// a whole upload and recovery round trip.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "enterprise/backup/online/prefill/pf_tool/tests/run_tool.h"
#include "fixtures/prefill_fixture.h"
#include "pki/test_pki.h"
#include "storage_service/service.h"
#include "testing/support/answering_peer.h"
#include "testing/support/temp_folder.h"

namespace {

using namespace pf_tool_test;
namespace fx = prefill_fixture;
using storage_service::RequestType;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

class RecoveryToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempFolder("recovery_tool_test");
    pki_ = new test_pki::Files(test_pki::WriteStandardSet(folder_->Path(), ca()));
    ::setenv("SSL_CERT_FILE", pki_->caCert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete pki_;
    delete folder_;
  }
  static test_pki::Authority& ca() {
    static test_pki::Authority authority("Test CA");
    return authority;
  }

  void SetUp() override {
    static int n = 0;
    storage_service::Options o;
    o.dataDir = folder_->Path() + "/data" + std::to_string(++n);
    o.caFile = pki_->caCert;
    o.certFile = pki_->serverCert;
    o.keyFile = pki_->serverKey;
    o.bindAddresses = {"127.0.0.1"};
    service_ = std::make_unique<storage_service::Service>(o);
    service_->Start();
    box_ = service_->AccountDir("e:12#alice") + "/box";
    std::filesystem::create_directories(box_);
  }
  void TearDown() override { service_->Stop(); }

  std::vector<std::string> Args(const std::string& operation, const std::string& path) const {
    return {operation, "--server", "localhost", "--port",  std::to_string(service_->port()),
            "--brand", "12",       "--account", "alice",   "--box",
            "box",     "--vault",  path};
  }

  // A recovery into a new folder case<n> of the local folder, of the whole
  // box or of the files named, with the user's bundle.
  RunResult RecoverIntoNewFolder(int n, const std::vector<std::string>& names, std::string& folder) {
    folder = local_.Path() + "/case" + std::to_string(n);
    std::filesystem::create_directories(folder);
    std::vector<std::string> args = Args("--hbk", folder);
    for (const std::string& name : names) {
      args.push_back("--file");
      args.push_back(name);
    }
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    return RunTool(args, options);
  }

  // The folder "vault" of the local folder, holding as the volume set
  // arc_F.bxa a stream (set in stream) of image_bytes of pattern seed, a
  // small journal and parameters.
  std::string WriteVault(size_t image_bytes, uint32_t seed, size_t volumes, fx::PackedStream& stream) const {
    stream.image = fx::PatternBytes(image_bytes, seed);
    stream.journal = fx::PatternBytes(1000, seed + 1);
    stream.metadata = {'p'};
    const std::string vault = local_.Path() + "/vault";
    std::filesystem::create_directories(vault);
    fx::VolumeSet set;
    set.name = "arc_F.bxa";
    set.volumes = volumes;
    fx::WriteVolumeSet(vault, set, fx::BuildPackedStream(stream));
    return vault;
  }

  static test_support::TempFolder* folder_;
  static test_pki::Files* pki_;
  std::unique_ptr<storage_service::Service> service_;
  std::string box_;
  test_support::TempFolder local_{"recovery_tool_local"};
};

test_support::TempFolder* RecoveryToolTest::folder_ = nullptr;
test_pki::Files* RecoveryToolTest::pki_ = nullptr;

TEST_F(RecoveryToolTest, AnInterruptedDownloadEndsWithinSecondsAndARerunCompletes) {
  const std::vector<uint8_t> bytes = fx::PatternBytes(3 * 1024 * 1024, 3);
  std::ofstream(box_ + "/list.xml", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The interrupted run cannot give its locks back; the service lets them
  // go after their time to live, shortened here from minutes.
  service_->SetLockTtl(std::chrono::milliseconds(1000));
  // The download stops in the middle until the tool is interrupted.
  service_->StallStreamAfter(RequestType::ReadFile, 1024 * 1024, std::chrono::seconds(60));
  RunOptions options;
  options.input = ReadText(pki_->user.bundle);
  options.send_signal = SIGINT;
  options.signal_when = [this] { return service_->Stalled() > 0; };
  options.time_limit_ms = 60000;
  const RunResult interrupted = RunTool(Args("--hbk", local_.Path()), options);
  EXPECT_FALSE(interrupted.timed_out);
  // Well before the stall would end by itself.
  EXPECT_GE(interrupted.ms_after_signal, 0);
  EXPECT_LT(interrupted.ms_after_signal, 20000);
  EXPECT_NE(interrupted.err.find("Performing Haulback operations..."), std::string::npos) << interrupted.err;
  EXPECT_TRUE(!interrupted.exited || interrupted.code != 0);
  EXPECT_EQ(interrupted.err.find("Completed successfully."), std::string::npos);
  // The same text as an interrupted upload's.
  EXPECT_NE(interrupted.err.find("\nThe operation was canceled.\n"), std::string::npos) << interrupted.err;

  // The interrupted run's locks, refreshed at the latest while it ran, are
  // gone one time to live after its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  service_->ClearFaults();
  service_->SetLockTtl(std::chrono::minutes(5));
  RunOptions again;
  again.input = ReadText(pki_->user.bundle);
  const RunResult rerun = RunTool(Args("--hbk", local_.Path()), again);
  EXPECT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("Completed successfully."), std::string::npos);
  EXPECT_TRUE(ReadText(local_.Path() + "/list.xml") == std::string(bytes.begin(), bytes.end()));
  // The interrupted download left no file of its own behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(local_.Path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"list.xml"});
}

// The archive data of a one-volume set: behind the 32-byte header, as many
// bytes as the footer's single row says.
std::string OneVolumeData(const std::string& path) {
  const std::string file = ReadText(path);
  if (file.size() < 32 + 12 + 32) return {};
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(file[file.size() - 32 - 8 + static_cast<size_t>(i)]);
  if (size > file.size() - 32) return {};
  return file.substr(32, static_cast<size_t>(size));
}

TEST_F(RecoveryToolTest, UploadThenRecoveryThroughTheProgram) {
  fx::PackedStream stream;
  stream.image = fx::PatternBytes(200000, 5);
  stream.journal = fx::PatternBytes(3000, 6);
  stream.metadata = {'p', 'a', 'r', 'a', 'm', 's'};
  const std::string vault = local_.Path() + "/vault";
  const std::string recovered = local_.Path() + "/recovered";
  std::filesystem::create_directories(vault);
  std::filesystem::create_directories(recovered);
  fx::VolumeSet set;
  set.name = "arc_F.bxa";
  set.volumes = 3;
  fx::WriteVolumeSet(vault, set, fx::BuildPackedStream(stream));

  RunOptions options;
  options.input = ReadText(pki_->user.bundle);
  const RunResult upload = RunTool(Args("--pf", vault), options);
  ASSERT_EQ(upload.code, 0) << upload.err;
  const RunResult recovery = RunTool(Args("--hbk", recovered), options);
  ASSERT_EQ(recovery.code, 0) << recovery.err;
  EXPECT_NE(recovery.out.find("File arc_F.bxa.meta downloaded successfuly."), std::string::npos) << recovery.out;
  EXPECT_NE(recovery.err.find("Completed successfully."), std::string::npos);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(recovered)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"arc_F.bxa"});
  const std::string data = OneVolumeData(recovered + "/arc_F.bxa");
  fx::PackedStream expected = stream;
  expected.metadata.clear();
  const std::vector<uint8_t> built = fx::BuildPackedStream(expected);
  EXPECT_TRUE(data == std::string(built.begin(), built.end()));
  ASSERT_GT(data.size(), 64u);
  const std::vector<uint8_t> digest = fx::Sha512(reinterpret_cast<const uint8_t*>(data.data()), data.size() - 64);
  EXPECT_TRUE(data.substr(data.size() - 64) == std::string(digest.begin(), digest.end()));

  const RunResult parameters = RunTool({"--parameters", "--vault", recovered});
  EXPECT_EQ(parameters.code, 0) << parameters.err;
  EXPECT_EQ(parameters.out, "");
  const RunResult source_parameters = RunTool({"--parameters", "--file", vault + "/arc_F2.bxa"});
  EXPECT_EQ(source_parameters.out, "params");
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The service redirects every hello to a gateway that predates the
// handshake: one that ends each hello, or answers it as a request it does
// not know. The redirect is the first service's answer and says nothing of
// the gateway: the upload and the recovery through it complete.
TEST_F(RecoveryToolTest, UploadAndRecoveryThroughARedirectToAnOldGatewayComplete) {
  fx::PackedStream stream;
  const std::string vault = WriteVault(300000, 7, 2, stream);
  fx::PackedStream expected = stream;
  expected.metadata.clear();
  const std::vector<uint8_t> built = fx::BuildPackedStream(expected);
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "ends every hello" : "answers it as unknown");
    storage_service::Options o = service_->options();
    o.dataDir = folder_->Path() + (ends ? "/gateway-ends" : "/gateway-unknown");
    o.port = 0;
    storage_service::Service gateway(o);
    gateway.Start();
    std::filesystem::create_directories(gateway.AccountDir("e:12#alice") + "/box");
    if (ends) {
      gateway.DropReplyNext(RequestType::Handshake, -1);
    } else {
      gateway.FailNext(RequestType::Handshake, 0x980004, -1);
    }
    service_->SetRedirect("127.0.0.1:" + std::to_string(gateway.port()));

    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    const RunResult upload = RunTool(Args("--pf", vault), options);
    EXPECT_EQ(upload.code, 0) << upload.err;
    EXPECT_FALSE(upload.timed_out);
    EXPECT_EQ(NamesIn(gateway.AccountDir("e:12#alice") + "/box"),
              (std::vector<std::string>{"arc_F.bxa", "arc_F.bxa.meta"}));
    std::string recovered;
    const RunResult recovery = RecoverIntoNewFolder(ends ? 1 : 2, {}, recovered);
    EXPECT_EQ(recovery.code, 0) << recovery.err;
    EXPECT_FALSE(recovery.timed_out);
    EXPECT_TRUE(OneVolumeData(recovered + "/arc_F.bxa") == std::string(built.begin(), built.end()));
    // Nothing went to the service that redirects but the hellos.
    for (const storage_service::LogEntry& e : service_->Log()) {
      EXPECT_TRUE(e.type == RequestType::Handshake || e.type == RequestType::Connection) << e.ToString();
    }
    service_->SetRedirect("", 0);
    service_->ClearLog();
    gateway.Stop();
  }
}

// A signal in any phase of an upload ends the run as one in the data phase
// does, exit 8 with "The operation was canceled.", instead of dying by the
// signal: while the service takes its time over a publishing rename, in the
// pause between upload attempts, in the storage client's pause before it
// repeats a request, and in the wait for another client's lock.
// A rerun then completes.
TEST_F(RecoveryToolTest, ASignalInAnyPhaseOfAnUploadEndsTheRunAsCanceled) {
  fx::PackedStream stream;
  const std::string vault = WriteVault(100000, 9, 1, stream);
  const auto failed = [this](RequestType type) {
    for (const storage_service::LogEntry& e : service_->Log(type)) {
      if (e.status != 0) return true;
    }
    return false;
  };
  const struct {
    const char* what;
    std::function<void()> fault;
    std::function<bool()> signal_when;
  } cases[] = {
      {"the pause between attempts",
       [this] { service_->FailNext(RequestType::GetFileInfo, static_cast<uint32_t>(0x40007), -1); },
       [&] { return failed(RequestType::GetFileInfo); }},
      {"the storage client's pause before it repeats a request",
       [this] { service_->FailNext(RequestType::GetFileInfo, 0x9800E0, -1); },
       [&] { return failed(RequestType::GetFileInfo); }},
      {"a lock wait",
       [this] {
         uint64_t lock = 0;
         ASSERT_EQ(service_->HoldLock({"e:12#alice", ".pftmp", "arc_F.bxa"}, 2, lock), 0u);
       },
       [&] { return failed(RequestType::LockFile); }},
      // Last: the stalled rename goes on in the service after the run.
      {"a rename under way", [this] { service_->StallNext(RequestType::RenameFile, std::chrono::seconds(60), -1); },
       [this] { return service_->Stalled() > 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(box_);
    std::filesystem::remove_all(service_->AccountDir("e:12#alice") + "/%2Epftmp");
    std::filesystem::create_directories(box_);
    service_->ClearLog();
    c.fault();
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    options.send_signal = SIGTERM;
    options.signal_when = c.signal_when;
    options.time_limit_ms = 60000;
    const RunResult interrupted = RunTool(Args("--pf", vault), options);
    service_->ClearFaults();
    EXPECT_TRUE(interrupted.exited) << "signal " << interrupted.signal;
    EXPECT_EQ(interrupted.code, 8) << interrupted.err;
    EXPECT_NE(interrupted.err.find("\nThe operation was canceled.\n"), std::string::npos) << interrupted.err;
    EXPECT_GE(interrupted.ms_after_signal, 0);
    EXPECT_LT(interrupted.ms_after_signal, 20000);

    // The interrupted run's locks, and the other client's, lapse.
    service_->ExpireLocks();
    RunOptions again;
    again.input = ReadText(pki_->user.bundle);
    const RunResult rerun = RunTool(Args("--pf", vault), again);
    EXPECT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_EQ(NamesIn(box_), (std::vector<std::string>{"arc_F.bxa", "arc_F.bxa.meta"}));
  }
}

// A request the storage client sends again after its 10 s pause is told on
// the tool's console, with the service's answer, before the run goes on.
TEST_F(RecoveryToolTest, ARequestTheToolSendsAgainIsToldOnTheConsole) {
  fx::PackedStream stream;
  const std::string vault = WriteVault(100000, 9, 1, stream);
  service_->FailNext(RequestType::GetFileInfo, 0x9800E0, 1);
  RunOptions options;
  options.input = ReadText(pki_->user.bundle);
  const RunResult upload = RunTool(Args("--pf", vault), options);
  service_->ClearFaults();
  EXPECT_EQ(upload.code, 0) << upload.err;
  const std::string notice =
      "A request to the service failed (error 0x9800E0). The tool tries again every 10 seconds [";
  const size_t at = upload.out.find(notice);
  EXPECT_NE(at, std::string::npos) << upload.out;
  EXPECT_EQ(upload.out.find(notice, at + 1), std::string::npos) << upload.out;
  EXPECT_EQ(NamesIn(box_), (std::vector<std::string>{"arc_F.bxa", "arc_F.bxa.meta"}));
}

// Under a file-size limit below a file's size the write fails with "too
// large": the run fails naming the file and leaves nothing of it, where the
// limit's signal used to end it with a temporary file left behind.
TEST_F(RecoveryToolTest, AFileSizeLimitFailsTheRunNamingTheFileAndLeavesNothing) {
  const struct {
    const char* what;
    bool archive;  // else a plain file
  } cases[] = {{"an archive", true}, {"a plain file", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(box_);
    std::filesystem::create_directories(box_);
    WriteBytes(box_ + (c.archive ? "/arc_D.bxa" : "/list.xml"), fx::PatternBytes(3 * 1024 * 1024, 7));
    if (c.archive) WriteBytes(box_ + "/arc_D.bxa.jrnl", fx::PatternBytes(5000, 8));
    const std::string folder = local_.Path() + "/limited" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    options.file_size_limit = 1024 * 1024;
    const RunResult r = RunTool(Args("--hbk", folder), options);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_NE(r.err.find(c.archive ? "\"arc_D.bxa\"" : "\"list.xml\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The file size exceeds the limit allowed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Completed successfully."), std::string::npos);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{});
    service_->ExpireLocks();
  }
}

// A run killed while it writes a file (a volume of an archive set, or a
// plain file) leaves at most one temporary file per name, never a part under
// the name itself; each rerun replaces what the killed one left, and the
// last completes the recovery as if nothing had happened.
TEST_F(RecoveryToolTest, AKilledRecoveryLeavesOneTemporaryFilePerNameAndARerunCompletes) {
  // The read of the second 40 MiB chunk stops while the first is written:
  // the archive's first chunk is data (volumes start once the writer's cache
  // is full), the plain file's a hole that is skipped.
  constexpr uint64_t kMiB = 1024 * 1024;
  auto sparse = [](uint32_t seed) {
    std::vector<uint8_t> bytes(40 * kMiB, 0);
    const std::vector<uint8_t> data = fx::PatternBytes(2 * kMiB, seed);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
  };
  auto put_sparse = [&](const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(40 * kMiB));
    out.write(reinterpret_cast<const char*>(bytes.data() + 40 * kMiB), static_cast<std::streamsize>(2 * kMiB));
  };
  fx::PackedStream stream;
  stream.image = fx::PatternBytes(42 * kMiB, 41);
  stream.journal = fx::PatternBytes(5000, 42);
  const std::vector<uint8_t> list = sparse(43);
  const struct {
    const char* what;
    bool archive;  // else a plain file
  } cases[] = {{"an archive volume", true}, {"a plain file", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(box_);
    std::filesystem::create_directories(box_);
    if (c.archive) {
      WriteBytes(box_ + "/arc_D.bxa", stream.image);
      WriteBytes(box_ + "/arc_D.bxa.jrnl", stream.journal);
    } else {
      put_sparse(box_ + "/list.xml", list);
      struct stat st {};
      ASSERT_EQ(::stat((box_ + "/list.xml").c_str(), &st), 0);
      if (static_cast<uint64_t>(st.st_blocks) * 512 >= 40 * kMiB) GTEST_SKIP() << "the file system keeps no holes";
    }
    const std::string folder = local_.Path() + "/killed" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    // The killed runs cannot give their locks back: they lapse soon, and
    // are expired after each kill.
    service_->SetLockTtl(std::chrono::milliseconds(500));
    for (int kill = 0; kill < 3; ++kill) {
      service_->ClearFaults();
      // The first chunk's read passes (a stall of nothing), the second's stops.
      if (c.archive) service_->StallStreamAfter(RequestType::ReadFile, 0, std::chrono::milliseconds(0));
      service_->StallStreamAfter(RequestType::ReadFile, kMiB, std::chrono::seconds(60));
      RunOptions options;
      options.input = ReadText(pki_->user.bundle);
      options.send_signal = SIGKILL;
      // Once the target is being written.
      options.signal_when = [this, &folder] { return service_->Stalled() > 0 && !NamesIn(folder).empty(); };
      options.time_limit_ms = 60000;
      const RunResult killed = RunTool(Args("--hbk", folder), options);
      EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
      const std::vector<std::string> left = NamesIn(folder);
      EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
      for (const std::string& name : left) EXPECT_EQ(name.rfind("~p", 0), 0u) << name;
      service_->ExpireLocks();
    }
    service_->ClearFaults();
    service_->SetLockTtl(std::chrono::minutes(5));
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    const RunResult rerun = RunTool(Args("--hbk", folder), options);
    EXPECT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_NE(rerun.err.find("Completed successfully."), std::string::npos) << rerun.err;
    if (c.archive) {
      EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"arc_D.bxa"});
      const std::vector<uint8_t> built = fx::BuildPackedStream(stream);
      EXPECT_TRUE(OneVolumeData(folder + "/arc_D.bxa") == std::string(built.begin(), built.end()));
    } else {
      EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"list.xml"});
      EXPECT_TRUE(ReadText(folder + "/list.xml") == std::string(list.begin(), list.end()));
    }
  }
}

// Every regular file of a folder with its contents.
std::map<std::string, std::string> FolderContents(const std::string& path) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    contents[entry.path().filename()] = ReadText(entry.path());
  }
  return contents;
}

// A service that contradicts itself about a file's size or name fails the
// run with exit code 8 and a text that names the file, before the file is
// created; nothing is sized by what it said.
TEST_F(RecoveryToolTest, AServiceThatContradictsItselfFailsTheRun) {
  const std::vector<uint8_t> bytes = fx::PatternBytes(3 * 1024 * 1024, 7);
  WriteBytes(box_ + "/list.xml", bytes);
  const uint64_t real = bytes.size();
  auto lie = [](std::optional<uint64_t> size, std::optional<uint64_t> listed, bool no_data = false) {
    storage_service::FileLie l;
    l.size = size;
    l.listedSize = listed;
    l.noData = no_data;
    return l;
  };
  storage_service::FileLie twice;
  twice.listedTwice = true;
  const struct {
    const char* what;
    storage_service::FileLie lie;
    const char* text;
  } cases[] = {
      {"a size of 2^64-1", lie(UINT64_MAX, {}), "that no file can have"},
      {"a size of 2^63", lie(uint64_t{1} << 63, {}), "that no file can have"},
      {"2^63-1, the listing tells the truth", lie(INT64_MAX, {}), "contradicts itself about the size"},
      {"2^62 in both, beyond the data", lie(uint64_t{1} << 62, uint64_t{1} << 62), "ended at byte"},
      {"4096 bytes short of the listing", lie(real - 4096, {}), "contradicts itself about the size"},
      {"4096 bytes beyond the data in both", lie(real + 4096, real + 4096), "ended at byte"},
      {"4096 bytes short in both", lie(real - 4096, real - 4096), "holds bytes past the size the service gave"},
      {"empty in both", lie(0, 0), "holds bytes past the size the service gave"},
      // At once: the same listing would come again.
      {"the listing names it twice", twice, "The service's listing names the file \"list.xml\" twice"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_->ClearFaults();
    service_->LieAbout("list.xml", c.lie);
    const std::string folder = local_.Path() + "/case" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    const RunResult r = RunTool(Args("--hbk", folder), options);
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_NE(r.err.find("list.xml"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Completed successfully."), std::string::npos);
    // No file is left under the name, nor under another.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  // The truth recovers; so does a file the allocation answers call empty
  // where the listing says its data is stored: it is read, never zeroed.
  for (const bool no_data : {false, true}) {
    SCOPED_TRACE(no_data ? "no data where the listing says it is stored" : "the truth");
    service_->ClearFaults();
    if (no_data) service_->LieAbout("list.xml", lie({}, {}, true));
    const std::string folder = local_.Path() + "/read" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    const RunResult r = RunTool(Args("--hbk", folder), options);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Transmitted " + std::to_string(real) + " bytes"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadText(folder + "/list.xml") == std::string(bytes.begin(), bytes.end()));
  }
}

// A satellite whose archive is not recovered with it would land as a plain
// file and leave no backup: the run fails before anything is written.
TEST_F(RecoveryToolTest, ASatelliteWithoutItsArchiveFailsTheRun) {
  WriteBytes(box_ + "/list.xml", fx::PatternBytes(1000, 1));
  WriteBytes(box_ + "/arc_D.bxa.jrnl", fx::PatternBytes(3000, 2));
  const struct {
    const char* what;
    std::vector<std::string> names;
  } cases[] = {{"the whole box", {}}, {"the satellite named", {"arc_D.bxa.jrnl", "list.xml"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder;
    const RunResult r = RecoverIntoNewFolder(++n, c.names, folder);
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_NE(r.err.find("The satellite file \"arc_D.bxa.jrnl\" comes without its archive \"arc_D.bxa\""), std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

// An archive comes with one satellite into the target folder: a second one
// fails the run naming it, before anything is written, and never vanishes.
TEST_F(RecoveryToolTest, ASecondSatelliteOfAnArchiveFailsTheRunNamingIt) {
  WriteBytes(box_ + "/b_D.bxa", fx::PatternBytes(5000, 1));
  WriteBytes(box_ + "/b_D.bxa.jrnl", fx::PatternBytes(300, 2));
  WriteBytes(box_ + "/b_D.bxa.meta", fx::PatternBytes(200, 3));
  const struct {
    const char* what;
    std::vector<std::string> names;
    const char* second;
  } cases[] = {
      {"the whole box", {}, "b_D.bxa.meta"},
      {"all three named", {"b_D.bxa", "b_D.bxa.jrnl", "b_D.bxa.meta"}, "b_D.bxa.meta"},
      {"the satellites the other way round", {"b_D.bxa.meta", "b_D.bxa", "b_D.bxa.jrnl"}, "b_D.bxa.jrnl"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder;
    const RunResult r = RecoverIntoNewFolder(++n, c.names, folder);
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_NE(r.err.find("The archive \"b_D.bxa\" has two satellite files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("so \"") + c.second + "\" cannot be recovered"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

// A name in the target folder that the run did not create is never written
// through: a link, a second name of a file outside, a FIFO is replaced by the
// recovered file; a folder fails the run naming it. The file outside keeps
// its bytes, a missing link target is not made, and no temporary file stays.
TEST_F(RecoveryToolTest, AnEntryPlantedInTheTargetFolderIsNeverWrittenThrough) {
  const std::vector<uint8_t> bytes = fx::PatternBytes(70000, 21);
  WriteBytes(box_ + "/notes.xml", bytes);
  const std::string outside = local_.Path() + "/outside";
  std::filesystem::create_directories(outside);
  enum Kind { kLink, kDangling, kHardLink, kFifo, kFolder, kReadOnly };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {{"a link to a file outside", kLink},
               {"a link whose target is missing", kDangling},
               {"a second name of a file outside", kHardLink},
               {"a FIFO", kFifo},
               {"a folder", kFolder},
               {"a read-only file", kReadOnly}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = local_.Path() + "/case" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    const std::string victim = outside + "/victim" + std::to_string(n);
    const std::string planted = folder + "/notes.xml";
    if (c.kind != kDangling) WriteBytes(victim, fx::PatternBytes(100, 22));
    switch (c.kind) {
      case kLink:
      case kDangling:
        ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
        break;
      case kHardLink:
        ASSERT_EQ(::link(victim.c_str(), planted.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        break;
      case kFolder:
        std::filesystem::create_directories(planted);
        break;
      case kReadOnly:
        WriteBytes(planted, fx::PatternBytes(100, 22));
        ASSERT_EQ(::chmod(planted.c_str(), 0444), 0);
        break;
    }
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    options.time_limit_ms = 60000;
    const RunResult r = RunTool(Args("--hbk", folder), options);
    EXPECT_FALSE(r.timed_out);
    if (c.kind == kFolder || c.kind == kReadOnly) {
      EXPECT_EQ(r.code, 8) << r.err;
      EXPECT_NE(r.err.find("The recovered file \"notes.xml\" cannot take its place in the target folder"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(std::filesystem::is_directory(planted), c.kind == kFolder);
      if (c.kind == kReadOnly) {
        const std::vector<uint8_t> kept = fx::PatternBytes(100, 22);
        EXPECT_TRUE(ReadText(planted) == std::string(kept.begin(), kept.end()));
      }
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.err.find("Completed successfully."), std::string::npos) << r.err;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(planted)));
      EXPECT_TRUE(ReadText(planted) == std::string(bytes.begin(), bytes.end()));
    }
    if (c.kind == kDangling) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
    } else {
      const std::vector<uint8_t> kept = fx::PatternBytes(100, 22);
      EXPECT_TRUE(ReadText(victim) == std::string(kept.begin(), kept.end()));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"notes.xml"});
  }
}

// An older set of the same name in the target folder is left whole: the run
// is refused before anything is written.
TEST_F(RecoveryToolTest, AnOlderSetOfTheSameNameIsLeftWhole) {
  const std::string folder = local_.Path() + "/recovered";
  std::filesystem::create_directories(folder);
  fx::PackedStream old;
  old.image = fx::PatternBytes(90000, 11);
  old.journal = fx::PatternBytes(500, 12);
  fx::VolumeSet set;
  set.name = "arc_F.bxa";
  set.volumes = 3;
  fx::WriteVolumeSet(folder, set, fx::BuildPackedStream(old));
  const std::map<std::string, std::string> before = FolderContents(folder);
  ASSERT_EQ(before.size(), 3u);

  WriteBytes(box_ + "/arc_F.bxa", fx::PatternBytes(70000, 13));
  WriteBytes(box_ + "/arc_F.bxa.jrnl", fx::PatternBytes(700, 14));
  WriteBytes(box_ + "/list.xml", fx::PatternBytes(100, 15));
  RunOptions options;
  options.input = ReadText(pki_->user.bundle);
  const RunResult r = RunTool(Args("--hbk", folder), options);
  EXPECT_EQ(r.code, 8) << r.err;
  EXPECT_NE(r.err.find("The target folder already holds \"arc_F"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a volume of a backup named \"arc_F.bxa\""), std::string::npos) << r.err;
  EXPECT_TRUE(FolderContents(folder) == before);
}

// A box that holds no file does not exist on the service: a mistyped name
// fails the run naming it, and never looks like a recovery. A box that holds
// files but no backup says so in one line.
TEST_F(RecoveryToolTest, AMissingBoxFailsAndABoxWithoutBackupsSaysSo) {
  WriteBytes(box_ + "/notes.txt", fx::PatternBytes(100, 1));
  const struct {
    const char* box;
    int code;
    const char* text;
  } cases[] = {
      {"bx", 8, "\nThe box \"bx\" does not exist on the service (no file is stored in it), so nothing was "
                "recovered. Check the box name.\n"},
      {"box", 0, "The box \"box\" holds no backups (no .xml, .bxa, .meta or .jrnl file): there is nothing to "
                 "recover.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    std::vector<std::string> args = Args("--hbk", local_.Path());
    args[10] = c.box;
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    const RunResult r = RunTool(args, options);
    EXPECT_EQ(r.code, c.code) << r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.text), std::string::npos) << all;
    EXPECT_EQ(r.err.find("Completed successfully.") != std::string::npos, c.code == 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(local_.Path()));
  }
}

// A target folder that is not there fails the recovery saying so; nothing
// is created in its place.
TEST_F(RecoveryToolTest, AMissingTargetFolderIsNamed) {
  WriteBytes(box_ + "/notes.xml", fx::PatternBytes(100, 1));
  const std::string missing = local_.Path() + "/not_made";
  RunOptions options;
  options.input = ReadText(pki_->user.bundle);
  const RunResult r = RunTool(Args("--hbk", missing), options);
  EXPECT_EQ(r.code, 8) << r.err;
  EXPECT_NE(r.err.find("\nThe folder \"" + missing + "\" given with --vault does not exist.\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The certificate in DER form, read from its PEM file.
std::string DerOf(const std::string& pem_path) {
  const std::string pem = ReadText(pem_path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int length = certificate ? i2d_X509(certificate, &der) : 0;
  X509_free(certificate);
  std::string bytes(reinterpret_cast<const char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
  OPENSSL_free(der);
  return bytes;
}

// A bundle that cannot be used is named for what is wrong with it, before
// any request, for both operations.
TEST_F(RecoveryToolTest, AnUnusableCertificateBundleIsNamedForWhatIsWrong) {
  const std::string cert = ReadText(pki_->user.cert);
  const std::string key = ReadText(pki_->user.key);
  const struct {
    const char* what;
    std::string input;
    const char* text;
  } cases[] = {
      {"empty", "", "The certificate is malformed: standard input is empty."},
      {"blank lines", "\n \n", "The certificate is malformed: standard input is empty."},
      {"the key only", key, "The certificate is malformed: it holds a private key but no certificate"},
      {"the certificate only", cert, "The certificate is malformed: it holds a certificate but no private key"},
      {"DER", DerOf(pki_->user.cert), "The certificate is malformed: it is not PEM text (perhaps DER"},
      {"another client's key", cert + ReadText(pki_->userOther.key),
       "The certificate is malformed: its private key does not belong to its certificate."},
  };
  for (const auto& c : cases) {
    for (const char* operation : {"--hbk", "--pf"}) {
      SCOPED_TRACE(std::string(c.what) + " " + operation);
      service_->ClearLog();
      RunOptions options;
      options.input = c.input;
      const RunResult r = RunTool(Args(operation, local_.Path()), options);
      EXPECT_EQ(r.code, 8) << r.err;
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
      EXPECT_TRUE(service_->Log().empty());
    }
  }
}

TEST_F(RecoveryToolTest, SubaccountCertificatesAreRefusedBeforeAnyRequest) {
  const auto box7 = test_pki::WriteClient(ca(), folder_->Path(), "box7", test_pki::EnterpriseUser("12", "alice", "box7"));
  for (const char* operation : {"--pf", "--hbk"}) {
    SCOPED_TRACE(operation);
    service_->ClearLog();
    RunOptions options;
    options.input = ReadText(box7.bundle);
    const RunResult r = RunTool(Args(operation, local_.Path()), options);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.err,
              "\nThe certificate names a subaccount (box7); the tool works only with a certificate of the account "
              "itself.\n");
    EXPECT_TRUE(service_->Log().empty());
  }
}

// What answers at the given port without speaking TLS (a web server, random
// bytes) is named so once a second connection answers the same, not taken
// for a server that refuses the TLS version.
TEST_F(RecoveryToolTest, APeerThatDoesNotSpeakTlsIsNamedSo) {
  std::mt19937 random(7);
  std::string noise(300, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  noise[0] = 0x41;  // no record type
  const std::string answers[] = {
      "HTTP/1.1 400 Bad Request\r\nServer: web\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Request",
      noise,
  };
  // An upload reads its sources before it connects.
  fx::PackedStream stream;
  stream.image = fx::PatternBytes(20000, 5);
  stream.journal = fx::PatternBytes(300, 6);
  const std::string vault = local_.Path() + "/vault";
  std::filesystem::create_directories(vault);
  fx::VolumeSet set;
  set.name = "arc_F.bxa";
  fx::WriteVolumeSet(vault, set, fx::BuildPackedStream(stream));
  for (const std::string& answer : answers) {
    for (const char* operation : {"--hbk", "--pf"}) {
      SCOPED_TRACE(std::string(operation) + (answer[0] == 'H' ? " HTTP" : " noise"));
      test_support::AnsweringPeer peer(answer);
      ASSERT_NE(peer.Port(), 0);
      std::vector<std::string> args = Args(operation, std::string(operation) == "--pf" ? vault : local_.Path());
      args[2] = "127.0.0.1";
      args[4] = std::to_string(peer.Port());
      RunOptions options;
      options.input = ReadText(pki_->user.bundle);
      const RunResult r = RunTool(args, options);
      EXPECT_EQ(r.code, 8);
      EXPECT_NE(r.err.find("The server does not speak TLS"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("protocol version"), std::string::npos) << r.err;
      // The second connection tells such a peer from one damaged answer.
      EXPECT_EQ(peer.Connections(), 2);
    }
  }
}

// A file of the box whose name the local file layer cannot carry is named
// in the message before anything is written.
TEST_F(RecoveryToolTest, ABoxNameThatCannotBeALocalNameIsRefusedByName) {
  for (const std::string name : {"odd?name.xml", "pipe|name.xml", "star*.xml", "less<.bxa"}) {
    SCOPED_TRACE(name);
    test_support::TempFolder target("recovery_tool_target");
    std::ofstream(box_ + "/list.xml") << "list";
    std::ofstream(box_ + "/" + name) << "odd";
    RunOptions options;
    options.input = ReadText(pki_->user.bundle);
    const RunResult r = RunTool(Args("--hbk", target.Path()), options);
    EXPECT_EQ(r.code, 8);
    EXPECT_NE(r.err.find("The file name \"" + name + "\" cannot be recovered"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(target.Path()));
    std::filesystem::remove(box_ + "/" + name);
  }
}

}  // namespace
