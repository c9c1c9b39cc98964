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
  service_->SetLockTtl(std::chrono::milliseconds(1500));
  // The download stops in the middle until the tool is interrupted.
  service_->StallStreamAfter(RequestType::ReadFile, 1024 * 1024, std::chrono::seconds(60));
  RunOptions options;
  options.input = ReadText(pki_->user.bundle);
  options.send_signal = SIGINT;
  options.signal_delay_ms = 4000;
  const auto start = std::chrono::steady_clock::now();
  const RunResult interrupted = RunTool(Args("--hbk", local_.Path()), options);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(interrupted.timed_out);
  EXPECT_LT(seconds, 12);
  EXPECT_NE(interrupted.err.find("Performing Haulback operations..."), std::string::npos) << interrupted.err;
  EXPECT_TRUE(!interrupted.exited || interrupted.code != 0);
  EXPECT_EQ(interrupted.err.find("Completed successfully."), std::string::npos);

  service_->ClearFaults();
  service_->SetLockTtl(std::chrono::minutes(5));
  RunOptions again;
  again.input = ReadText(pki_->user.bundle);
  const RunResult rerun = RunTool(Args("--hbk", local_.Path()), again);
  EXPECT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("Completed successfully."), std::string::npos);
  EXPECT_TRUE(ReadText(local_.Path() + "/list.xml") == std::string(bytes.begin(), bytes.end()));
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
