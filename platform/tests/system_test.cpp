/*
 * Checks the Windows-style system calls of the platform layer on Linux against fixed values and
 * against what libc reports for the same machine. Time tests turn calendar fields into 100 ns
 * ticks since 1601 and back, then into Linux seconds and nanoseconds. Time zone and environment
 * tests change process-wide variables, so their fixtures put TZ back or remove the test variable
 * after each test. The remaining tests cover random bytes, case mapping, UTF conversion and
 * machine facts. Many failure checks read GetLastError straight after the refused call, before
 * another call can replace the code.
 */
#include "platform/win/system.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/utf.h"

namespace {

// Leaves wDayOfWeek out, because many rows carry 0 there instead of the true weekday. Tests that
// care about the weekday compare it separately.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string Text(const SYSTEMTIME& t) {
  // Eight WORD fields of at most five digits and 11 separator characters make 51 characters, so
  // even nonsense field values fit with the terminator.
  char buf[64];
  snprintf(buf, sizeof buf, "%u-%02u-%02u %02u:%02u:%02u.%03u dow %u", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return buf;
}

// Values computed with Python's datetime (and by hand beyond year 9999).
TEST(TimeConversion, KnownInstants) {
  // The rows use real weekdays, with 0 for Sunday, so one row checks both directions. For 1970 the
  // ticks are 11644473600 seconds times 10000000, which is 116444736000000000.
  struct Row {
    SYSTEMTIME time;  // wDayOfWeek holds the expected day of week
    ULONGLONG ticks;
  } rows[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
      {{1900, 3, 4, 1, 0, 0, 0, 0}, 94405824000000000ull},
      {{2038, 1, 2, 19, 3, 14, 8, 0}, 137919572480000000ull},
      {{2024, 12, 2, 31, 23, 59, 59, 999}, 133801631999990000ull},
      {{9999, 12, 5, 31, 23, 59, 59, 999}, 2650467743999990000ull},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000ull},
  };
  for (const Row& row : rows) {
    SYSTEMTIME in = row.time;
    // 9 is no weekday at all, so the call succeeds only if it does not validate the field. The
    // weekday checked below must therefore be worked out from the ticks.
    in.wDayOfWeek = 9;  // ignored
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&in, &ft)) << Text(row.time);
    EXPECT_EQ(FileTimeToU64(ft), row.ticks) << Text(row.time);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_TRUE(SameTime(back, row.time)) << Text(back);
    EXPECT_EQ(back.wDayOfWeek, row.time.wDayOfWeek) << Text(back);
  }
}

TEST(TimeConversion, LargestFileTimeAndBeyond) {
  // The largest signed 64-bit value is 922337203685 whole seconds plus 4775807 ticks. The fraction
  // gives 477 ms, and the 5807 ticks left over are dropped because SYSTEMTIME holds nothing finer.
  FILETIME ft = U64ToFileTime(0x7FFFFFFFFFFFFFFFull);
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_TRUE(SameTime(st, SYSTEMTIME{30828, 9, 0, 14, 2, 48, 5, 477})) << Text(st);
  EXPECT_EQ(st.wDayOfWeek, 4);
  // That date is beyond what SystemTimeToFileTime accepts.
  EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));

  // Both values have the top bit set, so they would be negative as signed ticks. The first is
  // exactly one past the largest accepted value.
  const ULONGLONG bad[] = {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};
  for (ULONGLONG v : bad) {
    ft = U64ToFileTime(v);
    // Clearing the code first proves that this call sets it, not the one before.
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// A Linux time and the file time (ticks) it stands for.
struct TicksRow {
  // Seconds count from 1970 and may be negative, while nanoseconds stay within 0 to 999999999 and
  // always count forward. Half a second before 1970 is therefore -1 and 500000000, giving
  // -10000000 + 5000000 = -5000000 ticks from the epoch.
  int64_t seconds;
  int64_t nanoseconds;
  int64_t ticks;
};

// Seconds and ticks convert both ways by one rule: whole seconds round down,
// so a time before 1970 keeps its second and its fraction.
TEST(TimeConversion, TicksAndLinuxTimesConvertBothWays) {
  // The nanoseconds here are multiples of 100, the size of one tick. Without that the way back
  // could not return the same number.
  const TicksRow rows[] = {
      {0, 0, kFileTimeUnixEpoch},
      {0, 100, kFileTimeUnixEpoch + 1},
      {-1, 500000000, kFileTimeUnixEpoch - 5000000},
      {-1, 999999900, kFileTimeUnixEpoch - 1},
      {-11644473600, 0, 0},                       // 1601-01-01
      {1577934245, 123456700, 15779342451234567 + kFileTimeUnixEpoch},
      {910692730084, 999999900, INT64_MAX - 4775807 - 1},  // the last second held whole
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    // The outputs start at values that no row expects, or that differ from most rows, so a call
    // that writes nothing is noticed.
    int64_t ticks = -1;
    ASSERT_TRUE(TicksOfUnixTime(row.seconds, row.nanoseconds, ticks));
    EXPECT_EQ(ticks, row.ticks);
    int64_t seconds = 0;
    int64_t nanoseconds = -1;
    UnixTimeOfTicks(row.ticks, seconds, nanoseconds);
    EXPECT_EQ(seconds, row.seconds);
    EXPECT_EQ(nanoseconds, row.nanoseconds);
  }
  // The four refused calls below must leave this 7 alone: a caller's value survives a failed
  // conversion.
  int64_t ticks = 7;
  EXPECT_FALSE(TicksOfUnixTime(-11644473601, 999999999, ticks));  // before 1601
  EXPECT_FALSE(TicksOfUnixTime(910692730085, 0, ticks));          // a second not held whole
  // The two extreme inputs would overflow 64 bits once shifted to 1601 or multiplied by 10000000,
  // so the range has to be checked before the arithmetic.
  EXPECT_FALSE(TicksOfUnixTime(INT64_MIN, 0, ticks));
  EXPECT_FALSE(TicksOfUnixTime(INT64_MAX, 0, ticks));
  EXPECT_EQ(ticks, 7);
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  // Going from ticks to seconds has no such limit at the top. The last, partly covered second
  // still converts: 922337203685 - 11644473600 = 910692730085 seconds, and 4775807 ticks are
  // 477580700 ns.
  UnixTimeOfTicks(INT64_MAX, seconds, nanoseconds);
  EXPECT_EQ(seconds, 910692730085);
  EXPECT_EQ(nanoseconds, 477580700);
}

TEST(TimeConversion, LinuxTimesStayInsideTheFileTimeRange) {
  // Unlike TicksOfUnixTime, which refuses, FileTimeTicksOf clamps to 0 or INT64_MAX. It also cuts
  // nanoseconds down to whole ticks: 999999999 ns is 9999999 ticks, so one nanosecond before 1970
  // lands on the epoch minus 1.
  const TicksRow rows[] = {
      {0, 0, kFileTimeUnixEpoch},
      {-1, 999999999, kFileTimeUnixEpoch - 1},
      {-11644473600, 0, 0},                // 1601-01-01
      {-11644473601, 0, 0},                // before 1601: no negative time
      {INT64_MIN, 0, 0},
      {910692730085, 477580700, INT64_MAX},  // the last instant the units hold
      {910692730086, 0, INT64_MAX},
      {INT64_MAX, 999999999, INT64_MAX},   // no wrap past it
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FileTimeTicksOf(row.seconds, row.nanoseconds), row.ticks) << row.seconds;
  }
}

TEST(TimeConversion, InvalidSystemTimes) {
  // Each row breaks one rule: month, day, hour, minute, second, millisecond or year. 1900 has no
  // 29 February because a century year is a leap year only when 400 divides it. Accepted years run
  // from 1601 to 30827.
  const SYSTEMTIME bad[] = {
      {2020, 0, 0, 1, 0, 0, 0, 0},     {2020, 13, 0, 1, 0, 0, 0, 0},   {2020, 1, 0, 0, 0, 0, 0, 0},
      {2020, 1, 0, 32, 0, 0, 0, 0},    {2021, 2, 0, 29, 0, 0, 0, 0},   {1900, 2, 0, 29, 0, 0, 0, 0},
      {2000, 2, 0, 30, 0, 0, 0, 0},    {2020, 4, 0, 31, 0, 0, 0, 0},   {2020, 1, 0, 1, 24, 0, 0, 0},
      {2020, 1, 0, 1, 0, 60, 0, 0},    {2020, 1, 0, 1, 0, 0, 60, 0},   {2020, 1, 0, 1, 0, 0, 0, 1000},
      {1600, 12, 0, 31, 23, 59, 59, 999}, {30828, 1, 0, 1, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : bad) {
    FILETIME ft{1, 2};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Text(st);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The counterpart to the refused leap days: 2000 is divisible by 400 and 2024 by 4, so both have
  // a 29 February.
  const SYSTEMTIME good[] = {{2000, 2, 0, 29, 0, 0, 0, 0}, {2024, 2, 0, 29, 23, 59, 59, 999}};
  for (const SYSTEMTIME& st : good) {
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << Text(st);
  }
}

TEST(TimeConversion, RoundTripEveryDayOfSomeYears) {
  // The years cover the first one accepted, ordinary years, centuries without a leap day (1900,
  // 2100) and centuries with one (2000, 2400).
  for (int year : {1601, 1900, 1999, 2000, 2100, 2400}) {
    for (WORD month = 1; month <= 12; ++month) {
      for (WORD day = 1; day <= 31; ++day) {
        SYSTEMTIME st{static_cast<WORD>(year), month, 0, day, 13, 14, 15, 16};
        FILETIME ft;
        // The loops offer 31 days for each month, so dates such as 30 February are refused here
        // and skipped.
        if (!SystemTimeToFileTime(&st, &ft)) continue;
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        ASSERT_TRUE(SameTime(st, back)) << Text(st) << " / " << Text(back);
      }
    }
  }
}

TEST(TimeConversion, SystemTimeFollowsTheRealtimeClock) {
  // time() may read a coarser clock that lags a tick behind: both bounds
  // come from the clock the layer reads.
  auto now = [] {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  FILETIME ft;
  // The clock is read before and after the call, so the result must lie between the two however
  // long the thread is held up.
  const time_t before = now();
  GetSystemTimeAsFileTime(&ft);
  const time_t after = now();
  // Dropping the fraction by dividing by 10000000 makes the value comparable with the whole
  // seconds in tv_sec.
  const int64_t seconds = (static_cast<int64_t>(FileTimeToU64(ft)) - kFileTimeUnixEpoch) / 10000000;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  // The tick count must not run backwards, and the monotonic clock read right after it may be at
  // most 1 ms ahead. That holds only if both count from the same starting point.
  const ULONGLONG t1 = GetTickCount64();
  const int64_t m1 = platform::MonotonicMs();
  EXPECT_LE(t1, GetTickCount64());
  EXPECT_LE(m1 - static_cast<int64_t>(t1), 1);
}

// Sets TZ for one test and restores it afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // libc keeps the zone it parsed earlier, and localtime_r is not required to look at TZ again.
    // Without this call a later test could still see the old zone.
    tzset();
  }
  static void Use(const char* zone) {
    // The 1 asks setenv to overwrite. The variable and the tzset call belong together, so tests
    // change zones only through this helper.
    setenv("TZ", zone, 1);
    tzset();
  }
  // The zone's offset now, east of UTC in seconds.
  static long OffsetNow() {
    // The answer depends on the day the test runs, since Berlin gives 3600 in winter and 7200 in
    // summer. Tests compare with this value instead of a constant.
    const time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    return t.tm_gmtoff;
  }
  static bool DstNow() {
    const time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    // tm_isdst is negative when libc does not know, and that counts as no daylight time here.
    return t.tm_isdst > 0;
  }

 private:
  // Empty means TZ was not set at all, which differs from TZ set to an empty text. TearDown needs
  // the difference to choose between setenv and unsetenv.
  std::optional<std::string> saved_;
};

void ExpectRule(const SYSTEMTIME& rule, WORD month, WORD week, WORD hour) {
  // Year 0 marks a yearly rule rather than a fixed date. wDay then counts the occurrence of the
  // weekday within the month, 1 to 5, where 5 means the last one.
  EXPECT_EQ(rule.wYear, 0);
  EXPECT_EQ(rule.wMonth, month);
  EXPECT_EQ(rule.wDayOfWeek, 0);  // Sunday
  EXPECT_EQ(rule.wDay, week);
  EXPECT_EQ(rule.wHour, hour);
  EXPECT_EQ(rule.wMinute, 0);
}

TEST_F(TimeZoneTest, ZoneInformation) {
  struct Row {
    const char* zone;
    // Minutes to add to local time to get UTC, so zones east of Greenwich are negative: Tokyo,
    // nine hours ahead, is -540.
    LONG bias, daylight_bias;
    bool has_dst;
    // Switch hours are in the local time in force just before the switch. Berlin goes forward at 2
    // in standard time and back at 3 in daylight time. Sydney, in the southern hemisphere, starts
    // in October and ends in April.
    WORD daylight_month, daylight_week, daylight_hour;
    WORD standard_month, standard_week, standard_hour;
  } rows[] = {
      {"UTC", 0, 0, false, 0, 0, 0, 0, 0, 0},
      {"Asia/Tokyo", -540, 0, false, 0, 0, 0, 0, 0, 0},
      {"Europe/Berlin", -60, -60, true, 3, 5, 2, 10, 5, 3},
      {"America/New_York", 300, -60, true, 3, 2, 2, 11, 1, 2},
      {"Australia/Sydney", -600, -60, true, 10, 1, 2, 4, 1, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zone);
    Use(row.zone);
    TIME_ZONE_INFORMATION tzi;
    const DWORD id = GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, row.bias);
    EXPECT_EQ(tzi.StandardBias, 0);
    EXPECT_EQ(tzi.DaylightBias, row.daylight_bias);
    // A zone without daylight time reports the unknown id. Its switch rules are not compared.
    if (!row.has_dst) {
      EXPECT_EQ(id, TIME_ZONE_ID_UNKNOWN);
      continue;
    }
    // The id depends on the date of the run, so libc is asked which half of the year it is.
    EXPECT_EQ(id, DstNow() ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
    ExpectRule(tzi.DaylightDate, row.daylight_month, row.daylight_week, row.daylight_hour);
    ExpectRule(tzi.StandardDate, row.standard_month, row.standard_week, row.standard_hour);
    // UTC minus local, as the date/time layer computes it.
    const LONG bias = tzi.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? tzi.DaylightBias : tzi.StandardBias);
    // Minutes west become seconds east. Berlin in summer has -60 + -60 = -120, and times -60 that
    // is 7200.
    EXPECT_EQ(bias * -60, OffsetNow());
  }
}

TEST_F(TimeZoneTest, LocalFileTimesUseTheCurrentOffset) {
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    SCOPED_TRACE(zone);
    Use(zone);
    // The last millisecond of 2024 in UTC. It is a winter date in Berlin and New York, yet the
    // offset of today is applied, so a summer run shifts it by the summer offset.
    const ULONGLONG utc = 133801631999990000ull;
    FILETIME in = U64ToFileTime(utc), local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&in, &local));
    // The unsigned difference wraps for zones west of UTC, and the cast turns it back into a
    // negative number: New York at -18000 seconds gives -180000000000 ticks.
    EXPECT_EQ(static_cast<int64_t>(FileTimeToU64(local) - utc), OffsetNow() * 10000000);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(FileTimeToU64(back), utc);
  }
  Use("Europe/Berlin");
  FILETIME zero = U64ToFileTime(0), out;
  // One hour before 1601 does not exist.
  EXPECT_FALSE(LocalFileTimeToFileTime(&zero, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Unlike the file time calls above, these use the offset in force on the converted date, so fixed
// expectations hold on every day of the year.
TEST_F(TimeZoneTest, TzSpecificConversions) {
  struct Row {
    const char* zone;
    // Berlin is two hours ahead in July and one in January, and the December row crosses into the
    // next year. The New York row is the first instant of daylight time: 07:00 UTC is 03:00, as
    // the hour from 2 to 3 is skipped that day.
    SYSTEMTIME utc, local;  // checked against `date`
  } rows[] = {
      {"Europe/Berlin", {2021, 7, 4, 1, 12, 0, 0, 250}, {2021, 7, 4, 1, 14, 0, 0, 250}},
      {"Europe/Berlin", {2021, 1, 5, 15, 12, 0, 0, 0}, {2021, 1, 5, 15, 13, 0, 0, 0}},
      {"Europe/Berlin", {2021, 12, 5, 31, 23, 30, 0, 0}, {2022, 1, 6, 1, 0, 30, 0, 0}},
      {"UTC", {1969, 12, 3, 31, 23, 59, 59, 999}, {1969, 12, 3, 31, 23, 59, 59, 999}},
      {"America/New_York", {2024, 3, 0, 10, 7, 0, 0, 0}, {2024, 3, 0, 10, 3, 0, 0, 0}},
      {"Australia/Sydney", {2024, 1, 0, 14, 23, 0, 0, 0}, {2024, 1, 1, 15, 10, 0, 0, 0}},
      {"Australia/Sydney", {2024, 7, 1, 15, 0, 0, 0, 0}, {2024, 7, 1, 15, 10, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + Text(row.utc));
    Use(row.zone);
    SYSTEMTIME local{}, utc{};
    // A null zone stands for the current one, which is why Use has to run first.
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &row.utc, &local));
    EXPECT_TRUE(SameTime(local, row.local)) << Text(local);
    EXPECT_EQ(local.wDayOfWeek, row.local.wDayOfWeek);
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &row.local, &utc));
    EXPECT_TRUE(SameTime(utc, row.utc)) << Text(utc);
    EXPECT_EQ(utc.wDayOfWeek, row.utc.wDayOfWeek);
  }
  // Passing a zone, even a zeroed one, is refused as unsupported. The input is valid here, so the
  // zone is what causes the refusal.
  TIME_ZONE_INFORMATION tzi{};
  SYSTEMTIME in{2021, 1, 0, 1, 0, 0, 0, 0}, out;
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&tzi, &in, &out));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Month 13 reaches both directions with a null zone, which shows that each validates its input
  // fields.
  in.wMonth = 13;
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &in, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &in, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Random, FillsLargeCounts) {
  // Larger than one getrandom call returns.
  constexpr size_t kSize = 40u << 20;
  std::vector<unsigned char> buffer(kSize, 0);
  ASSERT_TRUE(RtlGenRandom(buffer.data(), buffer.size()));
  // Every 4 KiB stretch, including the tail, was written.
  for (size_t at = 0; at < kSize; at += 4096) {
    bool any = false;
    // Checks only that some byte is not zero. 4096 random bytes that are all zero are practically
    // impossible, so a zero stretch means it was never written. The size is a multiple of 4096,
    // which keeps the inner loop inside the buffer.
    for (size_t i = at; i < at + 4096 && !any; ++i) any = buffer[i] != 0;
    ASSERT_TRUE(any) << at;
  }
  // Asking for nothing succeeds even with a null pointer.
  EXPECT_TRUE(RtlGenRandom(nullptr, 0));
  // Both arrays start as zeros, so calls that write nothing would leave them equal and fail the
  // comparison. Two real draws of 128 bits practically never match.
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(RtlGenRandom(a, sizeof a));
  ASSERT_TRUE(RtlGenRandom(b, sizeof b));
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

class EnvironmentTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so the variable does not leak into the next
  // test. Removing a variable that is not set does no harm.
  void TearDown() override { unsetenv("PFT_H1_TEST"); }
};

TEST_F(EnvironmentTest, RoundTripWithNonAscii) {
  const char16_t* value = u"Gr\u00fc\u00dfe \u03a9\u03bc\u03ad\u03b3\u03b1 \U0001F600";
  ASSERT_TRUE(SetEnvironmentVariableW(u"PFT_H1_TEST", value));
  // The process environment holds UTF-8. The literal is split before the e because a hex escape
  // would otherwise take that letter as another digit.
  EXPECT_STREQ(getenv("PFT_H1_TEST"), "Gr\xc3\xbc\xc3\x9f" "e \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1 \xf0\x9f\x98\x80");
  // Counts UTF-16 units, not characters: the emoji is a surrogate pair, so the length is 14 and
  // the buffer needed is 15.
  const DWORD length = static_cast<DWORD>(std::char_traits<char16_t>::length(value));

  EXPECT_EQ(GetEnvironmentVariableW(u"PFT_H1_TEST", nullptr, 0), length + 1);
  char16_t small[4];
  EXPECT_EQ(GetEnvironmentVariableW(u"PFT_H1_TEST", small, 4), length + 1);
  std::vector<char16_t> exact(length + 1);
  // Room for the text but not for its terminator still counts as too small. The return value then
  // includes the terminator (15), while a successful read leaves it out (14).
  EXPECT_EQ(GetEnvironmentVariableW(u"PFT_H1_TEST", exact.data(), length), length + 1);
  EXPECT_EQ(GetEnvironmentVariableW(u"PFT_H1_TEST", exact.data(), length + 1), length);
  EXPECT_EQ(std::u16string(exact.data()), value);

  ASSERT_TRUE(SetEnvironmentVariableW(u"PFT_H1_TEST", u""));
  // An empty value and a missing one both return 0, so only the last error tells them apart. The
  // 77 proves that the call resets the code itself.
  SetLastError(77);
  EXPECT_EQ(GetEnvironmentVariableW(u"PFT_H1_TEST", exact.data(), length + 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // A null value deletes the variable, whereas the empty text above kept it.
  ASSERT_TRUE(SetEnvironmentVariableW(u"PFT_H1_TEST", nullptr));
  EXPECT_EQ(getenv("PFT_H1_TEST"), nullptr);
  EXPECT_EQ(GetEnvironmentVariableW(u"PFT_H1_TEST", exact.data(), length + 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST_F(EnvironmentTest, Refusals) {
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A high surrogate without its partner has no UTF-8 form, so the value is refused instead of
  // being stored altered.
  const char16_t lone_surrogate[] = {u'a', 0xD800, u'b', 0};
  EXPECT_FALSE(SetEnvironmentVariableW(u"PFT_H1_TEST", lone_surrogate));
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  char16_t buffer[16];
  // A name with an equals sign is reported as not found when read, but as an invalid parameter
  // when set.
  EXPECT_EQ(GetEnvironmentVariableW(u"PATH=", buffer, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  // Bytes that are not UTF-8 arrive as replacement characters.
  setenv("PFT_H1_TEST", "a\xff" "b", 1);
  EXPECT_EQ(GetEnvironmentVariableW(u"PFT_H1_TEST", buffer, 16), 3u);
  EXPECT_EQ(std::u16string(buffer), u"a\ufffdb");
}

TEST_F(EnvironmentTest, ExpansionReplacesKnownNamesOnly) {
  setenv("PFT_H1_TEST", "v\xc3\xa4l", 1);
  // Makes sure the name is unknown even if the surrounding environment defines it.
  unsetenv("PFT_H1_MISSING");
  struct Row {
    // Percent signs pair up from left to right, so two names can stand back to back. An unknown
    // name keeps its percent signs, and so do an empty pair, a sign without a partner and a name
    // with an equals sign.
    const char16_t* in;
    const char16_t* out;
  } rows[] = {
      {u"a%PFT_H1_TEST%b", u"av\u00e4lb"},
      {u"%PFT_H1_TEST%%PFT_H1_TEST%", u"v\u00e4lv\u00e4l"},
      {u"%PFT_H1_MISSING%-%PFT_H1_TEST%", u"%PFT_H1_MISSING%-v\u00e4l"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"50% and %PFT_H1_TEST", u"50% and %PFT_H1_TEST"},
      {u"%A=B%", u"%A=B%"},
      {u"", u""},
  };
  for (const Row& row : rows) {
    const std::u16string expected(row.out);
    char16_t buffer[64];
    // The count includes the terminator on success too, unlike GetEnvironmentVariableW, so an
    // empty input returns 1.
    EXPECT_EQ(ExpandEnvironmentStringsW(row.in, buffer, 64), expected.size() + 1);
    EXPECT_EQ(std::u16string(buffer), expected);
    // A short buffer gets the size needed and is not written.
    char16_t small[2] = {u'x', u'y'};
    // A shorter result would fit into two units with its terminator, as the empty row does, and
    // would rightly be written.
    if (expected.size() >= 2) {
      EXPECT_EQ(ExpandEnvironmentStringsW(row.in, small, 2), expected.size() + 1);
      EXPECT_EQ(small[0], u'x');
    }
    EXPECT_EQ(ExpandEnvironmentStringsW(row.in, nullptr, 0), expected.size() + 1);
  }
}

TEST(Machine, StartupInfoHoldsTheDefaults) {
  STARTUPINFOW startup;
  // Filling with a nonzero pattern exposes fields the call leaves unwritten, since zeros could
  // pass for defaults.
  std::memset(&startup, 0xAB, sizeof startup);
  GetStartupInfoW(&startup);
  EXPECT_EQ(startup.cb, sizeof(STARTUPINFOW));
  EXPECT_EQ(startup.dwFlags, 0u);
  EXPECT_EQ(startup.lpTitle, nullptr);
  EXPECT_EQ(startup.hStdOutput, nullptr);
  OutputDebugStringW(u"nothing listens");
}

std::u16string Map(DWORD flags, const std::u16string& in) {
  // The output has exactly as many units as the input because case mapping here never changes the
  // length. Lengths are passed explicitly, so no terminator is written or expected.
  std::u16string out(in.size(), u'?');
  const int n = LCMapStringW(0x0409, flags, in.data(), static_cast<int>(in.size()), out.data(),
                             static_cast<int>(out.size()));
  EXPECT_EQ(n, static_cast<int>(in.size()));
  return out;
}

TEST(CaseMapping, AllOfUnicodeWithoutLocale) {
  struct Row {
    // The two directions are not inverses. Capital sharp s becomes the small one, but the small
    // one stays as it is in upper case. Both small sigmas become the same capital, while lower
    // case keeps the final form.
    std::u16string mixed, lower, upper;
  } rows[] = {
      {u"Hello, World 123", u"hello, world 123", u"HELLO, WORLD 123"},
      {u"\u0391\u03b2\u0393 \u03a3\u03c3\u03c2", u"\u03b1\u03b2\u03b3 \u03c3\u03c3\u03c2",
       u"\u0391\u0392\u0393 \u03a3\u03a3\u03a3"},                                       // Greek, final sigma
      {u"\u041f\u0440\u0438\u0432\u0435\u0442 \u041c\u0438\u0440", u"\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440",
       u"\u041f\u0420\u0418\u0412\u0415\u0422 \u041c\u0418\u0420"},                     // Cyrillic
      {u"Stra\u00dfe \u1e9e", u"stra\u00dfe \u00df", u"STRA\u00dfE \u1e9e"},              // sharp s stays one unit
      {u"\U00010428\U00010400", u"\U00010428\U00010428", u"\U00010400\U00010400"},      // Deseret, surrogate pairs
      {std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)},
       std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)},
       std::u16string{u'A', char16_t(0xD800), u'B', char16_t(0xDC00)}},                 // lone surrogates kept
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Map(LCMAP_LOWERCASE, row.mixed), row.lower);
    EXPECT_EQ(Map(LCMAP_UPPERCASE, row.mixed), row.upper);
  }
}

TEST(CaseMapping, LengthsAndFailures) {
  char16_t out[8];
  // A length of -1 means the text ends at its NUL, and the NUL is counted and mapped too: three
  // letters give 4. With no output buffer the call only reports the size.
  EXPECT_EQ(LCMapStringW(0, LCMAP_UPPERCASE, u"abc", -1, nullptr, 0), 4);
  EXPECT_EQ(LCMapStringW(0, LCMAP_UPPERCASE, u"abc", -1, out, 8), 4);
  EXPECT_EQ(std::u16string(out), u"ABC");
  // With an explicit count the terminator plays no part, so 2 units in give 2 out.
  EXPECT_EQ(LCMapStringW(0, LCMAP_UPPERCASE, u"abc", 2, nullptr, 0), 2);

  // Three units hold the letters but not the terminator that -1 includes.
  EXPECT_EQ(LCMapStringW(0, LCMAP_UPPERCASE, u"abc", -1, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Exactly one direction must be given: both together and none at all are refused alike.
  EXPECT_EQ(LCMapStringW(0, LCMAP_UPPERCASE | LCMAP_LOWERCASE, u"abc", -1, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(LCMapStringW(0, 0, u"abc", -1, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(LCMapStringW(0, LCMAP_LOWERCASE, u"abc", 0, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LCMapStringW(0, LCMAP_LOWERCASE, nullptr, 3, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LCMapStringW(0, LCMAP_LOWERCASE, u"abc", -2, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Utf, StrictAndLossyConversions) {
  std::string narrow;
  // SIZE_MAX sets no practical limit, so the conversion stops at the NUL. The four characters take
  // 1, 2, 3 and 4 bytes in UTF-8, which covers each sequence length.
  EXPECT_TRUE(platform::Utf16ToUtf8(narrow, u"a\u00e9\u20ac\U0001F600", SIZE_MAX));
  EXPECT_EQ(narrow, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  std::u16string wide;
  EXPECT_TRUE(platform::Utf8ToUtf16(wide, narrow.c_str(), SIZE_MAX));
  EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600");

  // In order: an overlong form, an encoded surrogate, a code point above U+10FFFF, a sequence cut
  // short, a continuation byte on its own and a byte that UTF-8 never uses.
  const char* bad_utf8[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"};
  for (const char* text : bad_utf8) {
    EXPECT_FALSE(platform::Utf8ToUtf16(wide, text, SIZE_MAX)) << text;
    // The strict call refuses the text, and the lossy one puts a replacement character in place of
    // the bad bytes. They come first, so it must be at index 0.
    EXPECT_EQ(platform::Utf8ToUtf16Lossy(text, SIZE_MAX).find(u'\ufffd'), 0u);
  }
  const char16_t high_last[] = {u'x', 0xD83D, 0};
  const char16_t low_first[] = {0xDE00, u'x', 0};
  EXPECT_FALSE(platform::Utf16ToUtf8(narrow, high_last, SIZE_MAX));
  EXPECT_FALSE(platform::Utf16ToUtf8(narrow, low_first, SIZE_MAX));
  // Counted input may contain NUL.
  EXPECT_TRUE(platform::Utf8ToUtf16(wide, "a\0b", 3));
  EXPECT_EQ(wide, std::u16string(u"a\0b", 3));
}

TEST(Machine, SystemInformation) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(::sysconf(_SC_PAGESIZE)));
  // Granularity equals the page size here, so code must read this field and not assume the 64 KiB
  // usual on Windows.
  EXPECT_EQ(info.dwAllocationGranularity, info.dwPageSize);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
}

TEST(Machine, ProgramUserAndComputerNames) {
  // readlink adds no terminator. The zeroed array and the byte held back from the call provide it
  // for strlen.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::u16string expected = u"C:" + platform::Utf8ToUtf16Lossy(exe, std::strlen(exe));
  std::u16string windows = expected;
  for (char16_t& c : windows)
    if (c == u'/') c = u'\\';
  char16_t path[4096];
  const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(path, n), windows);
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleA(nullptr), path, 4096), n);
  char16_t shorter[4];
  // A short buffer gets a cut path: three units and a terminator. The return value is then the
  // buffer size, so callers must check the last error too.
  EXPECT_EQ(GetModuleFileNameW(nullptr, shorter, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(shorter[3], 0);
  // The handle for this name has no file behind it, so the path lookup fails.
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleA("kernel32"), path, 4096), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  struct passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  // The size is both input and output: room in the buffer before the call, units needed or written
  // after it. It has to be set again before each call.
  DWORD size = 1;
  char16_t name[256];
  EXPECT_FALSE(GetUserNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, std::strlen(user->pw_name) + 1);
  size = 256;
  ASSERT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(size, std::strlen(user->pw_name) + 1) << "with the terminator";
  EXPECT_EQ(std::u16string(name), platform::Utf8ToUtf16Lossy(user->pw_name, std::strlen(user->pw_name)));

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Differs from GetUserNameW in two ways: a short buffer gives ERROR_BUFFER_OVERFLOW, and the
  // size after success leaves the terminator out.
  size = 1;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, std::strlen(host) + 1);
  size = 256;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(size, std::strlen(host)) << "without the terminator";
  EXPECT_EQ(std::u16string(name), platform::Utf8ToUtf16Lossy(host, std::strlen(host)));
}

}  // namespace
