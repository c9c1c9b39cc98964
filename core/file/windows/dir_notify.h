// The process-wide registry of directory change notifications. Change
// handles are grouped in blocks of 63; each block with armed handles has one
// worker thread that waits on them and a control event. When a handle fires
// the worker hands the callback a fresh directory object for the folder; the
// notification then stays quiet until the directory re-arms it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/types.h"

class win32_dir;
class notification_callback;

namespace dir_notification {

inline constexpr uint32_t kSlotsPerBlock = 63;

// The one entry point, under the registry lock:
// - number 0 with a change handle, a directory and a callback: a new
//   registration, armed; answers its number (1 + 63 x block + slot), or 0
//   (the handle is then closed);
// - a number, no handle, a directory and a callback: the registration takes
//   the directory and the callback; answers the number, or 0 when it is gone;
// - a number otherwise: removes the directory's use of the registration;
//   answers 0.
// Any other call closes a given handle and answers 0. The worker never calls
// into the registering directory: the registration keeps its own directory
// object, made here on the caller's thread.
uint32_t Update(uint32_t number, HANDLE change, win32_dir* directory, notification_callback* callback);

// Arms the registration again after a delivery.
void Rearm(uint32_t number);

// Worker threads running now (for tests).
size_t WorkerCount();

}  // namespace dir_notification
