/* Token-bucket rate shaper refilled by a timer of its event loop. It belongs
 * to that loop's thread; nothing is locked. */
#ifndef RUX_IO_SHAPER_H
#define RUX_IO_SHAPER_H

#include "rux_io/timer.h"

RUX_BEGIN_DECLS

typedef struct rux_tba_shaper {
  uint64_t limit;      /* burst size, the bucket's capacity */
  uint64_t tokens;     /* available; the consumer takes them out */
  uint32_t rate;       /* tokens per second, 0 = not shaping */
  uint32_t carry;      /* private: token-milliseconds short of a token */
  int64_t last_refill; /* monotonic milliseconds */
  rux_timer timer;
  /* Called after each refill and when shaping stops; set by the owner. */
  void (*callback)(struct rux_tba_shaper *shaper);
} rux_tba_shaper;

/* Zeroes the shaper and puts its refill timer on the loop's timers. 0. */
RUX_API int rux_tba_shaper_init(struct rux_evloop *loop, rux_tba_shaper *shaper);
/* Starts (rate > 0: full bucket, refill every 10 ms) or stops (rate 0)
 * shaping. -1 for a rate below 100 or above burst, else 0. */
RUX_API int rux_tba_shaper_set_rate(rux_tba_shaper *shaper, uint32_t rate, uint64_t burst);
/* Empties the bucket and disarms the timer; returns whether it was armed. */
RUX_API int rux_tba_shaper_fini(rux_tba_shaper *shaper);

RUX_END_DECLS

#endif
