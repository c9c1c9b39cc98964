// FATImageBuilder: a FAT12/FAT16 file system image made from a list of files
// and read out front to back as a byte stream. Only the current chunk (the
// boot sector, a FAT, one directory or one file's data) is in memory.
// Clusters start on boundaries of the base cluster size, so with 2048-byte
// clusters every file of the image starts on a CD sector.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/backup/image/image_sources.h"
#include "core/include/file/file.h"

namespace backupmedia {

class FATImageBuilder : public si_file {
 public:
  // fatCount is clamped to 1..2; clusterBytes a power of two from 512 to
  // 65,536 gives the base cluster size, anything else 512 bytes. The two
  // boot sector templates differ only in their restart code (choice 0 or 1).
  // sources: clock and random bytes; null means the system.
  FATImageBuilder(uint32_t fatCount, uint32_t templateChoice, uint32_t clusterBytes,
                  ImageSources* sources = nullptr);
  ~FATImageBuilder() override;

  // Adds source (owned from the call on, destroyed on every failure) as the
  // file at path ('/' or '\' separated, directories made as needed). When
  // backReference is given, the layout stores there the file's data offset in
  // 512-byte sectors from the start of the image.
  void AddFile(std::unique_ptr<si_file> source, const char16_t* path, uint32_t* backReference);

  // Adds the folder at path with the folders above it (present ones are
  // kept); "already exists" when a file holds one of the names.
  void AddFolder(const char16_t* path);

  struct Directory;
  // Walks and makes the directories of path, moving path to its last
  // component; null after storing an error.
  Directory* CreateDirectoryStructure(const char16_t*& path);

  using i_file::Read;
  // The next bytes of the image; short only at its end or on an error.
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  // The image is produced once: always "The operation is not supported.".
  void Rewind() override;
  // Lays the image out when needed; total sectors x 512 (0: no layout, and
  // "not supported" stored when the root holds more entries than its 16-bit
  // count can give).
  uint64_t Size() override;

  // Layout results, for the ISO builder and tests.
  uint32_t ClusterCount() const { return clusters_; }
  uint32_t SectorsPerCluster() const { return sectors_per_cluster_; }
  uint32_t SectorsPerFat() const { return sectors_per_fat_; }
  uint32_t RootDirectorySectors() const { return root_dir_sectors_; }
  uint32_t TotalSectors() const { return total_sectors_; }
  // Readers choose the type by the count: FAT12 below 4,085 clusters.
  bool IsFat16() const { return clusters_ >= 0xFF5; }

  struct FileRecord {
    std::unique_ptr<si_file> source;
    uint32_t size = 0;
    uint32_t* back_reference = nullptr;
    uint32_t first_cluster = 0;
    std::array<uint8_t, 11> short_name{};
  };
  struct Directory {
    std::vector<std::unique_ptr<FileRecord>> files;
    std::vector<std::unique_ptr<Directory>> subdirectories;
    std::array<uint8_t, 11> short_name{};
    Directory* parent = nullptr;
    uint32_t first_cluster = 0;
    uint32_t clusters = 0;  // own entry clusters
  };

 private:
  // One chunk of the data area in production order.
  struct Chunk {
    FileRecord* file = nullptr;
    Directory* directory = nullptr;
  };

  void Fail(Common::Error error);
  // The subdirectory name of directory, made when missing; null after
  // storing an error.
  Directory* Subdirectory(Directory* directory, const std::u16string& name);
  bool Layout();
  uint32_t CountClusters(const Directory& directory, uint32_t sectors_per_cluster) const;
  void AssignClusters(Directory& directory, uint32_t& next);
  void BuildBootSector();
  void BuildFat();
  void BuildRootDirectory();
  void BuildDirectory(const Directory& directory);
  bool BuildFileData(FileRecord& file);
  void PutEntry(uint8_t* entry, const uint8_t* name, uint8_t attribute, uint32_t cluster, uint32_t size) const;
  // The entries of directory's files, then of its subdirectories, from entry on.
  void PutChildEntries(uint8_t* entry, const Directory& directory) const;
  bool NextChunk();

  uint32_t state_ = 0;
  std::vector<uint8_t> chunk_;
  size_t chunk_position_ = 0;
  uint32_t template_choice_;
  uint32_t base_cluster_sectors_;
  uint16_t fat_date_ = 0;
  uint16_t fat_time_ = 0;
  Directory root_;
  uint32_t fat_count_;
  uint32_t clusters_ = 0;
  uint32_t sectors_per_cluster_ = 0;
  uint32_t sectors_per_fat_ = 0;
  uint32_t root_dir_sectors_ = 0;
  uint32_t total_sectors_ = 0;
  uint32_t fats_done_ = 0;
  std::vector<Chunk> chunks_;  // data-area chunks in cluster order
  uint32_t free_clusters_ = 0;  // unused clusters after the last chunk
  size_t next_chunk_ = 0;
  ImageSources* sources_;
};

// The 11-byte short name of a long name; false when it has none.
bool MakeShortName(const std::u16string& name, std::array<uint8_t, 11>& out);

}  // namespace backupmedia
