/*
 * Forwards writes and relative seeks to a target file while keeping its own copy of the position,
 * so that progress can be told without asking the target again. A write adds the bytes the target
 * took and a seek takes the position the target answers; both then report name, position and total
 * to the interaction. Absolute seeks are turned into relative ones, so they share that path.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/progress_output.h"

#include <utility>

#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

namespace Backup::Online {
namespace {

class WritingProgressOutput : public ro_file_delegate_base {
 public:
  WritingProgressOutput(ro_file& target, std::u16string name, uint64_t total, Interaction& interaction)
      : ro_file_delegate_base(&target), name_(std::move(name)), total_(total), interaction_(interaction) {
    // The qualified call asks the target where it stands; the override in this class would already
    // report progress during construction.
    position_ = ro_file_delegate_base::SeekRel(0);
  }

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (length == 0) return;
    ro_file_delegate_base::Write(buffer, length, count);
    position_ += count;
    Report();
  }

  void Rewind() override {
    if (HasError()) return;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }

  // The unsigned difference may wrap, and the cast makes it a signed step back: from 100 to 40
  // gives -60.
  uint64_t Seek(uint64_t position) override { return SeekRel(static_cast<int64_t>(position - position_)); }

  uint64_t SeekRel(int64_t delta) override {
    if (HasError()) return position_;
    const uint64_t result = ro_file_delegate_base::SeekRel(delta);
    // A failed seek leaves position_ as it was and reports nothing.
    if (HasError()) return result;
    position_ = result;
    Report();
    return position_;
  }

  uint64_t SeekEnd(int64_t delta) override {
    if (HasError() && delta == 0) return position_;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return position_;
  }

 private:
  void Report() {
    interaction_.Progress(name_, static_cast<int64_t>(position_), static_cast<int64_t>(total_));
  }

  std::u16string name_;
  uint64_t total_;
  uint64_t position_ = 0;
  Interaction& interaction_;
};

}  // namespace

std::unique_ptr<ro_file> NewWritingProgressOutput(ro_file& target, const std::u16string& name, uint64_t total,
                                                  Interaction& interaction) {
  return std::make_unique<WritingProgressOutput>(target, name, total, interaction);
}

}  // namespace Backup::Online
