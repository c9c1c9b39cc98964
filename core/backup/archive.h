// Where an archive is written: CreateArchive makes the writer for a path
// (the tape writer for tape locations, otherwise the multi-volume writer over
// the space that fits the folder), and the removable-media hooks through
// which recorder and tape locations are reached.
#pragma once

#include <cstdint>
#include <memory>

#include "core/backup/filespace.h"
#include "core/include/file/dir.h"

namespace backupmedia {

// Creates the archive at path (relative to location, which is not taken
// over) and answers it as one append-only file: bytes written go into its
// volumes, Flush finishes it, and releasing it unfinished removes every volume
// it made. The companion (may be null) is only kept and destroyed with the
// writer. On failure null with error set: 0x40007 without a location,
// 0x40011 (with the path as its "Filename") when the path's folder does not
// exist.
std::unique_ptr<rio_file> CreateArchive(rio_dir* location, const char16_t* path, std::unique_ptr<file_object> companion,
                                        const ArchiveOptions& options, Common::Error& error);

// The space behind every archive written to a location: it keeps the
// location (taken over) and the options, and picks its inner space by the
// kind of device of the folder its OpenDirOfFile is given: the recorder hook
// for CD drives and recorders (133, 134), 0x4000E for tape drives (135),
// otherwise a folder space (RoFileSpaceWrapper). Every operation goes to the
// inner space and takes its error.
std::unique_ptr<ExtendedFileSpace> MakeUniFileSpace(std::unique_ptr<rio_dir> location, const ArchiveOptions& options);

// Removable-media hooks. The device layer installs its factories at start-up
// (before any archive is written); a null factory restores the default,
// which answers 0x4000E "The operation is not supported.". A factory stores
// its failure (0x40011 when the folder is no known device) in error and
// answers null.
namespace removable_media {

// The file space that writes onto the recorder behind device_folder (a folder
// of type 133 or 134).
using RecorderSpaceFactory = std::unique_ptr<ExtendedFileSpace> (*)(rio_dir& device_folder,
                                                                    const ArchiveOptions& options,
                                                                    Common::Error& error);
// The archive writer onto the tape drive behind device_folder (type 135);
// same_medium is the first byte of the archive options.
using TapeWriterFactory = std::unique_ptr<rio_file> (*)(rio_dir& device_folder, std::unique_ptr<file_object> companion,
                                                        uint8_t same_medium, Common::Error& error);

void SetRecorderSpaceFactory(RecorderSpaceFactory factory);
void SetTapeWriterFactory(TapeWriterFactory factory);

}  // namespace removable_media

}  // namespace backupmedia
