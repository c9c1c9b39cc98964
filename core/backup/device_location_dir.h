// The folder a device location path stands for ("\taperecorder\..." or
// "\cdrecorder\..."): it holds no files; its type tells CreateArchive and the
// file spaces which removable-media writer to use, and its path names the
// device. Opening one installs the removable-media writers.
#pragma once

#include <memory>
#include <string>

#include "core/include/file/dir.h"

namespace backupmedia {

// Null (with 0x40011) when the path is not a recorder or tape location.
std::unique_ptr<rio_dir> OpenDeviceLocation(const std::u16string& path, Common::Error& error);

// Makes CreateArchive and the file spaces reach the tape archive writer and
// the recorder space for device locations. Idempotent.
void InstallRemovableMediaWriters();

}  // namespace backupmedia
