// The Windows API layer: each operation passes its arguments to the API
// function unchanged and returns its result.
#include "core/common/layer_nt.h"

namespace Windows {
namespace {

using DisableRedirectionFn = BOOL (*)(void**);
using RevertRedirectionFn = BOOL (*)(void*);

// Optional functions, looked up once in modules already loaded; a module or
// function that is missing leaves the pointer null.
struct BoundFunctions {
  DisableRedirectionFn disable_redirection = nullptr;
  RevertRedirectionFn revert_redirection = nullptr;

  BoundFunctions() {
    if (HMODULE kernel = ::GetModuleHandleA("kernel32")) {
      disable_redirection =
          reinterpret_cast<DisableRedirectionFn>(::GetProcAddress(kernel, "Wow64DisableWow64FsRedirection"));
      revert_redirection =
          reinterpret_cast<RevertRedirectionFn>(::GetProcAddress(kernel, "Wow64RevertWow64FsRedirection"));
    }
  }
};

const BoundFunctions& Bound() {
  static const BoundFunctions bound;
  return bound;
}

// Made before main and deleted at exit, after which the pointer is null.
struct LayerOwner {
  LayerOwner() {
    Bound();
    g_layer_nt = new LayerNT;
    owned = g_layer_nt;
  }
  ~LayerOwner() {
    delete owned;
    if (g_layer_nt == owned) g_layer_nt = nullptr;
  }
  LayerNT* owned = nullptr;
};

}  // namespace

LayerNT* g_layer_nt = nullptr;

namespace {
const LayerOwner g_layer_owner;
}  // namespace

BOOL LayerNT::FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) { return ::FindNextFileW(find, data); }

HANDLE LayerNT::FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) { return ::FindFirstFileW(pattern, data); }

DWORD LayerNT::GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return ::GetCurrentDirectoryW(size, buffer); }

HANDLE LayerNT::CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                            DWORD disposition, DWORD flags, HANDLE template_file) {
  return ::CreateFileW(name, access, share, security, disposition, flags, template_file);
}

DWORD LayerNT::FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPWSTR buffer,
                              DWORD size, void* arguments) {
  return ::FormatMessageW(flags, source, message_id, language, buffer, size, arguments);
}

DWORD LayerNT::GetTempPathW(DWORD size, LPWSTR buffer) { return ::GetTempPathW(size, buffer); }

UINT LayerNT::GetDriveTypeW(LPCWSTR root) { return ::GetDriveTypeW(root); }

BOOL LayerNT::CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security) {
  return ::CreateDirectoryW(path, security);
}

BOOL LayerNT::RemoveDirectoryW(LPCWSTR path) { return ::RemoveDirectoryW(path); }

DWORD LayerNT::GetFileAttributesW(LPCWSTR path) { return ::GetFileAttributesW(path); }

BOOL LayerNT::SetFileAttributesW(LPCWSTR path, DWORD attributes) { return ::SetFileAttributesW(path, attributes); }

BOOL LayerNT::DeleteFileW(LPCWSTR path) { return ::DeleteFileW(path); }

BOOL LayerNT::MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) { return ::MoveFileExW(from, to, flags); }

DWORD LayerNT::GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  return ::GetFullPathNameW(name, size, buffer, file_part);
}

LSTATUS LayerNT::RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result) {
  return ::RegOpenKeyExW(key, subkey, options, access, result);
}

LSTATUS LayerNT::RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                                  DWORD* size) {
  return ::RegQueryValueExW(key, name, reserved, type, data, size);
}

DWORD LayerNT::GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  return ::GetEnvironmentVariableW(name, buffer, size);
}

BOOL LayerNT::SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  return ::SetEnvironmentVariableW(name, value);
}

int LayerNT::GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  return ::GetLocaleInfoW(locale, type, data, size);
}

int LayerNT::GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                            int size) {
  return ::GetTimeFormatW(locale, flags, time, picture, out, size);
}

int LayerNT::GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                            int size) {
  return ::GetDateFormatW(locale, flags, time, picture, out, size);
}

BOOL LayerNT::Wow64DisableWow64FsRedirection(void** old_value) {
  const auto fn = Bound().disable_redirection;
  return fn ? fn(old_value) : 0;
}

BOOL LayerNT::Wow64RevertWow64FsRedirection(void* old_value) {
  const auto fn = Bound().revert_redirection;
  return fn ? fn(old_value) : 0;
}

}  // namespace Windows
