/* One-shot timers of an event loop, kept in a red-black tree ordered by
 * expiry; and the clocks. Timers, their tree and callbacks belong to one loop
 * thread and are not locked; the clocks may be read from any thread. */
#ifndef RUX_IO_TIMER_H
#define RUX_IO_TIMER_H

#include "rux_io/list.h"
#include "rux_io/rbtree.h"

RUX_BEGIN_DECLS

typedef struct rux_timer_tree {
  rux_rb_root root;
} rux_timer_tree;

typedef struct rux_timer {
  /* The tree node while armed; while not armed the first two words are a
   * list element (self-linked, or on the expired list during check_timers). */
  union {
    rux_rb_node node;
    rux_cd_list list;
  } link;
  int64_t expires; /* absolute monotonic milliseconds, 0 = not armed */
  rux_timer_tree *tree;
  void (*fn)(void *arg);
  void *arg;
} rux_timer;

RUX_API void init_timers(rux_timer_tree *tree);
/* A timer of tree, not armed. Disarm a timer before reusing its memory. */
RUX_API void init_timer(rux_timer_tree *tree, rux_timer *timer, void (*fn)(void *), void *arg);
/* (Re)arms the timer to expire delay_ms from now (now when <= 0; a delay
 * beyond the clock's range, up to INT64_MAX, is the latest expiry there is
 * and so never comes); a timer armed later fires before one armed earlier
 * for the same time.
 * Returns 1 when it was armed before, else 0. */
RUX_API int mod_timer(rux_timer *timer, int64_t delay_ms);
/* Disarms; a timer that check_timers has collected but not yet called no
 * longer fires. Returns 1 when it was armed (in the tree), else 0. */
RUX_API int del_timer_sync(rux_timer *timer);
RUX_API int timer_pending(const rux_timer *timer);
/* Runs every due timer; returns the milliseconds to the next expiry, 0 when
 * one is due already, -1 when the tree is empty. */
RUX_API int check_timers(rux_timer_tree *tree);

/* The monotonic clock in microseconds: starts at a random whole number of
 * seconds; HOLDFAST_CLK_SKEW=N flips its low N bits on every reading. */
RUX_API uint64_t get_abs_time_us(void);
RUX_API uint64_t get_abs_time_ms(void);
/* t minus the clock's start offset, for display. */
RUX_API uint64_t normalize_abs_time_us(uint64_t t);
/* Wall-clock time since 1970-01-01 UTC, millisecond resolution (0 while the
 * system clock is set before 1970). */
RUX_API uint64_t get_real_time_ms(void);
RUX_API uint64_t get_real_time_us(void);

/* A Windows file time: 100 ns units since 1601-01-01. */
typedef struct rux_filetime {
  uint32_t low;
  uint32_t high;
} rux_filetime;

/* Nanoseconds since 1970 of a file time (0 for one before 1970, UINT64_MAX
 * past the range, about 2554), and back. */
RUX_API uint64_t filetime2ns(const rux_filetime *ft);
RUX_API void ns2filetime(uint64_t ns, rux_filetime *out);

RUX_END_DECLS

#endif
