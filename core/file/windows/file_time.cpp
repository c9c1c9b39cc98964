/*
 * Converts between Windows file times and Unix milliseconds, with 0 meaning no time on both sides;
 * the FILETIME overloads only repack values around the integer versions.
 */
#include "core/file/windows/file_time.h"

#include "core/common/datetime.h"

namespace {

// 1980-01-01 00:00 UTC as a file time.
constexpr int64_t kFatZeroDateUtc = 119600064000000000;

}  // namespace

int64_t FileTimeToMilliseconds(uint64_t file_time) {
  static const int64_t fat_zero_date = kFatZeroDateUtc + Common::TimeZoneBiasMs() * kTicksPerMillisecond;
  if (file_time == 0 || file_time == static_cast<uint64_t>(fat_zero_date)) return 0;
  return Common::UnixMsOfFileTime(file_time);
}

int64_t FileTimeToMilliseconds(const FILETIME& file_time) { return FileTimeToMilliseconds(FileTimeToU64(file_time)); }

uint64_t MillisecondsToFileTime(int64_t milliseconds) {
  if (milliseconds == 0) return 0;
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  // Division truncates toward zero, so -1 ms gives 0 seconds and rest -1; borrowing a second makes
  // it -1 and 999, keeping the fraction non-negative.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return static_cast<uint64_t>(FileTimeTicksOf(seconds, rest * 1000000));
}

FILETIME FileTimeOfMilliseconds(int64_t milliseconds) { return U64ToFileTime(MillisecondsToFileTime(milliseconds)); }
