// Seeded pseudo-random numbers and the system's random source.
#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/random.h"
#include "rux_io/timer.h"

namespace {

__extension__ typedef unsigned __int128 U128;

// Fills buf from the kernel's random source; false on failure.
bool SystemRandom(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" {

RUX_API void rux_srandom(uint32_t* state, uint32_t seed) { *state = seed; }

RUX_API uint32_t rux_random(uint32_t* state) {
  *state = (*state * 1103515245u + 12345u) & 0x7FFFFFFFu;
  return *state;
}

RUX_API uint64_t rux_rand_range(uint32_t* state, uint64_t lo, uint64_t hi) {
  RUX_BUG_ON(hi < lo);
  uint64_t r1 = rux_random(state);
  uint64_t r2 = rux_random(state);
  uint64_t r3 = rux_random(state);
  // 64 random bits: the upper 21 bits of r1 and r3 and the upper 22 of r2.
  uint64_t v = (r1 >> 10) << 43 | (r3 >> 10) << 22 | (r2 >> 9);
  // v / 2^64 * (hi - lo + 1), exactly: the span can be 2^64 (full range),
  // which neither a double nor a u64 holds.
  U128 span = static_cast<U128>(hi - lo) + 1;
  auto off = static_cast<uint64_t>((static_cast<U128>(v) * span) >> 64);
  return lo + off;
}

RUX_API uint32_t rux_srandomdev(uint32_t* state) {
  uint32_t seed;
  if (!SystemRandom(&seed, sizeof seed)) {
    rux_log(0, "RtlGenRandom failed");
    seed = static_cast<uint32_t>(get_real_time_us()) + static_cast<uint32_t>(getpid());
  }
  *state = seed;
  return seed;
}

RUX_API int rux_get_urandom(void* buf, int len) {
  if (len < 0) return -87;  // no room to fill is no success
  if (len == 0) return 0;
  if (!SystemRandom(buf, static_cast<size_t>(len))) {
    rux_log(0, "RtlGenRandom failed");
    return -1;
  }
  return 0;
}

}  // extern "C"
