#include "core/network/cairn/client/connection_manager.h"

#include <openssl/err.h>
#include <openssl/sslerr.h>

#include <algorithm>
#include <exception>
#include <string>

#include "core/common/debug_trace.h"
#include "core/include/file/file.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/redirect.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/socket.h"
#include "core/network/ssl/ssl_error.h"
#include "platform/win/system.h"

namespace Cairn {
namespace {

// The largest piece handed to the socket at once.
constexpr uint32_t kMaxChunk = 1u << 30;

// Socket buffers of a stream connection.
constexpr uint32_t kStreamBufferSize = 0x400000;

// What an old service is taken to have answered.
constexpr const char* kOldServerName = "Pre-v1.7 FES server";

const Settings kHandshakeSettings{300000, 5000, 20000, 330000, 180000, 8, 10, 10000, 2, 150000, 10000, 0x4000000};

int64_t Now() { return platform::MonotonicMs(); }

// A TLS failure that no later attempt can mend when a second handshake
// meets it too: the server's certificate failed our verification (host name,
// issuer, validity), the server refused the protocol version, or what
// answers does not speak TLS at all. Anything else (a broken connection, a
// refused client certificate) stays as it is.
Common::Error FinalTlsFailure(const Common::Error& error) {
  if (!error.FindCode(Network::ssl_error::kNotTls).Empty()) {
    Common::Error final = Common::MakeErrorA(LOCATION_HERE, kErrorNotTls, "The server does not speak TLS");
    final.SetReason(error);
    return final;
  }
  for (const Common::ErrorNode* node = error.Head(); node; node = node->next) {
    if (node->code != Network::ssl_error::kOpenSsl || !node->type || !node->type->GetNumber) continue;
    const uint64_t packed = node->type->GetNumber(node, "SSLErrorCode");
    if ((packed >> 24) != ERR_LIB_SSL) continue;
    switch (static_cast<int>(packed & 0xFFF)) {
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        Common::Error final = Common::MakeErrorA(LOCATION_HERE, kErrorServerNotVerified,
                                                 "The server's certificate failed verification");
        final.SetReason(error);
        return final;
      }
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_VERSION_TOO_LOW: {
        Common::Error final = Common::MakeErrorA(LOCATION_HERE, kErrorTlsVersionRefused,
                                                 "The server refused the protocol version");
        final.SetReason(error);
        return final;
      }
      default:
        break;
    }
  }
  return Common::Error();
}

}  // namespace

// ServiceRecords.

void ServiceRecords::NoteAnswered(const std::string& service) {
  Common::CriticalSectionGuard guard(lock_);
  Record& record = records_[service];
  record.answered = true;
  record.endsInRow = 0;
}

void ServiceRecords::NoteEnded(const std::string& service) {
  Common::CriticalSectionGuard guard(lock_);
  Record& record = records_[service];
  if (record.endsInRow < kEndsOfAnOldGateway) ++record.endsInRow;
}

bool ServiceRecords::EndsLookLikeAnOldGateway(const std::string& service) {
  // A service that answered a handshake is no old gateway, however many
  // connections end: one end alone may be a cut link, and so may more.
  Common::CriticalSectionGuard guard(lock_);
  auto it = records_.find(service);
  return it != records_.end() && !it->second.answered && it->second.endsInRow >= kEndsOfAnOldGateway;
}

bool ServiceRecords::NoteUnknownHandshake(const std::string& service) {
  Common::CriticalSectionGuard guard(lock_);
  Record& record = records_[service];
  if (!record.answered) record.oldGateway = true;
  return record.oldGateway;
}

bool ServiceRecords::IsOldGateway(const std::string& service) {
  Common::CriticalSectionGuard guard(lock_);
  auto it = records_.find(service);
  return it != records_.end() && it->second.oldGateway;
}

// SSLNetworkStream.

std::shared_ptr<Network::SSLClient> SSLNetworkStream::Current() {
  Common::CriticalSectionGuard guard(lock_);
  if (!socket_) throw Common::MakeErrorA(LOCATION_HERE, kErrorSocketClosed, "Socket already closed");
  return socket_;
}

void SSLNetworkStream::Cancel() {
  {
    Common::CriticalSectionGuard guard(lock_);
    cancelled_ = true;
  }
  if (std::shared_ptr<Network::SSLClient> socket = weak_.lock()) socket->Interrupt();
}

void SSLNetworkStream::Shutdown() {
  std::shared_ptr<Network::SSLClient> gone;
  {
    Common::CriticalSectionGuard guard(lock_);
    gone.swap(socket_);
  }
  // The socket closes here unless a read or write still holds it.
}

std::shared_ptr<Network::SSLClient> SSLNetworkStream::TakeForReuse() {
  std::shared_ptr<Network::SSLClient> socket;
  Common::CriticalSectionGuard guard(lock_);
  socket.swap(socket_);
  if (cancelled_) socket.reset();
  return socket;
}

void SSLNetworkStream::Read(void* buffer, size_t length) {
  // A read in progress keeps the socket alive through a Shutdown.
  std::shared_ptr<Network::SSLClient> socket = Current();
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(length, kMaxChunk));
    if (socket->Receive(at, chunk, nullptr, 0, false) < chunk) {
      Shutdown();
      Common::Error error = Common::MakeErrorA(LOCATION_HERE, kErrorEndOfStream, "Unexpected end of stream");
      // A stream whose data TLS refused did not end: the link damaged it.
      if (Common::Error refused = socket->TakeReadFailure(); refused.Failed()) error.SetReason(refused);
      throw error;
    }
    at += chunk;
    length -= chunk;
  }
}

void SSLNetworkStream::Write(const void* buffer, size_t length) {
  std::shared_ptr<Network::SSLClient> socket = Current();
  const auto* at = static_cast<const uint8_t*>(buffer);
  do {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(length, kMaxChunk));
    if (!socket->Send(at, chunk, nullptr, 0, nullptr, 0)) {
      Shutdown();
      throw Common::MakeErrorA(LOCATION_HERE, kErrorSendFailed, "Failed to send data");
    }
    at += chunk;
    length -= chunk;
  } while (length > 0);
}

void SSLNetworkStream::WriteGathered(const void* first, size_t firstLength, const void* second,
                                     size_t secondLength) {
  if (firstLength >= kMaxChunk || secondLength >= kMaxChunk) {
    Write(first, firstLength);
    Write(second, secondLength);
    return;
  }
  std::shared_ptr<Network::SSLClient> socket = Current();
  if (!socket->Send(first, static_cast<uint32_t>(firstLength), second, static_cast<uint32_t>(secondLength), nullptr,
                    0)) {
    Shutdown();
    throw Common::MakeErrorA(LOCATION_HERE, kErrorSendFailed, "Failed to send data");
  }
}

// Certificate renewal.

std::optional<RenewReason> NeedRenewCertificate(const Common::Error& error) {
  for (Common::Error e = error; !e.Empty(); e = e.GetReason()) {
    if (e.Code() != Network::ssl_error::kOpenSsl) continue;
    const Common::ErrorNode* node = e.Head();
    const uint64_t value = node->type->GetNumber(node, "SSLErrorCode");
    const int library = static_cast<int>(value >> 24);
    const int function = static_cast<int>((value >> 12) & 0xFFF);
    const int reason = static_cast<int>(value & 0xFFF);
    Common::DebugTrace(LOCATION_HERE, "Found OpenSSL error: lib = %d, func = %d, reason = %d\n", library, function,
                       reason);
    if (library != 20) return std::nullopt;
    switch (reason) {
      case 1044: return RenewReason::CertificateRevoked;
      case 1045: return RenewReason::CertificateExpired;
      case 1048: return RenewReason::UnknownCa;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// SSLConnectionManager.

SSLConnectionManager::SSLConnectionManager(ServerTarget target, std::shared_ptr<CertStorageAccessor> accessor,
                                           std::shared_ptr<Network::Storage::TaskManager> taskManager,
                                           const Network::CertificatePolicy& tls, SettingsGetter settingsGetter,
                                           std::shared_ptr<StatisticStorage> statistics,
                                           std::vector<uint32_t> clientCapabilities,
                                           HandshakeHandler handshakeHandler)
    : accessor_(std::move(accessor)),
      taskManager_(std::move(taskManager)),
      tls_(tls),
      serverName_(tls.server_name),
      settingsGetter_(std::move(settingsGetter)),
      statistics_(std::move(statistics)),
      connectionMethod_(std::move(target.connectionMethod)),
      host_(std::move(target.host)),
      port_(target.port),
      clientCapabilities_(std::move(clientCapabilities)),
      handshakeHandler_(std::move(handshakeHandler)),
      services_(target.services ? std::move(target.services) : std::make_shared<ServiceRecords>()) {
  tls_.server_name.clear();
}

SSLConnectionManager::~SSLConnectionManager() = default;

std::shared_ptr<NetworkStream> SSLConnectionManager::GetConnection(bool isStream) {
  // Each cause of a failed attempt has an allowance of its own, so the
  // attempts end when these are used up: a redirect is followed once, a
  // refused handshake is tried once more, and so is a connection that ended
  // at its handshake (a link cut there); a service connected that turns out
  // to predate the handshake (its own answers say so, whoever redirected to
  // it) gets one last attempt in that gateway's form.
  bool redirected = false;
  bool retried = false;
  bool endRetried = false;
  for (Hello hello = Hello::kSend;;) {
    std::string service;
    try {
      return Attempt(isStream, hello, service);
    } catch (const Common::Error& e) {
      if (e.Code() != kErrorRedirected && e.Code() != kErrorHandshake) throw;
      if (hello == Hello::kOldGateway) throw;
      if (e.Code() == kErrorRedirected) {
        if (redirected) throw;
        redirected = true;
      } else if (services_->IsOldGateway(service) ||
                 (!e.FindCode(kErrorEndOfStream).Empty() && services_->EndsLookLikeAnOldGateway(service))) {
        hello = Hello::kOldGateway;
      } else if (e.FindCode(kErrorEndOfStream).Empty()) {
        if (retried) throw;
        retried = true;
      } else {
        if (endRetried) throw;
        endRetried = true;
      }
    }
  }
}

std::shared_ptr<NetworkStream> SSLConnectionManager::Attempt(bool isStream, Hello hello, std::string& service) {
  const int64_t now = Now();
  const Settings settings = settingsGetter_();
  SSLSocketAndCert entry;
  bool pooled = false;
  {
    std::vector<SSLSocketAndCert> dropped;  // closed after the lock
    Common::CriticalSectionGuard guard(lock_);
    // Nothing is handed out after Shutdown.
    if (shutdownError_.Failed()) throw shutdownError_;
    Pool& pool = isStream ? streamPool_ : shortPool_;
    for (auto it = pool.begin(); it != pool.end() && it->first <= now;) {
      dropped.push_back(std::move(it->second));
      it = pool.erase(it);
    }
    while (settings.poolMaxIdle != 0 && pool.size() > settings.poolMaxIdle) {
      dropped.push_back(std::move(pool.begin()->second));
      pool.erase(pool.begin());
    }
    if (!pool.empty()) {
      auto latest = std::prev(pool.end());
      entry = std::move(latest->second);
      pool.erase(latest);
      pooled = true;
    }
  }
  if (!pooled) {
    entry = MakeSSLSocket(isStream);
    service = entry.service;
  }

  auto inner = std::make_shared<SSLNetworkStream>(std::move(entry.socket));
  std::shared_ptr<StreamWithTimeout> outer = MakeStreamWithTimeout(inner, statistics_, taskManager_);
  // A failed handshake closes the new connection here; it is never pooled.
  if (!pooled) DoHandshake(outer, hello, entry.service);

  NetworkStream* raw = outer.get();
  {
    Common::CriticalSectionGuard guard(lock_);
    if (shutdownError_.Failed()) {
      inner->Shutdown();
      throw shutdownError_;
    }
    live_[raw] = entry.certificate;
  }
  return std::shared_ptr<NetworkStream>(
      raw, Releaser{shared_from_this(), isStream, std::move(outer), std::move(inner), std::move(entry.certificate)});
}

SSLConnectionManager::SSLSocketAndCert SSLConnectionManager::MakeSSLSocket(bool isStream) {
  std::optional<RenewReason> renewal;
  // One damaged byte of the server's handshake (in its certificate, in a
  // version field, in the first record's header) fails the handshake just as
  // a server that fails verification, refuses the version or speaks no TLS
  // does. Only such a server fails a second handshake right after the first
  // the same way: then the failure is final.
  bool finalSeen = false;
  for (;;) {
    if (AllRequestsStopped()) throw file_error::Make(LOCATION_HERE, file_error::kCanceled);
    std::shared_ptr<Network::CertificateObject> certificate;
    try {
      Network::CertificatePolicy parameters = tls_;
      parameters.server_name = serverName_;
      certificate = accessor_->Get();
      parameters.certificate = certificate;

      const uint32_t deadline = settingsGetter_().connectTimeoutMs;
      const int64_t start = Now();
      std::string service;
      std::unique_ptr<Network::StreamSocket> transport = MakeTransportSocket(isStream, deadline, service);

      // A service given by one of its addresses is still verified by the
      // host name the operator gave, which the connection carries.
      const std::string streamHost = transport->GetHostName();
      if (Network::IsAddressLiteral(Network::HostOfServerName(serverName_)) && !streamHost.empty() &&
          !Network::IsAddressLiteral(streamHost)) {
        parameters.server_name = streamHost + ":" + std::to_string(port_);
      }

      std::unique_ptr<Network::StreamSocket> wrapped = MakeExternallyCancellableStream(std::move(transport));
      std::shared_ptr<CancellerObj> canceller =
          dynamic_cast<ExternallyCancellableStreamWrapper&>(*wrapped).GetCanceller();
      // Disarmed on every path, so a failed attempt does not keep its socket
      // open until the watchdog runs.
      struct DisarmOnExit {
        CancellerObj& canceller;
        ~DisarmOnExit() { canceller.Disarm(); }
      } disarm{*canceller};
      // A TLS handshake still running at the deadline is cut off.
      const int64_t left = std::max<int64_t>(0, start + deadline - Now());
      taskManager_->Schedule([canceller] { canceller->Cancel(); }, left, nullptr);

      std::shared_ptr<Network::SSLClient> socket = Network::CreateSSLClient(parameters, std::move(wrapped));
      canceller->Disarm();
      if (renewal) accessor_->Confirm(certificate, *renewal);
      statistics_->ConnectionFinished(Common::Error::NoError());
      return {std::move(socket), std::move(certificate), std::move(service)};
    } catch (const Common::Error& e) {
      Common::DebugTrace(LOCATION_HERE, "Got connection error, resetting RedirServerName");
      {
        Common::CriticalSectionGuard guard(lock_);
        redirectHost_.clear();
      }
      statistics_->ConnectionFinished(e);
      if (Common::Error final = FinalTlsFailure(e); final.Failed()) {
        if (finalSeen) throw final;
        finalSeen = true;
        continue;
      }
      const std::optional<RenewReason> reason = NeedRenewCertificate(e);
      if (!reason) throw;
      accessor_->Renew(certificate, *reason, e);
      renewal = reason;
    }
  }
}

std::unique_ptr<Network::StreamSocket> SSLConnectionManager::MakeTransportSocket(bool isStream, uint32_t timeoutMs,
                                                                               std::string& service) {
  std::string host;
  uint32_t port = 0;
  {
    Common::CriticalSectionGuard guard(lock_);
    if (shutdownError_.Failed()) throw shutdownError_;
    if (!redirectHost_.empty()) {
      host = redirectHost_;
      port = redirectPort_;
    } else {
      host = host_;
      port = port_;
    }
  }
  Common::DebugTrace(LOCATION_HERE, "Will now make TCP connection to '%s:%u'", host.c_str(), port);
  std::unique_ptr<Network::StreamSocket> socket;
  Common::Error error = connectionMethod_->ConnectTo(host, static_cast<int>(port), timeoutMs, socket);
  if (error.Failed() || !socket) {
    Common::DebugTrace(LOCATION_HERE, "Connection to '%s:%u' has failed.", host.c_str(), port);
    if (!error.Failed()) error = Common::MakeError(LOCATION_HERE, Network::kErrorConnectFailed);
    throw error;
  }
  Common::DebugTrace(LOCATION_HERE, "Connected to '%s:%u' successfully.", host.c_str(), port);
  service = host + ":" + std::to_string(port);
  if (!socket->SetNoDelay(true)) Common::DebugTrace(LOCATION_HERE, "Failed to disable Nagle's algorithm");
  if (isStream) {
    Network::Socket* raw = socket->GetSocket();
    if (!raw || !raw->SetSendBufferSize(kStreamBufferSize)) {
      Common::DebugTrace(LOCATION_HERE, "Failed to set send buffer size");
    }
    if (!raw || !raw->SetReceiveBufferSize(kStreamBufferSize)) {
      Common::DebugTrace(LOCATION_HERE, "Failed to set receive buffer size");
    }
  }
  return socket;
}

void SSLConnectionManager::DoHandshake(const std::shared_ptr<NetworkStream>& connection, Hello hello,
                                       const std::string& service) {
  if (hello == Hello::kOldGateway || services_->IsOldGateway(service)) {
    FesClient::HandshakeRequest::HandshakeReply reply;
    reply.serverName = kOldServerName;
    reply.versionMajor = 1;
    reply.versionMinor = 0;
    reply.versionBuild = 0;
    handshakeHandler_(reply);
    return;
  }
  auto request = FesClient::MakeHandshakeRequest(
      "Prefill", 12, 0, 5600, clientCapabilities_, "",
      [this, &service](const FesClient::HandshakeRequest::HandshakeReply& reply) {
        services_->NoteAnswered(service);
        if (!reply.redirectAddress.empty()) HandleRedirect(reply.redirectAddress);
        handshakeHandler_(reply);
      });
  // A redirect, a refused capability check or a broken connection is thrown
  // from here as it is; only the service's status is looked at below.
  const Common::Error result =
      RequestManager::ExecuteRequestInConnection(connection, *request, nullptr, kHandshakeSettings);
  if (!result.Failed()) return;
  if (result.Code() == file_error::kNotSupported) {
    // An old gateway ends the connection at a request it does not know; so
    // does a link cut at that moment. The end alone decides nothing:
    // GetConnection weighs it (ServiceRecords::EndsLookLikeAnOldGateway).
    if (!result.FindCode(kErrorEndOfStream).Empty()) {
      services_->NoteEnded(service);
      Common::Error error =
          Common::MakeErrorA(LOCATION_HERE, kErrorHandshake, "The connection ended at the handshake; trying another");
      error.SetReason(result);
      throw error;
    }
    // A service that answered a handshake in this run is no old gateway: a
    // status that would say so (also the service's failed receive, a link
    // broken on the way there) fails only this connection.
    if (services_->NoteUnknownHandshake(service)) {
      Common::DebugTrace(LOCATION_HERE,
                         "Connected to an ancient gateway that does not support handshakes. Falling back to the old "
                         "protocol");
      Common::Error error = Common::MakeErrorA(
          LOCATION_HERE, kErrorHandshake, "Server is too old to support handshakes. Retrying with the old protocol");
      error.SetReason(result);
      throw error;
    }
  }
  Common::Error error =
      Common::MakeErrorA(LOCATION_HERE, kErrorHandshake, "Server has sent an error in response to the handshake");
  error.SetReason(result);
  throw error;
}

void SSLConnectionManager::HandleRedirect(const std::string& address) {
  Common::DebugTrace(LOCATION_HERE, "Redirected to %s", address.c_str());
  std::string host;
  uint32_t port = 0;
  ParseRedirectAddress(address, port_, host, port);
  {
    Common::CriticalSectionGuard guard(lock_);
    redirectHost_ = host;
    redirectPort_ = port;
  }
  throw Common::MakeErrorA(LOCATION_HERE, kErrorRedirected, "Redirected");
}

void SSLConnectionManager::Releaser::operator()(NetworkStream* stream) noexcept {
  std::shared_ptr<SSLConnectionManager> owner = std::move(manager);
  owner->Recycle(stream, *this);
}

void SSLConnectionManager::Recycle(NetworkStream* stream, Releaser& releaser) noexcept {
  try {
    {
      Common::CriticalSectionGuard guard(lock_);
      live_.erase(stream);
    }
    // Stops the stream's deadline checks first: a cancellation cannot come
    // between the look at the socket and the pool.
    releaser.outer.reset();
    std::shared_ptr<Network::SSLClient> socket = releaser.inner->TakeForReuse();
    releaser.inner.reset();
    std::shared_ptr<Network::CertificateObject> certificate = std::move(releaser.certificate);
    if (!socket) return;
    const int64_t expiry = Now() + settingsGetter_().poolIdleMs;
    Common::CriticalSectionGuard guard(lock_);
    // A connection lent before Shutdown is never pooled again.
    if (shutDown_) return;
    Pool& pool = releaser.isStream ? streamPool_ : shortPool_;
    pool.emplace(expiry, SSLSocketAndCert{std::move(socket), std::move(certificate)});
  } catch (const Common::Error& e) {
    const std::string text = Common::ErrorToText(e);
    Common::DebugTrace(LOCATION_HERE, "Unexpected: '%s'", text.c_str());
  } catch (const std::exception& e) {
    Common::DebugTrace(LOCATION_HERE, "Unexpected std::exception: '%s'", e.what());
  }
}

std::shared_ptr<Network::CertificateObject> SSLConnectionManager::CertificateOf(
    const std::shared_ptr<NetworkStream>& connection) {
  Common::CriticalSectionGuard guard(lock_);
  auto it = live_.find(connection.get());
  return it == live_.end() ? nullptr : it->second;
}

void SSLConnectionManager::RenewCertificate(const std::shared_ptr<NetworkStream>& connection, RenewReason reason,
                                            const Common::Error& error) {
  accessor_->Renew(CertificateOf(connection), reason, error);
  connection->Shutdown();
}

void SSLConnectionManager::ConfirmCertificate(const std::shared_ptr<NetworkStream>& connection, RenewReason reason) {
  accessor_->Confirm(CertificateOf(connection), reason);
}

void SSLConnectionManager::Shutdown(const Common::Error& reason) {
  try {
    const std::string text = Common::ErrorToText(reason);
    Common::DebugTrace(LOCATION_HERE, "Shutdown due to '%s'", text.c_str());
    Pool oldStream;
    Pool oldShort;
    {
      Common::CriticalSectionGuard guard(lock_);
      for (auto& [stream, certificate] : live_) stream->Cancel(reason);
      oldStream.swap(streamPool_);
      oldShort.swap(shortPool_);
      shutdownError_ = reason;
      shutDown_ = true;
    }
    oldStream.clear();
    oldShort.clear();
    taskManager_->RequestStop();
    Common::DebugTrace(LOCATION_HERE, "Shutdown complete");
  } catch (const Common::Error& e) {
    const std::string text = Common::ErrorToText(e);
    Common::DebugTrace(LOCATION_HERE, "Shutdown: unexpected: '%s'", text.c_str());
  } catch (const std::exception& e) {
    Common::DebugTrace(LOCATION_HERE, "Shutdown: unexpected std::exception: '%s'", e.what());
  }
}

std::shared_ptr<SSLConnectionManager> MakeSSLConnectionManager(
    ServerTarget target, std::shared_ptr<CertStorageAccessor> accessor,
    std::shared_ptr<Network::Storage::TaskManager> taskManager, const Network::CertificatePolicy& tls,
    SettingsGetter settingsGetter, std::shared_ptr<StatisticStorage> statistics,
    std::vector<uint32_t> clientCapabilities, HandshakeHandler handshakeHandler) {
  return std::make_shared<SSLConnectionManager>(std::move(target), std::move(accessor), std::move(taskManager), tls,
                                                std::move(settingsGetter), std::move(statistics),
                                                std::move(clientCapabilities), std::move(handshakeHandler));
}

}  // namespace Cairn
