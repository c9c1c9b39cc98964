// The sync-I/O object: a thread that runs queued blocking requests in
// order, holds writes until a flush on their file, and hands finished
// requests back to the loop through a wake-up connection.
#include <errno.h>
#include <string.h>

#include "completion_port.h"
#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/sync_io.h"
#include "sync_io_internal.h"
#include "thread.h"

// Runs blocking file requests on one worker thread, so that the loop does not wait for them.
// Submit appends to queue under lock; the worker takes the whole queue, runs it in order and moves
// each request to finished, or parks a write on flush_wait until its handle is flushed. The posted
// wake-up then makes the loop call TakeFinished, which runs the completions. Only the worker
// touches flush_wait once it runs, so that list has no lock. Start, submit and stop belong on the
// loop thread, and stop needs in_flight at zero.
void (*ruxi_sync_io_handed_over)(rux_sync_io* obj) = nullptr;

namespace {

constexpr int kShortWrite = -112;
constexpr int kIoError = -5;

ruxi_port* PortOf(rux_process* p) { return static_cast<ruxi_port*>(p->port); }
// The cast holds only while the wake-up connection sits at offset 0 of rux_sync_io.
rux_sync_io* ObjOf(rux_ioconn* conn) { return reinterpret_cast<rux_sync_io*>(conn); }
rux_sync_ioreq* ReqOf(rux_cd_list* l) { return rux_container_of(l, rux_sync_ioreq, links); }

void SetClass(rux_sync_ioreq* req) {
  if (req->result >= 0) return;
  if (req->result == -14) rux_fatal("sync io error: EFAULT");
  req->err_class = rux_errno_to_err(-req->result) == RUX_ERR_NOSPACE ? RUX_ERR_NOSPACE : RUX_ERR_IO;
  RUX_TRACE(7, "IO error op=%x sz=%ld pos=%lld ret=%ld", req->flags, static_cast<long>(req->size),
            static_cast<long long>(req->pos), static_cast<long>(req->result));
}

void Run(rux_sync_ioreq* req) {
  // Cleared so that a reused request does not keep an old error. A request that matches no branch
  // below keeps the result it was submitted with.
  req->err_class = 0;
  // The result holds the byte count in 32 bits: a larger request would wrap it.
  if ((req->flags & (RUX_SYNC_IO_READ | RUX_SYNC_IO_WRITE)) && (req->size > INT32_MAX || req->pos < 0)) {
    req->result = -EINVAL;
    req->err_class = RUX_ERR_IO;
    return;
  }
  if (req->flags & RUX_SYNC_IO_READ) {
    int64_t n = rux_sync_nread(req->handle, req->pos, req->buf, req->size);
    req->result = static_cast<int32_t>(n);
    // A short read fails unless RUX_SYNC_IO_SHORT_OK is set: with size 4096 and n 1000 the result
    // is -5, or 1000 with the flag. A negative n becomes -5 either way.
    if (n != static_cast<int64_t>(req->size) && !(n >= 0 && (req->flags & RUX_SYNC_IO_SHORT_OK))) {
      req->result = kIoError;
      req->err_class = RUX_ERR_IO;
      return;
    }
  } else if (req->flags & RUX_SYNC_IO_WRITE) {
    int64_t n = req->size == 0 ? 0 : rux_sync_nwrite(req->handle, req->pos, req->buf, req->size);
    req->result = static_cast<int32_t>(n == kShortWrite ? kShortWrite : n);
  } else if ((req->flags & RUX_SYNC_IO_TRUNCATE) && !(req->flags & (RUX_SYNC_IO_NOTRUNC | RUX_SYNC_IO_NOTRUNC2))) {
    req->result = rux_sync_ftruncate(req->handle, static_cast<uint64_t>(req->pos));
  }
  SetClass(req);
}

// Finishes the writes waiting for a flush of handle, with the flush's error.
void FlushWaiters(rux_sync_io* obj, intptr_t handle, rux_cd_list* done) {
  int rc = rux_sync_fsync(handle);
  uint32_t cls = 0;
  if (rc < 0) {
    RUX_TRACE(7, "fsync error %d", rc);
    cls = rux_errno_to_err(-rc) == RUX_ERR_NOSPACE ? RUX_ERR_NOSPACE : RUX_ERR_IO;
  }
  rux_cd_list* l = obj->flush_wait.next;
  while (l != &obj->flush_wait) {
    // Read before the move, because rux_cd_list_add_tail relinks l into done.
    rux_cd_list* next = l->next;
    rux_sync_ioreq* r = ReqOf(l);
    if (r->handle == handle) {
      rux_cd_list_del(l);
      // A write that failed by itself keeps its own error: with rc -28, results of 4096 and -5
      // become -28 and -5.
      if (rc < 0 && r->result >= 0) {
        r->result = rc;
        r->err_class = cls;
      }
      rux_cd_list_add_tail(done, l);
    }
    l = next;
  }
}

void* Worker(void* arg) {
  auto* obj = static_cast<rux_sync_io*>(arg);
  pthread_setname_np(pthread_self(), "sync_io");
  pthread_mutex_lock(&obj->lock);
  while (!obj->stop) {
    if (rux_cd_list_empty(&obj->queue)) {
      obj->idle++;
      // The wait gives up the lock atomically, so no submit or stop can slip in between the tests
      // and the wait. A spurious wake-up only repeats the tests.
      pthread_cond_wait(&obj->cond, &obj->lock);
      obj->idle--;
      continue;
    }
    rux_cd_list work;
    rux_cd_list_init(&work);
    while (!rux_cd_list_empty(&obj->queue)) {
      rux_cd_list* l = obj->queue.next;
      rux_cd_list_del(l);
      rux_cd_list_add_tail(&work, l);
    }
    pthread_mutex_unlock(&obj->lock);
    rux_cd_list done;
    rux_cd_list_init(&done);
    while (!rux_cd_list_empty(&work)) {
      rux_cd_list* l = work.next;
      rux_cd_list_del(l);
      rux_sync_ioreq* req = ReqOf(l);
      Run(req);
      bool write = req->flags & RUX_SYNC_IO_WRITE;
      if (!write || (req->flags & RUX_SYNC_IO_NOFLUSH)) {
        rux_cd_list_add_tail(&done, l);
        continue;
      }
      // Parked before the flag test, so a flushing write completes together with the earlier
      // writes on its handle. Without a flush flag it stays parked across batches.
      rux_cd_list_add_tail(&obj->flush_wait, l);
      if (req->flags & (RUX_SYNC_IO_FLUSH | RUX_SYNC_IO_FLUSH2)) FlushWaiters(obj, req->handle, &done);
    }
    if (!rux_cd_list_empty(&done)) {
      // At most one wake-up is queued, and only while finished requests
      // wait for it: once the loop took the last one, nothing of this
      // object is left in the port for a stop to race with.
      pthread_mutex_lock(&obj->finished_lock);
      while (!rux_cd_list_empty(&done)) {
        rux_cd_list* l = done.next;
        rux_cd_list_del(l);
        rux_cd_list_add_tail(&obj->finished, l);
      }
      if (!obj->wake_queued) {
        obj->wake_queued = 1;
        RUX_BUG_ON(ruxi_port_post(PortOf(obj->wakeup.conn.process), &obj->wakeup.req.ov, 1, 0) != 0);
      }
      pthread_mutex_unlock(&obj->finished_lock);
      if (ruxi_sync_io_handed_over) ruxi_sync_io_handed_over(obj);
    }
    pthread_mutex_lock(&obj->lock);
  }
  pthread_mutex_unlock(&obj->lock);
  return nullptr;
}

void TakeFinished(rux_ioconn* conn) {
  rux_sync_io* obj = ObjOf(conn);
  rux_cd_list done;
  rux_cd_list_init(&done);
  pthread_mutex_lock(&obj->finished_lock);
  // Cleared under the lock that also empties finished, so a batch handed over later posts a new
  // wake-up and is not stranded.
  obj->wake_queued = 0;
  while (!rux_cd_list_empty(&obj->finished)) {
    rux_cd_list* l = obj->finished.next;
    rux_cd_list_del(l);
    rux_cd_list_add_tail(&done, l);
  }
  pthread_mutex_unlock(&obj->finished_lock);
  while (!rux_cd_list_empty(&done)) {
    rux_cd_list* l = done.next;
    rux_cd_list_del(l);
    rux_cd_list_init(l);
    // Counted down first, so the last request's callback already sees zero. The request is on no
    // list by now and is not touched after complete, which may free it or submit it again.
    obj->in_flight--;
    ReqOf(l)->complete(ReqOf(l));
  }
}

void Destroy(rux_ioconn* conn) {
  rux_sync_io* obj = ObjOf(conn);
  pthread_mutex_lock(&obj->lock);
  obj->stop = 1;
  pthread_cond_signal(&obj->cond);
  pthread_mutex_unlock(&obj->lock);
  // The thread uses both locks and the condition until it returns, so the join must come before
  // they are destroyed.
  int err = pthread_join(obj->thread, nullptr);
  if (err) rux_fatal("failed to join sync io thread, err %d(%s)", err, strerror(err));
  pthread_mutex_destroy(&obj->lock);
  pthread_mutex_destroy(&obj->finished_lock);
  pthread_cond_destroy(&obj->cond);
  __rux_free(obj);
}

}  // namespace

extern "C" {

RUX_API int rux_sync_io_start(rux_process* p, rux_sync_io** out) {
  RUX_BUG_ON(!rux_in_loop_thread(p));
  auto* obj = static_cast<rux_sync_io*>(__rux_zmalloc(nullptr, RUX_HERE, 0, sizeof(rux_sync_io)));
  if (!obj) return -12;
  rux_ioconn_init(p, &obj->wakeup.conn);
  rux_iocp_init(&obj->wakeup.req, &obj->wakeup.conn, RUX_IOCP_READ | RUX_IOCP_KEEP);
  obj->wakeup.conn.data_ready = TakeFinished;
  obj->wakeup.conn.destructor = Destroy;
  obj->wakeup.conn.wanted = RUX_EV_READ;
  rux_cd_list_init(&obj->queue);
  rux_cd_list_init(&obj->flush_wait);
  rux_cd_list_init(&obj->finished);
  pthread_mutex_init(&obj->lock, nullptr);
  pthread_mutex_init(&obj->finished_lock, nullptr);
  pthread_cond_init(&obj->cond, nullptr);
  // The worker uses the lists and locks at once, so they are set up before this. The connection is
  // registered afterwards, so a failed start has nothing to unregister.
  if (ruxi_thread_create(&obj->thread, 0, Worker, obj) != 0) {
    int err = static_cast<int>(ruxi_win_error_from_errno(errno, 0));
    __rux_free(obj);
    return -err;
  }
  rux_ioconn_register(&obj->wakeup.conn);
  *out = obj;
  return 0;
}

// A write still parked for a flush counts as in flight, so it has to be flushed and completed
// before this call. The join and the freeing are left to Destroy, the connection's destructor.
RUX_API void rux_sync_io_stop(rux_sync_io* obj) {
  RUX_BUG_ON(!rux_in_loop_thread(obj->wakeup.conn.process) || obj->in_flight != 0);
  rux_ioconn_unregister(&obj->wakeup.conn);
}

RUX_API rux_sync_ioreq* rux_sync_ioreq_alloc(void) {
  auto* req = static_cast<rux_sync_ioreq*>(__rux_zmalloc(nullptr, RUX_HERE, 0, sizeof(rux_sync_ioreq)));
  if (req) rux_cd_list_init(&req->links);
  return req;
}

RUX_API void rux_sync_ioreq_init(rux_sync_ioreq* req) {
  memset(req, 0, sizeof(*req));
  rux_cd_list_init(&req->links);
}

RUX_API void rux_sync_ioreq_free(rux_sync_ioreq* req) { __rux_free(req); }

RUX_API void rux_sync_ioreq_submit(rux_sync_io* obj, rux_sync_ioreq* req) {
  RUX_BUG_ON(!rux_in_loop_thread(obj->wakeup.conn.process));
  pthread_mutex_lock(&obj->lock);
  // idle changes only under the lock. Zero means the worker is not waiting and will test the queue
  // again before it does, so no signal is needed.
  bool wake = obj->idle > 0;
  rux_cd_list_add_tail(&obj->queue, &req->links);
  obj->in_flight++;
  if (wake) RUX_BUG_ON(pthread_cond_signal(&obj->cond) != 0);
  pthread_mutex_unlock(&obj->lock);
}

}  // extern "C"
