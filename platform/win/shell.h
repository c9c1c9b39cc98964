// A minimal shell namespace: the desktop holds the computer, the computer
// holds drive C: (the Linux root), and below it the file-system folders and
// files. Folders are reached through IShellFolder2 objects and item
// identifier lists (PIDLs) as on Windows; the lists' item bytes are this
// layer's own (a kind byte and the UTF-16 name).
//
// Special folders (SHGetFolderPathW): common application data is /var/lib,
// application data $XDG_CONFIG_HOME (else ~/.config), local application data
// $XDG_DATA_HOME (else ~/.local/share), the desktop folder ~/Desktop; with
// CSIDL_FLAG_CREATE a missing folder is made. platform::SetSpecialFolderRoot
// puts all of them below another folder (tests).
//
// Shell links, network items, the documents folder and shell change
// notifications do not exist: their requests answer as Windows does when
// the feature is absent (no interface, no such item, registration 0).
#pragma once

#include <string>

#include "platform/win/api.h"
#include "platform/win/types.h"

using HWND = void*;
using LPARAM = intptr_t;
using USHORT = uint16_t;
using SFGAOF = ULONG;
using SHCONTF = DWORD;
using SHGDNF = DWORD;
using VARTYPE = uint16_t;
using BSTR = char16_t*;

struct SHITEMID {
  USHORT cb;  // bytes of this item including cb; 0 ends the list
  BYTE abID[1];
};
struct ITEMIDLIST {
  SHITEMID mkid;
};
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;

// COM results.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr DWORD COINIT_MULTITHREADED = 0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 2;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 1;

struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual ~IUnknown() = default;
};

struct IMalloc : IUnknown {
  virtual void* Alloc(SIZE_T bytes) = 0;
  virtual void* Realloc(void* memory, SIZE_T bytes) = 0;
  virtual void Free(void* memory) = 0;
};

struct IEnumIDList : IUnknown {
  // Up to count relative lists (allocated with the shell allocator); S_FALSE
  // at the end.
  virtual HRESULT Next(ULONG count, LPITEMIDLIST* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
};

// STRRET.
inline constexpr UINT STRRET_WSTR = 0;
inline constexpr UINT STRRET_OFFSET = 1;
inline constexpr UINT STRRET_CSTR = 2;
struct STRRET {
  UINT uType;
  union {
    LPWSTR pOleStr;  // shell allocator
    UINT uOffset;
    char cStr[260];
  };
};

// Attributes (SFGAO_*).
inline constexpr SFGAOF SFGAO_LINK = 0x00010000;
inline constexpr SFGAOF SFGAO_STREAM = 0x00400000;
inline constexpr SFGAOF SFGAO_HIDDEN = 0x00080000;
inline constexpr SFGAOF SFGAO_FILESYSANCESTOR = 0x10000000;
inline constexpr SFGAOF SFGAO_FOLDER = 0x20000000;
inline constexpr SFGAOF SFGAO_FILESYSTEM = 0x40000000;
inline constexpr SFGAOF SFGAO_HASSUBFOLDER = 0x80000000;
inline constexpr SFGAOF SFGAO_BROWSABLE = 0x08000000;
inline constexpr SFGAOF SFGAO_VALIDATE = 0x01000000;

// EnumObjects and GetDisplayNameOf flags.
inline constexpr SHCONTF SHCONTF_FOLDERS = 0x20;
inline constexpr SHCONTF SHCONTF_NONFOLDERS = 0x40;
inline constexpr SHCONTF SHCONTF_INCLUDEHIDDEN = 0x80;
inline constexpr SHGDNF SHGDN_NORMAL = 0;
inline constexpr SHGDNF SHGDN_INFOLDER = 1;
inline constexpr SHGDNF SHGDN_FORPARSING = 0x8000;

// Variants: the forms GetDetailsEx answers.
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    ULONGLONG ullVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};
struct SHCOLUMNID {
  GUID fmtid;
  DWORD pid;
};

struct IShellFolder : IUnknown {
  virtual HRESULT ParseDisplayName(HWND owner, void* bind_context, LPWSTR name, ULONG* eaten,
                                   LPITEMIDLIST* item, ULONG* attributes) = 0;
  virtual HRESULT EnumObjects(HWND owner, SHCONTF flags, IEnumIDList** list) = 0;
  virtual HRESULT BindToObject(LPCITEMIDLIST item, void* bind_context, const GUID& iid, void** out) = 0;
  // The order of two relative lists in the result's low 16 bits (-1, 0, 1).
  virtual HRESULT CompareIDs(LPARAM how, LPCITEMIDLIST a, LPCITEMIDLIST b) = 0;
  virtual HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* items, SFGAOF* attributes) = 0;
  virtual HRESULT GetUIObjectOf(HWND owner, UINT count, LPCITEMIDLIST* items, const GUID& iid, UINT* reserved,
                                void** out) = 0;
  virtual HRESULT GetDisplayNameOf(LPCITEMIDLIST item, SHGDNF flags, STRRET* name) = 0;
};

struct IShellFolder2 : IShellFolder {
  virtual HRESULT GetDetailsEx(LPCITEMIDLIST item, const SHCOLUMNID* column, VARIANT* value) = 0;
};

// Interfaces asked for by id.
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IShellFolder = {0x000214E6, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IShellFolder2 = {0x93F2F68C, 0x1D1B, 0x11D3, {0xA3, 0x0E, 0x00, 0xC0, 0x4F, 0x79, 0xAB, 0xD1}};
inline constexpr GUID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IShellLinkA = {0x000214EE, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The find data of a file-system item (PID 0) and the size column (PID 12).
inline constexpr GUID FMTID_FindData = {0x28636AA6, 0x953D, 0x11D2, {0xB5, 0xD6, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0xD0}};
inline constexpr GUID FMTID_Storage = {0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}};

// Special folders.
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Not replaceable: list and variant helpers.
UINT ILGetSize(LPCITEMIDLIST list);  // bytes including the terminator; 0 for null
BOOL ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b);
BOOL IsEqualGUID(const GUID& a, const GUID& b);
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);
// Into VT_BSTR (from VT_UI8, decimal) or VT_ARRAY | VT_UI1 (unchanged).
HRESULT VariantChangeType(VARIANT* out, const VARIANT* in, USHORT flags, VARTYPE type);
BSTR SysAllocStringLen(const char16_t* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
void* CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(void* memory);

#define PLATFORM_SHELL_API(X)                                                                     \
  X(HRESULT, CoInitializeEx, (void* reserved, DWORD flags), (reserved, flags))                    \
  X(void, CoUninitialize, (), ())                                                                 \
  /* No class is registered: REGDB_E_CLASSNOTREG. */                                              \
  X(HRESULT, CoCreateInstance,                                                                    \
    (const GUID& clsid, IUnknown* outer, DWORD context, const GUID& iid, void** out),             \
    (clsid, outer, context, iid, out))                                                            \
  X(HRESULT, SHGetMalloc, (IMalloc * *allocator), (allocator))                                    \
  X(HRESULT, SHGetDesktopFolder, (IShellFolder * *folder), (folder))                              \
  /* The Windows path of an absolute list (MAX_PATH characters), FALSE when it has none. */     \
  X(BOOL, SHGetPathFromIDListW, (LPCITEMIDLIST list, LPWSTR path), (list, path))                  \
  X(HRESULT, SHGetFolderPathW, (HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path),  \
    (owner, folder, token, flags, path))                                                          \
  /* Shell change notifications do not exist: 0. */                                               \
  X(ULONG, SHChangeNotifyRegister,                                                                \
    (HWND window, int sources, long events, UINT message, int entries, const void* entry),        \
    (window, sources, events, message, entries, entry))                                           \
  X(BOOL, SHChangeNotifyDeregister, (ULONG registration), (registration))

PLATFORM_DECLARE_API(shell, PLATFORM_SHELL_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_shell.name args; }
PLATFORM_SHELL_API(PLATFORM_X)
#undef PLATFORM_X

namespace platform {

// Puts every special folder below root (its Linux path appended); the empty
// text restores the real places.
void SetSpecialFolderRoot(const std::string& root);

}  // namespace platform
