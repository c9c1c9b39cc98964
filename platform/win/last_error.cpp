/*
 * Keeps one error code per thread, which the Win32 and Winsock getters and setters share.
 */
#include "platform/win/errors.h"

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }
int WSAGetLastError() { return static_cast<int>(t_last_error); }
void WSASetLastError(int error) { t_last_error = static_cast<DWORD>(error); }
