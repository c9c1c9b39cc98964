/*
 * Builds identifiers whose name and optional bytes live in one reference-counted heap block. Clone
 * adds a reference instead of copying, and the destructor that drops the last reference frees the
 * block. Empty input and failed allocations share one static block, whose own starting reference
 * is never given back.
 */
#include "core/file/windows/the_identifier.h"

#include <cstdlib>
#include <cstring>
#include <new>

the_identifier::Block* the_identifier::EmptyBlock() {
  // Shared by every empty identifier and never freed.
  static Block* empty = [] {
    auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
    if (block) new (&block->refs) std::atomic<int32_t>(1);
    return block;
  }();
  return empty;
}

the_identifier::the_identifier(Block* shared, bool) : block_(shared) { block_->refs.fetch_add(1, std::memory_order_relaxed); }

the_identifier::the_identifier(const char16_t* name, const void* bytes, size_t byte_count) {
  size_t length = 0;
  if (name)
    while (name[length]) ++length;
  if (length == 0 && (!bytes || byte_count == 0)) {
    block_ = EmptyBlock();
    block_->refs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // One allocation holds the header, the name with its terminator, then the bytes: "ab" with 3
  // bytes needs 3 * 2 + 3 = 9 bytes from the name's offset on.
  const size_t size = offsetof(Block, name) + (length + 1) * sizeof(char16_t) + (bytes ? byte_count : 0);
  auto* block = static_cast<Block*>(std::malloc(size));
  if (!block) {
    block_ = EmptyBlock();
    block_->refs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  new (&block->refs) std::atomic<int32_t>(1);
  block->name_length = length;
  if (length) std::memcpy(block->name, name, length * sizeof(char16_t));
  block->name[length] = 0;
  if (bytes && byte_count) {
    // The bytes start right after the terminator, so they have no alignment beyond that of
    // char16_t.
    auto* place = reinterpret_cast<uint8_t*>(block->name + length + 1);
    std::memcpy(place, bytes, byte_count);
    block->bytes = place;
    block->byte_count = byte_count;
  } else {
    block->bytes = nullptr;
    block->byte_count = 0;
  }
  block_ = block;
}

the_identifier::~the_identifier() {
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && block_ != EmptyBlock()) std::free(block_);
}

file_identifier* the_identifier::Clone() const { return new (std::nothrow) the_identifier(block_, true); }
