// A file being downloaded keeps the size it had when it was locked, whatever
// the service's copy does afterwards.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"

namespace Backup::Online {
namespace {

class FileSizeLock : public ri_file {
 public:
  explicit FileSizeLock(std::unique_ptr<ri_file> inner) : inner_(std::move(inner)), size_(inner_->Size()) {}

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    const uint64_t position = SeekRel(0);
    if (HasError()) return;
    const uint64_t wanted = position >= size_ ? 0 : std::min(length, size_ - position);
    inner_->Read(buffer, wanted, count);
    TakeInnerError();
  }

  void IOCTL(ioctl_request& request) override {
    if (HasError()) return;
    inner_->IOCTL(request);
    TakeInnerError();
  }

  uint64_t Size() override { return HasError() ? 0 : size_; }

  uint64_t Seek(uint64_t offset) override {
    if (HasError()) return 0;
    // Offsets are compared unsigned: one that does not fit a signed
    // position is past the end as well.
    if (offset > size_) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
      return 0;
    }
    const uint64_t result = inner_->Seek(offset);
    TakeInnerError();
    return result;
  }

  uint64_t SeekEnd(int64_t delta) override {
    if (HasError()) return 0;
    if (delta > 0) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
      return 0;
    }
    // A place before the start is no place to read from.
    const uint64_t back = delta == 0 ? 0 : static_cast<uint64_t>(-(delta + 1)) + 1;
    if (back > size_) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
      return 0;
    }
    const uint64_t result = inner_->Seek(size_ - back);
    TakeInnerError();
    return result;
  }

  uint64_t SeekRel(int64_t delta) override {
    if (HasError()) return 0;
    const uint64_t current = inner_->SeekRel(0);
    TakeInnerError();
    if (HasError() || delta == 0) return current;
    return Seek(current + static_cast<uint64_t>(delta));
  }

 private:
  void TakeInnerError() { ReplaceError(inner_->TakeError()); }

  std::unique_ptr<ri_file> inner_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ri_file> NewFileSizeLock(std::unique_ptr<ri_file> inner) {
  return std::make_unique<FileSizeLock>(std::move(inner));
}

}  // namespace Backup::Online
