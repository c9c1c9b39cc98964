// Timer helpers for the event loop.
#pragma once

#include "rux_io/timer.h"

// Takes every timer off the tree in order (a loop that cannot start); a
// timer of another tree is an invariant failure.
void ruxi_abort_timers(rux_timer_tree* tree);
// The timer tree of a loop. Defined by the event loop; the default here is
// an invariant failure (no loop in this build).
rux_timer_tree* ruxi_evloop_timers(struct rux_evloop* loop);
