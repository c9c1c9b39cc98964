// Events, semaphores, waits and CloseHandle. Threads, thread-local slots,
// critical sections and tokens are in thread.cpp.
#include "platform/win/sync.h"

#include <memory>
#include <new>

#include "platform/win/errors.h"
#include "platform/win/handles.h"

PLATFORM_DEFINE_API(sync, PLATFORM_SYNC_API)

namespace platform {
namespace {

// The state is one flag guarded by the base class's mutex: Set and Reset take the lock themselves,
// while the Locked overrides use the flag without locking.
class EventObject final : public WaitableObject {
 public:
  EventObject(bool manual_reset, bool initial)
      : WaitableObject(ObjectKind::kEvent), manual_reset_(manual_reset), signaled_(initial) {}

  void Set() {
    std::lock_guard lock(Mutex());
    signaled_ = true;
    WakeWaitersLocked();
  }
  void Reset() {
    std::lock_guard lock(Mutex());
    signaled_ = false;
  }

 protected:
  bool IsSignaledLocked() const override { return signaled_; }
  void AcquireLocked() override {
    // An auto-reset event consumes its signal here, so one Set lets one wait through, and two Sets
    // before a wait still count once. A manual-reset event stays signalled until Reset.
    if (!manual_reset_) signaled_ = false;
  }

 private:
  const bool manual_reset_;
  bool signaled_;
};

class SemaphoreObject final : public WaitableObject {
 public:
  SemaphoreObject(LONG initial, LONG maximum)
      : WaitableObject(ObjectKind::kSemaphore), count_(initial), maximum_(maximum) {}

  BOOL Release(LONG count, LONG* previous) {
    std::lock_guard lock(Mutex());
    // Subtracting keeps the test free of overflow, since count_ stays between 0 and maximum_. With
    // count_ 3 and maximum_ 5, releasing 3 fails (3 > 2) and leaves both the count and previous
    // untouched.
    if (count > maximum_ - count_) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (previous) *previous = count_;
    count_ += count;
    WakeWaitersLocked();
    return TRUE;
  }

 protected:
  bool IsSignaledLocked() const override { return count_ > 0; }
  void AcquireLocked() override { --count_; }

 private:
  LONG count_;
  const LONG maximum_;
};

template <class T, class... Args>
HANDLE CreateObject(Args... args) {
  std::shared_ptr<T> object;
  // Running out of memory for the object becomes a null handle with the last error set, not an
  // exception passed to the caller.
  try {
    object = std::make_shared<T>(args...);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return RegisterObject(std::move(object));
}

}  // namespace

namespace sync_impl {

// Named objects are shared between processes on Windows; nothing here needs them.
HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial, LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE handle = CreateObject<EventObject>(manual_reset != FALSE, initial != FALSE);
  // Windows callers may look for ERROR_ALREADY_EXISTS even after success, so a stale last error is
  // cleared.
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  auto object = LookupObjectAs<EventObject>(event, ObjectKind::kEvent);
  if (!object) return FALSE;
  object->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = LookupObjectAs<EventObject>(event, ObjectKind::kEvent);
  if (!object) return FALSE;
  object->Reset();
  return TRUE;
}

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES*, LONG initial, LONG maximum, LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // These bounds establish the range of count_ that the subtraction in Release relies on.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE handle = CreateObject<SemaphoreObject>(initial, maximum);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
  auto object = LookupObjectAs<SemaphoreObject>(semaphore, ObjectKind::kSemaphore);
  if (!object) return FALSE;
  // A negative count would pass the limit test in Release and lower the semaphore.
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Release(count, previous);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The references keep every object alive while waiting, even when another
  // thread closes its handle meanwhile.
  ObjectRef refs[MAXIMUM_WAIT_OBJECTS];
  WaitableObject* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    refs[i] = LookupObject(handles[i]);
    // The cast gives null both for an empty reference and for an object that can't be waited on,
    // so one bad entry fails the call before the wait starts. The raw pointers borrow from refs.
    objects[i] = dynamic_cast<WaitableObject*>(refs[i].get());
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  return WaitForObjects(objects, count, wait_all != FALSE, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  // Pseudo handles are constants, so closing one succeeds and leaves the handle table alone.
  if (handle == kCurrentProcessPseudoHandle || handle == kCurrentThreadPseudoHandle) return TRUE;
  // This reference is dropped on return, which destroys the object if it was the last one; the
  // refs of a thread still waiting postpone that.
  ObjectRef object = UnregisterHandle(handle);
  return object ? TRUE : FALSE;
}

}  // namespace sync_impl
}  // namespace platform
