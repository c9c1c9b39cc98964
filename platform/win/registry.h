// A small read-only registry: one text file in the Windows registry export
// form, read afresh by each key open.
//
// The file is <registry folder>/registry.reg; the folder is /etc/veltrane
// unless platform::SetRegistryFolder says otherwise. Its content:
//
//   Windows Registry Editor Version 5.00        (optional first line)
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Veltrane\DebugLogs]
//   "cdrecord"=dword:00000001
//   "Folder"="/opt/recorder"                     (REG_SZ; \\ and \" escaped)
//   "Blob"=hex:01,02,03,04                       (REG_BINARY)
//   "Big"=hex(b):01,00,00,00,00,00,00,00         (hex(<type>): any type)
//   @="default value"                            (the unnamed value)
//
// UTF-8, '#' or ';' starts a comment line, a trailing '\' continues a hex
// line. A key exists when a section names it or a key below it. Key and value
// names compare without regard to case, as on Windows; there is one view, so
// KEY_WOW64_* flags change nothing. Nothing writes the registry: the file is
// maintained by the administrator, and the writing functions answer
// ERROR_ACCESS_DENIED.
#pragma once

#include <string>

#include "platform/win/api.h"
#include "platform/win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

#define PLATFORM_REGISTRY_API(X)                                                                 \
  /* Opens a key for reading; any write access answers ERROR_ACCESS_DENIED. A missing key */   \
  /* or registry file answers ERROR_FILE_NOT_FOUND. */                                         \
  X(LSTATUS, RegOpenKeyExW, (HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result), \
    (key, subkey, options, access, result))                                                      \
  /* As Windows: type and size of a value, its data when a buffer of that size is given, */   \
  /* ERROR_MORE_DATA (with the size) when it is too small, ERROR_FILE_NOT_FOUND when the */    \
  /* value is missing. REG_SZ data are UTF-16 with their terminator. */                        \
  X(LSTATUS, RegQueryValueExW,                                                                   \
    (HKEY key, LPCWSTR name, DWORD * reserved, DWORD * type, BYTE * data, DWORD * size),         \
    (key, name, reserved, type, data, size))                                                     \
  /* The keys right below a key, by index in case-blind order, and its values in the */     \
  /* file's order (the unnamed one has the empty name); names keep the case they were */      \
  /* first written in. *name_size counts characters with the terminator, and without it */  \
  /* on return; a short name buffer answers ERROR_MORE_DATA, as a short data buffer does */    \
  /* (with the size). Past the last one: ERROR_NO_MORE_ITEMS. Keys have no class and no */    \
  /* write time (0). An open key enumerates what it read when it was opened. */               \
  X(LSTATUS, RegEnumKeyExW,                                                                      \
    (HKEY key, DWORD index, LPWSTR name, DWORD * name_size, DWORD * reserved, LPWSTR key_class,  \
     DWORD * class_size, FILETIME * last_write),                                                 \
    (key, index, name, name_size, reserved, key_class, class_size, last_write))                  \
  X(LSTATUS, RegEnumValueW,                                                                      \
    (HKEY key, DWORD index, LPWSTR name, DWORD * name_size, DWORD * reserved, DWORD * type,      \
     BYTE * data, DWORD * data_size),                                                            \
    (key, index, name, name_size, reserved, type, data, data_size))                              \
  X(LSTATUS, RegCloseKey, (HKEY key), (key))                                                   \
  /* Nothing writes the registry: creating a key answers ERROR_ACCESS_DENIED; setting or */   \
  /* deleting a value of an open key, and deleting an existing key, too. A missing key */      \
  /* answers ERROR_FILE_NOT_FOUND, a handle that is no key ERROR_INVALID_HANDLE. */             \
  X(LSTATUS, RegCreateKeyExW,                                                                    \
    (HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR key_class, DWORD options, REGSAM access,   \
     SECURITY_ATTRIBUTES * security, PHKEY result, DWORD * disposition),                         \
    (key, subkey, reserved, key_class, options, access, security, result, disposition))          \
  X(LSTATUS, RegSetValueExW,                                                                     \
    (HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size),           \
    (key, name, reserved, type, data, size))                                                     \
  X(LSTATUS, RegDeleteValueW, (HKEY key, LPCWSTR name), (key, name))                             \
  X(LSTATUS, RegDeleteKeyW, (HKEY key, LPCWSTR subkey), (key, subkey))

PLATFORM_DECLARE_API(registry, PLATFORM_REGISTRY_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_registry.name args; }
PLATFORM_REGISTRY_API(PLATFORM_X)
#undef PLATFORM_X

namespace platform {

inline constexpr const char* kDefaultRegistryFolder = "/etc/veltrane";
inline constexpr size_t kMaxRegistryFileBytes = 1 << 20;

// Points the registry at another folder (tests); the empty text restores the
// default. Keys opened before keep what they read.
void SetRegistryFolder(const std::string& folder);
std::string RegistryFolder();

}  // namespace platform
