// The log writer thread: hands the filled buffer over at least every five
// seconds and writes full buffers through the log file's operations, so
// that no file I/O happens on the logging threads.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "log_internal.h"
#include "rux_io/err.h"

namespace {

constexpr int kFlushSeconds = 5;

void WriteBuffer(ruxi_log_ctx* ctx, int i) {
  pthread_mutex_lock(&ctx->write_lock);
  if (ctx->ops && ctx->ops->write) ctx->ops->write(ctx, &ctx->buf[i]);
  ruxi_log_lock();
  ctx->buf[i].full = 0;
  pthread_cond_broadcast(&ctx->cond);
  ruxi_log_unlock();
  ctx->write_idx = i;
  pthread_mutex_unlock(&ctx->write_lock);
}

}  // namespace

void* ruxi_log_worker(void* arg) {
  auto* ctx = static_cast<ruxi_log_ctx*>(arg);
  ruxi_log_mark_writer_thread();
  pthread_setname_np(pthread_self(), "logger");
  for (;;) {
    struct timespec deadline = ruxi_log_deadline_in(kFlushSeconds * 1000);

    ruxi_log_lock();
    bool timed_out = false;
    while (!ctx->buf[0].full && !ctx->buf[1].full && !ctx->rotate_requested && !ctx->stopping) {
      int rc = ruxi_log_cond_timedwait(ctx, &deadline);
      if (rc == ETIMEDOUT) {
        timed_out = true;
        break;
      }
      RUX_BUG_ON(rc != 0);
    }
    int f = ctx->fill;
    ruxi_log_buf& filling = ctx->buf[f];
    if (filling.len != 0 && !filling.full &&
        (ctx->rotate_requested || ctx->stopping || (timed_out && !ctx->buf[f ^ 1].full))) {
      filling.full = static_cast<int32_t>(filling.len);
      ctx->fill = f ^ 1;
      ctx->buf[f ^ 1].len = 0;
    }
    bool full[2] = {ctx->buf[0].full != 0, ctx->buf[1].full != 0};
    ruxi_log_unlock();

    if (ctx->ops && ctx->ops->maybe_rotate) ctx->ops->maybe_rotate(ctx);

    int first = (ctx->write_idx + 1) & 1;
    bool wrote = false;
    for (int k = 0; k < 2; ++k) {
      int i = (first + k) & 1;
      if (!full[i]) continue;
      // The size is checked before each buffer: a file passes its limit by
      // one buffer at most.
      if (wrote && ctx->ops && ctx->ops->maybe_rotate) ctx->ops->maybe_rotate(ctx);
      WriteBuffer(ctx, i);
      wrote = true;
    }

    ruxi_log_lock();
    const ruxi_log_buf& now = ctx->buf[ctx->fill];
    bool done = ctx->stopping && now.len == 0 && !now.full && !ctx->buf[ctx->fill ^ 1].full;
    ruxi_log_unlock();
    if (done) {
      if (ctx->ops && ctx->ops->close) ctx->ops->close(ctx);
      return nullptr;
    }
  }
}
