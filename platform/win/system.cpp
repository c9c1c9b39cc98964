// Time and time zone, random bytes, environment and case mapping.
#include "platform/win/system.h"

#include <errno.h>
#include <locale.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/utf.h"

PLATFORM_DEFINE_API(system, PLATFORM_SYSTEM_API)

namespace platform {

// Wall-clock changes don't move this clock and its starting point is arbitrary, so just the
// difference between two readings has a meaning.
int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
// 134774 days. The assertion below proves that the division leaves no remainder, so day counts
// convert between the two epochs exactly.
constexpr int64_t kDays1601To1970 = kFileTimeUnixEpoch / kTicksPerDay;
static_assert(kFileTimeUnixEpoch % kTicksPerDay == 0);
// The largest signed 64-bit value. File times above it are refused, which lets the tick arithmetic
// run in int64_t.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table unchecked. February has 29 days in 2000 but 28 in
// 1900, by the century rule.
int DaysInMonth(int64_t y, unsigned m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 584388
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero; taking off 399 first rounds negative years down, so yoe stays
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before a month counted from March = 0: April is 1 and gives 155 /
  // 5 = 31, May is 2 and gives 308 / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. For the last day of an era, doe
  // 146096, they give 146096 - 100 + 4 - 1 = 145999 and so year 399; a plain division would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February move back into the following calendar year, undoing the shift made for
  // the March start.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool ValidSystemTime(const SYSTEMTIME& st) {
  // The month is tested before DaysInMonth uses it as an index. A leap second (60) is refused, and
  // wDayOfWeek isn't looked at.
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 && st.wMinute <= 59 &&
         st.wSecond <= 59 && st.wMilliseconds <= 999;
}

// Expects a date that passed ValidSystemTime. For 1601-01-01 the two day counts cancel to 0, so
// the result isn't negative.
int64_t TicksOf(const SYSTEMTIME& st) {
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  const int64_t seconds = ((days * 24 + st.wHour) * 60 + st.wMinute) * 60 + st.wSecond;
  return seconds * kTicksPerSecond + static_cast<int64_t>(st.wMilliseconds) * kTicksPerMillisecond;
}

// Splits the ticks into whole days for the calendar and a rest for the clock, taking off the
// largest unit first. What remains below a millisecond is dropped.
void SystemTimeOf(ULONGLONG ticks, SYSTEMTIME& st) {
  const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
  int64_t rest = static_cast<int64_t>(ticks % kTicksPerDay);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDays1601To1970, y, m, d);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // With Sunday as 0, day 0 gives 1. For 1970-01-01, (134774 + 1) % 7 = 4, a Thursday.
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  st.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  st.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  st.wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / kTicksPerMillisecond);
}

// Seconds east of UTC in effect now: Windows converts file times with the
// current bias, whatever the date being converted.
long CurrentUtcOffset() {
  // localtime_r isn't required to read TZ again, so tzset comes first to pick up a changed zone.
  tzset();
  const time_t now = time(nullptr);
  tm local;
  // When the local time can't be worked out, the offset falls back to 0, and times are then
  // treated as UTC.
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

BOOL ShiftFileTime(const FILETIME* in, FILETIME* out, int64_t shift_seconds) {
  if (!in || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The input is copied before out is written, so in and out may be the same object.
  const ULONGLONG value = FileTimeToU64(*in);
  const int64_t shift = shift_seconds * kTicksPerSecond;
  // The range is tested before the addition, so the sum can neither go below 0 nor overflow. A
  // value of 0 shifted by -18000 seconds, five hours west, is refused.
  if (value > kMaxFileTime || (shift < 0 && static_cast<int64_t>(value) < -shift) ||
      (shift > 0 && static_cast<int64_t>(kMaxFileTime - value) < shift)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = U64ToFileTime(static_cast<ULONGLONG>(static_cast<int64_t>(value) + shift));
  return TRUE;
}

void CopyZoneName(WCHAR (&to)[32], const char* name) {
  std::u16string wide = name ? Utf8ToUtf16Lossy(name, SIZE_MAX) : std::u16string();
  // At most 31 units are copied, which leaves room for the terminator in the 32-unit array. A null
  // name becomes an empty string.
  const size_t n = std::min<size_t>(wide.size(), 31);
  std::copy_n(wide.begin(), n, to);
  to[n] = 0;
}

// What a transition can change: the daylight flag and the offset in seconds east of UTC.
// FindTransition compares both.
struct LocalState {
  bool dst;
  long offset;
};

bool LocalStateAt(time_t t, LocalState& state) {
  tm local;
  if (!localtime_r(&t, &local)) return false;
  state = {local.tm_isdst > 0, local.tm_gmtoff};
  return true;
}

// A zone's transition as Windows describes it: month, day of week, its
// occurrence in the month (5 = the last) and the wall-clock time before the
// change.
void DescribeTransition(time_t at, long old_offset, SYSTEMTIME& rule) {
  // Adding the old offset and reading the result as UTC gives the clock as it stood before the
  // change: a switch at 07:00 UTC with offset -18000 is described as 02:00.
  const time_t wall = at + old_offset;
  tm t;
  gmtime_r(&wall, &t);
  // wYear stays 0, which in a Windows time zone marks a rule that recurs yearly instead of a fixed
  // date.
  rule = SYSTEMTIME{};
  rule.wMonth = static_cast<WORD>(t.tm_mon + 1);
  rule.wDayOfWeek = static_cast<WORD>(t.tm_wday);
  const int days = DaysInMonth(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1));
  // If a week later falls outside the month, this is the last such weekday. In a 31-day month, day
  // 25 gives 5 (32 > 31), day 24 gives 23 / 7 + 1 = 4 and day 8 gives 2.
  rule.wDay = static_cast<WORD>(t.tm_mday + 7 > days ? 5 : (t.tm_mday - 1) / 7 + 1);
  rule.wHour = static_cast<WORD>(t.tm_hour);
  rule.wMinute = static_cast<WORD>(t.tm_min);
  rule.wSecond = static_cast<WORD>(t.tm_sec);
}

// The first second in (lo, hi] whose state differs from lo's.
time_t FindTransition(time_t lo, time_t hi, const LocalState& lo_state) {
  // Bisection: lo keeps the starting state and hi has a different one, so once they are a second
  // apart hi is the first second after the change. The caller must pass a hi that differs. A
  // 31-day month takes about 22 steps.
  while (hi - lo > 1) {
    const time_t mid = lo + (hi - lo) / 2;
    LocalState s;
    // If a time can't be converted the search stops, and hi is returned as the closest bound found
    // so far.
    if (!LocalStateAt(mid, s)) break;
    if (s.dst == lo_state.dst && s.offset == lo_state.offset)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

locale_t CaseLocale() {
  // Created once, on first use, and kept for the life of the process. A failed creation is
  // remembered as null too, and MapCase then handles ASCII letters alone.
  static locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return locale;
}

char32_t MapCase(char32_t cp, bool upper) {
  locale_t locale = CaseLocale();
  if (!locale) {
    // Upper and lower case ASCII letters lie 32 apart: 'a' is 97 and 'A' is 65.
    if (upper && cp >= U'a' && cp <= U'z') return cp - 32;
    if (!upper && cp >= U'A' && cp <= U'Z') return cp + 32;
    return cp;
  }
  const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(cp), locale)
                              : towlower_l(static_cast<wint_t>(cp), locale);
  return static_cast<char32_t>(mapped);
}

// Held around the getenv, setenv and unsetenv calls below. A pointer from getenv can become
// invalid when the variable is changed, so readers copy the value before they unlock.
std::mutex g_environment_mutex;

}  // namespace

namespace system_impl {

void GetSystemTimeAsFileTime(FILETIME* out) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *out = FileTimeOfUnix(now.tv_sec, now.tv_nsec);
}

BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
  if (!in || !out || FileTimeToU64(*in) > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SystemTimeOf(FileTimeToU64(*in), *out);
  return TRUE;
}

// The day of the week is ignored, as on Windows.
BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
  if (!in || !out || !ValidSystemTime(*in)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = U64ToFileTime(static_cast<ULONGLONG>(TicksOf(*in)));
  return TRUE;
}

// Local time is UTC plus the offset: two hours east adds 7200 seconds. The reverse conversion
// negates the offset, so the pair cancels out as long as the offset in effect stays the same
// between the calls.
BOOL FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out) {
  return ShiftFileTime(in, out, CurrentUtcOffset());
}

BOOL LocalFileTimeToFileTime(const FILETIME* in, FILETIME* out) {
  return ShiftFileTime(in, out, -CurrentUtcOffset());
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* out) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  // Besides the conversion rules, this sets tzname, which is copied below.
  tzset();
  *out = TIME_ZONE_INFORMATION{};
  const time_t now = time(nullptr);
  tm local_now;
  if (!localtime_r(&now, &local_now)) {
    SetLastError(ERROR_INVALID_DATA);
    return TIME_ZONE_ID_INVALID;
  }
  // The rules of this year: sample the first of every month (UTC), then find
  // the exact transitions between samples of differing state.
  const int64_t year = local_now.tm_year + 1900;
  // Twelve months need thirteen boundaries; the last sample is 1 January of the next year, so a
  // change in December is found as well.
  time_t samples[13];
  LocalState states[13];
  for (unsigned i = 0; i < 13; ++i) {
    const int64_t y = year + (i == 12);
    samples[i] = static_cast<time_t>(DaysFromCivil(y, i == 12 ? 1 : i + 1, 1) * 86400);
    if (!LocalStateAt(samples[i], states[i])) {
      SetLastError(ERROR_INVALID_DATA);
      return TIME_ZONE_ID_INVALID;
    }
  }
  // The first state of each kind in the year. South of the equator the January sample may already
  // be daylight time, so neither kind can be assumed to come first.
  const LocalState* standard = nullptr;
  const LocalState* daylight = nullptr;
  for (const LocalState& s : states) {
    if (s.dst && !daylight) daylight = &s;
    if (!s.dst && !standard) standard = &s;
  }
  CopyZoneName(out->StandardName, tzname[0]);
  CopyZoneName(out->DaylightName, tzname[1]);
  if (!daylight || !standard) {
    // No daylight saving time this year: the offset in effect now is the bias.
    out->Bias = static_cast<LONG>(-local_now.tm_gmtoff / 60);
    return TIME_ZONE_ID_UNKNOWN;
  }
  // Windows counts the bias in minutes west of UTC, hence the minus sign: standard offset 3600
  // gives -60. With a daylight offset of 7200 the daylight bias is -(7200 - 3600) / 60 = -60,
  // added on top.
  out->Bias = static_cast<LONG>(-standard->offset / 60);
  out->StandardBias = 0;
  out->DaylightBias = static_cast<LONG>(-(daylight->offset - standard->offset) / 60);
  for (unsigned i = 0; i < 12; ++i) {
    // A month whose ends agree on the daylight flag is skipped, even if the offset itself changed.
    if (states[i].dst == states[i + 1].dst) continue;
    const time_t at = FindTransition(samples[i], samples[i + 1], states[i]);
    // The state being entered picks the rule to fill. If the year has two changes in the same
    // direction, the later one overwrites the earlier.
    DescribeTransition(at, states[i].offset, states[i + 1].dst ? out->DaylightDate : out->StandardDate);
  }
  return local_now.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  // A null zone means the current one of the process; explicit rules aren't supported.
  if (tz != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!utc || !local || !ValidSystemTime(*utc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tzset();
  int64_t unix_seconds = 0;
  int64_t nanoseconds = 0;
  UnixTimeOfTicks(TicksOf(*utc), unix_seconds, nanoseconds);
  const auto seconds = static_cast<time_t>(unix_seconds);
  tm t;
  // The shift can carry a valid UTC date out of range: 1601-01-01 00:00 lands in 1600 in a zone
  // west of UTC.
  if (!localtime_r(&seconds, &t) || t.tm_year + 1900 < 1601 || t.tm_year + 1900 > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  local->wYear = static_cast<WORD>(t.tm_year + 1900);
  local->wMonth = static_cast<WORD>(t.tm_mon + 1);
  local->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  local->wDay = static_cast<WORD>(t.tm_mday);
  local->wHour = static_cast<WORD>(t.tm_hour);
  local->wMinute = static_cast<WORD>(t.tm_min);
  local->wSecond = static_cast<WORD>(t.tm_sec);
  // Offsets are whole seconds, so the milliseconds pass through unchanged.
  local->wMilliseconds = utc->wMilliseconds;
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local, SYSTEMTIME* utc) {
  if (tz != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!local || !utc || !ValidSystemTime(*local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tm t{};
  t.tm_year = local->wYear - 1900;
  t.tm_mon = local->wMonth - 1;
  t.tm_mday = local->wDay;
  t.tm_hour = local->wHour;
  t.tm_min = local->wMinute;
  t.tm_sec = local->wSecond;
  // Lets mktime work out whether daylight time applies. For a wall-clock time that occurs twice or
  // is skipped by a change, the C library decides which instant it means.
  t.tm_isdst = -1;
  t.tm_wday = -1;  // set by a successful mktime (whose -1 is also a valid time)
  const time_t seconds = mktime(&t);
  int64_t ticks = 0;
  if (t.tm_wday < 0 ||
      !TicksOfUnixTime(seconds, static_cast<int64_t>(local->wMilliseconds) * 1000000, ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SystemTimeOf(static_cast<ULONGLONG>(ticks), *utc);
  // A late hour on 30827-12-31 in a zone west of UTC falls into 30828. By then utc has been
  // written, so its contents mean nothing after this failure.
  if (utc->wYear > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(MonotonicNs() / 1000000); }

BOOL RtlGenRandom(void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (!bytes && count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  while (count > 0) {
    // getrandom can deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped. After an error the buffer may be partly filled.
    const ssize_t got = getrandom(bytes, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
    // A result of 0 would make no progress and loop forever, so it counts as a failure.
    if (got == 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::string narrow_name;
  if (!name || !Utf16ToUtf8(narrow_name, name, SIZE_MAX) || narrow_name.empty() ||
      narrow_name.find('=') != std::string::npos) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string value;
  {
    std::lock_guard lock(g_environment_mutex);
    const char* found = getenv(narrow_name.c_str());
    if (!found) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    value = found;
  }
  const std::u16string wide = Utf8ToUtf16Lossy(value.data(), value.size());
  // Too small a buffer returns the size needed with the terminator, while success returns the
  // length without it. For "abc", size 3 gives 4 and writes nothing; size 4 gives 3. A result
  // below size therefore means that the value was stored.
  if (!buffer || size <= wide.size()) return static_cast<DWORD>(wide.size() + 1);
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  // An empty value returns 0 like a failure; the last error tells them apart.
  if (wide.empty()) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  std::string narrow_name, narrow_value;
  if (!name || !Utf16ToUtf8(narrow_name, name, SIZE_MAX) || narrow_name.empty() ||
      narrow_name.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (value && !Utf16ToUtf8(narrow_value, value, SIZE_MAX)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return FALSE;
  }
  std::lock_guard lock(g_environment_mutex);
  // A null value removes the variable, whereas an empty string keeps it with an empty value. The 1
  // makes setenv replace an existing value.
  const int rc = value ? setenv(narrow_name.c_str(), narrow_value.c_str(), 1) : unsetenv(narrow_name.c_str());
  if (rc != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR out, DWORD size) {
  if (!source || (size > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string result;
  try {
    const std::u16string text(source);
    size_t at = 0;
    while (at < text.size()) {
      const size_t open = text.find(u'%', at);
      const size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
      // Without a closing percent sign the rest of the text is taken literally and the scan ends.
      if (close == std::u16string::npos) {
        result.append(text, at, std::u16string::npos);
        break;
      }
      result.append(text, at, open - at);
      const std::u16string name = text.substr(open + 1, close - open - 1);
      std::string narrow_name;
      const char* value = nullptr;
      std::string copy;
      // An empty name, as in "%%", isn't looked up, so both percent signs are kept.
      if (!name.empty() && Utf16ToUtf8(narrow_name, name.data(), name.size()) &&
          narrow_name.find('=') == std::string::npos) {
        std::lock_guard lock(g_environment_mutex);
        // After the lock is released, value serves just as a sign that the variable was found; the
        // text comes from copy.
        if ((value = getenv(narrow_name.c_str()))) copy = value;
      }
      if (value)
        result += Utf8ToUtf16Lossy(copy.data(), copy.size());
      else
        result.append(text, open, close - open + 1);
      // The closing percent sign is used up even for an unknown name: in "%no%PATH%" with no
      // variable "no", "%no%" is kept and "PATH%" follows literally.
      at = close + 1;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const size_t needed = result.size() + 1;
  if (needed > 0xFFFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A buffer that is too small stays untouched. The size needed, terminator included, is returned
  // either way, so the caller must compare it with size.
  if (size >= needed) {
    std::copy(result.begin(), result.end(), out);
    out[result.size()] = 0;
  }
  return static_cast<DWORD>(needed);
}

void GetStartupInfoW(STARTUPINFOW* startup) {
  if (!startup) return;
  *startup = STARTUPINFOW{};
  startup->cb = sizeof(STARTUPINFOW);
}

// The text is discarded.
void OutputDebugStringW(LPCWSTR) {}

// Simple (one to one) case mapping of all of Unicode, whatever the locale;
// the output has the input's length.
int LCMapStringW(LCID, DWORD flags, LPCWSTR src, int src_len, LPWSTR dest, int dest_len) {
  // The flags are compared as a whole, so a combination with other flags is refused.
  if (flags != LCMAP_LOWERCASE && flags != LCMAP_UPPERCASE) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (!src || src_len == 0 || src_len < -1 || dest_len < 0 || (dest_len > 0 && !dest)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of the input and is written out too: "ab" gives 3. With an
  // explicit length no terminator is added.
  const size_t length = src_len == -1 ? Utf16Length(src) + 1 : static_cast<size_t>(src_len);
  if (length > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dest_len == 0) return static_cast<int>(length);
  if (static_cast<size_t>(dest_len) < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const bool upper = flags == LCMAP_UPPERCASE;
  for (size_t i = 0; i < length;) {
    const char16_t unit = src[i];
    size_t next = i;
    const char32_t cp = DecodeUtf16(src, length, next);
    // DecodeUtf16 has moved next by two units, so this is a surrogate pair and both halves are
    // written together.
    if (next - i == 2) {
      // A pair maps to a pair, or stays as it is.
      std::u16string pair;
      const char32_t mapped = MapCase(cp, upper);
      AppendUtf16(pair, mapped >= 0x10000 && mapped <= 0x10FFFF ? mapped : cp);
      dest[i] = pair[0];
      dest[i + 1] = pair[1];
      i = next;
      continue;
    }
    // An unpaired surrogate has no case and is copied as it is.
    char32_t mapped = unit;
    if (unit < 0xD800 || unit > 0xDFFF) {
      mapped = MapCase(unit, upper);
      // A mapping out of the basic plane would change the length.
      if (mapped >= 0x10000 || (mapped >= 0xD800 && mapped <= 0xDFFF)) mapped = unit;
    }
    dest[i] = static_cast<char16_t>(mapped);
    ++i;
  }
  return static_cast<int>(length);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  *info = SYSTEM_INFO{};
#if defined(__x86_64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  const long page = ::sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->dwAllocationGranularity = info->dwPageSize;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(info->dwPageSize));
  // The last byte below the final page of a 47-bit address space: with 4096-byte pages,
  // 0x7FFFFFFFEFFF.
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>((uintptr_t{1} << 47) - info->dwPageSize - 1);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
  // One bit for each processor: 8 give 0xFF. Shifting a 64-bit value by 64 is undefined, so from
  // 64 processors on the mask is set to all ones directly.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  // A null module or the handle of the main program is accepted, since /proc/self/exe names the
  // executable and no other module.
  if (module && module != ::GetModuleHandleA(nullptr)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string path;
  try {
    std::string linux_path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", linux_path.data(), linux_path.size());
    // readlink cuts a long path without an error and adds no terminator, so a completely filled
    // buffer is treated as a path that didn't fit.
    if (n <= 0 || static_cast<size_t>(n) >= linux_path.size()) {
      SetLastError(n <= 0 ? WinErrorFromErrno(errno) : ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    linux_path.resize(static_cast<size_t>(n));
    if (!LinuxPathToWindows(linux_path, path)) {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs a place too: a path of 10 units with size 10 is cut to 9 units and
  // returns 10. A result equal to size therefore signals truncation.
  if (path.size() >= size) {
    std::copy(path.begin(), path.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Copies a name out as the name functions do; needed counts the terminator.
BOOL NameOut(const std::string& name, LPWSTR buffer, DWORD* size, DWORD short_error, bool count_terminator) {
  // size is both input, the capacity of the buffer, and output.
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string wide = Utf8ToUtf16Lossy(name.data(), name.size());
  const DWORD needed = static_cast<DWORD>(wide.size() + 1);
  // A null buffer works as a size query. The size reported on failure includes the terminator,
  // whatever count_terminator says.
  if (!buffer || *size < needed) {
    *size = needed;
    return Fail(short_error);
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  *size = count_terminator ? needed : needed - 1;
  return TRUE;
}

}  // namespace

BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  // The strings of the entry point into storage, which must therefore outlive the use of pw_name
  // below.
  std::vector<char> storage(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int err = ::getpwuid_r(::geteuid(), &entry, storage.data(), storage.size(), &found);
  // A result of 0 with no entry means that the lookup worked but the user id is unknown, so errno
  // has nothing to report.
  if (err != 0 || !found) return Fail(err != 0 ? WinErrorFromErrno(err) : ERROR_NO_SUCH_USER);
  return NameOut(found->pw_name, buffer, size, ERROR_INSUFFICIENT_BUFFER, true);
}

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
  char host[256] = {};
  // The last byte is held back and stays 0, so the name is terminated even if gethostname cuts it.
  if (::gethostname(host, sizeof host - 1) != 0) return Fail(WinErrorFromErrno(errno));
  // On success the size leaves out the terminator, unlike GetUserNameW: a three-letter name gives
  // 3 here and 4 there. The error for a short buffer differs as well.
  return NameOut(host, buffer, size, ERROR_BUFFER_OVERFLOW, false);
}

}  // namespace system_impl
}  // namespace platform
