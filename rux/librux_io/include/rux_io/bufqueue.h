/* bufqueue: a byte queue as a chain of chunks, filled at the tail and consumed at the head without
 * copying where possible. Chunks own their memory, reference caller memory, or reference a range of
 * a reference-counted shared buffer (shbuf). Two water marks and two callbacks tell a producer when
 * there is room again and a consumer when data arrived; a queue can be shut down.
 *
 * Nothing is locked: a queue and its callbacks belong to one thread (its event loop). Callbacks run
 * synchronously inside the operation that crossed the mark. Misuse (adding to a shut-down queue,
 * more than 0x7FFFFFFF bytes, consuming more than queued) is an invariant failure; the allocating
 * functions (two underscores, call-site triple first) end the process when memory runs out. */
#ifndef RUX_IO_BUFQUEUE_H
#define RUX_IO_BUFQUEUE_H

#include "rux_io/base.h"
#include "rux_io/list.h"
#include "rux_io/malloc.h"

RUX_BEGIN_DECLS

typedef struct shbuf {
  void *buf;
  int32_t refs;               /* 1 at creation */
  int32_t size;
  rux_cd_list list;
  void (*free_cb)(struct shbuf *sh); /* NULL: buf and the record are freed with __rux_free */
} shbuf;

typedef struct bufqueue_chunk {
  rux_cd_list links;
  void *owned;                /* freed with the chunk (the chunk itself, or a buffer handed over) */
  shbuf *sh;                  /* referenced shared buffer; never together with owned */
  char *data;                 /* unread bytes */
  uint32_t len;
  uint32_t room;              /* free bytes behind the data in a chunk the queue allocated */
} bufqueue_chunk;

#define BUFQUEUE_SHUTDOWN 1u

typedef struct bufqueue {
  rux_cd_list chunks;         /* the queue itself is the ring's head */
  int32_t size;
  void *user;                 /* the owner's */
  int32_t high_wm;            /* bufqueue_no_space when size >= it (INT_MAX at init) */
  int32_t low_wm;             /* write_space runs when consuming leaves size below it */
  int32_t ready_threshold;    /* data_ready runs when adding leaves size at or above it (1) */
  uint32_t flags;
  void (*write_space)(struct bufqueue *q);
  void (*data_ready)(struct bufqueue *q);
  uint32_t min_chunk;         /* chunks the queue allocates hold at least this many bytes */
} bufqueue;

RUX_API int bufqueue_init(bufqueue *q);
/* Sets the shut-down flag once and runs data_ready, then write_space. Queued data stays readable. */
RUX_API void bufqueue_shutdown(bufqueue *q);

/* Adding: each runs data_ready afterwards (when set and the threshold is reached). */
/* Appends buf (heap memory, freed with __rux_free) without copying; len 0 frees it at once. */
RUX_API void __bufqueue_put(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, void *buf,
                            unsigned len);
/* Copies: first into the last chunk's free room, the rest into one new chunk. */
RUX_API void __bufqueue_put_copy(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q,
                                 const void *data, unsigned len);
/* References caller memory, which must stay valid until consumed or copied. */
RUX_API void __bufqueue_put_reference(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q,
                                      const void *data, unsigned len);
/* References a range of sh (inside it) and takes a reference. */
RUX_API void __bufqueue_put_shbuf(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, shbuf *sh,
                                  const void *data, unsigned len);
/* Appends formatted text (no NUL); returns its length. Neither checks shut-down nor notifies. */
RUX_API int __bufqueue_printf(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, const char *fmt,
                              ...) RUX_PRINTF(5, 6);
RUX_API int __bufqueue_vprintf(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q, const char *fmt,
                               va_list ap);
/* Gives every chunk that references caller memory its own copy. */
RUX_API void __bufqueue_copy_referenced(rux_malloc_item *item, const char *loc, int fatal, bufqueue *q);
/* A shared buffer for the size bytes at buf with one reference; a negative
 * size is an invariant failure. */
RUX_API shbuf *__bufqueue_shbuf_alloc(rux_malloc_item *item, const char *loc, int fatal, void *buf, int size);
RUX_API shbuf *bufqueue_shbuf_get(shbuf *sh);
/* Drops a reference (NULL allowed); the last frees it. */
RUX_API void bufqueue_shbuf_put(shbuf *sh);

/* Consuming: each runs write_space afterwards (when set, not shut down and below the low mark). */
RUX_API int bufqueue_get_copy(bufqueue *q, void *dst, int len);
RUX_API void bufqueue_drain(bufqueue *q, int len);
RUX_API void bufqueue_clear(bufqueue *q);
/* When the first chunk references a shared buffer holding at least len bytes: a new reference to it
 * and the data pointer, and the len bytes are removed; otherwise both NULL and nothing removed. */
RUX_API void bufqueue_get_shbuf(bufqueue *q, shbuf **out, void **data, int len);

/* Moving (dst must not be shut down): afterwards dst's data_ready and src's write_space checks. */
RUX_API int __bufqueue_move(rux_malloc_item *item, const char *loc, int fatal, bufqueue *dst, bufqueue *src,
                            unsigned len);
RUX_API void bufqueue_splice_head(bufqueue *src, bufqueue *dst);
/* Also shuts dst down when src is shut down. */
RUX_API void bufqueue_splice_tail(bufqueue *src, bufqueue *dst);

/* Looking without consuming. */
RUX_API int bufqueue_peek(bufqueue *q, void **data);
/* The byte at offset and the bytes left in its chunk; *next (optional) the chunk after it. Beyond
 * the end NULL and 0, and *next is the queue's head ((bufqueue_chunk *)&q->chunks). A negative
 * offset is an invariant failure. */
RUX_API int bufqueue_peek_at(bufqueue *q, int offset, void **data, bufqueue_chunk **next);
/* Iterates chunks: *iter NULL starts at the first; returns length and data and advances; 0 and
 * NULL at the end. */
RUX_API int bufqueue_peek_next(bufqueue *q, void **data, bufqueue_chunk **iter);
/* Copies up to len bytes from offset to dst; the count. A negative offset is an invariant
 * failure; a negative len copies nothing. */
RUX_API int bufqueue_peek_range(bufqueue *q, int offset, int len, void *dst);
/* Like bufqueue_get_shbuf without removing; fewer than len bytes queued is an invariant failure. */
RUX_API void bufqueue_peek_shbuf(bufqueue *q, shbuf **out, void **data, unsigned len);
RUX_API int bufqueue_get_size(const bufqueue *q);
RUX_API int bufqueue_empty(const bufqueue *q);
RUX_API int bufqueue_no_space(const bufqueue *q);

#define bufqueue_put(q, buf, len) __bufqueue_put(NULL, RUX_HERE, 1, (q), (buf), (len))
#define bufqueue_put_copy(q, data, len) __bufqueue_put_copy(NULL, RUX_HERE, 1, (q), (data), (len))
#define bufqueue_put_reference(q, data, len) __bufqueue_put_reference(NULL, RUX_HERE, 1, (q), (data), (len))
#define bufqueue_put_shbuf(q, sh, data, len) __bufqueue_put_shbuf(NULL, RUX_HERE, 1, (q), (sh), (data), (len))
#define bufqueue_printf(q, ...) __bufqueue_printf(NULL, RUX_HERE, 1, (q), __VA_ARGS__)
#define bufqueue_move(dst, src, len) __bufqueue_move(NULL, RUX_HERE, 1, (dst), (src), (len))
#define bufqueue_copy_referenced(q) __bufqueue_copy_referenced(NULL, RUX_HERE, 1, (q))
#define bufqueue_shbuf_alloc(buf, size) __bufqueue_shbuf_alloc(NULL, RUX_HERE, 1, (buf), (size))

RUX_END_DECLS

#endif
