// A random-access file whose contents live in one growable buffer in memory.
#pragma once

#include <cstdint>

#include "core/include/file/file.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  // The first byte of the contents, valid until the next write or
  // truncate; null when the file is empty.
  virtual const uint8_t* GetData() = 0;
};

// The largest size a memory file reaches: writes are clipped there and
// Truncate refuses to go beyond it.
inline constexpr uint64_t kMemoryFileSizeLimit = 0x40000000;

// A new empty file at position 0, owned by the caller; null when memory runs out.
MemoryFile* NewMemoryFile();
// The same with a smaller size limit, so tests can reach it cheaply.
MemoryFile* NewMemoryFile(uint64_t size_limit);

}  // namespace Common
