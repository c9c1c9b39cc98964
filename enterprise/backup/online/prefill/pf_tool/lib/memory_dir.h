// A flat folder of in-memory files with emulated locks: the storage clients
// of one run keep their lock journals in it instead of on disk, and every
// view of one table sees the journals of the others.
#pragma once

#include <memory>

#include "core/include/file/dir.h"

namespace Backup::Online {

// A view of a new empty table; OpenDir(".") gives further views of it.
std::unique_ptr<rio_dir> NewMemoryDir();

}  // namespace Backup::Online
