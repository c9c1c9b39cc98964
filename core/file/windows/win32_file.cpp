// Reads and writes in pieces the system accepts, seeks, locks and the
// requests of a Windows file handle.
#include "core/file/windows/win32_file.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/file/windows/file_errors.h"
#include "core/file/windows/file_time.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"

namespace {

// The largest piece one ReadFile or WriteFile is given.
constexpr uint64_t kMaxPiece = 0x80000000;
// A read that the system refuses for lack of resources is not cut below this.
constexpr uint64_t kMinReadPiece = 0x1000;

// Information class numbers for the NT calls below. A number must go with the struct it describes,
// since the call sees just a pointer and a size.
constexpr int kFileBasicInformation = 4;
constexpr int kFileFsSizeInformation = 3;
constexpr int kFileIoPriorityHintInformation = 43;

// The NT functions looked up at run time. A pointer stays null when its function is not found, so
// callers test those they need before use.
struct NtBindings {
  std::mutex mutex;
  bool bound = false;
  win32_nt::QueryInformationFile query_file = nullptr;
  win32_nt::QueryVolumeInformationFile query_volume = nullptr;
  win32_nt::StatusToDosError status_to_error = nullptr;
  win32_nt::SetInformationFile set_file = nullptr;
};

// Allocated once and never deleted, so the bindings and their mutex stay usable while other static
// objects are being destroyed at exit.
NtBindings& Bindings() {
  static NtBindings* bindings = new NtBindings;
  return *bindings;
}

// Looks the NT functions up once per process.
const NtBindings& BindNt() {
  NtBindings& b = Bindings();
  std::lock_guard lock(b.mutex);
  if (!b.bound) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll) {
      b.query_file = reinterpret_cast<win32_nt::QueryInformationFile>(GetProcAddress(ntdll, "NtQueryInformationFile"));
      b.query_volume =
          reinterpret_cast<win32_nt::QueryVolumeInformationFile>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile"));
      b.status_to_error = reinterpret_cast<win32_nt::StatusToDosError>(GetProcAddress(ntdll, "RtlNtStatusToDosError"));
      b.set_file = reinterpret_cast<win32_nt::SetInformationFile>(GetProcAddress(ntdll, "NtSetInformationFile"));
    }
    // Set even when a lookup found nothing, so a missing function is not searched for on later
    // calls.
    b.bound = true;
  }
  // The reference outlives the lock, and callers read the pointers without it. That works because
  // they do not change once bound, except through ResetNtBindings.
  return b;
}

// An error with no system reason, for refusals decided by this code where the last error would say
// nothing useful.
Common::Error Plain(Common::ErrorLocation location, int32_t code) { return file_error::Make(location, code); }

// Raises both limits by the same amount, so the minimum cannot overtake the maximum. False when
// the limits cannot be read or set.
bool RaiseWorkingSet(uint64_t by) {
  SIZE_T minimum = 0, maximum = 0;
  HANDLE self = platform::kCurrentProcessPseudoHandle;
  if (!GetProcessWorkingSetSize(self, &minimum, &maximum)) return false;
  return SetProcessWorkingSetSize(self, minimum + by, maximum + by) != FALSE;
}

}  // namespace

namespace win32_file_testing {
// Makes the next BindNt look everything up again. It must not run while another thread is using
// the pointers.
void ResetNtBindings() {
  NtBindings& b = Bindings();
  std::lock_guard lock(b.mutex);
  b.bound = false;
  b.query_file = nullptr;
  b.query_volume = nullptr;
  b.status_to_error = nullptr;
  b.set_file = nullptr;
}
}  // namespace win32_file_testing

win32_file::~win32_file() {
  if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// Fills the buffer piece by piece and adds up count. A count below length without an error is the
// end of the file; after an error, count still holds what earlier pieces delivered. A read of 5
// GiB runs as 2, 2 and 1 GiB.
void win32_file::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  auto* at = static_cast<uint8_t*>(buffer);
  uint64_t left = length;
  uint64_t piece = std::min(length, kMaxPiece);
  while (left > 0) {
    piece = std::min(piece, left);
    DWORD got = 0;
    BOOL ok = ReadFile(handle_, at, static_cast<DWORD>(piece), &got, nullptr);
    // Another handle's lock may be on its way out: one more try at once.
    if (!ok && GetLastError() == ERROR_LOCK_VIOLATION) {
      got = 0;
      ok = ReadFile(handle_, at, static_cast<DWORD>(piece), &got, nullptr);
    }
    if (!ok) {
      if (GetLastError() == ERROR_NO_SYSTEM_RESOURCES && piece > kMinReadPiece) {
        // Halves the piece, but not below the minimum: 0x1800 would become 0xC00 and is lifted to
        // 0x1000. The smaller piece stays for the rest of this call. A refusal at 0x1000 or less
        // is stored as an error, which ends the loop.
        piece = std::max((piece + 1) / 2, kMinReadPiece);
        continue;
      }
      StoreError(MakeFileError(LOCATION_HERE, "ReadFile", file_error::kRead));
      return;
    }
    count += got;
    // A file that ends exactly on a piece boundary shows it one round later, with a read of 0
    // bytes.
    if (got < piece) return;  // end of file
    at += got;
    left -= got;
  }
}

// Writes as much as the medium takes. When it is full, the piece is halved until something fits.
// Say 10 bytes are asked for and 3 fit: pieces of 10 and 5 are refused, 3 is written, then 3, 2
// and 1 are refused. The call ends with count 3 and no stored error, so callers must compare count
// with length.
void win32_file::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError() || length == 0) return;
  const auto* at = static_cast<const uint8_t*>(buffer);
  uint64_t left = length;
  uint64_t piece = std::min(length, kMaxPiece);
  for (;;) {
    DWORD written = 0;
    if (!WriteFile(handle_, at, static_cast<DWORD>(piece), &written, nullptr)) {
      switch (GetLastError()) {
        // The medium takes no more than what was reported: smaller pieces
        // find out how much, and a short count tells the caller.
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
        case ERROR_INVALID_PARAMETER:
          break;
        default:
          StoreError(MakeFileError(LOCATION_HERE, "WriteFile", file_error::kWrite));
          return;
      }
    }
    if (written == 0) {
      // Not even one byte was accepted, so the count is final.
      if (piece < 2) return;
      piece = (piece + 1) / 2;
      continue;
    }
    count += written;
    left -= written;
    at += written;
    // A piece accepted in part means the medium has reached its limit; there is no further try.
    if (left == 0 || written < piece) return;
    // Keeps the next piece within the bytes left. After a full-size piece the rest goes out whole.
    // After a cut piece just half the rest is tried: 10 bytes cut to 5 continue with 3, 1 and 1.
    if (left <= piece) piece = piece == kMaxPiece ? left : (left + 1) / 2;
  }
}

void win32_file::Flush() {
  if (HasError()) return;
  if (!FlushFileBuffers(handle_)) StoreError(MakeFileError(LOCATION_HERE, "FlushFileBuffers", file_error::kWrite));
}

// Returns the new position, or 0 with the error replaced. As 0 is also a valid position, callers
// have to look at the error to tell the two apart.
uint64_t win32_file::Seek(int64_t distance, DWORD method) {
  LARGE_INTEGER move{};
  move.QuadPart = distance;
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle_, move, &position, method)) {
    ReplaceError(MakeFileError(LOCATION_HERE, "SetFilePointer", file_error::kSeek));
    return 0;
  }
  return static_cast<uint64_t>(position.QuadPart);
}

uint64_t win32_file::Seek(uint64_t position) { return Seek(static_cast<int64_t>(position), FILE_BEGIN); }
// A delta of 0 moves nothing and so reads the current position.
uint64_t win32_file::SeekRel(int64_t delta) { return Seek(delta, FILE_CURRENT); }
uint64_t win32_file::SeekEnd(int64_t delta) { return Seek(delta, FILE_END); }

// SetEndOfFile cuts at the file pointer, so the pointer is moved to size, the file cut, and the
// pointer put back. A size beyond the present end extends the file.
void win32_file::Truncate(uint64_t size) {
  if (HasError()) return;
  const uint64_t position = SeekRel(0);
  Seek(size);
  // If the move failed, the pointer is not at size, and cutting would end the file in the wrong
  // place.
  if (HasError()) return;
  if (!SetEndOfFile(handle_)) StoreError(MakeFileError(LOCATION_HERE, "SetEndOfFile", file_error::kWrite));
  // Runs after a failed cut too. With the pointer at 100 and a size of 40, it returns to 100, now
  // beyond the end.
  Seek(position);
}

// Without wait, a range held by someone else fails at once and the error is stored; with wait, the
// call blocks until the range is free.
void win32_file::Lock(uint64_t offset, uint64_t length, bool wait, bool exclusive) {
  if (HasError()) return;
  // Serves here to pass the start of the range, split in two halves: offset 0x100000005 gives
  // Offset 5 and OffsetHigh 1.
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(handle_, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &place))
    StoreError(MakeFileError(LOCATION_HERE, "LockFileEx", file_error::kLock));
}

void win32_file::LockShared(uint64_t offset, uint64_t length, bool wait) { Lock(offset, length, wait, false); }
void win32_file::LockExclusive(uint64_t offset, uint64_t length, bool wait) { Lock(offset, length, wait, true); }

// Windows releases a range just as it was locked, so offset and length must repeat those of the
// Lock call.
void win32_file::Unlock(uint64_t offset, uint64_t length) {
  if (HasError()) return;
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!UnlockFileEx(handle_, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &place))
    StoreError(MakeFileError(LOCATION_HERE, "UnlockFileEx", file_error::kLock));
}

// The code decides which struct the request is cast to, so the two must match. Nothing is done
// while the file holds an error, and output fields then keep their former values.
void win32_file::IOCTL(ioctl_request& request) {
  if (HasError()) return;
  switch (request.code) {
    case IoctlCode("GSEC"):
      GetPhysicalSector(static_cast<win32_sector_request&>(request));
      return;
    // A raw control call reports its Windows error in the request and leaves the file's own error
    // alone, so a refusal does not block later calls on this file.
    case IoctlCode("WIOC"): {
      auto& control = static_cast<win32_device_control_request&>(request);
      DWORD returned = 0;
      if (DeviceIoControl(handle_, control.control_code, control.input, control.input_size, control.output,
                          control.output_size, &returned, nullptr)) {
        control.bytes_returned = returned;
        control.windows_error = 0;
      } else {
        control.windows_error = GetLastError();
        control.bytes_returned = 0;
      }
      return;
    }
    case IoctlCode("SPHI"):
      SetPriorityHint(static_cast<const win32_priority_hint_request&>(request));
      return;
    case IoctlCode("ALCM"): {
      auto& map = static_cast<win32_allocation_map_request&>(request);
      // The map comes from malloc and passes to the requester, who releases it with free. It is
      // null after a failure, with the error stored in the file.
      map.map = GetAllocationMap(map.offset, map.length);
      return;
    }
    case IoctlCode("SFTM"):
      SetFileTimes(static_cast<const win32_file_times_request&>(request));
      return;
    case IoctlCode("CMPR"): {
      Common::Error error =
          SetCompressAttributes(handle_, static_cast<const win32_compress_request&>(request).compress != 0);
      if (error.Failed()) StoreError(error);
      return;
    }
    case IoctlCode("SDAT"):
      ZeroData(static_cast<const win32_zero_data_request&>(request));
      return;
    default:
      file_object::IOCTL(request);
  }
}

// Translates the file position into a sector on the volume and the run of sectors from there. Take
// 512-byte sectors, 8 per cluster, and position 21504: that is sector 42, cluster 5, sector 2
// within it. If the extent covers clusters 4 to 9 and starts at volume cluster 1000, the answer is
// (1000 + 5 - 4) * 8 + 2 = 8010, with (10 - 5) * 8 - 2 = 38 sectors left in the run.
void win32_file::GetPhysicalSector(win32_sector_request& request) {
  const NtBindings& nt = BindNt();
  if (!nt.query_file || !nt.query_volume || !nt.status_to_error) {
    StoreError(Plain(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  win32_nt::IoStatusBlock status_block{};
  win32_nt::FileBasicInformation basic{};
  NTSTATUS status = nt.query_file(handle_, &status_block, &basic, sizeof basic, kFileBasicInformation);
  // Negative statuses are warnings and errors. The status is translated and set as the last error,
  // so that MakeFileError can report it like any other Windows failure.
  if (status < 0) {
    SetLastError(nt.status_to_error(status));
    StoreError(MakeFileError(LOCATION_HERE, "NtQueryInformationFile", file_error::kNotSupported));
    return;
  }
  // Compressed and encrypted files have no plain place on the volume.
  if (basic.file_attributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED)) {
    StoreError(Plain(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  win32_nt::FileFsSizeInformation volume{};
  status = nt.query_volume(handle_, &status_block, &volume, sizeof volume, kFileFsSizeInformation);
  if (status < 0) {
    SetLastError(nt.status_to_error(status));
    StoreError(MakeFileError(LOCATION_HERE, "NtQueryVolumeInformationFile", file_error::kNotSupported));
    return;
  }
  const uint64_t bytes_per_sector = volume.bytes_per_sector;
  const uint64_t sectors_per_cluster = volume.sectors_per_allocation_unit;
  // A volume answering zero here has no geometry to compute with.
  if (bytes_per_sector == 0 || sectors_per_cluster == 0) {
    StoreError(Plain(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  const uint64_t position = SeekRel(0);
  // The result counts whole sectors, so a position inside a sector has no answer.
  if (static_cast<int64_t>(position) < 0 || position % bytes_per_sector != 0) {
    StoreError(Plain(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  const uint64_t sector = position / bytes_per_sector;
  const uint64_t cluster = sector / sectors_per_cluster;
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<int64_t>(cluster);
  win32_nt::RetrievalPointersBuffer extents{};
  DWORD returned = 0;
  // The buffer has room for one extent, the one holding the start cluster. ERROR_MORE_DATA just
  // says that more extents follow, so it counts as success.
  if (!DeviceIoControl(handle_, FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start, &extents, sizeof extents,
                       &returned, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    StoreError(MakeFileError(LOCATION_HERE, "FSCTL_GET_RETRIEVAL_POINTERS", file_error::kEndOfFile));
    return;
  }
  // The returned extent may begin before the cluster asked for, hence the distance from first in
  // the sum below. The buffer was zeroed, so these reads are defined even when no extent came
  // back.
  const auto first = static_cast<uint64_t>(extents.starting_vcn.QuadPart);
  const auto next = static_cast<uint64_t>(extents.extents[0].next_vcn.QuadPart);
  if (extents.extent_count == 0 || cluster < first || cluster >= next) {
    StoreError(Plain(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  const uint64_t in_cluster = sector % sectors_per_cluster;
  // An lcn of -1 marks clusters without storage, such as a hole in a sparse file. The sector is
  // then -1, while sectors still gives the length of the hole.
  const int64_t lcn = extents.extents[0].lcn.QuadPart;
  request.physical_sector =
      lcn == -1 ? -1 : static_cast<int64_t>((static_cast<uint64_t>(lcn) + cluster - first) * sectors_per_cluster + in_cluster);
  request.sectors = (next - cluster) * sectors_per_cluster - in_cluster;
  request.valid = true;
}

// Needs just the set function, since the NT status goes into the error untranslated.
void win32_file::SetPriorityHint(const win32_priority_hint_request& request) {
  const NtBindings& nt = BindNt();
  if (!nt.set_file) {
    StoreError(Plain(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  win32_nt::IoStatusBlock status_block{};
  uint32_t hint = request.priority_hint;
  const NTSTATUS status = nt.set_file(handle_, &status_block, &hint, sizeof hint, kFileIoPriorityHintInformation);
  if (status < 0) {
    Common::Error error = Plain(LOCATION_HERE, file_error::kWrite);
    error.AddNTStatus(status);
    StoreError(error);
  }
}

// A time of 0 means leave it alone: the system gets a null pointer for it. The zero time itself
// can therefore not be set through this request.
void win32_file::SetFileTimes(const win32_file_times_request& request) {
  const FILETIME last_write = FileTimeOfMilliseconds(request.last_write_time);
  const FILETIME creation = FileTimeOfMilliseconds(request.creation_time);
  const FILETIME last_access = FileTimeOfMilliseconds(request.last_access_time);
  if (!SetFileTime(handle_, request.creation_time ? &creation : nullptr,
                   request.last_access_time ? &last_access : nullptr,
                   request.last_write_time ? &last_write : nullptr))
    StoreError(MakeFileError(LOCATION_HERE, "SetFileTime", file_error::kWrite));
}

// Marks the file sparse first, so that the system can release the zeroed range instead of filling
// it. The mark stays even if the second step fails.
void win32_file::ZeroData(const win32_zero_data_request& request) {
  DWORD returned = 0;
  if (!DeviceIoControl(handle_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    StoreError(MakeFileError(LOCATION_HERE, "FSCTL_SET_SPARSE", file_error::kWrite));
    return;
  }
  FILE_ZERO_DATA_INFORMATION zero{};
  zero.FileOffset.QuadPart = request.offset;
  // The end is exclusive: offset 4096 and length 8192 give 12288. The sum is unsigned because
  // signed overflow would be undefined.
  zero.BeyondFinalZero.QuadPart =
      static_cast<int64_t>(static_cast<uint64_t>(request.offset) + static_cast<uint64_t>(request.length));
  if (!DeviceIoControl(handle_, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned, nullptr))
    StoreError(MakeFileError(LOCATION_HERE, "FSCTL_SET_ZERO_DATA", file_error::kWrite));
}

// Works on a bare handle and returns its error instead of storing it; the IOCTL case stores it in
// the file.
Common::Error win32_file::SetCompressAttributes(HANDLE handle, bool compress) {
  uint16_t format = compress ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  DWORD returned = 0;
  if (!DeviceIoControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr))
    return MakeFileError(LOCATION_HERE, "FSCTL_SET_COMPRESSION", file_error::kNotSupported);
  return Common::Error();
}

// Lists the allocated ranges that touch the given span. The number is not known beforehand, so the
// room doubles until the answer fits: 5 ranges fail with room for 1, 2 and 4 and fit in 8, where
// 80 returned bytes of 16 per range give count 5.
allocation_map* win32_file::GetAllocationMap(int64_t offset, int64_t length) {
  if (HasError()) return nullptr;
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = offset;
  query.Length.QuadPart = length;
  constexpr size_t kRangeBytes = sizeof(FILE_ALLOCATED_RANGE_BUFFER);
  // The system writes its records straight into the map's ranges, so both structs must have the
  // same size.
  static_assert(kRangeBytes == sizeof(allocation_range));
  for (size_t room = 1;; room *= 2) {
    // The output size is a 32-bit count.
    if (room * kRangeBytes > 0x7FFFFFFF) {
      StoreError(Plain(LOCATION_HERE, file_error::kNoMemory));
      return nullptr;
    }
    auto* map = static_cast<allocation_map*>(std::malloc(sizeof(allocation_map) + room * kRangeBytes));
    if (!map) {
      StoreError(Plain(LOCATION_HERE, file_error::kNoMemory));
      return nullptr;
    }
    DWORD returned = 0;
    if (DeviceIoControl(handle_, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, map->ranges(),
                        static_cast<DWORD>(room * kRangeBytes), &returned, nullptr)) {
      if (returned % kRangeBytes != 0) {
        std::free(map);
        StoreError(Plain(LOCATION_HERE, file_error::kNotSupported));
        return nullptr;
      }
      map->count = returned / kRangeBytes;
      return map;
    }
    if (GetLastError() != ERROR_MORE_DATA) {
      // The error is built before the map is freed, as free may change the last error.
      StoreError(MakeFileError(LOCATION_HERE, "FSCTL_QUERY_ALLOCATED_RANGES", file_error::kNotSupported));
      std::free(map);
      return nullptr;
    }
    std::free(map);
  }
}

// Writes whole sectors and leaves a shorter tail to the caller: 1300 bytes with 512-byte sectors
// give count 1024. As in win32_file::Write, a full medium leads to smaller pieces and a short
// count without an error. A shortage of system resources also shrinks the piece, but is an error
// once one sector fails.
void win32_nocache_file::Write(const void* buffer, uint32_t length, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  // At least 1, so the remainder below cannot divide by zero.
  const uint64_t sector = std::max<uint32_t>(sector_size_, 1);
  const auto* at = static_cast<const uint8_t*>(buffer);
  uint64_t left = length;
  uint64_t piece = std::min(length, largest_piece_);
  bool raised = false;
  for (;;) {
    // Unbuffered writes must be a multiple of the sector size. Rounding happens here for new and
    // shrunken pieces alike; a length below one sector becomes 0 and ends with count 0.
    piece -= piece % sector;
    DWORD written = 0;
    if (!WriteFile(handle_, at, static_cast<DWORD>(piece), &written, nullptr)) {
      const DWORD error = GetLastError();
      const bool counts_as_written = error == ERROR_INVALID_PARAMETER || error == ERROR_ACCESS_DENIED ||
                                     error == ERROR_WRITE_PROTECT || error == ERROR_HANDLE_DISK_FULL ||
                                     error == ERROR_DISK_FULL;
      if (!counts_as_written) {
        bool shrink = false;
        if (written == 0 && error == ERROR_WORKING_SET_QUOTA) {
          // The locked pages of an unbuffered write count against the
          // working set: once per call it is raised by the piece.
          if (!raised) {
            raised = true;
            // Repeats the same piece once the limits are raised. If raising fails, or the quota is
            // hit again, the piece shrinks instead.
            if (RaiseWorkingSet(piece)) continue;
          }
          shrink = true;
        } else if (written == 0 && (error == ERROR_IO_DEVICE || error == ERROR_NO_SYSTEM_RESOURCES)) {
          shrink = true;
        }
        if (shrink && piece > sector) {
          // Adding a sector before halving keeps the rounded result at one sector or more. From
          // 4096 with 512-byte sectors the pieces are 2048, 1024 and 512.
          piece = (piece + sector) / 2;
          // Remembered in the file, so later writes start at a size closer to what the system
          // accepted.
          largest_piece_ = static_cast<uint32_t>(piece);
          continue;
        }
        // Raising the working set may have changed the last error, so the one from the write is
        // put back for the report.
        SetLastError(error);
        StoreError(MakeFileError(LOCATION_HERE, "WriteFileNoCache", file_error::kWrite));
        return;
      }
    }
    if (written == 0) {
      // One sector was refused, and nothing smaller can be written unbuffered.
      if (piece <= sector) return;
      piece = (piece + sector) / 2;
      continue;
    }
    count += written;
    left -= written;
    if (left < sector || written < piece) return;
    at += written;
    // At least one sector is left here, so the new piece lies between one sector and the bytes
    // left: 1024 left with 512-byte sectors gives 768, rounded to 512 on the next round.
    if (piece >= left) piece = (left + sector) / 2;
  }
}
