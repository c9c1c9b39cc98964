/* The socket layer: start-up, small socket functions, callback-driven
 * connectors and listeners, and message sockets with their queued messages.
 * Everything but rux_network_init runs in the loop thread. Sockets are
 * descriptors (intptr_t, -1 for none); errors are Winsock numbers, negated
 * unless told otherwise.
 *
 * The message transport (what would move message bytes on the wire) does not
 * exist here: rux_sockio_fdinit makes no message socket, so connectors report
 * RUX_ERR_NET through their failed callback and listeners close what they
 * accept after calling established with NULL. */
#ifndef RUX_IO_SOCKET_H
#define RUX_IO_SOCKET_H

#include "rux_io/base.h"
#include "rux_io/list.h"
#include "rux_io/loop.h"
#include "rux_io/netaddr.h"
#include "rux_io/timer.h"

RUX_BEGIN_DECLS

struct rux_sock;

/* One message: a header followed, when allocated, by its payload. */
typedef struct rux_msg {
  rux_cd_list links;           /* in its socket's write queue while queued */
  uint32_t error;              /* RUX_ERR_ code it ended with; bit 31: from the peer */
  uint64_t error_origin;
  uint64_t start_time;         /* monotonic ms when queued */
  struct rux_msg *parent;      /* of a clone */
  struct rux_sock *sock;
  void *owner;                 /* the owning request; NULL when freed */
  uint32_t size;
  int32_t refs;                /* the done function runs when users drop to 0 */
  uint8_t in_req_list;
  uint8_t req_slot;            /* at most 63 */
  uint8_t state;               /* 2 queued, 3 finished */
  rux_cd_list req_links;       /* its place in the owner's list */
  void *(*chunk)(struct rux_msg *m, uint32_t offset, uint32_t *len);
  void (*done)(struct rux_msg *m);
  void (*destructor)(struct rux_msg *m);
} rux_msg;

#define RUX_MSG_QUEUED 2
#define RUX_MSG_FINISHED 3

#define RUX_SOCK_THROTTLED 0x1u
#define RUX_SOCK_NOREAD 0x8u

/* What a transport's socket does, in this order. */
typedef struct rux_sock_ops {
  void (*start)(struct rux_sock *s);
  void (*throttle)(struct rux_sock *s);
  void (*unthrottle)(struct rux_sock *s);
  void (*sendmsg)(struct rux_sock *s, rux_msg *m);
  int (*cancelmsg)(rux_msg *m);
  void (*abort_err)(struct rux_sock *s, int error);
  void (*setup_buffers)(struct rux_sock *s, int send_size, int receive_size, int send_only_size);
  void (*push)(struct rux_sock *s);
  int (*local_addr)(struct rux_sock *s, rux_netaddr *out);
  int (*peer_addr)(struct rux_sock *s, rux_netaddr *out);
  int (*nothing)(struct rux_sock *s);
} rux_sock_ops;

/* A message socket. The hold count of conn counts its live input messages. */
typedef struct rux_sock {
  rux_ioconn conn;
  const rux_sock_ops *ops;
  rux_msg *rx_msg;             /* the message being received */
  rux_cd_list write_queue;
  uint64_t queued_bytes;
  rux_timer write_timer;
  uint32_t write_timeout_ms;
  uint32_t flags;              /* RUX_SOCK_ */
  void *rpc;                   /* the request it serves */
  int32_t error;
  uint32_t sending;            /* the first queued message is on its way */
  void (*queue_empty)(struct rux_sock *s);
  void (*abort_cb)(struct rux_sock *s);
} rux_sock;

/* Once per process, before the loop starts: 0 or the positive Winsock error. */
RUX_API int rux_network_init(void);
/* -1 is ignored. */
RUX_API void rux_sock_close(intptr_t s);
/* Shuts the send side down; -1 is ignored. */
RUX_API void rux_sock_shutdown(intptr_t s);
RUX_API int rux_sock_getpeername(intptr_t s, rux_netaddr *out);
RUX_API int rux_sock_getsockname(intptr_t s, rux_netaddr *out);
/* Sets the buffer sizes above 0 (the system may round them); a size of 0 or
 * below leaves its buffer as it was. A socket of -1 is ignored. */
RUX_API void rux_sock_setup_buffers(intptr_t s, int send_size, int receive_size);
/* Nothing to push here. */
RUX_API void rux_sock_push(void);
/* Would make a message socket of a connected socket; there is no transport
 * here, so it returns NULL (no message socket) and leaves fd alone. */
RUX_API rux_sock *rux_sockio_fdinit(void *context, intptr_t fd, uint32_t a, uint32_t b);

struct rux_sockconnect;
struct rux_socklisten;

/* The caller's table for connectors and listeners. */
typedef struct rux_sock_user_ops {
  /* Non-zero when it dealt with error (0 for none) itself. */
  int (*check)(void *obj, int error);
  void (*established)(void *obj, rux_sock *s, void *data);
  void (*failed)(void *obj, int error);
  /* The first argument of rux_sockio_fdinit. */
  void *(*context)(void *obj);
} rux_sock_user_ops;

typedef struct rux_sockconnect {
  rux_ioconn conn;
  const rux_sock_user_ops *user_ops;
  void *user_data;
  int (*complete)(struct rux_sockconnect *c);
  uint32_t error;
  uint32_t param[2];
  int32_t addr_len;
  uint8_t addr[28];
  rux_iocp req;
} rux_sockconnect;

typedef struct rux_socklisten {
  rux_ioconn conn;
  const rux_sock_user_ops *user_ops;
  void *user_data;
  uint32_t param[2];
  void (*accepted)(struct rux_socklisten *l, intptr_t fd);
  rux_timer retry;
  intptr_t accept_fd;          /* the accepted socket waiting to be handed over; -1 none */
  int32_t addr_len;
  uint8_t addr[28];
  rux_iocp req;
} rux_socklisten;

/* A connector to a (NULL when the address cannot be converted). The caller
 * sets user_ops and user_data, then starts it. */
RUX_API rux_sockconnect *rux_sockconnect_init(rux_process *p, const rux_netaddr *a);
RUX_API rux_sockconnect *rux_sockconnect_init_sa(rux_process *p, const void *sa, int len);
/* 1 connected at once, 997 pending (the result comes through the user's
 * table), or the completion's result after an immediate failure. */
RUX_API int rux_sockconnect_start(rux_process *p, rux_sockconnect *c);
RUX_API void rux_sockconnect_abort(rux_sockconnect *c, int error);

RUX_API rux_socklisten *rux_socklisten_alloc(rux_process *p, const rux_netaddr *a);
RUX_API rux_socklisten *rux_socklisten_alloc_sa(rux_process *p, const void *sa, int len);
/* Listens (backlog 16) and keeps one accept outstanding; 0 or the negated
 * Winsock error. The bound address is in l->addr afterwards. */
RUX_API int rux_socklisten_start(rux_socklisten *l);
/* Closes further accepted sockets at once and unregisters the listener. */
RUX_API void rux_socklisten_stop(rux_socklisten *l);

RUX_API void rux_sockio_start(rux_sock *s);
/* A message with len payload bytes after its header; NULL when memory is short, or for a negative
 * len (an input message then takes no hold on s). */
RUX_API rux_msg *rux_alloc_input_msg(rux_sock *s, int len);
RUX_API rux_msg *rux_alloc_output_msg(int len);
/* The caller takes a reference on m first. */
RUX_API rux_msg *rux_clone_msg(rux_msg *m);
/* References must be 0. */
RUX_API void rux_free_msg(rux_msg *m);
RUX_API void rux_sock_sendmsg(rux_sock *s, rux_msg *m);
RUX_API void rux_sock_throttle(rux_sock *s);
RUX_API void rux_sock_unthrottle(rux_sock *s);
/* Ends s with RUX_ERR_NET_ABORT: every queued message finishes with it in
 * order, then the abort callback runs once. NULL is ignored. */
RUX_API void rux_sock_abort(rux_sock *s);

RUX_END_DECLS

#endif
