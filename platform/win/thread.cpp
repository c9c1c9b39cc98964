// Threads, thread priorities, thread-local slots, critical sections, sleeping
// and the impersonation calls (Linux threads carry no tokens).
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"
#include "platform/win/system.h"

namespace platform {
namespace {

// Runs threads as detached pthreads, each tied to a waitable ThreadObject holding its id, priority
// and exit code. _beginthreadex passes a StartRecord to ThreadEntry, which publishes the id, calls
// the routine, runs the slot cleanups and then signals the object. Thread-local slots are pthread
// keys; a slot with a cleanup gets a second key that TlsSetValue keeps equal to it. The slot
// tables change under g_tls_mutex but are read without it through atomics. Calls on the
// current-thread pseudo-handle use thread_local state instead of a lookup. Critical sections and
// sleeping rest directly on pthread mutexes and the monotonic clock.
bool IsValidPriority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

// Nice values run opposite to Windows priorities: -20 is the most favoured and 19 the least.
// Normal priority takes the default branch, 0.
int NiceOf(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    default: return 0;
  }
}

// Best effort: an unprivileged process may not raise a thread's priority, and
// the Windows caller does not expect that to fail. The stored value stands.
void ApplyPriority(pid_t tid, int priority) {
  // On Linux, PRIO_PROCESS with a thread id affects that thread alone. An id of 0 would mean the
  // calling thread, so a thread that has not yet reported its id must be skipped.
  if (tid > 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(priority));
}

// Mutex() guards all the fields. The state moves one way: no id yet, running, ended.
class ThreadObject final : public WaitableObject {
 public:
  ThreadObject() : WaitableObject(ObjectKind::kThread) {}

  void Started(pid_t tid) {
    std::lock_guard lock(Mutex());
    tid_ = tid;
    // A priority set before the thread reported its id was only stored; this applies it.
    if (priority_ != THREAD_PRIORITY_NORMAL) ApplyPriority(tid_, priority_);
    tid_known_.notify_all();
  }

  // The exit code and the ended flag change under one lock, so a woken waiter reads the final
  // code.
  void Finished(DWORD exit_code) {
    std::lock_guard lock(Mutex());
    exit_code_ = exit_code;
    ended_ = true;
    WakeWaitersLocked();
  }

  // Blocks until Started has run, so it must not be called for an object whose thread was never
  // created. The id stays available after the thread has ended.
  pid_t Tid() {
    std::unique_lock lock(Mutex());
    tid_known_.wait(lock, [&] { return tid_ != 0; });
    return tid_;
  }

  DWORD ExitCode() {
    std::lock_guard lock(Mutex());
    // A routine may itself return the value of STILL_ACTIVE; then only waiting on the handle tells
    // that the thread has ended.
    return ended_ ? exit_code_ : STILL_ACTIVE;
  }

  void SetPriority(int priority) {
    std::lock_guard lock(Mutex());
    priority_ = priority;
    // The lock is held across the call on purpose: the thread must take it in Finished before it
    // can exit, so while ended_ is false the id cannot have passed to another thread.
    if (!ended_) ApplyPriority(tid_, priority);
  }

  int Priority() {
    std::lock_guard lock(Mutex());
    return priority_;
  }

 protected:
  bool IsSignaledLocked() const override { return ended_; }

 private:
  std::condition_variable tid_known_;
  pid_t tid_ = 0;
  int priority_ = THREAD_PRIORITY_NORMAL;
  bool ended_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
};

// Carries the start arguments across pthread_create. The new thread frees it; _beginthreadex does
// so only when no thread was created.
struct StartRecord {
  std::shared_ptr<ThreadObject> object;
  BEGINTHREAD_ROUTINE start;
  void* arg;
};

thread_local pid_t t_tid = 0;
// The thread's own object while its start routine runs (threads of
// _beginthreadex only); other threads keep their priority here.
thread_local ThreadObject* t_self = nullptr;
thread_local int t_priority = THREAD_PRIORITY_NORMAL;

void ForgetTidInChild() { t_tid = 0; }

// Caches the id per thread to save a system call. The fork handler is registered before the first
// id is cached, so the child does not keep its parent's id.
pid_t CurrentTid() {
  if (t_tid == 0) {
    // A forked child's thread has a new id.
    static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetTidInChild) == 0;
    (void)registered;
    t_tid = gettid();
  }
  return t_tid;
}

void RunTlsCleanupsOfThisThread();

void* ThreadEntry(void* param) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(param));
  // This reference keeps the object alive while the routine runs, even if the handle is closed
  // early. The raw pointer t_self depends on it.
  std::shared_ptr<ThreadObject> self = std::move(record->object);
  self->Started(CurrentTid());
  t_self = self.get();
  const unsigned exit_code = record->start(record->arg);
  record.reset();
  // Windows runs thread-detach work before the thread handle is signalled;
  // waiters may rely on the cleanups having run.
  RunTlsCleanupsOfThisThread();
  // Key destructors run after this function returns, when self is gone. With t_self null, a
  // priority call made from one of them uses t_priority instead of a dangling pointer.
  t_self = nullptr;
  self->Finished(exit_code);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Thread-local slots over pthread keys. A slot's cleanup rides on a second
// "watcher" key whose destructor gets the same value; the watcher keys'
// destructors are fixed functions, one per cleanup entry.

constexpr int kMaxCleanups = 4;
constexpr DWORD kMaxKeys = PTHREAD_KEYS_MAX;

// Binds one slot to its cleanup and watcher key. The atomics are read by ending threads that do
// not hold g_tls_mutex.
struct CleanupEntry {
  std::atomic<void (*)(void*)> cleanup{nullptr};
  std::atomic<DWORD> slot{0};
  pthread_key_t watcher = 0;
  bool used = false;  // under g_tls_mutex
};

std::mutex g_tls_mutex;
std::atomic<bool> g_slot_allocated[kMaxKeys];
std::atomic<int> g_slot_cleanup[kMaxKeys];  // entry index + 1, 0 = none
CleanupEntry g_cleanups[kMaxCleanups];
bool g_atexit_registered = false;

bool IsAllocatedSlot(DWORD slot) {
  return slot < kMaxKeys && g_slot_allocated[slot].load(std::memory_order_acquire);
}

// The slot is emptied before the cleanup runs, so a cleanup that reads it finds null and not the
// value being released. Both callers arrive with the watcher already null.
void RunCleanup(int entry_index, void* value) {
  CleanupEntry& entry = g_cleanups[entry_index];
  const DWORD slot = entry.slot.load(std::memory_order_acquire);
  void (*cleanup)(void*) = entry.cleanup.load(std::memory_order_acquire);
  (void)pthread_setspecific(static_cast<pthread_key_t>(slot), nullptr);
  if (cleanup && value) cleanup(value);
}

// A pthread key destructor receives only the value, so the entry index has to be part of the
// function itself.
template <int kIndex>
void WatcherDestructor(void* value) {
  RunCleanup(kIndex, value);
}

using Destructor = void (*)(void*);
constexpr Destructor kWatcherDestructors[kMaxCleanups] = {
    &WatcherDestructor<0>, &WatcherDestructor<1>, &WatcherDestructor<2>, &WatcherDestructor<3>};

void RunTlsCleanupsOfThisThread() {
  for (int i = 0; i < kMaxCleanups; ++i) {
    CleanupEntry& entry = g_cleanups[i];
    // This test must come first: an entry never used has watcher 0, which can be a valid key
    // belonging to other code.
    if (!entry.cleanup.load(std::memory_order_acquire)) continue;
    void* value = pthread_getspecific(entry.watcher);
    // The watcher is cleared before the cleanup is called, otherwise its pthread destructor would
    // run the same cleanup again when the thread ends.
    if (!value) continue;
    (void)pthread_setspecific(entry.watcher, nullptr);
    RunCleanup(i, value);
  }
}

// exit() does not run pthread key destructors, so the exiting thread's values are handled here.
// Values of other threads are not reached.
void RunTlsCleanupsAtExit() { RunTlsCleanupsOfThisThread(); }

}  // namespace

// Null removes the slot's cleanup; a function replaces an existing one in place or takes a free
// entry, of which there are kMaxCleanups. A value another thread stored before the first
// registration is covered once that thread calls TlsSetValue again.
BOOL TlsSetCleanup(DWORD slot, void (*cleanup)(void* value)) {
  std::lock_guard lock(g_tls_mutex);
  if (!IsAllocatedSlot(slot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int current = g_slot_cleanup[slot].load(std::memory_order_acquire);
  if (cleanup == nullptr) {
    if (current != 0) {
      CleanupEntry& entry = g_cleanups[current - 1];
      // The index is withdrawn before the watcher key is deleted, so that later TlsSetValue calls
      // no longer look for it. Deleting a key runs no destructors.
      g_slot_cleanup[slot].store(0, std::memory_order_release);
      entry.cleanup.store(nullptr, std::memory_order_release);
      (void)pthread_key_delete(entry.watcher);
      entry.used = false;
    }
    return TRUE;
  }
  if (current != 0) {
    g_cleanups[current - 1].cleanup.store(cleanup, std::memory_order_release);
    return TRUE;
  }
  int index = 0;
  while (index < kMaxCleanups && g_cleanups[index].used) ++index;
  if (index == kMaxCleanups) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  CleanupEntry& entry = g_cleanups[index];
  if (pthread_key_create(&entry.watcher, kWatcherDestructors[index]) != 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  // One exit handler serves all the entries. If it cannot be registered, the new key is deleted
  // while used is still false, so the entry remains free.
  if (!g_atexit_registered) {
    if (std::atexit(&RunTlsCleanupsAtExit) != 0) {
      (void)pthread_key_delete(entry.watcher);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    g_atexit_registered = true;
  }
  entry.used = true;
  entry.slot.store(slot, std::memory_order_release);
  entry.cleanup.store(cleanup, std::memory_order_release);
  // The caller's own value is covered from now on.
  (void)pthread_setspecific(entry.watcher, pthread_getspecific(static_cast<pthread_key_t>(slot)));
  // Published last, because TlsSetValue reads it without the lock: a nonzero index must mean that
  // the watcher key is ready.
  g_slot_cleanup[slot].store(index + 1, std::memory_order_release);
  return TRUE;
}

namespace sync_impl {

uintptr_t _beginthreadex(void*, unsigned stack_size, BEGINTHREAD_ROUTINE start, void* arg,
                         unsigned init_flag, unsigned* thread_id) {
  // Suspended creation is not served.
  if (start == nullptr || init_flag != 0) {
    errno = EINVAL;
    return 0;
  }
  std::shared_ptr<ThreadObject> object;
  StartRecord* record = nullptr;
  try {
    object = std::make_shared<ThreadObject>();
    record = new StartRecord{object, start, arg};
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return 0;
  }
  // Registering before the thread exists means a failure here only has to free the record, with no
  // running thread to stop.
  HANDLE handle = RegisterObject(object);
  if (!handle) {
    delete record;
    errno = ENOMEM;
    return 0;
  }

  // The thread is detached since nothing joins it; its end is observed through the ThreadObject.
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
      const long page = sysconf(_SC_PAGESIZE);
      size_t size = stack_size < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stack_size;
      // Rounds up to whole pages, as some pthread implementations require. With 4096-byte pages,
      // 70000 becomes 18 pages, 73728 bytes.
      if (page > 0) size = (size + page - 1) / page * page;
      (void)pthread_attr_setstacksize(&attr, size);
    }
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &ThreadEntry, record);
    pthread_attr_destroy(&attr);
  }
  // No thread took over the record, so it is freed here. errno is set after the clean-up calls,
  // which might change it.
  if (rc != 0) {
    delete record;
    UnregisterHandle(handle);
    errno = rc;
    return 0;
  }
  // Waits for the new thread to report its id. The local reference keeps the object valid even if
  // the thread has already finished.
  if (thread_id) *thread_id = static_cast<unsigned>(object->Tid());
  return reinterpret_cast<uintptr_t>(handle);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == kCurrentThreadPseudoHandle) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = LookupObjectAs<ThreadObject>(thread, ObjectKind::kThread);
  if (!object) return FALSE;
  *exit_code = object->ExitCode();
  return TRUE;
}

// Linux cannot end another thread without leaving its locks and memory in an
// undefined state.
BOOL TerminateThread(HANDLE thread, DWORD) {
  if (thread != kCurrentThreadPseudoHandle && !LookupObjectAs<ThreadObject>(thread, ObjectKind::kThread))
    return FALSE;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (!IsValidPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == kCurrentThreadPseudoHandle) {
    // A thread with an object stores its priority there, so that a query through its handle from
    // another thread sees the same value.
    if (t_self) {
      t_self->SetPriority(priority);
    } else {
      t_priority = priority;
      ApplyPriority(CurrentTid(), priority);
    }
    return TRUE;
  }
  auto object = LookupObjectAs<ThreadObject>(thread, ObjectKind::kThread);
  if (!object) return FALSE;
  object->SetPriority(priority);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  if (thread == kCurrentThreadPseudoHandle) return t_self ? t_self->Priority() : t_priority;
  auto object = LookupObjectAs<ThreadObject>(thread, ObjectKind::kThread);
  if (!object) return THREAD_PRIORITY_ERROR_RETURN;
  return object->Priority();
}

DWORD GetThreadId(HANDLE thread) {
  if (thread == kCurrentThreadPseudoHandle) return static_cast<DWORD>(CurrentTid());
  auto object = LookupObjectAs<ThreadObject>(thread, ObjectKind::kThread);
  if (!object) return 0;
  return static_cast<DWORD>(object->Tid());
}

DWORD TlsAlloc() {
  std::lock_guard lock(g_tls_mutex);
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
  }
  // The key serves both as the slot number and as the index into the fixed tables, so one beyond
  // them has to be given back.
  if (key >= kMaxKeys) {
    (void)pthread_key_delete(key);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
  }
  g_slot_cleanup[key].store(0, std::memory_order_release);
  g_slot_allocated[key].store(true, std::memory_order_release);
  return static_cast<DWORD>(key);
}

BOOL TlsFree(DWORD slot) {
  {
    // The lock is released before TlsSetCleanup, which takes the same non-recursive mutex and
    // would otherwise deadlock.
    std::lock_guard lock(g_tls_mutex);
    if (!IsAllocatedSlot(slot)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  (void)TlsSetCleanup(slot, nullptr);
  std::lock_guard lock(g_tls_mutex);
  g_slot_allocated[slot].store(false, std::memory_order_release);
  (void)pthread_key_delete(static_cast<pthread_key_t>(slot));
  return TRUE;
}

void* TlsGetValue(DWORD slot) {
  if (!IsAllocatedSlot(slot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Null is also a legitimate stored value; the cleared last error lets the caller tell it from a
  // bad slot.
  SetLastError(ERROR_SUCCESS);
  return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

BOOL TlsSetValue(DWORD slot, void* value) {
  if (!IsAllocatedSlot(slot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pthread_setspecific(static_cast<pthread_key_t>(slot), value) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Mirrors the value into the watcher, whose destructor receives it at thread end. Storing null
  // disarms the cleanup, since pthreads skip destructors for null values.
  const int entry = g_slot_cleanup[slot].load(std::memory_order_acquire);
  if (entry != 0 && pthread_setspecific(g_cleanups[entry - 1].watcher, value) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL OpenThreadToken(HANDLE, DWORD, BOOL, HANDLE*) {
  // Windows gives this error for a thread that is not impersonating, which is the state of all
  // threads here.
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

BOOL ImpersonateLoggedOnUser(HANDLE) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// Succeeds because there is never an impersonation to undo.
BOOL RevertToSelf() { return TRUE; }

// An NT-family version value (6.2, build 9200): the top bit is clear.
DWORD GetVersion() { return 0x23F00206u; }

}  // namespace sync_impl
}  // namespace platform

// ---------------------------------------------------------------------------
// Not replaceable

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  // Windows lets the owning thread enter a critical section again, so the mutex must be recursive;
  // a plain one would deadlock. Each successful enter needs its own leave.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(&cs->mutex); }
void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(&cs->mutex); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}
void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&cs->mutex); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(platform::CurrentTid()); }

HANDLE GetCurrentThread() { return platform::kCurrentThreadPseudoHandle; }

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    // pause returns after a handled signal, so the loop is what makes the wait endless.
    for (;;) pause();
  }
  // The cast widens before multiplying: 5000 ms is 5000000000 ns, too large for 32 bits. If the
  // clock reads 2700000000 ns, a sleep of 1500 ms gives 4200000000, split into 4 s and 200000000
  // ns.
  const int64_t deadline = platform::MonotonicNs() + static_cast<int64_t>(milliseconds) * 1000000;
  timespec until{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
  // The deadline is absolute, so resuming after a signal neither lengthens nor shortens the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
