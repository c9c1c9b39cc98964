#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"

#include "core/common/text.h"
#include "core/network/cairn/client/client_info.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"

namespace Backup::Online {

StorageSession ConnectRemoteStorage(Common::MemoryFile& pem, const std::string& host, uint16_t port) {
  std::unique_ptr<Network::CertificateObject> certificate = Cairn::LoadCertificate(&pem);
  const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
  // A subaccount becomes the root folder of every path, under which the
  // box folders would be paths the service's naming cannot hold: such a
  // certificate can neither upload nor recover, so it is refused before any
  // request.
  if (!info.adminMode && !info.subaccount.empty()) {
    throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                             u"The certificate names a subaccount (" + Common::ShownName(info.subaccount) +
                                 u"); the tool works only with a certificate of the account itself.");
  }
  StorageSession session;
  session.administrator = info.adminMode;
  session.root = NewMultiConnectionDir(host, port, info, std::move(certificate));
  return session;
}

}  // namespace Backup::Online
