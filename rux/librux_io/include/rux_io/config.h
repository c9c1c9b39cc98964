/* Configurations: text keys with text values, sorted by key, read from and
 * written to files of key=value lines. No locking: a configuration belongs
 * to one caller at a time (rux_config_getstr_expand counts as a write).
 * Results are 0 unless told otherwise; -8 the key is missing, -29 its value
 * is not acceptable. Getters never change *out on failure. */
#ifndef RUX_IO_CONFIG_H
#define RUX_IO_CONFIG_H

#include <stdio.h>

#include "rux_io/base.h"
#include "rux_io/netaddr.h"

RUX_BEGIN_DECLS

typedef struct rux_config rux_config;

/* A new empty configuration (a memory shortage ends the process). */
RUX_API rux_config *rux_create_config(void);
/* Frees every entry; NULL is allowed. */
RUX_API void rux_free_config(rux_config *cfg);
/* Reads a file; NULL when it cannot be opened or read (a folder, an I/O
 * error) or a line is bad. */
RUX_API rux_config *rux_read_config(const char *path);
/* Parses text line by line ('\n'); NULL at the first bad line. The text is
 * cut in place (line ends are restored). */
RUX_API rux_config *rux_read_config_mem(char *text);
/* Stores each line of file: 0 at the end, -1 at the first bad line or a
 * read error (traced at level 7); entries stored before it stay. A line of more than 511
 * characters (not counting its LF or CR LF) is a bad line. A UTF-8 byte-order mark at the
 * start of the first line read (as of rux_read_config_mem's text) is skipped; a key that
 * starts with one anywhere else is a bad line, so every stored key reads back as written. */
RUX_API int rux_parse_config_file(rux_config *cfg, FILE *file);
/* One line, cut in place: 0 stored or ignored ('#', empty), -1 bad. */
RUX_API int rux_parse_config_line(rux_config *cfg, char *line);
/* The stored value, owned by the configuration until its entry changes. */
RUX_API int rux_config_getstr(rux_config *cfg, const char *key, const char **out);
/* The value with $name references of other keys replaced, computed once per
 * entry and owned by the configuration; -29 for references that expand
 * without end (more than 1000 replacements, or past 1 MiB). A name runs to
 * the next of / \ . $ ( ) - + [ ] ; : < > ? * " ' or the end; '\' keeps
 * the character after it as it is. One pass: a referenced value is
 * expanded in turn, while the text before a reference is not scanned
 * again (a name never takes in the text that replaced the next one). */
RUX_API int rux_config_getstr_expand(rux_config *cfg, const char *key, const char **out);
/* Integers of size 1, 2, 4 or 8 bytes (strtoll/strtoull, base 0) that use
 * up the value and fit the size; a leading '-' never passes as unsigned.
 * Any other size is an invariant failure (also for a key that is missing). */
RUX_API int rux_config_getint(rux_config *cfg, const char *key, void *out, int size);
RUX_API int rux_config_getuint(rux_config *cfg, const char *key, void *out, int size);
/* The value as an address (the default port applies when it has none). */
RUX_API int rux_config_getnetaddr(rux_config *cfg, const char *key, const char *default_port,
                                  rux_netaddr *out);
/* Setters store copies (insert or replace) and return 0. An entry that
 * would not read back from a written file as it was set is refused with
 * -29 and nothing stored: a LF in key or value (a CR inside either is kept,
 * as the readers keep it), '=' in the key, a key starting with '#', white
 * space (CR too) at either end of key or value, or a key=value line longer
 * than 511 characters. Empty keys or values are an invariant failure. */
RUX_API int rux_config_setstr(rux_config *cfg, const char *key, const char *value);
RUX_API int rux_config_setint(rux_config *cfg, const char *key, uint64_t value);
RUX_API int rux_config_setint_hex(rux_config *cfg, const char *key, uint64_t value);
RUX_API int rux_config_setnetaddr(rux_config *cfg, const char *key, const rux_netaddr *addr);
/* 1 when the key was there, else 0. */
RUX_API int rux_config_unset(rux_config *cfg, const char *key);
/* fn(arg, key, value) for every entry in key order; 0. */
RUX_API int rux_config_get_view(rux_config *cfg, void (*fn)(void *arg, const char *key, const char *value),
                                void *arg);
/* Writes the file through a temporary file in the same folder, flushed to
 * disk and renamed over path, so the old file survives any failure. A
 * replaced file keeps its mode and (where permitted) its owner; a new one
 * gets 0666 less the umask; a symbolic link is written through to its
 * target and stays a link. The process umask is never changed.
 * Positive codes: 0, 30 for a NULL cfg or path, 6 when writing fails. */
RUX_API int rux_write_config(rux_config *cfg, const char *path);
/* All entries as key=value lines in one heap string (free with __rux_free). */
RUX_API char *rux_write_config_mem(rux_config *cfg);

RUX_END_DECLS

#endif
