// Internals of the sync-I/O object shared with its tests.
#pragma once

#include "rux_io/sync_io.h"

// Called on the object's thread each time it has handed finished requests
// to the loop (null: nothing). Tests pause the thread there.
extern void (*ruxi_sync_io_handed_over)(rux_sync_io* obj);
