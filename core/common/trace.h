// Tracing: a process-wide dispatcher hands each message to the registered
// sinks; a global threshold filters messages by level.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Common {

inline constexpr int kTraceDebug = 1;
inline constexpr int kTraceInfo = 2;
inline constexpr int kTraceWarning = 3;
inline constexpr int kTraceError = 4;

// The sink interface.
class TraceLogic : NonCopyable {
 public:
  TraceLogic() = default;
  virtual ~TraceLogic() = default;

  // context is the caller's opaque pointer (null from the plain functions).
  virtual void Message(void* context, int level, int module, int code, const char16_t* text) = 0;
  virtual void Reserved1() {}
  virtual void MessageEx(void* context, int level, int module, int code, const char16_t* text,
                         uint64_t value1, uint64_t value2) = 0;
  virtual void Reserved2() {}
  virtual void Error(void* context, int level, const Common::Error& error) = 0;
  virtual void Reserved3() {}
  // True would mean: receives every message regardless of the threshold.
  virtual bool AcceptsAllLevels() { return false; }
};

using TraceMessageCallback = void (*)(void* context, int level, int module, int code,
                                      const char16_t* text);
using TraceMessageExCallback = void (*)(void* context, int level, int module, int code,
                                        const char16_t* text, uint64_t value1, uint64_t value2);
using TraceErrorCallback = void (*)(void* context, int level, const Error& error);

// A sink made of registered plain functions; it applies the threshold.
class StubLogic {
 public:
  StubLogic(TraceMessageCallback message, TraceMessageExCallback message_ex,
            TraceErrorCallback error);
  StubLogic(const StubLogic&) = delete;
  StubLogic& operator=(const StubLogic&) = delete;
  virtual ~StubLogic() = default;

  virtual void Message(void* context, int level, int module, int code, const char16_t* text);
  virtual void MessageEx(void* context, int level, int module, int code, const char16_t* text,
                         uint64_t value1, uint64_t value2);
  // Without an error callback the head record goes out as a message.
  virtual void Error(void* context, int level, const Common::Error& error);

  void Set(TraceMessageCallback message, TraceMessageExCallback message_ex,
           TraceErrorCallback error);

 private:
  TraceMessageCallback message_;
  TraceMessageExCallback message_ex_;
  TraceErrorCallback error_;
};

// The dispatcher: one StubLogic per message callback, called in key order.
// It does no locking of its own; the global functions below guard it.
class CompositeTraceLogic : public TraceLogic {
 public:
  void Message(void* context, int level, int module, int code, const char16_t* text) override;
  void MessageEx(void* context, int level, int module, int code, const char16_t* text,
                 uint64_t value1, uint64_t value2) override;
  void Error(void* context, int level, const Common::Error& error) override;

  // Creates the entry of message or replaces its functions.
  void Register(TraceMessageCallback message, TraceMessageExCallback message_ex,
                TraceErrorCallback error);
  void Unregister(TraceMessageCallback message);
  bool Empty() const { return stubs_.empty(); }

 private:
  std::map<TraceMessageCallback, std::unique_ptr<StubLogic>> stubs_;
};

void TraceMessage(int level, int module, int code, const char16_t* text);
void TraceMessage(int level, int module, int code, const std::u16string& text);
void TraceMessageWithContext(void* context, int level, int module, int code, const char16_t* text);
// The text is widened byte for byte (no code page).
void TraceMessageA(int level, int module, int code, const char* text);
void TraceError(int level, const Error& error);

// A message passes when its level is at least the threshold (initially 2).
void SetTraceThreshold(int level);
int GetTraceThreshold();

// Does nothing when message is null. The dispatcher is created by the first
// registration and destroyed when its last entry is unregistered.
// Registration waits for dispatches in progress on other threads, so once
// UnregisterTraceCallbacks returns the callbacks are never called again.
// Neither may be called from inside a callback.
void RegisterTraceCallbacks(TraceMessageCallback message, TraceMessageExCallback message_ex,
                            TraceErrorCallback error);
void UnregisterTraceCallbacks(TraceMessageCallback message);

}  // namespace Common
