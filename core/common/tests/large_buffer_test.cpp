/*
 * Checks that a buffer is writable to its last byte and aligned once it is large, and that a move
 * hands over the same memory.
 */
#include "core/common/large_buffer.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(LargeBuffer, MapsWritableMemoryOfTheAskedSize) {
  // Sizes such as 5000 and 2 MiB + 1 are no page multiples, so Size() has to report the request
  // and not a rounded mapping.
  for (size_t size : {size_t{1}, size_t{4096}, size_t{5000}, (size_t{2} << 20) + 1, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    Common::LargeBuffer buffer(size);
    ASSERT_NE(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Size(), size);
    std::memset(buffer.Data(), 0xA5, size);
    EXPECT_EQ(buffer.Data()[size - 1], 0xA5);
    // Buffers of a huge page or more start on a huge-page boundary.
    if (size >= (size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.Data()) % (size_t{2} << 20), 0u);
    }
  }
}

TEST(LargeBuffer, EmptyAndMoved) {
  Common::LargeBuffer none(0);
  EXPECT_EQ(none.Data(), nullptr);
  EXPECT_EQ(none.Size(), 0u);

  Common::LargeBuffer a(100);
  uint8_t* data = a.Data();
  data[99] = 7;
  Common::LargeBuffer b(std::move(a));
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(b.Data(), data);
  // Already owns memory, so the assignment has to replace a live buffer.
  Common::LargeBuffer c(10);
  c = std::move(b);
  EXPECT_EQ(c.Data(), data);
  EXPECT_EQ(c.Size(), 100u);
  EXPECT_EQ(c.Data()[99], 7);
}

}  // namespace
