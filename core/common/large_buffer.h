// Memory for bulk data: pages mapped for one buffer alone, aligned so that
// the kernel may back them with huge pages. Filling fresh memory costs a
// page fault per page; with huge pages there are far fewer of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Maps at least size bytes; Data() is null when that fails (no memory).
  explicit LargeBuffer(size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;   // what the caller asked for
  size_t mapped_ = 0;  // whole pages
};

}  // namespace Common
