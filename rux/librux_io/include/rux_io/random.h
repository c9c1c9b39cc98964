/* Seeded pseudo-random numbers and the system's random source. The state
 * word belongs to the caller; nothing is locked. */
#ifndef RUX_IO_RANDOM_H
#define RUX_IO_RANDOM_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

RUX_API void rux_srandom(uint32_t *state, uint32_t seed);
/* Next value, 0 to 2^31 - 1. */
RUX_API uint32_t rux_random(uint32_t *state);
/* A value from lo to hi inclusive; hi < lo is an invariant failure. */
RUX_API uint64_t rux_rand_range(uint32_t *state, uint64_t lo, uint64_t hi);
/* Seeds state from the system random source and returns the seed. */
RUX_API uint32_t rux_srandomdev(uint32_t *state);
/* Fills len bytes of buf from the system random source: 0 (also for len 0),
 * -87 for a negative len (nothing filled), or -1 (logged). */
RUX_API int rux_get_urandom(void *buf, int len);

RUX_END_DECLS

#endif
