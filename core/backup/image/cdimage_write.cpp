// Writing a session. Divisions: byte helpers and dates; file data and the
// streamed entry; the digest writer; layout of the tree; path tables,
// directories and volume descriptors; BurnEx; the streamed entry's end;
// estimates; the session size of an overwritable medium.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/cdimage_internal.h"

namespace backupmedia {

// ---- Byte helpers and dates ------------------------------------------------------

namespace {
// The zone byte of an ISO 9660 date, in quarter hours: -48 (UTC-12:00) to
// 52 (UTC+13:00) is all the format allows.
uint8_t IsoZone(int32_t offset_minutes) {
  // The division drops part quarters before the clamp: UTC+14:00 is 56 quarters and becomes 52.
  return static_cast<uint8_t>(static_cast<int8_t>(std::clamp<int32_t>(offset_minutes / 15, -48, 52)));
}
}  // namespace

void ToIsoDate(const ImageTimestamp& time, uint8_t* out, ImageSources& sources) {
  int32_t offset = time.OffsetMinutes();
  // An offset of -2047 marks a time without a zone, so the local bias is used with its sign
  // turned: -3600000 ms gives an offset of 60 minutes.
  if (offset == -2047) offset = static_cast<int32_t>(-sources.TimeZoneBiasMs() / 60000);
  if (time.year > 1900 + 255) {
    // The year byte ends in 2155: a later date becomes its last second.
    const uint8_t last[6] = {255, 12, 31, 23, 59, 59};
    std::memcpy(out, last, sizeof last);
  } else {
    out[0] = static_cast<uint8_t>(time.year >= 1900 ? time.year - 1900 : 0);
    out[1] = time.month;
    out[2] = time.day;
    out[3] = time.hour;
    out[4] = time.minute;
    out[5] = time.second;
  }
  out[6] = IsoZone(offset);
}

ImageTimestamp FromIsoDate(const uint8_t* date) {
  ImageTimestamp t;
  const int32_t offset = static_cast<int8_t>(date[6]) * 15;
  // The top four bits mark local time and the low 12 hold the offset in two's complement. A zone
  // byte of -20 is -300 minutes and gives 0x1ED4.
  t.type_and_zone = static_cast<uint16_t>(0x1000 | (static_cast<uint32_t>(offset) & 0x0FFF));
  t.year = static_cast<uint16_t>(1900 + date[0]);
  t.month = date[1];
  t.day = date[2];
  t.hour = date[3];
  t.minute = date[4];
  t.second = date[5];
  return t;
}

bool CDImageBuilderISO::Put(o_file* output, const void* data, size_t length) {
  output->Write(data, length);
  if (output->HasError()) {
    StoreError(output->TakeError());
    return false;
  }
  return true;
}

bool CDImageBuilderISO::PutZeroSectors(o_file* output, uint64_t count) {
  static const std::vector<uint8_t> zeros(16 * kSectorBytes, 0);
  while (count > 0) {
    const uint64_t n = std::min<uint64_t>(count, 16);
    if (!Put(output, zeros.data(), n * kSectorBytes)) return false;
    count -= n;
  }
  return true;
}

// ---- File data and the streamed entry ------------------------------------------

void CDImageBoot::PatchFirstSector(uint8_t* sector) { image_bytes::Put32(sector + 12, start_sector); }

// start_sector and size must be final by now, since the directories written earlier already state
// them. The buffer size is a multiple of the sector size, so only the last chunk gets padding:
// 5000 bytes go out as 6144.
Common::Error CDImageNormalFile::WriteData(o_file* output, std::vector<uint8_t>& buffer) {
  if (size <= 0) return Common::Error();
  buffer.resize(65536);
  int64_t remaining = size;
  bool first = true;
  while (remaining > 0) {
    const uint64_t chunk = static_cast<uint64_t>(std::min<int64_t>(remaining, 65536));
    source->Read(buffer.data(), chunk);
    if (source->HasError()) return source->TakeError();
    const uint64_t padded = (chunk + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    std::memset(buffer.data() + chunk, 0, padded - chunk);
    // This follows the padding because a very short boot image would have the patched bytes 12 to
    // 15 inside the part just zeroed.
    if (first) PatchFirstSector(buffer.data());
    first = false;
    output->Write(buffer.data(), padded);
    if (output->HasError()) return output->TakeError();
    remaining -= static_cast<int64_t>(chunk);
  }
  return Common::Error();
}

namespace {
// The previous-session entry that stands for an entry once its data is written.
std::unique_ptr<CDImageOldFile> WrittenEntry(const CDImageFile& written) {
  // udf_entry_on_medium is not set here, since the data goes out before the UDF entry.
  // WriteUdfDirectory sets it once that entry is written.
  auto old = std::make_unique<CDImageOldFile>();
  old->long_name = written.long_name;
  old->iso_name = written.iso_name;
  old->size = written.size;
  old->start_sector = written.start_sector;
  old->udf_entry_sector = written.udf_entry_sector;
  old->timestamp = written.timestamp;
  return old;
}
}  // namespace

Common::Error CDImageDir::WriteChildrenData(o_file* output, std::vector<uint8_t>& buffer) {
  for (auto& child : children) {
    const int kind = child->GetKind();
    if (kind == image_kind::kNormal) {
      Common::Error error = static_cast<CDImageNormalFile*>(child.get())->WriteData(output, buffer);
      if (error.Failed()) return error;
    }
    // The parent's iso_list still holds the address of the replaced node, so it must not be
    // followed again until LayoutIsoDirectory has rebuilt it. A partition file writes nothing
    // itself, as its bytes are part of the EFI image.
    if (kind == image_kind::kNormal || kind == image_kind::kPartition) {
      child = WrittenEntry(*child);  // releases the source with the replaced node
    }
  }
  return Common::Error();
}

Common::Error CDImageSpecialFile::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (!output) return file_error::Make(LOCATION_HERE, file_error::kNotSupported);
  // size is the room BurnEx granted. Bytes beyond it are not passed on, and the caller learns of
  // this only through count: with 100 bytes left and 300 offered, at most 100 are written.
  const uint64_t left = size > written ? static_cast<uint64_t>(size - written) : 0;
  output->Write(buffer, std::min(length, left), count);
  written += static_cast<int64_t>(count);
  return output->TakeError();
}

void CDImageBuilderISO::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  if (!special_) {
    Fail(file_error::kNotSupported, LOCATION_HERE);
    return;
  }
  Common::Error error = special_->Write(buffer, length, count);
  if (error.Failed()) StoreError(error);
}

// ---- The digest writer ---------------------------------------------------------------

// Passes every write on and keeps the MD5 of the bytes written; its Flush
// stores the digest in the builder.
class MD5Calculator : public o_file {
 public:
  // Neither pointer is owned, and digest needs room for the 16 bytes of an MD5. If the set-up
  // fails, the stored error keeps Write and Flush away from the context.
  MD5Calculator(o_file* inner, uint8_t* digest) : inner_(inner), digest_(digest), context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    }
  }
  ~MD5Calculator() override { EVP_MD_CTX_free(context_); }
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    inner_->Write(buffer, length, count);
    if (inner_->HasError()) StoreError(inner_->TakeError());
    // Uses count and not length, so the digest covers just what the inner file reports as taken,
    // even after a partial write.
    EVP_DigestUpdate(context_, buffer, count);
  }
  void Flush() override {
    if (HasError()) return;
    inner_->Flush();
    if (inner_->HasError()) {
      StoreError(inner_->TakeError());
      return;
    }
    // The final step closes the digest, so Flush belongs after the last write.
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest_, &length);
  }

 private:
  o_file* inner_;
  uint8_t* digest_;
  EVP_MD_CTX* context_;
};

// ---- Layout ---------------------------------------------------------------------------

void CDImageBuilderISO::LayoutJolietDirectory(CDImageDir* directory) {
  // More than the records depends on this order: BurnEx hands out data sectors by it, and
  // WriteChildrenData and WriteUdfDirectory write by it.
  std::stable_sort(directory->children.begin(), directory->children.end(),
                   [](const auto& a, const auto& b) { return a->long_name < b->long_name; });
  uint64_t size = kSectorBytes;
  // The records for the directory itself and its parent take 34 bytes each, which leaves 1980 of
  // the first sector.
  uint32_t free = 1980;
  for (auto& child : directory->children) {
    const int kind = child->GetKind();
    // BuildJolietDirectory skips the hidden streamed entry too. The two must agree, or the planned
    // size no longer matches the records.
    if (kind == image_kind::kStreamedHidden) continue;
    const uint32_t record = static_cast<uint32_t>(2 * child->long_name.size() + 34);
    uint64_t records = 1;
    if (kind != image_kind::kDirectory && child->size > 0) {
      records = (static_cast<uint64_t>(child->size) + kMaxExtentBytes - 1) / kMaxExtentBytes;
    }
    for (uint64_t i = 0; i < records; ++i) {
      // A record never crosses a sector end. Names of 3 units give records of 40 bytes: 49 fit in
      // the first sector, and the 50th opens a second.
      if (record > free) {
        size += kSectorBytes;
        free = kSectorBytes;
      }
      free -= record;
    }
    if (kind == image_kind::kDirectory) {
      auto* sub = static_cast<CDImageDir*>(child.get());
      // The push makes LayoutTree's loop visit the subfolder later, and the list's size after it
      // is the folder's number, counted from 1. The ISO path table and directories use the parent
      // set here as well.
      sub->parent = directory;
      joliet_order_.push_back(sub);
      sub->joliet_number = static_cast<uint32_t>(joliet_order_.size());
    }
  }
  directory->size = static_cast<int64_t>(size);
}

void CDImageBuilderISO::LayoutIsoDirectory(CDImageDir* directory) {
  directory->iso_list.clear();
  for (auto& child : directory->children) {
    // A child without an ISO name stays out of this tree, and a folder takes all that lies below
    // it along.
    if (!child->iso_name.empty()) directory->iso_list.push_back(child.get());
  }
  std::stable_sort(directory->iso_list.begin(), directory->iso_list.end(),
                   [](const CDImageFile* a, const CDImageFile* b) { return a->iso_name < b->iso_name; });
  uint32_t size = kSectorBytes;
  uint32_t free = 1980;
  for (CDImageFile* child : directory->iso_list) {
    // The record is 33 bytes plus the name, made even: a name of 10 characters takes 44.
    // DirectoryRecord rounds in the same way. A file has a single record here, however large it
    // is.
    const uint32_t record = static_cast<uint32_t>((33 + child->iso_name.size() + 1) & ~size_t{1});
    if (record > free) {
      size += kSectorBytes;
      free = kSectorBytes;
    }
    free -= record;
    if (child->GetKind() == image_kind::kDirectory) {
      auto* sub = static_cast<CDImageDir*>(child);
      iso_order_.push_back(sub);
      sub->iso_number = static_cast<uint32_t>(iso_order_.size());
    }
  }
  directory->iso_size = size;
}

bool CDImageBuilderISO::CountsFit() const {
  // A path table record names its parent by a 16-bit number.
  for (CDImageDir* d : joliet_order_) {
    // Only folders that have subfolders are tested, so a tree may hold more than 65535 folders as
    // long as the later ones are not parents.
    if (d->parent->joliet_number > 0xFFFF) return false;
  }
  for (CDImageDir* d : iso_order_) {
    if (d->parent->iso_number > 0xFFFF) return false;
  }
  if (use_udf_) {
    // A UDF directory's link count (itself and each subfolder) is 16 bits too.
    for (CDImageDir* d : joliet_order_) {
      uint64_t links = 1;
      for (auto& child : d->children) links += child->GetKind() == image_kind::kDirectory ? 1 : 0;
      if (links > 0xFFFF) return false;
    }
  }
  return true;
}

void CDImageBuilderISO::LayoutTree() {
  // Both lists begin with the root, which is its own parent, so code that follows d->parent needs
  // no special case for it.
  joliet_order_.assign(1, root_.get());
  iso_order_.assign(1, root_.get());
  root_->parent = root_.get();
  // The lists grow while these loops run, so they go by index and read the size anew; push_back
  // could invalidate an iterator. The result is breadth-first, as path tables require. The Joliet
  // loop comes first because it sets parent and sorts the children.
  for (size_t i = 0; i < joliet_order_.size(); ++i) LayoutJolietDirectory(joliet_order_[i]);
  for (size_t i = 0; i < iso_order_.size(); ++i) LayoutIsoDirectory(iso_order_[i]);
}

uint32_t CDImageBuilderISO::IsoPathTableBytes() const {
  uint32_t total = 0;
  for (CDImageDir* d : iso_order_) total += static_cast<uint32_t>((8 + d->iso_name.size() + 1) & ~size_t{1});
  return total;
}

uint32_t CDImageBuilderISO::JolietPathTableBytes() const {
  // BuildPathTable writes the root's name as one zero byte and a pad byte instead of long_name;
  // the starting 2 accounts for them.
  uint32_t total = 2;
  for (CDImageDir* d : joliet_order_) total += static_cast<uint32_t>(2 * d->long_name.size() + 8);
  return total;
}

// ---- Path tables, directories, volume descriptors ---------------------------------

std::vector<uint8_t> CDImageBuilderISO::BuildPathTable(bool joliet, bool big_endian, uint32_t sectors) const {
  using namespace image_bytes;
  std::vector<uint8_t> table(static_cast<size_t>(sectors) * kSectorBytes, 0);
  size_t at = 0;
  const auto& order = joliet ? joliet_order_ : iso_order_;
  for (CDImageDir* d : order) {
    const bool is_root = d == root_.get();
    std::string name;
    if (is_root) {
      name.assign(1, '\0');
    } else if (joliet) {
      for (char16_t c : d->long_name) {
        name.push_back(static_cast<char>(c >> 8));
        name.push_back(static_cast<char>(c & 0xFF));
      }
    } else {
      name = d->iso_name;
    }
    const uint32_t extent = joliet ? d->start_sector : d->iso_sector;
    // A parent's number is its place in the same list, counted from 1. A folder can have different
    // numbers in the ISO and Joliet lists, so extent and parent must both come from the tree being
    // written.
    const uint32_t parent = joliet ? d->parent->joliet_number : d->parent->iso_number;
    table[at] = static_cast<uint8_t>(name.size());
    if (big_endian) {
      Put32BE(&table[at + 2], extent);
      Put16BE(&table[at + 6], parent);
    } else {
      Put32(&table[at + 2], extent);
      Put16(&table[at + 6], parent);
    }
    std::memcpy(&table[at + 8], name.data(), name.size());
    at += 8 + name.size() + (name.size() & 1);
  }
  return table;
}

namespace {

// One ECMA-119 directory record; answers its length.
size_t DirectoryRecord(uint8_t* out, uint32_t extent, uint32_t size, const uint8_t* date, uint8_t flags,
                       const void* name, size_t name_length) {
  using namespace image_bytes;
  // A name of even length leaves an odd total, so a pad byte follows it; the zeroing below covers
  // that byte too. The caller's buffer must hold the rounded length.
  const size_t length = (33 + name_length + 1) & ~size_t{1};
  std::memset(out, 0, length);
  out[0] = static_cast<uint8_t>(length);
  PutBoth32(out + 2, extent);
  PutBoth32(out + 10, size);
  std::memcpy(out + 18, date, 7);
  out[25] = flags;
  PutBoth16(out + 28, 1);
  out[32] = static_cast<uint8_t>(name_length);
  std::memcpy(out + 33, name, name_length);
  return length;
}

// Appends a record, starting a new sector when it does not fit.
void AppendRecord(std::vector<uint8_t>& buffer, size_t& at, const uint8_t* record, size_t length) {
  // A record of 44 bytes at offset 2030 would end in the next sector, so it starts at 2048 and the
  // gap stays zero. The layout functions count by the same rule, which is why the result fits the
  // planned size.
  if (at / kSectorBytes != (at + length - 1) / kSectorBytes) at = (at / kSectorBytes + 1) * kSectorBytes;
  if (buffer.size() < at + length) buffer.resize((at + length + kSectorBytes - 1) / kSectorBytes * kSectorBytes, 0);
  std::memcpy(&buffer[at], record, length);
  at += length;
}

}  // namespace

std::vector<uint8_t> CDImageBuilderISO::BuildIsoDirectory(CDImageDir* d) const {
  std::vector<uint8_t> buffer(d->iso_size, 0);
  uint8_t record[256];
  uint8_t date[7];
  size_t at = 0;
  const uint8_t self_name = 0, parent_name = 1;
  ToIsoDate(d->timestamp, date, *sources_);
  // The record is built before AppendRecord copies it, as it is an argument of the call. Sectors
  // and sizes of the parent and the children are used too, so the whole sector plan must be
  // complete before the first directory is built.
  AppendRecord(buffer, at, record, DirectoryRecord(record, d->iso_sector, d->iso_size, date, 2, &self_name, 1));
  ToIsoDate(d->parent->timestamp, date, *sources_);
  AppendRecord(buffer, at, record,
               DirectoryRecord(record, d->parent->iso_sector, d->parent->iso_size, date, 2, &parent_name, 1));
  for (CDImageFile* child : d->iso_list) {
    ToIsoDate(child->timestamp, date, *sources_);
    size_t length;
    if (child->GetKind() == image_kind::kDirectory) {
      auto* sub = static_cast<CDImageDir*>(child);
      length = DirectoryRecord(record, sub->iso_sector, sub->iso_size, date, 2, sub->iso_name.data(),
                               sub->iso_name.size());
    } else {
      // A larger file shows only its first kMaxExtentBytes here, while BuildJolietDirectory lists
      // the further extents. A negative size counts as empty.
      const uint32_t size = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(child->size, 0), kMaxExtentBytes));
      length = DirectoryRecord(record, child->start_sector, size, date, 0, child->iso_name.data(),
                               child->iso_name.size());
    }
    AppendRecord(buffer, at, record, length);
  }
  buffer.resize(d->iso_size, 0);
  return buffer;
}

std::vector<uint8_t> CDImageBuilderISO::BuildJolietDirectory(CDImageDir* d) const {
  std::vector<uint8_t> buffer(static_cast<size_t>(d->size), 0);
  uint8_t record[256];
  uint8_t date[7];
  size_t at = 0;
  const uint8_t self_name = 0, parent_name = 1;
  ToIsoDate(d->timestamp, date, *sources_);
  AppendRecord(buffer, at, record,
               DirectoryRecord(record, d->start_sector, static_cast<uint32_t>(d->size), date, 2, &self_name, 1));
  ToIsoDate(d->parent->timestamp, date, *sources_);
  AppendRecord(buffer, at, record,
               DirectoryRecord(record, d->parent->start_sector, static_cast<uint32_t>(d->parent->size), date, 2,
                               &parent_name, 1));
  for (auto& child : d->children) {
    const int kind = child->GetKind();
    if (kind == image_kind::kStreamedHidden) continue;
    uint8_t name[2 * kMaxNameUnits + 32];
    const size_t units = std::min<size_t>(child->long_name.size(), 127);
    for (size_t i = 0; i < units; ++i) image_bytes::Put16BE(name + 2 * i, child->long_name[i]);
    ToIsoDate(child->timestamp, date, *sources_);
    if (kind == image_kind::kDirectory) {
      AppendRecord(buffer, at, record,
                   DirectoryRecord(record, child->start_sector, static_cast<uint32_t>(child->size), date, 2, name,
                                   2 * units));
      continue;
    }
    const int64_t size = std::max<int64_t>(child->size, 0);
    // An empty file still gets one record. With 2 * kMaxExtentBytes + 5 bytes there are three: the
    // first two carry 0x80, which says that more follow, and the last has 5 bytes and begins 2 *
    // kMaxExtentSectors after the first.
    const int64_t extents = size == 0 ? 1 : (size + kMaxExtentBytes - 1) / kMaxExtentBytes;
    for (int64_t i = 0; i < extents; ++i) {
      const bool last = i + 1 == extents;
      const uint32_t length = static_cast<uint32_t>(last ? size - (extents - 1) * kMaxExtentBytes : kMaxExtentBytes);
      const uint32_t extent = child->start_sector + static_cast<uint32_t>(i) * kMaxExtentSectors;
      AppendRecord(buffer, at, record,
                   DirectoryRecord(record, extent, length, date, last ? 0 : 0x80, name, 2 * units));
    }
  }
  // The directory must come out at exactly the planned size, or what is written behind it would
  // miss its recorded sector.
  buffer.resize(static_cast<size_t>(d->size), 0);
  return buffer;
}

void CDImageBuilderISO::BuildPrimaryDescriptor(uint8_t* s, bool joliet, uint32_t path_table_bytes,
                                               uint32_t path_table_l, uint32_t path_table_m) const {
  using namespace image_bytes;
  std::memset(s, 0, kSectorBytes);
  s[0] = joliet ? 2 : 1;
  std::memcpy(s + 1, "CD001", 5);
  s[6] = 1;
  auto fill_text = [&](size_t offset, size_t length) {
    if (!joliet) {
      std::memset(s + offset, ' ', length);
      return;
    }
    // Spaces are two bytes wide here. A field of 37 bytes gets 18 of them, and its last byte stays
    // zero.
    for (size_t i = 0; i + 1 < length; i += 2) Put16BE(s + offset + i, 0x20);
  };
  fill_text(8, 32);
  if (joliet) {
    for (size_t i = 0; i < 16; ++i) Put16BE(s + 40 + 2 * i, i < label_.size() ? label_[i] : u' ');
    // These three bytes are the escape sequence by which readers recognise a supplementary
    // descriptor as Joliet.
    s[88] = 0x25;
    s[89] = 0x2F;
    s[90] = 0x45;
  } else {
    std::memset(s + 40, ' ', 32);
    const std::string id = MakeVolumeIdentifier(label_);
    std::memcpy(s + 40, id.data(), std::min<size_t>(id.size(), 32));
  }
  // described_sectors_ must be set before this call. GetEmulatedSessionSize reads the field back
  // to find where the next session can start.
  PutBoth32(s + 80, described_sectors_);
  PutBoth16(s + 120, 1);
  PutBoth16(s + 124, 1);
  PutBoth16(s + 128, kSectorBytes);
  PutBoth32(s + 132, path_table_bytes);
  Put32(s + 140, path_table_l);
  Put32BE(s + 148, path_table_m);
  uint8_t date[7];
  ToIsoDate(root_->timestamp, date, *sources_);
  const uint8_t root_name = 0;
  if (joliet) {
    DirectoryRecord(s + 156, root_->start_sector, static_cast<uint32_t>(root_->size), date, 2, &root_name, 1);
  } else {
    DirectoryRecord(s + 156, root_->iso_sector, root_->iso_size, date, 2, &root_name, 1);
  }
  fill_text(190, 128);
  fill_text(318, 128);
  fill_text(446, 128);
  fill_text(574, 128);
  fill_text(702, 37);
  fill_text(739, 37);
  fill_text(776, 37);
  // The long dates say what the root's record says, clamped the same way.
  char text[32];
  // date still holds the root's time from above. The remainders keep each part to two digits, so
  // the text has 16 characters: four for the year, ten for the other parts and two zeros for the
  // hundredths.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", 1900 + date[0], date[1] % 100, date[2] % 100,
                date[3] % 100, date[4] % 100, date[5] % 100);
  for (size_t field : {813u, 830u, 864u}) {
    std::memcpy(s + field, text, 16);
    s[field + 16] = date[6];
  }
  std::memset(s + 847, '0', 16);
  s[863] = 0;
  s[881] = 1;
  std::memset(s + 883, 0x20, 512);
}

// ---- BurnEx ------------------------------------------------------------------------

uint32_t CDImageBuilderISO::PadSession(o_file* output, uint32_t count) {
  // The 191 is a tail of 160 sectors plus 31 for rounding to a multiple of 32: 1000 becomes 1184,
  // unless kMinSessionSectors is larger. A failed write returns count unchanged, so callers have
  // to look at HasError.
  const uint32_t target = std::max<uint32_t>(kMinSessionSectors, (count + 191) & ~31u);
  if (target > count && !PutZeroSectors(output, target - count)) return count;
  return target;
}

void CDImageBuilderISO::BurnEx(o_file* output, uint32_t start, uint32_t end) {
  using namespace image_bytes;
  session_data_bytes_ = 0;
  std::memset(md5_, 0, sizeof md5_);
  if (HasError()) return;
  if (!output) {
    Fail(file_error::kWrite, LOCATION_HERE);
    return;
  }
  if (output->HasError()) {
    StoreError(output->TakeError());
    return;
  }
  if (static_cast<uint64_t>(end) < static_cast<uint64_t>(start) + kMinSessionSectors) {
    Fail(file_error::kDiskFull, LOCATION_HERE);
    return;
  }
  // Only whole groups of 32 sectors count, less the 160 kept for the tail: with start 0 and end
  // 10000 this is 9984 - 160 = 9824.
  const uint64_t last_usable = start + ((end - start) & ~31u) - 160;  // G
  if (start != 0 && (boot_image_ || efi_image_ || fat_builder_)) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return;
  }
  if (fat_builder_) {
    const int64_t fat_size = static_cast<int64_t>(fat_builder_->Size());
    if (fat_size <= 0) {
      // The EFI files fit no FAT file system: a boot entry would point nowhere.
      if (fat_builder_->HasError())
        StoreError(fat_builder_->TakeError());
      else
        Fail(file_error::kNotSupported, LOCATION_HERE);
      return;
    }
    // The FAT builder becomes the source of an ordinary file, so from here on the image is planned
    // and written in the same way as the boot image. Its size must be known first, because the
    // sector plan depends on it.
    efi_image_ = std::make_unique<CDImageNormalFile>(std::move(fat_builder_));
    efi_image_->size = fat_size;
    efi_image_->timestamp = root_->timestamp;
  }
  session_start_ = start;
  LayoutTree();
  if (!CountsFit()) {
    Fail(file_error::kNotSupported, LOCATION_HERE);
    return;
  }

  // Sector plan.
  const uint32_t iso_path_bytes = IsoPathTableBytes();
  const uint32_t ps = (iso_path_bytes + kSectorBytes - 1) / kSectorBytes;
  // The first 16 sectors are the system area, the next 16 the descriptors, and then come the two
  // ISO path tables. u moves on in the order in which the second half writes. A step added to one
  // half needs its match in the other, or the recorded sectors are wrong.
  uint64_t u = start + 32 + 2ull * ps;
  for (CDImageDir* d : iso_order_) {
    d->iso_sector = static_cast<uint32_t>(u);
    u += d->iso_size / kSectorBytes;
  }
  const uint32_t joliet_path_bytes = JolietPathTableBytes();
  const uint32_t js = (joliet_path_bytes + kSectorBytes - 1) / kSectorBytes;
  const uint64_t joliet_path_sector = u;
  u += 2ull * js;
  for (CDImageDir* d : joliet_order_) {
    d->start_sector = static_cast<uint32_t>(u);
    u += static_cast<uint64_t>(d->size) / kSectorBytes;
  }
  uint64_t reserve = 0;
  if (special_ && !use_udf_) {
    // At this point u covers only path tables and directories, so this must be worked out before
    // the data is added. The reserve lowers keep_open_limit but not the size of the streamed
    // entry.
    reserve = std::max<uint64_t>(kMinSessionSectors, (u - start + 191) & ~31ull) + (start == 0 ? 11402 : 6902);
  }
  bool catalog_now = false;
  if (boot_load_count_ != 0 || (boot_options_ & image_placement::kEfiBoot)) {
    // boot_catalog_sector_ outlasts this call, so a later session can still write a boot record
    // that points to the old catalog. catalog_now says whether this session writes the catalog
    // itself.
    boot_catalog_sector_ = static_cast<uint32_t>(u++);
    catalog_now = true;
  }
  for (CDImageNormalFile* image : {boot_image_.get(), efi_image_.get()}) {
    if (!image) continue;
    image->start_sector = static_cast<uint32_t>(u);
    u += (static_cast<uint64_t>(image->size) + kSectorBytes - 1) / kSectorBytes;
  }
  const uint32_t efi_start = efi_image_ ? efi_image_->start_sector : 0;
  for (CDImageDir* d : joliet_order_) {
    for (auto& child : d->children) {
      if (child->GetKind() == image_kind::kNormal) {
        child->start_sector = static_cast<uint32_t>(u);
        u += (static_cast<uint64_t>(child->size) + kSectorBytes - 1) / kSectorBytes;
      } else if (child->GetKind() == image_kind::kPartition) {
        // These files lie inside the EFI image and take no sectors of their own. The division by 4
        // turns units of 512 bytes into sectors of 2048.
        child->start_sector = efi_start + static_cast<CDImageFATFile*>(child.get())->offset / 4;
      }
    }
  }
  gpt_last_ = 0;
  if (hybrid_boot_ && boot_options_ == image_placement::kEfiBoot) {
    u += 9;
    // The backup table takes nine sectors behind the data, and gpt_last_ is the last 512-byte
    // block in them: with u at 1000 after the addition it is 3999.
    gpt_last_ = 4 * u - 1;
  }
  const uint64_t data_end = u;
  uint32_t fsd_sector = 0;
  if (use_udf_) {
    if (u > 0xFFFFFFFFull) {
      Fail(file_error::kDiskFull, LOCATION_HERE);
      return;
    }
    u = AssignUdfSectors(nullptr, static_cast<uint32_t>(u));
    fsd_sector = static_cast<uint32_t>(u);
    // The 131 is the 34 sectors before the first anchor and 97 more. Together with the 191 used
    // for rounding, it leads to the same end that WriteUdfVolume works out.
    u += 131;
  }
  if (last_usable < u) {
    Fail(file_error::kDiskFull, LOCATION_HERE);
    return;
  }
  if (special_) {
    const uint64_t planned = std::max<uint64_t>(kMinSessionSectors, (u - start + 191) & ~31ull);
    special_->keep_open_limit = 0;
    if (use_udf_ || start + planned + reserve <= end) {
      // With a limit of 0, GetClosingPadding wants the entry filled to its size wherever it stops.
      // Otherwise the entry may end early after up to room * kSectorBytes bytes; the 1 makes the
      // limit the first length that needs filling.
      const int64_t room = static_cast<int64_t>(last_usable) - static_cast<int64_t>(reserve) - static_cast<int64_t>(u);
      special_->keep_open_limit = room * kSectorBytes + 1;
    }
    special_->size = std::min<int64_t>(special_->size, static_cast<int64_t>(last_usable - u) * kSectorBytes);
    if (special_->size < special_->minimum) {
      Fail(file_error::kDiskFull, LOCATION_HERE);
      return;
    }
    // The stream begins at data_end, although u already counts the UDF structures as well. Those
    // follow the stream, and Flush assigns their sectors again.
    special_->start_sector = static_cast<uint32_t>(data_end);
    special_->written = 0;
    u += (static_cast<uint64_t>(special_->size) + kSectorBytes - 1) / kSectorBytes;
  }
  session_sectors_ = static_cast<uint32_t>(std::max<uint64_t>(kMinSessionSectors, (u - start + 191) & ~31ull));
  // The descriptors go out with this figure before the data does, so it stays the planned size
  // even if the stream ends early. session_sectors_ is later set to what was really written.
  described_sectors_ = session_sectors_;

  // Writing, front to back.
  std::unique_ptr<MD5Calculator> digest;
  // A streamed entry keeps output beyond this call, so it needs the caller's file and not a local
  // writer that is destroyed on return. For such a session md5_ stays zero.
  if (!special_) {
    digest = std::make_unique<MD5Calculator>(output, md5_);
    output = digest.get();
    if (output->HasError()) {
      StoreError(output->TakeError());
      return;
    }
  }
  std::vector<uint8_t> area(16 * kSectorBytes, 0);
  if (hybrid_boot_ && boot_options_ != 0) BootWriter::SystemArea(*this, area.data());
  if (!Put(output, area.data(), area.size())) return;
  std::vector<uint8_t> sector(kSectorBytes);
  uint32_t descriptors = 0;
  BuildPrimaryDescriptor(sector.data(), false, iso_path_bytes, start + 32, start + 32 + ps);
  if (!Put(output, sector.data(), kSectorBytes)) return;
  ++descriptors;
  if (boot_catalog_sector_ != 0) {
    // The boot record has to come directly after the primary descriptor, as boot readers expect it
    // in that place.
    BootWriter::BootRecord(*this, sector.data());
    if (!Put(output, sector.data(), kSectorBytes)) return;
    ++descriptors;
  }
  BuildPrimaryDescriptor(sector.data(), true, joliet_path_bytes, static_cast<uint32_t>(joliet_path_sector),
                         static_cast<uint32_t>(joliet_path_sector + js));
  if (!Put(output, sector.data(), kSectorBytes)) return;
  std::memset(sector.data(), 0, kSectorBytes);
  sector[0] = 255;
  std::memcpy(&sector[1], "CD001", 5);
  sector[6] = 1;
  if (!Put(output, sector.data(), kSectorBytes)) return;
  descriptors += 2;
  if (use_udf_) {
    for (const char* id : {"BEA01", "NSR02", "TEA01"}) {
      std::memset(sector.data(), 0, kSectorBytes);
      std::memcpy(&sector[1], id, 5);
      sector[6] = 1;
      if (!Put(output, sector.data(), kSectorBytes)) return;
      ++descriptors;
    }
  }
  // Between three and seven descriptors are out by now. The zeros bring them to 16, so that the
  // path tables begin at start + 32 as planned.
  if (!PutZeroSectors(output, 16 - descriptors)) return;

  std::vector<uint8_t> table = BuildPathTable(false, false, ps);
  if (!Put(output, table.data(), table.size())) return;
  table = BuildPathTable(false, true, ps);
  if (!Put(output, table.data(), table.size())) return;
  for (CDImageDir* d : iso_order_) {
    const std::vector<uint8_t> records = BuildIsoDirectory(d);
    if (!Put(output, records.data(), records.size())) return;
  }
  table = BuildPathTable(true, false, js);
  if (!Put(output, table.data(), table.size())) return;
  table = BuildPathTable(true, true, js);
  if (!Put(output, table.data(), table.size())) return;
  for (CDImageDir* d : joliet_order_) {
    const std::vector<uint8_t> records = BuildJolietDirectory(d);
    if (!Put(output, records.data(), records.size())) return;
  }

  if (catalog_now) {
    BootWriter::Catalog(*this, sector.data());
    if (!Put(output, sector.data(), kSectorBytes)) return;
  }
  std::vector<uint8_t> buffer;
  for (auto* image : {&boot_image_, &efi_image_}) {
    if (!*image) continue;
    Common::Error error = (*image)->WriteData(output, buffer);
    if (error.Failed()) {
      StoreError(error);
      return;
    }
    // Dropping the image, and clearing the two boot fields below, keeps the next session from
    // planning and writing it again.
    image->reset();
  }
  boot_options_ = 0;
  boot_load_count_ = 0;
  for (CDImageDir* d : joliet_order_) {
    Common::Error error = d->WriteChildrenData(output, buffer);
    if (error.Failed()) {
      StoreError(error);
      return;
    }
  }
  // boot_options_ has just been cleared, so gpt_last_ has to tell whether the nine sectors were
  // planned.
  if (gpt_last_) {
    std::vector<uint8_t> backup(9 * kSectorBytes, 0);
    BootWriter::BackupGpt(*this, backup.data());
    if (!Put(output, backup.data(), backup.size())) return;
  }
  session_data_bytes_ = (data_end - start) * kSectorBytes;
  if (special_) {
    // The session stays open: there is no padding or flush yet, and modified_ is left alone. Write
    // adds the stream, and Flush counts on from session_sectors_, which now holds what has been
    // written so far.
    session_sectors_ = static_cast<uint32_t>(data_end - start);
    special_->output = output;
    return;
  }
  if (use_udf_) {
    if (!WriteUdfVolume(output, start, fsd_sector)) return;
  } else {
    // Uses the formula of the plan, so the session ends where the descriptors say.
    session_sectors_ = PadSession(output, static_cast<uint32_t>(u - start));
    if (HasError()) return;
  }
  // This stores the digest in md5_. It must follow the padding and the UDF volume, which the
  // digest covers too.
  output->Flush();
  Take(output);
  if (!HasError()) modified_ = false;
}

// ---- The streamed entry's end ------------------------------------------------------

int64_t CDImageBuilderISO::GetClosingPadding(uint64_t count) {
  if (!special_) return 0;
  // b is where the stream would stand after count more bytes. With a limit of 0, a size of 10000,
  // 6000 written and a count of 1000, the answer is 3000. Below the limit, or once size is
  // reached, it is 0.
  const int64_t b = special_->written + static_cast<int64_t>(count);
  if (b >= special_->keep_open_limit && b < special_->size) return special_->size - b;
  return 0;
}

void CDImageBuilderISO::Flush() {
  if (HasError() || !special_ || !special_->output) return;
  o_file* output = special_->output;
  // Must come before the next line, which makes size equal to written. Without UDF, a stream that
  // ended early leaves modified_ as it was.
  if (use_udf_ || special_->written >= special_->size) modified_ = false;
  special_->size = special_->written;
  // A stream of 5000 bytes has 904 in its last sector, so 1144 zeros follow. They do not count
  // towards size.
  const uint64_t tail = static_cast<uint64_t>(special_->size) % kSectorBytes;
  if (tail) {
    const std::vector<uint8_t> zeros(kSectorBytes - tail, 0);
    if (!Put(output, zeros.data(), zeros.size())) return;
  }
  session_sectors_ += static_cast<uint32_t>((static_cast<uint64_t>(special_->size) + kSectorBytes - 1) / kSectorBytes);
  for (auto& child : special_->parent->children) {
    if (child.get() == special_) {
      // The values are copied before the assignment destroys the node that special_ points to,
      // which is why special_ must be cleared afterwards.
      child = WrittenEntry(*special_);
      break;
    }
  }
  special_ = nullptr;
  if (!use_udf_) {
    session_sectors_ = PadSession(output, session_sectors_);
    if (HasError()) return;
  } else {
    // BurnEx assigned the UDF sectors directly behind the data, where the stream now lies. They
    // are assigned again from the stream's real end, before the directories that record them are
    // written.
    const uint32_t fsd = AssignUdfSectors(nullptr, session_start_ + session_sectors_);
    if (!WriteUdfVolume(output, session_start_, fsd)) return;
  }
  output->Flush();
  Take(output);
}

// ---- Estimates -----------------------------------------------------------------------

uint32_t CDImageBuilderISO::EstimateSessionSectors(bool withData) {
  if (HasError()) return 0;
  // This is more than a query: it sorts the children and rebuilds both directory lists, so
  // pointers into iso_list do not outlast it.
  LayoutTree();
  uint64_t total = 32 + 2ull * ((IsoPathTableBytes() + kSectorBytes - 1) / kSectorBytes) +
                   2ull * ((JolietPathTableBytes() + kSectorBytes - 1) / kSectorBytes);
  for (CDImageDir* d : iso_order_) total += d->iso_size / kSectorBytes;
  for (CDImageDir* d : joliet_order_) total += static_cast<uint64_t>(d->size) / kSectorBytes;
  auto sectors = [](int64_t bytes) { return (static_cast<uint64_t>(std::max<int64_t>(bytes, 0)) + kSectorBytes - 1) / kSectorBytes; };
  if (withData) {
    if (boot_load_count_ != 0 || (boot_options_ & image_placement::kEfiBoot)) total += 1;
    if (boot_image_) total += sectors(boot_image_->size);
    if (efi_image_) total += sectors(efi_image_->size);
    if (fat_builder_) total += sectors(static_cast<int64_t>(fat_builder_->Size()));
    for (CDImageDir* d : joliet_order_) {
      for (auto& child : d->children) {
        // Partition files are left out because the EFI image already counts them, and the streamed
        // entry is added by GetTrackSize.
        if (child->GetKind() == image_kind::kNormal) total += sectors(child->size);
      }
    }
    if (hybrid_boot_ && boot_options_ == image_placement::kEfiBoot) total += 9;
  }
  // The 160 is the tail every session ends with. For UDF the 291 is that tail and the 131 sectors
  // BurnEx plans for the volume structures.
  total += use_udf_ ? UdfEntrySectorsEstimate() + 291 : 160;
  return static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFull));
}

uint32_t CDImageBuilderISO::GetTrackSize(uint32_t freeSectors) {
  if (HasError() || freeSectors < kMinSessionSectors) return 0;
  uint64_t b = EstimateSessionSectors(true);
  const uint64_t room = freeSectors & ~31u;
  if (room < b) return 0;
  if (special_) {
    // b already includes the tail, so the difference is what is left for the stream. BurnEx cuts
    // the size to the free space in a like manner and refuses the same shortfall.
    const int64_t c = std::min<int64_t>(special_->size, static_cast<int64_t>(room - b) * kSectorBytes);
    if (c < special_->minimum) return 0;
    b += (static_cast<uint64_t>(c) + kSectorBytes - 1) / kSectorBytes;
  }
  // With 1000 planned sectors and no UDF, b is 1160 and the result 1184, the same as from
  // PadSession, unless kMinSessionSectors is larger.
  const uint64_t result = std::max<uint64_t>(kMinSessionSectors, (b + 31) & ~31ull);
  return static_cast<uint32_t>(std::min<uint64_t>(result, 0xFFFFFFFFull));
}

// ---- Overwritable media -------------------------------------------------------------------

namespace {

bool IsBlankArea(const uint8_t* area) {
  static constexpr uint8_t kMarker[55] = {
      0x00, 0x20, 0x62, 0x20, 0x01, 0x20, 0x6C, 0x20, 0x02, 0x20, 0x61, 0x20, 0x03, 0x20, 0x6E, 0x20, 0x04, 0x20, 0x6B,
      0x20, 0x05, 0x20, 0x20, 0x06, 0x20, 0x73, 0x20, 0x07, 0x20, 0x65, 0x20, 0x08, 0x20, 0x63, 0x20, 0x09, 0x20, 0x74,
      0x20, 0x0A, 0x20, 0x6F, 0x20, 0x0B, 0x20, 0x72, 0x20, 0x0C, 0x20, 0x0D, 0x20, 0x0E, 0x20, 0x0F, 0x00};
  for (int s = 0; s < 32; ++s) {
    const uint8_t* sector = area + s * kSectorBytes;
    // A sector counts as blank if it is all zero, or if it begins with the marker and is zero
    // behind it. One other byte makes the whole area count as used. The caller must pass all 32
    // sectors.
    const size_t from = std::memcmp(sector, kMarker, sizeof kMarker) == 0 ? sizeof kMarker : 0;
    for (size_t i = from; i < kSectorBytes; ++i) {
      if (sector[i]) return false;
    }
  }
  return true;
}

}  // namespace

Common::Error CDImageBuilderISO::GetEmulatedSessionSize(i_file* volume, uint32_t& sessionStart) {
  std::vector<uint8_t> area(65536, 0);
  sessionStart = 0;
  if (!volume) return Common::Error();
  // A volume that cannot be read gives the same answer as none or a blank one: start 0 and no
  // error. The read error is taken from the volume and dropped.
  volume->Read(area.data(), area.size());
  if (volume->HasError()) {
    volume->TakeError();
    return Common::Error();
  }
  if (IsBlankArea(area.data())) return Common::Error();
  const uint8_t* pvd = &area[16 * kSectorBytes];
  // The area is in use, and only the primary descriptor can tell where the session ends, so
  // anything else at sector 16 is an error.
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) {
    return file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  }
  size_t end = 32 * kSectorBytes;
  // The set ends behind the terminator or at the first sector without the identifier, whichever
  // comes first. Every byte from there to sector 32 has to be zero; if neither is found, nothing
  // is left to check.
  for (size_t s = 16; s < 32; ++s) {
    const uint8_t* d = &area[s * kSectorBytes];
    if (std::memcmp(d + 1, "CD001", 5) != 0) {
      end = s * kSectorBytes;
      break;
    }
    if (d[0] == 255) {
      end = (s + 1) * kSectorBytes;
      break;
    }
  }
  for (size_t i = end; i < area.size(); ++i) {
    if (area[i]) return file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  }
  // This is the little-endian half of the volume size in the descriptor. The start is rounded up
  // to a multiple of 32, so 1000 sectors give 1024, and the 64-bit sum keeps the addition from
  // wrapping.
  const uint32_t space = image_bytes::Get32(pvd + 80);
  sessionStart = static_cast<uint32_t>((static_cast<uint64_t>(space) + 31) & ~31ull);
  return Common::Error();
}

}  // namespace backupmedia
