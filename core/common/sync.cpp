/*
 * Wraps Windows events and semaphores, adds a recursive lock built on atomics, and hands out
 * thread-local slots. The lock counts each Lock call, so an uncontended one needs no event; a
 * thread that finds another owner waits on an event made on demand, and the owner's last Unlock
 * sets it to pass the lock on. At most one slot at a time can carry a cleanup, tracked by
 * g_cleanup_slot.
 */
#include "core/common/sync.h"

#include "core/common/error.h"
#include "platform/win/errors.h"

namespace Common {

// ---- Event

Event::Event(bool manual_reset, bool initial_state)
    : handle_(::CreateEventA(nullptr, manual_reset ? TRUE : FALSE, initial_state ? TRUE : FALSE,
                             nullptr)) {
  if (!handle_) {
    // Read first, since building the error may itself change the last error.
    DWORD error = ::GetLastError();
    throw MakeError(LOCATION_HERE, kErrorSemaphoreCreate)
        .AddWindowsError(static_cast<int32_t>(error));
  }
}

Event::~Event() { ::CloseHandle(handle_); }

void Event::Set() { ::SetEvent(handle_); }
void Event::Reset() { ::ResetEvent(handle_); }
void Event::Wait() { ::WaitForSingleObject(handle_, INFINITE); }
bool Event::WaitFor(uint32_t ms) { return ::WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }

// ---- Semaphore

namespace {

[[noreturn]] void ThrowWithWindowsError(ErrorLocation location, int32_t code) {
  DWORD error = ::GetLastError();
  throw MakeError(location, code).AddWindowsError(static_cast<int32_t>(error));
}

}  // namespace

Semaphore::Semaphore(int32_t initial)
    : handle_(::CreateSemaphoreA(nullptr, initial, 0x7FFFFFFF, nullptr)) {
  if (!handle_) ThrowWithWindowsError(LOCATION_HERE, kErrorSemaphoreCreate);
}

Semaphore::~Semaphore() { ::CloseHandle(handle_); }

void Semaphore::Signal() {
  if (!::ReleaseSemaphore(handle_, 1, nullptr)) {
    ThrowWithWindowsError(LOCATION_HERE, kErrorSemaphoreSignal);
  }
}

void Semaphore::Signal(uint32_t count) {
  // ReleaseSemaphore rejects a count of zero, which here simply means nothing to signal.
  if (count == 0) return;
  if (!::ReleaseSemaphore(handle_, static_cast<LONG>(count), nullptr)) {
    ThrowWithWindowsError(LOCATION_HERE, kErrorSemaphoreSignal);
  }
}

void Semaphore::Wait() {
  if (::WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
    ThrowWithWindowsError(LOCATION_HERE, kErrorSemaphoreWait);
  }
}

bool Semaphore::Wait(uint32_t ms) {
  DWORD result = ::WaitForSingleObject(handle_, ms);
  if (result == WAIT_OBJECT_0) return true;
  if (result == WAIT_TIMEOUT) return false;
  ThrowWithWindowsError(LOCATION_HERE, kErrorSemaphoreWait);
}

// ---- RecursiveLock

namespace {

uint64_t CurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace

// The lock's event, made on first need. A failed creation is retried: the
// caller is already counted as a waiter (or must wake one), so giving up
// would either let two threads own the lock or leave a waiter asleep.
uintptr_t RecursiveLock::AcquireEvent() {
  for (;;) {
    uintptr_t event = event_.load();
    if (event == kEventBusy) {
      ::Sleep(0);
      continue;
    }
    if (event != 0) return event;
    HANDLE created = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!created) {
      ::Sleep(1);
      continue;
    }
    uintptr_t expected = 0;
    // Only one thread can replace the 0. The loser closes its own event and looks again, so all
    // waiters share one handle.
    if (event_.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(created))) {
      return reinterpret_cast<uintptr_t>(created);
    }
    ::CloseHandle(created);
  }
}

// Called by the owner: closes the event when no other thread waits for it.
void RecursiveLock::ReleaseEventIfIdle() {
  // The busy mark keeps other threads from taking the handle while the owner decides. lock_count_
  // holds the owner's recursion_ calls plus one for each waiter: 2 against 3 means one waiter, so
  // the event is put back.
  uintptr_t event = event_.exchange(kEventBusy);
  if (recursion_ < lock_count_.load()) {
    event_.store(event);
    return;
  }
  event_.store(0);
  if (event != 0 && event != kEventBusy) ::CloseHandle(reinterpret_cast<HANDLE>(event));
}

void RecursiveLock::Lock() {
  uint64_t self = CurrentThreadId();
  // Counting comes before waiting, so the owner's Unlock sees this thread even if it has not
  // reached the event yet.
  if (lock_count_.fetch_add(1) == 0) {
    recursion_ = 1;
    owner_.store(self);
  } else if (owner_.load() == self) {
    ++recursion_;
  } else {
    HANDLE event = reinterpret_cast<HANDLE>(AcquireEvent());
    // The handle stays valid while this thread is counted: the owner closes
    // it only when nobody waits.
    while (::WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) ::Sleep(1);
    // Unlock removed the previous owner's count, but this thread's own stayed, so the count never
    // fell to 0 and no newcomer could take the lock in between.
    recursion_ = 1;
    owner_.store(self);
  }
  if (auto_close_.load()) ReleaseEventIfIdle();
}

void RecursiveLock::Unlock() {
  if (recursion_-- == 1) {
    owner_.store(0);
    if (lock_count_.fetch_sub(1) > 1) {
      ::SetEvent(reinterpret_cast<HANDLE>(AcquireEvent()));
    }
  } else {
    lock_count_.fetch_sub(1);
  }
}

RecursiveLock::~RecursiveLock() {
  Lock();
  auto_close_.store(true);
  ReleaseEventIfIdle();
  Unlock();
}

// ---- Thread-local slots

namespace {

constinit std::atomic<uint32_t> g_cleanup_slot{TLS_OUT_OF_INDEXES};

}  // namespace

uint32_t AllocateTlsSlot(TlsCleanup cleanup) {
  uint32_t slot = ::TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES || !cleanup) return slot;
  uint32_t none = TLS_OUT_OF_INDEXES;
  // Claims the single cleanup place; when another slot holds it, the new slot is given back and
  // the caller gets TLS_OUT_OF_INDEXES.
  if (!g_cleanup_slot.compare_exchange_strong(none, slot)) {
    ::TlsFree(slot);
    return TLS_OUT_OF_INDEXES;
  }
  if (!platform::TlsSetCleanup(slot, cleanup)) {
    g_cleanup_slot.store(TLS_OUT_OF_INDEXES);
    ::TlsFree(slot);
    return TLS_OUT_OF_INDEXES;
  }
  return slot;
}

bool FreeTlsSlot(uint32_t slot) {
  uint32_t expected = slot;
  // TLS_OUT_OF_INDEXES also marks an empty g_cleanup_slot, so without this test it would match.
  if (slot != TLS_OUT_OF_INDEXES &&
      g_cleanup_slot.compare_exchange_strong(expected, TLS_OUT_OF_INDEXES)) {
    platform::TlsSetCleanup(slot, nullptr);
  }
  return ::TlsFree(slot) != FALSE;
}

}  // namespace Common
