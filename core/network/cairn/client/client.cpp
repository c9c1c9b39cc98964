/*
 * Builds a storage client and decides whether a server's certificate fits the host it was reached
 * by. Client::Make checks the brand, prepares the TLS parameters, task manager, lock storage and
 * certificate accessor, and passes them to SSLClient, which creates one connection manager from
 * them. Each opened root directory or migration call then gets its own request manager over that
 * shared connection manager, with the same settings and statistics objects. During a handshake the
 * TLS parameters lead back to ServerCertificateCheck.
 */
#include "core/network/cairn/client/client.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "core/common/text.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/connection_manager.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/lock_journal.h"
#include "core/network/cairn/client/remote_dir.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/ssl/ssl_error.h"

namespace Cairn {
namespace {

// Text that does not parse as a decimal number fails, and so do "0" and "10000". An empty brand is
// not covered here; Client::Make lets it through before asking.
bool IsBrand(const std::u16string& brand) {
  uint64_t number = 0;
  return Common::ParseUInt64(number, brand.c_str(), 10) && number >= 1 && number <= 9999;
}

class TlsReleasingTaskManager : public Network::Storage::TaskManager {
 public:
  explicit TlsReleasingTaskManager(std::shared_ptr<Network::Storage::TaskManager> inner)
      : inner_(std::move(inner)) {}

  uint64_t Schedule(Network::Storage::Task task, int64_t delayMs, Network::Storage::TaskIdSet* ids) override {
    return inner_->Schedule(Wrap(std::move(task)), delayMs, ids);
  }
  void Post(Network::Storage::Task task) override { inner_->Post(Wrap(std::move(task))); }
  size_t Cancel(const Network::Storage::TaskIdSet& ids) override { return inner_->Cancel(ids); }
  void SetThreadCount(size_t count) override { inner_->SetThreadCount(count); }
  void RequestStop() override { inner_->RequestStop(); }

 private:
  static Network::Storage::Task Wrap(Network::Storage::Task task) {
    // An empty task is passed on empty. Wrapped, it would become a callable that looks valid and
    // fails only when run.
    if (!task) return task;
    return [task = std::move(task)] {
      // A destructor does the release so that it happens after the task on the same thread,
      // whether the task returns or throws.
      struct Release {
        ~Release() { OPENSSL_thread_stop(); }
      } release;
      task();
    };
  }

  std::shared_ptr<Network::Storage::TaskManager> inner_;
};

class SSLClient : public Client {
 public:
  SSLClient(ServerTarget target, std::shared_ptr<const ClientInfo> info, std::shared_ptr<CertStorageAccessor> accessor,
            const Settings& settings, std::shared_ptr<LockStorage> lockStorage, const Network::CertificatePolicy& tls,
            std::vector<uint32_t> requiredCapabilities, std::shared_ptr<Network::Storage::TaskManager> taskManager)
      : info_(std::move(info)),
        settings_(std::make_shared<SettingsStorage>(settings)),
        statistics_(std::make_shared<StatisticStorage>()),
        lockStorage_(std::move(lockStorage)),
        taskManager_(std::move(taskManager)),
        checker_(std::make_shared<CapabilityChecker>(std::move(requiredCapabilities))) {
    // The handshake callback holds the checker itself rather than this client, because request
    // managers share the connection manager and may keep it in use after the client is gone.
    std::shared_ptr<CapabilityChecker> checker = checker_;
    // Copied before target is moved into the connection manager below. The copy is given to each
    // request manager made later.
    onRetry_ = target.onRetry;
    connectionManager_ = MakeSSLConnectionManager(
        std::move(target), std::move(accessor), taskManager_, tls, MakeSettingsGetter(settings_), statistics_, {},
        [checker](const FesClient::HandshakeRequest::HandshakeReply& reply) { checker->OnHandshake(reply); });
  }

  std::unique_ptr<rio_dir> OpenRootDir() override {
    // The directory receives shared pointers and no reference to the client, so it can outlive it.
    // info_ must be non-null here, as the path is built from its subaccount: "abc" gives "/abc".
    return std::unique_ptr<rio_dir>(File::MakePosixDir(NewRequestManager(), lockStorage_, info_,
                                                       MakeSettingsGetter(settings_), u"/" + info_->subaccount));
  }

  Settings GetSettings() override { return settings_->Get(); }
  void SetSettings(const Settings& settings) override { settings_->Set(settings); }
  Statistics GetStatistics() override { return statistics_->TakeStatistics(); }
  uint32_t GetRetryingRequestCount() override { return statistics_->RetryingRequests(); }

  void StartMigration(const std::string& sourceSubaccount, const Network::CertificateObject& destinationCertificate,
                      const std::string& destinationSubaccount) override {
    std::shared_ptr<RequestManager> requests = NewRequestManager();
    // The other account is named by the brand and user read from its certificate; the certificate
    // itself is not sent. An empty brand is rejected before any request is executed.
    const ClientInfo destination = ExtractInfoFromCert(destinationCertificate);
    if (destination.brand.empty()) {
      throw Common::MakeErrorA(LOCATION_HERE, kErrorInvalidArgument, "Destination brand must be nonempty.");
    }
    requests
        ->Execute(FesClient::MakeStartMigrationRequest(sourceSubaccount, Common::WideToUtf8String(destination.brand),
                                                       Common::WideToUtf8String(destination.user),
                                                       destinationSubaccount))
        .ThrowIfFailed();
  }

  void FinishMigration(const Network::CertificateObject& sourceCertificate, const std::string& sourceSubaccount,
                       const std::string& destinationSubaccount) override {
    std::shared_ptr<RequestManager> requests = NewRequestManager();
    // Mirror image of StartMigration: here the certificate identifies the source, and its brand
    // and user come first in the request.
    const ClientInfo source = ExtractInfoFromCert(sourceCertificate);
    if (source.brand.empty()) {
      throw Common::MakeErrorA(LOCATION_HERE, kErrorInvalidArgument, "Source brand must be nonempty.");
    }
    requests
        ->Execute(FesClient::MakeFinishMigrationRequest(Common::WideToUtf8String(source.brand),
                                                        Common::WideToUtf8String(source.user), sourceSubaccount,
                                                        destinationSubaccount))
        .ThrowIfFailed();
  }

  // Acts on the connection manager that all request managers of this client share, so directories
  // opened earlier are affected as well.
  void Shutdown(const Common::Error& reason) override { connectionManager_->Shutdown(reason); }

 private:
  // Cheap to call per use: what has to be common, such as connections, settings and counters, is
  // passed in as shared objects.
  std::shared_ptr<RequestManager> NewRequestManager() {
    return MakeRequestManager(connectionManager_, taskManager_, MakeSettingsGetter(settings_), statistics_,
                              onRetry_);
  }

  // Released in the opposite order: the connection manager first.
  std::shared_ptr<const ClientInfo> info_;
  std::shared_ptr<SettingsStorage> settings_;
  std::shared_ptr<StatisticStorage> statistics_;
  // Shared by every remote file of the client; null without a lock folder.
  std::shared_ptr<LockStorage> lockStorage_;
  std::shared_ptr<Network::Storage::TaskManager> taskManager_;
  std::shared_ptr<CapabilityChecker> checker_;
  RetryObserver onRetry_;
  std::shared_ptr<ConnectionManager> connectionManager_;
};

}  // namespace

std::shared_ptr<Network::Storage::TaskManager> MakeTlsReleasingTaskManager(
    std::shared_ptr<Network::Storage::TaskManager> inner) {
  return std::make_shared<TlsReleasingTaskManager>(std::move(inner));
}

std::shared_ptr<Client> Client::Make(ServerTarget target, const ClientInfo& info,
                                     std::unique_ptr<CertificateStorage> storage, const Settings& settings,
                                     std::unique_ptr<rio_dir> lockFolder,
                                     std::shared_ptr<Network::Storage::TaskManager> taskManager) {
  // Checked before anything is built. An empty brand is accepted; "12" passes, while "abc" or
  // "10000" throws.
  if (!info.brand.empty() && !IsBrand(info.brand)) throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
  // Must come before target is moved into SSLClient, since it reads the host and port from it.
  const Network::CertificatePolicy tls = MakeClientTlsParameters(target.host, target.port);
  // Only the manager made here is wrapped. One supplied by the caller is used as it is, so a
  // caller wanting the per-thread release has to wrap it first.
  if (!taskManager) taskManager = MakeTlsReleasingTaskManager(Network::Storage::MakeTaskManager());
  std::shared_ptr<LockStorage> lockStorage = lockFolder ? MakeFileBasedLockStorage(std::move(lockFolder)) : nullptr;
  auto accessor = std::make_shared<CertStorageAccessor>(std::move(storage));
  auto sharedInfo = std::make_shared<const ClientInfo>(info);
  return std::make_shared<SSLClient>(std::move(target), std::move(sharedInfo), std::move(accessor), settings,
                                     std::move(lockStorage), tls, std::vector<uint32_t>{}, std::move(taskManager));
}

Network::CertificatePolicy MakeClientTlsParameters(const std::string& host, uint16_t port) {
  Network::CertificatePolicy tls;
  tls.mode = 3;
  tls.check = std::make_shared<ServerCertificateCheck>();
  tls.cipher_mode = 3;
  tls.aes256_first = 0;
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's. With port 443, "::1" and "[::1]" both become "[::1]:443", and "example.com"
  // becomes "example.com:443". Indexing host[0] is valid because a found colon means the host is
  // not empty.
  const bool bareV6 = host.find(':') != std::string::npos && host[0] != '[';
  tls.server_name = (bareV6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return tls;
}

bool ServerCertificateCheck::Check(const Network::CertificateObject& certificate,
                                   const Network::CertificateCheckInfo& info) {
  // This must stay first: the checks below can only refuse more, never revive a certificate that
  // already failed verification.
  if (info.kind == Network::kCertificateFailed) return false;
  // Only the server's own certificate, at depth 0, has to match the host. Issuers further up the
  // chain carry other names and would fail the comparison.
  if (info.depth != 0) return true;
  std::string host = Common::WideToUtf8String(info.host);
  // Brackets belong to the "[v6]:port" notation and not to the address, so "[::1]" is compared as
  // "::1". The size test keeps a lone bracket from being cut.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  std::vector<uint8_t> der;
  certificate.GetCertificate(der, Network::kCertificateDer);
  Network::X509Ptr x509(Network::CertificateFromDer(der.data(), der.size()));
  if (!x509) return false;
  // An address is compared with the certificate's IP entries, not its DNS names. OpenSSL returns 1
  // for a match, 0 for a mismatch and negative values for errors, so testing for exactly 1 turns
  // errors into refusals; a plain truth test would accept them.
  if (Network::IsAddressLiteral(host)) return X509_check_ip_asc(x509.get(), host.c_str(), 0) == 1;
  // DNS names of the alternative names, else the common name; '*' only as
  // the whole left-most label.
  return X509_check_host(x509.get(), host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

}  // namespace Cairn
