// Threads that run under the impersonation token of the thread that made them.
#pragma once

#include <cstdint>

#include "core/common/sync.h"

namespace Common {

// Priorities of the accessors.
inline constexpr int kPriorityIdle = 0;
inline constexpr int kPriorityBelowNormal = 1;
inline constexpr int kPriorityNormal = 2;
inline constexpr int kPriorityAboveNormal = 3;

// Exit code of a thread that runs or never ran its function.
inline constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;

// A running thread, as its starter sees it.
class ThreadAccessor {
 public:
  virtual ~ThreadAccessor() = default;
  virtual bool Wait(uint32_t ms) = 0;  // false only on time-out
  virtual void Join() = 0;
  virtual void Terminate() = 0;
  virtual uint64_t Id() const = 0;
  virtual void SetPriority(int priority) = 0;
  virtual int GetPriority() const = 0;
  virtual uint32_t ExitCode() const = 0;
};

class Thread : public ThreadAccessor, NonCopyable {
 public:
  using Function = uint32_t (*)(void* argument);

  // Starts function(argument) on a new thread under this thread's impersonation
  // token. Throws a Common::Error of code 7 when the thread cannot be made.
  Thread(Function function, void* argument);
  // Neither waits for nor stops the thread.
  ~Thread() override;

  bool Wait(uint32_t ms) override;
  void Join() override;
  // Threads cannot be killed here: the thread runs on and keeps its record.
  void Terminate() override;
  uint64_t Id() const override;
  void SetPriority(int priority) override;
  int GetPriority() const override;
  uint32_t ExitCode() const override;

  // The system priority of an accessor priority, and back.
  static int ToSystemPriority(int priority);
  static int FromSystemPriority(int system_priority);

  struct Record;

 private:
  Record* record_;
};

namespace thread_detail {
// Traces the exception being handled at level 4 (call inside a catch block).
// An exception that escapes a thread's function ends up here, not in terminate.
void TraceEscapedException() noexcept;
}  // namespace thread_detail

}  // namespace Common
