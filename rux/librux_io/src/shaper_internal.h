// The shaper on a given timer tree (the loop's, or a test's).
#pragma once

#include "rux_io/shaper.h"

void ruxi_tba_shaper_init_on(rux_timer_tree* tree, rux_tba_shaper* shaper);
