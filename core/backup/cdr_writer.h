// One CD/DVD drive driven through the recorder programs: medium size,
// sessions, blanking, ejecting, writing a track fed through a pipe, and
// reading sectors back (the i_file side, used to load a previous session).
#pragma once

#include <cstdint>
#include <memory>

#include "core/backup/cd_devices.h"
#include "core/backup/cd_record.h"
#include "core/backup/device_record.h"
#include "core/include/file/file.h"

namespace backupmedia {

class CDRWriter : public CDRecord, public i_file {
 public:
  explicit CDRWriter(const DeviceRecord& device);
  ~CDRWriter() override;

  // Locks the drive's volume when there is one.
  bool IsReady();
  // 2048-byte sectors; 0: no usable disc; kDvdMedium: a DVD.
  uint32_t ReadCapacity();
  void ReadToc(uint32_t& last_track_start, uint32_t& lead_out);
  // The count of values read (2), or 0.
  int ReadSessionInfo(uint32_t& last_start, uint32_t& next_writable);
  bool Blank();
  void Eject();
  void ReleaseVolume();
  // Fails and runs nothing without a volume; the values stay as they were
  // unless the dry run succeeded.
  bool DvdDryRun(bool formatting, DryRunInfo& info);
  bool StartCdWrite();
  bool StartDvdWrite(uint32_t start_sector, uint32_t track_sectors, bool rewritable_emulation);

  using i_file::Read;
  // Whole sectors from the read position.
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  int64_t ReadPosition() const { return read_position_; }
  void SetReadPosition(int64_t position) { read_position_ = position; }

  const DeviceRecord& Device() const { return device_; }

 protected:
  bool StartProcess() override;

 private:
  std::string DeviceText() const { return std::string(device_.device_text); }
  std::string DvdDevice();

  DeviceRecord device_;
  std::unique_ptr<CDVolume> volume_;
  std::unique_ptr<DeviceAnnouncement> announcement_;
  bool started_once_ = false;
  int64_t read_position_ = 0;
};

}  // namespace backupmedia
