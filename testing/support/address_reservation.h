// Address space for transfers that a scripted system only counts: reserved,
// never backed, so a buffer of gigabytes costs nothing.
#pragma once

#include <sys/mman.h>

#include <cstddef>

namespace test_support {

class Reservation {
 public:
  explicit Reservation(size_t size) : size_(size) {
    base_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Reservation() {
    if (base_ != MAP_FAILED) munmap(base_, size_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Null when the space could not be reserved.
  void* get() const { return base_ == MAP_FAILED ? nullptr : base_; }

 private:
  void* base_;
  size_t size_;
};

}  // namespace test_support
