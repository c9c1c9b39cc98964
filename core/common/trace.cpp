/*
 * Trace calls from any thread go through one process-wide CompositeTraceLogic, which passes each
 * to the registered callbacks under a shared lock. The public functions wrap their arguments in a
 * lambda for Dispatch, the composite walks its stubs, and each StubLogic compares the level with
 * the global threshold before it calls out. Registering and unregistering take the same lock
 * exclusively, so the stub map does not change while another thread walks it. The dispatcher
 * exists only while at least one callback is registered, so a null pointer means nobody listens.
 */
#include "core/common/trace.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/common/text.h"

namespace Common {

namespace {

constinit std::atomic<int> g_threshold{kTraceInfo};

// The dispatcher pointer is read without the lock only as a cheap "is anyone
// listening" test; every use of the object happens under the lock.
constinit std::atomic<CompositeTraceLogic*> g_dispatcher{nullptr};

// Never destroyed: threads may still trace while (or after) static objects
// are torn down at process exit.
std::shared_mutex& DispatcherLock() {
  // Initialisation of a local static is thread-safe, so racing first callers get the same mutex,
  // and static objects that trace from their constructors find it ready.
  static std::shared_mutex* lock = new std::shared_mutex;
  return *lock;
}

// Set while this thread dispatches, so a sink that traces again does not
// take the shared lock a second time.
thread_local bool t_dispatching = false;

// Runs fn(dispatcher) with the dispatcher held alive by the shared lock.
template <class Fn>
void Dispatch(Fn&& fn) {
  if (!g_dispatcher.load(std::memory_order_acquire)) return;
  // The outer Dispatch on this thread already holds the shared lock. Locking a std::shared_mutex
  // twice on one thread is undefined and can hang when a writer waits in between.
  if (t_dispatching) {
    if (CompositeTraceLogic* d = g_dispatcher.load(std::memory_order_acquire)) fn(*d);
    return;
  }
  std::shared_lock lock(DispatcherLock());
  // Read again: the last entry may have been unregistered and the dispatcher deleted between the
  // test above and the lock.
  CompositeTraceLogic* d = g_dispatcher.load(std::memory_order_acquire);
  if (!d) return;
  t_dispatching = true;
  try {
    fn(*d);
  } catch (...) {
    // A flag left set would make later traces of this thread use the dispatcher without the lock.
    t_dispatching = false;
    throw;
  }
  t_dispatching = false;
}

bool BelowThreshold(int level) { return level < g_threshold.load(std::memory_order_relaxed); }

}  // namespace

StubLogic::StubLogic(TraceMessageCallback message, TraceMessageExCallback message_ex,
                     TraceErrorCallback error)
    : message_(message), message_ex_(message_ex), error_(error) {}

void StubLogic::Set(TraceMessageCallback message, TraceMessageExCallback message_ex,
                    TraceErrorCallback error) {
  message_ = message;
  message_ex_ = message_ex;
  error_ = error;
}

void StubLogic::Message(void* context, int level, int module, int code, const char16_t* text) {
  if (BelowThreshold(level)) return;
  message_(context, level, module, code, text);
}

void StubLogic::MessageEx(void* context, int level, int module, int code, const char16_t* text,
                          uint64_t value1, uint64_t value2) {
  if (BelowThreshold(level)) return;
  // Without an extended callback the text still goes out through the plain one, and value1 and
  // value2 are dropped.
  if (message_ex_) {
    message_ex_(context, level, module, code, text, value1, value2);
  } else {
    Message(context, level, module, code, text);
  }
}

void StubLogic::Error(void* context, int level, const Common::Error& error) {
  if (BelowThreshold(level)) return;
  if (error_) {
    error_(context, level, error);
    return;
  }
  // The halves of the code become module and number: 0x80070005 goes out as module 0x8007 and code
  // 5. The text is a local, so its pointer is good only during the callback.
  const auto code = static_cast<uint32_t>(error.Code());
  const std::u16string text = error.Message();
  Message(context, level, static_cast<int>(code >> 16), static_cast<int>(code & 0xFFFF),
          text.c_str());
}

void CompositeTraceLogic::Message(void* context, int level, int module, int code,
                                  const char16_t* text) {
  for (auto& [key, stub] : stubs_) stub->Message(context, level, module, code, text);
}

void CompositeTraceLogic::MessageEx(void* context, int level, int module, int code,
                                    const char16_t* text, uint64_t value1, uint64_t value2) {
  for (auto& [key, stub] : stubs_) stub->MessageEx(context, level, module, code, text, value1, value2);
}

void CompositeTraceLogic::Error(void* context, int level, const Common::Error& error) {
  for (auto& [key, stub] : stubs_) stub->Error(context, level, error);
}

void CompositeTraceLogic::Register(TraceMessageCallback message, TraceMessageExCallback message_ex,
                                   TraceErrorCallback error) {
  // The message callback is the key, so registering it again swaps the other two functions in
  // place, and a single Unregister still removes it.
  auto found = stubs_.find(message);
  if (found != stubs_.end()) {
    found->second->Set(message, message_ex, error);
  } else {
    stubs_.emplace(message, std::make_unique<StubLogic>(message, message_ex, error));
  }
}

void CompositeTraceLogic::Unregister(TraceMessageCallback message) { stubs_.erase(message); }

void TraceMessage(int level, int module, int code, const char16_t* text) {
  TraceMessageWithContext(nullptr, level, module, code, text);
}

void TraceMessage(int level, int module, int code, const std::u16string& text) {
  TraceMessageWithContext(nullptr, level, module, code, text.c_str());
}

void TraceMessageWithContext(void* context, int level, int module, int code, const char16_t* text) {
  Dispatch([&](CompositeTraceLogic& d) { d.Message(context, level, module, code, text); });
}

void TraceMessageA(int level, int module, int code, const char* text) {
  // Nobody listens: spare the copy.
  if (!g_dispatcher.load(std::memory_order_acquire)) return;
  // A null text stays null and still reaches the sinks. The copy lives until the dispatch below
  // has returned.
  std::unique_ptr<char16_t[]> wide(text ? WidenBytes(text, std::strlen(text)) : nullptr);
  TraceMessageWithContext(nullptr, level, module, code, wide.get());
}

void TraceError(int level, const Error& error) {
  Dispatch([&](CompositeTraceLogic& d) { d.Error(nullptr, level, error); });
}

void SetTraceThreshold(int level) { g_threshold.store(level, std::memory_order_relaxed); }

int GetTraceThreshold() { return g_threshold.load(std::memory_order_relaxed); }

void RegisterTraceCallbacks(TraceMessageCallback message, TraceMessageExCallback message_ex,
                            TraceErrorCallback error) {
  if (!message) return;
  std::unique_lock lock(DispatcherLock());
  CompositeTraceLogic* d = g_dispatcher.load(std::memory_order_relaxed);
  // Owns a new dispatcher until its first entry is in: should Register throw, it is freed and
  // g_dispatcher stays null.
  std::unique_ptr<CompositeTraceLogic> created;
  if (!d) {
    created = std::make_unique<CompositeTraceLogic>();
    d = created.get();
  }
  d->Register(message, message_ex, error);
  if (created) g_dispatcher.store(created.release(), std::memory_order_release);
}

void UnregisterTraceCallbacks(TraceMessageCallback message) {
  std::unique_lock lock(DispatcherLock());
  CompositeTraceLogic* d = g_dispatcher.load(std::memory_order_relaxed);
  if (!d) return;
  d->Unregister(message);
  if (d->Empty()) {
    // The exclusive lock keeps other threads out of the locked part of Dispatch, so none still
    // holds d when it is deleted.
    g_dispatcher.store(nullptr, std::memory_order_release);
    delete d;
  }
}

}  // namespace Common
