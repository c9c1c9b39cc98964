// The program's machine-wide data: one folder in the maker's folder below
// the common application data folder, holding the log files and the upload
// records.
#pragma once

#include <memory>

#include "core/include/file/dir.h"

namespace Common {

// The maker's name: its folder below the common application data folder
// (holding the program's folder and the debug logs) and its settings key.
inline constexpr const char16_t* kMakerName = u"Veltrane";
// The program's folder in the maker's.
inline constexpr const char16_t* kProgramFolder = u"PrefillTool";

// The maker's folder, created when missing; null when it cannot be had.
std::unique_ptr<rio_dir> OpenMakerDataFolder();

// Opens the folder below (a relative path such as "Logs") in the program's
// folder, creating every folder missing on the way. Null when it cannot be
// had; the caller owns the folder.
std::unique_ptr<rio_dir> OpenProgramDataFolder(const char16_t* below);

}  // namespace Common
