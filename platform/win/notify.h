// Folder change notification over inotify.
//
// A change-notification handle is a waitable object: it becomes signalled
// when a change of the kinds asked for happens in the folder (not below it)
// and stays signalled until FindNextChangeNotification re-arms it. A change
// that arrives after a wait was satisfied and before the re-arm keeps the
// handle signalled, so no change is lost between a wait and its re-arm.
#pragma once

#include "platform/win/api.h"
#include "platform/win/types.h"

inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
inline constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x040;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;

#define PLATFORM_NOTIFY_API(X)                                                                   \
  /* INVALID_HANDLE_VALUE on failure; watching a subtree answers ERROR_NOT_SUPPORTED. */        \
  X(HANDLE, FindFirstChangeNotificationW, (LPCWSTR path, BOOL watch_subtree, DWORD filter),     \
    (path, watch_subtree, filter))                                                               \
  X(BOOL, FindNextChangeNotification, (HANDLE change), (change))                                 \
  X(BOOL, FindCloseChangeNotification, (HANDLE change), (change))

PLATFORM_DECLARE_API(notify, PLATFORM_NOTIFY_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_notify.name args; }
PLATFORM_NOTIFY_API(PLATFORM_X)
#undef PLATFORM_X
