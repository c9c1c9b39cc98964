/* TLS sockets over coroutine sockets (OpenSSL 3, TLS 1.2 at least), and PEM
 * reading. A rux_ssl_sock is a rux_co_file: read, write and close it with
 * the rux_co_file_ calls (cast the pointer). Loop thread, from a coroutine.
 * One coroutine may read while another writes, at any sizes, whatever the
 * peer sends between records (key updates that ask for ours, session
 * tickets): a read answers them at once, beside a write that is going on.
 * Output the socket has not taken yet is held: a write waits while 128 KiB
 * or more of it wait (so writes hold about twice that at most); a read
 * waits for it only past 512 KiB, which takes answers the peer asked for
 * and did not take. Every such wait keeps the call's time limit, as
 * co_file.h says: at the limit a read or write returns the bytes it moved
 * (a write's are taken and go out with later calls), or -1460 when none.
 * A read cut short by its time limit (or a failure, or the end of input)
 * after some bytes returns those bytes, and the error with the next read;
 * a write cut short by its limit, the time-out with the next write. A
 * one-attempt write (flag 1) takes at most 128 KiB, only while less than
 * that waits behind the bytes being handed to the socket (so the output held
 * stays within about twice that), and never waits: what the socket does not
 * take at once goes with the next read, write or the close. Reads and writes
 * work in steps of at most 64 of OpenSSL's calls (records, whatever they
 * cost: a peer's key update too); between steps the limit is looked at, so
 * data that keeps flowing holds no call past it, and the loop has its turn.
 * A read of the first data (flag 1) returns after the step that brought
 * some. Once a write failed for a broken connection, every later write
 * returns that connection's error. Closing sends the close
 * notification and waits at most three seconds for the peer's before
 * closing the socket. Certificates and keys are OpenSSL's own objects.
 *
 * The OpenSSL error queue of every thread the library runs OpenSSL on is
 * the application's: the calling thread's, and that of each "co_ssl" pool
 * thread, where the application's own jobs may run too. A call's result
 * depends on that call alone, whatever the queues hold, and the entries in
 * them are left there, in order and with their texts (each call or step
 * puts them back after its own OpenSSL calls, so a mark set on the queue
 * does not survive those). A call tells its own failure by its result and
 * rux_ssl_socket_err_msg, never through the queue.
 *
 * How a stream ends, as reads tell it:
 *   0    the peer closed the TLS session: its close notification came, so
 *        everything it sent has arrived (every later read gives 0 too);
 *   -10  (RUX_ERR_NET_ABORT) the connection ended without the close
 *        notification: closed at a record boundary (the whole records that
 *        came are kept, but nothing says the peer sent all it meant to), or
 *        reset;
 *   -4   (RUX_ERR_NET) the connection ended inside a record: the bytes of
 *        that record are lost.
 * The text of rux_ssl_socket_err_msg says which. */
#ifndef RUX_IO_SSL_SOCK_H
#define RUX_IO_SSL_SOCK_H

#include "rux_io/co_file.h"

RUX_BEGIN_DECLS

struct x509_st;
struct X509_crl_st;
struct evp_pkey_st;
struct x509_store_ctx_st;

typedef struct rux_ssl_sock rux_ssl_sock;

/* get_certs(t, &certs, &crls) gives the trusted certificates and the
 * revocation lists (arrays the caller keeps) and returns their count n
 * (both arrays hold n entries; NULL entries are skipped), or a negative
 * RUX_ERR_ code. */
typedef int (*rux_ssl_get_certs)(rux_ssl_sock *t, struct x509_st ***certs, struct X509_crl_st ***crls);
typedef int (*rux_ssl_verify_cb)(rux_ssl_sock *t, struct x509_store_ctx_st *store, int preverify);

/* Once per process: checks the OpenSSL version and starts the network layer
 * (rux_network_init's result). The arguments are not used. */
RUX_API int rux_ssl_init(int unused, ...);
/* A TLS socket over a connected socket, which it owns from now on. */
RUX_API rux_ssl_sock *rux_ssl_socket(rux_co_file *sock);
RUX_API rux_ssl_sock *rux_ssl_socket_from_fd(intptr_t s);
/* Own certificate and key (both required); 0 or -29 with the error text. */
RUX_API int rux_ssl_socket_set_cert(rux_ssl_sock *t, struct x509_st *cert, struct evp_pkey_st *key);
/* Peer verification with the chain of trust and revocation lists of
 * get_certs (checked by OpenSSL, signatures and dates included), depth the
 * longest chain; require_cert makes a server insist on a client
 * certificate. A client verifies by default, against the system's trust
 * store; depth 0 with get_certs NULL is the explicit opt-out. 0, -29, or
 * get_certs' error. */
RUX_API int rux_ssl_socket_set_verify_peer(rux_ssl_sock *t, unsigned depth, rux_ssl_get_certs get_certs,
                                           int require_cert);
/* cb is called once per handshake, after the chain check, with its result
 * as preverify (1 good, 0 refused); its answer decides (0 refuses). */
RUX_API void rux_ssl_socket_set_verify_peer_cb(rux_ssl_sock *t, rux_ssl_verify_cb cb);
/* The name (or IP address) a client expects in the server's certificate;
 * a name is also sent as the server name, an IP address never is. Without
 * it a verifying client checks the chain only. A final dot is taken off
 * ("localhost." is "localhost"). 0, or -29 for a name that is empty, longer
 * than 253 bytes, or has another empty label (a leading dot, "..").
 */
RUX_API int rux_ssl_socket_set_host(rux_ssl_sock *t, const char *host);
/* Handshakes: 0, -3 failed, -4 no progress or network, -13 (RUX_ERR_
 * RESPONSE_TIMEOUT) when *timeout_ms ran out, -401 revoked, -402
 * expired, -403 unknown CA (alerts from the peer), -404 peer certificate
 * rejected (missing, also a client's that a server requires; untrusted,
 * revoked, wrong name; the text says why). */
RUX_API int rux_ssl_socket_co_connect(rux_ssl_sock *t, int *timeout_ms);
RUX_API int rux_ssl_socket_co_accept(rux_ssl_sock *t, int *timeout_ms);
/* A new reference to the peer's certificate, or NULL. */
RUX_API struct x509_st *rux_ssl_socket_get_peer_cert(rux_ssl_sock *t);
/* The text of the last failure. */
RUX_API const char *rux_ssl_socket_err_msg(rux_ssl_sock *t);

/* PEM text or files; *consumed gets the bytes read, so several objects can
 * be read in turn. Keys take the caller's pass phrase (NULL: unencrypted
 * keys only; nothing is ever asked on a terminal). NULL on failure. */
RUX_API struct x509_st *rux_cert_from_pem(const char *text, int *consumed);
RUX_API struct X509_crl_st *rux_crl_from_pem(const char *text, int *consumed);
RUX_API struct evp_pkey_st *rux_pkey_from_pem(const char *text, int *consumed, const char *pass_phrase);
RUX_API struct x509_st *rux_cert_from_pem_file(const char *path);
RUX_API struct X509_crl_st *rux_crl_from_pem_file(const char *path);
RUX_API struct evp_pkey_st *rux_pkey_from_pem_file(const char *path, const char *pass_phrase);
RUX_API void rux_free_cert(struct x509_st *cert);
RUX_API void rux_free_crl(struct X509_crl_st *crl);
RUX_API void rux_free_pkey(struct evp_pkey_st *key);

RUX_END_DECLS

#endif
