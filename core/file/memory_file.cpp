#include "core/file/memory_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace Common {
namespace {

class MemoryFileImpl : public MemoryFile {
 public:
  explicit MemoryFileImpl(uint64_t size_limit) : limit_(size_limit) {}

  using i_file::Read;
  using o_file::Write;

  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || length == 0 || position_ < 0) return;
    const uint64_t position = static_cast<uint64_t>(position_);
    if (position >= contents_.size()) return;
    const uint64_t n = std::min<uint64_t>(length, contents_.size() - position);
    std::memcpy(buffer, contents_.data() + position, n);
    position_ += static_cast<int64_t>(n);
    count = n;
  }

  // Clipped at the size limit; a write that starts at or past it takes
  // nothing and stores nothing, so the exact write reports a full disk.
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || length == 0) return;
    const uint64_t position = static_cast<uint64_t>(position_);
    if (position >= limit_) return;
    const uint64_t n = std::min<uint64_t>(length, limit_ - position);
    const uint64_t end = position + n;
    if (end > contents_.size()) {
      // A gap between the old end and the position reads as zeros.
      if (!Resize(end)) {
        StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
        return;
      }
    }
    std::memcpy(contents_.data() + position, buffer, n);
    position_ = static_cast<int64_t>(end);
    count = n;
  }

  void Flush() override {}

  void Truncate(uint64_t size) override {
    if (HasError() || size == contents_.size()) return;
    if (size > limit_) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
      return;
    }
    if (!Resize(size)) StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
  }

  const uint8_t* GetData() override {
    if (contents_.empty()) return nullptr;
    return reinterpret_cast<const uint8_t*>(contents_.data());
  }

  // The seeks always run and check no bounds: a position past the end or
  // below 0 only makes reads deliver nothing.
  uint64_t Seek(uint64_t position) override {
    position_ = static_cast<int64_t>(position);
    return position;
  }
  uint64_t SeekRel(int64_t delta) override {
    position_ = static_cast<int64_t>(static_cast<uint64_t>(position_) + static_cast<uint64_t>(delta));
    return static_cast<uint64_t>(position_);
  }
  uint64_t SeekEnd(int64_t delta) override {
    position_ = static_cast<int64_t>(contents_.size() + static_cast<uint64_t>(delta));
    return static_cast<uint64_t>(position_);
  }
  void Rewind() override { Seek(0); }
  uint64_t Size() override { return contents_.size(); }

 private:
  bool Resize(uint64_t size) {
    try {
      contents_.resize(static_cast<size_t>(size));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }

  // A std::string keeps a zero byte after the contents.
  std::string contents_;
  int64_t position_ = 0;
  const uint64_t limit_;
};

}  // namespace

MemoryFile* NewMemoryFile() { return NewMemoryFile(kMemoryFileSizeLimit); }

MemoryFile* NewMemoryFile(uint64_t size_limit) { return new (std::nothrow) MemoryFileImpl(size_limit); }

}  // namespace Common
