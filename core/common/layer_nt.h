// The Windows API layer: one virtual operation per API function, in its
// UTF-16 form, with the function's own arguments and result. Code that goes
// through the layer calls g_layer_nt instead of the function, so that a test
// can put a derived layer in its place. Functions that older systems lack are
// bound by name once at start-up and fall back when missing.
//
// Operations whose function the platform layer offers call it. The others
// call nothing and answer the function's failure value with
// ERROR_CALL_NOT_IMPLEMENTED as the last error (or as the status of a
// registry operation): windows and messages, menus, dialogs, the clipboard,
// fonts, the shell and the functions bound at start-up (shell, process
// snapshots, version resources, credentials), which no module here exports,
// and the few without a Linux form (marked below): the system and Windows
// folders, starting a program from a Windows command line, and renaming the
// computer. The layer holds no state: any thread may call it.
#pragma once

#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/locale.h"
#include "platform/win/registry.h"
#include "platform/win/shell.h"
#include "platform/win/system.h"
#include "platform/win/types.h"

namespace Windows {

// Records of the functions that only answer "absent" here; never looked into.
using HMENU = void*;
using HINSTANCE = void*;
using HFONT = void*;
using HDC = void*;
using HKL = void*;
using ATOM = WORD;
using WPARAM = uintptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;
using SHORT = int16_t;
struct WNDCLASSEXW;
struct MSG;
struct DLGTEMPLATE;
using DLGPROC = intptr_t (*)(HWND, UINT, WPARAM, LPARAM);
struct LOGFONTW;
struct TEXTMETRICW;
using FONTENUMPROCW = int (*)(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM);
struct OPENFILENAMEW;
struct PROCESS_INFORMATION;
struct SHELLEXECUTEINFOW;
struct SHFILEINFOW;
struct NOTIFYICONDATAW;
struct PROCESSENTRY32W;
struct MODULEENTRY32W;
struct CREDENTIALW;

class LayerNT {
 public:
  LayerNT() = default;
  virtual ~LayerNT() = default;
  LayerNT(const LayerNT&) = delete;
  LayerNT& operator=(const LayerNT&) = delete;

  // Windows and messages (absent).
  virtual ATOM RegisterClassExW(const WNDCLASSEXW* window_class);
  virtual LRESULT DefWindowProcW(HWND window, UINT message, WPARAM w, LPARAM l);
  virtual LONG GetWindowLongW(HWND window, int index);
  virtual LONG SetWindowLongW(HWND window, int index, LONG value);
  virtual LRESULT SendMessageW(HWND window, UINT message, WPARAM w, LPARAM l);
  virtual BOOL SendNotifyMessageW(HWND window, UINT message, WPARAM w, LPARAM l);
  virtual BOOL PostMessageW(HWND window, UINT message, WPARAM w, LPARAM l);
  virtual HWND CreateDialogIndirectParamW(HINSTANCE instance, const DLGTEMPLATE* dialog, HWND parent, DLGPROC proc,
                                          LPARAM init);
  virtual BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove);
  virtual LRESULT DispatchMessageW(const MSG* message);
  virtual UINT RegisterClipboardFormatW(LPCWSTR name);
  virtual int GetClipboardFormatNameW(UINT format, LPWSTR name, int size);

  // Files, folders and menus.
  virtual BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
  virtual HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
  virtual DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
  virtual BOOL SetCurrentDirectoryW(LPCWSTR path);
  virtual HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                             DWORD disposition, DWORD flags, HANDLE template_file);
  virtual BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR item);  // absent
  virtual BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR item);  // absent
  virtual DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPWSTR buffer,
                               DWORD size, void* arguments);
  virtual DWORD GetTempPathW(DWORD size, LPWSTR buffer);
  virtual UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name);
  virtual DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);
  virtual UINT GetDriveTypeW(LPCWSTR root);
  virtual UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);   // absent: no Windows folder
  virtual UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);  // absent: no Windows folder
  virtual DWORD GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD size);
  virtual BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
  virtual BOOL RemoveDirectoryW(LPCWSTR path);
  virtual DWORD GetFileAttributesW(LPCWSTR path);
  virtual BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
  virtual BOOL DeleteFileW(LPCWSTR path);
  virtual BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists);
  virtual BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
  virtual BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
  virtual DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part);
  virtual BOOL SetWindowTextW(HWND window, LPCWSTR text);  // absent
  virtual void OutputDebugStringW(LPCWSTR text);

  // Registry (read-only here: the writing operations answer ERROR_ACCESS_DENIED).
  virtual LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result);
  virtual LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR key_class, DWORD options,
                                  REGSAM access, SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
  virtual LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved,
                                LPWSTR key_class, DWORD* class_size, FILETIME* last_write);
  virtual LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved,
                                DWORD* type, BYTE* data, DWORD* data_size);
  virtual LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey);
  virtual LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
  virtual LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                                   DWORD* size);
  virtual LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);

  // Display, fonts and dialogs (absent), environment, programs, names,
  // locale formats and the shell (absent).
  virtual BOOL SystemParametersInfoW(UINT action, UINT parameter, void* value, UINT update);
  virtual HFONT CreateFontIndirectW(const LOGFONTW* font);
  virtual BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
  virtual int EnumFontFamiliesExW(HDC dc, LOGFONTW* font, FONTENUMPROCW proc, LPARAM l, DWORD flags);
  virtual DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR out, DWORD size);
  virtual BOOL GetOpenFileNameW(OPENFILENAMEW* dialog);
  virtual BOOL GetSaveFileNameW(OPENFILENAMEW* dialog);
  virtual SHORT VkKeyScanW(WCHAR c);  // absent: -1, no key
  virtual SHORT VkKeyScanExW(WCHAR c, HKL layout);
  virtual BOOL WinHelpW(HWND window, LPCWSTR file, UINT command, ULONG_PTR data);
  virtual HMODULE LoadLibraryW(LPCWSTR name);
  virtual HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags);
  virtual BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, SECURITY_ATTRIBUTES* process,
                              SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags, void* environment,
                              LPCWSTR directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info);  // absent
  virtual void GetStartupInfoW(STARTUPINFOW* startup);
  virtual BOOL GetUserNameW(LPWSTR buffer, DWORD* size);
  virtual BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);
  virtual BOOL SetComputerNameW(LPCWSTR name);  // absent
  virtual DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
  virtual int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
  virtual int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                             int size);
  virtual int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                             int size);
  virtual int GetNumberFormatW(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format, LPWSTR out,
                               int size);
  virtual HINSTANCE ShellExecuteW(HWND window, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                  LPCWSTR directory, int show);
  virtual BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

  // Bound at start-up; without their function they answer 0.
  virtual DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);
  virtual BOOL SHGetPathFromIDListW(const ITEMIDLIST* list, LPWSTR path);
  virtual BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
  virtual BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
  virtual BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
  virtual BOOL Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry);
  virtual DWORD GetFileVersionInfoSizeW(LPCWSTR file, DWORD* handle);
  virtual BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, void* data);
  virtual BOOL VerQueryValueW(const void* block, LPCWSTR sub_block, void** buffer, UINT* size);
  virtual BOOL CredWriteW(CREDENTIALW* credential, DWORD flags);
  virtual BOOL CredReadW(LPCWSTR target, DWORD type, DWORD flags, CREDENTIALW** credential);
  virtual BOOL CredDeleteW(LPCWSTR target, DWORD type, DWORD flags);
  virtual void CredFree(void* buffer);
  virtual BOOL CredEnumerateW(LPCWSTR filter, DWORD flags, DWORD* count, CREDENTIALW*** credentials);
  virtual BOOL CredMarshalCredentialW(int type, void* credential, LPWSTR* marshaled);
  virtual BOOL CredUnmarshalCredentialW(LPCWSTR marshaled, int* type, void** credential);

  // Console and environment.
  virtual BOOL WriteConsoleW(HANDLE console, const void* text, DWORD count, DWORD* written, void* reserved);
  virtual DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
  virtual BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

  // Bound at start-up, with fallbacks. Deleting a key of a registry view
  // falls back to RegDeleteKeyW (key and subkey; the view is dropped). The
  // file-system redirection of 32-bit processes answers 0 without its
  // function (always here: no such redirection). The native system
  // information falls back to GetSystemInfo.
  virtual LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subkey, REGSAM view, DWORD reserved);
  virtual BOOL Wow64DisableWow64FsRedirection(void** old_value);
  virtual BOOL Wow64RevertWow64FsRedirection(void* old_value);
  virtual void GetNativeSystemInfo(SYSTEM_INFO* info);
};

// The one layer, made before main runs and deleted at exit. Tests may point
// it at a derived layer for a while.
extern LayerNT* g_layer_nt;

}  // namespace Windows
