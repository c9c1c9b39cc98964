// The append file's buffer with tiny blocks, so that every edge between
// blocks is crossed.
#include "core/network/cairn/client/append_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using Cairn::File::AppendBuffer;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string Held(const AppendBuffer& buffer) {
  std::string out(buffer.Size(), '\0');
  EXPECT_TRUE(buffer.CopyOut(0, out.data(), out.size()));
  return out;
}

// What a sender sees: the pieces from the front, each within one block.
std::string Pieces(const AppendBuffer& buffer, size_t block) {
  std::string out;
  for (uint64_t from = 0;;) {
    const AppendBuffer::Piece piece = buffer.PieceAt(from, UINT64_MAX);
    if (piece.length == 0) break;
    EXPECT_LE(piece.length, block);
    out.append(reinterpret_cast<const char*>(piece.data), piece.length);
    from += piece.length;
  }
  return out;
}

TEST(AppendBuffer, KeepsBytesInOrderAcrossBlocks) {
  const std::string data = Pattern(100);
  AppendBuffer buffer(16);
  // Appends of every length around the block size.
  std::string expected;
  for (size_t at = 0, n = 1; at < data.size(); at += n, n = n % 20 + 1) {
    const size_t k = std::min(n, data.size() - at);
    buffer.Append(data.data() + at, k);
    expected.append(data, at, k);
    ASSERT_EQ(buffer.Size(), expected.size());
  }
  EXPECT_EQ(Held(buffer), data);
  EXPECT_EQ(Pieces(buffer, 16), data);
  EXPECT_EQ(buffer.BlocksMapped(), 7u);

  // A read of the middle, and reads that reach past the end.
  std::string part(30, '\0');
  EXPECT_TRUE(buffer.CopyOut(10, part.data(), 30));
  EXPECT_EQ(part, data.substr(10, 30));
  EXPECT_FALSE(buffer.CopyOut(90, part.data(), 11));
  EXPECT_FALSE(buffer.CopyOut(101, part.data(), 0));
  EXPECT_TRUE(buffer.CopyOut(100, part.data(), 0));
  EXPECT_EQ(buffer.PieceAt(100, 5).length, 0u);
  EXPECT_EQ(buffer.PieceAt(14, 5).length, 2u);  // up to the end of its block
}

TEST(AppendBuffer, DroppingAndClearingReuseTheBlocks) {
  const std::string data = Pattern(64);
  AppendBuffer buffer(16);
  buffer.Append(data.data(), 40);
  // What a reopened stream finds on the service is dropped from the front,
  // inside a block and across blocks.
  for (uint64_t drop : {3u, 13u, 1u, 15u}) {
    const std::string before = Held(buffer);
    buffer.DropFront(drop);
    EXPECT_EQ(Held(buffer), before.substr(drop));
  }
  EXPECT_EQ(Held(buffer), data.substr(32, 8));
  buffer.Append(data.data() + 40, 24);
  EXPECT_EQ(Held(buffer), data.substr(32));
  EXPECT_EQ(Pieces(buffer, 16), data.substr(32));
  EXPECT_EQ(buffer.BlocksMapped(), 3u);

  // A commit empties it; the next stream fills the same blocks again.
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  buffer.Append(data.data(), 48);
  EXPECT_EQ(Held(buffer), data.substr(0, 48));
  EXPECT_EQ(buffer.BlocksMapped(), 3u);
  buffer.DropFront(1000);
  EXPECT_EQ(buffer.Size(), 0u);
  buffer.Append(data.data(), 5);
  EXPECT_EQ(Held(buffer), data.substr(0, 5));
  EXPECT_EQ(buffer.BlocksMapped(), 3u);
}

}  // namespace
