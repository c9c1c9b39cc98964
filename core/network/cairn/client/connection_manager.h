// The connections of one client: TCP through the client's connection method,
// TLS with the client certificate, the handshake as the first request of
// every new connection, redirects named in the handshake reply, certificate
// renewal when the service refuses the certificate, and two pools of idle
// connections (stream requests and short requests) for reuse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/cairn/client/settings.h"
#include "core/network/cairn/client/stream_wrappers.h"
#include "core/network/ssl/ssl_socket.h"
#include "core/network/storage/common/task_manager.h"

namespace Cairn {

// Exact reads and writes on a TLS socket. A short read or a failed write
// lets the socket go, so the connection never returns to a pool.
class SSLNetworkStream : public SimpleNetworkStream {
 public:
  explicit SSLNetworkStream(std::shared_ptr<Network::SSLClient> socket) : socket_(socket), weak_(socket) {}

  // Interrupts the socket for good (from any thread).
  void Cancel() override;
  void Shutdown() override;
  void Read(void* buffer, size_t length) override;
  void Write(const void* buffer, size_t length) override;
  // A short first part shares its TLS record with the second's start.
  void WriteGathered(const void* first, size_t firstLength, const void* second, size_t secondLength) override;

  // The socket when the stream was neither shut down nor cancelled; the
  // stream lets it go either way.
  std::shared_ptr<Network::SSLClient> TakeForReuse();

 private:
  std::shared_ptr<Network::SSLClient> Current();

  Common::CriticalSection lock_;
  std::shared_ptr<Network::SSLClient> socket_;
  std::weak_ptr<Network::SSLClient> weak_;
  bool cancelled_ = false;
};

// What the handshakes taught of each service connected to, by the address
// and port connected (a redirect's target has its own record): whether one
// of its handshakes was answered, how many ended in a row unanswered, and
// whether it answered one as a request it does not know before any was
// answered (a gateway that predates the handshake). Thread-safe.
class ServiceRecords {
 public:
  // A handshake of the service was answered (a redirect too): the ends no
  // longer count, and never will.
  void NoteAnswered(const std::string& service);
  // A handshake ended without an answer.
  void NoteEnded(const std::string& service);
  // True when the ends of the service are taken for an old gateway's
  // answer: kEndsOfAnOldGateway of them in a row, and none answered ever.
  bool EndsLookLikeAnOldGateway(const std::string& service);
  // The service answered a handshake as a request it does not know: true
  // (and it is an old gateway from now on) unless one was answered before.
  bool NoteUnknownHandshake(const std::string& service);
  bool IsOldGateway(const std::string& service);

  static constexpr int kEndsOfAnOldGateway = 2;

 private:
  struct Record {
    bool answered = false;
    bool oldGateway = false;
    int endsInRow = 0;  // up to kEndsOfAnOldGateway
  };

  Common::CriticalSection lock_;
  std::map<std::string, Record> records_;
};

using HandshakeHandler = std::function<void(const FesClient::HandshakeRequest::HandshakeReply&)>;

// The renewal reason of a refused TLS handshake: the alerts
// certificate_revoked, certificate_expired and unknown_ca from the server.
std::optional<RenewReason> NeedRenewCertificate(const Common::Error& error);

class SSLConnectionManager : public ConnectionManager, public std::enable_shared_from_this<SSLConnectionManager> {
 public:
  // tls: the client's TLS parameters with the server's name "host:port"
  // (MakeClientTlsParameters); the certificate is put in per connection.
  SSLConnectionManager(ServerTarget target, std::shared_ptr<CertStorageAccessor> accessor,
                       std::shared_ptr<Network::Storage::TaskManager> taskManager,
                       const Network::CertificatePolicy& tls, SettingsGetter settingsGetter,
                       std::shared_ptr<StatisticStorage> statistics, std::vector<uint32_t> clientCapabilities,
                       HandshakeHandler handshakeHandler);
  ~SSLConnectionManager() override;

  // A pooled connection, or a new one that has passed its handshake; one
  // more attempt after a redirect, one after a refused handshake, one after
  // a connection that ended at its handshake, and one in the old gateway's
  // form when the service connected is found to predate the handshake.
  std::shared_ptr<NetworkStream> GetConnection(bool isStream) override;
  void RenewCertificate(const std::shared_ptr<NetworkStream>& connection, RenewReason reason,
                        const Common::Error& error) override;
  void ConfirmCertificate(const std::shared_ptr<NetworkStream>& connection, RenewReason reason) override;
  // Cancels the lent connections, drops the pooled ones and stops the task
  // manager; later attempts throw reason when it is a failure, and no
  // connection lent before is pooled again.
  void Shutdown(const Common::Error& reason) override;

 private:
  struct SSLSocketAndCert {
    std::shared_ptr<Network::SSLClient> socket;
    std::shared_ptr<Network::CertificateObject> certificate;
    std::string service;  // "host:port" connected to
  };
  using Pool = std::multimap<int64_t, SSLSocketAndCert>;

  // The release of a handed-out connection.
  struct Releaser {
    std::shared_ptr<SSLConnectionManager> manager;
    bool isStream;
    std::shared_ptr<StreamWithTimeout> outer;
    std::shared_ptr<SSLNetworkStream> inner;
    std::shared_ptr<Network::CertificateObject> certificate;
    void operator()(NetworkStream* stream) noexcept;
  };

  // How a new connection starts: with the handshake, or as to a gateway that
  // predates it.
  enum class Hello { kSend, kOldGateway };

  // service: the service a new connection went to (empty for a pooled one).
  std::shared_ptr<NetworkStream> Attempt(bool isStream, Hello hello, std::string& service);
  SSLSocketAndCert MakeSSLSocket(bool isStream);
  std::unique_ptr<Network::StreamSocket> MakeTransportSocket(bool isStream, uint32_t timeoutMs,
                                                             std::string& service);
  void DoHandshake(const std::shared_ptr<NetworkStream>& connection, Hello hello, const std::string& service);
  [[noreturn]] void HandleRedirect(const std::string& address);
  void Recycle(NetworkStream* stream, Releaser& releaser) noexcept;
  std::shared_ptr<Network::CertificateObject> CertificateOf(const std::shared_ptr<NetworkStream>& connection);

  const std::shared_ptr<CertStorageAccessor> accessor_;
  const std::shared_ptr<Network::Storage::TaskManager> taskManager_;
  Network::CertificatePolicy tls_;  // without its server name
  const std::string serverName_;
  const SettingsGetter settingsGetter_;
  const std::shared_ptr<StatisticStorage> statistics_;
  const std::unique_ptr<Network::ConnectionEstablishmentMethod> connectionMethod_;

  Common::CriticalSection lock_;
  const std::string host_;
  const uint32_t port_;
  std::string redirectHost_;  // empty: no redirect in force
  uint32_t redirectPort_ = 0;
  const std::vector<uint32_t> clientCapabilities_;
  const HandshakeHandler handshakeHandler_;
  const std::shared_ptr<ServiceRecords> services_;
  Common::Error shutdownError_;
  bool shutDown_ = false;
  Pool streamPool_;
  Pool shortPool_;
  std::map<NetworkStream*, std::shared_ptr<Network::CertificateObject>> live_;
};

std::shared_ptr<SSLConnectionManager> MakeSSLConnectionManager(
    ServerTarget target, std::shared_ptr<CertStorageAccessor> accessor,
    std::shared_ptr<Network::Storage::TaskManager> taskManager, const Network::CertificatePolicy& tls,
    SettingsGetter settingsGetter, std::shared_ptr<StatisticStorage> statistics,
    std::vector<uint32_t> clientCapabilities, HandshakeHandler handshakeHandler);

}  // namespace Cairn
