// Windows error numbers, the thread's last error, and the one errno -> Windows
// error table of the layer. Message texts are the English system texts, with
// the CR LF ending Windows gives them.
#pragma once

#include "platform/win/api.h"
#include "platform/win/types.h"

// Windows error numbers the layer produces (add here as areas need them).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
// From ENOENT and STATUS_OBJECT_NAME_NOT_FOUND, where the last component is missing. A path
// component that is not a directory (ENOTDIR) gives ERROR_PATH_NOT_FOUND instead.
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
// EPERM, EACCES and EISDIR all end here, so this number alone does not tell a permission problem
// from opening a directory as a file.
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
// Also the answer for ESRCH and ENOTSOCK under the file rule, and for a module handle
// FormatMessageW does not know.
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_ENVIRONMENT = 10;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_SEEK = 25;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
// The fallback of WinErrorFromErrno for an errno without a row, so it may stand for any unlisted
// failure; STATUS_UNSUCCESSFUL maps here as well.
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
// EAGAIN under the file rule. The same errno from a socket call must go through WsaErrorFromErrno,
// which gives WSAEWOULDBLOCK.
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
// Shared by ECONNRESET and ESTALE under the file rule.
inline constexpr DWORD ERROR_NETNAME_DELETED = 64;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
// EEXIST becomes this number, but STATUS_OBJECT_NAME_COLLISION becomes ERROR_ALREADY_EXISTS (183).
// Code that handles both routes must test for both.
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_CANNOT_MAKE = 82;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_OPEN_FAILED = 110;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
// ENOSPC, EDQUOT and STATUS_DISK_FULL give this number; no table row gives ERROR_HANDLE_DISK_FULL.
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
// From ERANGE, and from FormatMessageW when the text and its terminator do not fit.
// STATUS_BUFFER_OVERFLOW maps to ERROR_MORE_DATA instead.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
// Set for a module name that is not known, and by GetProcAddress for a handle that is not known;
// FormatMessageW reports such a handle as ERROR_INVALID_HANDLE.
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_SEEK_ON_DEVICE = 132;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_LOCK_FAILED = 167;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
// From STATUS_NOT_A_DIRECTORY, whereas ENOTDIR gives ERROR_PATH_NOT_FOUND: the same condition has
// two numbers, depending on whether it arrives as a status or an errno.
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
// Has two uses: the result of WinErrorFromNtStatus for an unlisted status, and the last error of
// FormatMessageW when no text is found.
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
// Both EINTR and ECANCELED map here, so an interrupted call looks like a cancelled one under the
// file rule; the socket rule keeps them apart as WSAEINTR and WSAECANCELLED.
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
// Tape devices.
inline constexpr DWORD ERROR_END_OF_MEDIA = 1100;
inline constexpr DWORD ERROR_FILEMARK_DETECTED = 1101;
inline constexpr DWORD ERROR_BEGINNING_OF_MEDIA = 1102;
inline constexpr DWORD ERROR_NO_DATA_DETECTED = 1104;
inline constexpr DWORD ERROR_MEDIA_CHANGED = 1110;
inline constexpr DWORD ERROR_BUS_RESET = 1111;
inline constexpr DWORD ERROR_NO_MEDIA_IN_DRIVE = 1112;
inline constexpr DWORD ERROR_EOM_OVERFLOW = 1129;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr DWORD ERROR_TOO_MANY_LINKS = 1142;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_BAD_DEVICE = 1200;
inline constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
inline constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr DWORD ERROR_HOST_UNREACHABLE = 1232;
inline constexpr DWORD ERROR_CONNECTION_ABORTED = 1236;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_INVALID_OWNER = 1307;
inline constexpr DWORD ERROR_NO_SUCH_USER = 1317;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_BAD_IMPERSONATION_LEVEL = 1346;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr DWORD ERROR_WORKING_SET_QUOTA = 1453;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
// The last error of FormatMessageW for a language that is neither English nor neutral; it is
// checked before any text is looked up.
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr DWORD ERROR_NOT_CONNECTED = 2250;
inline constexpr DWORD ERROR_INVALID_STATE = 5023;
inline constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr DWORD ERROR_STACK_OVERFLOW = 1001;

// Winsock error numbers.
inline constexpr DWORD WSAEINTR = 10004;
inline constexpr DWORD WSAEBADF = 10009;
// Covers EPERM as well as EACCES.
inline constexpr DWORD WSAEACCES = 10013;
inline constexpr DWORD WSAEFAULT = 10014;
inline constexpr DWORD WSAEINVAL = 10022;
// Covers both the per-process limit (EMFILE) and the system-wide one (ENFILE).
inline constexpr DWORD WSAEMFILE = 10024;
inline constexpr DWORD WSAEWOULDBLOCK = 10035;
inline constexpr DWORD WSAEINPROGRESS = 10036;
inline constexpr DWORD WSAEALREADY = 10037;
inline constexpr DWORD WSAENOTSOCK = 10038;
inline constexpr DWORD WSAEDESTADDRREQ = 10039;
inline constexpr DWORD WSAEMSGSIZE = 10040;
inline constexpr DWORD WSAEPROTOTYPE = 10041;
inline constexpr DWORD WSAENOPROTOOPT = 10042;
inline constexpr DWORD WSAEPROTONOSUPPORT = 10043;
inline constexpr DWORD WSAESOCKTNOSUPPORT = 10044;
inline constexpr DWORD WSAEOPNOTSUPP = 10045;
inline constexpr DWORD WSAEPFNOSUPPORT = 10046;
inline constexpr DWORD WSAEAFNOSUPPORT = 10047;
inline constexpr DWORD WSAEADDRINUSE = 10048;
inline constexpr DWORD WSAEADDRNOTAVAIL = 10049;
inline constexpr DWORD WSAENETDOWN = 10050;
inline constexpr DWORD WSAENETUNREACH = 10051;
inline constexpr DWORD WSAENETRESET = 10052;
inline constexpr DWORD WSAECONNABORTED = 10053;
// EPIPE from a socket call maps here too, while the file rule turns it into ERROR_BROKEN_PIPE.
inline constexpr DWORD WSAECONNRESET = 10054;
// Also stands for ENOMEM, which the file rule reports as ERROR_NOT_ENOUGH_MEMORY.
inline constexpr DWORD WSAENOBUFS = 10055;
inline constexpr DWORD WSAEISCONN = 10056;
inline constexpr DWORD WSAENOTCONN = 10057;
inline constexpr DWORD WSAESHUTDOWN = 10058;
inline constexpr DWORD WSAETIMEDOUT = 10060;
inline constexpr DWORD WSAECONNREFUSED = 10061;
inline constexpr DWORD WSAELOOP = 10062;
inline constexpr DWORD WSAENAMETOOLONG = 10063;
inline constexpr DWORD WSAEHOSTDOWN = 10064;
inline constexpr DWORD WSAEHOSTUNREACH = 10065;
inline constexpr DWORD WSASYSNOTREADY = 10091;
inline constexpr DWORD WSANOTINITIALISED = 10093;
inline constexpr DWORD WSAEDISCON = 10101;
inline constexpr DWORD WSAECANCELLED = 10103;
// The fallback of WsaErrorFromErrno, as ERROR_GEN_FAILURE is for the file rule.
inline constexpr DWORD WSASYSCALLFAILURE = 10107;
// This and the next three are name lookup results; no errno maps to them, so lookup code has to
// set them itself.
inline constexpr DWORD WSAHOST_NOT_FOUND = 11001;
inline constexpr DWORD WSATRY_AGAIN = 11002;
inline constexpr DWORD WSANO_RECOVERY = 11003;
inline constexpr DWORD WSANO_DATA = 11004;

// HRESULTs outside the Win32 facility that have system texts.
inline constexpr HRESULT S_OK = 0;
// The top bit marks failure. The cast turns the unsigned literal into a negative HRESULT, which is
// what a test for a value below zero relies on.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);

// NT status values the layer can produce.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// The top two bits of a status give its severity: 0xC... is an error, 0x8... a warning, and both
// are negative as NTSTATUS.
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007F);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
// A warning, not an error: by NT convention part of the data has been delivered. Its meaning
// differs from ERROR_BUFFER_OVERFLOW despite the name; it maps to ERROR_MORE_DATA.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = static_cast<NTSTATUS>(0xC0000101);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);

// Zero and values with the top bit set pass through unchanged, so S_OK stays 0 and converting
// twice does no harm. Others keep their low 16 bits under facility 7: 5 becomes 0x80070005 and
// 10060 (0x274C) becomes 0x8007274C.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
  return static_cast<HRESULT>(e) <= 0 ? static_cast<HRESULT>(e)
                                      : static_cast<HRESULT>((e & 0xFFFFu) | 0x80070000u);
}

// The thread's last error (not replaceable: it is per-thread state).
DWORD GetLastError();
// Failing functions call this just before they return, and successful ones such as FormatMessageW
// leave the old value in place, so read it only after a call has reported failure.
void SetLastError(DWORD error);
int WSAGetLastError();
// Takes an int, while the WSA constants and WsaErrorFromErrno are DWORD; the numbers are small
// enough to convert without change.
void WSASetLastError(int error);

namespace platform {

// errno -> Windows error number, for file and general calls.
DWORD WinErrorFromErrno(int err);
// errno -> Winsock error number, for socket calls.
DWORD WsaErrorFromErrno(int err);
// Sets the last error from errno (file rule) and returns it.
DWORD SetLastErrorFromErrno(int err);

// English system message texts, as Windows formats them (ending in CR LF).
// Null when the layer knows no text for the value.
// Windows and Winsock numbers, also as HRESULTs of the Win32 facility
// (0x8007xxxx), and the HRESULTs declared above.
const char* WinErrorMessage(DWORD error);
// Null here is not final for FormatMessageW: with FORMAT_MESSAGE_FROM_SYSTEM also set, it goes on
// to try the id with WinErrorMessage.
const char* NtStatusMessage(NTSTATUS status);

// An NT status as the Windows error it stands for (the ntdll module's
// RtlNtStatusToDosError); ERROR_MR_MID_NOT_FOUND for a status without one.
DWORD WinErrorFromNtStatus(NTSTATUS status);

}  // namespace platform

// FormatMessage: only FROM_SYSTEM (Windows and Winsock numbers) and
// FROM_HMODULE with the NTDLL module handle (NT status texts) are served.
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
// Without this flag a text containing '%' is refused with ERROR_INVALID_PARAMETER; a text with no
// '%' is returned either way.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
// Refused with ERROR_NOT_SUPPORTED, even when combined with a served source.
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// Refused like FORMAT_MESSAGE_FROM_STRING, even together with FORMAT_MESSAGE_IGNORE_INSERTS.
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
// Both defaults have zero in the ten bits of the primary language, so FormatMessageW treats them
// as neutral and answers in English.
inline constexpr LANGID LANG_SYSTEM_DEFAULT = 0x0800;
inline constexpr LANGID LANG_USER_DEFAULT = 0x0400;

// Each entry gives return type, name, parameter list and argument list. The arguments must repeat
// the parameter names in the same order, since the wrappers below paste them into the forwarded
// call. Another function added here also needs an implementation with the same signature.
#define PLATFORM_ERRORS_API(X)                                                                 \
  X(DWORD, FormatMessageW,                                                                     \
    (DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPWSTR buffer, DWORD size, \
     void* arguments),                                                                         \
    (flags, source, message_id, language, buffer, size, arguments))                            \
  X(HLOCAL, LocalFree, (HLOCAL mem), (mem))                                                    \
  X(HMODULE, GetModuleHandleA, (LPCSTR name), (name))                                          \
  X(void*, GetProcAddress, (HMODULE module, LPCSTR name), (module, name))                      \
  /* No library is loaded from disk: a module that counts as loaded (by its base name, */     \
  /* ".dll" optional) answers its handle, any other name or a path ERROR_MOD_NOT_FOUND. The */ \
  /* flags change nothing; nothing needs freeing. */                                          \
  X(HMODULE, LoadLibraryExW, (LPCWSTR name, HANDLE file, DWORD flags), (name, file, flags))   \
  X(HMODULE, LoadLibraryW, (LPCWSTR name), (name))

// Must precede the wrappers, which forward through platform::g_errors: LoadLibraryW(name) becomes
// ::platform::g_errors.LoadLibraryW(name). Replacing a member there therefore redirects the
// callers of the global function, including calls made inside the layer with a leading "::".
PLATFORM_DECLARE_API(errors, PLATFORM_ERRORS_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_errors.name args; }
PLATFORM_ERRORS_API(PLATFORM_X)
#undef PLATFORM_X
