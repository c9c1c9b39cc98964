/*
 * Passes calls to the owned inner file and then moves its error up into the proxy. While the proxy
 * holds an error, Flush and IOCTL return without reaching the inner file.
 */
#include "core/backup/file_proxy.h"

#include <utility>

namespace backupmedia {

FileProxy::FileProxy(std::unique_ptr<o_file> inner) : inner_(std::move(inner)) {
  if (inner_) StoreError(inner_->TakeError());
}

FileProxy::~FileProxy() = default;

void FileProxy::TakeInnerError() {
  if (inner_) ReplaceError(inner_->TakeError());
}

void FileProxy::Flush() {
  if (HasError()) return;
  if (!inner_) return;
  inner_->Flush();
  TakeInnerError();
}

void FileProxy::IOCTL(ioctl_request& request) {
  if (HasError()) return;
  if (!inner_) {
    file_object::IOCTL(request);
    return;
  }
  inner_->IOCTL(request);
  TakeInnerError();
}

}  // namespace backupmedia
