// Thin wrappers that make the files of the service and of the recovery look
// like ordinary local files to the copiers.
#pragma once

#include <memory>

#include "core/include/file/file.h"

namespace Backup::Online {

// A forward SeekRel writes zero bytes up to the new place; a backward one
// fails with 0x4000E. The wrapper owns the inner file.
std::unique_ptr<ro_file> NewSeekForwardEmulator(std::unique_ptr<ro_file> inner);

// Truncate succeeds only at the size written so far, where cutting changes
// nothing; the inner file is never truncated. The wrapper shares the inner file.
std::unique_ptr<ro_file> NewTruncateEmulatingFile(std::shared_ptr<ro_file> inner);

// Shows the inner file with the size it had when wrapped: reads stop there
// and seeks cannot pass it. The wrapper owns the inner file.
std::unique_ptr<ri_file> NewFileSizeLock(std::unique_ptr<ri_file> inner);

// A Flush that does nothing; everything else goes to the shared inner file.
std::unique_ptr<ro_file> NewSkipFlushFile(std::shared_ptr<ro_file> inner);

}  // namespace Backup::Online
