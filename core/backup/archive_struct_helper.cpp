/*
 * Converts volume headers between their little-endian disk bytes and VolumeHeader, and finds the
 * volume table at the end of an archive's last volume. ReadVolumeHeader yields the archive id and
 * tag that CheckLastVolume compares; there the last four bytes of the file choose between the two
 * footer readers. For writing, BuildVolumeHeader comes first and SealVolumeHeader last, since the
 * checksum covers the other fields. Nothing is kept between calls, but the reading functions move
 * the file's position. Take follows each file call, so a failure stops the work before its bytes
 * are used.
 */
#include "core/backup/archive_struct_helper.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/common/random.h"

namespace backupmedia {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Common::Error Corrupted(Common::ErrorLocation location) {
  return file_error::Make(location, file_error::kCorrupted);
}

// The result of the last call on the file, taken out of it.
Common::Error Take(ri_file& file) { return file.TakeError(); }

// The sum is taken with the checksum field at zero, so storing and checking agree. The length is
// clamped before Bytes() is called, because it is part of the hashed bytes and must not run past
// the 32-byte array.
uint32_t HeaderChecksum(const VolumeHeader& header) {
  VolumeHeader copy = header;
  copy.checksum = 0;
  copy.length = std::min<uint16_t>(copy.length, kVolumeHeaderSize);
  const auto bytes = copy.Bytes();
  return static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), bytes.data(), copy.length));
}

// The first four bytes decide how much more is read, so an old 12-byte header is not read past its
// end. out is written only after the checks pass; on failure the caller's header stays as it was.
Common::Error ReadHeaderOnce(ri_file& volume, VolumeHeader& out) {
  uint8_t bytes[kVolumeHeaderSize] = {};
  volume.Read(bytes, 4);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  VolumeHeader header;
  const uint32_t kind = Le32(bytes);
  if (kind == kOldVolumeHeaderKind || kind == kOldLastPlainHeaderKind) {
    volume.Read(bytes + 4, 8);
    if (Common::Error e = Take(volume); e.Failed()) return e;
    header.kind = kind;
    header.archive_id = Le32(bytes + 4);
    header.volume_number = Le32(bytes + 8);
    header.data_offset = kOldVolumeHeaderSize;
  } else if (kind == kVolumeHeaderKind) {
    volume.Read(bytes + 4, 2);
    if (Common::Error e = Take(volume); e.Failed()) return e;
    const uint16_t length = Le16(bytes + 4);
    // length comes from the file: the lower bound keeps length - 6 from wrapping round, the upper
    // one keeps the read inside bytes.
    if (length < kVolumeHeaderMinLength || length > kVolumeHeaderSize) return Corrupted(LOCATION_HERE);
    volume.Read(bytes + 6, length - 6u);
    if (Common::Error e = Take(volume); e.Failed()) return e;
    header = VolumeHeader::FromBytes(bytes, length);
    // A 24-byte header ends before the data offset field, which FromBytes fills with zero; its
    // data then begins right after it, at 24.
    if (header.data_offset == 0) header.data_offset = header.length;
  } else {
    header.kind = kind;
  }
  if (Common::Error e = CheckVolumeHeader(header); e.Failed()) return e;
  out = header;
  return {};
}

// The older footer: N u64 data sizes, then the mark.
Common::Error ReadBackupVolumeFooter(ri_file& volume, uint64_t size, uint32_t volume_count,
                                     std::vector<VolumeEntry>& table, uint64_t& footer_start) {
  if (volume_count > kSizeTableFooterMaxVolumes) return Corrupted(LOCATION_HERE);
  // With 3 volumes the rows take 24 bytes, the file must be at least 4 + 24 + 12 = 40 bytes long,
  // and the footer begins 28 bytes before its end.
  const uint64_t rows = 8ull * volume_count;
  // The table may not reach into the first 12 bytes (the old header).
  if (size < 4 + rows || size - 4 - rows < kOldVolumeHeaderSize) return Corrupted(LOCATION_HERE);
  volume.Seek(size - 4 - rows);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(rows);
    table.resize(volume_count);
  } catch (const std::bad_alloc&) {
    return file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  }
  volume.Read(bytes.data(), rows);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  for (uint32_t i = 0; i < volume_count; ++i) table[i] = VolumeEntry{0, Le64(bytes.data() + 8ull * i)};
  footer_start = size - 4 - rows;
  return {};
}

// The current footer: N rows, then the last volume's header byte-reversed.
Common::Error ReadTapeBackupVolumeFooter(ri_file& volume, uint64_t size, uint64_t archive_id, uint32_t tag,
                                         uint32_t volume_count, std::vector<VolumeEntry>& table,
                                         uint64_t& footer_start) {
  const Common::Error end_of_file = file_error::Make(LOCATION_HERE, file_error::kEndOfFile);
  if (size < 6) return end_of_file;
  uint8_t two[2];
  // Byte k of the reversed header lies at size - 1 - k, so the length field, bytes 4 and 5, is
  // found at size - 5 and size - 6 with its high byte first. A length of 32 reads as 00 20.
  volume.Seek(size - 6);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  volume.Read(two, 2);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  uint32_t length = static_cast<uint32_t>(two[1] | two[0] << 8);
  if (length < kVolumeHeaderMinLength) return Corrupted(LOCATION_HERE);
  length = std::min(length, kVolumeHeaderSize);
  if (size < length) return end_of_file;

  uint8_t reversed[kVolumeHeaderSize];
  volume.Seek(size - length);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  volume.Read(reversed, length);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  uint8_t bytes[kVolumeHeaderSize] = {};
  for (uint32_t i = 0; i < length; ++i) bytes[i] = reversed[length - 1 - i];
  const VolumeHeader header = VolumeHeader::FromBytes(bytes, length);
  if (Common::Error e = CheckVolumeHeader(header); e.Failed()) return e;
  // The reversed header has to repeat the one at the start of the same volume, and its number has
  // to equal the number of rows about to be read.
  if (header.archive_id != archive_id || header.tag != tag || header.volume_number != volume_count)
    return Corrupted(LOCATION_HERE);

  // The rows have to fit in front of the reversed header; a count the file
  // cannot hold is a damaged footer, not a reason to allocate.
  const uint64_t rows = uint64_t{kVolumeEntrySize} * volume_count;
  // size - length cannot wrap after the check above, and this comparison keeps the later size -
  // length - rows from wrapping too.
  if (rows > size - length) return Corrupted(LOCATION_HERE);
  std::vector<uint8_t> raw;
  try {
    raw.resize(rows);
    table.resize(volume_count);
  } catch (const std::bad_alloc&) {
    return file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  }
  volume.Seek(size - length - rows);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  volume.Read(raw.data(), rows);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  for (uint32_t i = 0; i < volume_count; ++i) {
    const uint8_t* row = raw.data() + uint64_t{kVolumeEntrySize} * i;
    table[i] = VolumeEntry{Le32(row), Le64(row + 4)};
  }
  footer_start = size - length - rows;
  return {};
}

}  // namespace

std::array<uint8_t, kVolumeHeaderSize> VolumeHeader::Bytes() const {
  std::array<uint8_t, kVolumeHeaderSize> out{};
  Put32(&out[0], kind);
  Put16(&out[4], length);
  Put16(&out[6], reserved);
  Put64(&out[8], archive_id);
  Put32(&out[16], tag);
  Put32(&out[20], volume_number);
  Put32(&out[24], checksum);
  Put32(&out[28], data_offset);
  return out;
}

VolumeHeader VolumeHeader::FromBytes(const uint8_t* bytes, size_t count) {
  uint8_t full[kVolumeHeaderSize] = {};
  std::memcpy(full, bytes, std::min<size_t>(count, kVolumeHeaderSize));
  VolumeHeader header;
  header.kind = Le32(full);
  header.length = Le16(full + 4);
  header.reserved = Le16(full + 6);
  header.archive_id = Le64(full + 8);
  header.tag = Le32(full + 16);
  header.volume_number = Le32(full + 20);
  header.checksum = Le32(full + 24);
  header.data_offset = Le32(full + 28);
  return header;
}

void BuildVolumeHeader(VolumeHeader& header, uint64_t archive_id, uint32_t volume_number, uint32_t extra) {
  // A default header has tag 0, so the loop below runs at least once even when a used header is
  // passed in, and a rebuilt header gets a newly drawn tag.
  header = VolumeHeader{};
  header.kind = kVolumeHeaderKind;
  header.length = kVolumeHeaderSize;
  header.archive_id = archive_id;
  header.volume_number = volume_number;
  header.data_offset = kVolumeHeaderSize + extra;
  while (header.tag == 0) Common::GenerateRandomBytes(&header.tag, sizeof header.tag, false);
}

// Has to come after the last change to the header: a covered field changed later no longer matches
// the stored sum, and CheckVolumeHeader refuses the header.
void SealVolumeHeader(VolumeHeader& header) {
  header.checksum = 0;
  header.length = std::min<uint16_t>(header.length, kVolumeHeaderSize);
  header.checksum = HeaderChecksum(header);
}

Common::Error ReadVolumeHeader(ri_file& volume, VolumeHeader& header) {
  Common::Error error = ReadHeaderOnce(volume, header);
  if (error.Code() != file_error::kLock) return error;

  // Someone holds a lock on the header: wait for a shared one and try again.
  volume.LockShared(0, kVolumeHeaderSize, true);
  Common::Error lock = Take(volume);
  // A volume that cannot lock at all is still read once more, without a lock.
  if (lock.Failed() && lock.Code() != file_error::kNotSupported) return lock;
  volume.Seek(0);
  error = Take(volume);
  if (!error.Failed()) error = ReadHeaderOnce(volume, header);
  // Only a lock that was obtained is released. The outcome of the unlock is taken out and dropped,
  // so it neither replaces the result of the read nor turns up after the next call.
  if (!lock.Failed()) {
    volume.Unlock(0, kVolumeHeaderSize);
    (void)Take(volume);
  }
  return error;
}

Common::Error CheckVolumeHeader(const VolumeHeader& header) {
  if (header.kind != kVolumeHeaderKind && header.kind != kOldVolumeHeaderKind &&
      header.kind != kOldLastPlainHeaderKind)
    return Corrupted(LOCATION_HERE);
  if (header.volume_number == 0) return Corrupted(LOCATION_HERE);
  if (header.archive_id == 0) return Corrupted(LOCATION_HERE);
  // A 24-byte header ends before the checksum field and carries none.
  if (header.kind == kVolumeHeaderKind && header.length > kVolumeHeaderMinLength &&
      HeaderChecksum(header) != header.checksum)
    return Corrupted(LOCATION_HERE);
  return {};
}

// The table is emptied first, but a read that fails late can leave it sized with zero rows, so the
// error has to be looked at before the table.
Common::Error CheckLastVolume(ri_file& volume, uint64_t archive_id, uint32_t tag, uint32_t volume_count,
                              std::vector<VolumeEntry>& table, uint64_t* footer_start) {
  table.clear();
  uint64_t start = 0;
  if (!footer_start) footer_start = &start;
  const uint64_t size = volume.SeekEnd(0);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  if (size < 4) return file_error::Make(LOCATION_HERE, file_error::kEndOfFile);
  uint8_t last[4];
  volume.Seek(size - 4);
  if (Common::Error e = Take(volume); e.Failed()) return e;
  volume.Read(last, 4);
  if (Common::Error e = Take(volume); e.Failed()) return e;

  if (Le32(last) == kSizeTableFooterMark)
    return ReadBackupVolumeFooter(volume, size, volume_count, table, *footer_start);
  // The current footer ends in a byte-reversed header, so the last four bytes of the file are its
  // kind backwards.
  const uint8_t turned[4] = {last[3], last[2], last[1], last[0]};
  if (Le32(turned) == kVolumeHeaderKind)
    return ReadTapeBackupVolumeFooter(volume, size, archive_id, tag, volume_count, table, *footer_start);
  // Neither ending was found. This code differs from the one for corruption, so a caller can tell
  // a volume without a footer from a damaged one.
  return file_error::Make(LOCATION_HERE, file_error::kNotLastVolume);
}

}  // namespace backupmedia
