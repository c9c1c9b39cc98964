/* Common definitions of the rux_io headers. */
#ifndef RUX_IO_BASE_H
#define RUX_IO_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <uchar.h>

#ifdef __cplusplus
#define RUX_BEGIN_DECLS extern "C" {
#define RUX_END_DECLS }
#else
#define RUX_BEGIN_DECLS
#define RUX_END_DECLS
#endif

#define RUX_API __attribute__((visibility("default")))
#define RUX_NORETURN __attribute__((noreturn))
#define RUX_PRINTF(f, a) __attribute__((format(printf, f, a)))

#define RUX_STRINGIFY_(x) #x
#define RUX_STRINGIFY(x) RUX_STRINGIFY_(x)
/* The "file:line" text of the current line, a static string. */
#define RUX_HERE __FILE__ ":" RUX_STRINGIFY(__LINE__)

/* Objects of the event loop, defined by the loop's own headers. */
struct rux_process;
struct rux_evloop;
struct rux_co;

#endif
