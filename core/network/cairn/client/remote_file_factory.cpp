/*
 * Builds a remote file in two layers: a shared engine that sends the requests, and a front object
 * that holds the engine and is handed to the caller. A lock, when asked for, is taken on the
 * engine before the front exists. If that throws, the caller gets no file and the engine is
 * released on the way out.
 */
#include "core/network/cairn/client/remote_file_factory.h"

#include "core/network/cairn/client/remote_append_file.h"
#include "core/network/cairn/client/remote_read_file.h"

namespace Cairn::File {

std::unique_ptr<ri_file> OpenRemoteReadFile(std::shared_ptr<RequestManager> requestManager,
                                            std::shared_ptr<LockStorage> lockStorage, const Settings& settings,
                                            const std::string& name, const std::string& suffix,
                                            LockLevel lockLevel) {
  // The final false is allowMissing: the constructor then asks for the size, so a failed size
  // request throws here and not at the first read.
  auto engine =
      std::make_shared<ReadOnlyFile>(std::move(requestManager), std::move(lockStorage), settings, name, suffix, false);
  if (lockLevel != LOCK_NONE) {
    uint64_t id = 0;
    engine->SetLockLevel(lockLevel, id);
  }
  return std::make_unique<RIFile>(std::move(engine));
}

std::unique_ptr<rio_file> OpenRemoteAppendFile(std::shared_ptr<RequestManager> requestManager,
                                               std::shared_ptr<LockStorage> lockStorage, const Settings& settings,
                                               const std::string& name, const std::string& suffix, bool create,
                                               LockLevel lockLevel) {
  auto engine = std::make_shared<ReadAppendFile>(std::move(requestManager), std::move(lockStorage), settings, name,
                                                 suffix, create);
  if (lockLevel != LOCK_NONE) {
    uint64_t id = 0;
    engine->SetLockLevel(lockLevel, id);
  }
  return std::make_unique<RIOFile>(std::move(engine));
}

}  // namespace Cairn::File
