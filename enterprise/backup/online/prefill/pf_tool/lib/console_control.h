// Console control events. The operator's interrupt (Ctrl+C, Ctrl+Break),
// closing the terminal and a shutdown arrive as signals here; a watcher
// thread turns each into a call of the handler with the matching control
// type. A handler that answers FALSE lets the default action end the process.
// A signal ignored when the handler is installed stays ignored.
#pragma once

#include "platform/win/types.h"

namespace Backup::Online {

inline constexpr DWORD kCtrlCEvent = 0;         // SIGINT
inline constexpr DWORD kCtrlBreakEvent = 1;     // SIGQUIT
inline constexpr DWORD kCtrlCloseEvent = 2;     // SIGHUP
inline constexpr DWORD kCtrlShutdownEvent = 6;  // SIGTERM

using ConsoleHandler = BOOL (*)(DWORD control_type);

// Installs handler for the rest of the process. Call it before any other
// thread is started, so that the signals reach only the watcher. False
// when the watcher cannot be started.
bool InstallConsoleCtrlHandler(ConsoleHandler handler);

// The tool's handler: cancels reconnection, interrupts every live socket,
// waits two seconds and answers FALSE.
BOOL ConsoleCtrlHandler(DWORD control_type);

}  // namespace Backup::Online
