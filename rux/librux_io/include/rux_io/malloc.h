/* The accounting allocator: every allocation names its call site. */
#ifndef RUX_IO_MALLOC_H
#define RUX_IO_MALLOC_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

/* Statistics of one call site (debug mode). Records live to the end of the
 * process; the counters are read without locking. A block counts once when
 * it is made and once when it is freed; resizing it (or charging it) changes
 * only the bytes and the peaks, so alloc_cnt - free_cnt is the live blocks
 * and both return to their start once every block is freed. */
typedef struct rux_malloc_item {
  const char *location;  /* the "file:line" text that names the site */
  int64_t bytes;         /* bytes in use */
  uint64_t alloc_cnt;    /* blocks made */
  uint64_t free_cnt;     /* blocks freed */
  uint64_t max_size;     /* largest block (after a resize or charge too) */
  uint64_t max_alloc;    /* peak of bytes in use */
} rux_malloc_item;

/* The call-site triple comes first: record (or NULL to look it up by the
 * location pointer), static "file:line" text, fatal flag. With fatal set an
 * allocation failure ends the process; otherwise it returns NULL.
 * Every block is freed with __rux_free. Any thread. */
RUX_API void *__rux_malloc(rux_malloc_item *item, const char *loc, int fatal, size_t size);
RUX_API void *__rux_zmalloc(rux_malloc_item *item, const char *loc, int fatal, size_t size);
/* p NULL allocates; in debug mode size 0 frees p and returns NULL. */
RUX_API void *__rux_realloc(rux_malloc_item *item, const char *loc, int fatal, void *p, size_t size);
RUX_API void __rux_free(void *p);
RUX_API char *__rux_strdup(rux_malloc_item *item, const char *loc, int fatal, const char *s);
RUX_API char *__rux_strndup(rux_malloc_item *item, const char *loc, int fatal, const char *s, size_t n);
/* A newly allocated formatted text; NULL when formatting fails. */
RUX_API char *__rux_asprintf(rux_malloc_item *item, const char *loc, int fatal, const char *fmt, ...)
    RUX_PRINTF(4, 5);
RUX_API char *__rux_vasprintf(rux_malloc_item *item, const char *loc, int fatal, const char *fmt,
                              va_list ap);
/* Charges memory obtained elsewhere to block p and its site (debug mode);
 * a negative delta gives it back. Taking the block below 0 bytes or past
 * INT64_MAX is an invariant failure. */
RUX_API void __rux_alloc_account(void *p, int64_t delta);
/* Switches debug mode on for the rest of the process; call before the first
 * allocation through this layer. */
RUX_API void rux_malloc_debug_enable(void);
/* Finds or creates the record of loc into *holder (NULL in normal mode). */
RUX_API void rux_malloc_item_init(rux_malloc_item **holder, const char *loc);
/* Writes the statistics through rux_log with flags. */
RUX_API void rux_malloc_dump(unsigned flags);
/* Bytes in use and live blocks over all sites: 0, or -1 in normal mode. */
RUX_API int rux_malloc_stats(uint64_t *bytes, uint64_t *blocks);
/* Calls fn for every record, newest first: 0, or -1 in normal mode. */
RUX_API int rux_malloc_for_each_item(void (*fn)(rux_malloc_item *item));

#define rux_malloc(size) __rux_malloc(NULL, RUX_HERE, 1, (size))
#define rux_zmalloc(size) __rux_zmalloc(NULL, RUX_HERE, 1, (size))
#define rux_realloc(p, size) __rux_realloc(NULL, RUX_HERE, 1, (p), (size))
#define rux_strdup(s) __rux_strdup(NULL, RUX_HERE, 1, (s))
#define rux_strndup(s, n) __rux_strndup(NULL, RUX_HERE, 1, (s), (n))
#define rux_asprintf(...) __rux_asprintf(NULL, RUX_HERE, 1, __VA_ARGS__)
#define rux_free(p) __rux_free(p)

RUX_END_DECLS

#endif
