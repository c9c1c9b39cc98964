// libFuzzer target for the header and footer of one volume file. The first
// input byte sets how the file behaves when the header is read (bit 0: the
// first read finds the header locked, bit 1: every read does until a shared
// lock is taken, bit 2: the file grants shared locks); the rest is the file.
// ReadVolumeHeader must answer a header that passes CheckVolumeHeader or an
// error of the format; CheckLastVolume then reads the footer as the reader
// does for that header (or, when there is none, for the header the footer
// carries itself) and must answer a table that fits the file or an error.
// No allocation may outgrow the input (allocation_guard.h).
//
// "volume_file_fuzz --write-seeds DIR" writes a few small volumes and exits.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/backup/archive_struct_helper.h"
#include "core/backup/fuzz/allocation_guard.h"
#include "core/backup/tests/volume_writer.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace backupmedia;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("volume_file_fuzz: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

// A volume file over the input's bytes: positions are free, reads past the
// end deliver nothing, and the header may be locked by someone else.
class VolumeFile : public ri_file {
 public:
  VolumeFile(const uint8_t* data, size_t size, uint8_t flags)
      : data_(data), size_(size), locked_reads_(flags & 1 ? 1 : 0), locked_(flags & 2), lockable_(flags & 4) {}

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || length == 0) return;
    if (locked_ || locked_reads_ > 0) {
      if (locked_reads_ > 0) --locked_reads_;
      StoreError(file_error::Make(LOCATION_HERE, file_error::kLock));
      return;
    }
    if (position_ >= size_) return;
    count = std::min<uint64_t>(length, size_ - position_);
    std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }
  uint64_t Seek(uint64_t position) override { return HasError() ? 0 : position_ = position; }
  uint64_t SeekRel(int64_t delta) override { return HasError() ? 0 : position_ += static_cast<uint64_t>(delta); }
  uint64_t SeekEnd(int64_t delta) override { return HasError() ? 0 : position_ = size_ + static_cast<uint64_t>(delta); }
  void Rewind() override { Seek(0); }
  uint64_t Size() override { return size_; }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    if (!lockable_) return ri_file::LockShared(offset, length, wait);
    if (HasError()) return;
    locked_ = false;
    ++locks_;
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    if (!lockable_) return ri_file::Unlock(offset, length);
    if (HasError()) return;
    if (locks_-- == 0) Fail("unlocked a lock never taken");
  }
  int Locks() const { return locks_; }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
  int locked_reads_;
  bool locked_;
  bool lockable_;
  int locks_ = 0;
};

bool KnownKind(uint32_t kind) {
  return kind == kVolumeHeaderKind || kind == kOldVolumeHeaderKind || kind == kOldLastPlainHeaderKind;
}

void CheckHeader(const VolumeHeader& header, uint64_t size) {
  if (CheckVolumeHeader(header).Failed()) Fail("ReadVolumeHeader answered a header that fails the check");
  if (!KnownKind(header.kind) || header.volume_number == 0 || header.archive_id == 0)
    Fail("ReadVolumeHeader answered kind %08x number %u", header.kind, header.volume_number);
  if (header.kind == kVolumeHeaderKind) {
    if (header.length < kVolumeHeaderMinLength || header.length > kVolumeHeaderSize || header.length > size)
      Fail("ReadVolumeHeader answered length %u for %llu bytes", header.length,
           static_cast<unsigned long long>(size));
  } else if (header.data_offset != kOldVolumeHeaderSize || size < kOldVolumeHeaderSize) {
    Fail("ReadVolumeHeader answered an older header of %llu bytes", static_cast<unsigned long long>(size));
  }
}

void WriteSeeds(const char* folder) {
  using namespace backup_test;
  struct Seed {
    const char* name;
    Form form;
    std::vector<uint64_t> sizes;
    uint16_t header_length;
    uint32_t block;
    size_t volume;  // which volume of the set to write
    uint8_t flags;
  };
  const Seed seeds[] = {
      {"current_single", Form::kCurrent, {40}, 32, 1, 0, 0},
      {"current_last_of_three", Form::kCurrent, {30, 20, 10}, 32, 16, 2, 0},
      {"current_short_header", Form::kCurrent, {24}, 24, 1, 0, 0},
      {"current_middle", Form::kCurrent, {30, 20, 10}, 32, 1, 1, 0},
      {"current_locked", Form::kCurrent, {16}, 32, 1, 0, 1 | 4},
      {"old_last_of_two", Form::kOld, {20, 12}, 32, 1, 1, 0},
      {"old_last_plain", Form::kOldLast, {20, 12}, 32, 1, 1, 2 | 4},
  };
  for (const Seed& s : seeds) {
    ArchiveSpec spec;
    spec.form = s.form;
    spec.sizes = s.sizes;
    spec.header_length = s.header_length;
    spec.block = s.block;
    const Bytes volume = WriteVolume(spec, Pattern(spec.Total()), s.volume);
    Bytes bytes(1, s.flags);
    bytes.insert(bytes.end(), volume.begin(), volume.end());
    fuzz_support::WriteSeed(folder, s.name, bytes);
  }
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  std::vector<VolumeEntry> table;
  table.reserve(1);
  fuzz_support::AllocationGuard guard(length);

  // Any 32 bytes as a header record: the check reads them and nothing else.
  (void)CheckVolumeHeader(VolumeHeader::FromBytes(bytes, length));

  VolumeFile file(bytes, length, flags);
  VolumeHeader header;
  const Common::Error read = ReadVolumeHeader(file, header);
  if (file.HasError()) Fail("ReadVolumeHeader left an error on the file");
  if (file.Locks() != 0) Fail("ReadVolumeHeader kept a lock");
  if (read.Failed()) {
    const int32_t code = read.Code();
    if (code != file_error::kCorrupted && code != file_error::kEndOfFile && code != file_error::kLock)
      Fail("ReadVolumeHeader gave 0x%X", static_cast<unsigned>(code));
  } else {
    CheckHeader(header, length);
  }
  guard.Check("ReadVolumeHeader");

  // The footer, for the header read or else for the one at the file's end.
  if (read.Failed()) {
    uint8_t reversed[kVolumeHeaderSize] = {};
    const size_t n = std::min<size_t>(length, kVolumeHeaderSize);
    for (size_t i = 0; i < n; ++i) reversed[i] = bytes[length - 1 - i];
    header = VolumeHeader::FromBytes(reversed, n);
  }
  VolumeFile last(bytes, length, 0);
  last.Seek(length / 2);
  const Common::Error footer = CheckLastVolume(last, header.archive_id, header.tag, header.volume_number, table);
  if (last.HasError()) Fail("CheckLastVolume left an error on the file");
  if (footer.Failed()) {
    const int32_t code = footer.Code();
    if (code != file_error::kCorrupted && code != file_error::kEndOfFile && code != file_error::kNotLastVolume)
      Fail("CheckLastVolume gave 0x%X", static_cast<unsigned>(code));
  } else {
    if (table.size() != header.volume_number)
      Fail("CheckLastVolume answered %zu rows for %u volumes", table.size(), header.volume_number);
    if (table.size() * 8 + 4 > length) Fail("CheckLastVolume answered more rows than the file holds");
  }
  guard.Check("CheckLastVolume");
  return 0;
}
