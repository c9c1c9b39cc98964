// How the volume layer asks its caller for a volume: the request record the
// caller answers, and the holder through which readers and writers reach it.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/include/file/file.h"

namespace backupmedia {

// The request a volume reader or writer hands its caller, who fills in the
// answer inside Ask.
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

}  // namespace backupmedia
