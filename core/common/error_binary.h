// The self-contained binary form of an error chain (used inside the XML log
// and to hand an error to another thread), and its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Common {

// A byte sink.
class Buffer {
 public:
  virtual ~Buffer() = default;
  // Appends count bytes; a null bytes pointer appends zeros.
  virtual bool Write(const void* bytes, size_t count) = 0;
  // Overwrites bytes inside what was written.
  virtual bool WriteAt(size_t offset, const void* bytes, size_t count) = 0;
  virtual size_t Length() const = 0;
};

// A growable byte array. When growing fails it frees its data, becomes empty
// and the write returns false.
class DynamicBuffer final : public Buffer, private NonCopyable {
 public:
  DynamicBuffer() = default;
  ~DynamicBuffer() override;

  bool Write(const void* bytes, size_t count) override;
  bool WriteAt(size_t offset, const void* bytes, size_t count) override;
  size_t Length() const override { return length_; }
  size_t Capacity() const { return capacity_; }
  const uint8_t* Data() const { return data_; }
  // Hands the array (from new[]) to the caller and leaves the buffer empty.
  uint8_t* Release();

 private:
  void Clear();

  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// The binary form; an empty vector when memory ran out.
std::vector<uint8_t> SerializeError(const Error& error);
// The same as a new[] array for the caller to release with delete[]; null
// with length 0 when memory ran out.
uint8_t* SerializeError(const Error& error, size_t& length);

// Rebuilds a chain from its binary form. Never throws for bad input: a damaged
// or cut tail loses the records from the first damaged one on.
Error DeserializeError(const uint8_t* bytes, size_t length);

}  // namespace Common
