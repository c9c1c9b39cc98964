// Where archive volumes are created and how the volume layer asks its caller
// for a volume: the file space interface with its defaults, the archive
// options, the request record the caller answers, and the holder through
// which readers and writers reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/file/file.h"

namespace backupmedia {

// The request a volume reader or writer hands its caller, who fills in the
// answer inside Ask. error comes in as the reason for the question; it is
// read back only with kCancel, as the error the reader or writer then fails
// with (kCanceled when empty). With any other answer whatever error the
// caller left in the request, the one handed in included, is not read.
class VolumeRequest {
 public:
  enum Direction : uint32_t { kReading = 0, kWriting = 1 };
  enum Kind : uint32_t {
    kAfterReset = 1,
    kVolumeNeeded = 2,
    kVolumeClosed = 3,
    kTapeOverwrite = 5,
    kResumeAfterFooter = 6,
  };
  enum Answer : uint32_t { kGoOn = 0, kCancel = 1, kFormatAndGoOn = 2, kGoOnWithoutQuotaReserve = 3 };

  VolumeRequest() = default;
  VolumeRequest(const VolumeRequest&) = default;
  VolumeRequest& operator=(const VolumeRequest&) = default;
  virtual ~VolumeRequest() = default;

  // Returns once the caller has filled in the answer.
  virtual void Ask() = 0;

  void Reset() {
    direction = kReading;
    kind = kAfterReset;
    error = Common::Error();
    change_medium = false;
    answer = kGoOn;
    volume_number = 0;
    read_count = 0;
    write_count = 0;
    tag = 0;
    archive_id = 0;
    volume_size = 0;
    current_name.clear();
    next_name.clear();
    user_name.clear();
    password.clear();
  }
  void SetError(const Common::Error& e) { error = e; }
  Common::Error GetError() const { return error; }

  uint32_t direction = kReading;
  uint32_t kind = kAfterReset;
  Common::Error error;
  bool change_medium = false;
  uint32_t answer = kGoOn;
  uint64_t volume_number = 0;  // 1-based
  uint32_t read_count = 0;
  uint32_t write_count = 0;
  uint32_t tag = 0;
  uint64_t archive_id = 0;
  uint64_t volume_size = 0;
  std::u16string current_name;
  std::u16string next_name;  // in: the volume wanted; out: a path chosen instead
  std::u16string user_name;  // out: credentials for that path
  std::u16string password;
};

// A base of the volume readers and writers; without a request object the
// caller takes no part and nothing is asked.
class CallbackHolder {
 public:
  void SetVolumeRequest(VolumeRequest* request) { request_ = request; }
  VolumeRequest* GetVolumeRequest() const { return request_; }

 protected:
  CallbackHolder() = default;
  ~CallbackHolder() = default;

 private:
  VolumeRequest* request_ = nullptr;  // not owned
};

// "SPWD": credentials for a network path, sent to a folder as an IOCTL.
// Each text may be null.
inline constexpr uint32_t kSetPasswordCode = IoctlCode("SPWD");
struct CredentialsRecord : ioctl_request {
  const char16_t* user_name = nullptr;
  const char16_t* password = nullptr;
  const char16_t* path = nullptr;
};

// "FREE": the quota reserve (bytes a volume must leave free) for the volumes
// created from now on; 0 switches the reserve off.
inline constexpr uint32_t kFreeSpaceReserveCode = IoctlCode("FREE");
struct FreeSpaceReserveRequest : ioctl_request {
  int64_t reserve = 0;
};

// "SPLT": the volume size limit and write speed for later volumes; the
// writer also takes same_medium (non-zero: the next volume goes on the
// medium in use).
inline constexpr uint32_t kSplitCode = IoctlCode("SPLT");
struct SplitRequest : ioctl_request {
  uint32_t same_medium = 0;
  int64_t volume_size_limit = 0;
  int64_t write_speed = 0;
};

// No limit on a size.
inline constexpr int64_t kUnlimitedSize = 0x7fffffffffffffff;

// How an archive is written; CreateArchive takes it and the folder space
// keeps a copy.
struct ArchiveOptions {
  // 0: the medium in use is given up before the first volume.
  uint8_t first_volume_on_current_medium = 0;
  // Volume files are created through the folder's unbuffered interface.
  bool unbuffered = false;
  int64_t volume_size_limit = kUnlimitedSize;
  // 0 none, -1..-99 percent of full speed, above 0 bytes per second.
  int64_t write_speed = 0;
  // Bytes every write must leave free on the drive; 0 for none.
  int64_t quota_reserve = 0;
};

// The place where the volumes of an archive are created. Every operation
// that fails stores its error in the space (replacing the previous one);
// the caller takes it with TakeError. Used by one thread.
class ExtendedFileSpace : public virtual file_object {
 public:
  ~ExtendedFileSpace() override = default;

  // Prepares a fresh medium before its first volume.
  virtual void OpenSession() {}
  // Finishes the medium once the archive is done.
  virtual void CloseSession() {}
  // Gives the medium up before the caller is asked for another one.
  virtual void Eject() { ClearError(); }
  // Releases the medium when the writer goes.
  virtual void Dismount() = 0;
  // A new volume file expected to take size bytes and never more than limit;
  // owned by the caller until handed back through CloseFile. Null with the
  // error stored.
  virtual std::unique_ptr<o_file> Create(const char16_t* name, int64_t size, int64_t limit) = 0;
  // Takes back (and destroys) a file from Create; true when the volume ended
  // at the configured volume size.
  virtual bool CloseFile(std::unique_ptr<o_file> file) = 0;
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* from, const char16_t* to) = 0;
  // Volumes grow in whole blocks of this size.
  virtual uint32_t BlockSize() = 0;
  // The alignment of the chunks handed to a volume file.
  virtual uint32_t WriteAlignment() { return 1; }
  virtual bool SupportsPadding() { return false; }
  virtual uint32_t PaddingSize() { return 0; }
  // Bytes to add behind a last volume of that length.
  virtual uint64_t TailPadding(uint64_t /*length*/) { return 0; }
  // Whether a single volume is renamed to the plain name before it is closed
  // (the final flush asks with final true).
  virtual bool RenameWhileOpen(bool /*final*/) { return false; }
  // Whether a single volume keeps its numbered name after it is closed.
  virtual bool KeepNumberedName() { return false; }
  virtual void FormatDisk() { ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported)); }
  // The largest volume that may be created now; ask false answers unlimited
  // without looking at the medium.
  virtual int64_t MaxFileSize(const char16_t* /*name*/, bool /*ask*/) { return kUnlimitedSize; }
  // False lets the writer close the volume and go on after a failed write.
  virtual bool StopOnWriteError() { return true; }
  virtual void SetCredentials(const CredentialsRecord& /*record*/) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }
  // Makes the folder holding path the current one; path is left at its file
  // name.
  virtual void OpenDirOfFile(const char16_t*& /*path*/) { ClearError(); }
  // The current folder's path, ending in a separator.
  virtual std::u16string GetPath() { return std::u16string(); }
  // Moves the write position of a created file (leaving a hole).
  virtual void SeekFile(o_file* /*file*/, uint64_t /*position*/) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }
  // Sets the size of a created file.
  virtual void TruncateFile(o_file* /*file*/, uint64_t /*size*/) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }

 protected:
  // Hands the credentials to location as "SPWD" and keeps its answer; nothing
  // without a location.
  void SendCredentials(file_object* location, const CredentialsRecord& record) {
    if (!location) return;
    CredentialsRecord copy = record;
    copy.code = kSetPasswordCode;
    location->IOCTL(copy);
    ReplaceError(location->TakeError());
  }
};

}  // namespace backupmedia
