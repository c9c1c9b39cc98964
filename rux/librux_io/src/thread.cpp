// The per-thread record and the creation of the library's threads.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/util.h"
#include "thread.h"

namespace {

// Starts threads through a trampoline that sets up the alternate signal stack before the thread's
// own function runs, and keeps one zeroed record per thread under a pthread key. The key is made
// on the first rux_thread_tls call, and a record is allocated when its thread first asks for it.
pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
bool g_key_ok = false;

// A thread's record is freed when the thread ends.
void FreeRec(void* rec) { __rux_free(rec); }

void MakeKey() { g_key_ok = pthread_key_create(&g_key, FreeRec) == 0; }

struct Start {
  void* (*fn)(void*);
  void* arg;
};

// The start block lives on the heap because ruxi_thread_create may return before the new thread
// reads it; the thread copies it and frees it.
void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  free(p);
  ruxi_thread_altstack();
  return s.fn(s.arg);
}

}  // namespace

int ruxi_thread_create(pthread_t* id, size_t stack_size, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      rux_log(0, "pthread_attr_setstacksize %lu failed: errno=%d err=%d",
              static_cast<unsigned long>(stack_size), errno, rc);
      pthread_attr_destroy(&attr);
      return -1;
    }
  }
  auto* s = static_cast<Start*>(malloc(sizeof(Start)));
  int rc = s == nullptr ? ENOMEM : 0;
  if (s != nullptr) {
    *s = Start{fn, arg};
    rc = pthread_create(id, &attr, Trampoline, s);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took over the block, so it is freed here; after a failed malloc it is null, which
    // free accepts.
    free(s);
    rux_log(0, "pthread_create failed: errno=%d err=%d", errno, rc);
    return -1;
  }
  return 0;
}

int ruxi_thread_join(pthread_t id) { return -pthread_join(id, nullptr); }

extern "C" RUX_API rux_thread_rec* rux_thread_tls(void) {
  pthread_once(&g_key_once, MakeKey);
  RUX_BUG_ON(!g_key_ok);
  auto* rec = static_cast<rux_thread_rec*>(pthread_getspecific(g_key));
  if (rec != nullptr) return rec;
  rec = static_cast<rux_thread_rec*>(__rux_zmalloc(nullptr, RUX_HERE, 1, sizeof(rux_thread_rec)));
  RUX_BUG_ON(pthread_setspecific(g_key, rec) != 0);
  return rec;
}
