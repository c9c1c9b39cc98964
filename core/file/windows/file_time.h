// Windows file times (100 ns units since 1601-01-01 UTC) and the object
// model's entry times (milliseconds since 1970-01-01 UTC, 0 for none).
#pragma once

#include <cstdint>

#include "platform/win/types.h"

// 0 for 0 and for the zero date of FAT volumes (1980-01-01 00:00 local time,
// the zone bias taken once per process); otherwise milliseconds since 1970.
int64_t FileTimeToMilliseconds(uint64_t file_time);
int64_t FileTimeToMilliseconds(const FILETIME& file_time);

// 0 for 0; otherwise the file time of that millisecond, through the
// platform's one clamped conversion: 0 (no time) before 1601, the largest
// time past what the units hold, never a wrapped value.
uint64_t MillisecondsToFileTime(int64_t milliseconds);
FILETIME FileTimeOfMilliseconds(int64_t milliseconds);
