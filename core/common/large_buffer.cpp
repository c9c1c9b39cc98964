#include "core/common/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace Common {

namespace {

// The huge page size of x86-64 and arm64 with 4 KiB pages.
constexpr size_t kHugePage = size_t{2} << 20;

size_t PageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

LargeBuffer::LargeBuffer(size_t size) {
  if (size == 0) return;
  const size_t page = PageSize();
  // Buffers of a huge page or more start on a huge-page boundary: map a
  // little more and give the unaligned ends back.
  const bool huge = size >= kHugePage;
  const size_t mapped = huge ? RoundUp(size, kHugePage) : RoundUp(size, page);
  const size_t extra = huge ? kHugePage : 0;
  if (mapped < size) return;  // overflow
  void* base = ::mmap(nullptr, mapped + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  auto* start = static_cast<uint8_t*>(base);
  if (huge) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(start);
    auto* aligned = reinterpret_cast<uint8_t*>(RoundUp(address, kHugePage));
    const size_t head = static_cast<size_t>(aligned - start);
    if (head != 0) ::munmap(start, head);
    const size_t tail = extra - head;
    if (tail != 0) ::munmap(aligned + mapped, tail);
    start = aligned;
    // Only a hint: where huge pages are off the buffer works all the same.
    ::madvise(start, mapped, MADV_HUGEPAGE);
  }
  data_ = start;
  size_ = size;
  mapped_ = mapped;
}

LargeBuffer::~LargeBuffer() { Release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void LargeBuffer::Release() {
  if (data_) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace Common
