// The file object over an open Windows file handle, and its variant for
// handles opened without system buffering. The Windows directories open the
// handle and hand it over; the file closes it.
#pragma once

#include <cstdint>

#include "core/include/file/file.h"
#include "platform/win/types.h"

// The answer of "ALCM": a count followed by that many allocated ranges.
// Allocated with std::malloc; the caller frees it with std::free.
struct allocation_range {
  int64_t offset;
  int64_t length;
};
struct allocation_map {
  uint64_t count;
  allocation_range* ranges() { return reinterpret_cast<allocation_range*>(this + 1); }
  const allocation_range* ranges() const { return reinterpret_cast<const allocation_range*>(this + 1); }
};

// The requests a Windows file answers through IOCTL.
// "GSEC": the physical place of the current position.
struct win32_sector_request : ioctl_request {
  int64_t physical_sector = 0;  // -1 where the extent is not allocated
  uint64_t sectors = 0;         // sectors from there to the end of the extent
  bool valid = false;
};
// "WIOC": a device control passed through; nothing is stored in the file.
struct win32_device_control_request : ioctl_request {
  uint32_t control_code = 0;
  void* input = nullptr;
  uint32_t input_size = 0;
  void* output = nullptr;
  uint32_t output_size = 0;
  uint32_t bytes_returned = 0;  // out
  uint32_t windows_error = 0;   // out: 0 on success
};
// "SPHI": the handle's I/O priority hint.
struct win32_priority_hint_request : ioctl_request {
  uint32_t priority_hint = 0;
};
// "ALCM": the allocated ranges of a span.
struct win32_allocation_map_request : ioctl_request {
  int64_t offset = 0;
  int64_t length = 0;
  allocation_map* map = nullptr;  // out; the caller frees it
};
// "SFTM": milliseconds since 1970-01-01 UTC; 0 leaves that time.
struct win32_file_times_request : ioctl_request {
  int64_t last_write_time = 0;
  int64_t creation_time = 0;
  int64_t last_access_time = 0;
};
// "CMPR"
struct win32_compress_request : ioctl_request {
  uint8_t compress = 0;
};
// "SDAT": makes the file sparse and zeroes [offset, offset + length).
struct win32_zero_data_request : ioctl_request {
  int64_t offset = 0;
  int64_t length = 0;
};

class win32_file : public rio_file {
 public:
  explicit win32_file(HANDLE handle) : handle_(handle) {}
  ~win32_file() override;
  // Owns the handle: not copied.
  win32_file(const win32_file&) = delete;

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  void Flush() override;
  void Truncate(uint64_t size) override;
  // The seeks run also while an error is stored; a failing one replaces it.
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;
  void IOCTL(ioctl_request& request) override;

  // Null with the error stored on failure.
  allocation_map* GetAllocationMap(int64_t offset, int64_t length);
  static Common::Error SetCompressAttributes(HANDLE handle, bool compress);

  HANDLE GetHandle() const { return handle_; }

 protected:
  HANDLE const handle_;  // const: no assignment either

 private:
  uint64_t Seek(int64_t distance, DWORD method);
  void Lock(uint64_t offset, uint64_t length, bool wait, bool exclusive);
  void GetPhysicalSector(win32_sector_request& request);
  void SetPriorityHint(const win32_priority_hint_request& request);
  void SetFileTimes(const win32_file_times_request& request);
  void ZeroData(const win32_zero_data_request& request);
};

// Written in whole sectors: a tail shorter than one sector is never written
// and shows in the count.
class win32_nocache_file : public win32_file {
 public:
  win32_nocache_file(HANDLE handle, uint32_t sector_size) : win32_file(handle), sector_size_(sector_size) {}

  using win32_file::Write;
  virtual void Write(const void* buffer, uint32_t length, uint32_t& count);

  uint32_t GetSectorSize() const { return sector_size_; }

 private:
  const uint32_t sector_size_;
  // The largest piece the volume took so far; it only shrinks.
  uint32_t largest_piece_ = 0xFFFFFFFFu;
};

// The NT functions "GSEC" and "SPHI" use are looked up once; tests that
// script the lookup start over with this.
namespace win32_file_testing {
void ResetNtBindings();
}  // namespace win32_file_testing

// The NT records those steps read, for tests that script the NT functions.
namespace win32_nt {
struct IoStatusBlock {
  void* status_or_pointer;
  uintptr_t information;
};
struct FileBasicInformation {  // information class 4
  LARGE_INTEGER creation_time;
  LARGE_INTEGER last_access_time;
  LARGE_INTEGER last_write_time;
  LARGE_INTEGER change_time;
  uint32_t file_attributes;
};
struct FileFsSizeInformation {  // volume information class 3
  LARGE_INTEGER total_allocation_units;
  LARGE_INTEGER available_allocation_units;
  uint32_t sectors_per_allocation_unit;
  uint32_t bytes_per_sector;
};
struct RetrievalPointersBuffer {  // the answer to FSCTL_GET_RETRIEVAL_POINTERS, room for one extent
  uint32_t extent_count;
  LARGE_INTEGER starting_vcn;
  struct {
    LARGE_INTEGER next_vcn;
    LARGE_INTEGER lcn;
  } extents[1];
};
using QueryInformationFile = NTSTATUS (*)(HANDLE, IoStatusBlock*, void*, uint32_t, int);
using QueryVolumeInformationFile = NTSTATUS (*)(HANDLE, IoStatusBlock*, void*, uint32_t, int);
using StatusToDosError = uint32_t (*)(NTSTATUS);
using SetInformationFile = NTSTATUS (*)(HANDLE, IoStatusBlock*, void*, uint32_t, int);
}  // namespace win32_nt
