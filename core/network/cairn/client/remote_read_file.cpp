/*
 * Reads remote files through an engine and a front. The engine turns sizes, reads, locks and
 * allocation queries into requests and throws on failure; the front keeps a position, calls the
 * engine and stores the error, which stops later sequential calls. Sequential reads go through a
 * window that can keep a stream open from one call to the next, while positioned and asynchronous
 * reads bypass it. The size is guarded by sizeLock_, but the window and the position have no lock
 * here, so sequential reads, seeks and advice on one file must not overlap.
 */
#include "core/network/cairn/client/remote_read_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <new>

#include "core/common/location.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/storage/common/task_manager.h"

namespace Cairn::File {

namespace Fes = FesClient;

namespace {

// Bytes left before the end of the 64-bit offset space.
uint64_t Clamp(uint64_t offset, uint64_t length) {
  // With the length cut this way, offset + length cannot wrap: 10 bytes before the limit, a length
  // of 100 becomes 10.
  return std::min(length, std::numeric_limits<uint64_t>::max() - offset);
}

constexpr uint64_t kAsyncReadBuffer = 0x200000;

}  // namespace

FileBase::FileBase(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
                   const Settings& settings, const std::string& name, const std::string& suffix, bool allowMissing)
    : LockableFile(std::move(requestManager), std::move(lockStorage), settings, name, suffix) {
  // A file that may be missing is one being created: it starts empty
  // whatever the service would answer, so it is not asked.
  if (allowMissing) {
    SetKnownSize(0);
    return;
  }
  GetSize();
}

// Answers from the cached size when there is one. The mutex is not held during the request, so
// other threads are not blocked by the network; two callers may then both ask, and the later
// answer is kept.
uint64_t FileBase::GetSize() {
  {
    std::lock_guard<std::mutex> g(sizeLock_);
    if (sizeKnown_) return size_;
  }
  GetLockId();
  uint64_t size = 0;
  Execute(Fes::MakeGetFileSizeRequest(name_, suffix_, [&size](const uint64_t& s) { size = s; })).ThrowIfFailed();
  std::lock_guard<std::mutex> g(sizeLock_);
  size_ = size;
  sizeKnown_ = true;
  return size_;
}

void FileBase::SetKnownSize(uint64_t size) {
  std::lock_guard<std::mutex> g(sizeLock_);
  size_ = size;
  sizeKnown_ = true;
}

// Matters only while the size is known. Otherwise the sum is overwritten by the next GetSize,
// which takes the service's answer.
void FileBase::AddSize(uint64_t delta) {
  std::lock_guard<std::mutex> g(sizeLock_);
  size_ += delta;
}

void FileBase::ForgetSize() {
  std::lock_guard<std::mutex> g(sizeLock_);
  sizeKnown_ = false;
}

ReadOnlyFile::ReadOnlyFile(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
                           const Settings& settings, const std::string& name, const std::string& suffix,
                           bool allowMissing)
    : FileBase(std::move(requestManager), std::move(lockStorage), settings, name, suffix, allowMissing) {}

std::shared_ptr<SampledInputStream> ReadOnlyFile::Open(uint64_t offset, uint64_t size) {
  std::shared_ptr<SampledInputStream> stream;
  const Common::Error e = Execute(Fes::MakeReadFileRequest(
      name_, suffix_, offset, size, [&stream](const std::shared_ptr<SampledInputStream>& s) { stream = s; },
      settings_.sampleTimeoutMs));
  // Reading past the end is not an error: the null stream makes Read return with a count of 0.
  // Success without a stream is an error, thrown below.
  if (e.Code() == kServerReadPastEnd) return nullptr;
  e.ThrowIfFailed();
  if (!stream) throw Common::MakeErrorA(LOCATION_HERE, kErrorEndOfStream, "Unexpected end of stream");
  return stream;
}

// Picks the stream for a sequential read and sets end to where that stream stops. After Advise(0,
// 1000), a Read of 100 bytes at 0 opens 0 to 1000 and leaves the window at 100 to 1000 with the
// stream kept; a Read at 100 then continues on it without a new request.
std::shared_ptr<SampledInputStream> ReadOnlyFile::Take(uint64_t offset, uint64_t length, uint64_t& end) {
  GetLockId();
  // Outside the window the advice no longer applies, so it is dropped and just the requested range
  // is opened.
  if (offset < windowStart_ || offset >= windowEnd_) {
    windowStart_ = windowEnd_ = 0;
    kept_.reset();
    end = offset + length;
    return Open(offset, length);
  }
  if (kept_ && offset == windowStart_) {
    end = windowEnd_;
    // The window is emptied before the stream is handed over. If the read then throws, no
    // half-used stream is left behind with a start that no longer matches it; Read sets the window
    // again on success.
    windowStart_ = windowEnd_ = 0;
    return std::move(kept_);
  }
  // Inside the window but with no stream at this offset, a new one is opened up to the window's
  // end, or further if the request itself reaches further.
  end = std::max(offset + length, windowEnd_);
  return Open(offset, end - offset);
}

// With useWindow false the window is neither read nor changed, which lets ReadAt and the detached
// reader run without disturbing sequential reads. A count below length is not an error.
void ReadOnlyFile::Read(void* buffer, uint64_t offset, uint64_t length, uint64_t& count, bool useWindow) {
  count = 0;
  length = Clamp(offset, length);
  if (length == 0) return;
  std::shared_ptr<SampledInputStream> stream;
  uint64_t end = offset + length;
  if (useWindow) {
    stream = Take(offset, length, end);
  } else {
    stream = Open(offset, length);
  }
  if (!stream) return;
  auto* p = static_cast<uint8_t*>(buffer);
  while (count < length) {
    size_t got = 0;
    try {
      stream->Read(p + count, length - count, got);
    } catch (...) {
      // What arrived before the failure is the caller's: count says so.
      count += got;
      throw;
    }
    // A read of 0 bytes means the stream has ended; without this check the loop would not finish.
    if (got == 0) break;
    count += got;
  }
  // Bytes are left in the stream, so it is kept for a read that starts exactly where this one
  // stopped. A fully read request without advice has offset + count equal to end and keeps
  // nothing.
  if (useWindow && offset + count < end) {
    windowStart_ = offset + count;
    windowEnd_ = end;
    kept_ = std::move(stream);
  }
}

void ReadOnlyFile::LockShared() {
  uint64_t id = 0;
  SetLockLevel(LOCK_SHARED, id);
}

void ReadOnlyFile::Unlock() {
  if (GetLockId() == 0) throw Common::MakeErrorA(LOCATION_HERE, file_error::kLock, "Failed to lock the file.");
  uint64_t id = 0;
  SetLockLevel(LOCK_NONE, id);
}

// Sends nothing; the next sequential Read inside the range opens the stream. The kept stream has
// to go because it was opened for the old window and might end elsewhere.
void ReadOnlyFile::Advise(uint64_t offset, uint64_t length) {
  windowStart_ = offset;
  windowEnd_ = offset + Clamp(offset, length);
  kept_.reset();
}

void ReadOnlyFile::GetAllocInfo(uint64_t offset, uint32_t& blockSize, uint32_t& fragmentSize,
                                std::vector<uint32_t>& values) {
  Fes::GetAllocationInfoRequest::GetAllocationInfoReply reply;
  Execute(Fes::MakeGetAllocationInfoRequest(
              name_, suffix_, offset,
              [&reply](const Fes::GetAllocationInfoRequest::GetAllocationInfoReply& r) { reply = r; }))
      .ThrowIfFailed();
  // Besides marking a missing answer, this protects the caller in IOCTL, which divides by the
  // fragment size.
  if (reply.fragment_size == 0 || reply.blockSize == 0)
    throw Common::MakeErrorA(LOCATION_HERE, file_error::kNotSupported, "The operation is not supported.");
  blockSize = reply.blockSize;
  fragmentSize = reply.fragment_size;
  values = std::move(reply.allocInfo);
}

template <class Interface>
void RemoteFileFront<Interface>::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (this->HasError()) return;
  try {
    engine_->Read(buffer, position_, length, count, true);
  } catch (const Common::Error& e) {
    // The bytes that came before the failure are counted, so the position still matches what the
    // buffer received.
    position_ += count;
    this->StoreError(e);
    return;
  }
  position_ += count;
}

template <class Interface>
void RemoteFileFront<Interface>::LockShared(uint64_t, uint64_t, bool) {
  if (this->HasError()) return;
  this->StoreError(Common::MakeErrorA(LOCATION_HERE, file_error::kNotSupported, "The operation is not supported."));
}

template <class Interface>
void RemoteFileFront<Interface>::Unlock(uint64_t, uint64_t) {
  if (this->HasError()) return;
  this->StoreError(Common::MakeErrorA(LOCATION_HERE, file_error::kNotSupported, "The operation is not supported."));
}

template <class Interface>
uint64_t RemoteFileFront<Interface>::Size() {
  uint64_t size = 0;
  Guarded([&] { size = engine_->GetSize(); });
  return size;
}

template <class Interface>
uint64_t RemoteFileFront<Interface>::Seek(uint64_t position) {
  if (this->HasError()) return 0;
  return position_ = position;
}

template <class Interface>
uint64_t RemoteFileFront<Interface>::SeekRel(int64_t delta) {
  if (this->HasError()) return 0;
  // Unsigned arithmetic makes negative steps work: from 100, a delta of -30 gives 70.
  return position_ += static_cast<uint64_t>(delta);
}

template <class Interface>
uint64_t RemoteFileFront<Interface>::SeekEnd(int64_t delta) {
  if (this->HasError()) return 0;
  const uint64_t size = Size();
  // Size gives 0 when it fails, so the error is tested again before the position is derived from
  // it.
  if (this->HasError()) return 0;
  return position_ = size + static_cast<uint64_t>(delta);
}

template <class Interface>
Common::Error RemoteFileFront<Interface>::ReadAt(void* buffer, uint64_t offset, uint64_t length, uint64_t& count) {
  count = 0;
  try {
    // The error is returned and not stored, and position_ stays as it was, so a failed positioned
    // read does not stop the sequential ones.
    engine_->Read(buffer, offset, length, count, false);
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

template <class Interface>
void RemoteFileFront<Interface>::IOCTL(ioctl_request& request) {
  if (this->HasError()) return;
  switch (request.code) {
    case kIoctlPread:
      // The caller receives this very object, not a copy, and may use it only as long as the file
      // lives.
      static_cast<PreadIoctl&>(request).file = this;
      return;
    case kIoctlAllocInfo: {
      auto& r = static_cast<AllocInfoIoctl&>(request);
      if (r.offset < 0) {
        this->StoreError(Common::MakeErrorA(LOCATION_HERE, file_error::kInvalidUsage, "Invalid usage."));
        return;
      }
      Guarded([&] {
        uint32_t block = 0, fragment = 0;
        std::vector<uint32_t> values;
        const auto offset = static_cast<uint64_t>(r.offset);
        engine_->GetAllocInfo(offset, block, fragment, values);
        r.blockSize = block;
        r.fragmentSize = fragment;
        r.values.assign(values.begin(), values.end());
        // Moves on by one fragment per value, from the start of the fragment holding the offset,
        // so the next query can continue there. Offset 10000 with fragments of 4096 and 3 values
        // starts at 8192 and becomes 20480.
        r.offset = static_cast<int64_t>(offset - offset % fragment + uint64_t{fragment} * values.size());
      });
      return;
    }
    case kIoctlServerLock: {
      const int32_t command = static_cast<ServerLockIoctl&>(request).command;
      if (command == 0) {
        Guarded([&] { engine_->Unlock(); });
      } else if (command == 1) {
        Guarded([&] { engine_->LockShared(); });
      } else {
        this->StoreError(Common::MakeErrorA(LOCATION_HERE, file_error::kInvalidUsage, "Invalid usage."));
      }
      return;
    }
    case kIoctlAsyncRead: {
      auto& r = static_cast<AsyncReadIoctl&>(request);
      // The thread holds its own reference, so the engine outlives this front if the file is
      // closed during the read. The receiver is a plain pointer and must stay alive until Done.
      std::shared_ptr<ReadOnlyFile> engine = engine_;
      AsyncReadReceiver* receiver = r.receiver;
      if (!receiver) {
        this->StoreError(Common::MakeErrorA(LOCATION_HERE, file_error::kInvalidUsage, "Invalid usage."));
        return;
      }
      try {
        Network::Storage::RunOnDetachedThread([engine, offset = r.offset, length = r.length, receiver]() mutable {
          // Done is called once on every path: the receiver waits for it.
          Common::Error result;
          try {
            // One buffer of at most 2 MiB is reused for each piece, so the receiver must be
            // finished with the bytes when Data returns. A 5 MiB read arrives as 2, 2 and 1 MiB if
            // each piece is filled.
            std::vector<uint8_t> buffer(std::min(length, kAsyncReadBuffer));
            while (length != 0) {
              uint64_t count = 0;
              engine->Read(buffer.data(), offset, std::min<uint64_t>(buffer.size(), length), count, false);
              // The end of the file ends the loop without an error; the receiver sees a short read
              // only from the bytes it was given.
              if (count == 0) break;
              receiver->Data(offset, buffer.data(), count);
              offset += count;
              length -= count;
            }
          } catch (const Common::Error& e) {
            result = e;
          } catch (const std::bad_alloc&) {
            result = file_error::Make(LOCATION_HERE, file_error::kNoMemory);
          } catch (...) {
            result = file_error::Make(LOCATION_HERE, file_error::kRead);
          }
          // The engine reference and OpenSSL's per-thread state are released before Done, because
          // the receiver may start tearing things down as soon as it is called.
          engine.reset();
          OPENSSL_thread_stop();
          receiver->Done(result);
        });
      } catch (const Common::Error& e) {
        // No thread: the receiver hears of it here, and the file keeps it.
        this->StoreError(e);
        // Done runs on the calling thread here, before IOCTL returns, so a receiver must not need
        // a lock its caller already holds.
        receiver->Done(e);
      } catch (...) {
        const Common::Error e = file_error::Make(LOCATION_HERE, file_error::kNoMemory);
        this->StoreError(e);
        receiver->Done(e);
      }
      return;
    }
    case kIoctlAdvise: {
      const auto& r = static_cast<AdviseIoctl&>(request);
      // Advice is only a hint: other kinds and unusable ranges are ignored without storing an
      // error.
      if (r.offset >= 0 && r.length > 0 && r.kind == 1)
        engine_->Advise(static_cast<uint64_t>(r.offset), static_cast<uint64_t>(r.length));
      return;
    }
    default:
      file_object::IOCTL(request);
  }
}

// The member templates are defined in this source file, so both fronts are instantiated here for
// other sources to link against. A further Interface needs its own line.
template class RemoteFileFront<ri_file>;
template class RemoteFileFront<rio_file>;

}  // namespace Cairn::File
