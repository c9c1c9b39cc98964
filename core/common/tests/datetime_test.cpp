/*
 * Tests the date and time conversions: Unix seconds both ways, the clock, differences between
 * local and UTC values, and the zone bias. Results that depend on the machine are pinned by
 * replacing entries of the platform's function tables for a scope, with file-level variables
 * feeding the scripted clock and zone. Tests that replace the name lookup also drop the bindings
 * already made, so that the conversions pick up the replacements. A few tests use the real clock
 * and so allow a tolerance.
 */
#include "core/common/datetime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/system.h"

namespace Common {
namespace {

// Sets TZ for the life of the object and restores the old value.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // records that TZ was not set, which differs from set but empty.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // The C library rereads TZ here; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

SYSTEMTIME Fields(int year, int month, int day, int hour, int minute, int second, int ms = 0,
                  int day_of_week = 0) {
  // Values are passed on unchecked, so that tests can build impossible dates such as month 13. The
  // weekday stays 0 unless given, whatever the date.
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDayOfWeek = static_cast<WORD>(day_of_week);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

FILETIME FromUnix(int64_t seconds, int64_t ms = 0) {
  // File times count 100 ns ticks: 10,000,000 to the second and 10,000 to the millisecond. ms may
  // exceed 999, so 1500 adds a second and a half.
  return U64ToFileTime(static_cast<uint64_t>(kFileTimeUnixEpoch + seconds * 10000000 + ms * 10000));
}

void ExpectFields(const DateTime& t, int year, int month, int day, int hour, int minute,
                  int second, int ms) {
  // Kind and weekday are not compared; tests that care check them separately.
  EXPECT_EQ(t.Year(), year);
  EXPECT_EQ(t.Month(), month);
  EXPECT_EQ(t.Day(), day);
  EXPECT_EQ(t.Hour(), hour);
  EXPECT_EQ(t.Minute(), minute);
  EXPECT_EQ(t.Second(), second);
  EXPECT_EQ(t.Milliseconds(), ms);
}

// Bound system functions are looked up afresh inside the scope and after it.
struct BindingReset {
  // The reset on entry drops functions bound by earlier tests, and the one on exit keeps the fakes
  // from staying bound after their overrides end.
  BindingReset() { datetime_testing::ResetBindings(); }
  ~BindingReset() { datetime_testing::ResetBindings(); }
};

// The scripted clock of the tests below.
FILETIME g_now{};
void ScriptedNow(FILETIME* out) { *out = g_now; }

// Constants from python3 calendar.timegm and `date -u -d @N`.
struct UnixCase {
  uint64_t seconds;
  int year, month, day, hour, minute, second, day_of_week;
};
// The rows cover zero, the last second of a leap day, both sides of the 32-bit limit (4294967295
// and 4294967296), the first value past the signed limit, and a date far beyond. Weekdays count
// from Sunday as 0.
const UnixCase kUnixCases[] = {
    {0, 1970, 1, 1, 0, 0, 0, 4},
    {951868799, 2000, 2, 29, 23, 59, 59, 2},
    {2147483648, 2038, 1, 19, 3, 14, 8, 2},
    {4294967295, 2106, 2, 7, 6, 28, 15, 0},
    {4294967296, 2106, 2, 7, 6, 28, 16, 0},
    {7258118400, 2200, 1, 1, 0, 0, 0, 3},
};

TEST(DateTimeUnix, ConvertsBothWaysIncludingTheEpochAndBeyond32Bits) {
  for (const UnixCase& c : kUnixCases) {
    SCOPED_TRACE(c.seconds);
    SYSTEMTIME st{};
    ASSERT_TRUE(UnixSecondsToSystemTime(c.seconds, st));
    EXPECT_EQ(st.wYear, c.year);
    EXPECT_EQ(st.wMonth, c.month);
    EXPECT_EQ(st.wDay, c.day);
    EXPECT_EQ(st.wHour, c.hour);
    EXPECT_EQ(st.wMinute, c.minute);
    EXPECT_EQ(st.wSecond, c.second);
    EXPECT_EQ(st.wMilliseconds, 0);
    EXPECT_EQ(st.wDayOfWeek, c.day_of_week);

    // Starts at a wrong value, so that the 0 expected for the epoch proves a write.
    uint64_t back = 12345;
    // 1970-01-01 00:00:00 computes to 0 and is still a success.
    EXPECT_TRUE(SystemTimeToUnixSeconds(
        Fields(c.year, c.month, c.day, c.hour, c.minute, c.second), back));
    EXPECT_EQ(back, c.seconds);
  }
}

TEST(DateTimeUnix, FromUnixSecondsZeroIsThursdayUtc) {
  DateTime t = DateTime::FromUnixSeconds(0);
  ASSERT_TRUE(t.IsValid());
  EXPECT_EQ(t.Kind(), DateTime::kUtc);
  ExpectFields(t, 1970, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(t.DayOfWeek(), 4);
  SYSTEMTIME st{};
  ASSERT_TRUE(t.ToSystemTime(st));
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wDayOfWeek, 4);
}

TEST(DateTimeUnix, InvalidAndOutOfRangeValues) {
  uint64_t seconds = 0;
  EXPECT_FALSE(SystemTimeToUnixSeconds(Fields(2024, 13, 1, 0, 0, 0), seconds));
  // Failure stores the same 64 bits as a successful -1, so the return value alone tells 1969-12-31
  // 23:59:59 from an invalid date.
  EXPECT_EQ(seconds, UINT64_MAX);
  EXPECT_FALSE(SystemTimeToUnixSeconds(Fields(2023, 2, 29, 0, 0, 0), seconds));
  // Before 1970: the negative count, as the computed conversion gives it.
  EXPECT_TRUE(SystemTimeToUnixSeconds(Fields(1969, 12, 31, 23, 59, 59), seconds));
  EXPECT_EQ(static_cast<int64_t>(seconds), -1);

  // A fraction of a second before 1970 stays in its own second (rounded
  // down, as after 1970), not in the next one.
  EXPECT_TRUE(SystemTimeToUnixSeconds(Fields(1969, 12, 31, 23, 59, 59, 500), seconds));
  // The exact count is -0.5; cutting towards zero would give 0.
  EXPECT_EQ(static_cast<int64_t>(seconds), -1);
  EXPECT_TRUE(SystemTimeToUnixSeconds(Fields(1601, 1, 1, 0, 0, 0, 1), seconds));
  // One millisecond after the first file time. Cutting towards zero would give -11644473599.
  EXPECT_EQ(static_cast<int64_t>(seconds), -11644473600);

  SYSTEMTIME st{};
  EXPECT_FALSE(UnixSecondsToSystemTime(UINT64_MAX, st));  // would wrap
  // Seconds up to the last one a file time holds whole, as every other
  // conversion of seconds to ticks takes them.
  EXPECT_TRUE(UnixSecondsToSystemTime(910692730084, st));
  // The largest file time ends 0.4775807 seconds into this second, so the second begins in range
  // but does not fit whole.
  EXPECT_FALSE(UnixSecondsToSystemTime(910692730085, st));
  // Times 10,000,000 this is a multiple of 2^64, so an unchecked product would be 0 and pass for
  // 1970.
  EXPECT_FALSE(UnixSecondsToSystemTime(uint64_t{1} << 63, st));
  DateTime t = DateTime::FromUnixSeconds(UINT64_MAX);
  EXPECT_FALSE(t.IsValid());
  // A failed conversion still carries the kind it was asked for, with its fields at zero.
  EXPECT_EQ(t.Kind(), DateTime::kUtc);
  EXPECT_EQ(t.Year(), 0);
  EXPECT_FALSE(t.ToSystemTime(st));
}

// Scripted NT functions: when bound they take the low 32 bits, and a refusal
// falls back to the computed seconds.
void FakeSecondsToTime(ULONG seconds, LARGE_INTEGER* time) {
  time->QuadPart = kFileTimeUnixEpoch + static_cast<LONGLONG>(seconds) * 10000000;
}
BOOLEAN FakeTimeToSeconds(const LARGE_INTEGER* time, ULONG* seconds) {
  LONGLONG s = (time->QuadPart - kFileTimeUnixEpoch) / 10000000;
  // A zero return is the refusal that sends the caller to its own computation.
  if (s < 0 || s > 0xFFFFFFFFLL) return 0;
  *seconds = static_cast<ULONG>(s);
  return 1;
}
// The handle just has to be non-null: FakeProcs ignores it and nothing may read through it.
HMODULE FakeModule(LPCSTR) { return reinterpret_cast<HMODULE>(0x1000); }
void* FakeProcs(HMODULE, LPCSTR name) {
  if (std::strcmp(name, "RtlSecondsSince1970ToTime") == 0) {
    return reinterpret_cast<void*>(&FakeSecondsToTime);
  }
  if (std::strcmp(name, "RtlTimeToSecondsSince1970") == 0) {
    return reinterpret_cast<void*>(&FakeTimeToSeconds);
  }
  // Other names are reported as not found.
  return nullptr;
}

TEST(DateTimeUnix, BoundNtFunctionsAreUsedWhenPresent) {
  platform::ApiOverride module(platform::g_errors.GetModuleHandleA, &FakeModule);
  platform::ApiOverride procs(platform::g_errors.GetProcAddress, &FakeProcs);
  BindingReset bindings;
  SYSTEMTIME st{};
  // The result shows which path ran: the fake sees 86400 and gives 1970-01-02, while the computed
  // conversion would land in February 2106.
  ASSERT_TRUE(UnixSecondsToSystemTime(4294967296 + 86400, st));  // low 32 bits: one day
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wDay, 2);
  uint64_t seconds = 0;
  EXPECT_TRUE(SystemTimeToUnixSeconds(Fields(2038, 1, 19, 3, 14, 8), seconds));
  // One past the signed 32-bit maximum, so the count must be read as unsigned.
  EXPECT_EQ(seconds, 2147483648u);
  EXPECT_TRUE(SystemTimeToUnixSeconds(Fields(2200, 1, 1, 0, 0, 0), seconds));
  // Too large for 32 bits, so the fake refuses and the computed seconds are used.
  EXPECT_EQ(seconds, 7258118400u);
}

TEST(DateTimeClock, CurrentTimeMsFollowsTheSystemClock) {
  {
    // The inner block ends the override before the real clock is read below.
    platform::ApiOverride clock(platform::g_system.GetSystemTimeAsFileTime, &ScriptedNow);
    g_now = FromUnix(1705320000, 1500);
    EXPECT_EQ(CurrentTimeMs(), 1705320001500);
    EXPECT_EQ(CurrentUnixTimeMs(), 1705320001500);
    g_now = FromUnix(0);
    EXPECT_EQ(CurrentTimeMs(), 0);
    DateTime now = DateTime::NowUtc();
    ASSERT_TRUE(now.IsValid());
    EXPECT_EQ(now.Kind(), DateTime::kUtc);
    ExpectFields(now, 1970, 1, 1, 0, 0, 0, 0);
  }
  // std::time drops the fraction, so this can lag by almost a second even when both clocks agree;
  // the 2000 ms limit leaves room for that.
  const int64_t real = static_cast<int64_t>(std::time(nullptr)) * 1000;
  EXPECT_LT(std::llabs(CurrentTimeMs() - real), 2000);
  EXPECT_LT(std::llabs(CurrentUnixTimeMs() - CurrentTimeMs()), 1000);
}

// Milliseconds of a file time agree with the platform's conversion of the
// same ticks, rounded down on both sides of 1970.
TEST(DateTimeClock, MillisecondsOfFileTimesFollowThePlatformConversion) {
  const uint64_t epoch = static_cast<uint64_t>(kFileTimeUnixEpoch);
  // One tick before the epoch must give -1, not 0, and 9999 ticks after it still give 0. The last
  // two rows share a result because values above INT64_MAX are read as INT64_MAX.
  const struct {
    uint64_t ticks;
    int64_t ms;
  } rows[] = {
      {0, -11644473600000},
      {epoch - 1, -1},
      {epoch, 0},
      {epoch + 9999, 0},
      {epoch + 10000, 1},
      {epoch + 17053200015000000, 1705320001500},
      {INT64_MAX, 910692730085477},
      {UINT64_MAX, 910692730085477},  // no file time: read as the largest
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ticks);
    EXPECT_EQ(UnixMsOfFileTime(row.ticks), row.ms);
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    // Without the clamp the cast would turn UINT64_MAX into -1 tick.
    UnixTimeOfTicks(static_cast<int64_t>(std::min<uint64_t>(row.ticks, INT64_MAX)), seconds, nanoseconds);
    // The sum agrees before 1970 only if seconds are rounded down and nanoseconds stay positive:
    // one tick before the epoch is -1 s and 999999900 ns, which makes -1000 + 999 = -1.
    EXPECT_EQ(row.ms, seconds * 1000 + nanoseconds / 1000000);
  }
}

TEST(DateTimeDifference, SameKindDifferences) {
  DateTime a(Fields(2024, 1, 15, 12, 0, 0, 0), DateTime::kUtc);
  DateTime b(Fields(2024, 1, 15, 12, 0, 1, 500), DateTime::kUtc);
  EXPECT_EQ(a.MillisecondsSince(a), 0);
  EXPECT_EQ(b.MillisecondsSince(a), 1500);
  EXPECT_EQ(a.MillisecondsSince(b), -1500);
  DateTime year_later(Fields(2025, 1, 15, 12, 0, 0, 0), DateTime::kUtc);
  // The span contains 29 February 2024, hence 366 days. The product, 31,622,400,000, needs 64
  // bits.
  EXPECT_EQ(year_later.MillisecondsSince(a), 366LL * 86400 * 1000);
  // A value that has no file-time form gives 0.
  DateTime bad(Fields(2024, 2, 30, 0, 0, 0), DateTime::kUtc);
  // February 30 can be written into the fields but has no place on the tick scale. As 0 is also
  // the difference of equal times, callers can't read the failure from the result.
  EXPECT_EQ(bad.MillisecondsSince(a), 0);
  EXPECT_EQ(a.MillisecondsSince(bad), 0);
}

TEST(DateTimeDifference, InvalidValuesGiveZero) {
  DateTime valid(Fields(2024, 1, 15, 12, 0, 0), DateTime::kUtc);
  DateTime invalid;
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(valid.MillisecondsSince(invalid), 0);
  EXPECT_EQ(invalid.MillisecondsSince(valid), 0);
  EXPECT_EQ(invalid.MillisecondsSince(invalid), 0);
  // Conversion keeps the value invalid but still changes its kind.
  DateTime utc = invalid.ToUtc();
  EXPECT_FALSE(utc.IsValid());
  EXPECT_EQ(utc.Kind(), DateTime::kUtc);
}

// kernel32 as Windows has it: the local-to-UTC function by name, which
// converts with the rules of the date itself.
void* Kernel32Procs(HMODULE, LPCSTR name) {
  if (std::strcmp(name, "TzSpecificLocalTimeToSystemTime") == 0) {
    // Passes the platform's own function through, so the date's zone rules are really applied.
    return reinterpret_cast<void*>(&::TzSpecificLocalTimeToSystemTime);
  }
  return nullptr;
}

TEST(DateTimeZone, BerlinConversionsAcrossKinds) {
  // The zone has to be in place before the first conversion, as the platform functions below read
  // it.
  ZoneScope zone("Europe/Berlin");
  platform::ApiOverride clock(platform::g_system.GetSystemTimeAsFileTime, &ScriptedNow);
  platform::ApiOverride module(platform::g_errors.GetModuleHandleA, &FakeModule);
  platform::ApiOverride procs(platform::g_errors.GetProcAddress, &Kernel32Procs);
  BindingReset bindings;

  // Winter: CET, one hour east of UTC.
  g_now = FromUnix(1705320000);  // 2024-01-15 12:00:00 UTC
  DateTime local = DateTime::NowLocal();
  ASSERT_TRUE(local.IsValid());
  EXPECT_EQ(local.Kind(), DateTime::kLocal);
  ExpectFields(local, 2024, 1, 15, 13, 0, 0, 0);
  EXPECT_EQ(local.DayOfWeek(), 1);
  DateTime utc = DateTime::NowUtc();
  // With mixed kinds the argument is brought to the kind of the object. The two orders therefore
  // test opposite conversions: UTC to local here, local to UTC on the next line.
  EXPECT_EQ(local.MillisecondsSince(utc), 0);
  EXPECT_EQ(utc.MillisecondsSince(local), 0);
  DateTime back = local.ToUtc();
  ASSERT_TRUE(back.IsValid());
  EXPECT_EQ(back.Kind(), DateTime::kUtc);
  ExpectFields(back, 2024, 1, 15, 12, 0, 0, 0);
  // A value that is already UTC comes back unchanged.
  ExpectFields(utc.ToUtc(), 2024, 1, 15, 12, 0, 0, 0);

  // Summer: CEST, two hours east.
  g_now = FromUnix(1721044800);  // 2024-07-15 12:00:00 UTC
  ExpectFields(DateTime::NowLocal(), 2024, 7, 15, 14, 0, 0, 0);
  DateTime later_local(Fields(2024, 7, 15, 14, 0, 1, 500), DateTime::kLocal);
  // 14:00:01.500 CEST is 12:00:01.500 UTC, 1500 ms after the scripted clock.
  EXPECT_EQ(later_local.MillisecondsSince(DateTime::NowUtc()), 1500);
  EXPECT_EQ(DateTime::NowUtc().MillisecondsSince(later_local), -1500);
  ExpectFields(later_local.ToUtc(), 2024, 7, 15, 12, 0, 1, 500);

  // Across the spring change (2024-03-31 01:00 UTC): 00:59:59 UTC (01:59:59
  // CET) and 03:00:00 CEST are one second apart. The local time is converted
  // with the rules of its own date; a local value compares wall clocks.
  DateTime before_utc = DateTime::FromUnixSeconds(1711846799);
  DateTime after_local(Fields(2024, 3, 31, 3, 0, 0), DateTime::kLocal);
  // The local value becomes 01:00:00 UTC, one second after 00:59:59.
  EXPECT_EQ(before_utc.MillisecondsSince(after_local), -1000);
  ExpectFields(after_local.ToUtc(), 2024, 3, 31, 1, 0, 0, 0);
  // Here the UTC value becomes 01:59:59 local, and 03:00:00 minus that is 1 h 0 min 1 s on the
  // wall clock, or 3601000 ms. The hour skipped by the change is counted, so swapping the operands
  // does not merely change the sign.
  EXPECT_EQ(after_local.MillisecondsSince(before_utc), 3601000);
}

TEST(DateTimeZone, NowLocalAndNowUtcAgree) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ZoneScope scope(zone);
    DateTime local = DateTime::NowLocal();
    DateTime utc = DateTime::NowUtc();
    ASSERT_TRUE(local.IsValid());
    // The two values come from separate clock reads, so they may differ by a little; a wrong zone
    // offset would differ by an hour or more.
    EXPECT_LT(std::llabs(utc.MillisecondsSince(local)), 1000) << zone;
    EXPECT_LT(std::llabs(local.MillisecondsSince(utc)), 1000) << zone;
  }
}

TEST(DateTimeZone, UtcZoneIsTheIdentity) {
  ZoneScope zone("UTC");
  EXPECT_EQ(TimeZoneBiasMs(), 0);
  // A July date, so that a daylight offset applied by mistake would show.
  DateTime local(Fields(2024, 7, 15, 14, 0, 0), DateTime::kLocal);
  ExpectFields(local.ToUtc(), 2024, 7, 15, 14, 0, 0, 0);
}

// The real zone state of the moment, from the C library.
TEST(DateTimeZone, BerlinBiasMatchesTheCurrentZoneState) {
  ZoneScope zone("Europe/Berlin");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The bias is what must be added to local time to get UTC, the opposite sign of tm_gmtoff: 3600
  // seconds east becomes -3600000 ms.
  const int64_t expected = tm.tm_isdst > 0 ? -7200000 : -3600000;
  // Stops the test if the C library does not know the zone and has fallen back to another offset.
  ASSERT_EQ(-static_cast<int64_t>(tm.tm_gmtoff) * 1000, expected);
  EXPECT_EQ(TimeZoneBiasMs(), expected);
}

struct ZoneCase {
  DWORD result;
  // In minutes, as the system reports them; expected is in milliseconds.
  LONG bias, standard_bias, daylight_bias;
  int64_t expected;
};
ZoneCase g_zone{};
DWORD ScriptedZone(TIME_ZONE_INFORMATION* out) {
  *out = TIME_ZONE_INFORMATION{};
  out->Bias = g_zone.bias;
  out->StandardBias = g_zone.standard_bias;
  out->DaylightBias = g_zone.daylight_bias;
  // The return value tells the caller which of the two extra biases is in force.
  return g_zone.result;
}

TEST(DateTimeZone, BiasPerZoneState) {
  // The bias in force is added to the base one: -60 and -60 in daylight time make -120 minutes, or
  // -7200000 ms, and 300 - 60 = 240 make 14400000. In the unknown state neither extra counts, so
  // -330 stays -19800000 despite the 15. A failed query gives 0, the same as UTC.
  const ZoneCase cases[] = {
      {TIME_ZONE_ID_STANDARD, -60, 0, -60, -3600000},
      {TIME_ZONE_ID_DAYLIGHT, -60, 0, -60, -7200000},
      {TIME_ZONE_ID_STANDARD, 300, 0, -60, 18000000},
      {TIME_ZONE_ID_DAYLIGHT, 300, 0, -60, 14400000},
      {TIME_ZONE_ID_UNKNOWN, -330, 15, -60, -19800000},
      {TIME_ZONE_ID_INVALID, -60, 0, -60, 0},
  };
  platform::ApiOverride zone(platform::g_system.GetTimeZoneInformation, &ScriptedZone);
  for (const ZoneCase& c : cases) {
    g_zone = c;
    EXPECT_EQ(TimeZoneBiasMs(), c.expected) << c.result << " " << c.bias;
  }
}

BOOL FailZone(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, SYSTEMTIME*) { return FALSE; }
BOOL FailFileTime(const FILETIME*, FILETIME*) { return FALSE; }
// A zone one hour east of UTC, as the file-time fallback sees it.
BOOL OneHourEast(const FILETIME* local, FILETIME* utc) {
  *utc = U64ToFileTime(FileTimeToU64(*local) - 36000000000ULL);
  return TRUE;
}
void* NoProcs(HMODULE, LPCSTR) { return nullptr; }

TEST(DateTimeZone, FailedConversionsGiveInvalidValues) {
  platform::ApiOverride zone(platform::g_system.SystemTimeToTzSpecificLocalTime, &FailZone);
  DateTime local = DateTime::NowLocal();
  EXPECT_FALSE(local.IsValid());
  EXPECT_EQ(local.Kind(), DateTime::kLocal);
  EXPECT_EQ(local.Hour(), 0);
  // UTC brought to local time fails: no difference.
  DateTime some_local(Fields(2024, 1, 15, 13, 0, 0), DateTime::kLocal);
  // The object is local, so the UTC argument has to be converted first, and that conversion is the
  // one that fails.
  EXPECT_EQ(some_local.MillisecondsSince(DateTime::NowUtc()), 0);
}

TEST(DateTimeZone, LocalToUtcFallsBackToFileTimesWithoutTheBoundFunction) {
  // With no function found by name, ToUtc has to go through LocalFileTimeToFileTime, which the two
  // blocks replace in turn.
  platform::ApiOverride procs(platform::g_errors.GetProcAddress, &NoProcs);
  BindingReset bindings;
  DateTime local(Fields(2024, 1, 15, 13, 0, 0, 250), DateTime::kLocal);
  {
    platform::ApiOverride convert(platform::g_system.LocalFileTimeToFileTime, &OneHourEast);
    DateTime utc = local.ToUtc();
    ASSERT_TRUE(utc.IsValid());
    ExpectFields(utc, 2024, 1, 15, 12, 0, 0, 250);
    // The input weekday was left at 0, so Monday must have been worked out from the converted
    // time.
    EXPECT_EQ(utc.DayOfWeek(), 1);
    // A UTC object makes the subtraction use the same fallback: local becomes 12:00:00.250, one
    // second earlier.
    EXPECT_EQ(DateTime(Fields(2024, 1, 15, 12, 0, 1, 250), DateTime::kUtc).MillisecondsSince(local),
              1000);
  }
  {
    platform::ApiOverride convert(platform::g_system.LocalFileTimeToFileTime, &FailFileTime);
    DateTime utc = local.ToUtc();
    EXPECT_FALSE(utc.IsValid());
    EXPECT_EQ(utc.Kind(), DateTime::kUtc);
    // The failure inside the subtraction surfaces as 0, as with invalid operands.
    EXPECT_EQ(DateTime::NowUtc().MillisecondsSince(local), 0);
  }
}

}  // namespace
}  // namespace Common
