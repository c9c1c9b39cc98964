// The Windows API layer: each operation passes its arguments to the API
// function unchanged and returns its result; an operation without a function
// answers as that function's failure.
#include "core/common/layer_nt.h"

namespace Windows {
namespace {

// The signatures of the functions bound at start-up.
using SHGetFileInfoFn = DWORD_PTR (*)(LPCWSTR, DWORD, SHFILEINFOW*, UINT, UINT);
using SHGetPathFromIDListFn = BOOL (*)(const ITEMIDLIST*, LPWSTR);
using ShellNotifyIconFn = BOOL (*)(DWORD, NOTIFYICONDATAW*);
using ProcessWalkFn = BOOL (*)(HANDLE, PROCESSENTRY32W*);
using ModuleWalkFn = BOOL (*)(HANDLE, MODULEENTRY32W*);
using VersionInfoSizeFn = DWORD (*)(LPCWSTR, DWORD*);
using VersionInfoFn = BOOL (*)(LPCWSTR, DWORD, DWORD, void*);
using VerQueryValueFn = BOOL (*)(const void*, LPCWSTR, void**, UINT*);
using CredWriteFn = BOOL (*)(CREDENTIALW*, DWORD);
using CredReadFn = BOOL (*)(LPCWSTR, DWORD, DWORD, CREDENTIALW**);
using CredDeleteFn = BOOL (*)(LPCWSTR, DWORD, DWORD);
using CredFreeFn = void (*)(void*);
using CredEnumerateFn = BOOL (*)(LPCWSTR, DWORD, DWORD*, CREDENTIALW***);
using CredMarshalFn = BOOL (*)(int, void*, LPWSTR*);
using CredUnmarshalFn = BOOL (*)(LPCWSTR, int*, void**);
using RegDeleteKeyExFn = LSTATUS (*)(HKEY, LPCWSTR, REGSAM, DWORD);
using DisableRedirectionFn = BOOL (*)(void**);
using RevertRedirectionFn = BOOL (*)(void*);
using NativeSystemInfoFn = void (*)(SYSTEM_INFO*);

// Fn is deduced from the pointer being filled, so the cast takes its signature from that member's
// type. Nothing compares it with the real function: an alias that does not match still compiles,
// and the mismatch shows only when the function is called.
template <class Fn>
void Bind(HMODULE module, const char* name, Fn& fn) {
  fn = module ? reinterpret_cast<Fn>(::GetProcAddress(module, name)) : nullptr;
}

// Optional functions, looked up once in modules already loaded; a module or
// function that is missing leaves the pointer null.
struct BoundFunctions {
  SHGetFileInfoFn sh_get_file_info = nullptr;
  SHGetPathFromIDListFn sh_get_path_from_id_list = nullptr;
  ShellNotifyIconFn shell_notify_icon = nullptr;
  ProcessWalkFn process32_first = nullptr;
  ProcessWalkFn process32_next = nullptr;
  ModuleWalkFn module32_first = nullptr;
  VersionInfoSizeFn get_file_version_info_size = nullptr;
  VersionInfoFn get_file_version_info = nullptr;
  VerQueryValueFn ver_query_value = nullptr;
  CredWriteFn cred_write = nullptr;
  CredReadFn cred_read = nullptr;
  CredDeleteFn cred_delete = nullptr;
  CredFreeFn cred_free = nullptr;
  CredEnumerateFn cred_enumerate = nullptr;
  CredMarshalFn cred_marshal = nullptr;
  CredUnmarshalFn cred_unmarshal = nullptr;
  // Null here does not lead to a failure answer: RegDeleteKeyExW then goes to RegDeleteKeyW.
  RegDeleteKeyExFn reg_delete_key_ex = nullptr;
  DisableRedirectionFn disable_redirection = nullptr;
  RevertRedirectionFn revert_redirection = nullptr;
  NativeSystemInfoFn native_system_info = nullptr;

  BoundFunctions() {
    // Failed lookups change the thread's last error. It is saved here and put back at the end, so
    // that a first use of Bound() between an API call and its GetLastError does not disturb the
    // caller.
    const DWORD saved = ::GetLastError();
    // GetModuleHandleA does not load a module and takes no reference on it, so the pointers hold
    // only while the module stays loaded. A module that is loaded after this constructor has run
    // stays unbound for the rest of the run, as the lookup is not repeated.
    HMODULE shell = ::GetModuleHandleA("shell32");
    Bind(shell, "SHGetFileInfoW", sh_get_file_info);
    Bind(shell, "SHGetPathFromIDListW", sh_get_path_from_id_list);
    Bind(shell, "Shell_NotifyIconW", shell_notify_icon);
    HMODULE kernel = ::GetModuleHandleA("kernel32");
    Bind(kernel, "Process32FirstW", process32_first);
    Bind(kernel, "Process32NextW", process32_next);
    Bind(kernel, "Module32FirstW", module32_first);
    Bind(kernel, "GetNativeSystemInfo", native_system_info);
    Bind(kernel, "Wow64DisableWow64FsRedirection", disable_redirection);
    Bind(kernel, "Wow64RevertWow64FsRedirection", revert_redirection);
    HMODULE version = ::GetModuleHandleA("version");
    Bind(version, "GetFileVersionInfoSizeW", get_file_version_info_size);
    Bind(version, "GetFileVersionInfoW", get_file_version_info);
    Bind(version, "VerQueryValueW", ver_query_value);
    HMODULE advapi = ::GetModuleHandleA("advapi32");
    Bind(advapi, "CredDeleteW", cred_delete);
    Bind(advapi, "CredEnumerateW", cred_enumerate);
    Bind(advapi, "CredFree", cred_free);
    Bind(advapi, "CredMarshalCredentialW", cred_marshal);
    Bind(advapi, "CredReadW", cred_read);
    Bind(advapi, "CredUnmarshalCredentialW", cred_unmarshal);
    Bind(advapi, "CredWriteW", cred_write);
    Bind(advapi, "RegDeleteKeyExW", reg_delete_key_ex);
    ::SetLastError(saved);
  }
};

// The local static is built on the first call, and the language makes concurrent first calls wait
// until it is complete. Later calls only read it, so no lock is needed. It also works when a
// static initializer elsewhere gets here before LayerOwner does.
const BoundFunctions& Bound() {
  static const BoundFunctions bound;
  return bound;
}

// The answer of an operation whose function does not exist here.
template <class T>
T Absent(T failure) {
  ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return failure;
}

// Made before main and deleted at exit, after which the pointer is null.
struct LayerOwner {
  // Bound() is called for its effect alone: the lookups happen now instead of at the first use of
  // an optional function, and the table is complete before the new layer can be reached through
  // g_layer_nt.
  LayerOwner() {
    Bound();
    g_layer_nt = new LayerNT;
    owned = g_layer_nt;
  }
  // Deletes the layer made here even if g_layer_nt has been pointed elsewhere meanwhile. The
  // global is cleared only while it still holds that layer, so a replacement set by other code is
  // left in place and is not freed here.
  ~LayerOwner() {
    delete owned;
    if (g_layer_nt == owned) g_layer_nt = nullptr;
  }
  // Remembers the layer made here, as other code can change g_layer_nt. This initializer runs
  // before the constructor body, so it does not wipe the value stored there.
  LayerNT* owned = nullptr;
};

}  // namespace

// Null is a constant initializer, in place before any constructor runs, so it cannot overwrite
// what LayerOwner stores. Static initializers in other source files may run before LayerOwner and
// still see null.
LayerNT* g_layer_nt = nullptr;

namespace {
const LayerOwner g_layer_owner;
}  // namespace

// The operations that go straight to Absent ignore their arguments. Output buffers and structures
// stay as the caller left them, without even a terminator, so the result has to be checked before
// any of them is read.
ATOM LayerNT::RegisterClassExW(const WNDCLASSEXW*) { return Absent<ATOM>(0); }

LRESULT LayerNT::DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return Absent<LRESULT>(0); }

// A window value may itself be 0, so the result alone does not show that the operation is absent;
// the last error set by Absent does.
LONG LayerNT::GetWindowLongW(HWND, int) { return Absent<LONG>(0); }

LONG LayerNT::SetWindowLongW(HWND, int, LONG) { return Absent<LONG>(0); }

// What a result means depends on the message, so here too 0 can look like a real answer and only
// the last error tells.
LRESULT LayerNT::SendMessageW(HWND, UINT, WPARAM, LPARAM) { return Absent<LRESULT>(0); }

BOOL LayerNT::SendNotifyMessageW(HWND, UINT, WPARAM, LPARAM) { return Absent<BOOL>(0); }

BOOL LayerNT::PostMessageW(HWND, UINT, WPARAM, LPARAM) { return Absent<BOOL>(0); }

HWND LayerNT::CreateDialogIndirectParamW(HINSTANCE, const DLGTEMPLATE*, HWND, DLGPROC, LPARAM) {
  return Absent<HWND>(nullptr);
}

// 0 reads as an empty queue, so a loop that drains messages ends at once.
BOOL LayerNT::PeekMessageW(MSG*, HWND, UINT, UINT, UINT) { return Absent<BOOL>(0); }

LRESULT LayerNT::DispatchMessageW(const MSG*) { return Absent<LRESULT>(0); }

UINT LayerNT::RegisterClipboardFormatW(LPCWSTR) { return Absent<UINT>(0); }

int LayerNT::GetClipboardFormatNameW(UINT, LPWSTR, int) { return Absent<int>(0); }

// The leading :: is needed here and in the other forwarding methods: without it the name would
// find the method itself, which would call itself without end. Nothing runs after the API call, so
// the last error it set reaches the caller.
BOOL LayerNT::FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) { return ::FindNextFileW(find, data); }

// Failure is INVALID_HANDLE_VALUE, not null. A valid handle belongs to the caller, who has to
// close it with FindClose.
HANDLE LayerNT::FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) { return ::FindFirstFileW(pattern, data); }

DWORD LayerNT::GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return ::GetCurrentDirectoryW(size, buffer); }

BOOL LayerNT::SetCurrentDirectoryW(LPCWSTR path) { return ::SetCurrentDirectoryW(path); }

HANDLE LayerNT::CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                            DWORD flags, HANDLE template_file) {
  return ::CreateFileW(name, access, share, security, disposition, flags, template_file);
}

BOOL LayerNT::AppendMenuW(HMENU, UINT, UINT_PTR, LPCWSTR) { return Absent<BOOL>(0); }

BOOL LayerNT::ModifyMenuW(HMENU, UINT, UINT, UINT_PTR, LPCWSTR) { return Absent<BOOL>(0); }

DWORD LayerNT::FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPWSTR buffer, DWORD size,
                              void* arguments) {
  return ::FormatMessageW(flags, source, message_id, language, buffer, size, arguments);
}

DWORD LayerNT::GetTempPathW(DWORD size, LPWSTR buffer) { return ::GetTempPathW(size, buffer); }

// With unique 0 the API also creates the file, which the caller then has to delete; any other
// value only forms a name.
UINT LayerNT::GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name) {
  return ::GetTempFileNameW(path, prefix, unique, name);
}

DWORD LayerNT::GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) { return ::GetLogicalDriveStringsW(size, buffer); }

UINT LayerNT::GetDriveTypeW(LPCWSTR root) { return ::GetDriveTypeW(root); }

UINT LayerNT::GetSystemDirectoryW(LPWSTR, UINT) { return Absent<UINT>(0); }

UINT LayerNT::GetWindowsDirectoryW(LPWSTR, UINT) { return Absent<UINT>(0); }

DWORD LayerNT::GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD size) {
  return ::GetShortPathNameW(long_path, short_path, size);
}

BOOL LayerNT::CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security) {
  return ::CreateDirectoryW(path, security);
}

BOOL LayerNT::RemoveDirectoryW(LPCWSTR path) { return ::RemoveDirectoryW(path); }

DWORD LayerNT::GetFileAttributesW(LPCWSTR path) { return ::GetFileAttributesW(path); }

BOOL LayerNT::SetFileAttributesW(LPCWSTR path, DWORD attributes) { return ::SetFileAttributesW(path, attributes); }

BOOL LayerNT::DeleteFileW(LPCWSTR path) { return ::DeleteFileW(path); }

BOOL LayerNT::CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  return ::CopyFileW(from, to, fail_if_exists);
}

BOOL LayerNT::MoveFileW(LPCWSTR from, LPCWSTR to) { return ::MoveFileW(from, to); }

BOOL LayerNT::MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) { return ::MoveFileExW(from, to, flags); }

DWORD LayerNT::GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  return ::GetFullPathNameW(name, size, buffer, file_part);
}

BOOL LayerNT::SetWindowTextW(HWND, LPCWSTR) { return Absent<BOOL>(0); }

void LayerNT::OutputDebugStringW(LPCWSTR text) { ::OutputDebugStringW(text); }

// The registry functions return their error code directly instead of through the last error, and 0
// means success. An opened key belongs to the caller, to be closed with RegCloseKey.
LSTATUS LayerNT::RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result) {
  return ::RegOpenKeyExW(key, subkey, options, access, result);
}

LSTATUS LayerNT::RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR key_class, DWORD options,
                                 REGSAM access, SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition) {
  return ::RegCreateKeyExW(key, subkey, reserved, key_class, options, access, security, result, disposition);
}

LSTATUS LayerNT::RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved,
                               LPWSTR key_class, DWORD* class_size, FILETIME* last_write) {
  return ::RegEnumKeyExW(key, index, name, name_size, reserved, key_class, class_size, last_write);
}

LSTATUS LayerNT::RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved, DWORD* type,
                               BYTE* data, DWORD* data_size) {
  return ::RegEnumValueW(key, index, name, name_size, reserved, type, data, data_size);
}

// RegDeleteKeyExW also ends up here when its own function is not bound.
LSTATUS LayerNT::RegDeleteKeyW(HKEY key, LPCWSTR subkey) { return ::RegDeleteKeyW(key, subkey); }

LSTATUS LayerNT::RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  return ::RegSetValueExW(key, name, reserved, type, data, size);
}

LSTATUS LayerNT::RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return ::RegQueryValueExW(key, name, reserved, type, data, size);
}

LSTATUS LayerNT::RegDeleteValueW(HKEY key, LPCWSTR name) { return ::RegDeleteValueW(key, name); }

BOOL LayerNT::SystemParametersInfoW(UINT, UINT, void*, UINT) { return Absent<BOOL>(0); }

HFONT LayerNT::CreateFontIndirectW(const LOGFONTW*) { return Absent<HFONT>(nullptr); }

BOOL LayerNT::GetTextMetricsW(HDC, TEXTMETRICW*) { return Absent<BOOL>(0); }

// The callback is not called, so a caller that collects fonts in it ends up with none.
int LayerNT::EnumFontFamiliesExW(HDC, LOGFONTW*, FONTENUMPROCW, LPARAM, DWORD) { return Absent<int>(0); }

DWORD LayerNT::ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR out, DWORD size) {
  return ::ExpandEnvironmentStringsW(source, out, size);
}

BOOL LayerNT::GetOpenFileNameW(OPENFILENAMEW*) { return Absent<BOOL>(0); }

BOOL LayerNT::GetSaveFileNameW(OPENFILENAMEW*) { return Absent<BOOL>(0); }

// The API answers -1, not 0, for a character without a key, so the same value stands for failure
// here and in VkKeyScanExW.
SHORT LayerNT::VkKeyScanW(WCHAR) { return Absent<SHORT>(-1); }

SHORT LayerNT::VkKeyScanExW(WCHAR, HKL) { return Absent<SHORT>(-1); }

BOOL LayerNT::WinHelpW(HWND, LPCWSTR, UINT, ULONG_PTR) { return Absent<BOOL>(0); }

HMODULE LayerNT::LoadLibraryW(LPCWSTR name) { return ::LoadLibraryW(name); }

HMODULE LayerNT::LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags) {
  return ::LoadLibraryExW(name, reserved, flags);
}

// The process information is not written, so after this 0 there are no handles to close.
BOOL LayerNT::CreateProcessW(LPCWSTR, LPWSTR, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*, BOOL, DWORD, void*, LPCWSTR,
                             STARTUPINFOW*, PROCESS_INFORMATION*) {
  return Absent<BOOL>(0);
}

void LayerNT::GetStartupInfoW(STARTUPINFOW* startup) { ::GetStartupInfoW(startup); }

BOOL LayerNT::GetUserNameW(LPWSTR buffer, DWORD* size) { return ::GetUserNameW(buffer, size); }

BOOL LayerNT::GetComputerNameW(LPWSTR buffer, DWORD* size) { return ::GetComputerNameW(buffer, size); }

BOOL LayerNT::SetComputerNameW(LPCWSTR) { return Absent<BOOL>(0); }

DWORD LayerNT::GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  return ::GetModuleFileNameW(module, buffer, size);
}

int LayerNT::GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  return ::GetLocaleInfoW(locale, type, data, size);
}

int LayerNT::GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int size) {
  return ::GetTimeFormatW(locale, flags, time, picture, out, size);
}

int LayerNT::GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int size) {
  return ::GetDateFormatW(locale, flags, time, picture, out, size);
}

int LayerNT::GetNumberFormatW(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format, LPWSTR out,
                              int size) {
  return ::GetNumberFormatW(locale, flags, value, format, out, size);
}

// ShellExecuteW reports success with a value above 32, so null counts as failure for callers that
// test it that way.
HINSTANCE LayerNT::ShellExecuteW(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, int) { return Absent<HINSTANCE>(nullptr); }

BOOL LayerNT::ShellExecuteExW(SHELLEXECUTEINFOW*) { return Absent<BOOL>(0); }

// The optional functions follow one pattern from here on: take the pointer from the table, call it
// if bound, otherwise answer through Absent. Absent is evaluated only in the second case, so the
// last error of a real call is kept.
DWORD_PTR LayerNT::SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags) {
  const auto fn = Bound().sh_get_file_info;
  return fn ? fn(path, attributes, info, size, flags) : Absent<DWORD_PTR>(0);
}

BOOL LayerNT::SHGetPathFromIDListW(const ITEMIDLIST* list, LPWSTR path) {
  const auto fn = Bound().sh_get_path_from_id_list;
  return fn ? fn(list, path) : Absent<BOOL>(0);
}

BOOL LayerNT::Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  const auto fn = Bound().shell_notify_icon;
  return fn ? fn(message, data) : Absent<BOOL>(0);
}

BOOL LayerNT::Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  const auto fn = Bound().process32_first;
  return fn ? fn(snapshot, entry) : Absent<BOOL>(0);
}

BOOL LayerNT::Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  const auto fn = Bound().process32_next;
  return fn ? fn(snapshot, entry) : Absent<BOOL>(0);
}

BOOL LayerNT::Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry) {
  const auto fn = Bound().module32_first;
  return fn ? fn(snapshot, entry) : Absent<BOOL>(0);
}

DWORD LayerNT::GetFileVersionInfoSizeW(LPCWSTR file, DWORD* handle) {
  const auto fn = Bound().get_file_version_info_size;
  return fn ? fn(file, handle) : Absent<DWORD>(0);
}

BOOL LayerNT::GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, void* data) {
  const auto fn = Bound().get_file_version_info;
  return fn ? fn(file, handle, size, data) : Absent<BOOL>(0);
}

BOOL LayerNT::VerQueryValueW(const void* block, LPCWSTR sub_block, void** buffer, UINT* size) {
  const auto fn = Bound().ver_query_value;
  return fn ? fn(block, sub_block, buffer, size) : Absent<BOOL>(0);
}

BOOL LayerNT::CredWriteW(CREDENTIALW* credential, DWORD flags) {
  const auto fn = Bound().cred_write;
  return fn ? fn(credential, flags) : Absent<BOOL>(0);
}

// On success the API allocates the credential, and the caller gives it back through CredFree.
BOOL LayerNT::CredReadW(LPCWSTR target, DWORD type, DWORD flags, CREDENTIALW** credential) {
  const auto fn = Bound().cred_read;
  return fn ? fn(target, type, flags, credential) : Absent<BOOL>(0);
}

BOOL LayerNT::CredDeleteW(LPCWSTR target, DWORD type, DWORD flags) {
  const auto fn = Bound().cred_delete;
  return fn ? fn(target, type, flags) : Absent<BOOL>(0);
}

// There is no result to fail with, so without the function this does nothing and leaves the last
// error alone.
void LayerNT::CredFree(void* buffer) {
  if (const auto fn = Bound().cred_free) fn(buffer);
}

BOOL LayerNT::CredEnumerateW(LPCWSTR filter, DWORD flags, DWORD* count, CREDENTIALW*** credentials) {
  const auto fn = Bound().cred_enumerate;
  return fn ? fn(filter, flags, count, credentials) : Absent<BOOL>(0);
}

BOOL LayerNT::CredMarshalCredentialW(int type, void* credential, LPWSTR* marshaled) {
  const auto fn = Bound().cred_marshal;
  return fn ? fn(type, credential, marshaled) : Absent<BOOL>(0);
}

BOOL LayerNT::CredUnmarshalCredentialW(LPCWSTR marshaled, int* type, void** credential) {
  const auto fn = Bound().cred_unmarshal;
  return fn ? fn(marshaled, type, credential) : Absent<BOOL>(0);
}

BOOL LayerNT::WriteConsoleW(HANDLE console, const void* text, DWORD count, DWORD* written, void* reserved) {
  return ::WriteConsoleW(console, text, count, written, reserved);
}

DWORD LayerNT::GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  return ::GetEnvironmentVariableW(name, buffer, size);
}

BOOL LayerNT::SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) { return ::SetEnvironmentVariableW(name, value); }

// Without the bound function this falls back to the class's own RegDeleteKeyW, which takes neither
// view nor reserved, so the key is then looked for in the default registry view. Both ways return
// an error code, and Absent is not involved.
LSTATUS LayerNT::RegDeleteKeyExW(HKEY key, LPCWSTR subkey, REGSAM view, DWORD reserved) {
  if (const auto fn = Bound().reg_delete_key_ex) return fn(key, subkey, view, reserved);
  return RegDeleteKeyW(key, subkey);
}

// A missing function gives a plain 0 and leaves the last error alone, as Absent is not used.
// old_value is then not written either, so it may be passed to Wow64RevertWow64FsRedirection only
// after a nonzero result.
BOOL LayerNT::Wow64DisableWow64FsRedirection(void** old_value) {
  const auto fn = Bound().disable_redirection;
  return fn ? fn(old_value) : 0;
}

BOOL LayerNT::Wow64RevertWow64FsRedirection(void* old_value) {
  const auto fn = Bound().revert_redirection;
  return fn ? fn(old_value) : 0;
}

// One of the two functions is called in either case, so there is no failure to report. Their
// answers can differ for a process running under WOW64, where GetSystemInfo describes the emulated
// system.
void LayerNT::GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (const auto fn = Bound().native_system_info)
    fn(info);
  else
    ::GetSystemInfo(info);
}

}  // namespace Windows
