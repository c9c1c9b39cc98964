// The stack walker shared by show_trace and the crash reporter.
#pragma once

// Writes one line per frame of the calling thread, starting skip frames up,
// through print. Not async-signal-safe (it demangles).
void ruxi_stack_walk(int skip, void (*print)(const char* line));
