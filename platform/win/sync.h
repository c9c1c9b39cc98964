// Threads, waits, events, semaphores, critical sections and thread-local
// slots over pthreads, plus the (absent) impersonation tokens.
#pragma once

#include <pthread.h>

#include "platform/win/api.h"
#include "platform/win/types.h"

// A recursive mutex: the layer's critical section.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;

using LPTHREAD_START_ROUTINE = DWORD (*)(void*);
using BEGINTHREAD_ROUTINE = unsigned (*)(void*);

// Critical sections never fail here (as on Windows).
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

DWORD GetCurrentThreadId();
HANDLE GetCurrentThread();  // pseudo handle
BOOL SwitchToThread();
void Sleep(DWORD milliseconds);

#define PLATFORM_SYNC_API(X)                                                                    \
  X(HANDLE, CreateEventA, (SECURITY_ATTRIBUTES * sa, BOOL manual_reset, BOOL initial, LPCSTR name), \
    (sa, manual_reset, initial, name))                                                          \
  X(BOOL, SetEvent, (HANDLE event), (event))                                                    \
  X(BOOL, ResetEvent, (HANDLE event), (event))                                                  \
  X(HANDLE, CreateSemaphoreA,                                                                   \
    (SECURITY_ATTRIBUTES * sa, LONG initial, LONG maximum, LPCSTR name),                        \
    (sa, initial, maximum, name))                                                               \
  X(BOOL, ReleaseSemaphore, (HANDLE semaphore, LONG count, LONG * previous),                    \
    (semaphore, count, previous))                                                               \
  X(DWORD, WaitForSingleObject, (HANDLE handle, DWORD milliseconds), (handle, milliseconds))   \
  X(DWORD, WaitForMultipleObjects,                                                              \
    (DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds),                    \
    (count, handles, wait_all, milliseconds))                                                   \
  X(BOOL, CloseHandle, (HANDLE handle), (handle))                                               \
  /* _beginthreadex: null on failure with errno set */                                         \
  X(uintptr_t, _beginthreadex,                                                                  \
    (void* security, unsigned stack_size, BEGINTHREAD_ROUTINE start, void* arg,                 \
     unsigned init_flag, unsigned* thread_id),                                                  \
    (security, stack_size, start, arg, init_flag, thread_id))                                   \
  X(BOOL, GetExitCodeThread, (HANDLE thread, DWORD * exit_code), (thread, exit_code))           \
  X(BOOL, TerminateThread, (HANDLE thread, DWORD exit_code), (thread, exit_code))               \
  X(BOOL, SetThreadPriority, (HANDLE thread, int priority), (thread, priority))                 \
  X(int, GetThreadPriority, (HANDLE thread), (thread))                                          \
  X(DWORD, GetThreadId, (HANDLE thread), (thread))                                              \
  X(DWORD, TlsAlloc, (), ())                                                                    \
  X(BOOL, TlsFree, (DWORD slot), (slot))                                                        \
  X(void*, TlsGetValue, (DWORD slot), (slot))                                                   \
  X(BOOL, TlsSetValue, (DWORD slot, void* value), (slot, value))                                \
  X(BOOL, OpenThreadToken, (HANDLE thread, DWORD access, BOOL open_as_self, HANDLE * token),    \
    (thread, access, open_as_self, token))                                                      \
  X(BOOL, ImpersonateLoggedOnUser, (HANDLE token), (token))                                     \
  X(BOOL, RevertToSelf, (), ())                                                                 \
  X(DWORD, GetVersion, (), ())

PLATFORM_DECLARE_API(sync, PLATFORM_SYNC_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_sync.name args; }
PLATFORM_SYNC_API(PLATFORM_X)
#undef PLATFORM_X

namespace platform {

// Linux has no module thread-detach notification: a slot may carry a cleanup
// that runs with the thread's (non-null) value when a thread ends (for threads
// of _beginthreadex before their handle is signalled) and for the thread that
// ends the process, at exit. The value is cleared before the cleanup runs.
// Set it before other threads store values (the caller's own value is
// covered). At most four slots carry one; null removes it.
BOOL TlsSetCleanup(DWORD slot, void (*cleanup)(void* value));

}  // namespace platform
