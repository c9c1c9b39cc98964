// A log file in memory for tests: the writer thread appends every written
// buffer to a string (and, when asked, copies it to standard error).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "log_internal.h"

// Owns the context and puts itself in ctx->file, which is how the static operations find their
// object. It must therefore stay in place while attached.
class MemLog {
 public:
  explicit MemLog(const ruxi_log_ops* ops = &kOps) {
    ctx_ = static_cast<ruxi_log_ctx*>(calloc(1, sizeof(ruxi_log_ctx)));
    ctx_->ops = ops;
    ctx_->file = this;
  }
  ~MemLog() {
    // The writer has to be finished before the condition, the lock and the context it uses go
    // away.
    Stop();
    pthread_cond_destroy(&ctx_->cond);
    pthread_mutex_destroy(&ctx_->write_lock);
    free(ctx_);
  }
  void Start() { ruxi_log_attach(ctx_); }
  void Stop() {
    // Does nothing if this log is no longer the attached one, so a test may end the logging itself
    // and the destructor can still call Stop.
    if (ruxi_log_ctx_get() == ctx_) rux_log_terminate();
  }
  std::string Text() {
    // The writer thread appends under the same mutex, so a copy is never taken in the middle of an
    // append.
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  ruxi_log_ctx* ctx() { return ctx_; }
  bool closed() const { return closed_; }
  bool unlocked() const { return unlocked_; }

  static void Write(ruxi_log_ctx* ctx, ruxi_log_buf* buf) {
    auto* self = static_cast<MemLog*>(ctx->file);
    std::lock_guard<std::mutex> g(self->mu_);
    self->text_.append(buf->text, static_cast<size_t>(buf->full));
    if (self->echo_) (void)!write(2, buf->text, static_cast<size_t>(buf->full));
  }
  static void Close(ruxi_log_ctx* ctx) { static_cast<MemLog*>(ctx->file)->closed_ = true; }
  static void Unlock(ruxi_log_ctx* ctx) { static_cast<MemLog*>(ctx->file)->unlocked_ = true; }
  static constexpr ruxi_log_ops kOps = {Write, nullptr, Close, Unlock};

  bool echo_ = false;

 private:
  ruxi_log_ctx* ctx_;
  std::mutex mu_;
  std::string text_;
  bool closed_ = false;
  bool unlocked_ = false;
};
