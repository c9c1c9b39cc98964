// The clocks: a monotonic clock in microseconds that starts at a random
// whole number of seconds (and can be made to jump for testing clients),
// the wall clock, and file-time conversions.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "clock_internal.h"
#include "platform/win/types.h"
#include "rux_io/timer.h"

namespace {

uint64_t DefaultMonotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t DefaultWall() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ruxi_timespec_ns(ts) / 1000000ull;  // a system clock set before 1970 reads 0
}

std::atomic<ruxi_clock_source> g_source{DefaultMonotonic};
std::atomic<ruxi_wall_source> g_wall{DefaultWall};

pthread_once_t g_once = PTHREAD_ONCE_INIT;
uint64_t g_offset_s = 0;
uint64_t g_mask = 0;

// Once per process: the start offset and the skew mask.
void InitClock() {
  uint32_t seed = static_cast<uint32_t>(g_wall.load()() % 1000) * 1000u;
  do {
    seed = (seed * 1664525u + 1013904223u) & 0x7FFFFFFFu;
  } while (seed == 0);
  g_offset_s = seed;
  if (const char* skew = getenv("HOLDFAST_CLK_SKEW")) {
    int n = atoi(skew);
    if (n > 0) {
      n %= 64;
      g_mask = n == 0 ? 0 : (1ull << n) - 1;
    }
  }
}

}  // namespace

ruxi_clock_source ruxi_set_clock_source(ruxi_clock_source src) {
  return g_source.exchange(src ? src : DefaultMonotonic);
}

ruxi_wall_source ruxi_set_wall_source(ruxi_wall_source src) {
  return g_wall.exchange(src ? src : DefaultWall);
}

extern "C" {

RUX_API uint64_t get_abs_time_us(void) {
  pthread_once(&g_once, InitClock);
  uint64_t ns = g_source.load()();
  uint64_t us = (ns / 1000000000ull + g_offset_s) * 1000000ull + (ns % 1000000000ull) / 1000ull;
  return us ^ g_mask;
}

RUX_API uint64_t get_abs_time_ms(void) { return get_abs_time_us() / 1000; }

RUX_API uint64_t normalize_abs_time_us(uint64_t t) {
  pthread_once(&g_once, InitClock);
  return t - g_offset_s * 1000000ull;
}

RUX_API uint64_t get_real_time_ms(void) { return g_wall.load()(); }
RUX_API uint64_t get_real_time_us(void) { return g_wall.load()() * 1000ull; }

RUX_API uint64_t filetime2ns(const rux_filetime* ft) {
  const uint64_t t = static_cast<uint64_t>(ft->high) << 32 | ft->low;
  if (t > INT64_MAX) return UINT64_MAX;  // far past what the nanoseconds hold
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  UnixTimeOfTicks(static_cast<int64_t>(t), seconds, nanoseconds);
  if (seconds < 0) return 0;
  const auto whole = static_cast<uint64_t>(seconds);
  const auto part = static_cast<uint64_t>(nanoseconds);
  return whole > (UINT64_MAX - part) / 1000000000ull ? UINT64_MAX : whole * 1000000000ull + part;
}

RUX_API void ns2filetime(uint64_t ns, rux_filetime* out) {
  // Every count of nanoseconds lies well inside the file times' range.
  const auto t = static_cast<uint64_t>(FileTimeTicksOf(static_cast<int64_t>(ns / 1000000000ull),
                                                       static_cast<int64_t>(ns % 1000000000ull)));
  out->low = static_cast<uint32_t>(t);
  out->high = static_cast<uint32_t>(t >> 32);
}

}  // extern "C"
