// Discovered recorders and tape drives: the device record, the announcement
// through which a process using a drive keeps it visible to later scans, and
// the tape-drive scan.
//
// The announcement is a 404-byte file (record + Adler-32) named
// "CurrentRecorderDevice<code>" in a folder only this user can write; it is
// alive while its creator holds a lock on it. Another user's processes do
// not see it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core/common/noncopyable.h"

namespace backupmedia {

inline constexpr uint32_t kDeviceUnconfirmedCd = 133;
inline constexpr uint32_t kDeviceRecorder = 134;
inline constexpr uint32_t kDeviceTape = 135;
inline constexpr uint32_t kDeviceBackupServer = 128;

struct DeviceRecord {
  uint32_t device_code = 0;
  char device_text[256] = {};
  char16_t drive_path[50] = {};
  uint8_t no_path = 0;
  char vendor[9] = {};
  char product[17] = {};
  uint8_t reserved1[5] = {};
  char revision[5] = {};
  uint8_t reserved2[3] = {};
};
static_assert(sizeof(DeviceRecord) == 400, "the record is stored and announced byte for byte");

using DeviceList = std::list<DeviceRecord>;

// The drive path as text, never past the field.
inline std::u16string DrivePathOf(const DeviceRecord& record) {
  size_t n = 0;
  while (n < 50 && record.drive_path[n]) ++n;
  return std::u16string(record.drive_path, n);
}

// A device text fit for a recorder program's command line: "dev=" and a
// bus address of digits and commas, or "\\.\tape" and a number.
bool ValidDeviceText(const char* text);

// Sets a fixed-width field from text, cut to fit with room for the NUL.
void SetRecordText(char* field, size_t width, const std::string& text);

// INQUIRY text fields: trailing bytes of value 0x20 or less dropped, the
// others of that kind become spaces.
std::string TrimInquiryField(const uint8_t* bytes, size_t width);

class DeviceAnnouncement : public Common::NonCopyable {
 public:
  explicit DeviceAnnouncement(int fd) : fd_(fd) {}
  ~DeviceAnnouncement();

 private:
  int fd_;
};

// Null when the folder is unsafe, the file cannot be written, or another live
// process announced a drive of this code.
std::unique_ptr<DeviceAnnouncement> AnnounceDevice(const DeviceRecord& record);
// True when a live announcement of this code exists and its record's code and
// checksum match.
bool ReadAnnouncement(uint32_t code, DeviceRecord& record);
// The folder of announcements (tests); empty restores the default
// ($XDG_RUNTIME_DIR/veltrane-devices, else /tmp/veltrane-devices-<uid>).
void SetAnnouncementFolder(const std::string& folder);

// Appends the tape drives found now ("\\.\tape0" .. "\\.\tape255"), and the
// announced one when it is busy elsewhere.
void ListTapeDrives(DeviceList& list);

}  // namespace backupmedia
