/*
 * Converts between broken-down calendar time, Unix seconds and 100 ns file-time ticks, and reads
 * the system clock. Differences and Unix counts are worked out in ticks, while changes between
 * local time and UTC go through the system's zone conversion. Three system functions are looked up
 * by name on first use and kept in shared bindings, and each has a fallback for when it is absent.
 * A DateTime conversion that fails returns an invalid value of the requested kind, so callers have
 * to check validity.
 */
#include "core/common/datetime.h"

#include <algorithm>
#include <atomic>

#include "platform/win/errors.h"
#include "platform/win/system.h"

namespace Common {

namespace {

// An optional system function, looked up by name once in an already loaded
// module and kept.
struct Binding {
  const char* module;
  const char* name;
  std::atomic<bool> bound{false};
  std::atomic<void*> function{nullptr};

  // A failed lookup is kept as well: bound becomes true with a null pointer, and the caller takes
  // its fallback without searching again. The release store to bound comes after the store to
  // function, so a thread that sees bound set also sees the pointer. Threads that race on the
  // first call may each do the lookup.
  void* Get() {
    if (bound.load(std::memory_order_acquire)) return function.load(std::memory_order_relaxed);
    HMODULE handle = GetModuleHandleA(module);
    void* found = handle ? GetProcAddress(handle, name) : nullptr;
    function.store(found, std::memory_order_relaxed);
    bound.store(true, std::memory_order_release);
    return found;
  }
  void Reset() { bound.store(false, std::memory_order_release); }
};

// Constant initialization makes the bindings usable even from other static initializers that run
// before main.
constinit Binding g_tz_local_to_utc{"kernel32", "TzSpecificLocalTimeToSystemTime"};
constinit Binding g_seconds_to_time{"Ntdll.dll", "RtlSecondsSince1970ToTime"};
constinit Binding g_time_to_seconds{"Ntdll.dll", "RtlTimeToSecondsSince1970"};

using TzLocalToUtcFn = BOOL (*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, SYSTEMTIME*);
using SecondsToTimeFn = void (*)(ULONG, LARGE_INTEGER*);
using TimeToSecondsFn = BOOLEAN (*)(const LARGE_INTEGER*, ULONG*);

bool ToFileTime(const SYSTEMTIME& time, uint64_t& out) {
  FILETIME ft{};
  if (!SystemTimeToFileTime(&time, &ft)) return false;
  out = FileTimeToU64(ft);
  return true;
}

bool LocalToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  if (auto fn = reinterpret_cast<TzLocalToUtcFn>(g_tz_local_to_utc.Get())) {
    return fn(nullptr, &local, &utc) != FALSE;
  }
  // Fallback by way of file times, where the bias applied is the one in force now, not the one for
  // the given date.
  FILETIME local_ft{};
  FILETIME utc_ft{};
  return SystemTimeToFileTime(&local, &local_ft) && LocalFileTimeToFileTime(&local_ft, &utc_ft) &&
         FileTimeToSystemTime(&utc_ft, &utc);
}

}  // namespace

DateTime DateTime::Invalid(int32_t kind) {
  DateTime value;
  value.kind_ = kind;
  return value;
}

DateTime DateTime::NowUtc() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return Invalid(kUtc);
  return DateTime(st, kUtc);
}

DateTime DateTime::NowLocal() { return NowUtc().ToLocal(); }

DateTime DateTime::FromUnixSeconds(uint64_t seconds) {
  SYSTEMTIME st{};
  if (!UnixSecondsToSystemTime(seconds, st)) return Invalid(kUtc);
  return DateTime(st, kUtc);
}

DateTime DateTime::ToLocal() const {
  if (!valid_) return Invalid(kLocal);
  if (kind_ == kLocal) return *this;
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &fields_, &local)) return Invalid(kLocal);
  return DateTime(local, kLocal);
}

DateTime DateTime::ToUtc() const {
  if (!valid_) return Invalid(kUtc);
  if (kind_ == kUtc) return *this;
  SYSTEMTIME utc{};
  if (!LocalToUtc(fields_, utc)) return Invalid(kUtc);
  return DateTime(utc, kUtc);
}

int64_t DateTime::MillisecondsSince(const DateTime& other) const {
  if (!valid_ || !other.valid_) return 0;
  // The converted value has this value's kind, so the nested call goes straight to the subtraction
  // and the recursion ends there.
  if (other.kind_ != kind_) {
    const DateTime converted = kind_ == kUtc ? other.ToUtc() : other.ToLocal();
    if (!converted.valid_ || converted.kind_ != kind_) return 0;
    return MillisecondsSince(converted);
  }
  uint64_t mine = 0;
  uint64_t theirs = 0;
  if (!ToFileTime(fields_, mine) || !ToFileTime(other.fields_, theirs)) return 0;
  // When this time is the earlier one the unsigned difference wraps, and the cast turns it back
  // into a negative number. Both sides come from whole-millisecond fields, so the division drops
  // nothing.
  return static_cast<int64_t>(mine - theirs) / kTicksPerMillisecond;
}

bool DateTime::ToSystemTime(SYSTEMTIME& out) const {
  if (!valid_) return false;
  out = fields_;
  return true;
}

bool UnixSecondsToSystemTime(uint64_t seconds, SYSTEMTIME& out) {
  uint64_t ticks = 0;
  if (auto fn = reinterpret_cast<SecondsToTimeFn>(g_seconds_to_time.Get())) {
    LARGE_INTEGER time{};
    fn(static_cast<ULONG>(seconds), &time);
    ticks = static_cast<uint64_t>(time.QuadPart);
  } else {
    int64_t signed_ticks = 0;
    // The range test has to come before the cast, which would turn a count above INT64_MAX into a
    // negative one.
    if (seconds > INT64_MAX || !TicksOfUnixTime(static_cast<int64_t>(seconds), 0, signed_ticks)) return false;
    ticks = static_cast<uint64_t>(signed_ticks);
  }
  const FILETIME ft = U64ToFileTime(ticks);
  return FileTimeToSystemTime(&ft, &out) != FALSE;
}

bool SystemTimeToUnixSeconds(const SYSTEMTIME& time, uint64_t& seconds) {
  // Left in place when the conversion fails. One second before 1970 gives the same bits with a
  // true result, so only the return value tells the two apart.
  seconds = UINT64_MAX;
  uint64_t ticks = 0;
  if (!ToFileTime(time, ticks)) return false;
  if (auto fn = reinterpret_cast<TimeToSecondsFn>(g_time_to_seconds.Get())) {
    LARGE_INTEGER value{};
    value.QuadPart = static_cast<LONGLONG>(ticks);
    ULONG result = 0;
    if (fn(&value, &result)) {
      seconds = result;
      return true;
    }
  }
  // Outside the 32-bit range of the NT function (before 1970, after 2106).
  // 1970-01-01 00:00:00 itself computes to 0, which is a valid answer.
  int64_t whole = 0;
  int64_t nanoseconds = 0;
  UnixTimeOfTicks(static_cast<int64_t>(ticks), whole, nanoseconds);
  seconds = static_cast<uint64_t>(whole);
  return true;
}

int64_t UnixMsOfFileTime(uint64_t ticks) {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  UnixTimeOfTicks(static_cast<int64_t>(std::min<uint64_t>(ticks, INT64_MAX)), seconds, nanoseconds);
  // Half a second past 1970-01-01 00:00:01 gives 1 * 1000 + 500000000 / 1000000 = 1500.
  return seconds * 1000 + nanoseconds / 1000000;
}

int64_t CurrentTimeMs() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return UnixMsOfFileTime(FileTimeToU64(ft));
}

int64_t CurrentUnixTimeMs() { return CurrentTimeMs(); }

int64_t TimeZoneBiasMs() {
  TIME_ZONE_INFORMATION tz{};
  int64_t minutes = 0;
  // The bias is what must be added to local time to get UTC, so zones ahead of UTC come out
  // negative. One hour ahead with daylight time in force has Bias -60 and DaylightBias -60, which
  // gives -120 minutes or -7200000 ms.
  switch (GetTimeZoneInformation(&tz)) {
    case TIME_ZONE_ID_STANDARD:
      minutes = static_cast<int64_t>(tz.Bias) + tz.StandardBias;
      break;
    case TIME_ZONE_ID_DAYLIGHT:
      minutes = static_cast<int64_t>(tz.Bias) + tz.DaylightBias;
      break;
    // Windows reports this for a zone without daylight-saving changes, so Bias alone applies.
    case TIME_ZONE_ID_UNKNOWN:
      minutes = tz.Bias;
      break;
    default:
      return 0;
  }
  return minutes * 60000;
}

namespace datetime_testing {
void ResetBindings() {
  g_tz_local_to_utc.Reset();
  g_seconds_to_time.Reset();
  g_time_to_seconds.Reset();
}
}  // namespace datetime_testing

}  // namespace Common
