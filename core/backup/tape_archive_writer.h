// One backup archive written to tape: an append-only file whose bytes go in
// whole tape blocks onto one tape after another, one volume per tape. Each
// volume starts with its header in the first block; the last one ends with
// the volume table, the reversed header and one file mark.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/backup/archive_struct_helper.h"
#include "core/backup/device_record.h"
#include "core/backup/filespace.h"
#include "core/backup/tape_drive.h"

namespace backupmedia {

// "WPAD": the bytes the last Flush wrote after the data; writing may go on.
struct WritePaddingRequest : ioctl_request {
  uint64_t padding = 0;
  uint32_t one = 0;
  uint8_t zero = 0;
};
inline constexpr uint32_t kWritePaddingRequestCode = IoctlCode("WPAD");
// "GMHD": a copy of the current volume header (at most 32 bytes).
struct MediaHeaderRequest : ioctl_request {
  void* buffer = nullptr;
  uint32_t length = 0;
  uint32_t used = 0;
};
inline constexpr uint32_t kGetMediaHeaderCode = IoctlCode("GMHD");
// "SMHD": a tape holding an earlier volume of this archive is not refused.
inline constexpr uint32_t kSkipMediaHeaderCheckCode = IoctlCode("SMHD");
// "GMIO": the resume position, then the block size.
struct MediaIoRequest : ioctl_request {
  uint32_t* out = nullptr;  // two values
};
inline constexpr uint32_t kGetMediaIoCode = IoctlCode("GMIO");

class TapeArchiveWriter : public rio_file, public TapeDriveDelegate, public CallbackHolder {
 public:
  TapeArchiveWriter(std::shared_ptr<TapeDrive> drive, std::unique_ptr<file_object> companion, bool first_volume_here);
  ~TapeArchiveWriter() override;

  // The archive file.
  using o_file::Write;
  void Write(const void* data, uint64_t length, uint64_t& count) override;
  void Flush() override;
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  void Truncate(uint64_t size) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  // One name for both meanings: this object is also the tape drive.
  void Rewind() override { TapeDriveDelegate::Rewind(); }
  uint64_t Size() override { return 0; }
  void IOCTL(ioctl_request& request) override;

  const std::vector<VolumeEntry>& VolumeTable() const { return table_; }
  const VolumeHeader& CurrentHeader() const { return header_; }

 private:
  void SetupBlockLimits();
  void MountTape();
  void CheckInsertedTape();
  uint64_t WriteBlocks(const uint8_t* data, uint64_t length);
  void FlushCache(Common::Error handed);
  void FinishVolume();
  // Ends the writing for good, keeping the error that ended it.
  void End();
  // When ended: stores that error again (it may have been taken) and says so.
  bool StayEnded();
  // Asks the caller; the answer (0 when nobody is asked).
  uint32_t Ask(uint32_t kind, const Common::Error& error, bool change_medium, uint32_t volume_number,
               Common::Error* answer_error);
  // Tells the caller which tape is about to be overwritten.
  void NoticeOverwrite(uint64_t archive_id, uint32_t tag, uint32_t volume_number);
  // Appends footer bytes for Flush; false when a block write failed the pass.
  bool AppendForFooter(const uint8_t* bytes, size_t length, const Common::Error& carried);
  bool PassFailedAfterWrite() const { return HasError() || volume_data_ == 0; }

  uint32_t block_size_ = 0;
  std::vector<VolumeEntry> table_;
  VolumeHeader header_;
  std::vector<uint8_t> buffer_;
  uint32_t buffered_ = 0;
  uint64_t volume_data_ = 0;
  uint32_t resume_position_ = 0;
  bool first_here_ = false;
  bool ended_ = false;
  Common::Error end_error_;
  uint64_t footer_bytes_ = 0;
  bool skip_check_ = false;
  uint32_t preferred_block_ = 0;
  uint32_t maximum_block_ = 0;
  std::unique_ptr<file_object> companion_;
};

// The writer onto a tape drive; null with the error when it could not start.
std::unique_ptr<rio_file> CreateTapeArchiveWriter(const DeviceRecord& record, std::unique_ptr<file_object> companion,
                                                  bool first_volume_here, Common::Error& error);

}  // namespace backupmedia
