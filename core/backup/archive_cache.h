// The tail of an archive stream that the writer was given but has not yet
// written into volumes: a window over the logical stream in one memory
// buffer. When the window outgrows the buffer its oldest bytes move into a
// private spill file in the folder for temporary files, from which they are
// read back when the writer needs them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/file/dir.h"

namespace backupmedia {

class ArchiveCache {
 public:
  ArchiveCache();
  ~ArchiveCache();
  ArchiveCache(const ArchiveCache&) = delete;
  ArchiveCache& operator=(const ArchiveCache&) = delete;

  // Opens the temporary folder and allocates the buffer for size bytes (the
  // writer passes its cache size + 4127). A buffer that cannot be had leaves
  // the cache empty: every Append fails.
  void Init(uint32_t size);

  // Add n bytes (or zeros) at the end; false when no room could be made.
  bool Append(const void* data, uint64_t n);
  bool AppendZeros(uint64_t n);

  // The bytes from position onward, contiguous for at least
  // min(want, End() - position) bytes or as far as the buffer holds
  // (available tells how many), with room free bytes in front and
  // (pointer - room) a multiple of alignment. Null when the bytes cannot be
  // had (spill file failure) or position lies outside [Start(), End()).
  uint8_t* GetView(uint64_t position, uint32_t room, uint32_t alignment, uint64_t want, uint64_t& available);

  // The n oldest bytes were written.
  void Consume(uint64_t n);
  // The n newest bytes are taken back.
  void DropEnd(uint64_t n);
  // Moves past n bytes that are left as a hole; false (nothing done) unless
  // the cache is empty.
  bool Skip(uint64_t n);

  // To the temporary folder; 0x4000E without one.
  Common::Error IOCTL(ioctl_request& request);

  uint64_t Start() const { return start_; }
  uint64_t End() const { return start_ + length_; }
  uint64_t Length() const { return length_; }
  uint32_t Alignment() const { return alignment_; }

  // For tests: the spill file's name ("" before one was made), its end and
  // the bytes of it that are in use. Its errors stay here.
  const std::u16string& SpillFileName() const { return spill_name_; }
  uint64_t SpillEnd() const { return spill_end_; }
  uint64_t SpilledBytes() const;
  bool HasSpillFile() const { return spill_fd_ >= 0; }
  const Common::Error& SpillError() const { return spill_error_; }

 private:
  struct Extent {
    uint64_t offset;  // in the spill file
    uint64_t length;
  };

  uint64_t WindowEnd() const { return window_position_ + window_length_; }
  uint8_t* At(uint64_t position) { return usable_ + window_offset_ + (position - window_position_); }
  bool AppendBytes(const uint8_t* data, uint64_t n);
  bool BringBackMarkBlock();
  bool SpillAll();
  bool WriteSpill(uint64_t offset, uint64_t logical, uint64_t length);
  bool ReadSpill(uint64_t logical, uint64_t length, uint8_t* out);
  bool OpenSpillFile();
  bool LoadRange(uint64_t from, uint64_t to, uint64_t offset);
  void ReleaseExtentsFrom(uint64_t position);
  void ReleaseExtentsBelow(uint64_t position);
  void ReleaseSpace(uint64_t offset, uint64_t length);
  bool TakeSpace(uint64_t wanted, uint64_t& offset, uint64_t& length);
  void ResetWindow(uint64_t position);

  uint32_t buffer_size_ = 0;
  uint32_t alignment_ = 1;
  std::unique_ptr<rio_dir> temp_folder_;
  int spill_fd_ = -1;
  bool spill_name_made_ = false;
  bool spill_name_left_ = false;  // the name could not be removed at creation
  bool broken_ = false;           // bytes were lost: every later call fails
  std::u16string spill_name_;
  Common::Error spill_error_;
  uint8_t* buffer_ = nullptr;
  uint8_t* usable_ = nullptr;
  uint64_t usable_size_ = 0;

  uint64_t start_ = 0;
  uint64_t length_ = 0;
  uint64_t window_position_ = 0;
  uint64_t window_offset_ = 0;
  uint64_t window_length_ = 0;
  uint64_t spill_mark_ = 0;
  uint64_t spill_end_ = 0;
  std::map<uint64_t, Extent> spilled_;       // logical position -> place in the file
  std::map<uint64_t, uint64_t> free_space_;  // offset in the file -> length
};

}  // namespace backupmedia
