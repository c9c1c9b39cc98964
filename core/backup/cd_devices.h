// CD/DVD recorders: discovery through the recorder program's bus scan and
// capability report, and the recorder volume that is held exclusively while
// the programs write to the drive.
//
// On Linux a drive "cdromN" is the block device /dev/srN; there are no drive
// letters and no vendor-specific device interfaces, so every recorder comes
// from the bus scan (or an announcement) and its drive path is "\\?\cdromN".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/backup/cd_record.h"
#include "core/backup/device_record.h"

namespace backupmedia {

inline constexpr uint32_t kCdromKeyBase = 0xEC930000u;

// The key of "cdromN" (0xEC930000 + N) when /dev/srN is a block device;
// 0 for anything else (drive letters do not exist here).
uint32_t CdromDeviceKey(const std::u16string& dos_name);
// "\\?\cdromN" for a key whose device exists, else empty.
std::u16string CdromPathForKey(uint32_t key);

// Where the block devices are looked for (tests); empty restores "/dev".
void SetCdDeviceFolder(const std::string& folder);

// Runs the recorder program's scan; exists only for that.
class CDRecordDeviceList : public CDRecord {};

// Appends the recorders found now, and an announced one that is busy.
void ListCDRecorders(DeviceList& list);

class CDVolume {
 public:
  virtual ~CDVolume() = default;
  // Opens the drive exclusively; false when a writable file system is
  // mounted on it or it cannot be had. Idempotent.
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
  virtual void Eject() = 0;
  // The descriptor of the locked drive, -1 when not locked.
  virtual int GetHandle() = 0;
  // The "ASPI_DEV" value for the recorder programs ("3,1,0,0": the drive as
  // the child sees it, then the bus address), empty when not locked.
  virtual std::string AspiDev() = 0;
};

// Null when the drive path is empty.
std::unique_ptr<CDVolume> CreateCDVolume(const std::string& device_text_without_prefix,
                                         const std::u16string& drive_path);

}  // namespace backupmedia
