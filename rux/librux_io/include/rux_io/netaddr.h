/* Network addresses: parsing with name resolution, formatting, conversion
 * to and from system socket addresses, ordering. All functions are
 * thread-safe except rux_parse_netaddr_err. Parsing and lookups block:
 * coroutines use the rux_co_ forms, which run them on "co_io". */
#ifndef RUX_IO_NETADDR_H
#define RUX_IO_NETADDR_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

#define RUX_NETADDR_IPV4 1
#define RUX_NETADDR_IPV6 2
#define RUX_NETADDR_LOCAL 3

typedef struct rux_netaddr {
  int32_t type;      /* RUX_NETADDR_; 4 is taken as IPv4 */
  uint32_t port;     /* network byte order in the low 16 bits; 0 = none */
  uint8_t addr[16];  /* IPv4: the first 4 bytes */
} rux_netaddr;

/* One record of a lookup result, followed in the same block by its address
 * and canonical name; the whole chain is one block. */
typedef struct rux_addrinfo {
  int32_t flags;
  int32_t family;
  int32_t socktype;
  int32_t protocol;
  uint64_t addrlen;
  char *canonname;   /* UTF-8 or NULL */
  void *addr;        /* system socket address */
  struct rux_addrinfo *next;
} rux_addrinfo;

/* Parsing: "host", "host:port", "[v6]" or "[v6]:port" with the first
 * address found. Errors are positive Winsock numbers: 11001 for text of the
 * wrong shape (or no port and no default, or an empty port after ':'),
 * 10109 for a numeric port above 65535, 10047 for no IPv4/IPv6 address,
 * else the resolver's. A record holds no IPv6 scope, and without it a
 * link-local address names another place: text with one ("[fe80::1%lo]")
 * is refused with 11001, and a looked-up address with one is left out. */
RUX_API int rux_parse_netaddr(const char *text, rux_netaddr *out);
RUX_API int rux_parse_netaddr_port(const char *text, const char *default_port, rux_netaddr *out);
/* Every address in resolver order in *array (count records, freed by the
 * caller with __rux_free; a memory shortage ends the program). */
RUX_API int rux_parse_netaddr_port_multi(const char *text, const char *default_port, int *count,
                                         rux_netaddr **array);
/* The system text of a parsing or lookup error, in one static buffer
 * shared by all callers (not thread-safe). */
RUX_API const char *rux_parse_netaddr_err(int code);
/* "1.2.3.4:80", "[::1]:8080", or without ":port" when the port is 0; the
 * length snprintf gives, or -1 (buf empty) for an unsupported type. A size
 * of 0 or below writes nothing (the length is still returned). */
RUX_API int rux_format_netaddr(char *buf, int size, const rux_netaddr *a);
/* A new system socket address in *sa (freed with __rux_free) and its
 * length; -87 for other types, -8 when memory is short. */
RUX_API int rux_netaddr2sockaddr(const rux_netaddr *a, void **sa, int *len);
/* 0, or -87 for a family other than IPv4, IPv6 and local. An IPv6 scope is not kept (the address
 * type holds none): a link-local peer's or socket's address comes back without it. */
RUX_API int rux_sockaddr2netaddr(rux_netaddr *out, const void *sa);
/* Orders by type, port word, address bytes. */
RUX_API int rux_netaddr_cmp(const rux_netaddr *a, const rux_netaddr *b);
RUX_API int rux_netaddr_cmp_ignore_port(const rux_netaddr *a, const rux_netaddr *b);
/* 1 for the all-zero address, 0 otherwise, -87 for other types. */
RUX_API int rux_is_zero_netaddr(const rux_netaddr *a);
/* Lookup with UTF-8 names (either may be NULL); 0 and *out (freed with
 * rux_freeaddrinfo) holding every record the resolver gave, or a positive
 * Winsock/Windows error. A service that reads as a number must be digits
 * only, up to 65535 (else 10109, never a wrapped port). Hints use flags,
 * family, socktype and protocol. */
RUX_API int rux_getaddrinfo(const char *node, const char *service, const rux_addrinfo *hints,
                            rux_addrinfo **out);
RUX_API void rux_freeaddrinfo(rux_addrinfo *ai);
/* 0 or the negated Winsock error (-10014 for len 0 or below, buf untouched;
 * -10063 for a name longer than len-1 bytes). All len bytes of buf are
 * zeroed first and again on failure, so no part of a name is left; on
 * success it holds the whole name. */
RUX_API int rux_gethostname(char *buf, int len);
/* Reverse lookup that requires a name: 0, a positive error (10014 when the
 * name and its NUL do not fit in len bytes: buf then empty, never a cut
 * name), or -1 when the address cannot be converted. */
RUX_API int rux_netaddr2hostname(const rux_netaddr *a, char *buf, int len);

/* The same from a coroutine, run on the process's "co_io" pool. */
RUX_API int rux_co_getaddrinfo(const char *node, const char *service, const rux_addrinfo *hints,
                               rux_addrinfo **out);
RUX_API int rux_co_parse_netaddr(const char *text, rux_netaddr *out);
RUX_API int rux_co_parse_netaddr_port(const char *text, const char *default_port, rux_netaddr *out);
RUX_API int rux_co_parse_netaddr_port_multi(const char *text, const char *default_port, int *count,
                                            rux_netaddr **array);

RUX_END_DECLS

#endif
