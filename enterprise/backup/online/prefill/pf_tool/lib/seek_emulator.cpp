// Remote files grow only by appending: a forward seek becomes zero bytes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

namespace Backup::Online {
namespace {

// The zeros of a forward seek go out in pieces of this size.
constexpr uint64_t kZeroChunk = 0x10000;

class SeekForwardEmulator : public ro_file_delegate_holder<std::unique_ptr<ro_file>> {
 public:
  explicit SeekForwardEmulator(std::unique_ptr<ro_file> inner)
      : ro_file_delegate_holder(std::move(inner)) {
    position_ = ro_file_delegate_holder::SeekRel(0);
  }

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    ro_file_delegate_holder::Write(buffer, length, count);
    position_ += count;
  }

  uint64_t SeekRel(int64_t delta) override {
    if (delta < 0) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
      return 0;
    }
    static const uint8_t zeros[kZeroChunk] = {};
    uint64_t left = static_cast<uint64_t>(delta);
    while (left > 0 && !HasError()) {
      const uint64_t piece = std::min(left, kZeroChunk);
      o_file::Write(zeros, piece);
      left -= piece;
    }
    return position_;
  }

 private:
  uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<ro_file> NewSeekForwardEmulator(std::unique_ptr<ro_file> inner) {
  return std::make_unique<SeekForwardEmulator>(std::move(inner));
}

}  // namespace Backup::Online
