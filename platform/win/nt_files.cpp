// The NT file information functions of the ntdll module and the physical
// place of a file's clusters (FSCTL_GET_RETRIEVAL_POINTERS), from what the
// Linux file system tells: fstat, fstatfs, FIEMAP and the thread's I/O
// priority.
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/files.h"

namespace platform {
namespace {

// Two error conventions meet here. RetrievalPointersOf works on a plain descriptor and answers a
// BOOL with the last error set, while the functions in nt take a HANDLE and return an NTSTATUS
// through Finish, which also fills the caller's status block. The latter share one order of
// checks: handle, information class, buffer length, and then the system call. The queries build
// their answer in a local structure and copy it out at the end, so a failed query leaves the
// caller's buffer untouched.
constexpr ULONG kBytesPerSector = 512;

// The thread I/O priority of ioprio_set(2), which the C library does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassNone = 0;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
// The class sits above the level bits: best effort at level 7 is 2 << 13 | 7 = 16391.
constexpr int IoprioValue(int io_class, int level) { return io_class << kIoprioClassShift | level; }

NTSTATUS StatusFromErrno(int err) {
  switch (err) {
    case EBADF:
      return STATUS_INVALID_HANDLE;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    case EOPNOTSUPP:
    case ENOTTY:
    case ENOSYS:
      return STATUS_NOT_SUPPORTED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Error statuses have the top bit set and so are negative; for them Information is 0. The block
// may be null.
NTSTATUS Finish(IO_STATUS_BLOCK* block, NTSTATUS status, ULONG_PTR information) {
  if (block) {
    block->Status = status;
    block->Information = status < 0 ? 0 : information;
  }
  return status;
}

LARGE_INTEGER LargeOf(const FILETIME& time) {
  LARGE_INTEGER value{};
  value.QuadPart = static_cast<LONGLONG>(FileTimeToU64(time));
  return value;
}

// The allocation unit the retrieval pointers count in: the file system's block.
bool ClusterOf(int fd, uint64_t& cluster) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  cluster = fs.f_bsize > 0 ? static_cast<uint64_t>(fs.f_bsize) : kBytesPerSector;
  return true;
}

}  // namespace

// Describes the clusters from the starting VCN on as runs, each given by its end. The output is
// also filled when the answer is FALSE with ERROR_MORE_DATA; the caller then asks again from the
// last NextVcn.
BOOL RetrievalPointersOf(int fd, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  if (returned) *returned = 0;
  if (!in || in_size < sizeof(STARTING_VCN_INPUT_BUFFER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!out || out_size < sizeof(RETRIEVAL_POINTERS_BUFFER)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  STARTING_VCN_INPUT_BUFFER query;
  std::memcpy(&query, in, sizeof query);
  uint64_t cluster = 0;
  struct stat st {};
  if (!ClusterOf(fd, cluster) || ::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t vcn = query.StartingVcn.QuadPart;
  // Rounded up, so a partly filled last cluster counts: 10000 bytes in 4096-byte clusters make 3,
  // and VCNs 0 to 2 are valid. An empty file has 0 clusters, so any start answers
  // ERROR_HANDLE_EOF.
  const uint64_t clusters = (static_cast<uint64_t>(st.st_size) + cluster - 1) / cluster;
  if (vcn < 0 || static_cast<uint64_t>(vcn) >= clusters) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }

  // One run per slot of the output; one more extent tells whether more follow.
  const size_t slots =
      1 + (out_size - sizeof(RETRIEVAL_POINTERS_BUFFER)) / sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]);
  // The cap bounds the allocation however large the caller's buffer is. With 300 slots just 256
  // extents are fetched, and the flag `more` then reports the rest.
  const size_t wanted = std::min<size_t>(slots + 1, 256);
  const size_t bytes = sizeof(struct fiemap) + wanted * sizeof(struct fiemap_extent);
  std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]());
  if (!storage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* map = reinterpret_cast<struct fiemap*>(storage.get());
  map->fm_start = static_cast<uint64_t>(vcn) * cluster;
  // Cannot wrap, as vcn is below clusters. For VCN 1 of 3 clusters of 4096 bytes, the start is
  // 4096 and the length 8192.
  map->fm_length = clusters * cluster - map->fm_start;
  map->fm_flags = FIEMAP_FLAG_SYNC;  // delayed allocations get their place first
  map->fm_extent_count = static_cast<uint32_t>(wanted);
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
    const int err = errno;
    // A file system without an extent map, as Windows answers for one
    // without the control.
    SetLastError(err == EOPNOTSUPP || err == ENOTTY ? ERROR_INVALID_FUNCTION : WinErrorFromErrno(err));
    return FALSE;
  }

  // Runs from the one holding the first cluster asked for: mapped extents,
  // and holes (Lcn -1) between them and up to the end.
  struct Run {
    uint64_t next;
    int64_t lcn;
  };
  std::vector<Run> runs;
  try {
    // An extent adds at most two runs, a hole and itself, and one hole may close the list. With
    // this room reserved, the push_back calls below, outside the try, never allocate.
    runs.reserve(2 * wanted + 1);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // `at` is the first cluster not yet covered by a run; `start` becomes the StartingVcn of the
  // answer.
  uint64_t at = static_cast<uint64_t>(vcn);
  uint64_t start = at;
  bool more = false;
  for (uint32_t i = 0; i < map->fm_mapped_extents && at < clusters; ++i) {
    const struct fiemap_extent& e = map->fm_extents[i];
    // Bytes without a plain place of their own on the device.
    if (e.fe_flags &
        (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
         FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) {
      // The runs before it are answered; the caller asks again from there.
      if (!runs.empty()) {
        more = true;
        break;
      }
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    // The start rounds down and the end up, to whole clusters. With 4096-byte clusters, 6000 bytes
    // at offset 4096 give first 1 and next 3, which is clusters 1 and 2.
    const uint64_t first = e.fe_logical / cluster;
    const uint64_t next = (e.fe_logical + e.fe_length + cluster - 1) / cluster;
    if (next <= at) continue;
    if (first > at) {
      runs.push_back({first, -1});
      at = first;
    } else if (runs.empty()) {
      // The extent holding the requested cluster may begin before it. Asking for VCN 10 inside an
      // extent over 8 to 19 answers StartingVcn 8, which matches the Lcn of the extent's
      // beginning.
      start = first;
    }
    runs.push_back({next, static_cast<int64_t>(e.fe_physical / cluster)});
    at = next;
    // The kernel filled the whole extent table without marking the last one, so further extents
    // may follow.
    if (i + 1 == map->fm_mapped_extents && !(e.fe_flags & FIEMAP_EXTENT_LAST) && map->fm_mapped_extents == wanted)
      more = true;
  }
  // Clusters left over after the last extent are a hole, unless `more` says that they are simply
  // not known yet. A file with no extents becomes a single hole.
  if (at < clusters && !more) runs.push_back({clusters, -1});

  auto* answer = static_cast<RETRIEVAL_POINTERS_BUFFER*>(out);
  // At least 1: the start lies below clusters, so the code above has pushed a run or already
  // returned, and slots is at least 1. The `given - 1` below relies on this.
  const size_t given = std::min(runs.size(), slots);
  answer->ExtentCount = static_cast<DWORD>(given);
  answer->StartingVcn.QuadPart = static_cast<int64_t>(start);
  for (size_t i = 0; i < given; ++i) {
    answer->Extents[i].NextVcn.QuadPart = static_cast<int64_t>(runs[i].next);
    answer->Extents[i].Lcn.QuadPart = runs[i].lcn;
  }
  if (returned)
    *returned = static_cast<DWORD>(sizeof(RETRIEVAL_POINTERS_BUFFER) + (given - 1) * sizeof(answer->Extents[0]));
  if (given < runs.size() || more) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  return TRUE;
}

namespace nt {

NTSTATUS QueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG length, int info_class) {
  FileHandleSide side;
  std::shared_ptr<void> keeper = GetFileHandleSide(file, side);
  if (!keeper) return Finish(status, STATUS_INVALID_HANDLE, 0);
  if (info_class != FileBasicInformation) return Finish(status, STATUS_INVALID_INFO_CLASS, 0);
  if (!info || length < sizeof(FILE_BASIC_INFORMATION)) return Finish(status, STATUS_INFO_LENGTH_MISMATCH, 0);
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself. STATX_BTIME adds the
  // creation time, which struct stat lacks.
  if (::statx(side.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return Finish(status, StatusFromErrno(errno), 0);
  FILETIME times[3];
  FileTimesOfStatx(sx, times[0], times[1], times[2]);
  FILE_BASIC_INFORMATION basic{};
  basic.CreationTime = LargeOf(times[0]);
  basic.LastAccessTime = LargeOf(times[1]);
  basic.LastWriteTime = LargeOf(times[2]);
  basic.ChangeTime = LargeOf(FileTimeOfStatx(sx.stx_ctime));
  // Only the mode is carried over; AttributesFromStat sees zero in the other fields.
  struct stat st {};
  st.st_mode = sx.stx_mode;
  basic.FileAttributes = side.link_itself ? FILE_ATTRIBUTE_REPARSE_POINT : AttributesFromStat(st);
  std::memcpy(info, &basic, sizeof basic);
  return Finish(status, STATUS_SUCCESS, sizeof basic);
}

NTSTATUS QueryVolumeInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG length, int info_class) {
  FileHandleSide side;
  std::shared_ptr<void> keeper = GetFileHandleSide(file, side);
  if (!keeper) return Finish(status, STATUS_INVALID_HANDLE, 0);
  if (info_class != FileFsSizeInformation) return Finish(status, STATUS_INVALID_INFO_CLASS, 0);
  if (!info || length < sizeof(FILE_FS_SIZE_INFORMATION)) return Finish(status, STATUS_INFO_LENGTH_MISMATCH, 0);
  struct statfs fs {};
  if (::fstatfs(side.fd, &fs) != 0) return Finish(status, StatusFromErrno(errno), 0);
  uint64_t cluster = fs.f_bsize > 0 ? static_cast<uint64_t>(fs.f_bsize) : kBytesPerSector;
  const uint64_t fragment = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize) : cluster;
  FILE_FS_SIZE_INFORMATION size{};
  // statfs counts blocks in fragments, so they are converted to clusters: 1000 fragments of 1024
  // bytes are 250 clusters of 4096.
  size.TotalAllocationUnits.QuadPart = static_cast<int64_t>(fs.f_blocks * fragment / cluster);
  size.AvailableAllocationUnits.QuadPart = static_cast<int64_t>(fs.f_bavail * fragment / cluster);
  // Sector size times sectors per unit must equal the cluster: 4096 gives 8 sectors of 512, and a
  // size that 512 does not divide becomes a single sector.
  if (cluster % kBytesPerSector == 0) {
    size.BytesPerSector = kBytesPerSector;
    size.SectorsPerAllocationUnit = static_cast<ULONG>(cluster / kBytesPerSector);
  } else {
    size.BytesPerSector = static_cast<ULONG>(cluster);
    size.SectorsPerAllocationUnit = 1;
  }
  std::memcpy(info, &size, sizeof size);
  return Finish(status, STATUS_SUCCESS, sizeof size);
}

// The handle is checked, but the priority set is that of the calling thread, so it also governs
// the thread's I/O on other files.
NTSTATUS SetInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG length, int info_class) {
  FileHandleSide side;
  std::shared_ptr<void> keeper = GetFileHandleSide(file, side);
  if (!keeper) return Finish(status, STATUS_INVALID_HANDLE, 0);
  if (info_class != FileIoPriorityHintInformation) return Finish(status, STATUS_INVALID_INFO_CLASS, 0);
  if (!info || length < sizeof(ULONG)) return Finish(status, STATUS_INFO_LENGTH_MISMATCH, 0);
  ULONG hint = 0;
  std::memcpy(&hint, info, sizeof hint);
  int value = 0;
  switch (hint) {
    case IoPriorityVeryLow:
      value = IoprioValue(kIoprioClassIdle, 0);
      break;
    case IoPriorityLow:
      // Within best effort, 7 is the lowest level and 0 the highest.
      value = IoprioValue(kIoprioClassBestEffort, 7);
      break;
    case IoPriorityNormal:
      // Class none drops an explicit priority; the kernel then derives one from the thread's nice
      // value.
      value = IoprioValue(kIoprioClassNone, 0);
      break;
    case IoPriorityHigh:
      value = IoprioValue(kIoprioClassBestEffort, 0);
      break;
    default:
      return Finish(status, STATUS_INVALID_PARAMETER, 0);
  }
  // An id of 0 means the calling thread.
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) != 0) return Finish(status, StatusFromErrno(errno), 0);
  return Finish(status, STATUS_SUCCESS, 0);
}

}  // namespace nt
}  // namespace platform
