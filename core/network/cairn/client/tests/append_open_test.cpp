// What opening a remote file for appending asks of the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "core/network/connection.h"

namespace {

using storage_service::RequestType;

// Starts a service and a client for each test; root_ is the tests' way to the service, whose
// request log they then count.
class AppendOpen : public cairn_tls_test::TrustedPkiSuite {
 protected:
  void SetUp() override {
    service_ = cairn_tls_test::StartService(*pki_, "appendopen");
    tasks_ = std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
    auto certificate = cairn_tls_test::LoadBundle(pki_->files().user);
    const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
    auto client = Cairn::Client::Make({"127.0.0.1", service_->port(), Network::MakeDirectConnection()}, info,
                                      Cairn::MakeDummyCertificateStorage(std::move(certificate)),
                                      cairn_tls_test::TestSettings(), nullptr, tasks_);
    root_ = client->OpenRootDir();
  }
  void TearDown() override {
    // The directory is released while the service still runs; the service stops last.
    root_.reset();
    tasks_.reset();
    service_->Stop();
  }

  std::unique_ptr<storage_service::Service> service_;
  std::shared_ptr<cairn_tls_test::ThreadCleaningTaskManager> tasks_;
  std::unique_ptr<rio_dir> root_;
};

// A file being created starts empty whatever the service holds, so its size
// is not asked; opening an existing file asks it once.
TEST_F(AppendOpen, SizeIsAskedOnlyOfExistingFiles) {
  std::unique_ptr<rio_file> created(root_->CreateIO(u"box/a.bxa", false, nullptr));
  ASSERT_TRUE(created) << Common::ErrorToText(root_->PeekError());
  EXPECT_EQ(service_->Log(RequestType::GetFileSize).size(), 0u);
  created->Write("abc", 3);
  created->Flush();
  ASSERT_FALSE(created->HasError());
  // Answered from what was written through this object: the log below still shows no size request.
  EXPECT_EQ(created->Size(), 3u);
  // Closed before the log is read again, so a size request made while closing would be counted
  // too.
  created.reset();
  EXPECT_EQ(service_->Log(RequestType::GetFileSize).size(), 0u);

  std::unique_ptr<rio_file> opened(root_->OpenIO(u"box/a.bxa", false));
  ASSERT_TRUE(opened) << Common::ErrorToText(root_->PeekError());
  EXPECT_EQ(opened->Size(), 3u);
  // The log covers the whole test, so the one request is all that opening the file and calling
  // Size cost together.
  EXPECT_EQ(service_->Log(RequestType::GetFileSize).size(), 1u);
}

}  // namespace
