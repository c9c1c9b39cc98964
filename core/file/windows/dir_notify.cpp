// The change-notification registry: blocks of 63 registrations, one worker
// thread per block with armed handles.
//
// A block's semaphore (count 1) guards its slots between the worker and the
// other threads: the worker holds it except while it hands a change to a
// callback or lets a paused thread in; any other thread that touches a slot
// pauses the worker first (control event, then the semaphore). The registry
// lock is held around every change of the list and of the slots.
#include "core/file/windows/dir_notify.h"

#include <atomic>
#include <memory>
#include <new>

#include "core/common/sync.h"
#include "core/file/windows/win32_dir.h"
#include "platform/win/errors.h"
#include "platform/win/notify.h"
#include "platform/win/sync.h"

namespace dir_notification {
namespace {

struct Slot {
  bool armed = false;
  HANDLE change = nullptr;        // null: free; INVALID_HANDLE_VALUE: closed, still in use
  win32_dir* directory = nullptr;  // the registration's own object for the folder
  notification_callback* callback = nullptr;
  uint32_t uses = 0;               // directory objects sharing the registration
};

struct Block {
  Block* next = nullptr;
  uint32_t base = 0;  // 63 x the block's place in the list
  uint32_t used = 0;
  uint32_t armed = 0;
  Slot slots[kSlotsPerBlock];
  HANDLE semaphore = nullptr;
  HANDLE control = nullptr;
  HANDLE worker = nullptr;
  DWORD worker_id = 0;
  std::atomic<bool> stop{false};
};

struct Registry {
  Common::RecursiveLock lock;
  Block* blocks = nullptr;
  uint32_t total = 0;
  std::atomic<size_t> workers{0};
};

// Process-wide and never destroyed: workers may still run at exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

bool OnWorker(const Block& block) { return block.worker && block.worker_id == ::GetCurrentThreadId(); }

void Pause(Block& block) {
  if (OnWorker(block)) return;
  if (block.control) ::SetEvent(block.control);
  ::WaitForSingleObject(block.semaphore, INFINITE);
  if (block.control) ::ResetEvent(block.control);
}

unsigned WorkerMain(void* argument);

void Resume(Block& block) {
  if (OnWorker(block)) return;
  ::ReleaseSemaphore(block.semaphore, 1, nullptr);
  if (block.worker || block.armed == 0) return;
  if (!block.control) block.control = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Without the event the worker is not started; the armed slots wait for a
  // later resume.
  if (!block.control) return;
  unsigned id = 0;
  const uintptr_t thread = ::_beginthreadex(nullptr, 0, &WorkerMain, &block, 0, &id);
  if (!thread) return;
  block.worker = reinterpret_cast<HANDLE>(thread);
  block.worker_id = id;
  TheRegistry().workers.fetch_add(1);
}

void CloseChange(HANDLE change) {
  if (change && change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
}

bool Locate(uint32_t number, Block*& block, uint32_t& index) {
  if (number == 0) return false;
  const uint32_t position = (number - 1) / kSlotsPerBlock;
  index = (number - 1) % kSlotsPerBlock;
  block = TheRegistry().blocks;
  for (uint32_t i = 0; block && i < position; ++i) block = block->next;
  return block != nullptr;
}

void FreeBlock(Block* block) {
  if (block->worker) {
    const bool on_worker = OnWorker(*block);
    Pause(*block);
    block->stop = true;
    HANDLE thread = block->worker;
    block->worker = nullptr;
    if (!on_worker) {
      ::ReleaseSemaphore(block->semaphore, 1, nullptr);
      ::WaitForSingleObject(thread, INFINITE);
    }
    ::CloseHandle(thread);
    // The worker frees the block on its way out.
    return;
  }
  if (block->control) ::CloseHandle(block->control);
  ::CloseHandle(block->semaphore);
  delete block;
}

void FreeAllBlocks() {
  Registry& registry = TheRegistry();
  Block* block = registry.blocks;
  registry.blocks = nullptr;
  registry.total = 0;
  while (block) {
    Block* next = block->next;
    FreeBlock(block);
    block = next;
  }
}

// Drops one user of a slot (registry lock held).
void RemoveSlot(Block& block, Slot& slot) {
  if (!slot.change) return;
  Pause(block);
  if (slot.armed) {
    slot.armed = false;
    --block.armed;
  }
  CloseChange(slot.change);
  notification_callback* released = nullptr;
  win32_dir* directory = nullptr;
  if (slot.uses <= 1) {
    released = slot.callback;
    directory = slot.directory;
    slot = Slot();
    --block.used;
    --TheRegistry().total;
  } else {
    --slot.uses;
    slot.change = INVALID_HANDLE_VALUE;
  }
  Resume(block);
  delete directory;
  if (released) released->Release();
}

Block* NewBlock(uint32_t base) {
  auto* block = new (std::nothrow) Block;
  if (!block) return nullptr;
  block->base = base;
  block->semaphore = ::CreateSemaphoreA(nullptr, 1, 1, nullptr);
  if (!block->semaphore) {
    delete block;
    return nullptr;
  }
  return block;
}

unsigned WorkerMain(void* argument) {
  Block& block = *static_cast<Block*>(argument);
  Registry& registry = TheRegistry();
  ::WaitForSingleObject(block.semaphore, INFINITE);
  while (!block.stop) {
    HANDLE handles[1 + kSlotsPerBlock];
    uint32_t slots[kSlotsPerBlock];
    DWORD count = 0;
    handles[count++] = block.control;
    for (uint32_t i = 0; i < kSlotsPerBlock; ++i) {
      if (block.slots[i].armed) {
        slots[count - 1] = i;
        handles[count++] = block.slots[i].change;
      }
    }
    const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    win32_dir* fresh = nullptr;
    Slot* slot = nullptr;
    uint32_t number = 0;
    if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
      const uint32_t index = slots[result - WAIT_OBJECT_0 - 1];
      slot = &block.slots[index];
      slot->armed = false;
      --block.armed;
      number = 1 + block.base + index;
      // The registration's own directory object: the owner's object is never
      // touched from here, so it may go away at any time.
      if (slot->directory) fresh = dynamic_cast<win32_dir*>(slot->directory->OpenDir(u"."));
    }
    if (!fresh) {
      // A pause, a failed wait or no directory: let paused threads in.
      ::ReleaseSemaphore(block.semaphore, 1, nullptr);
      ::WaitForSingleObject(block.semaphore, INFINITE);
      continue;
    }
    notification_callback* callback = slot->callback;
    callback->AddRef();
    ++slot->uses;
    fresh->SetNotificationNumber(number);
    ::ReleaseSemaphore(block.semaphore, 1, nullptr);

    callback->Notify(fresh);
    callback->Release();

    registry.lock.Lock();
    ::WaitForSingleObject(block.semaphore, INFINITE);
    if (fresh->GetNotificationNumber() == number && slot->uses > 1) {
      --slot->uses;
      fresh->SetNotificationNumber(0);
    }
    // One that still carries the number ends the registration.
    delete fresh;
    registry.lock.Unlock();
  }
  if (block.control) ::CloseHandle(block.control);
  ::CloseHandle(block.semaphore);
  delete &block;
  registry.workers.fetch_sub(1);
  return 0;
}

}  // namespace

uint32_t Update(uint32_t number, HANDLE change, win32_dir* directory, notification_callback* callback) {
  Registry& registry = TheRegistry();
  if (number == 0 && !(change && directory && callback)) {
    CloseChange(change);
    return 0;
  }
  Common::RecursiveLockGuard guard(registry.lock);

  if (number == 0) {
    // The registration keeps its own object for the folder, made here on
    // the owner's thread.
    auto* own = dynamic_cast<win32_dir*>(directory->OpenDir(u"."));
    directory->TakeError();
    if (!own) {
      CloseChange(change);
      return 0;
    }
    Block** link = &registry.blocks;
    uint32_t base = 0;
    while (*link && (*link)->used >= kSlotsPerBlock) {
      link = &(*link)->next;
      base += kSlotsPerBlock;
    }
    if (!*link) *link = NewBlock(base);
    Block* block = *link;
    if (!block) {
      delete own;
      CloseChange(change);
      return 0;
    }
    Pause(*block);
    uint32_t index = 0;
    while (block->slots[index].change) ++index;
    callback->AddRef();
    Slot& slot = block->slots[index];
    slot.armed = true;
    slot.change = change;
    slot.directory = own;
    slot.callback = callback;
    slot.uses = 1;
    ++block->used;
    ++block->armed;
    ++registry.total;
    Resume(*block);
    return 1 + block->base + index;
  }

  Block* block;
  uint32_t index;
  if (!Locate(number, block, index)) {
    CloseChange(change);
    return 0;
  }
  Slot& slot = block->slots[index];
  if (!change && directory && callback) {
    if (!slot.change) return 0;
    auto* own = dynamic_cast<win32_dir*>(directory->OpenDir(u"."));
    directory->TakeError();
    if (!own) return 0;
    callback->AddRef();
    Pause(*block);
    notification_callback* old_callback = slot.callback;
    win32_dir* old_directory = slot.directory;
    slot.callback = callback;
    slot.directory = own;
    Resume(*block);
    delete old_directory;
    old_callback->Release();
    return number;
  }
  CloseChange(change);
  RemoveSlot(*block, slot);
  if (registry.total == 0) FreeAllBlocks();
  return 0;
}

void Rearm(uint32_t number) {
  Registry& registry = TheRegistry();
  Common::RecursiveLockGuard guard(registry.lock);
  Block* block;
  uint32_t index;
  if (!Locate(number, block, index)) return;
  Slot& slot = block->slots[index];
  if (!slot.change || slot.change == INVALID_HANDLE_VALUE) return;
  // The armed flag is the worker's to clear: read it only while it is paused.
  Pause(*block);
  if (!slot.armed) {
    slot.armed = true;
    ++block->armed;
    ::FindNextChangeNotification(slot.change);
  }
  Resume(*block);
}

size_t WorkerCount() { return TheRegistry().workers.load(); }

}  // namespace dir_notification
