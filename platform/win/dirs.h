// Directories and volumes: listing (FindFirstFileW over opendir/readdir, one
// statx per entry), attributes, creating and removing folders, deleting,
// renaming, hard and symbolic links, link targets, allocated sizes, volume
// paths, kinds, labels, sizes and sector sizes, and the temporary folder.
//
// Paths are those of platform/win/files.h: drive C: is the Linux root, other
// drives, UNC, volume and device paths answer Windows' errors. A volume is a
// Linux mount (/proc/self/mountinfo); its label is empty. Junctions do not
// exist: a link made here is a symbolic link and reads back as one.
#pragma once

#include <string>

#include "platform/win/api.h"
#include "platform/win/types.h"

inline constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;  // the birth time where the file system records one, else 0
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // the reparse tag of a reparse point
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];  // 8.3 names do not exist here: always empty
};

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

// Reparse tags and the reparse data layout (FSCTL_GET_REPARSE_POINT).
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr DWORD SYMLINK_FLAG_RELATIVE = 0x1;
inline constexpr DWORD MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16 * 1024;
inline constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x000900A8;
inline constexpr DWORD FSCTL_SET_REPARSE_POINT = 0x000900A4;

// MoveFileExW.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;  // answers ERROR_NOT_SUPPORTED
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// CreateSymbolicLinkW.
inline constexpr DWORD SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1;
inline constexpr DWORD SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;

// GetDriveTypeW.
inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// GetVolumeInformationW flags.
inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
inline constexpr DWORD FILE_SUPPORTS_SPARSE_FILES = 0x00000040;
inline constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x00000080;
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
inline constexpr DWORD FILE_SUPPORTS_HARD_LINKS = 0x00400000;

inline constexpr DWORD ERROR_DIR_NOT_ROOT = 144;

#define PLATFORM_DIRS_API(X)                                                                       \
  /* The last component may hold '*' and '?'; "*" lists every entry with "." and "..". A name */   \
  /* without wildcards is looked up with one stat. Links are described themselves: */            \
  /* FILE_ATTRIBUTE_REPARSE_POINT, the tag IO_REPARSE_TAG_SYMLINK, and the directory bit when */ \
  /* they lead to a directory. */                                                                 \
  X(HANDLE, FindFirstFileW, (LPCWSTR pattern, WIN32_FIND_DATAW * data), (pattern, data))          \
  X(BOOL, FindNextFileW, (HANDLE find, WIN32_FIND_DATAW * data), (find, data))                    \
  X(BOOL, FindClose, (HANDLE find), (find))                                                       \
  X(DWORD, GetFileAttributesW, (LPCWSTR path), (path))                                            \
  /* Only FILE_ATTRIBUTE_READONLY has a Linux form: no write bits (set), owner write (clear). */  \
  X(BOOL, SetFileAttributesW, (LPCWSTR path, DWORD attributes), (path, attributes))              \
  /* A security descriptor's DACL becomes the folder's mode (see security.h). */                  \
  X(BOOL, CreateDirectoryW, (LPCWSTR path, SECURITY_ATTRIBUTES * security), (path, security))      \
  /* Also removes a symbolic link to a folder, as Windows removes a junction. */                 \
  X(BOOL, RemoveDirectoryW, (LPCWSTR path), (path))                                               \
  X(BOOL, DeleteFileW, (LPCWSTR path), (path))                                                    \
  X(BOOL, MoveFileExW, (LPCWSTR from, LPCWSTR to, DWORD flags), (from, to, flags))               \
  /* MoveFileExW without flags: never over an existing entry. */                                 \
  X(BOOL, MoveFileW, (LPCWSTR from, LPCWSTR to), (from, to))                                       \
  /* The process's current folder (one for all threads, as on Windows). */                      \
  X(BOOL, SetCurrentDirectoryW, (LPCWSTR path), (path))                                            \
  X(BOOL, CreateHardLinkW, (LPCWSTR name, LPCWSTR existing, SECURITY_ATTRIBUTES * security),      \
    (name, existing, security))                                                                   \
  /* A relative target is kept relative; an absolute one names its Linux path. */                \
  X(BOOLEAN, CreateSymbolicLinkW, (LPCWSTR link, LPCWSTR target, DWORD flags), (link, target, flags)) \
  /* FSCTL_GET_REPARSE_POINT of the entry at path itself: a symbolic-link REPARSE_DATA_BUFFER */  \
  /* (absolute targets as \??\C:\..., relative ones with SYMLINK_FLAG_RELATIVE); */              \
  /* ERROR_NOT_A_REPARSE_POINT for other entries, ERROR_MORE_DATA when it does not fit. */        \
  X(BOOL, GetReparsePointW, (LPCWSTR path, LPVOID buffer, DWORD size, DWORD * returned),          \
    (path, buffer, size, returned))                                                               \
  /* The allocated size (st_blocks). */                                                           \
  X(DWORD, GetCompressedFileSizeW, (LPCWSTR path, DWORD * size_high), (path, size_high))          \
  X(BOOL, GetVolumePathNameW, (LPCWSTR path, LPWSTR buffer, DWORD size), (path, buffer, size))    \
  /* root must be a mount point (else ERROR_DIR_NOT_ROOT); the label is empty, the file-system */ \
  /* name the Linux one (ext4, xfs, ...). */                                                      \
  X(BOOL, GetVolumeInformationW,                                                                  \
    (LPCWSTR root, LPWSTR name, DWORD name_size, DWORD * serial, DWORD * max_component,            \
     DWORD * flags, LPWSTR fs_name, DWORD fs_name_size),                                          \
    (root, name, name_size, serial, max_component, flags, fs_name, fs_name_size))                 \
  X(BOOL, GetDiskFreeSpaceExW,                                                                    \
    (LPCWSTR path, ULARGE_INTEGER * available, ULARGE_INTEGER * total, ULARGE_INTEGER * free_bytes), \
    (path, available, total, free_bytes))                                                         \
  /* Bytes per sector from sysfs (logical block size), else 512. */                              \
  X(BOOL, GetDiskFreeSpaceW,                                                                      \
    (LPCWSTR root, DWORD * sectors_per_cluster, DWORD * bytes_per_sector, DWORD * free_clusters,   \
     DWORD * total_clusters),                                                                     \
    (root, sectors_per_cluster, bytes_per_sector, free_clusters, total_clusters))                 \
  /* DRIVE_NO_ROOT_DIR unless root is a mount point; network file systems are DRIVE_REMOTE, */    \
  /* tmpfs DRIVE_RAMDISK, iso9660 and udf DRIVE_CDROM, removable disks DRIVE_REMOVABLE, */         \
  /* kernel pseudo file systems DRIVE_UNKNOWN, the rest DRIVE_FIXED. */                           \
  X(UINT, GetDriveTypeW, (LPCWSTR root), (root))                                                  \
  /* Only drive C: exists. */                                                                     \
  X(DWORD, GetLogicalDrives, (), ())                                                              \
  /* $TMPDIR when it is an absolute path, else /tmp, as C:\...\ . */                              \
  X(DWORD, GetTempPathW, (DWORD size, LPWSTR buffer), (size, buffer))                             \
  /* "C:\" and the final terminator: the count without it, or the size needed. */                 \
  X(DWORD, GetLogicalDriveStringsW, (DWORD size, LPWSTR buffer), (size, buffer))                  \
  /* <path>\<first 3 characters of prefix><hex>.TMP into name (MAX_PATH characters). unique */     \
  /* 0: a free number is found and the file created (exclusively, no link followed, 0600); */      \
  /* else the name is only formed from its low 16 bits. The number used, or 0 with the last */    \
  /* error: ERROR_BUFFER_OVERFLOW for a path too long, ERROR_DIRECTORY for a missing folder, */     \
  /* ERROR_INVALID_NAME for a prefix holding a separator, ERROR_FILE_EXISTS when every */          \
  /* number is taken. */                                                                          \
  X(UINT, GetTempFileNameW, (LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name),             \
    (path, prefix, unique, name))                                                                 \
  /* Data, permission bits and the last-write time of a plain file (anything else answers */     \
  /* ERROR_ACCESS_DENIED); the source's links are followed. An existing target answers */          \
  /* ERROR_FILE_EXISTS when fail_if_exists (the target is created exclusively then, no link */     \
  /* followed), else it is overwritten (through a link, as Windows does) unless it is a folder, */ \
  /* read-only or the source itself. A target this call created is removed when it fails. */       \
  X(BOOL, CopyFileW, (LPCWSTR from, LPCWSTR to, BOOL fail_if_exists), (from, to, fail_if_exists)) \
  /* Linux volumes keep no 8.3 names: an existing entry's path comes back as given, as */         \
  /* Windows answers on a volume without short names. */                                         \
  X(DWORD, GetShortPathNameW, (LPCWSTR long_path, LPWSTR short_path, DWORD size),                 \
    (long_path, short_path, size))

PLATFORM_DECLARE_API(dirs, PLATFORM_DIRS_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_dirs.name args; }
PLATFORM_DIRS_API(PLATFORM_X)
#undef PLATFORM_X

namespace platform {

// The Linux mount that holds an absolute Linux path (longest mount-point
// prefix in /proc/self/mountinfo): its mount point and file-system type.
bool FindMount(const std::string& linux_path, std::string& mount_point, std::string& fs_type);

// The logical sector size of the device under a path (sysfs), else 512.
DWORD LogicalSectorSize(const std::string& linux_path);

// The file name GetTempFileNameW forms for a number: the first 3 characters
// of prefix, the number's low 16 bits in upper-case hexadecimal and ".TMP"
// (at most 11 characters). False, name untouched, when the prefix holds a
// separator or ':' (the name would leave its folder).
bool TemporaryFileName(const char16_t* prefix, UINT number, std::u16string& name);

}  // namespace platform
