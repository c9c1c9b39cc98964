// The multi-volume archive writer: one append-only output file whose bytes
// are spread over volume files in a file space. Written bytes gather in the
// archive cache and go into the current volume in whole blocks behind its
// volume header; a full volume (or one at the configured size) is closed and
// the next one started; Flush ends the last volume with the footer listing
// every volume. Volumes are removed again unless the archive was finished.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/backup/archive_cache.h"
#include "core/backup/archive_name_generator.h"
#include "core/backup/archive_reader.h"
#include "core/backup/filespace.h"

namespace backupmedia {

// "EJCT": eject the medium when the writer is destroyed.
inline constexpr uint32_t kEjectCode = IoctlCode("EJCT");
// "GSYP": answered by the space, else by the cache's temporary folder.
inline constexpr uint32_t kGetSystemPathCode = IoctlCode("GSYP");
// "WPAD": padding requests; no space of the system pads.
inline constexpr uint32_t kWritePaddingCode = IoctlCode("WPAD");

// The cache CreateArchive gives a writer.
inline constexpr int64_t kArchiveCacheSize = 0x400000;

class MultiFileArchiveWriter : public rio_file, public ArchiveNameGenerator, public ArchiveBase, public CallbackHolder {
 public:
  // name: the archive's file name in the space's current folder. same_medium
  // is the first byte of the archive options. The companion is only kept and
  // destroyed with the writer. A failed construction stores its error.
  MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space, const char16_t* name,
                         std::unique_ptr<file_object> companion, uint8_t same_medium, int64_t cache_size);
  // Without a finished Flush every volume made is removed.
  ~MultiFileArchiveWriter() override;

  // Always 0x4000E: the archive is written only.
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  using o_file::Write;
  // Large writes (a cache's worth or more) into a volume under way skip the
  // cache: whole blocks go to the volume straight from buffer.
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  // Finishes the archive: the footer goes into the last volume and the
  // volumes stay. Write is refused while it is unfinished; a later Flush
  // with nothing written since does nothing.
  void Flush() override;
  // Grows the current volume to cover size (not below the end position).
  void Truncate(uint64_t size) override;
  // Forward only: the bytes skipped are a hole of the current volume.
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  // SeekEnd(0) answers 0; any other delta is refused with 0x4000E.
  uint64_t SeekEnd(int64_t delta) override;
  void IOCTL(ioctl_request& request) override;

  // Hooks of the removable-media writers.
  virtual void PrepareSession() {}
  virtual uint64_t CountHook(uint64_t n) { return n; }
  virtual bool ContinueAfterWriteError() { return !space_->StopOnWriteError(); }

  // For tests and diagnostics.
  uint32_t ClosedVolumes() const { return closed_volumes_; }
  uint64_t Position() const { return cache_.End(); }
  const ArchiveCache& Cache() const { return cache_; }

 private:
  bool FlushCache(bool final, Common::Error carried);
  bool CreateVolume(bool final, const Common::Error& carried);
  bool CloseVolume();
  // The operator chose to go on past a quota stop: the space drops its reserve.
  void DropQuotaReserve();
  // false: the chosen path could not be opened (error stored); block_changed
  // tells whether the new folder has another block size.
  void ApplyChosenPath(VolumeRequest& request, bool& block_changed);
  void FillRequest(VolumeRequest& request, uint32_t kind);
  void RenameSingleVolume();
  bool WriteExtra(const uint8_t* bytes, uint64_t n);
  bool DirectWriteAllowed(const uint8_t* bytes, uint64_t length);
  bool AppendToCache(const uint8_t* bytes, uint64_t n);
  uint64_t CacheRoom() const;
  void SetError(Common::Error error) { ReplaceError(std::move(error)); }
  void TakeSpaceError();
  std::u16string Name(int64_t n);

  std::unique_ptr<ExtendedFileSpace> space_;
  std::unique_ptr<file_object> companion_;
  std::unique_ptr<o_file> volume_;
  uint32_t closed_volumes_ = 0;
  uint32_t name_number_ = 1;
  uint64_t volume_bytes_ = 0;
  // While Flush writes a footer: where this volume's data ends (header
  // included), so a footer cut by the end of the volume is taken back.
  uint64_t footer_data_end_ = 0;
  uint64_t write_count_ = 0;
  std::unique_ptr<VolumeHeader> header_;
  uint32_t min_first_write_ = 4096;
  int64_t volume_limit_ = kUnlimitedSize;
  uint32_t block_size_ = 1;
  int64_t cache_size_;
  int64_t cache_target_;
  ArchiveCache cache_;
  bool eject_at_end_ = false;
  bool medium_open_ = false;
  bool same_medium_;
  std::set<std::u16string> created_names_;
  bool quota_stop_ = false;
  bool finished_ = false;  // a Flush completed
};

}  // namespace backupmedia
