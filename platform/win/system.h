// Time, time zone, random bytes, environment and case mapping.
#pragma once

#include "platform/win/api.h"
#include "platform/win/types.h"

struct SYSTEMTIME;

struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};

inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;
inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;

// GetSystemInfo: the machine as Windows describes it.
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// GetStartupInfoW.
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

inline constexpr DWORD LCMAP_LOWERCASE = 0x00000100;
inline constexpr DWORD LCMAP_UPPERCASE = 0x00000200;

#define PLATFORM_SYSTEM_API(X)                                                                \
  X(void, GetSystemTimeAsFileTime, (FILETIME * out), (out))                                   \
  X(BOOL, FileTimeToSystemTime, (const FILETIME* in, SYSTEMTIME* out), (in, out))             \
  X(BOOL, SystemTimeToFileTime, (const SYSTEMTIME* in, FILETIME* out), (in, out))             \
  X(BOOL, FileTimeToLocalFileTime, (const FILETIME* in, FILETIME* out), (in, out))            \
  X(BOOL, LocalFileTimeToFileTime, (const FILETIME* in, FILETIME* out), (in, out))            \
  X(DWORD, GetTimeZoneInformation, (TIME_ZONE_INFORMATION * out), (out))                      \
  /* tz null means the current zone (the only form served) */                                \
  X(BOOL, SystemTimeToTzSpecificLocalTime,                                                    \
    (const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc, SYSTEMTIME* local),              \
    (tz, utc, local))                                                                         \
  X(BOOL, TzSpecificLocalTimeToSystemTime,                                                    \
    (const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local, SYSTEMTIME* utc),              \
    (tz, local, utc))                                                                         \
  X(ULONGLONG, GetTickCount64, (), ())                                                        \
  /* Fills the whole count from getrandom; FALSE with a last error when it cannot. */       \
  X(BOOL, RtlGenRandom, (void* buffer, size_t count), (buffer, count))                        \
  X(DWORD, GetEnvironmentVariableW, (LPCWSTR name, LPWSTR buffer, DWORD size),                \
    (name, buffer, size))                                                                     \
  X(BOOL, SetEnvironmentVariableW, (LPCWSTR name, LPCWSTR value), (name, value))              \
  /* %NAME% becomes the variable's value; names not set, "%%" and a lone % stay as written. */ \
  /* The count with the terminator, also the size needed when out is short (out is then not  */ \
  /* written); 0 with the last error on failure. */                                          \
  X(DWORD, ExpandEnvironmentStringsW, (LPCWSTR source, LPWSTR out, DWORD size), (source, out, size)) \
  /* No parent passes start-up details here: cb and zeros (no STARTF_ flags, so the window */  \
  /* and standard-handle fields mean nothing, and the handles are null). */                   \
  X(void, GetStartupInfoW, (STARTUPINFOW * startup), (startup))                              \
  /* No debugger listens: the text goes nowhere. */                                          \
  X(void, OutputDebugStringW, (LPCWSTR text), (text))                                         \
  X(int, LCMapStringW,                                                                        \
    (LCID locale, DWORD flags, LPCWSTR src, int src_len, LPWSTR dest, int dest_len),          \
    (locale, flags, src, src_len, dest, dest_len))                                            \
  /* The page size serves as the allocation granularity (mappings align to pages here); */  \
  /* the processors are those online, the active mask their first 64. */                     \
  X(void, GetSystemInfo, (SYSTEM_INFO * info), (info))                                        \
  /* The program's path on drive C: for the process's module (null or the handle of */       \
  /* GetModuleHandleA(null)), ERROR_MOD_NOT_FOUND for any other. As Windows: the count */    \
  /* without the terminator; a short buffer gets the truncated path, the size as count and */ \
  /* ERROR_INSUFFICIENT_BUFFER. */                                                            \
  X(DWORD, GetModuleFileNameW, (HMODULE module, LPWSTR buffer, DWORD size), (module, buffer, size)) \
  /* The login name of the process's user; *size counts characters with the terminator, */   \
  /* also when it answers ERROR_INSUFFICIENT_BUFFER. */                                       \
  X(BOOL, GetUserNameW, (LPWSTR buffer, DWORD * size), (buffer, size))                        \
  /* The host name as it is (names keep their case); *size counts characters without the */  \
  /* terminator, or with it when it answers ERROR_BUFFER_OVERFLOW. */                         \
  X(BOOL, GetComputerNameW, (LPWSTR buffer, DWORD * size), (buffer, size))

PLATFORM_DECLARE_API(system, PLATFORM_SYSTEM_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_system.name args; }
PLATFORM_SYSTEM_API(PLATFORM_X)
#undef PLATFORM_X

namespace platform {

// Nanoseconds of CLOCK_MONOTONIC: the clock of every duration and deadline.
int64_t MonotonicNs();
inline int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

}  // namespace platform
