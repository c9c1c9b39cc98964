// The base of the write wrappers stacked on a volume file: an o_file that
// owns the file below it.
#pragma once

#include <memory>

#include "core/common/noncopyable.h"
#include "core/include/file/file.h"

namespace backupmedia {

class FileProxy : public o_file, public Common::NonCopyable {
 public:
  // A failed inner file makes a failed proxy.
  explicit FileProxy(std::unique_ptr<o_file> inner);
  ~FileProxy() override;

  using o_file::Write;
  void Flush() override;
  // Straight to the inner file; its answer (its error) becomes the proxy's.
  void IOCTL(ioctl_request& request) override;

 protected:
  o_file* Inner() const { return inner_.get(); }
  void TakeInnerError();

 private:
  std::unique_ptr<o_file> inner_;
};

}  // namespace backupmedia
