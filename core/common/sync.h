// Locks, events, semaphores and thread-local slots over the platform layer.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/common/noncopyable.h"
#include "platform/win/sync.h"

namespace Common {

// A system critical section (recursive for its owner).
class CriticalSection : NonCopyable {
 public:
  CriticalSection() { ::InitializeCriticalSection(&section_); }
  ~CriticalSection() { ::DeleteCriticalSection(&section_); }

  void Enter() { ::EnterCriticalSection(&section_); }
  bool TryEnter() { return ::TryEnterCriticalSection(&section_) != FALSE; }
  void Leave() { ::LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

// Holds a critical section for its scope.
class CriticalSectionGuard : NonCopyable {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~CriticalSectionGuard() { section_.Leave(); }

 private:
  CriticalSection& section_;
};

// A system event. Creation failure throws a Common::Error of code 20 with the
// Windows error as reason: an event that does not exist would make every wait
// on it return at once.
class Event : NonCopyable {
 public:
  explicit Event(bool manual_reset = false, bool initial_state = false);
  ~Event();

  void Set();
  void Reset();
  void Wait();                    // no time-out
  bool WaitFor(uint32_t ms);      // true only when signalled
  HANDLE Handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// A system semaphore with maximum count 0x7FFFFFFF. Every failure throws a
// Common::Error (20 create, 21 signal, 22 wait) with the Windows error as reason.
class Semaphore : NonCopyable {
 public:
  explicit Semaphore(int32_t initial);
  ~Semaphore();

  void Signal();
  void Signal(uint32_t count);  // 0 does nothing
  void Release() { Signal(); }
  void Wait();                  // no time-out
  bool Wait(uint32_t ms);       // false on time-out

 private:
  HANDLE handle_;
};

// A recursive lock from atomics and one auto-reset event, created only when
// threads first contend for the lock.
class RecursiveLock : NonCopyable {
 public:
  RecursiveLock() = default;
  ~RecursiveLock();

  void Lock();
  void Unlock();

 private:
  static constexpr uintptr_t kEventBusy = ~uintptr_t{0};

  uintptr_t AcquireEvent();
  void ReleaseEventIfIdle();

  std::atomic<int32_t> lock_count_{0};   // holders (once per nesting) and waiters
  int32_t recursion_ = 0;                // owner only
  std::atomic<uint64_t> owner_{0};
  std::atomic<uintptr_t> event_{0};      // 0 none, kEventBusy being made or closed
  std::atomic<bool> auto_close_{false};
};

// Holds a recursive lock for its scope (or from Lock() to Unlock()).
class RecursiveLockGuard : NonCopyable {
 public:
  explicit RecursiveLockGuard(RecursiveLock& lock, bool take = true) : lock_(lock) {
    if (take) Lock();
  }
  ~RecursiveLockGuard() {
    if (held_) lock_.Unlock();
  }
  void Lock() {
    if (!held_) {
      lock_.Lock();
      held_ = true;
    }
  }
  void Unlock() {
    if (held_) {
      held_ = false;
      lock_.Unlock();
    }
  }

 private:
  RecursiveLock& lock_;
  bool held_ = false;
};

// Thread-local slots of the system. One slot of the process may carry a
// cleanup, called with a thread's value when that thread ends (and for the
// exiting thread at process exit).
using TlsCleanup = void (*)(void* value);

// The slot index, or TLS_OUT_OF_INDEXES when none is left or when a cleanup is
// asked for while another slot already carries one.
uint32_t AllocateTlsSlot(TlsCleanup cleanup = nullptr);
bool FreeTlsSlot(uint32_t slot);

// One allocated slot for the life of the object.
class TlsSlot : NonCopyable {
 public:
  explicit TlsSlot(TlsCleanup cleanup = nullptr) : slot_(AllocateTlsSlot(cleanup)) {}
  ~TlsSlot() {
    if (Valid()) FreeTlsSlot(slot_);
  }

  bool Valid() const { return slot_ != TLS_OUT_OF_INDEXES; }
  uint32_t Index() const { return slot_; }
  void* Get() const { return Valid() ? ::TlsGetValue(slot_) : nullptr; }
  bool Set(void* value) const { return Valid() && ::TlsSetValue(slot_, value) != FALSE; }

 private:
  uint32_t slot_;
};

}  // namespace Common
