/*
 * Maps handle values to reference-counted objects in a process-wide table, and lets threads sleep
 * until waitable objects become signalled. A handle becomes a slot index by arithmetic, and one
 * mutex guards slots, free list and count. A waiting thread keeps its wait block and links on its
 * own stack and hangs a link in the list of each object it waits for. A signalled object walks
 * that list under its own mutex: it claims a wait-any block and consumes its state for that
 * waiter, but merely wakes a wait-all waiter, which tests its objects again. Links must leave the
 * lists before the wait returns.
 */
#include "platform/win/handles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <new>
#include <shared_mutex>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/system.h"

namespace platform {

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

// ---------------------------------------------------------------------------
// The table

namespace {

// Windows handle values are multiples of 4 that start at 4; so are ours.
constexpr uintptr_t kHandleStep = 4;
// Freed slots are reused only once this many wait, so that a stale handle
// rarely names a new object at once.
constexpr size_t kReuseDelay = 64;

// An empty slot means a closed handle, and used counts the filled ones. An index enters free_slots
// only after its slot has been emptied.
struct HandleTable {
  std::shared_mutex mutex;
  std::vector<ObjectRef> slots;
  std::deque<uint32_t> free_slots;
  size_t used = 0;
};

// Never destroyed: static destructors of other files may still close handles.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// Value 4 gives index 0 and 8 gives index 1. The pseudo handles -1 and -2 fail the multiple-of-4
// test. The upper bound is not tested here, so callers compare the index with slots.size() under
// the lock.
bool SlotOf(HANDLE handle, size_t& index) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % kHandleStep != 0) return false;
  index = value / kHandleStep - 1;
  return true;
}

HANDLE HandleOf(size_t index) { return reinterpret_cast<HANDLE>((index + 1) * kHandleStep); }

}  // namespace

HANDLE RegisterObject(ObjectRef object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTable& table = Table();
  std::unique_lock lock(table.mutex);
  try {
    size_t index;
    // With 64 slots waiting the table still grows; from 65 on, the one freed longest ago is taken.
    if (table.free_slots.size() > kReuseDelay) {
      index = table.free_slots.front();
      table.free_slots.pop_front();
    } else {
      // The last index this allows is 0x3FFFFFFE, whose handle is 0x3FFFFFFF * 4 = 0xFFFFFFFC.
      // Handles therefore fit in 32 bits, and indexes fit the uint32_t of free_slots.
      if (table.slots.size() >= 0x3FFFFFFF) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
      }
      table.slots.emplace_back();
      index = table.slots.size() - 1;
    }
    table.slots[index] = std::move(object);
    ++table.used;
    return HandleOf(index);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

ObjectRef LookupObject(HANDLE handle) {
  size_t index;
  if (SlotOf(handle, index)) {
    HandleTable& table = Table();
    std::shared_lock lock(table.mutex);
    // The reference is copied under the shared lock, so an UnregisterHandle on another thread
    // cannot destroy the object before the caller holds it.
    if (index < table.slots.size() && table.slots[index]) return table.slots[index];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

ObjectRef UnregisterHandle(HANDLE handle) {
  size_t index;
  if (SlotOf(handle, index)) {
    HandleTable& table = Table();
    std::unique_lock lock(table.mutex);
    if (index < table.slots.size() && table.slots[index]) {
      // The reference moves out to the caller instead of being dropped here: a destructor run
      // under the exclusive lock would deadlock if it closed another handle.
      ObjectRef object = std::move(table.slots[index]);
      table.slots[index].reset();
      --table.used;
      try {
        table.free_slots.push_back(static_cast<uint32_t>(index));
      } catch (const std::bad_alloc&) {
        // The slot is merely not reused.
      }
      return object;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

size_t OpenHandleCount() {
  HandleTable& table = Table();
  std::shared_lock lock(table.mutex);
  return table.used;
}

// ---------------------------------------------------------------------------
// Waits

namespace {
// Both are negative, so they cannot collide with an object index, which starts at 0.
constexpr int kUnclaimed = -1;
constexpr int kGaveUp = -2;
}  // namespace

// One waiting thread.
struct WaitBlock {
  std::mutex mutex;
  std::condition_variable cv;
  // Wait-any: the index of the object that satisfied the wait, set once by
  // whoever wins the exchange from kUnclaimed (a signalling object, or the
  // waiter itself when it gives up).
  std::atomic<int> claimed{kUnclaimed};
  // Wait-all: an object changed state. Atomic, so that it can be cleared
  // while all objects are locked without taking one more lock.
  std::atomic<bool> woken{false};
  bool wait_all = false;
};

// The registration of a waiter on one object, in the object's list.
struct WaitLink {
  WaitBlock* block = nullptr;
  int index = 0;
  // Makes Unlink harmless for a link that was never hung in a list, as after a wait-any that
  // stopped early.
  bool linked = false;
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
};

// Gives the wait functions access to the private list and protected hooks of an object. Apart from
// MutexOf, each call needs the object's mutex held.
class WaitAccess {
 public:
  static std::mutex& MutexOf(WaitableObject* o) { return o->mutex_; }
  static bool Signaled(WaitableObject* o) { return o->IsSignaledLocked(); }
  static void Acquire(WaitableObject* o) { o->AcquireLocked(); }

  static void Link(WaitableObject* o, WaitLink* link) {
    link->prev = o->tail_;
    link->next = nullptr;
    if (o->tail_)
      o->tail_->next = link;
    else
      o->head_ = link;
    o->tail_ = link;
    link->linked = true;
  }

  static void Unlink(WaitableObject* o, WaitLink* link) {
    if (!link->linked) return;
    if (link->prev)
      link->prev->next = link->next;
    else
      o->head_ = link->next;
    if (link->next)
      link->next->prev = link->prev;
    else
      o->tail_ = link->prev;
    link->linked = false;
  }
};

namespace {

// The waiter tests its condition under block->mutex, so setting the
// condition before taking that mutex cannot lose the wake-up.
void Wake(WaitBlock* block) {
  block->woken.store(true, std::memory_order_release);
  std::lock_guard lock(block->mutex);
  block->cv.notify_one();
}

using SteadyTime = std::chrono::steady_clock::time_point;

// CLOCK_MONOTONIC is the steady clock's own clock.
SteadyTime DeadlineOf(int64_t deadline_ns) {
  return SteadyTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(deadline_ns)));
}

// Tries the objects in index order, so the lowest signalled one normally wins. Links are added on
// the way, which means an earlier object may grant the wait while later ones are still being
// tested.
DWORD WaitAny(WaitableObject* const* objects, DWORD count, DWORD milliseconds, int64_t deadline_ns) {
  WaitBlock block;
  WaitLink links[MAXIMUM_WAIT_OBJECTS];
  const bool may_block = milliseconds != 0;

  for (DWORD i = 0; i < count; ++i) {
    WaitableObject* object = objects[i];
    std::lock_guard lock(WaitAccess::MutexOf(object));
    if (block.claimed.load(std::memory_order_acquire) != kUnclaimed) break;
    if (WaitAccess::Signaled(object)) {
      int expected = kUnclaimed;
      // Only the winner of the exchange may consume the object. If an earlier linked object has
      // just claimed the block, this one stays signalled for somebody else.
      if (block.claimed.compare_exchange_strong(expected, static_cast<int>(i)))
        WaitAccess::Acquire(object);
      break;
    }
    // A zero timeout only polls: nothing is linked, the sleep is skipped and claimed stays at
    // kUnclaimed, which is reported as WAIT_TIMEOUT.
    if (may_block) {
      links[i].block = &block;
      links[i].index = static_cast<int>(i);
      WaitAccess::Link(object, &links[i]);
    }
  }

  if (may_block && block.claimed.load(std::memory_order_acquire) == kUnclaimed) {
    std::unique_lock lock(block.mutex);
    auto granted = [&] { return block.claimed.load(std::memory_order_acquire) != kUnclaimed; };
    if (milliseconds == INFINITE)
      block.cv.wait(lock, granted);
    else
      block.cv.wait_until(lock, DeadlineOf(deadline_ns), granted);
    lock.unlock();
    // An object may grant the wait just after the timeout. The exchange then fails and its index
    // is returned; otherwise a consumed event or semaphore count would be lost.
    int expected = kUnclaimed;
    block.claimed.compare_exchange_strong(expected, kGaveUp);
  }

  // Taking each object's mutex also waits for a signaller still inside Wake, which uses the block
  // and links on this stack.
  for (DWORD i = 0; i < count; ++i) {
    if (!links[i].linked) continue;
    std::lock_guard lock(WaitAccess::MutexOf(objects[i]));
    WaitAccess::Unlink(objects[i], &links[i]);
  }

  const int claimed = block.claimed.load(std::memory_order_acquire);
  return claimed >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(claimed) : WAIT_TIMEOUT;
}

DWORD WaitAll(WaitableObject* const* objects, DWORD count, DWORD milliseconds, int64_t deadline_ns) {
  // Locks are taken in address order; the same object twice is refused.
  WaitableObject* order[MAXIMUM_WAIT_OBJECTS];
  std::copy(objects, objects + count, order);
  // Two wait-alls naming the same objects in different order thus lock them in one sequence and
  // cannot deadlock.
  std::sort(order, order + count);
  if (std::adjacent_find(order, order + count) != order + count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto lock_all = [&] {
    for (DWORD i = 0; i < count; ++i) WaitAccess::MutexOf(order[i]).lock();
  };
  auto unlock_all = [&] {
    for (DWORD i = count; i-- > 0;) WaitAccess::MutexOf(order[i]).unlock();
  };

  WaitBlock block;
  block.wait_all = true;
  WaitLink links[MAXIMUM_WAIT_OBJECTS];
  bool linked = false;
  DWORD result;

  lock_all();
  for (;;) {
    bool all = true;
    // With every mutex held, no state can change between this test and the acquiring below, so the
    // objects are consumed together or not at all.
    for (DWORD i = 0; i < count && all; ++i) all = WaitAccess::Signaled(objects[i]);
    if (all) {
      for (DWORD i = 0; i < count; ++i) WaitAccess::Acquire(objects[i]);
      result = WAIT_OBJECT_0;
      break;
    }
    // Tested after the signalled state, so objects that are ready at the deadline still satisfy
    // the wait.
    if (milliseconds == 0 || (milliseconds != INFINITE && MonotonicNs() >= deadline_ns)) {
      result = WAIT_TIMEOUT;
      break;
    }
    // Linked once and kept through later rounds, so the waiter keeps its place in the lists.
    if (!linked) {
      for (DWORD i = 0; i < count; ++i) {
        links[i].block = &block;
        links[i].index = static_cast<int>(i);
        WaitAccess::Link(objects[i], &links[i]);
      }
      linked = true;
    }
    // Cleared while every object is locked, so no state change is missed.
    block.woken.store(false, std::memory_order_relaxed);
    unlock_all();
    {
      // Sleeps without object locks, or nobody could signal. A timeout also goes back to the top
      // for one last test.
      std::unique_lock lock(block.mutex);
      auto woken = [&] { return block.woken.load(std::memory_order_acquire); };
      if (milliseconds == INFINITE)
        block.cv.wait(lock, woken);
      else
        block.cv.wait_until(lock, DeadlineOf(deadline_ns), woken);
    }
    lock_all();
  }
  if (linked) {
    for (DWORD i = 0; i < count; ++i) WaitAccess::Unlink(objects[i], &links[i]);
  }
  unlock_all();
  return result;
}

}  // namespace

WaitableObject::~WaitableObject() = default;

// AcquireLocked can end the signalled state and with it the loop: a semaphore with count 2 and
// three wait-any waiters releases the first two. A block already claimed or given up is passed
// over without consuming anything.
void WaitableObject::WakeWaitersLocked() {
  for (WaitLink* link = head_; link && IsSignaledLocked();) {
    WaitLink* next = link->next;
    WaitBlock* block = link->block;
    if (block->wait_all) {
      Wake(block);
    } else {
      int expected = kUnclaimed;
      if (block->claimed.compare_exchange_strong(expected, link->index)) {
        AcquireLocked();
        Wake(block);
      }
    }
    link = next;
  }
}

DWORD WaitForObjects(WaitableObject* const* objects, DWORD count, bool wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The deadline is absolute, so repeated wake-ups in WaitAll do not lengthen the wait. One
  // millisecond is 1000000 ns; the 0 for INFINITE is not read.
  const int64_t deadline_ns =
      milliseconds == INFINITE ? 0 : MonotonicNs() + static_cast<int64_t>(milliseconds) * 1000000;
  return wait_all ? WaitAll(objects, count, milliseconds, deadline_ns)
                  : WaitAny(objects, count, milliseconds, deadline_ns);
}

}  // namespace platform
