// Socket helpers shared by the socket layers (plain, coroutine, TLS).
#pragma once

#include "completion_port.h"
#include "rux_io/socket.h"

// Non-blocking mode; a failure is an invariant failure.
void ruxi_sock_nonblock(intptr_t s);
// 0 or the negated Winsock error.
int ruxi_sock_keepalive(intptr_t s);
int ruxi_sock_nodelay(intptr_t s);
// A non-blocking stream socket of family; with p, descriptors are asked
// back from p's users once when there are too many. fd or negated error.
int ruxi_sock_create(rux_process* p, int family);
// Starts one port operation of conn (RUX_IOCP_READ or _WRITE): 0 done (a
// completion follows), 997 pending, else the Windows error.
int ruxi_sock_start_op(rux_ioconn* conn, uint32_t flags, ruxi_port_attempt_fn fn, void* arg);
// Takes a queued message off its socket's queue: 0, or -16 for the message
// being sent.
int ruxi_sock_cancel_msg(rux_msg* m);
// Sets up a message socket record (for the transport, and tests).
void ruxi_sock_init(rux_process* p, rux_sock* s);
// The port attempt of a non-blocking connect: done with the connect's
// result, or -1 while it is still under way.
int ruxi_sock_connect_attempt(rux_overlapped* ov, int fd, void* unused);
