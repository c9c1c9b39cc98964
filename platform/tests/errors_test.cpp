/*
 * Checks how Linux error numbers turn into Windows ones and how message texts, modules and
 * functions are looked up through Windows-style calls. The mapping tests run tables through the
 * platform functions. The message tests take texts either from the platform lookups or through
 * FormatMessageW, often by way of the small Format helper. The module tests get handles from
 * GetModuleHandleA and hand them on to GetProcAddress. These calls share the last error, so a test
 * reads it right after the call it judges, and several tests store a known value first.
 */
#include "platform/win/errors.h"
#include "platform/win/files.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/win/system.h"

namespace {

// On Linux EAGAIN and EWOULDBLOCK are one number, as are EOPNOTSUPP and ENOTSUP, so their paired
// rows must keep equal expectations. Several errors may share one Windows code, for example ENOSPC
// and EDQUOT, so the mapping cannot be reversed.
TEST(ErrnoMapping, FileRule) {
  struct Row {
    int err;
    DWORD expected;
  } rows[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      {EROFS, ERROR_WRITE_PROTECT},
      {EBUSY, ERROR_BUSY},
      {EEXIST, ERROR_FILE_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},
      {EDQUOT, ERROR_DISK_FULL},
      {EFBIG, ERROR_FILE_TOO_LARGE},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {EIO, ERROR_IO_DEVICE},
      {ETIMEDOUT, ERROR_TIMEOUT},
      {EAGAIN, ERROR_LOCK_VIOLATION},
      {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
      {ENOSYS, ERROR_NOT_SUPPORTED},
      {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
      {ENOTSUP, ERROR_NOT_SUPPORTED},
      {EINTR, ERROR_OPERATION_ABORTED},
      {EPIPE, ERROR_BROKEN_PIPE},
      {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
      {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
      {ENODATA, ERROR_NOT_FOUND},
      {ESPIPE, ERROR_SEEK_ON_DEVICE},
      {ETXTBSY, ERROR_SHARING_VIOLATION},
      {ERANGE, ERROR_INSUFFICIENT_BUFFER},
      {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
      {ENOMEDIUM, ERROR_NOT_READY},
      {EFAULT, ERROR_NOACCESS},
      {ENOTTY, ERROR_INVALID_FUNCTION},
      {ECONNRESET, ERROR_NETNAME_DELETED},
      // Unknown numbers: a general failure.
      {EKEYREJECTED, ERROR_GEN_FAILURE},
      {-3, ERROR_GEN_FAILURE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::WinErrorFromErrno(row.err), row.expected) << "errno " << row.err;
    // 12345 is the expected value of no row, so the read below matches only if the setter really
    // stored its result. This matters for the row with 0, where success has to overwrite an old
    // error too.
    SetLastError(12345);
    EXPECT_EQ(platform::SetLastErrorFromErrno(row.err), row.expected);
    EXPECT_EQ(GetLastError(), row.expected);
  }
}

// Sockets have a table of their own because the same errno can need another answer: EPIPE is a
// broken pipe for files but a connection reset here. A number without a row falls back to
// WSASYSCALLFAILURE, where the file rule gives ERROR_GEN_FAILURE.
TEST(ErrnoMapping, SocketRule) {
  struct Row {
    int err;
    DWORD expected;
  } rows[] = {
      {0, 0},
      {EINTR, WSAEINTR},
      {EBADF, WSAEBADF},
      {EACCES, WSAEACCES},
      {EINVAL, WSAEINVAL},
      {EMFILE, WSAEMFILE},
      {EAGAIN, WSAEWOULDBLOCK},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {EALREADY, WSAEALREADY},
      {ENOTSOCK, WSAENOTSOCK},
      {EMSGSIZE, WSAEMSGSIZE},
      {ENOPROTOOPT, WSAENOPROTOOPT},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {EADDRINUSE, WSAEADDRINUSE},
      {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ECONNABORTED, WSAECONNABORTED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ENOBUFS, WSAENOBUFS},
      {EISCONN, WSAEISCONN},
      {ENOTCONN, WSAENOTCONN},
      {ESHUTDOWN, WSAESHUTDOWN},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {EHOSTDOWN, WSAEHOSTDOWN},
      {EKEYREJECTED, WSASYSCALLFAILURE},
  };
  for (const Row& row : rows) EXPECT_EQ(platform::WsaErrorFromErrno(row.err), row.expected) << "errno " << row.err;
}

// Every number errors.h declares has a text ending in CR LF.
TEST(MessageTexts, EveryDeclaredNumberHasAText) {
  // The header is read as source text at run time, so the test must be told where the tree lies.
  // Without the variable it is skipped, not failed.
  const char* data = std::getenv("PFT_TEST_DATA");
  if (!data) GTEST_SKIP() << "PFT_TEST_DATA is not set";
  std::ifstream header(std::string(data) + "/../platform/win/errors.h");
  ASSERT_TRUE(header) << "errors.h not found beside " << data;
  std::stringstream content;
  content << header.rdbuf();
  const std::string text = content.str();

  int win = 0, nt = 0;
  // Group 1 is the name and group 2 the value, so "DWORD ERROR_X = 5;" gives ERROR_X and 5. Only
  // plain decimal values match; a declaration written in another form would pass by unchecked.
  const std::regex win_re(R"(DWORD ((?:ERROR|WSA)\w+) = (\d+);)");
  for (std::sregex_iterator it(text.begin(), text.end(), win_re), end; it != end; ++it) {
    const DWORD value = static_cast<DWORD>(std::stoul((*it)[2]));
    const char* message = platform::WinErrorMessage(value);
    ASSERT_NE(message, nullptr) << (*it)[1];
    const std::string m = message;
    // The ending itself is three characters long, so a size above 3 demands some text before the
    // full stop.
    EXPECT_TRUE(m.size() > 3 && m.ends_with(".\r\n")) << (*it)[1] << ": " << m;
    ++win;
  }
  // Status values are written in hex or as a bare 0, and may be wrapped in a cast because a value
  // such as 0xC0000022 does not fit a signed 32-bit NTSTATUS. The pattern takes both forms and
  // captures just the number.
  const std::regex nt_re(R"(NTSTATUS (STATUS_\w+) = (?:static_cast<NTSTATUS>\()?(0x[0-9A-Fa-f]+|0)\)?;)");
  for (std::sregex_iterator it(text.begin(), text.end(), nt_re), end; it != end; ++it) {
    // Base 0 makes stoul honour the 0x prefix. It returns a 64-bit value on Linux, so the high
    // statuses are read without overflow before the cast makes them negative.
    const auto value = static_cast<NTSTATUS>(std::stoul((*it)[2], nullptr, 0));
    const char* message = platform::NtStatusMessage(value);
    ASSERT_NE(message, nullptr) << (*it)[1];
    // Unlike the Win32 texts, these need only the line end, not a full stop before it.
    EXPECT_TRUE(std::string(message).ends_with("\r\n")) << (*it)[1];
    ++nt;
  }
  // The loops pass when a pattern matches nothing, so these floors catch a header whose layout has
  // drifted away from the patterns.
  EXPECT_GT(win, 140);
  EXPECT_GT(nt, 15);
}

// Formats into a fixed buffer with language 0 and no arguments, and hands the returned count out
// through result. A failure comes back as an empty string, so callers that expect one also look at
// the last error, which nothing in here changes after the call.
std::u16string Format(DWORD flags, LPCVOID source, DWORD id, DWORD& result) {
  char16_t buffer[512];
  result = FormatMessageW(flags, source, id, 0, buffer, 512, nullptr);
  return result ? std::u16string(buffer, result) : std::u16string();
}

TEST(FormatMessage, SystemTextsKeepTheirLineEnd) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  struct Row {
    DWORD id;
    const char16_t* text;
  } rows[] = {
      {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
      {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
      {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
      {WSAECONNRESET, u"An existing connection was forcibly closed by the remote host.\r\n"},
      {WSAHOST_NOT_FOUND, u"No such host is known.\r\n"},
      // HRESULTs: the Win32 facility gives the Windows text.
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), u"Access is denied.\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAECONNRESET)),
       u"An existing connection was forcibly closed by the remote host.\r\n"},
      {static_cast<DWORD>(E_FAIL), u"Unspecified error\r\n"},
  };
  for (const Row& row : rows) {
    DWORD n = 0;
    EXPECT_EQ(Format(flags, nullptr, row.id, n), row.text) << row.id;
    // The count leaves out the terminator: "Access is denied." with CR LF gives 19.
    EXPECT_EQ(n, std::char_traits<char16_t>::length(row.text));
  }
  // A text without inserts needs no IGNORE_INSERTS; one with inserts does.
  DWORD n = 0;
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, n), u"Access is denied.\r\n");
  // This message's text has inserts, and no arguments are passed to fill them. Without the ignore
  // flag the call must fail instead of returning the raw markers.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MR_MID_NOT_FOUND, n), u"");
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Other facilities do not unwrap.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80040005u, n), u"");
  // 0x80040005 carries code 5 in facility 4. The access-denied HRESULT in the table is 0x80070005,
  // facility 7, which is reduced to its code; this one must not borrow that text.
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(FormatMessage, NtStatusTextsComeFromNtdll) {
  HMODULE ntdll = GetModuleHandleA("NTDLL.DLL");
  ASSERT_NE(ntdll, nullptr);
  const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = 0;
  // The status text is two lines, a title in braces and the sentence, and both keep their CR LF.
  EXPECT_EQ(Format(flags, ntdll, static_cast<DWORD>(STATUS_ACCESS_DENIED), n),
            u"{Access Denied}\r\nA process has requested access to an object, but has not been granted those "
            u"access rights.\r\n");
  // Not in the system table.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(STATUS_ACCESS_DENIED), n),
            u"");
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // Module first, then the system table.
  EXPECT_EQ(Format(flags | FORMAT_MESSAGE_FROM_SYSTEM, ntdll, ERROR_ACCESS_DENIED, n), u"Access is denied.\r\n");
  // Kernel32 has no message table of its own here.
  EXPECT_EQ(Format(flags, GetModuleHandleA("kernel32"), static_cast<DWORD>(STATUS_ACCESS_DENIED), n), u"");
  // The handle is valid and merely has no such text, so the error is "message not found" and not
  // the invalid handle that a false module gives.
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(FormatMessage, AllocatedBufferIsFreedByLocalFree) {
  LPWSTR text = nullptr;
  // With the allocate flag the buffer argument is really the address of a pointer that receives
  // the new buffer, hence the cast. The size argument is then a minimum, and 0 asks for none.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, ERROR_DISK_FULL, LANG_SYSTEM_DEFAULT, reinterpret_cast<LPWSTR>(&text),
                                 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"There is not enough space on the disk.\r\n");
  // 38 characters of text plus CR LF; the terminator is not counted.
  EXPECT_EQ(n, 40u);
  // LocalFree answers null for success, and freeing null counts as success too.
  EXPECT_EQ(LocalFree(text), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(FormatMessage, Failures) {
  // Starts non-zero so that the check for 0 proves the failed call's result was passed out.
  DWORD n = 1;
  SetLastError(0);
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0xDEAD, n), u"");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);

  char16_t small[5];
  // The text needs 19 characters and a terminator, so room for 5 must fail as a whole and not
  // return a cut text.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  char16_t buffer[64];
  // A language without texts is refused with its own error, while the user default and 0x0409
  // below find the same message.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0x0407, buffer, 64, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, buffer, 64,
                           nullptr),
            0u);
  EXPECT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0x0409, buffer, 64, nullptr),
            0u);
  // The address of a local variable stands for a handle that no lookup returned. It must be
  // refused, not read as a module.
  int not_a_module = 0;
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, &not_a_module, 5, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Modules, LoadedModulesByName) {
  HMODULE ntdll = GetModuleHandleA("ntdll");
  ASSERT_NE(ntdll, nullptr);
  // Case does not matter and the ".dll" ending may be left out, yet each spelling must give the
  // identical handle, since callers may compare handles.
  const char* same_ntdll[] = {"NTDLL.DLL", "Ntdll.dll", "ntdll.DLL"};
  for (const char* name : same_ntdll) EXPECT_EQ(GetModuleHandleA(name), ntdll) << name;
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  EXPECT_NE(kernel32, nullptr);
  EXPECT_NE(kernel32, ntdll);
  EXPECT_EQ(GetModuleHandleA("KERNEL32"), kernel32);
  EXPECT_NE(GetModuleHandleA("advapi32.dll"), nullptr);
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
  // Just one ending is forgiven, so "ntdll.dll.dll" fails, and so does the shortened "ntdl". An
  // empty name is a failed lookup, unlike the null name above, which gives a handle.
  const char* absent[] = {"shell32", "shell32.dll", "version.dll", "ntdll.dll.dll", "ntdl", ""};
  for (const char* name : absent) {
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
  }
}

TEST(Modules, LoadingAnswersOnlyLoadedModules) {
  EXPECT_EQ(LoadLibraryW(u"KERNEL32.DLL"), GetModuleHandleA("kernel32"));
  EXPECT_EQ(LoadLibraryExW(u"advapi32", nullptr, 0x2), GetModuleHandleA("advapi32"));
  // A path is refused even when its last part names a loaded module; a bare name is needed for a
  // match.
  const char16_t* absent[] = {u"shell32.dll", u"C:\\Windows\\System32\\ntdll.dll", u"./ntdll.dll", u""};
  for (const char16_t* name : absent) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}

TEST(Modules, OnlyTheProvidedFunctionsAreFound) {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  using TzToUtc = BOOL (*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, SYSTEMTIME*);
  auto fn = reinterpret_cast<TzToUtc>(GetProcAddress(kernel32, "TzSpecificLocalTimeToSystemTime"));
  ASSERT_NE(fn, nullptr);
  // Noon on 15 June 2020. The null zone means the machine's current one, so the converted time
  // varies and only success is checked.
  SYSTEMTIME local{2020, 6, 0, 15, 12, 0, 0, 0}, utc{};
  EXPECT_TRUE(fn(nullptr, &local, &utc));

  // Function names, unlike module names, are matched by case, and a function is found only in its
  // own module: the time conversion taken from kernel32 above is absent from ntdll.
  struct Row {
    const char* module;
    const char* name;
  } absent[] = {{"ntdll", "RtlSecondsSince1970ToTime"},
                {"ntdll", "RtlTimeToSecondsSince1970"},
                {"kernel32", "tzspecificlocaltimetosystemtime"},
                {"kernel32", "Wow64DisableWow64FsRedirection"},
                {"advapi32", "CredReadW"},
                {"ntdll", "TzSpecificLocalTimeToSystemTime"}};
  for (const Row& row : absent) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(GetModuleHandleA(row.module), row.name), nullptr) << row.name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << row.name;
  }
  // Windows callers may pass a small number in place of the name to ask for an ordinal. 12 must be
  // turned down without being followed as a string pointer.
  EXPECT_EQ(GetProcAddress(kernel32, reinterpret_cast<LPCSTR>(uintptr_t{12})), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(Modules, NtdllServesTheFileInformationFunctions) {
  HMODULE ntdll = GetModuleHandleA("ntdll");
  using Query = NTSTATUS (*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
  using ToError = ULONG (*)(NTSTATUS);
  // The three functions are called through one pointer type, so they must keep the same parameter
  // list. A null handle has to give the failure both as the return value and in the status block.
  for (const char* name : {"NtQueryInformationFile", "NtQueryVolumeInformationFile", "NtSetInformationFile"}) {
    auto fn = reinterpret_cast<Query>(GetProcAddress(ntdll, name));
    ASSERT_NE(fn, nullptr) << name;
    IO_STATUS_BLOCK status{};
    ULONG info = 0;
    EXPECT_EQ(fn(nullptr, &status, &info, sizeof info, 4), STATUS_INVALID_HANDLE) << name;
    EXPECT_EQ(status.Status, STATUS_INVALID_HANDLE) << name;
  }
  auto to_error = reinterpret_cast<ToError>(GetProcAddress(ntdll, "RtlNtStatusToDosError"));
  ASSERT_NE(to_error, nullptr);
  struct Row {
    NTSTATUS status;
    DWORD error;
  } rows[] = {{STATUS_SUCCESS, ERROR_SUCCESS},
              {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
              {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
              {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
              {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
              {static_cast<NTSTATUS>(0xC0FFEE00), ERROR_MR_MID_NOT_FOUND}};
  // The last row is a status without a counterpart, which answers ERROR_MR_MID_NOT_FOUND instead
  // of passing the status through.
  for (const Row& row : rows) EXPECT_EQ(to_error(row.status), row.error) << std::hex << row.status;
}

}  // namespace
