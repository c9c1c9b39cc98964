// The outermost wrapper of every target file: each write moves the progress
// line of the console interaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/include/file/file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

// The wrapper does not own target or interaction; both must outlive it. The
// progress starts at the target's current position; total is the size the
// file has when complete. Rewind and SeekEnd are refused with 0x4000E.
std::unique_ptr<ro_file> NewWritingProgressOutput(ro_file& target, const std::u16string& name, uint64_t total,
                                                  Interaction& interaction);

}  // namespace Backup::Online
