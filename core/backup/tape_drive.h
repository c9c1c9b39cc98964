// One tape drive: partitions, positioning, block size, blocks and file
// marks. The drive keeps its first error (the file_object's) and does nothing
// more until its owner takes it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/backup/device_record.h"
#include "core/common/noncopyable.h"
#include "core/include/file/file.h"
#include "platform/win/types.h"

namespace backupmedia {

inline constexpr uint32_t kGetRecordCode = IoctlCode("GTRI");
inline constexpr uint32_t kReopenDeviceCode = IoctlCode("ROTD");
inline constexpr uint32_t kEjectMediaCode = IoctlCode("EJCT");  // as the archive writer's "EJCT"

// "ROTD" carries the record to reopen with; "GTRI" answers with the drive's.
struct DeviceRecordRequest : ioctl_request {
  const DeviceRecord* record = nullptr;
};

class TapeDrive : public virtual file_object {
 public:
  ~TapeDrive() override = default;

  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void SetPartition(uint32_t partition) = 0;
  virtual void Rewind() = 0;
  virtual void SetBlockSize(uint32_t size) = 0;  // 0: variable
  virtual uint32_t GetPosition() = 0;            // 0xFFFFFFFF on failure
  virtual void SetPosition(uint32_t block) = 0;
  virtual void SeekToEndOfData() = 0;
  virtual void ForwardSkipFileMarks(uint32_t count) = 0;
  virtual void BackwardSkipFileMarks(uint32_t count) = 0;
  virtual uint32_t Read(void* buffer, uint32_t size, bool& file_mark) = 0;
  virtual uint32_t DetectBlockSize(void* buffer, uint32_t size, bool& file_mark) = 0;
  virtual void FormatPartitions(uint32_t second_partition_megabytes) = 0;
  virtual uint32_t Write(const void* buffer, uint32_t size) = 0;
  virtual void WriteFileMarks(uint32_t count) = 0;
  virtual void EjectMedia() = 0;
  virtual void GetBlockLimits(uint32_t& minimum, uint32_t& maximum, uint32_t& default_size) = 0;

  // Lets an owner go on after it handled a failure.
  void ResetError() { ClearError(); }
};

inline constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// The drive behind a discovered device record (closed until Open).
std::unique_ptr<TapeDrive> CreateOSTapeDrive(const DeviceRecord& record, bool writable);

// Forwards to a drive shared by several owners; each owner sees each failure
// once, on its own delegate.
class TapeDriveDelegate : public TapeDrive, public Common::NonCopyable {
 public:
  explicit TapeDriveDelegate(std::shared_ptr<TapeDrive> inner);

  void Open() override;
  void Close() override;
  void SetPartition(uint32_t partition) override;
  void Rewind() override;
  void SetBlockSize(uint32_t size) override;
  uint32_t GetPosition() override;
  void SetPosition(uint32_t block) override;
  void SeekToEndOfData() override;
  void ForwardSkipFileMarks(uint32_t count) override;
  void BackwardSkipFileMarks(uint32_t count) override;
  uint32_t Read(void* buffer, uint32_t size, bool& file_mark) override;
  uint32_t DetectBlockSize(void* buffer, uint32_t size, bool& file_mark) override;
  void FormatPartitions(uint32_t second_partition_megabytes) override;
  uint32_t Write(const void* buffer, uint32_t size) override;
  void WriteFileMarks(uint32_t count) override;
  void EjectMedia() override;
  void GetBlockLimits(uint32_t& minimum, uint32_t& maximum, uint32_t& default_size) override;
  void IOCTL(ioctl_request& request) override;

  TapeDrive& Inner() const { return *inner_; }

 private:
  template <class F>
  auto Forward(F&& call, decltype(call()) on_error);
  std::shared_ptr<TapeDrive> inner_;
};

// The most status polls a drive gets to become ready after an immediate
// operation, 100 ms apart.
inline constexpr uint32_t kMaxReadyPolls = 36000;

}  // namespace backupmedia
