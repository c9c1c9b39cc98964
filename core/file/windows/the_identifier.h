// The entry identifier of the Windows directories and shell folders: a
// reference-counted block holding the entry's name and optional opaque bytes
// (the shell folders keep item identifier lists there).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/include/file/file.h"

class the_identifier : public file_identifier {
 public:
  // A null name counts as empty. When the block cannot be allocated the
  // identifier holds the shared empty block.
  explicit the_identifier(const char16_t* name, const void* bytes = nullptr, size_t byte_count = 0);
  ~the_identifier() override;
  the_identifier(const the_identifier&) = delete;
  the_identifier& operator=(const the_identifier&) = delete;

  // Shares the block.
  file_identifier* Clone() const override;

  const char16_t* GetName() const { return block_->name; }
  size_t GetNameLength() const { return block_->name_length; }
  const uint8_t* GetBytes() const { return block_->bytes; }
  size_t GetByteCount() const { return block_->byte_count; }

 private:
  struct Block {
    std::atomic<int32_t> refs;
    const uint8_t* bytes;  // null when none
    size_t byte_count;
    size_t name_length;
    char16_t name[1];  // name_length + 1 units, then the bytes
  };
  // Shares the block of another identifier.
  the_identifier(Block* shared, bool);
  static Block* EmptyBlock();

  Block* block_;
};
