// The user's storage on the service as one folder over several connections:
// naming and writing go to the first, and every further opening of a name
// already open takes another, so several readers can read one file at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/include/file/dir.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/client_info.h"
#include "core/network/cairn/client/settings.h"
#include "core/network/ssl/certificate.h"
#include "core/network/storage/common/task_manager.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"

namespace Backup::Online {

inline constexpr uint32_t kMaxConnectionsPerAddress = 5;
inline constexpr uint32_t kResolveTimeoutMs = 20000;
inline constexpr uint32_t kReconnectPauseMs = 10000;

// The tool's fixed settings of every storage connection.
Cairn::Settings StorageConnectionSettings();

// The numeric texts of host's addresses in the resolver's order; throws
// 0x30067 when the name does not resolve within 20 s.
std::vector<std::string> ServerIPs(const std::string& host, uint16_t port);

// The root folder of a new storage client to address:port. The TLS layer
// checks the server against server_host, the name the operator gave; the
// client keeps its lock journal in a view of memory_folder when there is one,
// learns of the services it reaches in services and tells its requests'
// retries to notices when there are any (both the run's, shared by all of
// its clients).
std::unique_ptr<rio_dir> MakeStorageConnection(const std::string& address, uint16_t port,
                                               const std::string& server_host, const Cairn::ClientInfo& info,
                                               const Network::CertificateObject& certificate,
                                               rio_dir* memory_folder,
                                               std::shared_ptr<Cairn::ServiceRecords> services,
                                               std::shared_ptr<RetryNotices> notices);

// Where the storage clients get their task managers: null (the program's
// case) lets every client make its own. Tests install one whose threads free
// the TLS library's per-thread state. Returns the factory it replaces.
using StorageTaskManagerFactory = std::shared_ptr<Network::Storage::TaskManager> (*)();
StorageTaskManagerFactory SetStorageTaskManagerFactory(StorageTaskManagerFactory factory);

// The run's remote root over one of host's addresses, chosen at random. No
// connection is opened yet. Its requests' retries and its reconnections are
// told to notices (none when null). Throws the failure of the name
// resolution.
std::unique_ptr<rio_dir> NewMultiConnectionDir(const std::string& host, uint16_t port, const Cairn::ClientInfo& info,
                                               std::unique_ptr<Network::CertificateObject> certificate,
                                               std::shared_ptr<RetryNotices> notices);

}  // namespace Backup::Online
