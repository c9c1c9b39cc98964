// The remote files the remote directory opens, defined with the remote file
// objects; the directory only asks for them.
#pragma once

#include <memory>
#include <string>

#include "core/include/file/file.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/lock_journal.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/settings.h"

namespace Cairn::File {

// Opens the file for reading; lockLevel LOCK_NONE takes no server lock,
// another level is taken before returning. Throws on failure.
std::unique_ptr<ri_file> OpenRemoteReadFile(std::shared_ptr<RequestManager> requestManager,
                                            std::shared_ptr<LockStorage> lockStorage, const Settings& settings,
                                            const std::string& name, const std::string& suffix,
                                            LockLevel lockLevel);

// Opens (create false) or creates / empties (create true) the file for
// reading and appending, with the same lock rule. Throws on failure.
std::unique_ptr<rio_file> OpenRemoteAppendFile(std::shared_ptr<RequestManager> requestManager,
                                               std::shared_ptr<LockStorage> lockStorage, const Settings& settings,
                                               const std::string& name, const std::string& suffix, bool create,
                                               LockLevel lockLevel);

}  // namespace Cairn::File
