// What a reader allocates while it works on one fuzz input, watched through
// the sanitizer allocator's hooks: the largest single block and the peak of
// bytes held beyond what was held when the watch began. A reader that sizes
// a buffer from a length it read instead of from the bytes it has shows up
// as a block far larger than the input. Without a sanitizer allocator (a
// build without PFT_SANITIZE) nothing is watched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace fuzz_support {

// Limits for an input of n bytes. A string read from the input may grow to
// twice its length and widen to UTF-16 on top; the binary XML reader takes
// long strings in 64 KiB pieces. The DOM of a trailer costs a few hundred
// bytes per element, and an element needs at least three input bytes.
inline size_t SingleBlockLimit(size_t n) { return 4 * n + (128u << 10); }
inline size_t HeldLimit(size_t n) { return 256 * n + (4u << 20); }

class AllocationGuard {
 public:
  explicit AllocationGuard(size_t input_size) : input_size_(input_size) {
    static const bool installed = Install();
    watching_ = installed;
    largest_.store(0, std::memory_order_relaxed);
    held_.store(0, std::memory_order_relaxed);
    peak_.store(0, std::memory_order_relaxed);
    armed_.store(true, std::memory_order_release);
  }
  ~AllocationGuard() { armed_.store(false, std::memory_order_release); }
  AllocationGuard(const AllocationGuard&) = delete;
  AllocationGuard& operator=(const AllocationGuard&) = delete;

  // Whether the allocator reports to the guard at all.
  bool Watching() const { return watching_; }
  size_t Largest() const { return largest_.load(std::memory_order_relaxed); }
  long long Peak() const { return peak_.load(std::memory_order_relaxed); }

  // Aborts, naming the step, when a limit was passed since the watch began.
  void Check(const char* step) const {
    const size_t largest = largest_.load(std::memory_order_relaxed);
    const long long peak = peak_.load(std::memory_order_relaxed);
    if (largest > SingleBlockLimit(input_size_)) {
      std::fprintf(stderr, "allocation guard: %s allocated one block of %zu bytes for an input of %zu\n", step,
                   largest, input_size_);
      std::abort();
    }
    if (peak > 0 && static_cast<size_t>(peak) > HeldLimit(input_size_)) {
      std::fprintf(stderr, "allocation guard: %s held %lld bytes for an input of %zu\n", step, peak, input_size_);
      std::abort();
    }
  }

 private:
  static bool Install() {
    if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_allocated_size) return false;
    return __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  }
  static void OnMalloc(const volatile void*, size_t size) {
    if (!armed_.load(std::memory_order_acquire)) return;
    size_t largest = largest_.load(std::memory_order_relaxed);
    while (size > largest && !largest_.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
    }
    const long long held = held_.fetch_add(static_cast<long long>(size), std::memory_order_relaxed) +
                           static_cast<long long>(size);
    long long peak = peak_.load(std::memory_order_relaxed);
    while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
  }
  static void OnFree(const volatile void* block) {
    if (!block || !armed_.load(std::memory_order_acquire)) return;
    held_.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(block)), std::memory_order_relaxed);
  }

  static inline std::atomic<bool> armed_{false};
  static inline std::atomic<size_t> largest_{0};
  static inline std::atomic<long long> held_{0};
  static inline std::atomic<long long> peak_{0};
  size_t input_size_;
  bool watching_ = false;
};

}  // namespace fuzz_support
