// A file on the storage service opened for appending. Everything written
// since the service last confirmed the file's size stays in a buffer and
// goes out at once on an upload stream; a broken stream is reopened as an
// AppendFile, whose start offset tells how much the service really has, and
// the rest is sent again, committed at each aligned offset of the file. The
// stream is committed when the buffer is full, after a quiet period and on
// Flush. Holes and the swap of two files go through IOCTL records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/include/file/file.h"
#include "core/network/cairn/client/append_buffer.h"
#include "core/network/cairn/client/guarded_timer.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/cairn/client/remote_read_file.h"

namespace Cairn::File {

struct SparseIoctl : ioctl_request {  // "SDAT": a hole at [offset, offset + length)
  uint64_t offset = 0;
  uint64_t length = 0;
};
struct SwapIoctl : ioctl_request {  // "SFDT": swap contents with the other append file
  rio_file* other = nullptr;
};
struct SwapMessageIoctl : ioctl_request {  // "SFDM": between the two files of a swap
  rio_file* sender = nullptr;
  std::vector<uint8_t> blob;
  uint32_t phase = 0;
};

// "SBRK": answers the lowest offset a broken upload stream of the file may
// still write at; unset while no stream of the file broke. Such a stream's
// bytes can land at the service after the next stream's start offset was
// answered, so the file from there on must be read back before it is
// trusted.
struct BrokenStreamIoctl : ioctl_request {
  std::optional<uint64_t> from;
};

inline constexpr uint32_t kIoctlSparse = IoctlCode("SDAT");
inline constexpr uint32_t kIoctlBrokenStream = IoctlCode("SBRK");
inline constexpr uint32_t kIoctlSwap = IoctlCode("SFDT");
inline constexpr uint32_t kIoctlSwapMessage = IoctlCode("SFDM");
inline constexpr uint32_t kSwapPhaseAsk = 0x1234;
inline constexpr uint32_t kSwapPhaseIdentity = 0x1235;

// Files of the service end their upload samples on multiples of this.
inline constexpr uint64_t kAppendAlignment = 0x3C000;

// The size the buffer may reach before a commit: a limit of at least two
// alignment units ends the buffer on an aligned offset of the file; after a
// flush period without a commit the buffer ends at the next aligned offset.
uint64_t AppendBufferCap(uint64_t confirmed, uint64_t limit, uint64_t buffered, bool periodPassed);

class ReadAppendFile : public ReadOnlyFile {
 public:
  using SwapReply = std::function<void(uint32_t phase, const std::vector<uint8_t>& blob)>;

  ReadAppendFile(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
                 const Settings& settings, const std::string& name, const std::string& suffix, bool create);
  // Does not flush: unconfirmed data is dropped and an open stream is cut.
  ~ReadAppendFile() override;

  void Read(void* buffer, uint64_t offset, uint64_t length, uint64_t& count, bool useWindow) override;
  void Write(const void* data, uint64_t length, uint64_t& count);
  void Flush();
  // Flushes, then changes the server lock.
  void FlushAndLock(LockLevel level);

  void Sparse(uint64_t begin, uint64_t end);
  void Swap(uint32_t phase, const std::vector<uint8_t>& blob, const SwapReply& reply);

  // The flush timer's work.
  void PeriodicFlush(uint32_t generation);

  // See BrokenStreamIoctl.
  std::optional<uint64_t> BrokenFrom();

 private:
  bool TrySyncWithServer();
  // Opens a stream and sends the unconfirmed rest again, or its first piece
  // then commits; false when the stream broke.
  bool OpenAndResend();
  Common::Error UpdateOutputStatus(const Common::Error& error);
  // Makes what the stream carried confirmed: everything written so far, or
  // with carried set, only the first carried bytes of the buffer (all that
  // was sent on the stream).
  Common::Error CommitStream(std::optional<uint64_t> carried = std::nullopt);
  Common::Error FlushOnce() { return UpdateOutputStatus(CommitStream()); }
  Common::Error SendAndGrow(const void* data, uint64_t length);
  Common::Error SendToStream(const void* data, uint64_t length);
  Common::Error SendBuffered(uint64_t length);
  void ApplySparse();
  // Drops the stream after its failure.
  void DropBrokenStream();
  void FlushLocked();
  [[noreturn]] void FailOutput(Common::Error error);
  void ArmFlushTimer(uint32_t generation, int64_t delayMs);

  std::recursive_mutex lock_;
  std::vector<uint64_t> sparse_;
  bool createMode_;
  uint64_t confirmed_ = 0;
  AppendBuffer buffer_;
  uint32_t generation_ = 0;
  std::shared_ptr<SampledOutputStream> output_;
  int64_t lastSendMs_ = 0;
  int64_t lastCommitMs_ = 0;
  Common::Error outputError_;
  uint32_t retryCount_ = 0;
  std::optional<uint64_t> brokenFrom_;
  GuardedTimer timer_;
};

class RIOFile : public RemoteFileFront<rio_file> {
 public:
  explicit RIOFile(std::shared_ptr<ReadAppendFile> engine);

  using o_file::Write;
  void Write(const void* data, uint64_t length, uint64_t& count) override;
  void Flush() override;
  void Truncate(uint64_t size) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void IOCTL(ioctl_request& request) override;

 private:
  std::shared_ptr<ReadAppendFile> writer_;
};

// Reads a byte array as a stream; anything else is not supported.
class InputStreamFromBlob : public NetworkStream {
 public:
  explicit InputStreamFromBlob(const std::vector<uint8_t>& blob) : blob_(blob) {}
  void Cancel(const Common::Error& reason) override;
  void Shutdown() override;
  void SetTimeout(uint32_t milliseconds, const Common::Error& error) override;
  void Read(void* buffer, size_t length) override;
  void Write(const void* buffer, size_t length) override;
  size_t Left() const { return blob_.size() - position_; }

 private:
  const std::vector<uint8_t>& blob_;
  size_t position_ = 0;
};

}  // namespace Cairn::File
