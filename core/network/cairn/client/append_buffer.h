// The bytes an append file holds until the service confirms them, in file
// order. They live in blocks of one fixed size: appending never moves what
// is held, and blocks that are emptied (by a commit, or by dropping what a
// reopened stream says the service already has) are kept and filled again,
// so one file maps its memory once however many streams it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/common/large_buffer.h"

namespace Cairn::File {

class AppendBuffer {
 public:
  static constexpr size_t kDefaultBlockSize = size_t{2} << 20;  // one huge page

  explicit AppendBuffer(size_t blockSize = kDefaultBlockSize);
  AppendBuffer(const AppendBuffer&) = delete;
  AppendBuffer& operator=(const AppendBuffer&) = delete;

  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Copies length bytes to the end. No memory for a block: throws 0x40006
  // and adds nothing.
  void Append(const void* data, uint64_t length);
  // Forgets the first length bytes (all of them when length >= Size()).
  void DropFront(uint64_t length);
  void Clear() { DropFront(size_); }

  // Copies [from, from + length) out; false, copying nothing, when the range
  // is not all held.
  bool CopyOut(uint64_t from, void* out, uint64_t length) const;

  // The longest run of held bytes in one block that starts at from, at most
  // maxLength long; length 0 past the end.
  struct Piece {
    const uint8_t* data = nullptr;
    size_t length = 0;
  };
  Piece PieceAt(uint64_t from, uint64_t maxLength) const;

  // Blocks mapped so far, held or kept for reuse.
  size_t BlocksMapped() const { return used_.size() + spare_.size(); }

 private:
  using Block = std::unique_ptr<Common::LargeBuffer>;

  size_t blockSize_;
  std::deque<Block> used_;   // in file order
  std::vector<Block> spare_;  // emptied, to be filled again
  size_t head_ = 0;           // offset of the first held byte in used_.front()
  uint64_t size_ = 0;
};

}  // namespace Cairn::File
