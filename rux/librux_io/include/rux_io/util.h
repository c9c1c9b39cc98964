/* Base utilities: the per-thread record, formatting with C99 results, UTF
 * conversions and facts about the machine. */
#ifndef RUX_IO_UTIL_H
#define RUX_IO_UTIL_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

/* One per thread, made zeroed on the thread's first rux_thread_tls call and
 * freed when the thread ends. */
typedef struct rux_thread_rec {
  struct rux_process *process;
  struct rux_evloop *loop; /* NULL outside loop threads */
  struct rux_co *co;       /* the coroutine running on this thread */
} rux_thread_rec;

/* The calling thread's record (memory shortage ends the process). */
RUX_API rux_thread_rec *rux_thread_tls(void);

/* Formats into buf, NUL-terminated when size > 0; returns the length the
 * whole text needs. */
RUX_API int rux_snprintf(char *buf, size_t size, const char *fmt, ...) RUX_PRINTF(3, 4);
RUX_API int rux_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

/* Newly allocated NUL-terminated conversions of len code units (len -1: up
 * to the NUL), freed with __rux_free; an empty input (len 0, or a NUL
 * first) gives an empty string; NULL only for malformed input (or a memory
 * shortage). */
RUX_API char16_t *rux_utf8_to_utf16(const char *s, int len);
RUX_API char *rux_utf16_to_utf8(const char16_t *s, int len);

RUX_API int rux_nr_processors(void);
RUX_API uint64_t rux_phys_memory_size(void);
/* 1 when the process runs as the administrator (root), else 0. */
RUX_API int is_root(void);
/* 0 when name is the current user's name (any letter case), -1 when it
 * differs, a negated Windows error when the query fails. Changes nothing. */
RUX_API int set_user_if_root(const char *name);

/* Entry points that do nothing here. */
RUX_API int rux_signal_add_handler(int sig, void (*handler)(int));
RUX_API int rux_signal_block(int sig);
RUX_API int is_dir_user_valid(const char *path);
RUX_API void rux_thread_setname(const char *name);

RUX_END_DECLS

#endif
