// Files: opening with Windows access, share modes and dispositions; reads and
// writes; the file pointer; byte-range locks; the few file-system controls the
// program sends; file times; Windows paths over the Linux tree; the absent
// network-share logon.
//
// Paths: drive C: is the Linux root. C:\data\x, \\?\C:\data\x and the
// drive-relative /data/x all name /data/x; the current directory /home/u is
// C:\home\u. Other drives, UNC, volume and device paths do not exist here and
// answer Windows' own errors. Names stay case-sensitive.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/win/api.h"
#include "platform/win/types.h"

// Access rights.
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_ADD_FILE = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Flags.
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// SetFilePointerEx methods.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// LockFileEx flags.
inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// File-system controls served by DeviceIoControl; any other code answers
// ERROR_INVALID_FUNCTION, as a file system that lacks it does.
inline constexpr DWORD FSCTL_SET_SPARSE = 0x000900C4;
inline constexpr DWORD FSCTL_SET_ZERO_DATA = 0x000980C8;
inline constexpr DWORD FSCTL_QUERY_ALLOCATED_RANGES = 0x000940CF;
inline constexpr DWORD FSCTL_SET_COMPRESSION = 0x0009C040;
inline constexpr DWORD FSCTL_GET_RETRIEVAL_POINTERS = 0x00090073;


// FSCTL_SET_COMPRESSION input (a 16-bit format).
inline constexpr uint16_t COMPRESSION_FORMAT_NONE = 0;
inline constexpr uint16_t COMPRESSION_FORMAT_DEFAULT = 1;
inline constexpr uint16_t COMPRESSION_FORMAT_LZNT1 = 2;

struct FILE_SET_SPARSE_BUFFER {
  BOOLEAN SetSparse;
};

struct FILE_ZERO_DATA_INFORMATION {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER BeyondFinalZero;
};

struct FILE_ALLOCATED_RANGE_BUFFER {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER Length;
};

// FSCTL_GET_RETRIEVAL_POINTERS: the first virtual cluster asked for, and the
// runs from there (an Lcn of -1 is a hole).
struct STARTING_VCN_INPUT_BUFFER {
  LARGE_INTEGER StartingVcn;
};
struct RETRIEVAL_POINTERS_BUFFER {
  DWORD ExtentCount;
  LARGE_INTEGER StartingVcn;
  struct {
    LARGE_INTEGER NextVcn;
    LARGE_INTEGER Lcn;
  } Extents[1];
};

// The NT information functions (see platform::nt below).
struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    void* Pointer;
  };
  ULONG_PTR Information;
};
struct FILE_BASIC_INFORMATION {  // class 4
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};
struct FILE_FS_SIZE_INFORMATION {  // volume class 3
  LARGE_INTEGER TotalAllocationUnits;
  LARGE_INTEGER AvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit;
  ULONG BytesPerSector;
};
inline constexpr int FileBasicInformation = 4;
inline constexpr int FileFsSizeInformation = 3;
inline constexpr int FileIoPriorityHintInformation = 43;
inline constexpr ULONG IoPriorityVeryLow = 0;
inline constexpr ULONG IoPriorityLow = 1;
inline constexpr ULONG IoPriorityNormal = 2;
inline constexpr ULONG IoPriorityHigh = 3;
inline constexpr ULONG IoPriorityCritical = 4;

// Carries the position of a positional read or write and the offset of a
// lock. Everything completes before the call returns: a read or write on a
// handle opened without FILE_FLAG_OVERLAPPED also moves the file pointer past
// the bytes moved, as on Windows; the event is not used.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

// LogonUserW.
inline constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr DWORD LOGON32_LOGON_NEW_CREDENTIALS = 9;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
inline constexpr DWORD LOGON32_PROVIDER_WINNT50 = 3;

#define PLATFORM_FILES_API(X)                                                                     \
  /* INVALID_HANDLE_VALUE on failure. A new file takes the mode the DACL of the security */   \
  /* attributes' descriptor gives (ModeFromSecurityDescriptor), else the default mode; an */    \
  /* existing file keeps its own. The inherit flag and the template are ignored: handles */     \
  /* are never inherited (close-on-exec). Existing files opened by CREATE_ALWAYS or */          \
  /* OPEN_ALWAYS leave ERROR_ALREADY_EXISTS as the last error, new ones 0. */                   \
  X(HANDLE, CreateFileW,                                                                        \
    (LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES * security, DWORD disposition,  \
     DWORD flags_and_attributes, HANDLE template_file),                                         \
    (name, access, share, security, disposition, flags_and_attributes, template_file))          \
  /* Moves the whole count (end of file ends a read early); a failure reports the bytes */      \
  /* already moved. */                                                                          \
  X(BOOL, ReadFile, (HANDLE file, LPVOID buffer, DWORD count, DWORD * read, OVERLAPPED * overlapped), \
    (file, buffer, count, read, overlapped))                                                    \
  X(BOOL, WriteFile,                                                                            \
    (HANDLE file, LPCVOID buffer, DWORD count, DWORD * written, OVERLAPPED * overlapped),       \
    (file, buffer, count, written, overlapped))                                                 \
  X(BOOL, SetFilePointerEx,                                                                     \
    (HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER * new_position, DWORD method),          \
    (file, distance, new_position, method))                                                     \
  X(BOOL, SetEndOfFile, (HANDLE file), (file))                                                  \
  X(BOOL, FlushFileBuffers, (HANDLE file), (file))                                              \
  X(DWORD, GetFileSize, (HANDLE file, DWORD * size_high), (file, size_high))                    \
  X(BOOL, GetFileSizeEx, (HANDLE file, LARGE_INTEGER * size), (file, size))                     \
  X(BOOL, GetFileInformationByHandle, (HANDLE file, BY_HANDLE_FILE_INFORMATION * info), (file, info)) \
  /* The creation time is the birth time where the file system records one, else 0. */        \
  X(BOOL, GetFileTime,                                                                          \
    (HANDLE file, FILETIME * creation, FILETIME * last_access, FILETIME * last_write),          \
    (file, creation, last_access, last_write))                                                  \
  /* A creation time cannot be set on Linux: it is ignored. */                                  \
  X(BOOL, SetFileTime,                                                                          \
    (HANDLE file, const FILETIME* creation, const FILETIME* last_access,                        \
     const FILETIME* last_write),                                                               \
    (file, creation, last_access, last_write))                                                  \
  /* Open-file-description locks: every handle holds its own, so handles of one process */     \
  /* conflict with each other as on Windows; a conflict answers ERROR_LOCK_VIOLATION. */        \
  /* Locks do not stop reads and writes of other handles. */                                    \
  X(BOOL, LockFileEx,                                                                           \
    (HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,             \
     OVERLAPPED * overlapped),                                                                  \
    (file, flags, reserved, length_low, length_high, overlapped))                               \
  X(BOOL, UnlockFileEx,                                                                         \
    (HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, OVERLAPPED * overlapped), \
    (file, reserved, length_low, length_high, overlapped))                                      \
  X(BOOL, DeviceIoControl,                                                                      \
    (HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,           \
     DWORD * returned, OVERLAPPED * overlapped),                                                \
    (device, code, in, in_size, out, out_size, returned, overlapped))                           \
  X(DWORD, GetFullPathNameW, (LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR * file_part),     \
    (name, size, buffer, file_part))                                                            \
  X(DWORD, GetCurrentDirectoryW, (DWORD size, LPWSTR buffer), (size, buffer))                   \
  /* Linux has no working-set quota: the values are kept and reported back. */                 \
  X(BOOL, GetProcessWorkingSetSize, (HANDLE process, SIZE_T * minimum, SIZE_T * maximum),       \
    (process, minimum, maximum))                                                                \
  X(BOOL, SetProcessWorkingSetSize, (HANDLE process, SIZE_T minimum, SIZE_T maximum),           \
    (process, minimum, maximum))                                                                \
  /* A handle of a terminal (a file opened on a tty) is a console: the text goes out as */      \
  /* UTF-8 and written counts the characters. Any other handle answers */                      \
  /* ERROR_INVALID_HANDLE, as for a handle that is no console. */                              \
  X(BOOL, WriteConsoleW, (HANDLE console, const void* text, DWORD count, DWORD* written, void* reserved), \
    (console, text, count, written, reserved))                                                  \
  /* Network-share logons do not exist here: ERROR_NOT_SUPPORTED. */                            \
  X(BOOL, LogonUserW,                                                                           \
    (LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logon_type, DWORD provider,          \
     HANDLE * token),                                                                           \
    (user, domain, password, logon_type, provider, token))

PLATFORM_DECLARE_API(files, PLATFORM_FILES_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_files.name args; }
PLATFORM_FILES_API(PLATFORM_X)
#undef PLATFORM_X

// The Linux calls under the file functions, replaceable so that tests can
// script what the kernel answers (short counts, EINTR, ENOSPC, a refused
// O_DIRECT) without moving gigabytes. They return as the libc calls do.
#define PLATFORM_FILE_SYSCALLS_API(X)                                                      \
  X(int, open, (const char* path, int flags, mode_t mode), (path, flags, mode))             \
  X(ssize_t, read, (int fd, void* buffer, size_t count), (fd, buffer, count))               \
  X(ssize_t, write, (int fd, const void* buffer, size_t count), (fd, buffer, count))        \
  X(ssize_t, pread, (int fd, void* buffer, size_t count, off_t offset), (fd, buffer, count, offset)) \
  X(ssize_t, pwrite, (int fd, const void* buffer, size_t count, off_t offset),              \
    (fd, buffer, count, offset))                                                            \
  X(int, fallocate, (int fd, int mode, off_t offset, off_t length), (fd, mode, offset, length)) \
  X(int, fsync, (int fd), (fd))

PLATFORM_DECLARE_API(file_syscalls, PLATFORM_FILE_SYSCALLS_API)

namespace platform {

// The characters Windows reserves and refuses in every file or folder name.
inline constexpr bool IsReservedNameCharacter(char16_t c) {
  return c == u':' || c == u'"' || c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'|';
}
// Whether Windows refuses c in a name: the controls below 32 and the
// reserved characters. The separators '\' and '/' end a name instead.
inline constexpr bool IsRefusedInName(char16_t c) { return c < 32 || IsReservedNameCharacter(c); }

// The most Linux moves in one read or write call.
inline constexpr size_t kMaxTransferPerCall = 0x7FFFF000;

// A Windows path (full, drive-relative, relative or \\?\ form) to the Linux
// path it names. ERROR_SUCCESS, or the error Windows gives for that path:
// ERROR_INVALID_NAME for characters Windows refuses, ERROR_PATH_NOT_FOUND for
// another drive, ERROR_BAD_NETPATH for UNC paths, ERROR_FILE_NOT_FOUND for
// volume and device names.
DWORD WindowsPathToLinux(LPCWSTR path, std::string& linux_path);
// An absolute Linux path as a path on drive C:; false for a relative one.
bool LinuxPathToWindows(const std::string& linux_path, std::u16string& windows_path);

// The Windows attributes of a file with this status: directory, read-only
// (no owner write bit), reparse point (a symbolic link), else normal.
DWORD AttributesFromStat(const struct stat& status);

// A time of a statx as a file time, and the times of a statx: the creation
// time (0 where the file system records no birth), the last access and the
// last write.
inline FILETIME FileTimeOfStatx(const struct statx_timestamp& t) { return FileTimeOfUnix(t.tv_sec, t.tv_nsec); }
void FileTimesOfStatx(const struct statx& status, FILETIME& creation, FILETIME& last_access, FILETIME& last_write);

// Whether the share modes of the handles open on the entry let it be deleted
// or renamed: ERROR_SUCCESS, or ERROR_SHARING_VIOLATION when one of them did
// not share delete access (as Windows answers DeleteFileW and MoveFileExW).
// A missing entry is not open anywhere: ERROR_SUCCESS.
DWORD CheckDeleteSharing(const std::string& linux_path);

// The Linux side of a file handle, for the layer's other areas (backup
// streams): its descriptor and path, valid while the returned keeper lives.
// Null with ERROR_INVALID_HANDLE for anything but a file handle.
struct FileHandleSide {
  int fd = -1;
  std::string path;
  bool directory = false;
  bool link_itself = false;  // a symbolic link opened itself: no data
  bool can_read = false;
  bool can_write = false;
};
std::shared_ptr<void> GetFileHandleSide(HANDLE handle, FileHandleSide& side);

// The sector size the layer holds unbuffered handles on that file system
// to: its direct-I/O offset alignment, at least 512.
DWORD SectorSizeOfPath(const std::string& linux_path);

// FSCTL_GET_RETRIEVAL_POINTERS on a descriptor, from the file system's
// extent map (FIEMAP); a cluster is the file system's block. As
// DeviceIoControl answers: ERROR_INVALID_FUNCTION where the file system keeps
// no map (tmpfs), ERROR_HANDLE_EOF past the end, ERROR_MORE_DATA when the
// output holds only the first runs.
BOOL RetrievalPointersOf(int fd, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);

// The NT file functions the layer's ntdll module exports by name
// (GetProcAddress). Information classes served: the file's basic
// information (4), its volume's size information (3, in 512-byte sectors of
// the file system's block), and the I/O priority hint (43, set only). Other
// classes answer STATUS_INVALID_INFO_CLASS, other handles
// STATUS_INVALID_HANDLE. The status block's status and count are filled.
// Linux keeps an I/O priority per thread, not per handle: the hint applies
// to the calling thread's I/O (very low: the idle class; low, normal, high:
// best-effort levels 7, the default, 0); critical is refused as for a user
// program.
namespace nt {
NTSTATUS QueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG length, int info_class);
NTSTATUS QueryVolumeInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG length,
                                    int info_class);
NTSTATUS SetInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG length, int info_class);
}  // namespace nt

}  // namespace platform
