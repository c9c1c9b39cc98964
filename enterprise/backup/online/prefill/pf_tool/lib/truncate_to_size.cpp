// Remote files cannot be cut: a Truncate is accepted only where it changes
// nothing, so the copier may ask for it after writing everything.
#include <cstdint>
#include <memory>
#include <utility>

#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"

namespace Backup::Online {
namespace {

// Passes writes, flushes and seeks on to an inner file and tracks the position they lead to, which
// Truncate compares with the size asked for. After a forwarded call the inner file's error moves
// into this object. While an error is held, later calls return without reaching the inner file, so
// the caller must take it before going on.
class TruncateEmulatingFile : public ro_file {
 public:
  explicit TruncateEmulatingFile(std::shared_ptr<ro_file> inner) : inner_(std::move(inner)) {}

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    if (HasError()) return;
    inner_->Write(buffer, length, count);
    TakeInnerError();
    // Added even when the write failed, so a partial write still counts.
    position_ += count;
  }

  void Flush() override {
    if (HasError()) return;
    inner_->Flush();
    TakeInnerError();
  }

  void Truncate(uint64_t size) override {
    // After Seek(100) and a 50-byte write, Truncate(150) passes and Truncate(149) stores
    // kNotSupported.
    if (HasError() || size == position_) return;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }

  uint64_t Size() override {
    if (HasError()) return 0;
    const uint64_t size = inner_->Size();
    TakeInnerError();
    return size;
  }

  void Rewind() override { Seek(0); }

  uint64_t Seek(uint64_t offset) override {
    return Move([&] { return inner_->Seek(offset); });
  }
  uint64_t SeekRel(int64_t delta) override {
    return Move([&] { return inner_->SeekRel(delta); });
  }
  uint64_t SeekEnd(int64_t delta) override {
    return Move([&] { return inner_->SeekEnd(delta); });
  }

 private:
  void TakeInnerError() { ReplaceError(inner_->TakeError()); }

  template <class Call>
  uint64_t Move(Call&& call) {
    if (HasError()) return position_;
    // Takes the inner file's answer even when the move fails.
    position_ = call();
    TakeInnerError();
    return position_;
  }

  std::shared_ptr<ro_file> inner_;
  uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<ro_file> NewTruncateEmulatingFile(std::shared_ptr<ro_file> inner) {
  return std::make_unique<TruncateEmulatingFile>(std::move(inner));
}

}  // namespace Backup::Online
