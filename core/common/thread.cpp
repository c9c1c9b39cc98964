#include "core/common/thread.h"

#include <cerrno>
#include <exception>
#include <string>

#include "core/common/error.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/common/trace.h"
#include "platform/win/errors.h"

namespace Common {

// Shared by the Thread object and the running thread; freed by the last one.
struct Thread::Record {
  Thread::Function function;
  void* argument;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE token = nullptr;
  uint64_t id = 0;
  std::atomic<int32_t> refs{2};
  std::atomic<uint32_t> exit_code{kNoExitCode};
};

namespace {

constexpr DWORD kTokenAccess = TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE;

bool IsNtFamily() { return (::GetVersion() & 0x80000000u) == 0; }

void ReleaseRecord(Thread::Record* record) {
  if (record->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The token stays open until here: the creator impersonates it again after
  // the thread has started, and the thread may be done long before that.
  if (record->token) ::CloseHandle(record->token);
  if (record->handle && record->handle != INVALID_HANDLE_VALUE) ::CloseHandle(record->handle);
  delete record;
}

unsigned ThreadEntry(void* argument) {
  auto* record = static_cast<Thread::Record*>(argument);
  uint32_t exit_code = kNoExitCode;
  if (!record->token || ::ImpersonateLoggedOnUser(record->token)) {
    try {
      exit_code = record->function(record->argument);
      record->exit_code.store(exit_code, std::memory_order_release);
    } catch (...) {
      thread_detail::TraceEscapedException();
    }
    if (record->token) ::RevertToSelf();
  }
  ReleaseRecord(record);
  return exit_code;
}

}  // namespace

namespace thread_detail {

void TraceEscapedException() noexcept {
  try {
    try {
      throw;
    } catch (const Error& error) {
      TraceError(kTraceError, error);
    } catch (const std::exception& exception) {
      TraceMessage(kTraceError, 0, kErrorThreadCreate,
                   u"Unhandled exception in a thread: " + Utf8ToWideString(exception.what()));
    } catch (...) {
      TraceMessage(kTraceError, 0, kErrorThreadCreate, u"Unhandled exception in a thread.");
    }
  } catch (...) {
    // Nothing is left to report with.
  }
}

}  // namespace thread_detail

Thread::Thread(Function function, void* argument) : record_(new Record{function, argument}) {
  HANDLE token = nullptr;
  if (IsNtFamily()) {
    HANDLE opened = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), kTokenAccess, TRUE, &opened)) {
      token = opened;
    } else {
      DWORD error = ::GetLastError();
      if (error != ERROR_NO_TOKEN) {
        delete record_;
        throw MakeError(LOCATION_HERE, kErrorThreadCreate).AddWindowsError(static_cast<int32_t>(error));
      }
    }
  }
  // The thread is made under the process's identity; it takes the token itself.
  if (token && !::RevertToSelf()) {
    ::CloseHandle(token);
    delete record_;
    throw MakeError(LOCATION_HERE, kErrorThreadCreate);
  }
  record_->token = token;

  unsigned thread_id = 0;
  uintptr_t handle = ::_beginthreadex(nullptr, 0, &ThreadEntry, record_, 0, &thread_id);
  bool started = handle != 0 && reinterpret_cast<HANDLE>(handle) != INVALID_HANDLE_VALUE;
  int errno_value = errno;
  DWORD error = ::GetLastError();
  if (started) {
    record_->handle = reinterpret_cast<HANDLE>(handle);
    record_->id = thread_id;
  }
  // Back to the caller's identity, also when no thread came of it.
  if (token) ::ImpersonateLoggedOnUser(token);
  if (started) return;

  ReleaseRecord(record_);  // the share of the thread that never ran
  ReleaseRecord(record_);  // closes the token
  if (handle == 0) throw MakeErrnoError(LOCATION_HERE, kErrorThreadCreate, errno_value);
  throw MakeError(LOCATION_HERE, kErrorThreadCreate).AddWindowsError(static_cast<int32_t>(error));
}

Thread::~Thread() { ReleaseRecord(record_); }

bool Thread::Wait(uint32_t ms) { return ::WaitForSingleObject(record_->handle, ms) != WAIT_TIMEOUT; }

void Thread::Join() { ::WaitForSingleObject(record_->handle, INFINITE); }

void Thread::Terminate() {
  // Linux cannot kill a single thread (the layer answers ERROR_NOT_SUPPORTED).
  // The record keeps the running thread's reference either way, so nothing is
  // freed under a thread that still runs.
  ::TerminateThread(record_->handle, kNoExitCode);
}

uint64_t Thread::Id() const { return record_->id; }

void Thread::SetPriority(int priority) {
  ::SetThreadPriority(record_->handle, ToSystemPriority(priority));
}

int Thread::GetPriority() const {
  return FromSystemPriority(::GetThreadPriority(record_->handle));
}

uint32_t Thread::ExitCode() const { return record_->exit_code.load(std::memory_order_acquire); }

int Thread::ToSystemPriority(int priority) {
  switch (priority) {
    case kPriorityIdle:
      return THREAD_PRIORITY_IDLE;
    case kPriorityBelowNormal:
      return THREAD_PRIORITY_BELOW_NORMAL;
    case kPriorityAboveNormal:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    default:
      return THREAD_PRIORITY_NORMAL;
  }
}

int Thread::FromSystemPriority(int system_priority) {
  if (system_priority <= -15) return kPriorityIdle;
  if (system_priority < 0) return kPriorityBelowNormal;
  if (system_priority == 0) return kPriorityNormal;
  return kPriorityAboveNormal;
}

}  // namespace Common
