// Internals of the logger shared with the failure reporter, the log writer
// thread and the log file: the log context with its two buffers, the logger
// lock, and the line writer used for stack traces.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "rux_io/log.h"

inline constexpr uint32_t kRuxiLogBufSize = 0x100000;   // 1 MiB per buffer
inline constexpr uint32_t kRuxiLogHandOver = 0xF0000;   // hand a buffer to the writer at 960 KiB

struct ruxi_log_buf {
  char text[kRuxiLogBufSize];
  uint32_t len;   // bytes held
  int32_t full;   // 0: being filled or free; else the length handed to the writer
};

struct ruxi_log_ctx;

// What the log file does with the buffers; run on the writer thread (and,
// for write, by the crash reporter). Null entries are skipped.
struct ruxi_log_ops {
  // Writes one full buffer (its full mark is the length).
  void (*write)(ruxi_log_ctx* ctx, ruxi_log_buf* buf);
  // Rotates and reopens when asked (rotate_requested) or when the size
  // limit is reached.
  void (*maybe_rotate)(ruxi_log_ctx* ctx);
  void (*close)(ruxi_log_ctx* ctx);
  // Removes the lock file once the writer has ended.
  void (*unlock)(ruxi_log_ctx* ctx);
};

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores the rotation request");

struct ruxi_log_ctx {
  const ruxi_log_ops* ops;
  void* file;                 // owned by the log file
  pthread_t writer;
  pthread_cond_t cond;        // the log condition, used with the logger lock
  pthread_mutex_t write_lock; // serialises buffer writes (writer vs crash reporter)
  // Set by the rotation signal handler, read by the writer thread.
  std::atomic<int> rotate_requested;
  int stopping;
  int fill;                   // the buffer the logger appends to
  int write_idx;              // the buffer written last (-1 at start)
  ruxi_log_buf buf[2];
};

// The logger lock. Lock order: a context's write lock, then this lock.
void ruxi_log_lock();
void ruxi_log_unlock();
// Tries for at most timeout_ms; true when taken. For the crash paths.
bool ruxi_log_lock_bounded(int timeout_ms);
// True when the calling thread holds the logger lock.
bool ruxi_log_lock_held();
// A deadline ms from now for ruxi_log_cond_timedwait (monotonic clock).
struct timespec ruxi_log_deadline_in(int ms);
// Waits on ctx's log condition with the logger lock held, until deadline
// (from ruxi_log_deadline_in); the pthread_cond_timedwait result.
int ruxi_log_cond_timedwait(ruxi_log_ctx* ctx, const struct timespec* deadline);

// The open log context or null.
ruxi_log_ctx* ruxi_log_ctx_get();
// Publishes ctx as the log file and starts its writer thread; 0 or -1. A log
// file or client handler already in place is an invariant failure.
int ruxi_log_attach(ruxi_log_ctx* ctx);
// The writer thread's function (started by ruxi_log_attach).
void* ruxi_log_worker(void* ctx);
// True on the log writer thread; the worker marks its thread.
bool ruxi_log_on_writer_thread();
void ruxi_log_mark_writer_thread();
// The calling thread reports a failure from now on: its waits for the
// logger are bounded, and when it holds the logger lock already (or cannot
// get it) its lines go straight to standard error.
void ruxi_log_set_reporting();

// Line writer of stack traces and register dumps: appends the piece to the
// current buffer (standard error with no log file open) with no time stamp,
// indentation, level or line end.
void ruxi_log_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ruxi_log_vraw(const char* fmt, va_list ap);
// Around raw pieces: takes the logger lock as a message does (false: the
// pieces go to standard error), then finishes the line and releases it.
bool ruxi_log_begin_raw();
void ruxi_log_end_raw(bool locked);

// Stops the log writer like rux_log_terminate (the client handler is
// dropped too); wait_ms < 0 waits for the writer without limit, else at
// most wait_ms.
void ruxi_log_stop(int wait_ms);

// The crash-in-progress flag: while set, ordinary logging is discarded.
bool ruxi_crash_in_progress();
// Sets the flag; true for the caller that set it first.
bool ruxi_crash_begin();

// Writes a message (the level check done by the caller).
void ruxi_log_vwrite(unsigned flags, const char* prefix, const char* fmt, va_list ap);
void ruxi_log_write(unsigned flags, const char* prefix, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
