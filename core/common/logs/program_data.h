// The program's machine-wide data: one folder below the common application
// data folder, holding the log files and the upload records.
#pragma once

#include <memory>

#include "core/include/file/dir.h"

namespace Common {

// The program's folder below the common application data folder.
inline constexpr const char16_t* kProgramDataFolder = u"Veltrane\\PrefillTool";

// Opens the folder below (a relative path such as "Logs") in the program's
// folder, creating every folder missing on the way. Null when it cannot be
// had; the caller owns the folder.
std::unique_ptr<rio_dir> OpenProgramDataFolder(const char16_t* below);

}  // namespace Common
