/* Cancellation contexts: a reference-counted record that a tree of coroutines shares, through which
 * they are cancelled together, given a time limit, tagged with an identifier for their log lines
 * and given small values. Contexts belong to the coroutines of one loop; their lock is a coroutine
 * mutex, so making a child, cancelling, freeing a child and entering or leaving a cancellable wait
 * must run in a coroutine of the loop thread (not the main coroutine, not while migrated). */
#ifndef RUX_IO_CONTEXT_H
#define RUX_IO_CONTEXT_H

#include "rux_io/co.h"

RUX_BEGIN_DECLS

typedef struct rux_context_val {
  int32_t key;                /* any value; a slot is free while key, value and destructor are 0 */
  uint64_t value;
  void (*destructor)(uint64_t value);
} rux_context_val;

typedef struct rux_context {
  struct rux_context *parent; /* the child holds one reference on it */
  int32_t refs;
  rux_cd_list children;
  rux_cd_list siblings;
  rux_co_mutex lock;          /* children, waiters, cancelled */
  char *id;
  rux_context_val vals[8];
  rux_timer timeout;
  uint32_t cancelled;
  rux_cd_list waiters;        /* coroutines' ctx_wait_links */
  void (*cancel_cb)(struct rux_context *ctx);
} rux_context;

/* A new context with one reference, a child of parent when given (it then starts cancelled when the
 * parent is). */
RUX_API rux_context *rux_context_alloc_child(rux_context *parent);
/* Takes a reference (NULL stays NULL); returns ctx. */
RUX_API rux_context *rux_context_get(rux_context *ctx);
/* Drops a reference; the last one frees the context and drops its reference on the parent. */
RUX_API void rux_context_put(rux_context *ctx);
/* Cancels ctx and its children: every coroutine in a cancellable wait in them returns -1223, and
 * the cancel callback runs. The callback and the wake-ups run after ctx's lock is released; when
 * this returns all have run. */
RUX_API void rux_context_cancel(rux_context *ctx);

/* The current coroutine's context (the loop's main coroutine counts; a thread without a current
 * coroutine makes the setters do nothing). A setter that would change a context others share first
 * gives the caller a private child context. */
RUX_API void rux_co_init_ctx(void);
/* The caller's reference to ctx is handed over. */
RUX_API void rux_co_set_ctx(rux_context *ctx);
RUX_API void rux_co_ctx_id(const char *fmt, ...) RUX_PRINTF(1, 2);
/* The nearest identifier up the chain, or NULL. */
RUX_API const char *rux_co_ctx_get_id(void);
/* Every key counts, 0 and negative ones too. A ninth distinct key in one context is an invariant
 * failure; a replaced value's destructor runs. Value 0 without a destructor frees the slot of key
 * 0 only: any other key keeps its slot, and its 0 hides an ancestor's value of that key. */
RUX_API void rux_co_ctx_set_val(int key, uint64_t value, void (*destructor)(uint64_t));
/* Searches the context, then its ancestors; 0 when not found. */
RUX_API uint64_t rux_co_ctx_get_val(int key);
/* Cancels the caller's (private) context after timeout_ms. Returns 0. */
RUX_API int rux_co_ctx_set_timeout(int timeout_ms);
RUX_API void rux_co_ctx_set_cancel_cb(void (*cb)(rux_context *));
/* Logs like rux_log with the nearest identifier as the line prefix. */
RUX_API void rux_co_log(unsigned flags, const char *fmt, ...) RUX_PRINTF(2, 3);

/* Cancellable waits. rux_co_io_cancel (NULL does nothing) cuts co's cancellable wait short. */
RUX_API void rux_co_io_cancel(rux_co *co);
/* Waits like rux_co_wait_timeout; -1223 when the context is or gets cancelled (or a cancel was
 * requested), -1460 on time-out, else the wake value. The time left is written back in each case. */
RUX_API int rux_co_io_wait_cancellable(int *timeout_ms);
/* The same, waiting at the tail of q. */
RUX_API int rux_co_io_wait_cancellable_wq(rux_co_waitqueue *q, int *timeout_ms);

RUX_END_DECLS

#endif
