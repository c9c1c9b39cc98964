/* The completion port over epoll: readiness turned into completions.
 *
 * Map of this file:
 *   1. descriptor records and pending operations
 *   2. the file threads (operations on regular files, which epoll cannot watch)
 *   3. creating, associating, starting, posting, waiting, cancelling
 *   4. Windows numbers for errno values
 *
 * One lock guards everything; it is never held across a system call that waits. A pollable
 * descriptor is registered edge-triggered once, for input and output: an operation is tried at once
 * and queued only when it would block; every readiness edge retries the queued operations of that
 * direction in order until one would block again. A post or a completion from a file thread wakes a
 * waiter through an eventfd, once per batch. */
#include "completion_port.h"

#include "platform/win/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* ---- 1. descriptor records and pending operations ---- */

typedef struct port_op {          /* lives in rux_overlapped.reserved */
    struct port_op *next;
    struct port_op *prev;
    ruxi_port_attempt_fn fn;
    void *arg;
    void *buf;
    uint32_t len;
    int32_t fd;
    uint32_t direction;
    uint8_t queued;               /* 1 in a descriptor queue, 2 in the file-thread queue, 3 completed */
    uint8_t positioned;
    uint8_t write;
    uint8_t is_socket;
    struct ruxi_port *port;
} port_op;

static_assert(sizeof(port_op) <= sizeof(rux_overlapped::reserved), "port_op fits the reserve");

typedef struct op_list { port_op *first; port_op *last; } op_list;

typedef struct fd_rec {
    uint8_t used;
    uint8_t pollable;
    uint8_t is_socket;
    uint8_t flags;
    op_list in;                   /* waiting for input readiness */
    op_list out;                  /* waiting for output readiness */
} fd_rec;

struct ruxi_port {
    pthread_mutex_t lock;
    int epfd;
    int wakefd;
    int waiting;                  /* a thread sits in epoll_wait */
    int wake_sent;                /* the eventfd was written since that thread went in */
    op_list done;                 /* completions not yet taken */
    int polling;                  /* operations queued on descriptors, waiting for readiness */
    fd_rec *fds;
    int nfds;
    /* file threads */
    pthread_cond_t file_cond;
    op_list file_queue;
    pthread_t file_threads[4];
    int file_thread_count;
    int file_idle;
    int stopping;
};

enum { FILE_THREADS = 4 };

static port_op *op_of(rux_overlapped *ov) { return (port_op *)(void *)ov->reserved; }
static rux_overlapped *ov_of(port_op *op)
{
    return (rux_overlapped *)(void *)((char *)op - offsetof(rux_overlapped, reserved));
}

static void list_append(op_list *l, port_op *op)
{
    op->next = nullptr;
    op->prev = l->last;
    if (l->last)
        l->last->next = op;
    else
        l->first = op;
    l->last = op;
}

static void list_remove(op_list *l, port_op *op)
{
    if (op->prev)
        op->prev->next = op->next;
    else
        l->first = op->next;
    if (op->next)
        op->next->prev = op->prev;
    else
        l->last = op->prev;
    op->next = op->prev = nullptr;
}

static fd_rec *fd_lookup(ruxi_port *port, int fd)
{
    if (fd < 0 || fd >= port->nfds || !port->fds[fd].used)
        return nullptr;
    return &port->fds[fd];
}

/* Caller holds the lock. */
static void wake_waiter(ruxi_port *port)
{
    if (port->waiting && !port->wake_sent) {
        uint64_t one = 1;
        port->wake_sent = 1;
        ssize_t n = write(port->wakefd, &one, sizeof one);
        (void)n;                  /* a full counter still wakes the waiter */
    }
}

/* Caller holds the lock. */
static void complete_locked(ruxi_port *port, port_op *op, uint32_t bytes, uint32_t error)
{
    rux_overlapped *ov = ov_of(op);
    ov->bytes = bytes;
    ov->status = error;
    op->queued = 3;
    list_append(&port->done, op);
    wake_waiter(port);
}

/* Retries the queued operations of one direction; caller holds the lock. */
static void retry_list(ruxi_port *port, op_list *l)
{
    while (l->first) {
        port_op *op = l->first;
        rux_overlapped *ov = ov_of(op);
        ov->status = 0;
        if (op->fn(ov, op->fd, op->arg) != 0)
            return;
        list_remove(l, op);
        port->polling--;
        complete_locked(port, op, ov->bytes, ov->status);
    }
}

/* ---- 2. the file threads ---- */

static void *file_thread(void *arg)
{
    ruxi_port *port = static_cast<ruxi_port *>(arg);
    pthread_mutex_lock(&port->lock);
    for (;;) {
        while (!port->file_queue.first && !port->stopping) {
            port->file_idle++;
            pthread_cond_wait(&port->file_cond, &port->lock);
            port->file_idle--;
        }
        if (!port->file_queue.first)
            break;
        port_op *op = port->file_queue.first;
        list_remove(&port->file_queue, op);
        op->queued = 0;
        pthread_mutex_unlock(&port->lock);
        rux_overlapped *ov = ov_of(op);
        ov->status = 0;
        op->fn(ov, op->fd, op->arg);          /* blocking is fine here */
        pthread_mutex_lock(&port->lock);
        complete_locked(port, op, ov->bytes, ov->status);
    }
    pthread_mutex_unlock(&port->lock);
    return nullptr;
}

/* Caller holds the lock. Returns 0 or a Windows error number. */
static uint32_t queue_file_op(ruxi_port *port, port_op *op)
{
    if (port->file_idle == 0 && port->file_thread_count < FILE_THREADS) {
        if (pthread_create(&port->file_threads[port->file_thread_count], nullptr, file_thread, port) != 0) {
            if (port->file_thread_count == 0)
                return RUXI_WIN_NOT_ENOUGH_MEMORY;
        } else {
            port->file_thread_count++;
        }
    }
    op->queued = 2;
    list_append(&port->file_queue, op);
    pthread_cond_signal(&port->file_cond);
    return 0;
}

/* ---- 3. the port ---- */

int ruxi_port_create(ruxi_port **out)
{
    *out = nullptr;
    ruxi_port *port = static_cast<ruxi_port *>(calloc(1, sizeof *port));
    if (!port)
        return RUXI_WIN_NOT_ENOUGH_MEMORY;
    port->epfd = epoll_create1(EPOLL_CLOEXEC);
    port->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint32_t err = 0;
    if (port->epfd < 0 || port->wakefd < 0) {
        err = ruxi_win_error_from_errno(errno, 0);
    } else {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (epoll_ctl(port->epfd, EPOLL_CTL_ADD, port->wakefd, &ev) != 0)
            err = ruxi_win_error_from_errno(errno, 0);
    }
    if (err) {
        if (port->epfd >= 0)
            close(port->epfd);
        if (port->wakefd >= 0)
            close(port->wakefd);
        free(port);
        return (int)err;
    }
    pthread_mutex_init(&port->lock, nullptr);
    pthread_cond_init(&port->file_cond, nullptr);
    *out = port;
    return 0;
}

void ruxi_port_close(ruxi_port *port)
{
    if (!port)
        return;
    pthread_mutex_lock(&port->lock);
    port->stopping = 1;
    /* operations not yet on a file thread are forgotten: their owners are going away too */
    while (port->file_queue.first)
        list_remove(&port->file_queue, port->file_queue.first);
    pthread_cond_broadcast(&port->file_cond);
    pthread_mutex_unlock(&port->lock);
    for (int i = 0; i < port->file_thread_count; i++)
        pthread_join(port->file_threads[i], nullptr);
    close(port->epfd);
    close(port->wakefd);
    free(port->fds);
    pthread_cond_destroy(&port->file_cond);
    pthread_mutex_destroy(&port->lock);
    free(port);
}

int ruxi_port_associate(ruxi_port *port, int fd, unsigned flags)
{
    if (fd < 0)
        return RUXI_WIN_INVALID_PARAMETER;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return (int)ruxi_win_error_from_errno(errno, 0);
    int is_socket = S_ISSOCK(st.st_mode);
    pthread_mutex_lock(&port->lock);
    if (fd >= port->nfds) {
        int n = port->nfds ? port->nfds : 64;
        while (n <= fd)
            n *= 2;
        fd_rec *grown = static_cast<fd_rec *>(realloc(port->fds, (size_t)n * sizeof *grown));
        if (!grown) {
            pthread_mutex_unlock(&port->lock);
            return RUXI_WIN_NOT_ENOUGH_MEMORY;
        }
        memset(grown + port->nfds, 0, (size_t)(n - port->nfds) * sizeof *grown);
        port->fds = grown;
        port->nfds = n;
    }
    fd_rec *rec = &port->fds[fd];
    if (rec->used) {
        pthread_mutex_unlock(&port->lock);
        return 0;
    }
    memset(rec, 0, sizeof *rec);
    rec->flags = (uint8_t)flags;
    rec->is_socket = (uint8_t)is_socket;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (uint64_t)fd + 1;
    if (epoll_ctl(port->epfd, EPOLL_CTL_ADD, fd, &ev) == 0) {
        rec->pollable = 1;
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && !(fl & O_NONBLOCK))
            fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    } else if (errno != EPERM) {
        int err = errno;
        pthread_mutex_unlock(&port->lock);
        return (int)ruxi_win_error_from_errno(err, is_socket);
    }
    rec->used = 1;
    pthread_mutex_unlock(&port->lock);
    return 0;
}

static int cancel_locked(ruxi_port *port, int fd, rux_overlapped *only)
{
    int found = 0;
    fd_rec *rec = fd_lookup(port, fd);
    if (rec) {
        op_list *lists[2] = {&rec->in, &rec->out};
        for (int i = 0; i < 2; i++) {
            port_op *op = lists[i]->first;
            while (op) {
                port_op *next = op->next;
                if (!only || op == op_of(only)) {
                    list_remove(lists[i], op);
                    port->polling--;
                    complete_locked(port, op, 0, RUXI_WIN_OPERATION_ABORTED);
                    found = 1;
                }
                op = next;
            }
        }
    }
    port_op *op = port->file_queue.first;
    while (op) {
        port_op *next = op->next;
        if (op->fd == fd && (!only || op == op_of(only))) {
            list_remove(&port->file_queue, op);
            complete_locked(port, op, 0, RUXI_WIN_OPERATION_ABORTED);
            found = 1;
        }
        op = next;
    }
    return found;
}

void ruxi_port_dissociate(ruxi_port *port, int fd)
{
    pthread_mutex_lock(&port->lock);
    fd_rec *rec = fd_lookup(port, fd);
    if (rec) {
        cancel_locked(port, fd, nullptr);
        if (rec->pollable)
            epoll_ctl(port->epfd, EPOLL_CTL_DEL, fd, nullptr);
        memset(rec, 0, sizeof *rec);
    }
    pthread_mutex_unlock(&port->lock);
}

static int start_op(ruxi_port *port, int fd, rux_overlapped *ov, int direction, ruxi_port_attempt_fn fn,
                    void *arg, void *buf, uint32_t len, int positioned)
{
    port_op *op = op_of(ov);
    memset(op, 0, sizeof *op);
    op->fn = fn;
    op->arg = arg;
    op->buf = buf;
    op->len = len;
    op->fd = fd;
    op->direction = (uint32_t)direction;
    op->positioned = (uint8_t)positioned;
    op->write = direction == RUXI_PORT_OUT;
    op->port = port;
    ov->status = 0;
    ov->bytes = 0;
    pthread_mutex_lock(&port->lock);
    fd_rec *rec = fd_lookup(port, fd);
    if (!rec) {
        pthread_mutex_unlock(&port->lock);
        return RUXI_WIN_INVALID_HANDLE;
    }
    op->is_socket = rec->is_socket;
    if (!rec->pollable) {
        uint32_t err = queue_file_op(port, op);
        pthread_mutex_unlock(&port->lock);
        return err ? (int)err : RUXI_WIN_IO_PENDING;
    }
    op_list *l = direction == RUXI_PORT_OUT ? &rec->out : &rec->in;
    /* operations of one direction complete in the order they were started */
    if (!l->first && fn(ov, fd, arg) == 0) {
        uint32_t status = ov->status;
        if (status == 0 && !(rec->flags & RUXI_PORT_SKIP_ON_SUCCESS))
            complete_locked(port, op, ov->bytes, 0);
        pthread_mutex_unlock(&port->lock);
        return (int)status;
    }
    op->queued = 1;
    list_append(l, op);
    port->polling++;
    pthread_mutex_unlock(&port->lock);
    return RUXI_WIN_IO_PENDING;
}

int ruxi_port_start(ruxi_port *port, int fd, rux_overlapped *ov, int direction, ruxi_port_attempt_fn fn,
                    void *arg)
{
    if (!fn || (direction != RUXI_PORT_IN && direction != RUXI_PORT_OUT))
        return RUXI_WIN_INVALID_PARAMETER;
    return start_op(port, fd, ov, direction, fn, arg, nullptr, 0, 0);
}

static int attempt_rw(rux_overlapped *ov, int fd, void *arg)
{
    (void)arg;
    port_op *op = op_of(ov);
    for (;;) {
        ssize_t n;
        if (op->is_socket)
            n = op->write ? send(fd, op->buf, op->len, MSG_NOSIGNAL) : recv(fd, op->buf, op->len, 0);
        else if (op->write)
            n = op->positioned ? pwrite(fd, op->buf, op->len, (off_t)ov->offset) : write(fd, op->buf, op->len);
        else
            n = op->positioned ? pread(fd, op->buf, op->len, (off_t)ov->offset) : read(fd, op->buf, op->len);
        if (n >= 0) {
            ov->bytes = (uint32_t)n;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        ov->status = ruxi_win_error_from_errno(errno, op->is_socket);
        ov->bytes = 0;
        return 0;
    }
}

int ruxi_port_read(ruxi_port *port, int fd, rux_overlapped *ov, void *buf, uint32_t len, int positioned)
{
    return start_op(port, fd, ov, RUXI_PORT_IN, attempt_rw, nullptr, buf, len, positioned);
}

int ruxi_port_write(ruxi_port *port, int fd, rux_overlapped *ov, const void *buf, uint32_t len,
                    int positioned)
{
    return start_op(port, fd, ov, RUXI_PORT_OUT, attempt_rw, nullptr, (void *)buf, len, positioned);
}

int ruxi_port_post(ruxi_port *port, rux_overlapped *ov, uint32_t bytes, uint32_t error)
{
    port_op *op = op_of(ov);
    pthread_mutex_lock(&port->lock);
    if (op->port == port && op->queued == 3) {
        // its completion is still queued: one delivery serves both (a record is in one place)
        pthread_mutex_unlock(&port->lock);
        return 0;
    }
    if (op->port == port && (op->queued == 1 || op->queued == 2)) {
        pthread_mutex_unlock(&port->lock);
        return RUXI_WIN_INVALID_PARAMETER;    // still pending
    }
    memset(op, 0, sizeof *op);
    op->fd = -1;
    op->port = port;
    complete_locked(port, op, bytes, error);
    pthread_mutex_unlock(&port->lock);
    return 0;
}

/* Caller holds the lock. */
static int take_done(ruxi_port *port, rux_overlapped **out, int max)
{
    int n = 0;
    while (n < max && port->done.first) {
        port_op *op = port->done.first;
        list_remove(&port->done, op);
        op->queued = 0;
        out[n++] = ov_of(op);
    }
    return n;
}

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int ruxi_port_wait(ruxi_port *port, rux_overlapped **out, int max, int timeout_ms)
{
    enum { EVENTS = 64 };
    struct epoll_event evs[EVENTS];
    int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : timeout_ms < 0 ? -1 : 0;
    pthread_mutex_lock(&port->lock);
    for (;;) {
        int n = take_done(port, out, max);
        if (n > 0) {
            pthread_mutex_unlock(&port->lock);
            return n;
        }
        int wait_ms = -1;
        if (deadline == 0) {
            wait_ms = 0;
        } else if (deadline > 0) {
            int64_t left = deadline - now_ms();
            wait_ms = left > 0 ? (int)left : 0;
        }
        // nothing waits for readiness and nothing may sleep: no system call needed
        if (wait_ms == 0 && port->polling == 0) {
            pthread_mutex_unlock(&port->lock);
            return 0;
        }
        port->waiting = 1;
        port->wake_sent = 0;
        pthread_mutex_unlock(&port->lock);
        int got = epoll_wait(port->epfd, evs, EVENTS, wait_ms);
        int err = got < 0 ? errno : 0;
        pthread_mutex_lock(&port->lock);
        port->waiting = 0;
        for (int i = 0; i < got; i++) {
            if (evs[i].data.u64 == 0) {
                uint64_t count;
                ssize_t r = read(port->wakefd, &count, sizeof count);
                (void)r;
                continue;
            }
            fd_rec *rec = fd_lookup(port, (int)(evs[i].data.u64 - 1));
            if (!rec)
                continue;             /* dissociated while we waited */
            uint32_t e = evs[i].events;
            if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                retry_list(port, &rec->in);
            if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR))
                retry_list(port, &rec->out);
        }
        if (got < 0 && err != EINTR) {
            pthread_mutex_unlock(&port->lock);
            return -(int)ruxi_win_error_from_errno(err, 0);
        }
        if (port->done.first)
            continue;
        if (deadline == 0 || (deadline > 0 && now_ms() >= deadline)) {
            pthread_mutex_unlock(&port->lock);
            return 0;
        }
    }
}

int ruxi_port_cancel(ruxi_port *port, int fd, rux_overlapped *ov)
{
    pthread_mutex_lock(&port->lock);
    int found = cancel_locked(port, fd, ov);
    pthread_mutex_unlock(&port->lock);
    return found ? 0 : RUXI_WIN_NOT_FOUND;
}

/* ---- 4. Windows numbers for errno values ---- */

uint32_t ruxi_win_error_from_errno(int err, int for_socket)
{
    /* The platform layer's tables, except where the loop's callers rely on
     * their own reading: a file that would block is the loop's "pending", a
     * write into a closed pipe is ERROR_NO_DATA, and a send to a socket the
     * peer shut down is WSAESHUTDOWN. */
    if (for_socket)
        return err == EPIPE ? 10058 : platform::WsaErrorFromErrno(err);
    if (err == EAGAIN) return 997;
    if (err == EPIPE) return 232;
    return platform::WinErrorFromErrno(err);
}
