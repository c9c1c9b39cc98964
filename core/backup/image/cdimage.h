// CDImageBuilderISO: one recording session of a CD/DVD image, kept as a tree
// of entries and written front to back as ISO 9660 with a Joliet volume,
// optionally with a UDF bridge, an El Torito catalogue and hybrid MBR/GPT
// boot records. The tree may start from the last session on the medium, so
// that a new session lists the old files next to the new ones.
//
// Nothing here throws: the builder keeps the first error (file_object's
// stored error) and every later call returns at once.
//
// Sources: cdimage.cpp (tree, names, editing), cdimage_write.cpp (layout,
// volume descriptors, directories, data, estimates), cdimage_udf.cpp (the
// UDF bridge), cdimage_boot.cpp (El Torito and hybrid boot records),
// cdimage_previous.cpp (loading the previous session).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/image/fatimage.h"
#include "core/backup/image/image_sources.h"
#include "core/include/file/file.h"

namespace backupmedia {

inline constexpr uint32_t kSectorBytes = 2048;
inline constexpr int64_t kMaxExtentBytes = 0x7FFFF800;  // largest single ISO extent
inline constexpr uint32_t kMaxExtentSectors = 1048575;
inline constexpr size_t kMaxNameUnits = 110;
inline constexpr int64_t kMaxUdfStreamedBytes = 251255107584;  // 234 x 0x3FFFF800
inline constexpr uint32_t kMinSessionSectors = 608;

// AddFile placements (low four bits) and boot options.
namespace image_placement {
inline constexpr uint32_t kTree = 1;
inline constexpr uint32_t kPartition = 2;
inline constexpr uint32_t kTreeAndPartition = 3;
inline constexpr uint32_t kBootImage = 4;
inline constexpr uint32_t kEfiImage = 8;
inline constexpr uint32_t kLegacyBoot = 0x10;
inline constexpr uint32_t kEfiBoot = 0x20;
}  // namespace image_placement

// The ECMA-167 timestamp layout.
struct ImageTimestamp {
  uint16_t type_and_zone = 0x1000;
  uint16_t year = 1970;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint8_t centiseconds = 0, hundreds_of_microseconds = 0, microseconds = 0;

  // Offset from UTC in minutes; -2047 means none given.
  int32_t OffsetMinutes() const {
    int32_t v = type_and_zone & 0x0FFF;
    return v & 0x800 ? v - 0x1000 : v;
  }
};

// Kinds as GetKind answers them.
namespace image_kind {
inline constexpr int kOld = 0;
inline constexpr int kNormal = 1;
inline constexpr int kPartition = 2;
inline constexpr int kStreamed = 3;
inline constexpr int kStreamedHidden = 4;
inline constexpr int kDirectory = 5;
}  // namespace image_kind

class CDImageFile {
 public:
  virtual ~CDImageFile() = default;
  virtual int GetKind() const = 0;

  std::u16string long_name;  // Joliet and UDF name; empty for the root
  std::string iso_name;      // may be empty: then not in ISO 9660
  int64_t size = 0;          // directories: the Joliet extent's size
  uint32_t start_sector = 0; // directories: the Joliet extent
  uint32_t udf_entry_sector = 0;
  ImageTimestamp timestamp;
};

class CDImageDir : public CDImageFile {
 public:
  int GetKind() const override { return image_kind::kDirectory; }
  // Writes the data of the new files below this directory (not recursive)
  // and turns each written file into a previous-session entry.
  virtual Common::Error WriteChildrenData(o_file* output, std::vector<uint8_t>& buffer);

  uint32_t iso_size = 0;
  uint32_t iso_sector = 0;
  uint32_t udf_area_size = 0;
  std::vector<std::unique_ptr<CDImageFile>> children;  // Joliet order after layout
  std::vector<CDImageFile*> iso_list;                  // sorted, not owning
  uint32_t joliet_number = 0;
  uint32_t iso_number = 0;
  CDImageDir* parent = this;  // the root is its own parent
};

class CDImageNormalFile : public CDImageFile {
 public:
  explicit CDImageNormalFile(std::unique_ptr<si_file> source_file) : source(std::move(source_file)) {}
  int GetKind() const override { return image_kind::kNormal; }
  // Copies the source's data, padded to whole sectors.
  virtual Common::Error WriteData(o_file* output, std::vector<uint8_t>& buffer);
  virtual void PatchFirstSector(uint8_t* /*sector*/) {}

  std::unique_ptr<si_file> source;
};

// A no-emulation boot image carrying its own location in its boot info table.
class CDImageBoot : public CDImageNormalFile {
 public:
  using CDImageNormalFile::CDImageNormalFile;
  void PatchFirstSector(uint8_t* sector) override;
};

// A file whose data lies inside the FAT partition image.
class CDImageFATFile : public CDImageFile {
 public:
  int GetKind() const override { return image_kind::kPartition; }
  uint32_t offset = 0;  // in 512-byte units, from the FAT image builder
};

class CDImageOldFile : public CDImageFile {
 public:
  int GetKind() const override { return image_kind::kOld; }
  // Above the largest ISO extent the entry leaves ISO 9660.
  void SetSize(int64_t bytes);
  bool udf_entry_on_medium = false;
};

// The streamed entry: sectors reserved at layout, bytes written later
// through the builder's o_file side.
class CDImageSpecialFile : public CDImageFile {
 public:
  int GetKind() const override { return use_udf ? image_kind::kStreamedHidden : image_kind::kStreamed; }
  // Passes at most the bytes left to the output; the rest is dropped.
  Common::Error Write(const void* buffer, uint64_t length, uint64_t& count);

  CDImageDir* parent = nullptr;
  int64_t minimum = 0;  // size holds the maximum
  int64_t written = 0;
  int64_t keep_open_limit = 0;
  o_file* output = nullptr;
  bool use_udf = false;
};

class CDImageBuilder : public virtual file_object {
 public:
  // Takes over source (destroyed on every failure reported before an entry
  // took it).
  virtual void AddFile(std::unique_ptr<si_file> source, const char16_t* path, uint32_t flags) = 0;
};

class CDImageBuilderISO : public CDImageBuilder, public o_file {
 public:
  // sources: clock and random bytes; null means the system.
  CDImageBuilderISO(bool useUdf, bool hybridBoot, ImageSources* sources = nullptr);
  ~CDImageBuilderISO() override;

  // ---- Tree (cdimage.cpp) ----
  void AddFile(std::unique_ptr<si_file> source, const char16_t* path, uint32_t flags) override;
  // Adds the folder at path with the folders above it (present ones are
  // kept); "already exists" when another entry holds one of the names.
  void AddFolder(const char16_t* path);
  void AddSpecialFile(const char16_t* path, int64_t minimum, int64_t maximum);
  void Remove(const char16_t* path);
  void RemoveSpecialFile();
  void Rename(const char16_t* from, const char16_t* to);
  void SetVolumeLabel(const std::u16string& label) { label_ = label; }

  // ---- Writing (cdimage_write.cpp) ----
  // Lays out and writes one session from sector start; end is the first
  // sector beyond the usable capacity.
  void BurnEx(o_file* output, uint32_t start, uint32_t end);
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  void Flush() override;
  uint32_t EstimateSessionSectors(bool withData);
  uint32_t GetTrackSize(uint32_t freeSectors);
  int64_t GetClosingPadding(uint64_t count);
  // Where the next session may start on an overwritable medium.
  static Common::Error GetEmulatedSessionSize(i_file* volume, uint32_t& sessionStart);

  // ---- Previous session (cdimage_previous.cpp) ----
  // volume is positioned at the first sector of the last session.
  void LoadPreviousSession(ri_file* volume);
  // The sector after the last one the loaded session's tree uses (its
  // structures and file data): no later session may start before it.
  uint64_t PreviousSessionEnd() const { return previous_end_; }

  // ---- What the owner reads ----
  uint32_t SessionSectors() const { return session_sectors_; }
  // The session size its volume descriptors give: with a streamed entry the
  // size planned for its largest length, set before its bytes are known.
  uint32_t DescribedSessionSectors() const { return described_sectors_; }
  bool Modified() const { return modified_; }
  uint64_t SessionDataBytes() const { return session_data_bytes_; }
  const uint8_t* Md5Digest() const { return md5_; }
  CDImageDir* Root() { return root_.get(); }
  uint32_t BootCatalogSector() const { return boot_catalog_sector_; }
  uint32_t BootOptions() const { return boot_options_; }
  CDImageSpecialFile* StreamedEntry() { return special_; }

  // ---- Names (shared by the units) ----
  static bool IsNameCharAllowed(char16_t unit);
  // Not empty, at most kMaxNameUnits long, every unit allowed.
  static bool IsNameAllowed(const std::u16string& name);
  static std::string MakeIsoName(const std::u16string& name);
  static std::string MakeVolumeIdentifier(const std::u16string& label);
  static CDImageFile* FindChild(CDImageDir* directory, const std::u16string& name);
  // The ISO name a directory gets below parent (empty when it gets none).
  static std::string DirectoryIsoName(CDImageDir* parent, const std::u16string& name);

 private:
  friend class MD5Calculator;
  friend struct UdfWriter;
  friend struct BootWriter;
  friend struct PreviousSessionLoader;

  CDImageDir* WalkPath(const char16_t* path, bool create, std::u16string& name);
  CDImageDir* MakeFolder(CDImageDir* parent, const std::u16string& name);
  // The directory a new entry at path goes in, after clearing a previous-session
  // entry of that name; null with the error stored when the entry cannot go there.
  CDImageDir* PlaceNewEntry(const char16_t* path, std::u16string& name);
  void Fail(int32_t code, Common::ErrorLocation location);
  void Take(file_object* object);  // takes object's error when set
  bool Put(o_file* output, const void* data, size_t length);
  bool PutZeroSectors(o_file* output, uint64_t count);
  void EnsureFatBuilder();

  // Layout and writing (cdimage_write.cpp).
  void LayoutTree();
  // False when the laid-out tree needs a 16-bit on-disk count beyond 65,535.
  bool CountsFit() const;
  void LayoutJolietDirectory(CDImageDir* directory);
  void LayoutIsoDirectory(CDImageDir* directory);
  uint32_t IsoPathTableBytes() const;
  uint32_t JolietPathTableBytes() const;
  std::vector<uint8_t> BuildPathTable(bool joliet, bool big_endian, uint32_t sectors) const;
  std::vector<uint8_t> BuildIsoDirectory(CDImageDir* directory) const;
  std::vector<uint8_t> BuildJolietDirectory(CDImageDir* directory) const;
  void BuildPrimaryDescriptor(uint8_t* sector, bool joliet, uint32_t path_table_bytes, uint32_t path_table_l,
                              uint32_t path_table_m) const;
  uint32_t PadSession(o_file* output, uint32_t count);
  ImageTimestamp Now() const;

  // UDF (cdimage_udf.cpp).
  uint32_t AssignUdfSectors(CDImageDir* directory, uint32_t next);
  bool WriteUdfDirectory(CDImageDir* directory, o_file* output, uint32_t& files, uint32_t& directories);
  bool WriteUdfVolume(o_file* output, uint32_t sessionStart, uint32_t fsdSector);
  uint32_t UdfEntrySectorsEstimate() const;

  bool use_udf_;
  bool hybrid_boot_;
  uint32_t boot_options_ = 0;
  std::unique_ptr<CDImageDir> root_;
  CDImageSpecialFile* special_ = nullptr;
  std::unique_ptr<CDImageNormalFile> boot_image_;
  std::unique_ptr<CDImageNormalFile> efi_image_;
  std::unique_ptr<FATImageBuilder> fat_builder_;
  bool modified_ = false;
  uint32_t boot_load_count_ = 0;
  uint32_t boot_catalog_sector_ = 0;
  uint32_t session_sectors_ = 0;
  uint32_t described_sectors_ = 0;
  uint64_t previous_end_ = 0;
  uint64_t session_data_bytes_ = 0;
  uint8_t md5_[16] = {};
  std::u16string label_ = u"Veltrane Media";

  // Layout state of the current session.
  std::vector<CDImageDir*> joliet_order_;
  std::vector<CDImageDir*> iso_order_;
  uint32_t session_start_ = 0;
  uint64_t gpt_last_ = 0;
  std::vector<uint8_t> gpt_entries_;  // 16 KiB, shared by both GPT copies
  GUID disk_guid_{};
  ImageSources* sources_;
};

// ISO 9660 dates (7 bytes) to and from the tree's timestamps.
void ToIsoDate(const ImageTimestamp& time, uint8_t* out, ImageSources& sources);
ImageTimestamp FromIsoDate(const uint8_t* date);

// UDF helpers shared by the writer and the loader.
uint16_t UdfCrc(const uint8_t* data, size_t length);
bool IsUdfTagValid(const uint8_t* descriptor);

}  // namespace backupmedia
