// The logger: assembles lines under the logger lock into the log buffers,
// or hands them to the client handler, or writes them to standard error.
//
// Failure paths: a thread that already holds the logger lock (an invariant
// failure raised inside the logger) writes straight to standard error; a
// thread that is reporting a failure never waits without limit for the lock
// or for a free buffer.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "clock_internal.h"
#include "log_internal.h"
#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/timer.h"
#include "stack_trace.h"
#include "thread.h"

extern "C" {
RUX_API rux_trace_entry* trace_list = nullptr;
}

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local bool t_holds_lock = false;
// Set while this thread reports a failure: bounded waits, and after a lock
// that could not be had, everything goes to standard error.
thread_local bool t_reporting = false;
thread_local bool t_direct = false;
thread_local bool t_is_writer = false;
// Raw pieces of this thread go to standard error (see ruxi_log_begin_raw).
thread_local bool t_raw_stderr = false;

int g_level = 1;
int g_indent = 0;
bool g_cont = false;
char g_ts_text[32];
int64_t g_ts_sec = -1;
std::atomic<rux_log_handler> g_handler{nullptr};
std::atomic<ruxi_log_ctx*> g_ctx{nullptr};
std::atomic<int> g_crash{0};
// Starts at 1 so that a trace site (generation 0) looks trace_list up on its
// first use; bumped whenever the head of trace_list changes.
std::atomic<int> g_trace_gen{1};
rux_trace_entry* g_trace_seen = nullptr;
std::atomic<bool> g_exit_registered{false};

// The logger lock is only ever held to assemble a line, so a reporting
// thread that cannot get it within this time never will.
constexpr int kReportWaitMs = 500;

// A deadline ms from now on clock, for the timed waits of pthreads.
struct timespec DeadlineIn(clockid_t clock, int ms) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Where this message's pieces go.
enum class Target { kStdout, kBuffer, kStderr };

Target TargetOf(unsigned flags, ruxi_log_ctx* ctx) {
  if ((flags & RUX_LOG_STDOUT) == RUX_LOG_STDOUT) return Target::kStdout;
  if (t_direct || ctx == nullptr || ctx->stopping) return Target::kStderr;
  return Target::kBuffer;
}

// Appends a formatted piece to the buffer being filled.
void BufVprintf(ruxi_log_ctx* ctx, const char* fmt, va_list ap) {
  ruxi_log_buf& b = ctx->buf[ctx->fill];
  int64_t room = static_cast<int64_t>(kRuxiLogBufSize) - b.len;
  RUX_BUG_ON(room < 0);
  char* at = b.text + b.len;
  int n = vsnprintf(at, static_cast<size_t>(room), fmt, ap);
  if (n < 0) {
    n = snprintf(at, static_cast<size_t>(room), "!!! LOG FORMAT ERROR: %s\n", fmt);
  } else if (n >= room) {
    n = snprintf(at, static_cast<size_t>(room), "!!! LOG MESSAGE TOO LONG: %s\n", fmt);
  }
  if (n < 0) n = 0;
  if (n > room) n = static_cast<int>(room);
  // vsnprintf leaves a NUL inside the room; the count excludes it, and a
  // piece cut at the room's end keeps all but that last byte.
  if (n == room && room > 0) n = static_cast<int>(room) - 1;
  b.len += static_cast<uint32_t>(n);
}

void PieceV(Target target, ruxi_log_ctx* ctx, const char* fmt, va_list ap) {
  switch (target) {
    case Target::kStdout: vfprintf(stdout, fmt, ap); break;
    case Target::kBuffer: BufVprintf(ctx, fmt, ap); break;
    case Target::kStderr: vfprintf(stderr, fmt, ap); break;
  }
}

void Piece(Target target, ruxi_log_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Piece(Target target, ruxi_log_ctx* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PieceV(target, ctx, fmt, ap);
  va_end(ap);
}

// The time stamp of now: "%d-%m-%y %H:%M:%S" and ".%03lld". Under the lock
// the text of the whole second is cached; without it (a failure path) it is
// formatted afresh.
void FormatTime(Target target, ruxi_log_ctx* ctx, bool locked) {
  uint64_t ms = get_real_time_ms();
  int64_t sec = static_cast<int64_t>(ms / 1000);
  char fresh[32];
  char* text = locked ? g_ts_text : fresh;
  if (!locked || sec != g_ts_sec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&t, &tm);
    size_t n = strftime(text, sizeof fresh, "%d-%m-%y %H:%M:%S", &tm);
    RUX_BUG_ON(n == 0);
    if (locked) g_ts_sec = sec;
  }
  Piece(target, ctx, "%s.%03lld ", text, static_cast<long long>(ms % 1000));
}

// Hands the buffer being filled to the writer and switches to the other.
void HandOver(ruxi_log_ctx* ctx) {
  ruxi_log_buf& b = ctx->buf[ctx->fill];
  RUX_BUG_ON(b.full != 0);
  b.full = static_cast<int32_t>(b.len);
  ctx->fill ^= 1;
  ctx->buf[ctx->fill].len = 0;
  pthread_cond_broadcast(&ctx->cond);
}

// Ends a line: flush standard error, or hand a nearly full buffer over.
void EndLine(ruxi_log_ctx* ctx) {
  if (t_direct || ctx == nullptr || ctx->stopping) {
    if (!g_cont) fflush(stderr);
    return;
  }
  ruxi_log_buf& b = ctx->buf[ctx->fill];
  // A continued line goes on in the next buffer once this one is past the
  // hand-over mark; held back whole, it would be cut at the buffer's end.
  if (g_cont && b.len < kRuxiLogHandOver) return;
  if (b.len >= kRuxiLogHandOver) HandOver(ctx);
}

// The most a message's line takes in a buffer besides its text: time stamp,
// indentation, the blocked note, ": " after the prefix and the line end.
constexpr size_t kLineExtra = 128;

// True when the message would not fit the room left in the buffer being
// filled but fits an empty one: the caller hands the buffer over first, so
// the message goes whole into the other buffer.
bool NeedsFreshBuffer(ruxi_log_ctx* ctx, const char* prefix, const char* fmt, va_list ap) {
  const ruxi_log_buf& b = ctx->buf[ctx->fill];
  if (b.len == 0 || fmt == nullptr) return false;
  va_list measure;
  va_copy(measure, ap);
  int n = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n < 0) return false;
  size_t need = static_cast<size_t>(n) + (prefix ? strlen(prefix) : 0) + kLineExtra;
  return need > kRuxiLogBufSize - b.len && need <= kRuxiLogBufSize;
}

// Takes the logger lock for a message; false when this thread must write
// straight to standard error instead (it holds the lock already, or is
// reporting a failure and the lock stayed busy).
bool LockForMessage() {
  if (t_direct || t_holds_lock) return false;
  if (t_reporting) {
    if (!ruxi_log_lock_bounded(kReportWaitMs)) {
      t_direct = true;
      return false;
    }
    return true;
  }
  ruxi_log_lock();
  return true;
}

// Waits, under the lock, while the buffer being filled still waits for the
// writer; returns the milliseconds waited. Sets *to_stderr when this
// message cannot wait and goes to standard error instead.
uint64_t WaitForBuffer(ruxi_log_ctx* ctx, bool* to_stderr) {
  *to_stderr = false;
  if (ctx == nullptr || ctx->stopping || !ctx->buf[ctx->fill].full) return 0;
  uint64_t start = get_abs_time_ms();
  while (ctx->buf[ctx->fill].full && !ctx->stopping && g_ctx.load() == ctx) {
    // The writer thread cannot wait for itself; a reporting thread waits
    // only so long.
    if (t_is_writer) {
      *to_stderr = true;
      break;
    }
    if (t_reporting) {
      struct timespec ts = ruxi_log_deadline_in(kReportWaitMs);
      if (pthread_cond_timedwait(&ctx->cond, &g_lock, &ts) == ETIMEDOUT) {
        t_direct = true;
        *to_stderr = true;
        break;
      }
    } else {
      pthread_cond_wait(&ctx->cond, &g_lock);
    }
  }
  uint64_t now = get_abs_time_ms();
  return now > start ? now - start : 0;
}

bool TraceLookup(rux_trace_point* p) {
  for (rux_trace_entry* e = trace_list; e != nullptr; e = e->next) {
    if (e->file_ptr != nullptr) {
      if (e->file_ptr != p->file) continue;
    } else {
      if (e->file == nullptr || strcmp(e->file, p->file) != 0) continue;
      e->file_ptr = p->file;
    }
    RUX_BUG_ON(p->line < 1);
    if (e->bitmap_bits > 0 && e->bitmap != nullptr) {
      if (e->bitmap[0] & 1u) return true;
      if (p->line < e->bitmap_bits && (e->bitmap[p->line / 32] >> (p->line % 32)) & 1u) return true;
    }
    for (rux_trace_func* f = e->functions; f != nullptr; f = f->next) {
      if (f->name_ptr != nullptr) {
        if (f->name_ptr == p->function) return true;
      } else if (f->name != nullptr && strcmp(f->name, p->function) == 0) {
        f->name_ptr = p->function;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace

void ruxi_log_lock() {
  pthread_mutex_lock(&g_lock);
  t_holds_lock = true;
}

void ruxi_log_unlock() {
  t_holds_lock = false;
  pthread_mutex_unlock(&g_lock);
}

bool ruxi_log_lock_bounded(int timeout_ms) {
  for (int waited = 0;; ++waited) {
    if (pthread_mutex_trylock(&g_lock) == 0) {
      t_holds_lock = true;
      return true;
    }
    if (waited >= timeout_ms) return false;
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
}

bool ruxi_log_lock_held() { return t_holds_lock; }

struct timespec ruxi_log_deadline_in(int ms) { return DeadlineIn(CLOCK_MONOTONIC, ms); }

int ruxi_log_cond_timedwait(ruxi_log_ctx* ctx, const struct timespec* deadline) {
  return pthread_cond_timedwait(&ctx->cond, &g_lock, deadline);
}
ruxi_log_ctx* ruxi_log_ctx_get() { return g_ctx.load(); }
bool ruxi_log_on_writer_thread() { return t_is_writer; }
void ruxi_log_mark_writer_thread() { t_is_writer = true; }
bool ruxi_crash_in_progress() { return g_crash.load() != 0; }
bool ruxi_crash_begin() { return g_crash.exchange(1) == 0; }
void ruxi_log_set_reporting() { t_reporting = true; if (t_holds_lock) t_direct = true; }

// The indentation in steps: the depth the client set, at most 12 (a depth out of range, negative
// too, is the most there is, and is never multiplied as it is).
int IndentSteps() {
  int depth = g_indent;
  return depth < 0 || depth > 12 ? 12 : depth;
}

void ruxi_log_vwrite(unsigned flags, const char* prefix, const char* fmt, va_list ap) {
  if (g_crash.load()) return;
  if (rux_log_handler h = g_handler.load()) {
    h(flags, (flags & RUX_LOG_NOIND) ? 0 : IndentSteps(), prefix, fmt, ap);
    return;
  }
  bool locked = LockForMessage();
  ruxi_log_ctx* ctx = locked ? g_ctx.load() : nullptr;
  bool to_stderr = false;
  uint64_t blocked = locked ? WaitForBuffer(ctx, &to_stderr) : 0;
  if (locked && (to_stderr || g_ctx.load() != ctx)) ctx = nullptr;  // stopped while waiting
  if (locked && TargetOf(flags, ctx) == Target::kBuffer && NeedsFreshBuffer(ctx, prefix, fmt, ap)) {
    HandOver(ctx);
    blocked += WaitForBuffer(ctx, &to_stderr);
    if (to_stderr || g_ctx.load() != ctx) ctx = nullptr;
  }
  Target target = TargetOf(flags, ctx);
  bool cont = locked && g_cont;
  if (!cont && !(flags & RUX_LOG_NOTS)) FormatTime(target, ctx, locked);
  if (!cont && IndentSteps() != 0 && !(flags & RUX_LOG_NOIND)) Piece(target, ctx, "%*s", IndentSteps() * 4, "");
  if (blocked >= 1) Piece(target, ctx, "[blocked for %llums] ", static_cast<unsigned long long>(blocked));
  if (fmt != nullptr) {
    if (prefix != nullptr) Piece(target, ctx, "%s: ", prefix);
    PieceV(target, ctx, fmt, ap);
  } else if (prefix != nullptr) {
    Piece(target, ctx, "%s", prefix);
  }
  if (!locked) {
    if (!(flags & RUX_LOG_NOLF)) fputc('\n', stderr);
    fflush(stderr);
    return;
  }
  if (flags & RUX_LOG_NOLF) {
    g_cont = true;
  } else {
    Piece(target, ctx, "\n");
    g_cont = false;
  }
  EndLine(ctx);
  ruxi_log_unlock();
}

void ruxi_log_write(unsigned flags, const char* prefix, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ruxi_log_vwrite(flags, prefix, fmt, ap);
  va_end(ap);
}

void ruxi_log_vraw(const char* fmt, va_list ap) {
  ruxi_log_ctx* ctx = t_direct || t_raw_stderr || !t_holds_lock ? nullptr : g_ctx.load();
  PieceV(ctx != nullptr && !ctx->stopping ? Target::kBuffer : Target::kStderr, ctx, fmt, ap);
}

void ruxi_log_raw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ruxi_log_vraw(fmt, ap);
  va_end(ap);
}

bool ruxi_log_begin_raw() {
  if (!LockForMessage()) return false;
  WaitForBuffer(g_ctx.load(), &t_raw_stderr);
  return true;
}

void ruxi_log_end_raw(bool locked) {
  if (!locked) {
    fflush(stderr);
    return;
  }
  EndLine(t_direct || t_raw_stderr ? nullptr : g_ctx.load());
  t_raw_stderr = false;
  ruxi_log_unlock();
}

int ruxi_log_attach(ruxi_log_ctx* ctx) {
  RUX_BUG_ON(g_ctx.load() != nullptr || g_handler.load() != nullptr);
  ctx->fill = 0;
  ctx->write_idx = -1;
  ctx->stopping = 0;
  // Timed waits on the condition run on the monotonic clock, so a change
  // of the wall clock neither stalls nor hurries them.
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0 || pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) RUX_BUG();
  if (pthread_cond_init(&ctx->cond, &attr) != 0) RUX_BUG();
  pthread_condattr_destroy(&attr);
  if (pthread_mutex_init(&ctx->write_lock, nullptr) != 0) RUX_BUG();
  if (ruxi_thread_create(&ctx->writer, 0, ruxi_log_worker, ctx) != 0) RUX_BUG();
  g_ctx.store(ctx);
  if (!g_exit_registered.exchange(true)) atexit(rux_log_terminate);
  return 0;
}

void ruxi_log_stop(int wait_ms) {
  g_handler.store(nullptr);
  ruxi_log_ctx* ctx = g_ctx.load();
  if (ctx == nullptr) return;
  // A reporting thread that could not get the lock before leaves the
  // writer alone: its report went to standard error.
  if (t_direct && !t_holds_lock) return;
  // A thread that failed inside the logger holds the lock already; it lets
  // go of it below so that the writer can drain.
  bool locked = t_holds_lock;
  if (!locked) {
    locked = wait_ms < 0 ? (ruxi_log_lock(), true) : ruxi_log_lock_bounded(kReportWaitMs);
    if (!locked) return;
  }
  bool did = false;
  if (!ctx->stopping) {
    ctx->stopping = 1;
    pthread_cond_broadcast(&ctx->cond);
    g_ctx.store(nullptr);
    did = true;
  }
  ruxi_log_unlock();
  if (!did) return;
  if (t_is_writer) {
    // This thread is the writer: write what is buffered itself.
    for (int k = 0; k < 2; ++k) {
      int i = (ctx->write_idx + 1 + k) & 1;
      ruxi_log_buf& b = ctx->buf[i];
      if (!b.full && b.len != 0) b.full = static_cast<int32_t>(b.len);
      if (b.full && ctx->ops && ctx->ops->write) ctx->ops->write(ctx, &b);
      b.full = 0;
      b.len = 0;
    }
    if (ctx->ops && ctx->ops->close) ctx->ops->close(ctx);
  } else if (wait_ms < 0) {
    pthread_join(ctx->writer, nullptr);
  } else {
    // The join's deadline can only be on the wall clock.
    struct timespec ts = DeadlineIn(CLOCK_REALTIME, wait_ms);
    if (pthread_timedjoin_np(ctx->writer, nullptr, &ts) != 0) return;  // the lock file stays
  }
  if (ctx->ops && ctx->ops->unlock) ctx->ops->unlock(ctx);
}

extern "C" {

RUX_API int* rux_log_lvl(void) { return &g_level; }
RUX_API int* rux_log_indent(void) { return &g_indent; }

RUX_API void rux_log(unsigned flags, const char* fmt, ...) {
  if (static_cast<int>(flags & RUX_LOG_LEVEL_MASK) > g_level) return;
  va_list ap;
  va_start(ap, fmt);
  ruxi_log_vwrite(flags, nullptr, fmt, ap);
  va_end(ap);
}

RUX_API void rux_trace(int level, rux_trace_point* point, const char* fmt, ...) {
  if (level > g_level) {
    rux_trace_entry* head = trace_list;
    if (head == nullptr) return;
    if (head != g_trace_seen) {
      ruxi_log_lock();
      if (trace_list != g_trace_seen) {
        g_trace_seen = trace_list;
        g_trace_gen.fetch_add(1);
      }
      ruxi_log_unlock();
    }
    int gen = g_trace_gen.load();
    if (point->generation != gen) {
      point->generation = gen;
      ruxi_log_lock();
      point->enabled = TraceLookup(point) ? 1 : 0;
      ruxi_log_unlock();
    }
    if (!point->enabled) return;
  }
  va_list ap;
  va_start(ap, fmt);
  ruxi_log_vwrite(static_cast<unsigned>(level) & RUX_LOG_LEVEL_MASK, point->function, fmt, ap);
  va_end(ap);
}

RUX_API void rux_set_log_handler(rux_log_handler handler) {
  RUX_BUG_ON(g_ctx.load() != nullptr || g_handler.load() != nullptr);
  g_handler.store(handler);
}

RUX_API void rux_log_terminate(void) {
  if (g_crash.load()) return;
  ruxi_log_stop(-1);
}

RUX_API void rux_fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ruxi_log_vwrite(RUX_LOG_NOIND, "Fatal", fmt, ap);
  va_end(ap);
  if (g_level > 1) show_trace();
  rux_log_terminate();
  exit(-134);
}

}  // extern "C"
