// Backup streams and privileges.
//
// BackupRead describes a Linux file as the Windows backup stream records:
// its security (owner, group and a DACL from the mode), its data (sparse
// blocks where the file has holes, from SEEK_DATA/SEEK_HOLE), its user
// extended attributes (user.x) as alternate data streams (":x:$DATA") and a
// symbolic link as reparse data. BackupWrite applies such records to a file
// opened for writing; what Linux cannot keep (other stream kinds) is read
// past. Privileges are Linux capabilities: a privilege is enabled when the
// process may raise the capabilities it stands for.
#pragma once

#include <cstdint>

#include "platform/win/api.h"
#include "platform/win/sync.h"
#include "platform/win/types.h"

// Stream kinds of the backup records.
inline constexpr DWORD BACKUP_DATA = 1;
inline constexpr DWORD BACKUP_EA_DATA = 2;
inline constexpr DWORD BACKUP_SECURITY_DATA = 3;
inline constexpr DWORD BACKUP_ALTERNATE_DATA = 4;
inline constexpr DWORD BACKUP_LINK = 5;
inline constexpr DWORD BACKUP_REPARSE_DATA = 8;
inline constexpr DWORD BACKUP_SPARSE_BLOCK = 9;
inline constexpr DWORD STREAM_SPARSE_ATTRIBUTE = 8;

// Privileges.
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_CANT_OPEN_ANONYMOUS = 1347;

// GetFileAttributesExW.
inline constexpr int GetFileExInfoStandard = 0;
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;  // the birth time where the file system records one, else 0
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

#define PLATFORM_BACKUP_API(X)                                                                    \
  /* The records of the file, in slices of any size; *context holds the walk (null at first). */ \
  /* abort frees it. TRUE with 0 bytes at the end. A file that shrank while read answers */     \
  /* ERROR_HANDLE_EOF. */                                                                         \
  X(BOOL, BackupRead,                                                                             \
    (HANDLE file, BYTE * buffer, DWORD count, DWORD * read, BOOL abort, BOOL process_security,    \
     LPVOID * context),                                                                           \
    (file, buffer, count, read, abort, process_security, context))                                \
  /* Moves forward within the data of the current record only; FALSE with ERROR_SEEK when it */  \
  /* reached the record's end first (the distance moved is still reported). */                   \
  X(BOOL, BackupSeek,                                                                             \
    (HANDLE file, DWORD low, DWORD high, DWORD * seeked_low, DWORD * seeked_high, LPVOID * context), \
    (file, low, high, seeked_low, seeked_high, context))                                          \
  /* Applies records given in slices of any size. Security that cannot be applied (an owner */    \
  /* the process may not give) answers ERROR_ACCESS_DENIED; extended attributes the file */        \
  /* system refuses ERROR_PATH_NOT_FOUND; malformed records ERROR_INVALID_DATA, also from the */ \
  /* closing abort call when the last record was cut short. */                                   \
  X(BOOL, BackupWrite,                                                                            \
    (HANDLE file, BYTE * buffer, DWORD count, DWORD * written, BOOL abort, BOOL process_security,  \
     LPVOID * context),                                                                           \
    (file, buffer, count, written, abort, process_security, context))                             \
  /* SeBackupPrivilege, SeRestorePrivilege, SeSecurityPrivilege; others */                        \
  /* ERROR_NO_SUCH_PRIVILEGE. */                                                                  \
  X(BOOL, LookupPrivilegeValueA, (LPCSTR system, LPCSTR name, LUID * luid), (system, name, luid)) \
  /* Raises the capabilities of each privilege into the effective set: backup CAP_DAC_READ_SEARCH, */ \
  /* restore CAP_DAC_OVERRIDE, CAP_CHOWN and CAP_FOWNER, security CAP_SYS_ADMIN. TRUE with */     \
  /* ERROR_NOT_ALL_ASSIGNED when the process does not hold them. */                               \
  X(BOOL, AdjustTokenPrivileges,                                                                  \
    (HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES * state, DWORD length,                      \
     TOKEN_PRIVILEGES * previous, DWORD * returned),                                              \
    (token, disable_all, state, length, previous, returned))                                    \
  /* The entry itself (a link is described as a link, with the directory bit when it leads */    \
  /* to a folder); never FILE_ATTRIBUTE_ENCRYPTED. */                                             \
  X(BOOL, GetFileAttributesExW, (LPCWSTR path, int level, void* info), (path, level, info))

PLATFORM_DECLARE_API(backup, PLATFORM_BACKUP_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_backup.name args; }
PLATFORM_BACKUP_API(PLATFORM_X)
#undef PLATFORM_X

// The encrypting file system, short names and its kin do not exist on Linux:
// every call answers ERROR_NOT_SUPPORTED, and no file reports
// FILE_ATTRIBUTE_ENCRYPTED. Tests replace the entries to run the code above.
inline constexpr DWORD CREATE_FOR_IMPORT = 1;
inline constexpr DWORD CREATE_FOR_DIR = 2;

using PFE_EXPORT_FUNC = DWORD (*)(BYTE* data, void* context, ULONG length);
using PFE_IMPORT_FUNC = DWORD (*)(BYTE* data, void* context, ULONG* length);

#define PLATFORM_NT_FEATURES_API(X)                                                               \
  X(DWORD, OpenEncryptedFileRawW, (LPCWSTR path, ULONG flags, void** context), (path, flags, context)) \
  X(DWORD, ReadEncryptedFileRaw, (PFE_EXPORT_FUNC callback, void* callback_context, void* context), \
    (callback, callback_context, context))                                                        \
  X(DWORD, WriteEncryptedFileRaw, (PFE_IMPORT_FUNC callback, void* callback_context, void* context), \
    (callback, callback_context, context))                                                        \
  X(void, CloseEncryptedFileRaw, (void* context), (context))                                      \
  X(BOOL, EncryptFileW, (LPCWSTR path), (path))                                                   \
  X(BOOL, DecryptFileW, (LPCWSTR path, DWORD reserved), (path, reserved))                         \
  X(BOOL, SetFileShortNameW, (HANDLE file, LPCWSTR short_name), (file, short_name))

PLATFORM_DECLARE_API(nt_features, PLATFORM_NT_FEATURES_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_nt_features.name args; }
PLATFORM_NT_FEATURES_API(PLATFORM_X)
#undef PLATFORM_X
