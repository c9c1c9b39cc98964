// The process-wide pool of worker threads. A worker runs one function at a
// time; when the work is done and its accessor released it waits on the idle
// stack (at most 16 kept) for the next one.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/thread.h"

namespace Common {

namespace pool_detail {
struct PoolState;
}

class ThreadPool {
 public:
  virtual ~ThreadPool() = default;

  // Runs function(argument) on a worker of the default pool at the given
  // priority (0 to 3; 2 leaves the worker's priority alone). Throws a
  // Common::Error of code 7 when no worker can be obtained.
  static std::unique_ptr<ThreadAccessor> CreateThread(uint32_t (*function)(void*), void* argument,
                                                      int priority);
};

class ThreadPoolImpl : public ThreadPool {
 public:
  static constexpr int kMaxIdle = 16;

  ThreadPoolImpl();
  // Stops the idle workers; busy ones keep the pool state alive and are
  // stopped when they come back.
  ~ThreadPoolImpl() override;
  ThreadPoolImpl(const ThreadPoolImpl&) = delete;
  ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;

  std::unique_ptr<ThreadAccessor> Start(uint32_t (*function)(void*), void* argument, int priority);

  // Observers for tests.
  int IdleCount() const;
  int BusyCount() const;
  int StoppedCount() const;  // workers stopped and joined so far

 private:
  std::shared_ptr<pool_detail::PoolState> state_;
};

class DefaultThreadPool : public ThreadPoolImpl {
 public:
  // Made on first use; asking for it after its destruction ends the process.
  static DefaultThreadPool& Instance();
  ~DefaultThreadPool() override;

 private:
  DefaultThreadPool() = default;
};

}  // namespace Common
