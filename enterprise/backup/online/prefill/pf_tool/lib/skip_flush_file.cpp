// Keeps a target's Flush from reaching a stream that must be flushed only
// once, by its owner.
#include <memory>
#include <utility>

#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

namespace Backup::Online {
namespace {

class SkipFlushFile : public ro_file_delegate_holder<std::shared_ptr<ro_file>> {
 public:
  using ro_file_delegate_holder::ro_file_delegate_holder;
  void Flush() override {}
};

}  // namespace

std::unique_ptr<ro_file> NewSkipFlushFile(std::shared_ptr<ro_file> inner) {
  return std::make_unique<SkipFlushFile>(std::move(inner));
}

}  // namespace Backup::Online
