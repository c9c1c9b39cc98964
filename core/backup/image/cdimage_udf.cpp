// The UDF bridge: file entries and identifier areas of the tree, the File
// Set Descriptor, both volume descriptor sequences, the integrity
// descriptor and the anchors. Divisions: tags, strings and identifiers;
// sector assignment; directories; the volume.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/cdimage_internal.h"

namespace backupmedia {

using namespace image_bytes;

// ---- Tags, strings and identifiers ----------------------------------------------

uint16_t UdfCrc(const uint8_t* data, size_t length) {
  // Built on the first call and kept for later ones. The polynomial is 0x1021, applied from the
  // top bit down. For i = 1 the bit reaches position 15 only before the last of the eight steps,
  // so t[1] is 0x1021.
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 8;
      for (int b = 0; b < 8; ++b) crc = crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1;
      t[i] = static_cast<uint16_t>(crc);
    }
    return t;
  }();
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>(crc << 8 ^ table[(crc >> 8 ^ data[i]) & 0xFF]);
  return crc;
}

namespace {

uint8_t ByteSum8(const uint8_t* tag) {
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + tag[i]);
  }
  return sum;
}

// Call this last: the CRC covers crc_length bytes of the body from offset 16, so a body changed
// afterwards no longer matches its tag. The checksum in turn covers the CRC and its length, so it
// has to be the final step.
void SealUdfTag(uint8_t* d, uint16_t id, uint32_t location, uint16_t crc_length) {
  Put16(d, id);
  Put16(d + 2, 2);
  d[5] = 0;
  Put16(d + 6, 1);
  Put16(d + 10, crc_length);
  Put32(d + 12, location);
  Put16(d + 8, UdfCrc(d + 16, crc_length));
  d[4] = ByteSum8(d);
}

void WriteDString(uint8_t* field, size_t length, const std::u16string& text) {
  std::memset(field, 0, length);
  if (text.empty()) return;
  // One byte in front holds the compression ID and one at the end the used length. A field of 32
  // bytes thus takes at most 15 units, its last byte becoming 31, and longer text is cut. Empty
  // text leaves the length byte zero as well.
  const size_t units = std::min(text.size(), length / 2 - 1);
  field[0] = 16;
  for (size_t i = 0; i < units; ++i) Put16BE(field + 1 + 2 * i, text[i]);
  field[length - 1] = static_cast<uint8_t>(2 * units + 1);
}

void CharSpec(uint8_t* p) {
  std::memset(p, 0, 64);
  std::memcpy(p + 1, "OSTA Compressed Unicode", 23);
}

void RegId(uint8_t* p, const char* identifier, uint32_t revision, int domain_flags) {
  std::memset(p, 0, 32);
  std::memcpy(p + 1, identifier, std::strlen(identifier));
  if (revision) Put16(p + 24, revision);
  if (domain_flags >= 0) p[26] = static_cast<uint8_t>(domain_flags);
}

void ImplementationId(uint8_t* p) { RegId(p, "*Veltrane", 0, -1); }
void DomainId(uint8_t* p) { RegId(p, "*OSTA UDF Compliant", 0x0102, 1); }

void Timestamp(uint8_t* p, const ImageTimestamp& t) {
  Put16(p, t.type_and_zone);
  Put16(p + 2, t.year);
  p[4] = t.month;
  p[5] = t.day;
  p[6] = t.hour;
  p[7] = t.minute;
  p[8] = t.second;
  p[9] = t.centiseconds;
  p[10] = t.hundreds_of_microseconds;
  p[11] = t.microseconds;
}

bool NeedsEntry(const CDImageFile& child) {
  return child.GetKind() != image_kind::kOld || !static_cast<const CDImageOldFile&>(child).udf_entry_on_medium;
}

uint32_t AreaSize(const CDImageDir& d) {
  // The 40 is the parent identifier, 38 bytes padded to a multiple of four. A child adds a
  // compression ID and two bytes per unit to its 38: a name of 5 units gives 52. WriteUdfDirectory
  // sizes its buffer from this, so its length formula must stay the same.
  uint64_t size = 40;
  for (auto& child : d.children) size += (2 * child->long_name.size() + 42) & ~size_t{3};
  return static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFull));
}

// The largest multiple of 2048 that fits the 30-bit length of an allocation descriptor, and the
// same extent in sectors. The two constants must change together.
constexpr uint32_t kMaxAllocation = 0x3FFFF800;
constexpr uint32_t kAllocationSectors = 524287;

// One file entry; the caller has zeroed the sector.
void FileEntry(uint8_t* s, uint32_t sector, uint8_t file_type, uint16_t links, int64_t size,
               const ImageTimestamp& time, uint64_t unique_id, uint32_t first_sector, bool single_extent) {
  Put16(s + 20, 4);
  Put16(s + 24, 1);
  s[27] = file_type;
  Put32(s + 36, 0xFFFFFFFFu);
  Put32(s + 40, 0xFFFFFFFFu);
  Put16(s + 48, links);
  const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  Put64(s + 56, bytes);
  Put64(s + 64, (bytes + kSectorBytes - 1) / kSectorBytes);
  Timestamp(s + 72, time);
  Timestamp(s + 84, time);
  Timestamp(s + 96, time);
  ImplementationId(s + 128);
  Put64(s + 160, unique_id);
  uint32_t descriptors = 0;
  if (single_extent) {
    Put32(s + 176, static_cast<uint32_t>(bytes));
    // Block addresses count from the partition, which WriteUdfVolume starts at sector 16; hence
    // the 16 taken off here and in the tags of entries and identifiers.
    Put32(s + 180, first_sector - 16);
    descriptors = 1;
  } else if (bytes > 0) {
    const uint64_t n = (bytes + kMaxAllocation - 1) / kMaxAllocation;
    // After the fixed 176 bytes a sector has room for 234 descriptors, and the loop ends there.
    // For 3000000000 bytes n is 3: two extents of 1073739776 bytes and a last one of 852520448.
    for (uint64_t i = 0; i < n && 176 + 8 * (i + 1) <= kSectorBytes; ++i) {
      const uint64_t length = i + 1 == n ? bytes - (n - 1) * kMaxAllocation : kMaxAllocation;
      Put32(s + 176 + 8 * i, static_cast<uint32_t>(length));
      Put32(s + 180 + 8 * i, static_cast<uint32_t>(first_sector + i * kAllocationSectors - 16));
      ++descriptors;
    }
  }
  Put32(s + 172, 8 * descriptors);
  // The CRC ends with the last descriptor, so a directory has 160 + 8 = 168 bytes. The full 234
  // descriptors give 2032, the most that IsUdfTagValid accepts.
  SealUdfTag(s, 261, sector - 16, static_cast<uint16_t>(160 + 8 * descriptors));
}

}  // namespace

bool IsUdfTagValid(const uint8_t* d) {
  const uint32_t version = Get16(d + 2);
  if (version != 2 && version != 3) return false;
  const uint32_t crc_length = Get16(d + 10);
  // Checked before the CRC so that no more than 2048 bytes from d are read, which the caller must
  // provide. Identifier and location are not compared, so a true result leaves open which
  // descriptor this is.
  if (crc_length > 2032) return false;
  if (ByteSum8(d) != d[4]) return false;
  return UdfCrc(d + 16, crc_length) == Get16(d + 8);
}

// ---- Sector assignment -------------------------------------------------------------

uint32_t CDImageBuilderISO::AssignUdfSectors(CDImageDir* directory, uint32_t next) {
  if (!directory) {
    for (CDImageDir* d : joliet_order_) next = AssignUdfSectors(d, next);
    return next;
  }
  // The order is entry, identifier area, then the children's entries; WriteUdfDirectory writes in
  // this order without seeking. An area of 2100 bytes takes two sectors, so it moves next on by 3
  // with its entry.
  directory->udf_entry_sector = next;
  directory->udf_area_size = AreaSize(*directory);
  next += 1 + (directory->udf_area_size + kSectorBytes - 1) / kSectorBytes;
  for (auto& child : directory->children) {
    // A file whose entry is already on the medium keeps its old sector, and the new identifier
    // points back to it.
    if (NeedsEntry(*child)) child->udf_entry_sector = next++;
  }
  return next;
}

uint32_t CDImageBuilderISO::UdfEntrySectorsEstimate() const {
  uint64_t total = 0;
  for (CDImageDir* d : joliet_order_) {
    // This has to count what AssignUdfSectors hands out, but it leaves sectors already assigned
    // untouched.
    total += 1 + (AreaSize(*d) + kSectorBytes - 1) / kSectorBytes;
    for (auto& child : d->children) total += NeedsEntry(*child) ? 1 : 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFull));
}

// ---- Directories -------------------------------------------------------------------

bool CDImageBuilderISO::WriteUdfDirectory(CDImageDir* d, o_file* output, uint32_t& files, uint32_t& directories) {
  const uint32_t area_sectors = (d->udf_area_size + kSectorBytes - 1) / kSectorBytes;
  std::vector<uint8_t> buffer(static_cast<size_t>(1 + area_sectors) * kSectorBytes, 0);
  uint16_t subdirectories = 0;
  for (auto& child : d->children) {
    if (child->GetKind() == image_kind::kDirectory) ++subdirectories;
  }
  // CountsFit has made sure that the link count fits 16 bits. The root takes the unique ID 0,
  // other directories their entry sector.
  FileEntry(buffer.data(), d->udf_entry_sector, 4, static_cast<uint16_t>(1 + subdirectories), d->udf_area_size,
            d->timestamp, d == root_.get() ? 0 : d->udf_entry_sector, d->udf_entry_sector + 1, true);

  const uint32_t area_start = d->udf_entry_sector + 1;
  size_t at = kSectorBytes;
  auto identifier = [&](uint8_t characteristics, const std::u16string* name, uint32_t entry_sector) {
    uint8_t* f = &buffer[at];
    const size_t name_bytes = name ? 2 * name->size() + 1 : 0;
    const size_t length = (38 + name_bytes + 3) & ~size_t{3};
    Put16(f + 16, 1);
    f[18] = characteristics;
    f[19] = static_cast<uint8_t>(name_bytes);
    Put32(f + 20, kSectorBytes);
    Put32(f + 24, entry_sector - 16);
    if (name) {
      f[38] = 16;
      for (size_t i = 0; i < name->size(); ++i) Put16BE(f + 39 + 2 * i, (*name)[i]);
    }
    // Identifiers may run across a sector end, unlike the records AppendRecord places. The tag
    // names the sector in which one begins: at byte 2040 of the area that is still area_start.
    const uint32_t sector = area_start + static_cast<uint32_t>((at - kSectorBytes) / kSectorBytes);
    SealUdfTag(f, 257, sector - 16, static_cast<uint16_t>(length - 16));
    at += length;
  };
  identifier(0x0A, nullptr, d->parent->udf_entry_sector);
  for (auto& child : d->children) {
    identifier(child->GetKind() == image_kind::kDirectory ? 2 : 0, &child->long_name, child->udf_entry_sector);
  }
  if (!Put(output, buffer.data(), buffer.size())) return false;
  ++directories;

  std::vector<uint8_t> sector(kSectorBytes);
  for (auto& child : d->children) {
    // Counted before the NeedsEntry test, because the integrity descriptor states the files of the
    // whole tree, including those with entries from an earlier session.
    if (child->GetKind() != image_kind::kDirectory) ++files;
    if (!NeedsEntry(*child)) continue;
    std::memset(sector.data(), 0, kSectorBytes);
    FileEntry(sector.data(), child->udf_entry_sector, 5, 1, child->size, child->timestamp, child->udf_entry_sector,
              child->start_sector, false);
    if (!Put(output, sector.data(), kSectorBytes)) return false;
    // Set only once the sector has gone out, so that a later session can refer to this entry
    // instead of writing it again.
    if (child->GetKind() == image_kind::kOld) static_cast<CDImageOldFile*>(child.get())->udf_entry_on_medium = true;
  }
  return true;
}

// ---- The volume --------------------------------------------------------------------

bool CDImageBuilderISO::WriteUdfVolume(o_file* output, uint32_t sessionStart, uint32_t S) {
  // S must be the sector right behind the directories. From there come the file set at S, the
  // sequences at S + 1 and S + 17, the integrity descriptor at S + 33 and anchors from S + 34 on.
  // Output runs front to back, so the blocks below must keep this order.
  uint32_t files = 0, directories = 0;
  for (CDImageDir* d : joliet_order_) {
    if (!WriteUdfDirectory(d, output, files, directories)) return false;
  }
  std::vector<uint8_t> sector(kSectorBytes, 0);
  uint8_t* s = sector.data();
  const ImageTimestamp& now = root_->timestamp;

  // File Set Descriptor.
  Timestamp(s + 16, now);
  Put16(s + 28, 3);
  Put16(s + 30, 3);
  Put32(s + 32, 1);
  Put32(s + 36, 1);
  CharSpec(s + 48);
  WriteDString(s + 112, 128, label_);
  CharSpec(s + 240);
  WriteDString(s + 304, 32, label_);
  Put32(s + 400, kSectorBytes);
  Put32(s + 404, root_->udf_entry_sector - 16);
  DomainId(s + 416);
  SealUdfTag(s, 256, S - 16, 496);
  if (!Put(output, s, kSectorBytes)) return false;

  uint8_t random[8];
  sources_->RandomBytes(random, sizeof random);
  char volume_set[17];
  std::snprintf(volume_set, sizeof volume_set, "%08X%08X", static_cast<unsigned>(Get32(random)),
                static_cast<unsigned>(Get32(random + 4)));

  // The main and the reserve sequence differ only in their tag locations. Six of the 16 sectors
  // are used and the rest stay zero.
  for (uint32_t base : {S + 1, S + 17}) {
    std::vector<uint8_t> sequence(16 * kSectorBytes, 0);
    uint8_t* d = sequence.data();
    // Primary Volume Descriptor.
    Put32(d + 16, 1);
    WriteDString(d + 24, 32, label_);
    Put16(d + 56, 1);
    Put16(d + 58, 1);
    Put16(d + 60, 2);
    Put16(d + 62, 2);
    Put32(d + 64, 1);
    Put32(d + 68, 1);
    d[72] = 8;
    std::memcpy(d + 73, volume_set, 16);
    d[72 + 127] = 17;
    CharSpec(d + 200);
    CharSpec(d + 264);
    Timestamp(d + 376, now);
    ImplementationId(d + 388);
    SealUdfTag(d, 1, base, 496);
    // Implementation Use Volume Descriptor.
    d += kSectorBytes;
    Put32(d + 16, 2);
    RegId(d + 20, "*UDF LV Info", 0x0102, -1);
    CharSpec(d + 52);
    WriteDString(d + 116, 128, label_);
    ImplementationId(d + 352);
    SealUdfTag(d, 4, base + 1, 496);
    // Partition Descriptor.
    d += kSectorBytes;
    Put32(d + 16, 3);
    Put16(d + 20, 1);
    RegId(d + 24, "+NSR02", 0, -1);
    Put32(d + 184, 1);
    Put32(d + 188, 16);
    Put32(d + 192, S + 1 - 16);
    ImplementationId(d + 196);
    SealUdfTag(d, 5, base + 2, 496);
    // Logical Volume Descriptor.
    d += kSectorBytes;
    Put32(d + 16, 4);
    CharSpec(d + 20);
    WriteDString(d + 84, 128, label_);
    Put32(d + 212, kSectorBytes);
    DomainId(d + 216);
    Put32(d + 248, kSectorBytes);
    Put32(d + 252, S - 16);
    Put32(d + 264, 6);
    Put32(d + 268, 1);
    ImplementationId(d + 272);
    Put32(d + 432, kSectorBytes);
    Put32(d + 436, S + 33);
    d[440] = 1;
    d[441] = 6;
    Put16(d + 442, 1);
    Put16(d + 444, 0);
    SealUdfTag(d, 6, base + 3, 430);
    // Unallocated Space Descriptor.
    d += kSectorBytes;
    Put32(d + 16, 5);
    SealUdfTag(d, 7, base + 4, 8);
    // Terminating Descriptor.
    d += kSectorBytes;
    SealUdfTag(d, 8, base + 5, 496);
    if (!Put(output, sequence.data(), sequence.size())) return false;
  }

  // Logical Volume Integrity Descriptor.
  std::memset(s, 0, kSectorBytes);
  Timestamp(s + 16, now);
  Put32(s + 28, 1);
  // Entry sectors serve as unique IDs and lie below S, so S + 1 is free as the next one.
  Put64(s + 40, static_cast<uint64_t>(S) + 1);
  Put32(s + 72, 1);
  // The 46 bytes are an identifier of 32, two 32-bit counts and three 16-bit revisions. The
  // descriptor therefore ends at 134, which gives the CRC length of 118.
  Put32(s + 76, 46);
  Put32(s + 80, 0);
  Put32(s + 84, S + 1 - 16);
  ImplementationId(s + 88);
  Put32(s + 120, files);
  Put32(s + 124, directories);
  Put16(s + 128, 0x0102);
  Put16(s + 130, 0x0102);
  Put16(s + 132, 0x0102);
  SealUdfTag(s, 9, S + 33, 118);
  if (!Put(output, s, kSectorBytes)) return false;

  // This leaves at least 257 anchors, so the last sector and the one 256 before it both hold one,
  // where readers look. With sessionStart 0 and S 1000, 1034 sectors grow to 1312, unless
  // kMinSessionSectors is larger. BurnEx plans the same end through its 131 and 191, so the
  // figures must change together.
  const uint64_t end =
      sessionStart + std::max<uint64_t>(kMinSessionSectors, (static_cast<uint64_t>(S) + 34 - sessionStart + 288) & ~31ull);
  for (uint64_t at = S + 34; at < end; ++at) {
    std::memset(s, 0, kSectorBytes);
    Put32(s + 16, 16 * kSectorBytes);
    Put32(s + 20, S + 1);
    Put32(s + 24, 16 * kSectorBytes);
    Put32(s + 28, S + 17);
    SealUdfTag(s, 2, static_cast<uint32_t>(at), 496);
    if (!Put(output, s, kSectorBytes)) return false;
  }
  session_sectors_ = static_cast<uint32_t>(end - sessionStart);
  return true;
}

}  // namespace backupmedia
