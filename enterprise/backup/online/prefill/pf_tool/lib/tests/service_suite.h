// The base of the suites whose tests talk to the test storage service: one
// test PKI for the suite, its CA trusted through SSL_CERT_FILE, and task
// managers that release OpenSSL's per-thread state.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "core/network/cairn/client/tests/tls_fixture.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"

namespace Backup::Online {

class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new cairn_tls_test::Pki();
    ::setenv("SSL_CERT_FILE", pki_->files().caCert.c_str(), 1);
    previous_factory_ = SetStorageTaskManagerFactory(&CleaningTaskManager);
  }
  static void TearDownTestSuite() {
    SetStorageTaskManagerFactory(previous_factory_);
    ::unsetenv("SSL_CERT_FILE");
    delete pki_;
    pki_ = nullptr;
  }

  static inline cairn_tls_test::Pki* pki_ = nullptr;

 private:
  static std::shared_ptr<Network::Storage::TaskManager> CleaningTaskManager() {
    return std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
  }
  static inline StorageTaskManagerFactory previous_factory_ = nullptr;
};

}  // namespace Backup::Online
