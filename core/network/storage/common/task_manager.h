// The scheduler of the storage client's small tasks: immediate tasks run as
// soon as a worker is free, delayed ones after their delay unless cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace Network::Storage {

// A task takes no arguments; an empty function is never run as work.
using Task = std::function<void()>;
using TaskIdSet = std::set<uint64_t>;

class TaskManager : public std::enable_shared_from_this<TaskManager> {
 public:
  TaskManager() = default;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // A delay of 0 or less posts the task and answers 0; otherwise the new
  // delayed task's identifier (never 0). An empty task does nothing (0).
  // When ids is given it loses the identifiers of tasks no longer scheduled
  // and gains the new one.
  virtual uint64_t Schedule(Task task, int64_t delay_ms, TaskIdSet* ids) = 0;
  // Runs the task as soon as a worker is free (in posting order).
  virtual void Post(Task task) = 0;
  // Removes the still-scheduled tasks of ids; answers how many. ids stays as
  // it is; a task already started is not waited for.
  virtual size_t Cancel(const TaskIdSet& ids) = 0;
  // Starts workers until there are count; never stops any.
  virtual void SetThreadCount(size_t count) = 0;
  // Delayed tasks scheduled until now become due at once; tasks scheduled
  // later keep their delay, so a task that schedules itself again does not
  // spin.
  virtual void RequestStop() = 0;
  virtual ~TaskManager() = default;

  // Runs a task, writing anything it throws as a developer line; nothing
  // passes out.
  static void SafeExecute(const Task& task) noexcept;
};

// A manager with 4 workers and its timer thread. When the last reference goes
// the manager stops: queued immediate tasks still run, delayed ones not yet
// due are dropped, and the threads end before it is destroyed.
std::shared_ptr<TaskManager> MakeTaskManager();

// Runs a copy of the task once on a thread of the pool that nobody joins.
// Throws the pool's error when no thread can be had.
void RunOnDetachedThread(const Task& task);

}  // namespace Network::Storage
