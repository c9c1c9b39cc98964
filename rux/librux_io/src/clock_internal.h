// The clock's replaceable raw source, for tests.
#pragma once

#include <stdint.h>
#include <time.h>

// CLOCK_MONOTONIC in nanoseconds, never replaced: for spin windows, which are about real time.
inline uint64_t ruxi_raw_monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A system time as nanoseconds since 1970 in the unsigned fields of the interface: a time before
// 1970 is 0 and one past their range (about 2554) the largest value, never a wrapped one.
inline uint64_t ruxi_timespec_ns(const timespec &ts)
{
    if (ts.tv_sec < 0)
        return 0;
    uint64_t s = static_cast<uint64_t>(ts.tv_sec);
    uint64_t ns = ts.tv_nsec > 0 ? static_cast<uint64_t>(ts.tv_nsec) : 0;
    if (s > (UINT64_MAX - ns) / 1000000000u)
        return UINT64_MAX;
    return s * 1000000000u + ns;
}

// Monotonic nanoseconds; the default reads CLOCK_MONOTONIC.
using ruxi_clock_source = uint64_t (*)();
// Replaces the source (null restores the default); returns the previous one.
ruxi_clock_source ruxi_set_clock_source(ruxi_clock_source src);
// Wall-clock milliseconds since 1970; replaceable the same way.
using ruxi_wall_source = uint64_t (*)();
ruxi_wall_source ruxi_set_wall_source(ruxi_wall_source src);
