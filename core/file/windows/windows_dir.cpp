// Path handling of the Windows directories, the factories every subsystem
// enters the local file system through, and CreateDirTree.
#include "core/file/windows/windows_dir.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/file/windows/the_identifier.h"
#include "core/file/windows/windows_path.h"
#include "core/file/windows/winnt_dir.h"
#include "platform/win/files.h"

namespace {

// The current directory at first use, resolved; empty when it cannot be had.
const std::u16string& LocalRootPath() {
  static const std::u16string root = [] {
    char16_t buffer[261];
    const DWORD length = ::GetCurrentDirectoryW(261, buffer);
    std::u16string resolved;
    if (length == 0 || length > 260 || !ResolvePath(u"", buffer, false, resolved)) return std::u16string();
    return resolved;
  }();
  return root;
}

bool HoldsAlreadyExists(const Common::Error& error) {
  return error.Failed() && error.FindCode(file_error::kAlreadyExists).Failed();
}

}  // namespace

rio_dir* windows_dir::OpenDir(const file_identifier* id) {
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  if (!identifier) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenDir(identifier->GetName());
}

rio_dir* OpenLocalRootDir() { return new winnt_dir(LocalRootPath(), SubstToken::TokenHolder()); }

rio_dir* NewWinntDirEmptyPath() { return new winnt_dir(std::u16string(), SubstToken::TokenHolder()); }

Common::Error CreateDirTree(rio_dir* directory) {
  if (!directory) return file_error::Make(LOCATION_HERE, file_error::kOpen);
  if (i_dir::iterator* self = directory->GetSelfIterator()) {
    delete self;
    return Common::Error();
  }
  directory->TakeError();

  std::unique_ptr<rio_dir> parent(directory->OpenDir(u".."));
  directory->CreateDir(u".", nullptr);
  Common::Error error = directory->TakeError();
  if (!error.Failed() || HoldsAlreadyExists(error)) return Common::Error();

  // The folders still to be made, highest first once the walk ends.
  std::vector<rio_dir*> pending{directory};
  while (parent) {
    if (parent->CompareDir(pending.front()) != 1) break;
    parent->CreateDir(u".", nullptr);
    Common::Error made = parent->TakeError();
    if (made.Failed() && !HoldsAlreadyExists(made)) {
      // Missing too: make its own parent first. The walk ends at the computer
      // level, whose parent is itself and does not hold it.
      error = made;
      rio_dir* grand = parent->OpenDir(u"..");
      parent->TakeError();
      pending.insert(pending.begin(), parent.release());
      parent.reset(grand);
      continue;
    }
    error = Common::Error();
    for (rio_dir* next : pending) {
      next->CreateDir(u".", nullptr);
      Common::Error step = next->TakeError();
      if (step.Failed() && !HoldsAlreadyExists(step)) {
        error = step;
        break;
      }
    }
    break;
  }
  for (rio_dir* made : pending)
    if (made != directory) delete made;
  if (HoldsAlreadyExists(error)) return Common::Error();
  return error;
}
