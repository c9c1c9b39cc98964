// errno -> Windows error numbers, FormatMessageW over the layer's own message
// tables, and the few modules that count as loaded.
#include "platform/win/errors.h"
#include "platform/win/files.h"

#include <errno.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/system.h"
#include "platform/win/utf.h"

// Turns Linux failure numbers and NT statuses into Windows error numbers by scanning constant
// tables, and builds FormatMessageW and a small module loader on top. A handle is the address of a
// constant Module record, so the module functions recognise one by comparing pointers:
// GetModuleHandleA and LoadLibraryExW hand it out, GetProcAddress looks up exports by it, and
// FormatMessageW uses it to choose NT status texts. The errors_impl functions that fail record the
// reason through SetLastError before returning 0 or null. The tables are never modified, so no
// call order is needed.
PLATFORM_DEFINE_API(errors, PLATFORM_ERRORS_API)

namespace platform {
namespace {

// One row of either errno table; error holds a general Windows number in kWinErrors and a Winsock
// number in kWsaErrors.
struct ErrnoRow {
  int err;
  DWORD error;
};

// File and general calls. Where Linux has no single Windows counterpart the
// row names what Windows answers in the same situation.
constexpr ErrnoRow kWinErrors[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_INVALID_HANDLE},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_BAD_DEVICE},
    {E2BIG, ERROR_BAD_ENVIRONMENT},
    {ENOEXEC, ERROR_BAD_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ECHILD, ERROR_WAIT_NO_CHILDREN},
    {EAGAIN, ERROR_LOCK_VIOLATION},  // a region or file locked by someone else
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_BAD_DEVICE},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOTTY, ERROR_INVALID_FUNCTION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK_ON_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_FAILED},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENODATA, ERROR_NOT_FOUND},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ENOTSOCK, ERROR_INVALID_HANDLE},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ECONNRESET, ERROR_NETNAME_DELETED},
    {ENOBUFS, ERROR_NO_SYSTEM_RESOURCES},
    {ENOTCONN, ERROR_NOT_CONNECTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {EHOSTUNREACH, ERROR_HOST_UNREACHABLE},
    {ESTALE, ERROR_NETNAME_DELETED},
    {EDQUOT, ERROR_DISK_FULL},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOMEDIUM, ERROR_NOT_READY},
};

// Socket calls.
constexpr ErrnoRow kWsaErrors[] = {
    {0, 0},
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // sending to a peer that is gone
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ECANCELED, WSAECANCELLED},
};

// Scans in order and stops at the first match, so a second row for the same errno would never be
// reached. On a miss error is left untouched, and callers must not read it unless the result is
// true.
template <size_t N>
bool Find(const ErrnoRow (&rows)[N], int err, DWORD& error) {
  for (const ErrnoRow& row : rows) {
    if (row.err == err) {
      error = row.error;
      return true;
    }
  }
  return false;
}

// The modules that count as loaded. Their handles are the addresses of these
// records.
struct Module {
  // Base name without ".dll"; GetModuleHandleA strips that ending from the requested name before
  // it compares.
  const char* name;
};
// Stands for the process itself. It is kept out of kModules, so a name search never returns it;
// GetModuleHandleA gives it for a null name.
const Module kProcessModule{""};
const Module kNtdll{"ntdll"};
const Module kKernel32{"kernel32"};
const Module kAdvapi32{"advapi32"};
// Holds pointers, not copies, because a copied record would have another address and so another
// handle. kAdvapi32 has no row in kExports: its handle is valid, but every GetProcAddress lookup
// on it ends in ERROR_PROC_NOT_FOUND.
const Module* const kModules[] = {&kNtdll, &kKernel32, &kAdvapi32};

// The cast drops const just to fit the handle type. The records are const objects, so nothing may
// write through a handle.
HMODULE HandleOf(const Module& module) { return const_cast<Module*>(&module); }

// Compares addresses without dereferencing the argument, so a null or stale handle simply yields
// false.
bool IsKnownModule(HMODULE module) {
  if (module == HandleOf(kProcessModule)) return true;
  for (const Module* m : kModules)
    if (module == HandleOf(*m)) return true;
  return false;
}

// Gives kExports a function with a fixed address and this exact signature; each call is passed on
// to the global function.
BOOL TzSpecificLocalTimeToSystemTimeExport(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                           SYSTEMTIME* utc) {
  return ::TzSpecificLocalTimeToSystemTime(tz, local, utc);
}

// A name is exported from one module: GetProcAddress needs both module and name to match, so
// asking kKernel32 for "NtSetInformationFile" fails.
struct Export {
  const Module* module;
  const char* name;
  // Untyped, so the caller must cast it back to the exact signature of the function stored here.
  void* address;
};
ULONG RtlNtStatusToDosErrorExport(NTSTATUS status) { return platform::WinErrorFromNtStatus(status); }

const Export kExports[] = {
    {&kKernel32, "TzSpecificLocalTimeToSystemTime",
     reinterpret_cast<void*>(&TzSpecificLocalTimeToSystemTimeExport)},
    {&kNtdll, "NtQueryInformationFile", reinterpret_cast<void*>(&platform::nt::QueryInformationFile)},
    {&kNtdll, "NtQueryVolumeInformationFile", reinterpret_cast<void*>(&platform::nt::QueryVolumeInformationFile)},
    {&kNtdll, "NtSetInformationFile", reinterpret_cast<void*>(&platform::nt::SetInformationFile)},
    {&kNtdll, "RtlNtStatusToDosError", reinterpret_cast<void*>(&RtlNtStatusToDosErrorExport)},
};

struct StatusRow {
  NTSTATUS status;
  DWORD error;
};
// Several statuses share one error, so the mapping cannot be reversed: STATUS_ACCESS_DENIED and
// STATUS_FILE_IS_A_DIRECTORY both give ERROR_ACCESS_DENIED.
const StatusRow kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, 24 /* ERROR_BAD_LENGTH */},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DISK_FULL, ERROR_DISK_FULL},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_DIRECTORY_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
    {STATUS_NOT_A_DIRECTORY, ERROR_DIRECTORY},
    {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
};

// The low ten bits of a language id are the primary language, the rest the sublanguage. 0x0409 and
// 0x0809 both reduce to 0x09 and are served, 0x0400 and 0x0800 reduce to 0 and are served, 0x0407
// reduces to 0x07 and is refused.
bool IsServedLanguage(DWORD language) {
  const DWORD primary = language & 0x3FF;
  return language == 0 || primary == 0 /* neutral and the defaults */ || primary == 0x09 /* English */;
}

}  // namespace

DWORD WinErrorFromNtStatus(NTSTATUS status) {
  for (const StatusRow& row : kStatusErrors)
    if (row.status == status) return row.error;
  return ERROR_MR_MID_NOT_FOUND;
}

DWORD WinErrorFromErrno(int err) {
  DWORD error;
  // error is read only after Find has filled it in; an errno without a row becomes
  // ERROR_GEN_FAILURE, never success.
  return Find(kWinErrors, err, error) ? error : ERROR_GEN_FAILURE;
}

DWORD WsaErrorFromErrno(int err) {
  DWORD error;
  return Find(kWsaErrors, err, error) ? error : WSASYSCALLFAILURE;
}

// An err of 0 has a row too, so passing it resets the last error to ERROR_SUCCESS.
DWORD SetLastErrorFromErrno(int err) {
  const DWORD error = WinErrorFromErrno(err);
  SetLastError(error);
  return error;
}

namespace errors_impl {

// Checks flags, buffer and language first, then finds the text, then writes it. Returns the length
// in UTF-16 units without the terminator; 0 means failure, with the reason in the last error.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPWSTR buffer, DWORD size,
                     void*) {
  if (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (!(flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!IsServedLanguage(language)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const char* text = nullptr;
  // With a null source this lookup is skipped, and a text can then come only from
  // FORMAT_MESSAGE_FROM_SYSTEM.
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source) {
    auto* module = const_cast<void*>(source);
    if (!IsKnownModule(module)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    // Other known modules pass the handle check but supply no text, leaving text null for the
    // system lookup below.
    if (module == HandleOf(kNtdll)) text = NtStatusMessage(static_cast<NTSTATUS>(message_id));
  }
  // Module texts take precedence; the system table is asked only when the module gave none, and
  // then reads the same id as a Windows error number.
  if (!text && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) text = WinErrorMessage(message_id);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Inserts would need the argument list; callers here always ignore them.
  if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && std::strchr(text, '%')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The texts are ASCII.
  const size_t length = std::strlen(text);
  LPWSTR out = buffer;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // When allocating, size is a minimum, not a limit: a text of 10 units with size 0 gets 11
    // units, with size 64 it gets 64. In this mode buffer is really the address of a pointer,
    // which receives the new block; the caller releases it with LocalFree.
    const size_t units = length + 1 > size ? length + 1 : size;
    out = static_cast<LPWSTR>(std::malloc(units * sizeof(char16_t)));
    if (!out) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<LPWSTR*>(buffer) = out;
  } else if (size < length + 1) {
    // The terminator counts, so a text of 10 units needs a size of at least 11. Nothing is written
    // to a buffer that is too short.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  out[length] = 0;
  return static_cast<DWORD>(length);
}

// Frees what FormatMessageW allocated.
HLOCAL LocalFree(HLOCAL mem) {
  // The block must come from malloc, as in FormatMessageW; null is accepted and does nothing. A
  // null result is the Windows sign of success.
  std::free(mem);
  return nullptr;
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) return HandleOf(kProcessModule);
  std::string base = name;
  // "KERNEL32.DLL" has 12 characters, loses the last 4 and then matches "kernel32" without regard
  // to case. A name that is just ".dll" is not longer than 4 and stays whole.
  if (base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0) base.resize(base.size() - 4);
  for (const Module* m : kModules)
    if (strcasecmp(base.c_str(), m->name) == 0) return HandleOf(*m);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD) {
  std::string narrow;
  // The order matters: a null name stops the test before the conversion would read it. SIZE_MAX
  // sets no practical limit on the units converted.
  if (!name || file || !Utf16ToUtf8(narrow, name, SIZE_MAX) || narrow.empty() ||
      narrow.find_first_of("\\/:") != std::string::npos) {
    // A null name or a non-null file is a bad parameter; a name that cannot be converted, is empty
    // or contains a path separator or colon counts as a module not found.
    SetLastError(name && !file ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Calls the global wrapper, which goes through g_errors, rather than the function above
  // directly. An unknown name gets its last error there.
  return ::GetModuleHandleA(narrow.c_str());
}

HMODULE LoadLibraryW(LPCWSTR name) { return ::LoadLibraryExW(name, nullptr, 0); }

// Export names are compared with case, unlike module names. A null module is refused as unknown;
// it does not stand for the process.
void* GetProcAddress(HMODULE module, LPCSTR name) {
  if (!IsKnownModule(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Names below 0x10000 are ordinals; none is exported.
  if (reinterpret_cast<uintptr_t>(name) >= 0x10000) {
    // The range test above also keeps a null name or an ordinal from reaching strcmp, which would
    // read it as an address.
    for (const Export& e : kExports)
      if (HandleOf(*e.module) == module && std::strcmp(e.name, name) == 0) return e.address;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // namespace errors_impl
}  // namespace platform
