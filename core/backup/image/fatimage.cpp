// FAT image builder. Divisions: short names; the boot sector templates;
// adding files; layout; production of the chunks (boot sector, FATs, root
// directory, data area).
#include "core/backup/image/fatimage.h"

#include <algorithm>
#include <cstring>

namespace backupmedia {
namespace {

// ---- Short names -----------------------------------------------------------

bool ToShortNameChar(char16_t unit, uint8_t& out) {
  // Space, control characters and non-ASCII units are refused outright. Refusing the space keeps
  // it free to mean padding in MakeShortName's output.
  if (unit <= 0x20 || unit >= 0x80) return false;
  static constexpr char kRefused[] = "\"*+,./:;<>?[\\]|";
  for (const char* p = kRefused; *p; ++p) {
    if (unit == static_cast<char16_t>(*p)) return false;
  }
  out = static_cast<uint8_t>(unit >= u'a' && unit <= u'z' ? unit - 0x20 : unit);
  return true;
}

// ---- Boot sector templates -------------------------------------------------

// Jump over the parameter block, then code that prints the message at 0x6D,
// waits for a key and restarts the machine (bytes 101..108 differ between
// the two templates: boot from the next device, or a warm restart).
constexpr uint8_t kBootCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xFC,  // 68: set up
    0xBE, 0x6D, 0x7C,                                                        // 80: mov si, message
    0xAC, 0x08, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10,  // 83: print
    0xEB, 0xF2,                                                              // 95: loop
    0x31, 0xC0, 0xCD, 0x16,                                                  // 97: wait for a key
};
constexpr uint8_t kRestart[2][8] = {
    {0xCD, 0x19, 0xF4, 0xEB, 0xFD, 0x90, 0x90, 0x90},  // next boot device
    {0xEA, 0x00, 0x00, 0xFF, 0xFF, 0xF4, 0xEB, 0xFD},  // warm restart
};
constexpr char kNonSystemMessage[] = "Non-system disk, press any key...\r\n";

// Offsets have to agree: the short jump lands at 2 + 0x42 = 68 where kBootCode starts, its 33
// bytes end at 101 where the restart row goes, and that row's 8 bytes end at 109 (0x6D), the
// message address the code loads. Changing the length of one part means moving the others.
void FillTemplate(uint8_t* sector, uint32_t choice) {
  std::memset(sector, 0, 512);
  sector[0] = 0xEB;
  sector[1] = 0x42;
  sector[2] = 0x90;
  std::memcpy(sector + 3, "VELTRANE", 8);
  std::memcpy(sector + 68, kBootCode, sizeof kBootCode);
  std::memcpy(sector + 101, kRestart[choice ? 1 : 0], 8);
  // sizeof includes the terminating zero, which is what stops the print loop.
  std::memcpy(sector + 109, kNonSystemMessage, sizeof kNonSystemMessage);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// Stores little-endian whatever the host's byte order, and drops bits above 16. Put32 relies on
// that when it passes its value unmasked.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// Rounds up, so 0 stays 0 and 513 bytes take 2 sectors. b must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Splits at the first dot and pads with spaces: "readme.txt" becomes "README  TXT". A second dot
// is refused, either by length or as a character, and so is an empty base such as ".x". "a." and
// "a" give the same result. On false, out may be partly filled. Since letters are upper-cased,
// comparing these 11 bytes makes duplicate checks ignore case.
bool MakeShortName(const std::u16string& name, std::array<uint8_t, 11>& out) {
  out.fill(' ');
  const size_t dot = name.find(u'.');
  const size_t base_length = dot == std::u16string::npos ? name.size() : dot;
  const size_t extension_length = dot == std::u16string::npos ? 0 : name.size() - dot - 1;
  if (base_length < 1 || base_length > 8 || extension_length > 3) return false;
  for (size_t i = 0; i < base_length; ++i) {
    if (!ToShortNameChar(name[i], out[i])) return false;
  }
  for (size_t i = 0; i < extension_length; ++i) {
    if (!ToShortNameChar(name[dot + 1 + i], out[8 + i])) return false;
  }
  return true;
}

// Out-of-range arguments are adjusted, not reported: a FAT count of 0 becomes 1 and 7 becomes 2,
// and a cluster size that is no power of two from 512 to 65536 leaves one sector per cluster. 4096
// gives 8 sectors. This is a minimum, as Layout may double it.
FATImageBuilder::FATImageBuilder(uint32_t fatCount, uint32_t templateChoice, uint32_t clusterBytes,
                                 ImageSources* sources)
    : template_choice_(templateChoice),
      base_cluster_sectors_(1),
      fat_count_(std::clamp<uint32_t>(fatCount, 1, 2)),
      sources_(sources ? sources : &ImageSources::System()) {
  if (clusterBytes >= 512 && clusterBytes <= 65536 && (clusterBytes & (clusterBytes - 1)) == 0) {
    base_cluster_sectors_ = clusterBytes / 512;
  }
  root_.short_name.fill(' ');
}

FATImageBuilder::~FATImageBuilder() = default;

void FATImageBuilder::Fail(Common::Error error) { StoreError(error); }

// ---- Adding files ------------------------------------------------------------

FATImageBuilder::Directory* FATImageBuilder::CreateDirectoryStructure(const char16_t*& path) {
  if (HasError()) return nullptr;
  // From state 2 on, the boot sector has been produced with the final sizes, so the tree may no
  // longer change.
  if (state_ >= 2) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  auto separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  Directory* directory = &root_;
  const char16_t* p = path ? path : u"";
  for (;;) {
    while (*p && separator(*p)) ++p;
    const char16_t* start = p;
    while (*p && !separator(*p)) ++p;
    const char16_t* end = p;
    const char16_t* rest = p;
    while (*rest && separator(*rest)) ++rest;
    if (!*rest) {  // the last component
      path = start;
      return directory;
    }
    directory = Subdirectory(directory, std::u16string(start, end));
    if (!directory) return nullptr;
    p = rest;
  }
}

// Finds or creates one folder. An existing folder is returned as it is, so adding it twice is
// harmless, but a file with the same short name is an error because both would share one directory
// entry name.
FATImageBuilder::Directory* FATImageBuilder::Subdirectory(Directory* directory, const std::u16string& name) {
  std::array<uint8_t, 11> short_name;
  if (!MakeShortName(name, short_name)) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  for (auto& sub : directory->subdirectories) {
    if (sub->short_name == short_name) return sub.get();
  }
  for (auto& file : directory->files) {
    if (file->short_name == short_name) {
      Fail(file_error::Make(LOCATION_HERE, file_error::kAlreadyExists));
      return nullptr;
    }
  }
  auto created = std::make_unique<Directory>();
  created->short_name = short_name;
  // Parent pointers stay valid while the vectors grow because each folder is held by its own
  // unique_ptr. First-level folders point at root_ inside the builder itself, so the builder must
  // stay at its address.
  created->parent = directory;
  Directory* next = created.get();
  directory->subdirectories.push_back(std::move(created));
  if (state_ == 1) state_ = 0;  // laid out without it
  return next;
}

void FATImageBuilder::AddFolder(const char16_t* path) {
  Directory* directory = CreateDirectoryStructure(path);
  if (!directory) return;
  const char16_t* end = path;
  while (*end && *end != u'/' && *end != u'\\') ++end;
  Subdirectory(directory, std::u16string(path, end));
}

// Takes ownership of the source and fixes its size now; the data is read only when its chunk is
// produced. backReference, if given, must stay valid through each layout, since AssignClusters
// writes through it.
void FATImageBuilder::AddFile(std::unique_ptr<si_file> source, const char16_t* path, uint32_t* backReference) {
  if (HasError()) return;
  if (state_ >= 2) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  if (!source) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return;
  }
  // The size is checked before any folder is created, so a source refused here leaves the tree
  // unchanged.
  const uint64_t size = source->Size();
  if (source->HasError()) {
    Fail(source->TakeError());
    return;
  }
  if (size > 0x7FFFFFFFull) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  Directory* directory = CreateDirectoryStructure(path);
  if (!directory) return;
  const char16_t* end = path;
  while (*end && *end != u'/' && *end != u'\\') ++end;
  auto record = std::make_unique<FileRecord>();
  if (!MakeShortName(std::u16string(path, end), record->short_name)) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  for (auto& file : directory->files) {
    if (file->short_name == record->short_name) {
      Fail(file_error::Make(LOCATION_HERE, file_error::kAlreadyExists));
      return;
    }
  }
  for (auto& sub : directory->subdirectories) {
    if (sub->short_name == record->short_name) {
      Fail(file_error::Make(LOCATION_HERE, file_error::kAlreadyExists));
      return;
    }
  }
  record->source = std::move(source);
  record->size = static_cast<uint32_t>(size);
  record->back_reference = backReference;
  directory->files.push_back(std::move(record));
  // Any earlier layout is void: the next Size or Read recomputes the clusters and rewrites the
  // back references.
  state_ = 0;
}

// ---- Layout ----------------------------------------------------------------

uint32_t FATImageBuilder::CountClusters(const Directory& directory, uint32_t spc) const {
  uint64_t clusters = 0;
  for (const auto& file : directory.files) clusters += CeilDiv(CeilDiv(file->size, 512), spc);
  for (const auto& sub : directory.subdirectories) {
    // Two more entries for "." and "..", which BuildDirectory writes first. Even an empty folder
    // therefore takes a cluster.
    const uint64_t entries = sub->files.size() + sub->subdirectories.size() + 2;
    clusters += CeilDiv(CeilDiv(entries * 32, 512), spc);
    clusters += CountClusters(*sub, spc);
    if (clusters > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(clusters, 0xFFFFFFFFull));
}

// Hands out consecutive clusters depth first and queues chunks in the same order. NextChunk emits
// them without any positioning, so the queue order alone puts data where the FAT says it is. The
// rounding must match CountClusters.
void FATImageBuilder::AssignClusters(Directory& directory, uint32_t& next) {
  const uint32_t data_start = 1 + fat_count_ * sectors_per_fat_ + root_dir_sectors_;
  for (auto& file : directory.files) {
    // Empty files own no cluster and no chunk, and their back reference is left unwritten.
    if (file->size == 0) continue;
    file->first_cluster = next;
    // Gives the file's first sector counted from the image start. Data clusters are numbered from
    // 2, so with data_start 4 and 4 sectors per cluster, cluster 3 is sector 4 + 1 * 4 = 8.
    if (file->back_reference) *file->back_reference = data_start + (next - 2) * sectors_per_cluster_;
    next += static_cast<uint32_t>(CeilDiv(CeilDiv(file->size, 512), sectors_per_cluster_));
    chunks_.push_back(Chunk{file.get(), nullptr});
  }
  for (auto& sub : directory.subdirectories) {
    const uint64_t entries = sub->files.size() + sub->subdirectories.size() + 2;
    sub->clusters = static_cast<uint32_t>(CeilDiv(CeilDiv(entries * 32, 512), sectors_per_cluster_));
    sub->first_cluster = next;
    next += sub->clusters;
    chunks_.push_back(Chunk{nullptr, sub.get()});
    AssignClusters(*sub, next);
  }
}

// State becomes 1 even on failure; total_sectors_ left at 0 marks the failed layout, which makes
// Size return 0 and Read report an error.
bool FATImageBuilder::Layout() {
  state_ = 1;
  total_sectors_ = 0;
  chunks_.clear();
  next_chunk_ = 0;
  const uint64_t root_entries = root_.files.size() + root_.subdirectories.size();
  // A 512-byte sector holds 16 entries of 32 bytes, so 17 entries need 2 sectors. An empty root
  // still gets one.
  root_dir_sectors_ = static_cast<uint32_t>(CeilDiv(std::max<uint64_t>(root_entries, 1), 16));
  sectors_per_cluster_ = base_cluster_sectors_;
  for (;;) {
    // Readers refuse a file system without a data cluster, so an image of
    // empty files and folders still gets one (free).
    clusters_ = std::max(CountClusters(root_, sectors_per_cluster_), 1u);
    if (clusters_ < 0xFFF5) break;  // FAT16 holds at most 65,524 clusters
    if (sectors_per_cluster_ >= 128) return false;
    // Larger clusters lower the count: a 40,000,000-byte file is 78,125 one-sector clusters, too
    // many, but 39,063 of two sectors. The limit of 128 keeps the value within the boot sector's
    // single byte.
    sectors_per_cluster_ *= 2;
  }
  // Counts in half-bytes: an entry is 4 or 3 of them and a sector holds 1024. The 2 covers the
  // reserved entries 0 and 1. With 12-bit entries, 339 clusters need 1023 half-bytes and fit one
  // sector, while 340 need two.
  sectors_per_fat_ = static_cast<uint32_t>(CeilDiv((IsFat16() ? 4ull : 3ull) * (clusters_ + 2), 1024));
  const uint32_t head = root_dir_sectors_ + 1 + fat_count_ * sectors_per_fat_;
  // Pads the root directory so that the data area starts on a multiple of the base cluster size.
  // With a base of 4, two FATs of 2 sectors and 1 root sector, head is 6; the root grows to 3
  // sectors and data starts at sector 8.
  if (head % base_cluster_sectors_) root_dir_sectors_ += base_cluster_sectors_ - head % base_cluster_sectors_;
  if (root_dir_sectors_ * 16ull > 0xFFFF) {
    // The boot sector counts the root's entries in 16 bits.
    Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(sectors_per_cluster_) * clusters_ + 1 + root_dir_sectors_ +
                         static_cast<uint64_t>(fat_count_) * sectors_per_fat_;
  if (total > 0xFFFFFFFFull) return false;
  total_sectors_ = static_cast<uint32_t>(total);
  uint32_t next = 2;
  AssignClusters(root_, next);
  // Zero when anything occupies the data area, otherwise 1 for the cluster that was forced above.
  free_clusters_ = clusters_ + 2 - next;
  return true;
}

// Lays out on demand, so the answer holds only until another file or new folder is added.
uint64_t FATImageBuilder::Size() {
  if (HasError()) return 0;
  if (state_ == 0) Layout();
  return static_cast<uint64_t>(total_sectors_) * 512;
}

// Output is one pass only. Calling this stores an error, after which Read delivers nothing.
void FATImageBuilder::Rewind() {
  if (HasError()) return;
  Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
}

// ---- Production ----------------------------------------------------------------

void FATImageBuilder::BuildBootSector() {
  chunk_.assign(512, 0);
  uint8_t* s = chunk_.data();
  // Has to come first, since it zeroes the whole sector and would wipe the fields set below.
  FillTemplate(s, template_choice_);
  Put16(s + 11, 512);
  s[13] = static_cast<uint8_t>(sectors_per_cluster_);
  Put16(s + 14, 1);
  s[16] = static_cast<uint8_t>(fat_count_);
  Put16(s + 17, root_dir_sectors_ * 16);
  // A count that does not fit in 16 bits is stored as 0 here, which tells readers to use the
  // 32-bit field at offset 32.
  Put16(s + 19, total_sectors_ < 65536 ? total_sectors_ : 0);
  s[21] = 0xF8;
  Put16(s + 22, sectors_per_fat_);
  Put16(s + 24, 63);
  Put16(s + 26, 255);
  Put32(s + 32, total_sectors_);
  s[38] = 0x29;
  // The volume serial number is random, so two images of the same files differ in these bytes.
  sources_->RandomBytes(s + 39, 4);
  std::memcpy(s + 43, "NO NAME    ", 11);  // the name FAT gives "no label"
  std::memcpy(s + 54, IsFat16() ? "FAT16   " : "FAT12   ", 8);
}

// Builds one complete copy of the table. NextChunk calls it once per FAT, and the copies are
// identical because nothing it reads changes in between. Clusters outside any chunk keep 0,
// meaning free.
void FATImageBuilder::BuildFat() {
  chunk_.assign(static_cast<size_t>(sectors_per_fat_) * 512, 0);
  uint8_t* fat = chunk_.data();
  const bool fat16 = IsFat16();
  auto set = [&](uint32_t n, uint32_t value) {
    if (fat16) {
      Put16(fat + 2 * n, value);
      return;
    }
    // Two 12-bit entries share three bytes, so each write must keep its neighbour's half of the
    // middle byte. Storing 0xABC in entry 3 gives o = 4: the high half of byte 4 becomes 0xC and
    // byte 5 becomes 0xAB, while the low half of byte 4 still belongs to entry 2.
    const uint32_t o = n * 3 / 2;
    if (n % 2 == 0) {
      fat[o] = static_cast<uint8_t>(value);
      fat[o + 1] = static_cast<uint8_t>((fat[o + 1] & 0xF0) | ((value >> 8) & 0x0F));
    } else {
      fat[o] = static_cast<uint8_t>((fat[o] & 0x0F) | ((value << 4) & 0xF0));
      fat[o + 1] = static_cast<uint8_t>(value >> 4);
    }
  };
  // Entry 0 carries the media byte 0xF8 in its low bits and must match offset 21 of the boot
  // sector.
  const uint32_t end_of_chain = fat16 ? 0xFFFF : 0xFFF;
  set(0, fat16 ? 0xFFF8 : 0xFF8);
  set(1, end_of_chain);
  for (const Chunk& chunk : chunks_) {
    const uint32_t first = chunk.file ? chunk.file->first_cluster : chunk.directory->first_cluster;
    const uint32_t count = chunk.file
                               ? static_cast<uint32_t>(CeilDiv(CeilDiv(chunk.file->size, 512), sectors_per_cluster_))
                               : chunk.directory->clusters;
    // Files and folders are contiguous, so each entry names the next cluster: first 5 and count 3
    // gives 5 to 6, 6 to 7, and 7 the end mark.
    for (uint32_t i = 0; i < count; ++i) set(first + i, i + 1 == count ? end_of_chain : first + i + 1);
  }
}

void FATImageBuilder::PutEntry(uint8_t* entry, const uint8_t* name, uint8_t attribute, uint32_t cluster,
                               uint32_t size) const {
  std::memcpy(entry, name, 11);
  entry[11] = attribute;
  entry[12] = 0x18;
  Put16(entry + 14, fat_time_);
  Put16(entry + 16, fat_date_);
  Put16(entry + 18, fat_date_);
  Put16(entry + 22, fat_time_);
  Put16(entry + 24, fat_date_);
  Put16(entry + 26, cluster & 0xFFFF);
  Put32(entry + 28, size);
}

// The caller must have sized the buffer for all children, as no bound is checked here. Entries
// left zero after the last one mark the end of the directory.
void FATImageBuilder::PutChildEntries(uint8_t* entry, const Directory& directory) const {
  for (const auto& file : directory.files) {
    PutEntry(entry, file->short_name.data(), 0, file->first_cluster, file->size);
    entry += 32;
  }
  for (const auto& sub : directory.subdirectories) {
    PutEntry(entry, sub->short_name.data(), 0x10, sub->first_cluster, 0);
    entry += 32;
  }
}

void FATImageBuilder::BuildRootDirectory() {
  chunk_.assign(static_cast<size_t>(root_dir_sectors_) * 512, 0);
  PutChildEntries(chunk_.data(), root_);
}

void FATImageBuilder::BuildDirectory(const Directory& directory) {
  chunk_.assign(static_cast<size_t>(directory.clusters) * sectors_per_cluster_ * 512, 0);
  uint8_t* entry = chunk_.data();
  PutEntry(entry, reinterpret_cast<const uint8_t*>(".          "), 0x10, directory.first_cluster, 0);
  entry += 32;
  // AssignClusters gives the root no cluster, as the root directory lies before the data area.
  const uint32_t parent_cluster = directory.parent ? directory.parent->first_cluster : 0;
  PutEntry(entry, reinterpret_cast<const uint8_t*>("..         "), 0x10, parent_cluster, 0);
  PutChildEntries(entry + 32, directory);
}

// Loads the whole file into chunk_, rounded up to full clusters with a zero tail, so memory use
// follows the file size. A source that has shrunk since AddFile fails with kEndOfFile; one that
// has grown is cut at the recorded size, which the FAT and directory entry already depend on.
bool FATImageBuilder::BuildFileData(FileRecord& file) {
  const uint64_t cluster_bytes = static_cast<uint64_t>(sectors_per_cluster_) * 512;
  chunk_.assign(CeilDiv(file.size, cluster_bytes) * cluster_bytes, 0);
  file.source->Rewind();
  uint64_t done = 0;
  while (done < file.size && !file.source->HasError()) {
    uint64_t count = 0;
    file.source->Read(chunk_.data() + done, file.size - done, count);
    // A read that yields nothing ends the loop; without this, a source at its end would spin
    // forever.
    if (count == 0) break;
    done += count;
  }
  if (file.source->HasError()) {
    Fail(file.source->TakeError());
    return false;
  }
  if (done < file.size) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    return false;
  }
  return true;
}

// Replaces chunk_ with the next piece of the image. States run 1 boot sector, 2 and 3 FAT copies,
// 4 root directory, 5 data area. False means either the end of the image or a failed file, which
// Read tells apart with HasError.
bool FATImageBuilder::NextChunk() {
  chunk_position_ = 0;
  switch (state_) {
    case 1:
      BuildBootSector();
      state_ = 2;
      return true;
    case 2:
    case 3:
      BuildFat();
      ++fats_done_;
      state_ = fats_done_ >= fat_count_ ? 4 : 3;
      return true;
    case 4: {
      // The time is taken once, just before the first directory is built, so every entry in the
      // image carries the same stamp.
      const LocalTime now = CurrentLocalTime(*sources_);
      if (now.year < 1980) {
        fat_date_ = 1 << 5 | 1;  // the first day FAT can name
        fat_time_ = 0;
      } else if (now.year > 1980 + 127) {
        fat_date_ = 127 << 9 | 12 << 5 | 31;  // its seven-bit year ends in 2107
        fat_time_ = 23 << 11 | 59 << 5 | 29;
      } else {
        // 15 March 2024 packs as 44 << 9 | 3 << 5 | 15 = 22639. Seconds are stored in steps of
        // two, so 13:45:30 is 13 << 11 | 45 << 5 | 15 = 28079.
        fat_date_ = static_cast<uint16_t>((now.year - 1980u) << 9 | now.month << 5 | now.day);
        fat_time_ = static_cast<uint16_t>(now.hour << 11 | now.minute << 5 | now.second / 2);
      }
      BuildRootDirectory();
      state_ = 5;
      return true;
    }
    default:
      break;
  }
  if (next_chunk_ >= chunks_.size()) {
    chunk_.assign(static_cast<size_t>(free_clusters_) * sectors_per_cluster_ * 512, 0);
    // Cleared so that the next call produces an empty chunk and returns false, ending the image.
    free_clusters_ = 0;
    return !chunk_.empty();
  }
  const Chunk chunk = chunks_[next_chunk_++];
  if (chunk.directory) {
    BuildDirectory(*chunk.directory);
    return true;
  }
  return BuildFileData(*chunk.file);
}

// Copies across chunk borders until the buffer is full. A short count without an error means the
// image has ended.
void FATImageBuilder::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  if (state_ == 0) Layout();
  if (total_sectors_ == 0) {
    Fail(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  while (count < length) {
    if (chunk_position_ >= chunk_.size()) {
      if (!NextChunk()) break;
      continue;
    }
    const uint64_t n = std::min<uint64_t>(length - count, chunk_.size() - chunk_position_);
    std::memcpy(out + count, chunk_.data() + chunk_position_, n);
    chunk_position_ += n;
    count += n;
  }
  // After a failure no bytes are reported, even if earlier chunks already filled part of the
  // buffer.
  if (HasError()) count = 0;
}

}  // namespace backupmedia
