#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"

#include "core/network/cairn/client/client_info.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"

namespace Backup::Online {

StorageSession ConnectRemoteStorage(Common::MemoryFile& pem, const std::string& host, uint16_t port) {
  std::unique_ptr<Network::CertificateObject> certificate = Cairn::LoadCertificate(&pem);
  const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
  StorageSession session;
  session.administrator = info.adminMode;
  session.root = NewMultiConnectionDir(host, port, info, std::move(certificate));
  return session;
}

}  // namespace Backup::Online
