// File spaces over folders and the write proxies stacked on each volume file
// they create: a size limiter that ends a volume at its size, and a checker
// that keeps a quota reserve free on the drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/backup/file_proxy.h"
#include "core/backup/filespace.h"
#include "core/include/file/dir.h"

class nocache_dir;

namespace backupmedia {

// Cuts every write to the bytes left; a write with nothing left takes 0
// bytes without an error (the writer sees a short write: the volume is full).
class SizeLimitator : public FileProxy {
 public:
  // from_volume_size: the limit is the configured volume size (not the free
  // space), so a volume that reaches it ended as planned.
  SizeLimitator(std::unique_ptr<o_file> inner, int64_t remaining, bool from_volume_size);

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;

  int64_t Remaining() const { return remaining_; }
  bool FromVolumeSize() const { return from_volume_size_; }

 private:
  int64_t remaining_;
  bool from_volume_size_;
};

// Refuses with 0x4001D a write that would leave less than the reserve free on
// the watched folder's drive (a drive whose size cannot be read passes).
class FreeSpaceChecker : public FileProxy {
 public:
  // folder is not owned. The construction checks the free space for 0 bytes.
  FreeSpaceChecker(std::unique_ptr<o_file> inner, int64_t reserve, i_dir* folder);

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  // "FREE" sets the reserve; every other request goes to the inner file.
  void IOCTL(ioctl_request& request) override;

 private:
  void CheckFreeSpace(uint64_t bytes);

  int64_t reserve_;
  i_dir* folder_;
};

// A space over a writable folder: volumes are created in its current folder
// behind a write speed limiter, a size limiter and, with a quota reserve, a
// free-space checker. Answers "SPWD", "FREE" and "SPLT"; other requests go to
// the current folder.
class FileSpaceWrapper : public ExtendedFileSpace {
 public:
  // Takes over location (null leaves the space failed), then makes the
  // location's own folder current.
  FileSpaceWrapper(std::unique_ptr<rio_dir> location, bool unbuffered);
  ~FileSpaceWrapper() override;

  void Dismount() override;
  std::unique_ptr<o_file> Create(const char16_t* name, int64_t size, int64_t limit) override;
  bool CloseFile(std::unique_ptr<o_file> file) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* from, const char16_t* to) override;
  uint32_t BlockSize() override { return alignment_; }
  uint32_t WriteAlignment() override { return alignment_; }
  int64_t MaxFileSize(const char16_t* name, bool ask) override;
  bool StopOnWriteError() override { return nocache_ == nullptr; }
  void SetCredentials(const CredentialsRecord& record) override;
  void OpenDirOfFile(const char16_t*& path) override;
  std::u16string GetPath() override { return current_path_; }
  void IOCTL(ioctl_request& request) override;

  // Free bytes a volume may take; unlimited here.
  virtual int64_t FreeSpace(const char16_t* name, int64_t size, int64_t limit);

  void SetLimits(int64_t volume_size_limit, int64_t write_speed, int64_t quota_reserve) {
    volume_size_limit_ = volume_size_limit;
    write_speed_ = write_speed;
    quota_reserve_ = quota_reserve;
  }
  rio_dir* CurrentFolder() const { return current_.get(); }
  // What a volume's size is a multiple of: whole blocks at the write alignment.
  uint32_t VolumeUnit();

 protected:
  // The bottom file of the last Create (owned by its proxy chain), null once
  // that chain was handed back.
  ro_file* raw_ = nullptr;
  o_file* last_created_ = nullptr;
  o_file* last_sparse_ = nullptr;

 private:
  std::unique_ptr<rio_dir> location_;
  bool unbuffered_;
  std::unique_ptr<rio_dir> current_;
  std::u16string current_path_;
  nocache_dir* nocache_ = nullptr;  // the current folder's unbuffered interface
  uint32_t alignment_ = 1;
  int64_t volume_size_limit_ = kUnlimitedSize;
  int64_t write_speed_ = 0;
  int64_t quota_reserve_ = 0;
};

// The space of archives written to a folder: created files can be seeked
// (leaving holes) and truncated.
class RoFileSpaceWrapper : public FileSpaceWrapper {
 public:
  using FileSpaceWrapper::FileSpaceWrapper;
  void SeekFile(o_file* file, uint64_t position) override;
  void TruncateFile(o_file* file, uint64_t size) override;
};

// The space of media with a known size: the free space is the drive's free
// bytes less 512 KiB.
class FileSpaceWrapperWithReserve : public FileSpaceWrapper {
 public:
  using FileSpaceWrapper::FileSpaceWrapper;
  int64_t FreeSpace(const char16_t* name, int64_t size, int64_t limit) override;
};

// Unbuffered, with the given volume size limit. Null (and the folder
// released) when it cannot be made.
std::unique_ptr<FileSpaceWrapperWithReserve> CreateFileSpaceWrapperWithReserve(std::unique_ptr<rio_dir> folder,
                                                                               int64_t volume_size_limit);

// Unbuffered, size limit, speed and reserve from the options. Null (and the
// folder released) when it cannot be made.
std::unique_ptr<RoFileSpaceWrapper> CreateRoFileSpaceWrapper(std::unique_ptr<rio_dir> folder,
                                                             const ArchiveOptions& options);

}  // namespace backupmedia
