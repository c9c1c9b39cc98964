// The multi-volume archive reader: a backup archive stored as one or more
// volume files, shown as one read-only, seekable file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/archive_name_generator.h"
#include "core/backup/archive_struct_helper.h"
#include "core/backup/filespace.h"
#include "core/include/file/dir.h"

namespace backupmedia {

// IOCTL requests the reader answers (besides DMNT, a bare ioctl_request).
inline constexpr uint32_t kPreloadCode = IoctlCode("PRLD");
inline constexpr uint32_t kGetFileTimeCode = IoctlCode("GFTM");
inline constexpr uint32_t kGetVolumeBoundsCode = IoctlCode("GVBN");
inline constexpr uint32_t kGetVolumeCountCode = IoctlCode("GVCN");
inline constexpr uint32_t kGetVolumeInfoCode = IoctlCode("GVIN");
inline constexpr uint32_t kDismountCode = IoctlCode("DMNT");

// PRLD: opens every volume that holds a byte of [offset, offset + length),
// asking for missing ones.
struct PreloadRequest : ioctl_request {
  int64_t offset = 0;
  int64_t length = 0;
};

// GFTM: the archive's file time and its id combined with the old kind.
struct FileTimeRequest : ioctl_request {
  uint64_t file_time = 0;  // out
  uint64_t id_value = 0;   // out
};

// GVBN: the span of the logical stream around the current position that
// open volumes cover.
struct VolumeBoundsRequest : ioctl_request {
  int64_t start = 0;   // out
  int64_t length = 0;  // out
};

// GVCN: how many volumes the archive has.
struct VolumeCountRequest : ioctl_request {
  uint32_t count = 0;  // out
};

// GVIN: the data span of one volume: the one holding position when that is 0
// or more, else the one of the given index (0xFFFFFFFF: the volume at the
// current read position). index comes back 0-based.
inline constexpr uint32_t kCurrentVolumeIndex = 0xFFFFFFFFu;
struct VolumeInfoRequest : ioctl_request {
  int64_t start = 0;     // out
  int64_t length = 0;    // out
  int64_t position = 0;  // in
  uint32_t index = 0;    // in/out
};

// GFTM ORs this into the archive id.
inline constexpr uint64_t kFileTimeIdMark = 0x44686eb400000000ull;

// Where the reader opens its volumes: the caller's location and the folder
// that holds the volumes.
class ReaderFileSpace : public file_object {
 public:
  // Takes over the location folder (null leaves the space failed).
  explicit ReaderFileSpace(std::unique_ptr<i_dir> location);
  ~ReaderFileSpace() override;

  // The space of OpenMultiFileArchive: a second handle on location, its own
  // folder made current, then the folder of path, leaving path at its file
  // name. Null with error set when it cannot be made.
  static std::unique_ptr<ReaderFileSpace> Make(i_dir* location, const char16_t*& path, Common::Error& error);

  // Makes the folder that holds path current (path moves to its file name);
  // the location's outcome becomes the space's error.
  void ChangeFolder(const char16_t*& path);

  i_dir* Location() const { return location_.get(); }
  i_dir* CurrentFolder() const { return current_.get(); }
  uint32_t DeviceCode() const { return device_code_; }

 private:
  std::unique_ptr<i_dir> location_;
  std::unique_ptr<i_dir> current_;
  uint32_t device_code_ = entry_type::kOther;
};

// The volume table and the id of an archive.
class ArchiveBase {
 public:
  const std::vector<VolumeEntry>& Table() const { return table_; }
  uint64_t ArchiveId() const { return archive_id_; }

 protected:
  ArchiveBase() = default;
  ~ArchiveBase() = default;

  std::vector<VolumeEntry> table_;
  uint64_t archive_id_ = 0;
};

class MultiFileArchiveReader : public ri_file,
                               public ArchiveNameGenerator,
                               public ArchiveBase,
                               public CallbackHolder {
 public:
  // name: the archive's file name in the space's current folder. The
  // companion is only kept and destroyed with the reader.
  MultiFileArchiveReader(std::unique_ptr<ReaderFileSpace> space, const char16_t* name,
                         std::unique_ptr<file_object> companion);
  ~MultiFileArchiveReader() override;

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  // Finds the volume table; with search the last volume is looked for among
  // the following (and then the preceding) volumes, otherwise the volume
  // opened must be the last one.
  virtual void InitArchive(bool search);
  // Opened read-only in the current folder; null with the folder's error.
  virtual ri_file* OpenVolumeFile(const char16_t* name);

  void IOCTL(ioctl_request& request) override;
  void Rewind() override { Seek(0); }
  uint64_t Size() override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;

  // How many volumes are open (tests and diagnostics).
  size_t OpenVolumeCount() const { return volumes_.size(); }
  bool IsVolumeOpen(uint32_t index) const { return volumes_.count(index) != 0; }

 private:
  struct VolumeInfo {
    VolumeHeader header;
    std::unique_ptr<ri_file> file;
    bool removable = false;
  };

  void SetError(const Common::Error& error) { ReplaceError(error); }
  Common::Error OpenInitialVolume(const char16_t* name, std::unique_ptr<ri_file>& file, VolumeHeader& header);
  bool InsertVolume(uint32_t index, const VolumeHeader& header, std::unique_ptr<ri_file> file);
  void SearchLastVolume();
  int32_t OpenAndCheckLastVolume(uint32_t index);
  bool TryOpenVolume(uint32_t index, uint32_t file_number);
  void OpenVolume(uint32_t index);
  void CloseVolume(uint32_t index);
  void CheckVolumeIDs();
  // Whether an open volume holds exactly the data its row says (the last one
  // at most up to its footer; a full tape or disc volume possibly followed
  // by the start of the footer it could not hold); stores 0x4000d when it
  // does not.
  bool CheckVolumeSize(uint32_t index, const VolumeInfo& volume);
  bool CalculateVolumesPositions();
  uint32_t VolumeAt(uint64_t position) const;
  uint64_t DoRead(uint8_t* buffer, uint32_t index, uint64_t position, uint64_t length);
  bool VolumeOpenErrorCallback(uint32_t index);
  uint32_t LowestKind() const;

  void Preload(PreloadRequest& request);
  void GetVolumeBounds(VolumeBoundsRequest& request);
  void GetVolumeInfo(VolumeInfoRequest& request);

  std::unique_ptr<ReaderFileSpace> space_;
  std::unique_ptr<file_object> companion_;
  int64_t position_ = 0;
  int64_t expected_position_ = 0;
  uint32_t volume_count_ = 0;
  uint32_t read_count_ = 0;
  std::vector<uint64_t> positions_;
  std::map<uint32_t, VolumeInfo> volumes_;
  uint64_t file_time_ = 0;
  // Where the footer of the volume that gave the table begins.
  uint64_t footer_start_ = 0;
  // The table is known and checked: every volume opened from now on is
  // checked against its row at once.
  bool table_checked_ = false;
};

// Opens the archive at path (relative to location) as one read-only file,
// wrapped in a read speed limiter for speed (0: none). On failure null with
// error set. The location is not taken over.
std::unique_ptr<ri_file> OpenMultiFileArchive(i_dir* location, const char16_t* path,
                                              std::unique_ptr<file_object> companion, Common::Error& error,
                                              bool search, int64_t speed);

// Turns the path of any one volume into the path of its archive (the name
// OpenMultiFileArchive wants); number receives that volume's number.
Common::Error ProbeVolumeName(i_dir* location, std::u16string& path, uint32_t& number);

}  // namespace backupmedia
