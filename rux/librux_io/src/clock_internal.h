// The clock's replaceable raw source, for tests.
#pragma once

#include <stdint.h>

// Monotonic nanoseconds; the default reads CLOCK_MONOTONIC.
using ruxi_clock_source = uint64_t (*)();
// Replaces the source (null restores the default); returns the previous one.
ruxi_clock_source ruxi_set_clock_source(ruxi_clock_source src);
// Wall-clock milliseconds since 1970; replaceable the same way.
using ruxi_wall_source = uint64_t (*)();
ruxi_wall_source ruxi_set_wall_source(ruxi_wall_source src);
