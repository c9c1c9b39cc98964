// The file side of the object model: every file, stream and folder entry of
// the program is reached through these interfaces. Nothing here throws: each
// object keeps its own Common::Error and the caller takes it after the call.
#pragma once

#include <cstdint>
#include <utility>

#include "core/common/error.h"
#include "core/common/location.h"

// The record an IOCTL request travels in. Concrete requests derive from it,
// so their own fields follow the four-letter code.
struct ioctl_request {
  uint32_t code;
};

// "SPWD" -> 0x44575053: the first letter in the lowest byte.
constexpr uint32_t IoctlCode(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[3])) << 24;
}

// Error codes of the file layer (module 4) and their fixed texts.
namespace file_error {

inline constexpr int32_t kRead = 0x40001;
inline constexpr int32_t kEndOfFile = 0x40002;
inline constexpr int32_t kWrite = 0x40003;
inline constexpr int32_t kDiskFull = 0x40004;
inline constexpr int32_t kSeek = 0x40005;
inline constexpr int32_t kNoMemory = 0x40006;
inline constexpr int32_t kOpen = 0x40007;
inline constexpr int32_t kDelete = 0x40008;
inline constexpr int32_t kRename = 0x40009;
inline constexpr int32_t kCreate = 0x4000A;
inline constexpr int32_t kNotReady = 0x4000B;
inline constexpr int32_t kReadOnly = 0x4000C;
inline constexpr int32_t kCorrupted = 0x4000D;
inline constexpr int32_t kNotSupported = 0x4000E;
inline constexpr int32_t kCanceled = 0x4000F;
inline constexpr int32_t kDeviceBusy = 0x40010;
inline constexpr int32_t kNotFound = 0x40011;
inline constexpr int32_t kNotLastVolume = 0x40012;
inline constexpr int32_t kAlreadyExists = 0x40013;
inline constexpr int32_t kAccessDenied = 0x40014;
inline constexpr int32_t kNetworkDisconnected = 0x40015;
inline constexpr int32_t kLock = 0x40017;
inline constexpr int32_t kBackupStep = 0x40019;  // carries no text
inline constexpr int32_t kRecovering = 0x4001A;
inline constexpr int32_t kQuota = 0x4001D;
inline constexpr int32_t kInvalidUsage = 0x4001F;
inline constexpr int32_t kSecurityOpenForWrite = 0x40023;
inline constexpr int32_t kAlternateStream = 0x40024;
inline constexpr int32_t kInvalidHandle = 0x40025;
inline constexpr int32_t kFileChanged = 0x40026;

// The fixed text of a module-4 code; null for codes without one.
const char16_t* Text(int32_t code);
// A new error of that code carrying its fixed text (none when it has none).
Common::Error Make(Common::ErrorLocation location, int32_t code);
// The same with the error that led to it as its reason.
inline Common::Error Make(Common::ErrorLocation location, int32_t code, const Common::Error& reason) {
  Common::Error error = Make(location, code);
  error.SetReason(reason);
  return error;
}

// What the file layer was doing when a system call failed. The failure's
// record keeps it, so a caller tests what failed, never the call's name.
enum class Operation : uint32_t {
  kOther = 0,
  kOpenFile,     // opening an existing file
  kCreateFile,   // creating a file (anew or over one)
  kRenameEntry,  // renaming an entry of a folder
  kRemoveFile,   // removing a file
};

// The record nearest the head of error's chain that tells a failure of
// operation; the empty error when none does.
Common::Error FindFailedOperation(const Common::Error& error, Operation operation);

}  // namespace file_error

// The virtual base of every file, directory and iterator: holds the one
// stored error of the object.
class file_object {
 public:
  file_object() = default;
  virtual ~file_object();

  // Requests the object does not know answer 0x4000E; a file that already
  // holds an error is left as it is.
  virtual void IOCTL(ioctl_request& request);

  // Hands the stored error out and leaves the object without one.
  Common::Error TakeError() {
    Common::Error taken = std::move(error_);
    error_ = Common::Error();
    return taken;
  }
  // Whether an error is set: a non-empty handle whose head code is not 0.
  bool HasError() const { return error_.Failed(); }
  // The stored error, left in place.
  const Common::Error& PeekError() const { return error_; }

 protected:
  // Files and iterators: the first error stays until it is taken.
  void StoreError(const Common::Error& error) {
    if (!HasError()) error_ = error;
  }
  // Directories (and delegates taking an inner error): the outcome replaces.
  void ReplaceError(Common::Error error) { error_ = std::move(error); }
  void ClearError() { error_ = Common::Error(); }

 private:
  Common::Error error_;
};

// Sequential input.
class i_file : public virtual file_object {
 public:
  // Reads up to length bytes; count 0 at the end of the data.
  virtual void Read(void* buffer, uint64_t length, uint64_t& count) = 0;

  // Reads exactly length bytes; a short read without an error of the
  // object's own becomes 0x40002.
  void Read(void* buffer, uint64_t length) {
    uint64_t count = 0;
    Read(buffer, length, count);
    if (!HasError() && count != length) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
  }
};

// Sequential output.
class o_file : public virtual file_object {
 public:
  virtual void Write(const void* buffer, uint64_t length, uint64_t& count) = 0;
  virtual void Flush() {}

  // Writes exactly length bytes; a short write without an error of the
  // object's own becomes 0x40004.
  void Write(const void* buffer, uint64_t length) {
    uint64_t count = 0;
    Write(buffer, length, count);
    if (!HasError() && count != length) StoreError(file_error::Make(LOCATION_HERE, file_error::kDiskFull));
  }
};

class sized_file : public virtual file_object {
 public:
  virtual void Rewind() = 0;
  virtual uint64_t Size() = 0;
};

// Random access; one position and one size however the object is reached.
class raccess_file : public virtual sized_file {
 public:
  virtual uint64_t Seek(uint64_t position) = 0;
  // SeekRel(0) tells the position.
  virtual uint64_t SeekRel(int64_t delta) = 0;
  // SeekEnd(0) gives the size.
  virtual uint64_t SeekEnd(int64_t delta) = 0;
  virtual void Unlock(uint64_t /*offset*/, uint64_t /*length*/) {
    if (HasError()) return;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }

  void Rewind() override { Seek(0); }
  uint64_t Size() override {
    const uint64_t position = SeekRel(0);
    const uint64_t size = SeekEnd(0);
    Seek(position);
    return size;
  }
};

class si_file : public i_file, public virtual sized_file {};

class ri_file : public si_file, public virtual raccess_file {
 public:
  // Without wait it fails at once when the range is held.
  virtual void LockShared(uint64_t /*offset*/, uint64_t /*length*/, bool /*wait*/) {
    if (HasError()) return;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  virtual void Truncate(uint64_t size) = 0;
  virtual void LockExclusive(uint64_t /*offset*/, uint64_t /*length*/, bool /*wait*/) {
    if (HasError()) return;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }
};

class rio_file : public ri_file, public ro_file {};

// Names one directory entry independently of any open object.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  // A new identifier of the same entry, owned by the caller.
  virtual file_identifier* Clone() const = 0;
};

// Reading at a given place without touching the position or a stored error.
class pread_file {
 public:
  virtual ~pread_file() = default;
  virtual Common::Error ReadAt(void* buffer, uint64_t offset, uint64_t length, uint64_t& count) = 0;
};
