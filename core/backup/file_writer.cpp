/*
 * Creates volume files in a folder and wraps each in a chain of o_file layers that limit what can
 * be written. Create works out how large the volume may become, opens the raw file, then stacks
 * the speed limit, a SizeLimitator and, when a reserve is set, a FreeSpaceChecker; a write passes
 * through them from the outside in. The wrapper also keeps borrowed pointers to the newest file
 * and its raw end, which SeekFile and TruncateFile need until CloseFile. Limits set through
 * SetLimits or IOCTL apply to files created afterwards.
 */
#include "core/backup/file_writer.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <utility>

#include "core/backup/speed_limit.h"
#include "core/common/text.h"
#include "core/file/windows/win32_dir.h"

namespace backupmedia {
namespace {

Common::Error FileError(Common::ErrorLocation location, int32_t code) { return file_error::Make(location, code); }

// Free bytes the drive may give; "SDAT" with an empty range only makes the
// file sparse.
constexpr int64_t kReserveSlack = 0x80000;

// 5000 at 4096 gives 8192; alignment 0 counts as 1. Where rounding up would overflow, the result
// is the largest multiple that fits instead. The value must not be negative.
int64_t RoundUp(int64_t value, uint32_t alignment) {
  const int64_t a = alignment ? alignment : 1;
  const int64_t rest = value % a;
  if (rest == 0) return value;
  if (value > kUnlimitedSize - (a - rest)) return kUnlimitedSize - kUnlimitedSize % a;
  return value + (a - rest);
}

// 10000 at 4096 gives 8192.
int64_t RoundDown(int64_t value, uint32_t alignment) {
  const int64_t a = alignment ? alignment : 1;
  return value - value % a;
}

}  // namespace

// ---------------------------------------------------------------------------
// SizeLimitator

SizeLimitator::SizeLimitator(std::unique_ptr<o_file> inner, int64_t remaining, bool from_volume_size)
    : FileProxy(std::move(inner)), remaining_(remaining), from_volume_size_(from_volume_size) {}

void SizeLimitator::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError() || !Inner()) return;
  // A write beyond the limit is cut short, not failed: with 10 bytes left, a write of 16 reports
  // 10, and the next reports 0 without an error. The caller has to look at count.
  const uint64_t n = std::min<uint64_t>(length, remaining_ > 0 ? static_cast<uint64_t>(remaining_) : 0);
  if (n == 0) return;
  Inner()->Write(buffer, n, count);
  TakeInnerError();
  // Capped at n, so an inner file that reports more than it was given cannot push remaining_ below
  // zero.
  remaining_ -= static_cast<int64_t>(std::min<uint64_t>(count, n));
}

// ---------------------------------------------------------------------------
// FreeSpaceChecker

FreeSpaceChecker::FreeSpaceChecker(std::unique_ptr<o_file> inner, int64_t reserve, i_dir* folder)
    : FileProxy(std::move(inner)), reserve_(reserve), folder_(folder) {
  // Checking with 0 bytes makes the file fail at birth when the drive is already below the
  // reserve; Create looks for that error. folder_ is borrowed and must outlive this object.
  CheckFreeSpace(0);
}

void FreeSpaceChecker::CheckFreeSpace(uint64_t bytes) {
  if (!folder_ || HasError()) return;
  uint64_t total = 0, free_bytes = 0, available = 0;
  folder_->GetDriveSize(&total, &free_bytes, &available);
  // When the drive cannot tell its size, the write goes ahead unchecked.
  if (folder_->TakeError().Failed()) return;
  const uint64_t reserve = reserve_ > 0 ? static_cast<uint64_t>(reserve_) : 0;
  // The first test keeps the unsigned subtraction from wrapping. With 1000 bytes free and a
  // reserve of 800, a write of 300 would leave 700 and is refused.
  if (free_bytes < bytes || free_bytes - bytes < reserve) StoreError(FileError(LOCATION_HERE, file_error::kQuota));
}

void FreeSpaceChecker::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  // The check must come first: it reports through the stored error, which the next line tests.
  CheckFreeSpace(length);
  if (HasError() || !Inner()) return;
  Inner()->Write(buffer, length, count);
  TakeInnerError();
}

void FreeSpaceChecker::IOCTL(ioctl_request& request) {
  // Handled here and not passed down; the new reserve counts from the next write.
  if (request.code == kFreeSpaceReserveCode) {
    reserve_ = static_cast<FreeSpaceReserveRequest&>(request).reserve;
    return;
  }
  FileProxy::IOCTL(request);
}

// ---------------------------------------------------------------------------
// FileSpaceWrapper

FileSpaceWrapper::FileSpaceWrapper(std::unique_ptr<rio_dir> location, bool unbuffered)
    : location_(std::move(location)), unbuffered_(unbuffered) {
  if (!location_) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kInvalidUsage));
    return;
  }
  // OpenDirOfFile takes the pointer by reference, so it needs a variable. The empty name selects
  // the location's own folder, so current_ is normally set before the first Create.
  const char16_t* own = u"";
  OpenDirOfFile(own);
}

FileSpaceWrapper::~FileSpaceWrapper() = default;

void FileSpaceWrapper::OpenDirOfFile(const char16_t*& path) {
  if (!location_) return;
  std::unique_ptr<rio_dir> folder(location_->OpenDirOfFile(path));
  ReplaceError(location_->TakeError());
  if (!folder) {
    if (!HasError()) ReplaceError(FileError(LOCATION_HERE, file_error::kNotFound));
    return;
  }
  const char16_t* found = folder->GetPath();
  const std::u16string folder_path = found ? found : u"";
  // For the same path the new object is dropped and the old one stays, so a FreeSpaceChecker that
  // borrows current_ and the nocache_ pointer remain valid.
  if (current_ && current_path_ == folder_path) return;
  current_ = std::move(folder);
  current_path_ = folder_path;
  // Reset before the early returns below, so no unbuffered access or sector size of the previous
  // folder survives.
  nocache_ = nullptr;
  alignment_ = 1;
  if (!unbuffered_) return;
  win32_nocache_request request{};
  request.code = IoctlCode("NCDR");
  current_->IOCTL(request);
  // Lack of unbuffered access is no error: files are then opened through the folder with alignment
  // 1.
  if (current_->TakeError().Failed() || !request.dir) return;
  const uint32_t sector = request.dir->GetSectorSize();
  if (sector == 0) return;
  // Set together with the alignment, and only once the sector size is known to be nonzero.
  nocache_ = request.dir;
  alignment_ = sector;
}

void FileSpaceWrapper::Dismount() {
  if (!current_) return;
  ioctl_request request{IoctlCode("DMNT")};
  current_->IOCTL(request);
  (void)current_->TakeError();
}

int64_t FileSpaceWrapper::FreeSpace(const char16_t*, int64_t, int64_t) {
  ClearError();
  // No measurement is made here; FileSpaceWrapperWithReserve overrides this with the drive's real
  // figure.
  return kUnlimitedSize;
}

uint32_t FileSpaceWrapper::VolumeUnit() {
  // Volumes grow in whole blocks and are written at the alignment: their
  // sizes are multiples of both (of the block alone past 32 bits).
  const uint32_t block = std::max<uint32_t>(BlockSize(), 1);
  // Sectors of 4096 and blocks of 10240 give 20480. The 64-bit operands hold the least common
  // multiple of two 32-bit values without overflow.
  const uint64_t unit = std::lcm(uint64_t{std::max<uint32_t>(alignment_, 1)}, uint64_t{block});
  return unit <= UINT32_MAX ? static_cast<uint32_t>(unit) : block;
}

int64_t FileSpaceWrapper::MaxFileSize(const char16_t* name, bool ask) {
  // Without ask the drive is not queried at all. Further down, 0 together with a stored error
  // means that the query failed.
  if (!ask) return kUnlimitedSize;
  const int64_t free_space = FreeSpace(name, 0, kUnlimitedSize);
  if (HasError()) return 0;
  if (free_space == kUnlimitedSize) return kUnlimitedSize;
  return RoundDown(std::min(volume_size_limit_, free_space), VolumeUnit());
}

std::unique_ptr<o_file> FileSpaceWrapper::Create(const char16_t* name, int64_t size, int64_t limit) {
  ClearError();
  if (!current_) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNotFound));
    return nullptr;
  }
  // A limit between two blocks ends a volume at the last whole block.
  const uint32_t a = VolumeUnit();
  // e is the least space the volume must offer. For size 5000 and a unit of 4096 it is 8192, so a
  // limit of 8000 is refused even though it exceeds the size.
  const int64_t e = RoundUp(std::max<int64_t>(size, 0), a);
  if (limit < e) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kCreate));
    return nullptr;
  }
  // The limit is compared after rounding down: 10000 counts as 8192 and cannot hold a volume that
  // needs 12288.
  if (RoundDown(volume_size_limit_, a) < e) {
    // A volume never grows past the volume size limit.
    Common::Error error = FileError(LOCATION_HERE, file_error::kCreate);
    error.SetReason(Common::MakeErrorW(
        LOCATION_HERE, file_error::kInvalidUsage,
        u"The volume size limit of " + Common::Utf8StringToWide(std::to_string(volume_size_limit_)) +
            u" bytes cannot hold the " + Common::Utf8StringToWide(std::to_string(e)) + u" bytes a volume needs."));
    ReplaceError(error);
    return nullptr;
  }
  int64_t f = FreeSpace(name, size, limit);
  if (HasError()) return nullptr;
  // Only whole units of the free space count, since a partial one could not be filled.
  f = RoundDown(f, a);
  if (f < e) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kDiskFull));
    return nullptr;
  }

  ro_file* raw = nullptr;
  if (nocache_) {
    raw = nocache_->OpenNoCache(name, 0, false);
    ReplaceError(nocache_->TakeError());
  } else {
    raw = current_->CreateO(name, false, nullptr);
    ReplaceError(current_->TakeError());
  }
  if (!raw) {
    if (!HasError()) ReplaceError(FileError(LOCATION_HERE, file_error::kCreate));
    return nullptr;
  }
  // A non-null file counts as opened, so whatever error came with it is dropped from the wrapper
  // here.
  ClearError();

  // Ownership moves into the chain. raw remains as a borrowed pointer to its lowest end, valid
  // while the chain lives.
  std::unique_ptr<o_file> chain = WrapWithSpeedLimit(std::unique_ptr<o_file>(raw), write_speed_, alignment_);
  if (!chain) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNoMemory));
    current_->Remove(name);
    (void)current_->TakeError();
    return nullptr;
  }
  const int64_t cap = RoundDown(volume_size_limit_, a);
  // The smaller bound wins, and the flag records which one it was. A cap of 8192 against 20480
  // free gives a limiter of 8192 marked as coming from the volume size; when both are equal, the
  // free space is named.
  if (cap < f)
    chain.reset(new (std::nothrow) SizeLimitator(std::move(chain), cap, true));
  else
    chain.reset(new (std::nothrow) SizeLimitator(std::move(chain), f, false));
  if (chain && quota_reserve_ != 0)
    chain.reset(new (std::nothrow) FreeSpaceChecker(std::move(chain), quota_reserve_, current_.get()));
  // Catches a failed allocation of either layer: reset(nullptr) has already closed the file below,
  // so only the empty file on disk is left to remove.
  if (!chain) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNoMemory));
    current_->Remove(name);
    (void)current_->TakeError();
    return nullptr;
  }
  if (chain->HasError()) {
    // The error is taken before the chain that holds it is destroyed. The file is closed before
    // Remove, since Windows may refuse to delete an open one, and the error is stored last so the
    // cleanup cannot overwrite it.
    Common::Error error = chain->TakeError();
    chain.reset();
    current_->Remove(name);
    (void)current_->TakeError();
    ReplaceError(error);
    return nullptr;
  }
  // Set only on full success, so a failed Create leaves the pointers of an earlier file as they
  // were.
  raw_ = raw;
  last_created_ = chain.get();
  last_sparse_ = nullptr;
  return chain;
}

bool FileSpaceWrapper::CloseFile(std::unique_ptr<o_file> file) {
  ClearError();
  if (!file) return false;
  // The limiter is part of the file, so its state is read before file.reset() destroys it.
  const auto* limiter = dynamic_cast<const SizeLimitator*>(file.get());
  const bool at_volume_size = limiter && limiter->FromVolumeSize() && limiter->Remaining() == 0;
  // These pointers refer into the chain about to be destroyed; once cleared, SeekFile and
  // TruncateFile refuse the old file. Closing an older file leaves them alone.
  if (file.get() == last_created_) {
    raw_ = nullptr;
    last_created_ = nullptr;
    last_sparse_ = nullptr;
  }
  file.reset();
  return at_volume_size;
}

void FileSpaceWrapper::Remove(const char16_t* name) {
  if (!current_) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNotFound));
    return;
  }
  current_->Remove(name);
  ReplaceError(current_->TakeError());
}

void FileSpaceWrapper::Rename(const char16_t* from, const char16_t* to) {
  if (!current_) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNotFound));
    return;
  }
  current_->Rename(from, to);
  ReplaceError(current_->TakeError());
}

// Credentials go to the location from which folders are opened, not to the current folder.
void FileSpaceWrapper::SetCredentials(const CredentialsRecord& record) { SendCredentials(location_.get(), record); }

void FileSpaceWrapper::IOCTL(ioctl_request& request) {
  // The code alone tells which structure the request really is, so the casts rely on the sender
  // pairing them correctly. The three settings are handled here and work without a current folder;
  // other codes need one and return its error.
  switch (request.code) {
    case kSetPasswordCode:
      SetCredentials(static_cast<const CredentialsRecord&>(request));
      return;
    case kFreeSpaceReserveCode:
      quota_reserve_ = static_cast<const FreeSpaceReserveRequest&>(request).reserve;
      ClearError();
      return;
    case kSplitCode: {
      // Files that are already open keep the limits they were built with.
      const auto& split = static_cast<const SplitRequest&>(request);
      volume_size_limit_ = split.volume_size_limit;
      write_speed_ = split.write_speed;
      ClearError();
      return;
    }
    default:
      if (!current_) {
        ReplaceError(FileError(LOCATION_HERE, file_error::kNotSupported));
        return;
      }
      current_->IOCTL(request);
      ReplaceError(current_->TakeError());
  }
}

// ---------------------------------------------------------------------------
// RoFileSpaceWrapper

void RoFileSpaceWrapper::SeekFile(o_file* file, uint64_t position) {
  ClearError();
  // Only the newest file that is still open can be positioned, because raw_ belongs to that one.
  if (!file || file != last_created_ || !raw_ || position > static_cast<uint64_t>(kUnlimitedSize)) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  // Asked once per file. A file system without sparse files is accepted and also remembered, while
  // another error stops before the seek.
  if (last_sparse_ != file) {
    win32_zero_data_request sparse{};
    sparse.code = IoctlCode("SDAT");
    raw_->IOCTL(sparse);
    Common::Error error = raw_->TakeError();
    if (error.Failed() && error.Code() != file_error::kNotSupported) {
      ReplaceError(error);
      return;
    }
    last_sparse_ = file;
  }
  // Goes straight to the raw file, so the size limiter's remaining count does not change.
  raw_->Seek(position);
  ReplaceError(raw_->TakeError());
}

void RoFileSpaceWrapper::TruncateFile(o_file* file, uint64_t size) {
  ClearError();
  if (!file || file != last_created_ || !raw_ || size > static_cast<uint64_t>(kUnlimitedSize)) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  // Bypasses the chain as well: bytes cut off are not credited back to the limiter.
  raw_->Truncate(size);
  ReplaceError(raw_->TakeError());
}

// ---------------------------------------------------------------------------
// FileSpaceWrapperWithReserve

int64_t FileSpaceWrapperWithReserve::FreeSpace(const char16_t*, int64_t, int64_t) {
  ClearError();
  rio_dir* folder = CurrentFolder();
  if (!folder) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kNotFound));
    return 0;
  }
  uint64_t total = 0, free_bytes = 0, available = 0;
  folder->GetDriveSize(&total, &free_bytes, &available);
  if (Common::Error error = folder->TakeError(); error.Failed()) {
    ReplaceError(error);
    return 0;
  }
  // Figures beyond the signed range are capped. After the slack is taken off below, the result
  // stays under kUnlimitedSize, which MaxFileSize treats as no limit.
  const int64_t free_space =
      free_bytes > static_cast<uint64_t>(kUnlimitedSize) ? kUnlimitedSize - 1 : static_cast<int64_t>(free_bytes);
  // The slack is 524288 bytes: with 1000000 free, 475712 are offered, and with less than the slack
  // the disk counts as full.
  if (free_space < kReserveSlack) {
    ReplaceError(FileError(LOCATION_HERE, file_error::kDiskFull));
    return 0;
  }
  return free_space - kReserveSlack;
}

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<FileSpaceWrapperWithReserve> CreateFileSpaceWrapperWithReserve(std::unique_ptr<rio_dir> folder,
                                                                               int64_t volume_size_limit) {
  // Asks for unbuffered access in every case. A failed allocation returns null, while a null
  // folder gives an object that holds an error, so callers need to check both.
  std::unique_ptr<FileSpaceWrapperWithReserve> space(new (std::nothrow)
                                                         FileSpaceWrapperWithReserve(std::move(folder), true));
  if (space) space->SetLimits(volume_size_limit, 0, 0);
  return space;
}

std::unique_ptr<RoFileSpaceWrapper> CreateRoFileSpaceWrapper(std::unique_ptr<rio_dir> folder,
                                                             const ArchiveOptions& options) {
  // Here the options decide on buffering, and all three limits come from them.
  std::unique_ptr<RoFileSpaceWrapper> space(new (std::nothrow)
                                                RoFileSpaceWrapper(std::move(folder), options.unbuffered));
  if (space) space->SetLimits(options.volume_size_limit, options.write_speed, options.quota_reserve);
  return space;
}

}  // namespace backupmedia
