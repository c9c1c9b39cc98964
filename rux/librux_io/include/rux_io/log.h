/* The logger: printf-style lines with a level, a time stamp and an
 * indentation, to the log file, a client handler or standard error. */
#ifndef RUX_IO_LOG_H
#define RUX_IO_LOG_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

/* Flags of a message: bits 0-7 are its level; it is written when the level
 * is not greater than the current level. */
#define RUX_LOG_LEVEL_MASK 0xFFu
#define RUX_LOG_NOLF 0x100u     /* no line end: the next message continues the line */
#define RUX_LOG_NOIND 0x200u    /* no indentation */
#define RUX_LOG_NOTS 0x400u     /* no time stamp */
#define RUX_LOG_STDOUT 0xC00u   /* both bits: this message goes to standard output */

/* A client handler receives every message instead of the log (no lock is
 * taken: it must be safe for concurrent calls). */
typedef void (*rux_log_handler)(unsigned flags, int indent, const char *prefix,
                                const char *fmt, va_list ap);

/* Writes a message when its level passes. Any thread. With a log file, a
 * message that does not fit the room left in the buffer being filled goes
 * whole into the next one; only a message longer than a whole buffer
 * (1 MiB) is replaced by "!!! LOG MESSAGE TOO LONG: " and its format. */
RUX_API void rux_log(unsigned flags, const char *fmt, ...) RUX_PRINTF(2, 3);
/* The current level (initially 1); the caller may change it directly. */
RUX_API int *rux_log_lvl(void);
/* The process-wide indentation depth (4 spaces per step, at most 12 steps:
 * a depth above 12, or below 0, indents 12 steps and reaches a handler as 12). */
RUX_API int *rux_log_indent(void);
/* Sends every later message to handler. A log file already open or a handler
 * already installed is an invariant failure. */
RUX_API void rux_set_log_handler(rux_log_handler handler);
/* Stops logging to the file: the writer drains the buffers and ends, the lock
 * file is removed; later messages go to standard error. The client handler
 * is dropped. Runs at process exit once a log file was opened. */
RUX_API void rux_log_terminate(void);
/* Writes "Fatal: <message>" at level 0, the stack trace when the level is
 * above 1, stops the log and exits with code -134. */
RUX_API RUX_NORETURN void rux_fatal(const char *fmt, ...) RUX_PRINTF(1, 2);

/* One static record per trace site. */
typedef struct rux_trace_point {
  const char *file;
  const char *function;
  int32_t line;
  int32_t enabled;    /* cached decision, 0 = disabled */
  int32_t generation; /* generation of the cached decision, initially 0 */
} rux_trace_point;

/* Entries of trace_list, filled by the client before tracing starts. */
typedef struct rux_trace_func {
  struct rux_trace_func *next;
  const char *name;      /* function name */
  const char *name_ptr;  /* remembered by the library, initially NULL */
} rux_trace_func;

typedef struct rux_trace_entry {
  struct rux_trace_entry *next;
  rux_trace_func *functions;
  const char *file;      /* source file name as the trace sites spell it */
  const char *file_ptr;  /* remembered by the library, initially NULL */
  int32_t bitmap_bits;   /* bits in bitmap */
  uint32_t *bitmap;      /* bit n enables line n; bit 0 enables every line */
} rux_trace_entry;

/* Head of the list of enabled trace places. A trace site decides once per
 * change of the head: prepend entries to have them looked at. */
RUX_API extern rux_trace_entry *trace_list;

/* Writes a message at level with the site's function as prefix, when the
 * level passes or trace_list enables the site. */
RUX_API void rux_trace(int level, rux_trace_point *point, const char *fmt, ...) RUX_PRINTF(3, 4);

#define RUX_TRACE(level, ...)                                                     \
  do {                                                                           \
    static rux_trace_point rux_trace_pt_ = {__FILE__, __func__, __LINE__, 0, 0}; \
    rux_trace((level), &rux_trace_pt_, __VA_ARGS__);                             \
  } while (0)

RUX_END_DECLS

#endif
