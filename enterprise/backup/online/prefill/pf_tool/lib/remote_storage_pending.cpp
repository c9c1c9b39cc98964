// Placeholder until the storage client (certificate loading, client identity,
// multi-connection remote directory) is part of the program: every upload
// and recovery stops here, after the command line and standard input were
// read and before any network use.
#include <stdexcept>

#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"

namespace Backup::Online {

StorageSession ConnectRemoteStorage(Common::MemoryFile& /*pem*/, const std::string& /*host*/, uint16_t /*port*/) {
  throw std::runtime_error("The online storage cannot be opened: this build has no storage client yet.");
}

}  // namespace Backup::Online
