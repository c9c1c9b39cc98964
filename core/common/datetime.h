// Calendar time values and the clocks of the program.
#pragma once

#include <cstdint>

#include "platform/win/types.h"

namespace Common {

// A broken-down date and time that knows whether it is local time or UTC and
// whether it holds a time at all. An invalid value has all fields 0.
class DateTime {
 public:
  static constexpr int32_t kLocal = 1;
  static constexpr int32_t kUtc = 2;

  DateTime() = default;  // invalid UTC
  DateTime(const SYSTEMTIME& fields, int32_t kind) : fields_(fields), kind_(kind), valid_(true) {}

  static DateTime NowLocal();  // invalid when the zone conversion fails
  static DateTime NowUtc();
  static DateTime FromUnixSeconds(uint64_t seconds);  // invalid UTC on failure

  // Invalid stays invalid (as UTC); UTC is returned as is; local time goes
  // through the system's local-to-UTC conversion.
  DateTime ToUtc() const;
  // Milliseconds from other to this value (positive when this one is later),
  // other first brought to this value's kind; 0 when either is invalid.
  int64_t MillisecondsSince(const DateTime& other) const;

  bool IsValid() const { return valid_; }
  int32_t Kind() const { return kind_; }
  uint16_t Year() const { return fields_.wYear; }
  uint16_t Month() const { return fields_.wMonth; }
  uint16_t DayOfWeek() const { return fields_.wDayOfWeek; }  // 0 = Sunday
  uint16_t Day() const { return fields_.wDay; }
  uint16_t Hour() const { return fields_.wHour; }
  uint16_t Minute() const { return fields_.wMinute; }
  uint16_t Second() const { return fields_.wSecond; }
  uint16_t Milliseconds() const { return fields_.wMilliseconds; }

  // False for an invalid value.
  bool ToSystemTime(SYSTEMTIME& out) const;

 private:
  static DateTime Invalid(int32_t kind);
  DateTime ToLocal() const;

  SYSTEMTIME fields_{};
  int32_t kind_ = kUtc;
  bool valid_ = false;
};

// Seconds since 1970-01-01 00:00:00 UTC to and from the broken-down form.
bool UnixSecondsToSystemTime(uint64_t seconds, SYSTEMTIME& out);
// Times before 1970 give the negative count in two's complement.
bool SystemTimeToUnixSeconds(const SYSTEMTIME& time, uint64_t& seconds);

// Milliseconds since 1970-01-01 UTC of a file time (100 ns units since 1601),
// rounded down; a count past the signed range stands for the largest.
int64_t UnixMsOfFileTime(uint64_t ticks);

// Milliseconds since 1970-01-01 UTC: the clock of every time-out and expiry.
int64_t CurrentTimeMs();
int64_t CurrentUnixTimeMs();  // the same clock under the name later callers use
// UTC minus local time in milliseconds; 0 when the zone is unknown.
int64_t TimeZoneBiasMs();

namespace datetime_testing {
// Forgets the system functions bound by name, so a test can script them.
void ResetBindings();
}  // namespace datetime_testing

}  // namespace Common
