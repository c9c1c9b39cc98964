// The accounting allocator. Normal mode calls the C heap directly; debug
// mode puts a 32-byte header before every block and keeps statistics per
// call site, found by the location pointer in a hash table read without
// locking (records are complete before they are published).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"

namespace {

constexpr uint32_t kMagicLive = 0xBA0BAB;
constexpr uint32_t kMagicFreed = 0xDEAD0DAD;
constexpr uint32_t kBuckets = 32768;

struct Item {
  rux_malloc_item pub;  // first: handed to clients as rux_malloc_item*
  Item* next_all;
  std::atomic<Item*> next_bucket;
};

// The magic comes last: the C heap keeps its own links of a freed block in
// the block's first 16 bytes, which would wipe a magic placed there and hide
// a double free.
struct Header {
  uint64_t size;
  pthread_t thread;
  Item* item;
  uint32_t pad;
  uint32_t magic;
};
static_assert(sizeof(Header) == 32, "the header keeps blocks 16-byte aligned");

std::atomic<bool> g_debug{false};
std::atomic<Item*> g_all{nullptr};
std::atomic<Item*> g_buckets[kBuckets];
pthread_mutex_t g_global = PTHREAD_MUTEX_INITIALIZER;

Item* ItemOf(rux_malloc_item* p) { return reinterpret_cast<Item*>(p); }

// The mix step of the lookup2 hash; the bucket is its third word.
uint32_t Bucket(const char* loc) {
  auto p = reinterpret_cast<uint64_t>(loc);
  uint32_t first = 0;
  memcpy(&first, loc, strnlen(loc, 4));
  uint32_t a = static_cast<uint32_t>(p >> 3) + 0x9E3779B9u;
  uint32_t b = static_cast<uint32_t>(p) + 0x9E3779B9u;
  uint32_t c = static_cast<uint32_t>(p >> 24) + first;
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
  return c & (kBuckets - 1);
}

Item* FindItem(uint32_t bucket, const char* loc) {
  for (Item* it = g_buckets[bucket].load(std::memory_order_acquire); it != nullptr;
       it = it->next_bucket.load(std::memory_order_acquire))
    if (it->pub.location == loc) return it;
  return nullptr;
}

[[noreturn]] void Failed(const char* loc) {
  rux_log(0, "Fatal: failed to allocate memory at %s", loc);
  rux_bug(__FILE__, __LINE__, __func__);
}

Item* Lookup(rux_malloc_item* item, const char* loc) {
  if (item != nullptr) return ItemOf(item);
  rux_malloc_item* found = nullptr;
  rux_malloc_item_init(&found, loc);
  return ItemOf(found);
}

// Raises *field to at least value.
void RaiseTo(uint64_t* field, uint64_t value) {
  uint64_t seen = __atomic_load_n(field, __ATOMIC_RELAXED);
  while (value > seen &&
         !__atomic_compare_exchange_n(field, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// The counters are updated with atomic operations, not under a lock: threads allocating at one
// site do not queue behind each other. A reader sees each counter whole, not all of them at one
// instant. Blocks are counted when they are made and when they are freed; a resize (or a charge)
// changes only the bytes, so live blocks (alloc_cnt - free_cnt) stay a count of blocks.
int64_t AddBytes(Item* it, int64_t delta) {
  int64_t now = __atomic_add_fetch(&it->pub.bytes, delta, __ATOMIC_RELAXED);
  RUX_BUG_ON(now < 0);
  if (delta > 0) RaiseTo(&it->pub.max_alloc, static_cast<uint64_t>(now));
  return now;
}

void BlockMade(Item* it, uint64_t size) {
  AddBytes(it, static_cast<int64_t>(size));
  __atomic_add_fetch(&it->pub.alloc_cnt, 1, __ATOMIC_RELAXED);
  RaiseTo(&it->pub.max_size, size);
}

void BlockFreed(Item* it, uint64_t size) {
  AddBytes(it, -static_cast<int64_t>(size));
  __atomic_add_fetch(&it->pub.free_cnt, 1, __ATOMIC_RELAXED);
}

void BlockResized(Item* it, uint64_t old_size, uint64_t new_size) {
  AddBytes(it, static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
  RaiseTo(&it->pub.max_size, new_size);
}

Header* HeaderOf(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header)); }

void* DebugAlloc(Item* it, size_t size, bool zero) {
  if (size > INT64_MAX - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(zero ? calloc(1, size + sizeof(Header)) : malloc(size + sizeof(Header)));
  if (h == nullptr) return nullptr;
  BlockMade(it, size);
  h->magic = kMagicLive;
  h->pad = 0;
  h->size = size;
  h->thread = pthread_self();
  h->item = it;
  return h + 1;
}

}  // namespace

extern "C" {

RUX_API void rux_malloc_debug_enable(void) { g_debug.store(true); }

RUX_API void rux_malloc_item_init(rux_malloc_item** holder, const char* loc) {
  if (!g_debug.load()) {
    *holder = nullptr;
    return;
  }
  uint32_t b = Bucket(loc);
  Item* it = FindItem(b, loc);
  if (it == nullptr) {
    auto* fresh = static_cast<Item*>(calloc(1, sizeof(Item)));
    if (fresh == nullptr) Failed(loc);
    pthread_mutex_lock(&g_global);
    it = FindItem(b, loc);
    if (it != nullptr) {
      free(fresh);
    } else {
      fresh->pub.location = loc;
      fresh->next_all = g_all.load(std::memory_order_relaxed);
      fresh->next_bucket.store(g_buckets[b].load(std::memory_order_relaxed), std::memory_order_relaxed);
      g_buckets[b].store(fresh, std::memory_order_release);
      g_all.store(fresh, std::memory_order_release);
      it = fresh;
    }
    pthread_mutex_unlock(&g_global);
  }
  *holder = &it->pub;
}

RUX_API void* __rux_malloc(rux_malloc_item* item, const char* loc, int fatal, size_t size) {
  void* p = g_debug.load() ? DebugAlloc(Lookup(item, loc), size, false) : malloc(size);
  if (p == nullptr && fatal) Failed(loc);
  return p;
}

RUX_API void* __rux_zmalloc(rux_malloc_item* item, const char* loc, int fatal, size_t size) {
  void* p = g_debug.load() ? DebugAlloc(Lookup(item, loc), size, true) : calloc(1, size);
  if (p == nullptr && fatal) Failed(loc);
  return p;
}

RUX_API void __rux_free(void* p) {
  if (p == nullptr) return;
  if (!g_debug.load()) {
    free(p);
    return;
  }
  Header* h = HeaderOf(p);
  if (h->magic == kMagicFreed) {
    rux_log(0, "Fatal: double free of %p", static_cast<void*>(h));
    RUX_BUG();
  }
  if (h->magic != kMagicLive) {
    rux_log(0, "Fatal: corrupted memory on free - no magic (%p, %p)", p, static_cast<void*>(h));
    RUX_BUG();
  }
  h->magic = kMagicFreed;
  BlockFreed(h->item, h->size);
  free(h);
}

RUX_API void* __rux_realloc(rux_malloc_item* item, const char* loc, int fatal, void* p, size_t size) {
  if (!g_debug.load()) {
    void* r = realloc(p, size);
    if (r == nullptr && fatal && size != 0) Failed(loc);
    return r;
  }
  if (p == nullptr) return __rux_malloc(item, loc, fatal, size);
  if (size == 0) {
    __rux_free(p);
    return nullptr;
  }
  Header* h = HeaderOf(p);
  if (h->magic != kMagicLive) {
    rux_log(0, "Fatal: corrupted memory - no magic (%p, %p, %llu)", p, static_cast<void*>(h),
            static_cast<unsigned long long>(size));
    RUX_BUG();
  }
  Item* it = h->item;
  uint64_t old = h->size;
  auto* nh = size > INT64_MAX - sizeof(Header) ? nullptr
                                               : static_cast<Header*>(realloc(h, size + sizeof(Header)));
  if (nh == nullptr) {
    if (fatal) Failed(loc);
    return nullptr;
  }
  BlockResized(it, old, size);
  nh->size = size;
  return nh + 1;
}

RUX_API char* __rux_strdup(rux_malloc_item* item, const char* loc, int fatal, const char* s) {
  size_t n = strlen(s);
  auto* r = static_cast<char*>(__rux_malloc(item, loc, fatal, n + 1));
  if (r != nullptr) memcpy(r, s, n + 1);
  return r;
}

RUX_API char* __rux_strndup(rux_malloc_item* item, const char* loc, int fatal, const char* s, size_t n) {
  size_t len = strnlen(s, n);
  auto* r = static_cast<char*>(__rux_malloc(item, loc, fatal, len + 1));
  if (r != nullptr) {
    memcpy(r, s, len);
    r[len] = '\0';
  }
  return r;
}

RUX_API char* __rux_vasprintf(rux_malloc_item* item, const char* loc, int fatal, const char* fmt,
                              va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int need = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (need < 0) return nullptr;
  auto* r = static_cast<char*>(__rux_malloc(item, loc, fatal, static_cast<size_t>(need) + 1));
  if (r == nullptr) return nullptr;
  int got = vsnprintf(r, static_cast<size_t>(need) + 1, fmt, ap);
  RUX_BUG_ON(got != need);
  return r;
}

RUX_API char* __rux_asprintf(rux_malloc_item* item, const char* loc, int fatal, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* r = __rux_vasprintf(item, loc, fatal, fmt, ap);
  va_end(ap);
  return r;
}

RUX_API void __rux_alloc_account(void* p, int64_t delta) {
  if (!g_debug.load() || p == nullptr) return;
  Header* h = HeaderOf(p);
  // Neither below 0 nor past what the signed counters hold (h->size stays within them).
  RUX_BUG_ON(delta < 0 && static_cast<uint64_t>(0) - static_cast<uint64_t>(delta) > h->size);
  RUX_BUG_ON(delta > 0 && static_cast<uint64_t>(delta) > static_cast<uint64_t>(INT64_MAX) - h->size);
  // The block carries what was charged to it, so freeing it discharges all.
  uint64_t old = h->size;
  h->size = old + static_cast<uint64_t>(delta);
  BlockResized(h->item, old, h->size);
}

RUX_API void rux_malloc_dump(unsigned flags) {
  rux_log(flags, "---====== RUX MALLOC DUMP ======---");
  if (g_debug.load()) {
    rux_log(flags, "  bytes alloc_cnt free_cnt max_size max_alloc file:line");
    uint64_t total = 0;
    for (Item* it = g_all.load(std::memory_order_acquire); it != nullptr; it = it->next_all) {
      int64_t bytes = __atomic_load_n(&it->pub.bytes, __ATOMIC_RELAXED);
      rux_log(flags, "%7llu %7llu %7llu %7llu %10llu %s", static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(__atomic_load_n(&it->pub.alloc_cnt, __ATOMIC_RELAXED)),
              static_cast<unsigned long long>(__atomic_load_n(&it->pub.free_cnt, __ATOMIC_RELAXED)),
              static_cast<unsigned long long>(__atomic_load_n(&it->pub.max_size, __ATOMIC_RELAXED)),
              static_cast<unsigned long long>(__atomic_load_n(&it->pub.max_alloc, __ATOMIC_RELAXED)),
              it->pub.location);
      total += static_cast<uint64_t>(bytes);
    }
    rux_log(flags, "total %llu bytes allocated", static_cast<unsigned long long>(total));
  } else {
    rux_log(flags, "malloc debug is not enabled");
  }
  rux_log(flags, "---====== MALLOC DUMP END ======---");
}

RUX_API int rux_malloc_stats(uint64_t* bytes, uint64_t* blocks) {
  if (!g_debug.load()) return -1;
  uint64_t b = 0, n = 0;
  for (Item* it = g_all.load(std::memory_order_acquire); it != nullptr; it = it->next_all) {
    b += static_cast<uint64_t>(__atomic_load_n(&it->pub.bytes, __ATOMIC_RELAXED));
    n += __atomic_load_n(&it->pub.alloc_cnt, __ATOMIC_RELAXED) - __atomic_load_n(&it->pub.free_cnt, __ATOMIC_RELAXED);
  }
  *bytes = b;
  *blocks = n;
  return 0;
}

RUX_API int rux_malloc_for_each_item(void (*fn)(rux_malloc_item*)) {
  if (!g_debug.load()) return -1;
  for (Item* it = g_all.load(std::memory_order_acquire); it != nullptr; it = it->next_all) fn(&it->pub);
  return 0;
}

}  // extern "C"
