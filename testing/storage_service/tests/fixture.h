// A running service over a fresh data folder, per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "test_client.h"

namespace svc_test {

// Gives each test its own service in the test process, on the loopback address, with a fresh data
// folder that is removed afterwards. SetUp fills in the options, lets Configure change them, and
// only then starts the service; sessions are opened through Connect.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir_ = test_pki::MakeTempDir("svc-data");
    const auto& pki = Pki();
    opts_.dataDir = dataDir_;
    opts_.caFile = pki.caCert;
    opts_.certFile = pki.serverCert;
    opts_.keyFile = pki.serverKey;
    opts_.bindAddresses = {"127.0.0.1"};
    Configure(opts_);
    StartService();
  }

  void TearDown() override {
    // Stopped before the folder goes, so that no request is still writing into it.
    if (svc_) svc_->Stop();
    std::error_code ec;
    // The error code form does not throw, so a failed clean-up does not fail the test.
    std::filesystem::remove_all(dataDir_, ec);
  }

  // Tests that need other options override this.
  virtual void Configure(storage_service::Options&) {}

  void StartService() {
    svc_ = std::make_unique<storage_service::Service>(opts_);
    svc_->Start();
  }

  void Restart() {
    svc_->Stop();
    svc_.reset();
    // Port 0 lets the system choose, so the port may differ after a restart and sessions have to
    // be opened anew.
    opts_.port = 0;
    StartService();
  }

  std::unique_ptr<Session> Connect(const test_pki::ClientFiles& who = Pki().user) {
    return std::make_unique<Session>(svc_->port(), who);
  }

  uint16_t port() const { return svc_->port(); }

  std::string dataDir_;
  storage_service::Options opts_;
  std::unique_ptr<storage_service::Service> svc_;
};

}  // namespace svc_test
