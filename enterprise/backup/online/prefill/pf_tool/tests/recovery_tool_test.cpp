// The recovery of the real program against the test storage service in this
// process: an interrupted download ends within seconds and a second run
// completes it; certificates of a subaccount are refused before any request;
// a whole upload and recovery round trip.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "enterprise/backup/online/prefill/pf_tool/tests/run_tool.h"
#include "fixtures/prefill_fixture.h"
#include "pki/test_pki.h"
#include "storage_service/service.h"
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

}  // namespace
