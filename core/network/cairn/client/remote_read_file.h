// A file on the storage service opened for reading: a shared engine that
// sends ReadFile requests and reads their download streams (one per read,
// or one kept across sequential reads inside an announced window), and the
// front that callers hold, with its position and sticky error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/include/file/file.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/file_locks.h"
#include "core/network/cairn/client/lock_journal.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/sampled_stream.h"
#include "core/network/cairn/client/settings.h"

namespace Cairn::File {

// IOCTL records of the remote files (the code first, as every record).
struct PreadIoctl : ioctl_request {  // "PRED"
  pread_file* file = nullptr;        // out
};
struct AllocInfoIoctl : ioctl_request {  // "ALCI"
  int64_t offset = 0;                    // in; out: end of the answered range
  uint64_t blockSize = 0;                // out
  uint64_t fragmentSize = 0;             // out
  std::vector<uint64_t> values;          // out
};
struct ServerLockIoctl : ioctl_request {  // "3LCK"
  int32_t command = 0;  // 0 unlock, 1 shared; append files: 2 normal, 3 exclusive
};
// The caller's receiver of an asynchronous read; it must stay alive until
// Done has been called.
class AsyncReadReceiver {
 public:
  virtual void Data(uint64_t offset, const void* buffer, uint64_t count) = 0;
  virtual void Done(const Common::Error& error) = 0;
  virtual ~AsyncReadReceiver() = default;
};
struct AsyncReadIoctl : ioctl_request {  // "REAS"
  uint64_t offset = 0;
  uint64_t length = 0;
  AsyncReadReceiver* receiver = nullptr;
};
struct AdviseIoctl : ioctl_request {  // "ADVS"
  int64_t offset = 0;
  int64_t length = 0;
  int32_t kind = 0;  // 1: sequential read of the range ahead
};

inline constexpr uint32_t kIoctlPread = IoctlCode("PRED");
inline constexpr uint32_t kIoctlAllocInfo = IoctlCode("ALCI");
inline constexpr uint32_t kIoctlServerLock = IoctlCode("3LCK");
inline constexpr uint32_t kIoctlAsyncRead = IoctlCode("REAS");
inline constexpr uint32_t kIoctlAdvise = IoctlCode("ADVS");

// The identity, server lock and size of a remote file.
class FileBase : public LockableFile {
 public:
  // Asks the size at once; a file that may be missing (one being created)
  // is not asked and counts as empty.
  FileBase(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
           const Settings& settings, const std::string& name, const std::string& suffix, bool allowMissing);
  uint64_t GetSize();

 protected:
  void SetKnownSize(uint64_t size);
  void AddSize(uint64_t delta);
  void ForgetSize();
  Common::Error Execute(const std::shared_ptr<Request>& request) { return requestManager_->Execute(request); }

 private:
  std::mutex sizeLock_;
  uint64_t size_ = 0;
  bool sizeKnown_ = false;
};

class ReadOnlyFile : public virtual FileBase {
 public:
  ReadOnlyFile(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
               const Settings& settings, const std::string& name, const std::string& suffix, bool allowMissing);
  ~ReadOnlyFile() override = default;

  // count 0 means the end of the file. useWindow: only the front's own
  // sequential reads, which may use and keep the read-ahead stream. A
  // failure is thrown with count holding the bytes that arrived before it.
  virtual void Read(void* buffer, uint64_t offset, uint64_t length, uint64_t& count, bool useWindow);
  virtual void LockShared();
  virtual void Unlock();

  void Advise(uint64_t offset, uint64_t length);
  void GetAllocInfo(uint64_t offset, uint32_t& blockSize, uint32_t& fragmentSize, std::vector<uint32_t>& values);

 private:
  std::shared_ptr<SampledInputStream> Open(uint64_t offset, uint64_t size);
  std::shared_ptr<SampledInputStream> Take(uint64_t offset, uint64_t length, uint64_t& end);

  uint64_t windowStart_ = 0;
  uint64_t windowEnd_ = 0;
  std::shared_ptr<SampledInputStream> kept_;
};

// The front of a remote file: position, sticky error and the object-model
// slots of the read side. Instantiated for ri_file and rio_file.
template <class Interface>
class RemoteFileFront : public Interface, public pread_file {
 public:
  explicit RemoteFileFront(std::shared_ptr<ReadOnlyFile> engine) : engine_(std::move(engine)) {}

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void Rewind() override { Seek(0); }
  uint64_t Size() override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void Unlock(uint64_t offset, uint64_t length) override;
  Common::Error ReadAt(void* buffer, uint64_t offset, uint64_t length, uint64_t& count) override;
  void IOCTL(ioctl_request& request) override;

 protected:
  // Runs f and stores a thrown error; false when an error was stored before.
  template <class F>
  bool Guarded(F&& f) {
    if (this->HasError()) return false;
    try {
      f();
    } catch (const Common::Error& e) {
      this->StoreError(e);
    }
    return true;
  }

  std::shared_ptr<ReadOnlyFile> engine_;
  uint64_t position_ = 0;
};

using RIFile = RemoteFileFront<ri_file>;

}  // namespace Cairn::File
