// Token-bucket rate shaper, refilled every 10 ms by a timer of its loop.
#include <string.h>

#include "rux_io/err.h"
#include "rux_io/shaper.h"
#include "shaper_internal.h"
#include "timer_internal.h"

namespace {

// Adds tokens to a bucket in proportion to the milliseconds since the last refill, up to the burst
// limit, then calls the owner's callback. Initialisation zeroes the record and ties its timer to a
// tree. Setting a nonzero rate fills the bucket and starts the timer, which rearms itself until
// the rate becomes 0 or the shaper is finished.
constexpr int64_t kRefillMs = 10;

void Refill(void* arg) {
  auto* s = static_cast<rux_tba_shaper*>(arg);
  auto now = static_cast<int64_t>(get_abs_time_ms());
  int64_t elapsed = now - s->last_refill;
  if (elapsed < 0) elapsed = 0;
  s->last_refill = now;
  // Token-milliseconds: the part below one token waits for the next refill.
  uint64_t due = static_cast<uint64_t>(elapsed) * s->rate + s->carry;
  // At rate 150 and 10 ms elapsed, due is 1500: one token is added and 500 carried, so the next 10
  // ms make 2000, two tokens.
  uint64_t add = due / 1000;
  s->carry = static_cast<uint32_t>(due % 1000);
  if (s->tokens + add > s->limit || s->tokens + add < s->tokens) {
    s->tokens = s->limit;
    s->carry = 0;
  } else {
    s->tokens += add;
  }
  mod_timer(&s->timer, kRefillMs);
  if (s->callback) s->callback(s);
}

}  // namespace

// No loop in this build: a shaper needs one.
__attribute__((weak)) rux_timer_tree* ruxi_evloop_timers(struct rux_evloop*) {
  RUX_BUG();
}

void ruxi_tba_shaper_init_on(rux_timer_tree* tree, rux_tba_shaper* s) {
  memset(s, 0, sizeof *s);
  init_timer(tree, &s->timer, Refill, s);
}

extern "C" {

RUX_API int rux_tba_shaper_init(struct rux_evloop* loop, rux_tba_shaper* s) {
  ruxi_tba_shaper_init_on(ruxi_evloop_timers(loop), s);
  return 0;
}

RUX_API int rux_tba_shaper_set_rate(rux_tba_shaper* s, uint32_t rate, uint64_t burst) {
  // From 100 upwards, a 10 ms refill yields at least one token.
  if (rate != 0 && (rate < 100 || rate > burst)) return -1;
  if (burst == s->limit && rate == s->rate) return 0;
  s->limit = burst;
  uint32_t was = s->rate;
  s->rate = rate;
  if (rate != 0) {
    s->tokens = burst;
    s->carry = 0;
    s->last_refill = static_cast<int64_t>(get_abs_time_ms());
    mod_timer(&s->timer, 0);
  } else {
    s->tokens = 0;
    del_timer_sync(&s->timer);
    if (was != 0 && s->callback) s->callback(s);
  }
  return 0;
}

RUX_API int rux_tba_shaper_fini(rux_tba_shaper* s) {
  s->tokens = 0;
  return del_timer_sync(&s->timer);
}

}  // extern "C"
