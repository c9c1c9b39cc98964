// One storage client: the object through which a program uses one account
// on the storage service. It owns what all of its connections and requests
// share (settings, statistics, task manager, capability checks, the
// connection manager) and opens no connection until a request needs one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/file/dir.h"
#include "core/network/cairn/client/client_info.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/cairn/client/settings.h"
#include "core/network/connection.h"
#include "core/network/ssl/certificate.h"
#include "core/network/ssl/ssl_socket.h"
#include "core/network/storage/common/task_manager.h"

namespace Cairn {

class RequestManager;
class ServiceRecords;

// Where the service is and how TCP connections to it are made.
struct ServerTarget {
  std::string host;  // name or address
  uint16_t port = 0;
  std::unique_ptr<Network::ConnectionEstablishmentMethod> connectionMethod;
  // What the handshakes taught of the services connected to, shared by the
  // clients of one run (a reconnection's new client knows what the old one
  // learned); null: the client keeps its own.
  std::shared_ptr<ServiceRecords> services;
  // Told of the retries of the client's requests; empty: nobody is.
  RetryObserver onRetry;
};

class Client {
 public:
  // Where a client gets its certificate, and a new one when the service
  // refuses it.
  class CertificateStorage {
   public:
    // A new certificate object owned by the caller; throws when none can be
    // had.
    virtual std::unique_ptr<Network::CertificateObject> GetCertificate() = 0;
    // Obtains a new certificate for reason, which the next GetCertificate
    // returns; throws on failure.
    virtual void Renew(RenewReason reason) = 0;
    virtual ~CertificateStorage() = default;
  };

  // The root of the user's box ("/" + subaccount), over a request manager
  // of its own that shares the client's connections. It keeps what it needs
  // alive after the client is released.
  virtual std::unique_ptr<rio_dir> OpenRootDir() = 0;
  virtual Settings GetSettings() = 0;
  virtual void SetSettings(const Settings& settings) = 0;
  // The counters, reset in the same step.
  virtual Statistics GetStatistics() = 0;
  virtual uint32_t GetRetryingRequestCount() = 0;
  // Subaccounts are UTF-8. A failed request is thrown.
  virtual void StartMigration(const std::string& sourceSubaccount,
                              const Network::CertificateObject& destinationCertificate,
                              const std::string& destinationSubaccount) = 0;
  virtual void FinishMigration(const Network::CertificateObject& sourceCertificate,
                               const std::string& sourceSubaccount, const std::string& destinationSubaccount) = 0;
  // Closes the kept connections, cancels the lent ones; every later
  // connection attempt fails with reason.
  virtual void Shutdown(const Common::Error& reason) = 0;
  virtual ~Client() = default;

  // Throws 0x4000E "The operation is not supported." when the brand of info
  // is not empty and not a number in 1..9999. The target, the storage and
  // the lock folder are released on every path. No task manager: the client
  // makes its own, stopped when the client's parts let it go.
  static std::shared_ptr<Client> Make(ServerTarget target, const ClientInfo& info,
                                      std::unique_ptr<CertificateStorage> storage, const Settings& settings,
                                      std::unique_ptr<rio_dir> lockFolder,
                                      std::shared_ptr<Network::Storage::TaskManager> taskManager);
};

// Runs the tasks on inner and frees OpenSSL's per-thread state after each:
// every task may run TLS, and a pool thread's state would outlive the
// library's clean-up at exit. Client::Make wraps its own task manager so.
std::shared_ptr<Network::Storage::TaskManager> MakeTlsReleasingTaskManager(
    std::shared_ptr<Network::Storage::TaskManager> inner);

// The client's judgement of the server's certificates: anything the TLS
// library refused stays refused, and the server's own certificate must be
// issued for the host it was reached by (DNS names, else the common name;
// an address literal against the certificate's IP addresses).
class ServerCertificateCheck : public Network::CheckCertificateCallback {
 public:
  bool Check(const Network::CertificateObject& certificate, const Network::CertificateCheckInfo& info) override;
  bool WantsAllCertificates() override { return true; }
};

// The TLS parameters of a client's connections: its own certificate
// presented, the server verified by ServerCertificateCheck, the server
// named "host:port" ("[v6]:port" for an IPv6 address).
Network::CertificatePolicy MakeClientTlsParameters(const std::string& host, uint16_t port);

}  // namespace Cairn
