#include "core/common/thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/common/error.h"

namespace Common {
namespace pool_detail {

struct PoolWorker;

// Shared by the pool object and every busy worker.
struct PoolState {
  CriticalSection lock;
  PoolWorker* idle[ThreadPoolImpl::kMaxIdle] = {};
  int idle_count = 0;
  int busy_count = 0;
  bool destroyed = false;  // the pool object is gone: returning workers stop
  std::atomic<int> stopped{0};
};

struct PoolWorker {
  std::shared_ptr<PoolState> pool;  // held while busy
  uint32_t (*function)(void*) = nullptr;
  void* argument = nullptr;
  std::unique_ptr<Thread> thread;
  Event done{true, true};     // set while idle
  Event start{false, false};  // one piece of work, or stop
  std::atomic<int32_t> refs{0};  // the work's and the accessor's
  int priority = kPriorityNormal;
  std::atomic<uint32_t> exit_code{kNoExitCode};
  std::atomic<bool> stop{false};
};

}  // namespace pool_detail

namespace {

using pool_detail::PoolState;
using pool_detail::PoolWorker;

constinit std::atomic<bool> g_default_pool_destroyed{false};

// Stops an idle worker that is on no stack and frees it.
void StopWorker(PoolWorker* worker, PoolState& pool) {
  worker->stop.store(true);
  worker->start.Set();
  worker->thread->Join();
  delete worker;
  pool.stopped.fetch_add(1);
}

// Takes a worker out of the busy state. Returns true when the worker itself
// is the caller and must end its loop and free itself (the pool is gone).
bool ReturnWorker(PoolWorker* worker, bool on_worker_thread) {
  // Given up before the worker becomes visible on the stack: the next starter
  // stores its own reference there.
  std::shared_ptr<PoolState> pool = std::move(worker->pool);
  PoolWorker* evicted = nullptr;
  bool stop_this = false;
  {
    CriticalSectionGuard guard(pool->lock);
    --pool->busy_count;
    if (pool->destroyed) {
      stop_this = true;
    } else if (pool->idle_count < ThreadPoolImpl::kMaxIdle) {
      pool->idle[pool->idle_count++] = worker;
    } else {
      evicted = pool->idle[ThreadPoolImpl::kMaxIdle - 1];
      pool->idle[ThreadPoolImpl::kMaxIdle - 1] = worker;
    }
  }
  if (evicted) StopWorker(evicted, *pool);
  if (!stop_this) return false;
  if (on_worker_thread) return true;
  StopWorker(worker, *pool);
  return false;
}

uint32_t WorkerLoop(void* argument) {
  auto* worker = static_cast<PoolWorker*>(argument);
  for (;;) {
    worker->start.Wait();
    if (worker->stop.load()) break;
    int priority = worker->priority;
    if (priority != kPriorityNormal) worker->thread->SetPriority(priority);
    uint32_t result = kNoExitCode;
    try {
      result = worker->function(worker->argument);
    } catch (...) {
      // The worker goes on serving; the work's exit code stays unset.
      thread_detail::TraceEscapedException();
    }
    worker->exit_code.store(result);
    if (priority != kPriorityNormal) worker->thread->SetPriority(kPriorityNormal);
    if (worker->refs.fetch_sub(1) == 1 && ReturnWorker(worker, true)) {
      // Neither an accessor nor a stack knows the worker any more.
      delete worker;
      return 0;
    }
    worker->done.Set();
  }
  worker->done.Set();
  return 0;
}

PoolWorker* NewWorker() {
  std::unique_ptr<PoolWorker> worker;
  try {
    worker.reset(new (std::nothrow) PoolWorker);
  } catch (const Error& error) {
    Error failure = MakeError(LOCATION_HERE, kErrorThreadCreate);
    failure.SetReason(error);
    throw failure;
  }
  if (!worker) throw MakeError(LOCATION_HERE, kErrorThreadCreate);
  worker->thread = std::make_unique<Thread>(&WorkerLoop, worker.get());
  return worker.release();
}

class ThreadAccessorImpl final : public ThreadAccessor {
 public:
  explicit ThreadAccessorImpl(int priority) : priority_(priority) {}
  ~ThreadAccessorImpl() override {
    if (worker_ && worker_->refs.fetch_sub(1) == 1) ReturnWorker(worker_, false);
  }
  ThreadAccessorImpl(const ThreadAccessorImpl&) = delete;
  ThreadAccessorImpl& operator=(const ThreadAccessorImpl&) = delete;

  void Attach(PoolWorker* worker) { worker_ = worker; }

  bool Wait(uint32_t ms) override { return worker_->done.WaitFor(ms); }
  void Join() override { worker_->done.Wait(); }
  void Terminate() override {}
  uint64_t Id() const override { return worker_->thread->Id(); }
  void SetPriority(int) override {}
  int GetPriority() const override { return priority_; }
  uint32_t ExitCode() const override { return worker_->exit_code.load(); }

 private:
  PoolWorker* worker_ = nullptr;
  int priority_;
};

}  // namespace

std::unique_ptr<ThreadAccessor> ThreadPool::CreateThread(uint32_t (*function)(void*),
                                                         void* argument, int priority) {
  return DefaultThreadPool::Instance().Start(function, argument, priority);
}

ThreadPoolImpl::ThreadPoolImpl() : state_(std::make_shared<PoolState>()) {}

ThreadPoolImpl::~ThreadPoolImpl() {
  PoolWorker* taken[kMaxIdle];
  int count = 0;
  {
    CriticalSectionGuard guard(state_->lock);
    state_->destroyed = true;
    for (; count < state_->idle_count; ++count) taken[count] = state_->idle[count];
    state_->idle_count = 0;
  }
  for (int i = 0; i < count; ++i) StopWorker(taken[i], *state_);
}

std::unique_ptr<ThreadAccessor> ThreadPoolImpl::Start(uint32_t (*function)(void*), void* argument,
                                                      int priority) {
  // Made first, so nothing can fail once the work has started.
  auto accessor = std::make_unique<ThreadAccessorImpl>(priority);
  PoolWorker* worker = nullptr;
  {
    CriticalSectionGuard guard(state_->lock);
    ++state_->busy_count;
    if (state_->idle_count != 0) worker = state_->idle[--state_->idle_count];
  }
  if (!worker) {
    try {
      worker = NewWorker();
    } catch (...) {
      CriticalSectionGuard guard(state_->lock);
      --state_->busy_count;
      throw;
    }
  }
  worker->done.Wait();
  worker->pool = state_;
  worker->exit_code.store(kNoExitCode);
  worker->refs.store(2);
  worker->function = function;
  worker->argument = argument;
  worker->priority = priority;
  worker->done.Reset();
  worker->start.Set();
  accessor->Attach(worker);
  return accessor;
}

int ThreadPoolImpl::IdleCount() const {
  CriticalSectionGuard guard(state_->lock);
  return state_->idle_count;
}

int ThreadPoolImpl::BusyCount() const {
  CriticalSectionGuard guard(state_->lock);
  return state_->busy_count;
}

int ThreadPoolImpl::StoppedCount() const { return state_->stopped.load(); }

DefaultThreadPool& DefaultThreadPool::Instance() {
  if (g_default_pool_destroyed.load()) std::abort();
  static DefaultThreadPool pool;
  return pool;
}

DefaultThreadPool::~DefaultThreadPool() { g_default_pool_destroyed.store(true); }

}  // namespace Common
