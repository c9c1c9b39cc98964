// El Torito boot record and catalogue, and the hybrid boot records of the
// system area: an MBR with boot code, or a protective MBR with a GUID
// partition table whose backup copy follows the file data.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/cdimage_internal.h"
#include "core/common/guid.h"

namespace backupmedia {

using namespace image_bytes;

namespace {

// Boot code: moves itself to 0000:0600, reads the one sector named by the
// disk address packet at byte 418 to 0000:7C00 with the BIOS extended read
// and jumps there; on a read error it prints its message and halts.
constexpr uint8_t kMbrCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xD8, 0x8E, 0xC0, 0xFB, 0xFC,  // 0: set up
    0xBE, 0x00, 0x7C, 0xBF, 0x00, 0x06, 0xB9, 0x00, 0x01, 0xF3, 0xA5,                    // 14: move
    0xEA, 0x1E, 0x06, 0x00, 0x00,                                                        // 25: continue there
    0xBE, 0xA2, 0x07, 0xB4, 0x42, 0xCD, 0x13, 0x72, 0x05,                                // 30: read
    0xEA, 0x00, 0x7C, 0x00, 0x00,                                                        // 39: start it
    0xBE, 0x40, 0x06, 0xAC, 0x08, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00,        // 44: message
    0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD,                                            // 57: print, halt
};
// The boot code loads this text from 0640, which is byte 64 after its move, and prints up to the
// terminating zero.
constexpr char kMbrMessage[] = "Boot sector read failed.\r\n";

// Lays out what doesn't depend on the image: the code, its message, the read packet and the
// signature. SystemArea adds the sector to read afterwards.
void FillMbrTemplate(uint8_t* s) {
  std::memset(s, 0, 512);
  std::memcpy(s, kMbrCode, sizeof kMbrCode);
  std::memcpy(s + 64, kMbrMessage, sizeof kMbrMessage);
  s[418] = 16;    // disk address packet
  Put16(s + 420, 1);
  Put16(s + 422, 0x7C00);
  Put16(s + 424, 0);
  s[437] = 0xA5;  // free byte, adjusted so the packet area sums to zero
  s[510] = 0x55;
  s[511] = 0xAA;
}

// Parsed on the first call and kept, so callers may hold the reference.
const GUID& EfiSystemPartitionType() {
  static const GUID type = [] {
    GUID g{};
    if (!Common::Guid::Parse(g, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B")) g = GUID{};
    return g;
  }();
  return type;
}

// Writes a 16-byte MBR entry. Cylinder, head and sector assume 255 heads of 63 sectors, 16065 to a
// cylinder: first 2048 gives cylinder 0, head 32, sector 33, as sectors count from 1.
void PartitionEntry(uint8_t* p, uint8_t boot, uint8_t type, uint32_t first, uint32_t count) {
  const uint32_t c = std::min<uint32_t>(first / 16065, 1023);
  // Added in 64 bits because first + count may pass 32 bits; the cylinder stops at 1023, the most
  // its 10 bits hold.
  const uint32_t e = std::min<uint32_t>(static_cast<uint32_t>((static_cast<uint64_t>(first) + count - 1) / 16065), 1023);
  p[0] = boot;
  p[1] = static_cast<uint8_t>((first / 63) % 255);
  p[2] = static_cast<uint8_t>((first % 63 + 1) | ((c >> 8) & 3) << 6);
  p[3] = static_cast<uint8_t>(c);
  p[4] = type;
  p[5] = 254;
  p[6] = static_cast<uint8_t>(63 | ((e >> 8) & 3) << 6);
  p[7] = static_cast<uint8_t>(e);
  Put32(p + 8, first);
  Put32(p + 12, count);
}

// Serves both copies: the primary passes mine 1 and alternate last, the backup the reverse. Usable
// sectors run from 34, after the MBR, header and 32 sectors of entries, to last - 33, before the
// backup's entries and header.
void GptHeader(uint8_t* h, uint64_t mine, uint64_t alternate, uint64_t last, const GUID& disk, uint64_t entries,
               uint32_t entries_crc) {
  std::memset(h, 0, 512);
  std::memcpy(h, "EFI PART", 8);
  Put32(h + 8, 0x00010000);
  Put32(h + 12, 92);
  Put64(h + 24, mine);
  Put64(h + 32, alternate);
  Put64(h + 40, 34);
  Put64(h + 48, last - 33);
  std::memcpy(h + 56, &disk, 16);
  Put64(h + 72, entries);
  Put32(h + 80, 128);
  Put32(h + 84, 128);
  Put32(h + 88, entries_crc);
  // Must come last: the checksum covers the 92 header bytes with its own field still zero.
  Put32(h + 16, static_cast<uint32_t>(crc32(0, h, 92)));
}

uint32_t EntriesCrc(const std::vector<uint8_t>& entries) {
  return static_cast<uint32_t>(crc32(0, entries.data(), static_cast<uInt>(entries.size())));
}

}  // namespace

void BootWriter::SystemArea(CDImageBuilderISO& b, uint8_t* area) {
  std::memset(area, 0, 16 * kSectorBytes);
  // Image sectors have 2048 bytes but partition tables count 512-byte ones, hence the factor 4.
  const uint64_t e64 = b.efi_image_ ? 4ull * b.efi_image_->start_sector : 0;
  const uint64_t n64 = b.efi_image_ ? (static_cast<uint64_t>(b.efi_image_->size) + 511) / 512 : 0;
  const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(e64, 0xFFFFFFFFull));
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(n64, 0xFFFFFFFFull));
  if (b.boot_options_ & image_placement::kLegacyBoot) {
    FillMbrTemplate(area);
    Put32(area + 426, first);
    Put16(area + 434, 0x4180);
    Put16(area + 438, 14);
    // The sum includes the old byte 437, so subtracting it brings bytes 426 to 439 to zero modulo
    // 256. With first 0x100 the sum is 0x75 and byte 437 becomes 0x30.
    uint8_t sum = 0;
    for (int i = 426; i < 440; ++i) sum = static_cast<uint8_t>(sum + area[i]);
    area[437] = static_cast<uint8_t>(area[437] - sum);
    const uint8_t type = (b.boot_options_ & image_placement::kEfiBoot) ? 0xEF : 0x06;
    PartitionEntry(area + 446, 0x80, type, first, count);
    return;
  }
  // The entry starts at sector 1, so its count equals the last sector's number, cut to 32 bits.
  const uint32_t protective = b.gpt_last_ > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(b.gpt_last_);
  PartitionEntry(area + 446, 0, 0xEE, 1, protective);
  area[510] = 0x55;
  area[511] = 0xAA;
  // Kept in the builder like the entries, since BackupGpt must repeat both unchanged. SystemArea
  // therefore runs first, with gpt_last_ already set.
  b.disk_guid_ = MakeRandomGuid(*b.sources_);
  const GUID unique = MakeRandomGuid(*b.sources_);
  b.gpt_entries_.assign(16384, 0);
  uint8_t* entry = b.gpt_entries_.data();
  std::memcpy(entry, &EfiSystemPartitionType(), 16);
  std::memcpy(entry + 16, &unique, 16);
  Put64(entry + 32, e64);
  Put64(entry + 40, e64 + n64 - 1);
  const char16_t name[] = u"EFI System Partition";
  for (size_t i = 0; i < 20; ++i) Put16(entry + 56 + 2 * i, name[i]);
  std::memcpy(area + 1024, b.gpt_entries_.data(), b.gpt_entries_.size());
  GptHeader(area + 512, 1, b.gpt_last_, b.gpt_last_, b.disk_guid_, 2, EntriesCrc(b.gpt_entries_));
}

void BootWriter::BackupGpt(const CDImageBuilderISO& b, uint8_t* sectors) {
  std::memset(sectors, 0, 9 * kSectorBytes);
  // Without a table from SystemArea the sectors stay zero.
  if (b.gpt_entries_.size() != 16384) return;
  std::memcpy(sectors + 1536, b.gpt_entries_.data(), 16384);
  // Of the 36 units of 512 bytes the entries start at unit 3 and the header is unit 35. That unit
  // is gpt_last_, which puts the entries at gpt_last_ - 32.
  GptHeader(sectors + 1536 + 16384, b.gpt_last_, 1, b.gpt_last_, b.disk_guid_, b.gpt_last_ - 32,
            EntriesCrc(b.gpt_entries_));
}

void BootWriter::BootRecord(const CDImageBuilderISO& b, uint8_t* s) {
  std::memset(s, 0, kSectorBytes);
  s[0] = 0;
  std::memcpy(s + 1, "CD001", 5);
  s[6] = 1;
  std::memcpy(s + 7, "EL TORITO SPECIFICATION", 23);
  Put32(s + 71, b.boot_catalog_sector_);
}

void BootWriter::Catalog(const CDImageBuilderISO& b, uint8_t* s) {
  std::memset(s, 0, kSectorBytes);
  s[0] = 1;
  s[1] = 0;
  std::memcpy(s + 4, "Veltrane", 8);
  s[30] = 0x55;
  s[31] = 0xAA;
  uint16_t sum = 0;
  // The checksum word at 28 is still zero here; storing the negated sum makes the 16 words add up
  // to zero modulo 65536.
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Get16(s + i));
  Put16(s + 28, static_cast<uint16_t>(0x10000 - sum));
  // Without a boot image the default entry stays zero, which marks it not bootable.
  if (b.boot_image_) {
    s[32] = 0x88;
    Put16(s + 38, b.boot_load_count_);
    Put32(s + 40, b.boot_image_->start_sector);
  }
  if ((b.boot_options_ & image_placement::kEfiBoot) && b.efi_image_) {
    s[64] = 0x91;
    s[65] = 0xEF;
    Put16(s + 66, 1);
    s[96] = 0x88;
    Put32(s + 104, b.efi_image_->start_sector);
  }
}

}  // namespace backupmedia
