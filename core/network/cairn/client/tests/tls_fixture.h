// Shared pieces of the tests that run the client over real TLS against the
// test storage service: a task manager that frees OpenSSL's per-thread state,
// certificates from the test PKI (testing/support/client_pem.h), and services on loopback.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/include/file/file.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/client_info.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/settings.h"
#include "testing/support/client_pem.h"
#include "core/network/storage/common/task_manager.h"
#include "pki/test_pki.h"
#include "storage_service/service.h"

namespace cairn_tls_test {

// A real task manager whose tasks free OpenSSL's per-thread state, as the
// client's own does (the leak checker would count it otherwise); it counts
// the stop requests.
class ThreadCleaningTaskManager : public Network::Storage::TaskManager {
 public:
  ThreadCleaningTaskManager() : inner_(Cairn::MakeTlsReleasingTaskManager(Network::Storage::MakeTaskManager())) {}

  uint64_t Schedule(Network::Storage::Task task, int64_t delay_ms, Network::Storage::TaskIdSet* ids) override {
    return inner_->Schedule(std::move(task), delay_ms, ids);
  }
  void Post(Network::Storage::Task task) override { inner_->Post(std::move(task)); }
  size_t Cancel(const Network::Storage::TaskIdSet& ids) override { return inner_->Cancel(ids); }
  void SetThreadCount(size_t count) override { inner_->SetThreadCount(count); }
  void RequestStop() override {
    ++stopRequests;
    inner_->RequestStop();
  }

  int stopRequests = 0;

 private:
  std::shared_ptr<Network::Storage::TaskManager> inner_;
};

// A storage that hands out the certificates of a list in turn, one further
// per renewal, and records the renewals.
class ScriptedStorage : public Cairn::Client::CertificateStorage {
 public:
  explicit ScriptedStorage(std::vector<std::string> pems) : pems_(std::move(pems)) {}
  std::unique_ptr<Network::CertificateObject> GetCertificate() override {
    ++gets;
    if (failGet.Failed()) throw failGet;
    return LoadPem(pems_.at(index_));
  }
  void Renew(Cairn::RenewReason reason) override {
    renewals.push_back(reason);
    if (failRenew.Failed()) throw failRenew;
    ++index_;
  }

  std::atomic<int> gets{0};
  std::vector<Cairn::RenewReason> renewals;
  Common::Error failGet;
  Common::Error failRenew;

 private:
  std::vector<std::string> pems_;
  size_t index_ = 0;
};

// Short time-outs: nothing in these tests waits long.
inline Cairn::Settings TestSettings() {
  Cairn::Settings s;
  s.requestTimeoutMs = 5000;
  s.connectTimeoutMs = 5000;
  s.sampleTimeoutMs = 5000;
  s.poolIdleMs = 60000;
  s.poolMaxIdle = 8;
  s.maxRetries = 2;
  s.retryPauseMs = 10;
  return s;
}

// The standard test PKI, made once per test suite.
class Pki {
 public:
  Pki() : dir_(test_pki::MakeTempDir("cairn-tls")), files_(test_pki::WriteStandardSet(dir_, ca_)) {}
  ~Pki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const test_pki::Files& files() const { return files_; }
  const test_pki::Authority& ca() const { return ca_; }
  const std::string& dir() const { return dir_; }

 private:
  test_pki::Authority ca_;
  std::string dir_;
  test_pki::Files files_;
};

// A suite with the standard test PKI, whose CA the client proper trusts as
// the system's certificates.
class TrustedPkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    ::setenv("SSL_CERT_FILE", pki_->files().caCert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete pki_;
    pki_ = nullptr;
  }

  static inline Pki* pki_ = nullptr;
};

// A started service on 127.0.0.1 with a data folder of its own under the PKI's folder.
inline std::unique_ptr<storage_service::Service> StartService(const Pki& pki, const std::string& name,
                                                             storage_service::Options o = {}) {
  o.dataDir = pki.dir() + "/data-" + name;
  o.caFile = pki.files().caCert;
  if (o.certFile.empty()) {
    o.certFile = pki.files().serverCert;
    o.keyFile = pki.files().serverKey;
  }
  o.bindAddresses = {"127.0.0.1"};
  auto service = std::make_unique<storage_service::Service>(o);
  service->Start();
  return service;
}

// A started service whose certificate another authority issued: clients of
// the test PKI refuse it.
inline std::unique_ptr<storage_service::Service> StartUntrustedService(const Pki& pki) {
  test_pki::Authority other("Other CA");
  const test_pki::Credential server = other.IssueServer({"localhost"}, {"127.0.0.1"});
  test_pki::WriteFile(pki.dir() + "/untrusted.pem", server.certPem);
  test_pki::WriteFile(pki.dir() + "/untrusted.key", server.keyPem);
  storage_service::Options o;
  o.certFile = pki.dir() + "/untrusted.pem";
  o.keyFile = pki.dir() + "/untrusted.key";
  return StartService(pki, "untrusted", o);
}

// A suite whose every test has a service of its own and a task manager.
class ServiceSuite : public TrustedPkiSuite {
 protected:
  // Starts the test's service, named prefix and a number no other test took.
  void StartServiceAndTasks(const std::string& prefix) {
    static int n = 0;
    service_ = StartService(*pki_, prefix + std::to_string(++n));
    tasks_ = std::make_shared<ThreadCleaningTaskManager>();
  }
  void TearDown() override {
    tasks_.reset();
    if (service_) service_->Stop();
  }

  std::unique_ptr<storage_service::Service> service_;
  std::shared_ptr<ThreadCleaningTaskManager> tasks_;
};

}  // namespace cairn_tls_test
