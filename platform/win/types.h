// Basic Windows types and constants, declared for the Linux layer.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using DWORD_PTR = uintptr_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using LCID = uint32_t;
using LANGID = uint16_t;
using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using HMODULE = void*;
using HLOCAL = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// File times count 100 ns units (ticks) since 1601-01-01 UTC; every
// conversion between them and seconds goes through the functions below.
inline constexpr LONGLONG kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns units
inline constexpr int64_t kTicksPerSecond = 10000000;
inline constexpr int64_t kTicksPerMillisecond = 10000;

inline ULONGLONG FileTimeToU64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(ULONGLONG v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
// A Linux time (seconds since 1970 and the nanoseconds past them, 0 to
// 999,999,999) in ticks since 1601. False, with ticks untouched, for a time
// before 1601 or in or past the first second the signed count cannot hold
// whole: never a wrapped value.
inline bool TicksOfUnixTime(int64_t seconds, int64_t nanoseconds, int64_t& ticks) {
  constexpr int64_t kEpochSeconds = kFileTimeUnixEpoch / kTicksPerSecond;
  if (seconds < -kEpochSeconds || seconds > (INT64_MAX - kFileTimeUnixEpoch) / kTicksPerSecond - 1) return false;
  const int64_t value = kFileTimeUnixEpoch + seconds * kTicksPerSecond + nanoseconds / 100;
  if (value < 0) return false;
  ticks = value;
  return true;
}
// Ticks since 1601 as seconds since 1970, rounded down (earlier times are
// negative), and the nanoseconds past them (0 to 999,999,900).
inline void UnixTimeOfTicks(int64_t ticks, int64_t& seconds, int64_t& nanoseconds) {
  int64_t whole = ticks / kTicksPerSecond;
  int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --whole;
  }
  seconds = whole - kFileTimeUnixEpoch / kTicksPerSecond;
  nanoseconds = rest * 100;
}
// TicksOfUnixTime held to the range: 0 before 1601, the largest signed
// value past it.
inline LONGLONG FileTimeTicksOf(int64_t seconds, int64_t nanoseconds) {
  int64_t ticks = 0;
  if (TicksOfUnixTime(seconds, nanoseconds, ticks)) return ticks;
  return seconds < 0 ? 0 : INT64_MAX;
}
inline FILETIME FileTimeOfUnix(int64_t seconds, int64_t nanoseconds) {
  return U64ToFileTime(static_cast<ULONGLONG>(FileTimeTicksOf(seconds, nanoseconds)));
}
