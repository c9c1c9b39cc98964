#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_volume_set.h"

#include <utility>

#include "core/backup/archive.h"
#include "core/backup/archive_name_generator.h"
#include "core/include/file/dir_delegate.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_temporary_name.h"

namespace Backup::Online {

namespace {

// A view of a folder whose creates make new files only: a volume's name is
// predictable, so anything standing there when the writer creates it (a link
// planted after the leftovers were removed) fails the create instead of
// being written through. The folders it opens are such views too.
class ExclusiveCreateDir final : public rio_dir_delegate {
 public:
  explicit ExclusiveCreateDir(std::shared_ptr<rio_dir> inner) : rio_dir_delegate(std::move(inner)) {}

  ro_file* CreateO(const char16_t* name, bool share, const Common::SecurityPreset* security) override {
    return rio_dir_delegate::CreateNewO(name, share, security);
  }
  ro_file* CreateNewO(const char16_t* name, bool share, const Common::SecurityPreset* security) override {
    return CreateO(name, share, security);
  }
  // A create that answers a read-write file would overwrite.
  rio_file* CreateIO(const char16_t*, bool, const Common::SecurityPreset*) override {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }

 private:
  rio_dir* Wrap(rio_dir* opened) override {
    if (!opened) return nullptr;
    return new ExclusiveCreateDir(std::shared_ptr<rio_dir>(opened));
  }
};

// Each volume of a set as the writer names it: the plain name for a set of
// one volume, numbered names from 1 for more.
template <class Visit>
Common::Error ForEachVolume(const std::u16string& set, Visit visit) {
  backupmedia::ArchiveNameGenerator names;
  names.SetName(set.c_str());
  for (int64_t n = 0;; ++n) {
    const char16_t* volume = names.GetName(n);
    if (!volume) return file_error::Make(LOCATION_HERE, file_error::kNoMemory);
    const Common::Error error = visit(n, std::u16string(volume));
    // The first number missing ends the set.
    if (error.Code() == file_error::kNotFound) {
      if (n == 0) continue;
      return Common::Error();
    }
    if (error.Failed()) return error;
  }
}

Common::Error RemoveVolumes(rio_dir& folder, const std::u16string& set) {
  return ForEachVolume(set, [&](int64_t, const std::u16string& volume) {
    folder.Remove(volume.c_str());
    return folder.TakeError();
  });
}

}  // namespace

HbkVolumeSet::HbkVolumeSet(std::shared_ptr<rio_dir> folder, std::u16string archive)
    : folder_(std::move(folder)), archive_(std::move(archive)) {}

Common::Error HbkVolumeSet::TakeFreeName() {
  name_.clear();
  Common::Error last;
  for (uint32_t round = 0; round < kTemporaryRounds; ++round) {
    const std::u16string set = TemporaryNameFor(u"~pv", archive_, round);
    // What an earlier run left there is its own unfinished set.
    last = RemoveVolumes(*folder_, set);
    if (!last.Failed()) {
      name_ = set;
      return Common::Error();
    }
  }
  return last;
}

std::shared_ptr<rio_file> HbkVolumeSet::CreateWriter() const {
  ExclusiveCreateDir folder(folder_);
  backupmedia::ArchiveOptions options;
  options.first_volume_on_current_medium = 0;
  options.unbuffered = false;
  options.volume_size_limit = backupmedia::kUnlimitedSize;
  options.write_speed = 0;
  options.quota_reserve = 0;
  Common::Error error;
  std::unique_ptr<rio_file> writer = backupmedia::CreateArchive(&folder, name_.c_str(), nullptr, options, error);
  error.ThrowIfFailed();
  if (!writer) throw file_error::Make(LOCATION_HERE, file_error::kCreate);
  return std::shared_ptr<rio_file>(std::move(writer));
}

Common::Error HbkVolumeSet::MoveUnderArchiveNames() const {
  backupmedia::ArchiveNameGenerator names;
  names.SetName(archive_.c_str());
  backupmedia::ArchiveNameGenerator set_names;
  set_names.SetName(name_.c_str());
  rio_dir& folder = *folder_;
  bool moved = false;
  const Common::Error error = ForEachVolume(name_, [&](int64_t n, const std::u16string& volume) {
    int64_t number = n;
    if (n == 1 && !moved) {
      // A set of one volume under its numbered name: the writer could not
      // give it the plain name (it takes a full disk as no failure). It is
      // the whole archive all the same, and takes the archive's own name.
      const char16_t* second = set_names.GetName(2);
      if (!second) return file_error::Make(LOCATION_HERE, file_error::kNoMemory);
      std::unique_ptr<i_dir::iterator> found(folder.GetIterator(second));
      const Common::Error lookup = folder.TakeError();
      if (lookup.Code() == file_error::kNotFound) {
        number = 0;
      } else if (lookup.Failed()) {
        return lookup;
      }
    }
    const char16_t* target = names.GetName(number);
    if (!target) return file_error::Make(LOCATION_HERE, file_error::kNoMemory);
    folder.Rename(volume.c_str(), target);
    Common::Error renamed = folder.TakeError();
    if (!renamed.Failed()) moved = true;
    return renamed;
  });
  if (error.Failed()) return error;
  return moved ? Common::Error() : file_error::Make(LOCATION_HERE, file_error::kNotFound);
}

Common::Error HbkVolumeSet::Remove() const { return RemoveVolumes(*folder_, name_); }

ArchiveVolumeNames::ArchiveVolumeNames(const std::u16string& archive) : archive_(archive) {
  backupmedia::ArchiveNameGenerator names;
  names.SetName(archive.c_str());
  const char16_t* base = names.GetName(-3);
  if (!base) throw file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  base_ = base;
  tail_ = archive.substr(base_.size());
}

bool ArchiveVolumeNames::Holds(const std::u16string& name) const {
  if (name.size() < base_.size() + tail_.size()) return false;
  if (name.compare(0, base_.size(), base_) != 0) return false;
  if (name.compare(name.size() - tail_.size(), tail_.size(), tail_) != 0) return false;
  const std::u16string inserted = name.substr(base_.size(), name.size() - base_.size() - tail_.size());
  if (inserted.empty() || inserted == u"$1" || inserted == u"$2") return true;
  for (char16_t c : inserted) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

}  // namespace Backup::Online
