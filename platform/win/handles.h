// The layer's kernel-object handle table. Every HANDLE the layer hands out
// names a reference-counted KernelObject; CloseHandle drops the table's
// reference, so an object stays alive while a call still uses it.
#pragma once

#include <memory>
#include <mutex>

#include "platform/win/types.h"

namespace platform {

enum class ObjectKind {
  kEvent,
  kSemaphore,
  kThread,
  kProcess,
  kFile,
  kPipe,
  kSocket,
  kFind,
  kCompletionPort,
  kChangeNotification,
  kOther,
};

class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind Kind() const { return kind_; }

 private:
  const ObjectKind kind_;
};

using ObjectRef = std::shared_ptr<KernelObject>;

// Pseudo handles: they name the caller's process and thread and are never in
// the table.
inline HANDLE const kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
inline HANDLE const kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Adds the object to the table and returns its new handle (a small multiple of
// 4). Null with ERROR_NOT_ENOUGH_MEMORY when the table cannot grow.
HANDLE RegisterObject(ObjectRef object);

// The object of a handle; null with ERROR_INVALID_HANDLE for null, pseudo,
// closed or unknown handles.
ObjectRef LookupObject(HANDLE handle);

// Same, and the object must be of the given kind (else ERROR_INVALID_HANDLE).
template <class T>
std::shared_ptr<T> LookupObjectAs(HANDLE handle, ObjectKind kind);

// Removes the handle from the table and returns the table's reference (so
// the caller decides where the object may be destroyed). Null with
// ERROR_INVALID_HANDLE when the handle is not in the table.
ObjectRef UnregisterHandle(HANDLE handle);

// Handles in use (for leak checks in tests).
size_t OpenHandleCount();

// ---------------------------------------------------------------------------
// Waitable objects. A wait registers a waiter record on every object it
// waits for; an object whose state becomes signalled hands itself to waiters
// under its own mutex only (no global lock).

struct WaitLink;

class WaitableObject : public KernelObject {
 public:
  using KernelObject::KernelObject;
  ~WaitableObject() override;

 protected:
  // Every state change and the wait machinery run under this mutex.
  std::mutex& Mutex() { return mutex_; }

  // Whether a wait on the object would be satisfied now (mutex held).
  virtual bool IsSignaledLocked() const = 0;
  // Takes what a satisfied wait consumes: an auto-reset event resets, a
  // semaphore loses one count; nothing for the others (mutex held).
  virtual void AcquireLocked() {}
  // To be called (mutex held) after the object became signalled: satisfies
  // waiters in arrival order while the object stays signalled.
  void WakeWaitersLocked();

 private:
  friend class WaitAccess;
  std::mutex mutex_;
  WaitLink* head_ = nullptr;
  WaitLink* tail_ = nullptr;
};

// Waits for one (wait_all false) or all of the objects, as
// WaitForMultipleObjects: WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED
// with the last error set. Objects must be non-null; at most
// MAXIMUM_WAIT_OBJECTS.
DWORD WaitForObjects(WaitableObject* const* objects, DWORD count, bool wait_all, DWORD milliseconds);

// ---------------------------------------------------------------------------

void SetLastErrorInvalidHandle();

template <class T>
std::shared_ptr<T> LookupObjectAs(HANDLE handle, ObjectKind kind) {
  ObjectRef object = LookupObject(handle);
  if (!object) return nullptr;
  if (object->Kind() != kind) {
    SetLastErrorInvalidHandle();
    return nullptr;
  }
  return std::static_pointer_cast<T>(std::move(object));
}

}  // namespace platform
