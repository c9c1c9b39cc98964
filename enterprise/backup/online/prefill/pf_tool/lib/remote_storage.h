// The storage client's part of opening the user's storage: the client
// certificate and its private key from the PEM text, the client's identity
// taken from the certificate, and the multi-connection remote directory to
// the service at host:port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/file/memory_file.h"
#include "core/include/file/dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"

namespace Backup::Online {

struct StorageSession {
  bool administrator = false;  // the certificate's administrator flag
  std::u16string account;      // the certificate's account as text
  // Where the root's retries are told: attach the run's console to it.
  std::shared_ptr<RetryNotices> notices;
  std::unique_ptr<rio_dir> root;
};

// Throws Common::Error (certificate, name resolution) or std::exception.
StorageSession ConnectRemoteStorage(Common::MemoryFile& pem, const std::string& host, uint16_t port);

}  // namespace Backup::Online
