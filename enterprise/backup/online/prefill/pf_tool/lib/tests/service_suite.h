// The base of the suites whose tests talk to the test storage service: one
// test PKI for the suite, its CA trusted through SSL_CERT_FILE, and task
// managers that release OpenSSL's per-thread state.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/file/memory_file.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"

namespace Backup::Online {

// Task managers of the storage clients whose request retries come at once:
// a request is tried again without the tool's pause between tries.
class QuickRetryTaskManager : public cairn_tls_test::ThreadCleaningTaskManager {
 public:
  uint64_t Schedule(Network::Storage::Task task, int64_t delay_ms, Network::Storage::TaskIdSet* ids) override {
    if (delay_ms == static_cast<int64_t>(StorageConnectionSettings().retryPauseMs)) {
      ++retries;
      delay_ms = 1;
    }
    return ThreadCleaningTaskManager::Schedule(std::move(task), delay_ms, ids);
  }
  static inline std::atomic<int> retries{0};
};
inline std::shared_ptr<Network::Storage::TaskManager> QuickRetries() {
  return std::make_shared<QuickRetryTaskManager>();
}

// Installs factory for its lifetime: the one it replaced comes back however
// the test ends, also after a failed ASSERT.
class ScopedTaskManagerFactory {
 public:
  explicit ScopedTaskManagerFactory(StorageTaskManagerFactory factory)
      : previous_(SetStorageTaskManagerFactory(factory)) {}
  ~ScopedTaskManagerFactory() { SetStorageTaskManagerFactory(previous_); }
  ScopedTaskManagerFactory(const ScopedTaskManagerFactory&) = delete;
  ScopedTaskManagerFactory& operator=(const ScopedTaskManagerFactory&) = delete;

 private:
  const StorageTaskManagerFactory previous_;
};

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

  // Opens the remote root on the loopback port with the certificate bundle
  // at path, as a run of the tool does with it on standard input.
  static StorageSession ConnectWithBundle(const std::string& bundle, uint16_t port) {
    std::unique_ptr<Common::MemoryFile> pem(Common::NewMemoryFile());
    const std::string text = cairn_tls_test::ReadText(bundle);
    pem->Write(text.data(), text.size());
    pem->Rewind();
    return ConnectRemoteStorage(*pem, "127.0.0.1", port);
  }

  static inline cairn_tls_test::Pki* pki_ = nullptr;

 private:
  static std::shared_ptr<Network::Storage::TaskManager> CleaningTaskManager() {
    return std::make_shared<cairn_tls_test::ThreadCleaningTaskManager>();
  }
  static inline StorageTaskManagerFactory previous_factory_ = nullptr;
};

}  // namespace Backup::Online
