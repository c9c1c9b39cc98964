/*
 * Held bytes form one run that starts head_ bytes into the first used block, so held byte i sits
 * at head_ + i, which blockSize_ splits into a block index and an offset. Append extends the run
 * at the back; DropFront moves head_ forward and hands emptied blocks to spare_, where Append
 * looks before it maps new ones. CopyOut walks the run through PieceAt, whose pieces stop at block
 * ends.
 */
#include "core/network/cairn/client/append_buffer.h"

#include <algorithm>
#include <cstring>

#include "core/common/location.h"
#include "core/include/file/file.h"

namespace Cairn::File {

AppendBuffer::AppendBuffer(size_t blockSize) : blockSize_(std::max<size_t>(blockSize, 1)) {}

void AppendBuffer::Append(const void* data, uint64_t length) {
  if (length == 0) return;
  // Every block the bytes need first, so that a failure adds nothing.
  const uint64_t end = head_ + size_ + length;
  // Rounds up: with 4-byte blocks, head_ 3, size_ 2 and length 4, end is 9 and 3 blocks are
  // needed.
  const uint64_t blocks = end / blockSize_ + (end % blockSize_ != 0 ? 1 : 0);
  const size_t before = used_.size();
  while (used_.size() < blocks) {
    if (!spare_.empty()) {
      used_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      continue;
    }
    auto block = std::make_unique<Common::LargeBuffer>(blockSize_);
    if (!block->Data()) {
      // Gives back only the blocks this call added; they hold nothing yet, as size_ has not moved.
      while (used_.size() > before) {
        spare_.push_back(std::move(used_.back()));
        used_.pop_back();
      }
      throw file_error::Make(LOCATION_HERE, file_error::kNoMemory);
    }
    used_.push_back(std::move(block));
  }
  const auto* in = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const uint64_t at = head_ + size_;
    const size_t index = static_cast<size_t>(at / blockSize_);
    const size_t offset = static_cast<size_t>(at % blockSize_);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, blockSize_ - offset));
    std::memcpy(used_[index]->Data() + offset, in, n);
    in += n;
    length -= n;
    size_ += n;
  }
}

void AppendBuffer::DropFront(uint64_t length) {
  length = std::min(length, size_);
  size_ -= length;
  // With 4-byte blocks, head_ 3 and length 6, first is 9: two blocks are emptied and head_ becomes
  // 1.
  uint64_t first = head_ + length;
  while (first >= blockSize_ && !used_.empty()) {
    spare_.push_back(std::move(used_.front()));
    used_.pop_front();
    first -= blockSize_;
  }
  head_ = static_cast<size_t>(first);
  if (size_ == 0) {
    // Nothing held: start the next byte at the front of a block.
    while (!used_.empty()) {
      spare_.push_back(std::move(used_.back()));
      used_.pop_back();
    }
    head_ = 0;
  }
}

AppendBuffer::Piece AppendBuffer::PieceAt(uint64_t from, uint64_t maxLength) const {
  if (from >= size_ || maxLength == 0) return {};
  const uint64_t at = head_ + from;
  const size_t index = static_cast<size_t>(at / blockSize_);
  const size_t offset = static_cast<size_t>(at % blockSize_);
  const uint64_t n = std::min({maxLength, size_ - from, static_cast<uint64_t>(blockSize_ - offset)});
  return {used_[index]->Data() + offset, static_cast<size_t>(n)};
}

bool AppendBuffer::CopyOut(uint64_t from, void* out, uint64_t length) const {
  // Subtracting after the first test cannot wrap, whereas from + length could.
  if (from > size_ || length > size_ - from) return false;
  auto* to = static_cast<uint8_t*>(out);
  while (length > 0) {
    const Piece piece = PieceAt(from, length);
    std::memcpy(to, piece.data, piece.length);
    to += piece.length;
    from += piece.length;
    length -= piece.length;
  }
  return true;
}

}  // namespace Cairn::File
