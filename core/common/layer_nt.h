// The Windows API layer: one virtual operation per API function, in its
// UTF-16 form, with the function's own arguments and result. Code that goes
// through the layer calls g_layer_nt instead of the function, so that a test
// can put a derived layer in its place. Functions that older systems lack are
// bound by name once at start-up and fall back when missing.
//
// Only the operations this program calls are declared (the registry reader,
// the locale time formats, and the file, folder and environment functions
// the layer offers); the others of the full layer have no caller here.
#pragma once

#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/locale.h"
#include "platform/win/registry.h"
#include "platform/win/system.h"
#include "platform/win/types.h"

namespace Windows {

class LayerNT {
 public:
  LayerNT() = default;
  virtual ~LayerNT() = default;
  LayerNT(const LayerNT&) = delete;
  LayerNT& operator=(const LayerNT&) = delete;

  // Files and folders.
  virtual BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
  virtual HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
  virtual DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
  virtual HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                             DWORD disposition, DWORD flags, HANDLE template_file);
  virtual DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPWSTR buffer,
                               DWORD size, void* arguments);
  virtual DWORD GetTempPathW(DWORD size, LPWSTR buffer);
  virtual UINT GetDriveTypeW(LPCWSTR root);
  virtual BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
  virtual BOOL RemoveDirectoryW(LPCWSTR path);
  virtual DWORD GetFileAttributesW(LPCWSTR path);
  virtual BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
  virtual BOOL DeleteFileW(LPCWSTR path);
  virtual BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
  virtual DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part);

  // Registry.
  virtual LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result);
  virtual LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                                   DWORD* size);

  // Environment.
  virtual DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
  virtual BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

  // Locale information and the date and time pictures.
  virtual int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
  virtual int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                             int size);
  virtual int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                             int size);

  // Bound at start-up; the file-system redirection of 32-bit processes.
  // Without the function (always on Linux: no such redirection) they answer 0.
  virtual BOOL Wow64DisableWow64FsRedirection(void** old_value);
  virtual BOOL Wow64RevertWow64FsRedirection(void* old_value);
};

// The one layer, made before main runs and deleted at exit. Tests may point
// it at a derived layer for a while.
extern LayerNT* g_layer_nt;

}  // namespace Windows
