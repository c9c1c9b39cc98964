// Volume headers and footers of backup archives. Every volume starts with a
// header naming its archive and its number; the last volume ends with a
// footer listing the data size of every volume.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/common/error.h"
#include "core/include/file/file.h"

namespace backupmedia {

// Header kinds: the current 32-byte form and the two older 12-byte ones.
inline constexpr uint32_t kVolumeHeaderKind = 0xa2b924ceu;
inline constexpr uint32_t kOldVolumeHeaderKind = 0x44686eb4u;
// Older form whose last volume bears the archive's plain name.
inline constexpr uint32_t kOldLastPlainHeaderKind = 0x8f5c36c6u;
// Last four bytes of a volume ending in the older size-table footer.
inline constexpr uint32_t kSizeTableFooterMark = 0x179631b4u;
// Most rows a size-table footer may declare.
inline constexpr uint32_t kSizeTableFooterMaxVolumes = 1000000;

inline constexpr uint32_t kVolumeHeaderSize = 32;
inline constexpr uint32_t kVolumeHeaderMinLength = 24;
inline constexpr uint32_t kOldVolumeHeaderSize = 12;
inline constexpr uint32_t kVolumeEntrySize = 12;
// Tape volumes go in blocks of at most this size, of any length a drive
// reports; other media use powers of two.
inline constexpr uint32_t kMaxTapeBlockSize = 0x100000;

// The in-memory header; Bytes() gives exactly the 32 bytes of the current
// on-disk form (little-endian), which is also what the checksum covers.
struct VolumeHeader {
  uint32_t kind = 0;
  uint16_t length = 0;
  uint16_t reserved = 0;
  uint64_t archive_id = 0;
  uint32_t tag = 0;
  uint32_t volume_number = 0;
  uint32_t checksum = 0;
  uint32_t data_offset = 0;

  std::array<uint8_t, kVolumeHeaderSize> Bytes() const;
  // Bytes past `count` read as zero.
  static VolumeHeader FromBytes(const uint8_t* bytes, size_t count);
};

// One row of a volume table: the volume's header tag and how many archive
// data bytes it holds. 12 bytes on disk, no padding.
struct VolumeEntry {
  uint32_t tag = 0;
  uint64_t size = 0;

  bool operator==(const VolumeEntry&) const = default;
};

// A fresh current-form header: length 32, data offset 32 + extra and a random
// non-zero tag. The checksum is left to SealVolumeHeader.
void BuildVolumeHeader(VolumeHeader& header, uint64_t archive_id, uint32_t volume_number, uint32_t extra);

// Clamps the length to 32 and stores the Adler-32 of the first `length` bytes.
void SealVolumeHeader(VolumeHeader& header);

// Reads the header at the start of a volume that was just opened. When the
// header is locked by someone else the read is retried once under a shared
// lock.
Common::Error ReadVolumeHeader(ri_file& volume, VolumeHeader& header);

Common::Error CheckVolumeHeader(const VolumeHeader& header);

// Reads the footer of what should be the archive's last volume (number
// volume_count) into table, one row per volume. Every count read from the
// footer is checked against the file's size before the table is sized.
// footer_start, when given, receives the file offset where the footer begins.
Common::Error CheckLastVolume(ri_file& volume, uint64_t archive_id, uint32_t tag, uint32_t volume_count,
                              std::vector<VolumeEntry>& table, uint64_t* footer_start = nullptr);

}  // namespace backupmedia
