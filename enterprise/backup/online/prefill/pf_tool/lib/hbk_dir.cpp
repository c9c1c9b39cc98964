#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_dir.h"

#include <functional>

#include "core/backup/archive.h"
#include "core/backup/archive_name_generator.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "core/include/file/dir_delegate.h"
#include "platform/win/dirs.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

namespace Backup::Online {

namespace {

// The satellite waits in memory until it is flushed. Passing the memory
// file's limit is reported as what it is, not as a full disk.
class BoundedJournalFile
    : public FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 0>> {
  using Base = FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 0>>;

 public:
  BoundedJournalFile(std::unique_ptr<rio_file> inner, std::u16string name, uint64_t limit)
      : Base(std::move(inner)), name_(std::move(name)), limit_(limit) {}

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    Base::Write(buffer, length, count);
    if (!HasError() && count < length) TooLarge(LOCATION_HERE);
  }
  void Truncate(uint64_t size) override {
    if (HasError()) return;
    if (size > limit_) return TooLarge(LOCATION_HERE);
    Base::Truncate(size);
  }

 private:
  void TooLarge(Common::ErrorLocation location) {
    StoreError(Common::MakeErrorW(location, kErrorOperatorText,
                                  u"The satellite file " + Common::QuotedName(name_) +
                                      u" is larger than the recovery can hold in memory (1 GiB) to pack it "
                                      u"with its archive."));
  }

  const std::u16string name_;
  const uint64_t limit_;
};

// The cause of a failure of the file layer as it names it, else (its text
// is only that of the step, generic) as the system does; ends in a full stop.
std::u16string CauseOf(const Common::Error& named, int32_t generic) {
  std::u16string cause = named.Message();
  if (named.Code() == generic || cause.empty()) {
    const Common::Error system = named.FindCode(Common::kErrorSystemRecord);
    if (!system.Empty()) {
      const std::u16string text = Common::GetLogText(system.Head());
      if (!text.empty()) cause = text;
    }
  }
  if (!cause.empty() && cause.back() != u'.') cause += u'.';
  return cause;
}

std::u16string TargetFolderText(const std::u16string& shown_folder) {
  return shown_folder.empty() ? u"the target folder" : u"the target folder " + Common::QuotedName(shown_folder);
}

// The operator's line for a file of the recovery that cannot be created in
// the folder (shown as the operator named it): the file, the folder and the
// cause as the file layer names it, else as the system does.
Common::Error CreateFailedError(const std::u16string& name, const std::u16string& shown_folder,
                                const Common::Error& error) {
  const Common::Error record = file_error::FindFailedOperation(error, file_error::Operation::kCreateFile);
  const Common::Error& named = record.Failed() ? record : error;
  Common::Error failed = Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                                            u"The recovered file " + Common::QuotedName(name) +
                                                u" cannot be created in " + TargetFolderText(shown_folder) + u": " +
                                                CauseOf(named, file_error::kCreate));
  failed.SetReason(error);
  return failed;
}

// A recovered file that could not be renamed to its name (the last step that
// puts it in place): a folder or a read-only file standing there is told as
// such; a full disk keeps the operator's table line with a line below it
// naming the file; any other cause is named.
Common::Error PlaceFailedError(const std::u16string& name, const std::u16string& shown_folder,
                               const Common::Error& error) {
  const Common::Error record = file_error::FindFailedOperation(error, file_error::Operation::kRenameEntry);
  const Common::Error& named = record.Failed() ? record : error;
  const std::u16string what = u"The recovered file " + Common::QuotedName(name);
  if (named.Code() == file_error::kAccessDenied) {
    Common::Error refused = Common::MakeErrorW(
        LOCATION_HERE, kErrorOperatorText,
        what + u" cannot take its place in the target folder (a folder or a read-only file of that name there "
               u"cannot be replaced). Remove or rename what stands there, or recover into another folder.");
    refused.SetReason(error);
    return refused;
  }
  const std::u16string line = what + u" cannot take its place in " + TargetFolderText(shown_folder) + u": " +
                              CauseOf(named, file_error::kRename);
  const int32_t kind = named.Code() == file_error::kDiskFull ? kErrorDetailLine : kErrorOperatorText;
  Common::Error failed = Common::MakeErrorW(LOCATION_HERE, kind, line);
  failed.SetReason(error);
  return failed;
}

// A recovered file whose bytes could not be written: the operator's table
// line stays (a full disk's, or the general one), with a line below it
// naming the file, the folder and the cause.
Common::Error WriteFailedError(const std::u16string& name, const std::u16string& shown_folder,
                               const Common::Error& error) {
  const bool full = !error.FindCode(file_error::kDiskFull).Empty();
  const Common::Error named = error.FindCode(full ? file_error::kDiskFull : file_error::kWrite);
  Common::Error detail = Common::MakeErrorW(LOCATION_HERE, kErrorDetailLine,
                                            u"The recovered file " + Common::QuotedName(name) +
                                                u" could not be written in " + TargetFolderText(shown_folder) +
                                                u": " + CauseOf(named, file_error::kWrite));
  detail.SetReason(error);
  Common::Error failed = Common::MakeError(LOCATION_HERE, named.Code());
  failed.SetReason(detail);
  return failed;
}

// A failure of a recovered file told with its name: one that cannot be
// created, put in place or written. A failure already told is left.
Common::Error NamedFailure(const std::u16string& name, const std::u16string& shown_folder,
                           const Common::Error& error) {
  if (!error.FindCode(kErrorOperatorText).Empty() || !error.FindCode(kErrorDetailLine).Empty()) return error;
  using file_error::Operation;
  if (file_error::FindFailedOperation(error, Operation::kCreateFile).Failed())
    return CreateFailedError(name, shown_folder, error);
  if (file_error::FindFailedOperation(error, Operation::kRenameEntry).Failed())
    return PlaceFailedError(name, shown_folder, error);
  if (!error.FindCode(file_error::kWrite).Empty() || !error.FindCode(file_error::kDiskFull).Empty())
    return WriteFailedError(name, shown_folder, error);
  return error;
}

// An archive's volumes are created while its bytes are written: a volume
// that cannot be created or written fails the archive's file with the
// operator's line naming the archive.
class ArchiveTarget : public ro_file_delegate_holder<std::unique_ptr<ro_file>> {
 public:
  ArchiveTarget(std::unique_ptr<ro_file> inner, std::u16string name, std::u16string shown_folder)
      : ro_file_delegate_holder(std::move(inner)), name_(std::move(name)), shown_folder_(std::move(shown_folder)) {}

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    ro_file_delegate_holder::Write(buffer, length, count);
    Name();
  }
  void Truncate(uint64_t size) override {
    ro_file_delegate_holder::Truncate(size);
    Name();
  }
  uint64_t SeekRel(int64_t delta) override {
    const uint64_t result = ro_file_delegate_holder::SeekRel(delta);
    Name();
    return result;
  }

 private:
  void Name() {
    if (named_ || !HasError()) return;
    named_ = true;
    ReplaceError(NamedFailure(name_, shown_folder_, PeekError()));
  }

  const std::u16string name_;
  const std::u16string shown_folder_;
  bool named_ = false;
};

// A file of the recovery written under a temporary name and put in place by
// the flush that completes it: place moves it under its own name, replacing
// what stood there (a link, a second name of another file, a FIFO), never
// writing through it. A file that is never completed is discarded.
class PlacedFile : public ro_file_delegate_holder<std::unique_ptr<ro_file>> {
 public:
  PlacedFile(std::unique_ptr<ro_file> inner, std::u16string name, std::u16string shown_folder,
             std::function<Common::Error()> place, std::function<void()> discard)
      : ro_file_delegate_holder(std::move(inner)),
        name_(std::move(name)),
        shown_folder_(std::move(shown_folder)),
        place_(std::move(place)),
        discard_(std::move(discard)) {}
  ~PlacedFile() override {
    if (!placed_ && discard_) discard_();
  }

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    ro_file_delegate_holder::Write(buffer, length, count);
    if (HasError()) ReplaceError(NamedFailure(name_, shown_folder_, PeekError()));
  }

  void Flush() override {
    ro_file_delegate_holder::Flush();
    // The flush that completes an archive may create its last volume, and
    // renames a single one to the set's plain name.
    if (HasError()) return ReplaceError(NamedFailure(name_, shown_folder_, PeekError()));
    if (placed_) return;
    Common::Error error = place_();
    if (error.Failed()) {
      StoreError(PlaceFailedError(name_, shown_folder_, error));
      return;
    }
    placed_ = true;
  }

 private:
  const std::u16string name_;
  const std::u16string shown_folder_;
  std::function<Common::Error()> place_;
  std::function<void()> discard_;
  bool placed_ = false;
};

// The temporary name that stands for name in the target folder, from the
// platform's helper: the same for the same name, so a rerun after a kill
// replaces the leftover of its own file instead of adding another; its
// length does not grow with the name. prefix tells plain files and volume
// sets apart; round moves on past a name that cannot be freed.
std::u16string TemporaryNameFor(const char16_t* prefix, const std::u16string& name, uint32_t round) {
  uint32_t hash = 2166136261u;
  for (char16_t c : name) hash = (hash ^ static_cast<uint32_t>(c)) * 16777619u;
  std::u16string temporary;
  if (!platform::TemporaryFileName(prefix, (hash + round) % 0xFFFF + 1, temporary)) {
    throw file_error::Make(LOCATION_HERE, file_error::kCreate);
  }
  return temporary;
}

// Rounds past temporary names that are taken and cannot be freed.
constexpr uint32_t kTemporaryRounds = 8;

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

// The writer of a new archive volume set name in folder: no volume size
// limit, no speed limit, no quota reserve; each volume is created new.
std::shared_ptr<rio_file> CreateArchiveWriter(const std::shared_ptr<rio_dir>& local, const std::u16string& name) {
  ExclusiveCreateDir folder(local);
  backupmedia::ArchiveOptions options;
  options.first_volume_on_current_medium = 0;
  options.unbuffered = false;
  options.volume_size_limit = backupmedia::kUnlimitedSize;
  options.write_speed = 0;
  options.quota_reserve = 0;
  Common::Error error;
  std::unique_ptr<rio_file> writer = backupmedia::CreateArchive(&folder, name.c_str(), nullptr, options, error);
  error.ThrowIfFailed();
  if (!writer) throw file_error::Make(LOCATION_HERE, file_error::kCreate);
  return std::shared_ptr<rio_file>(std::move(writer));
}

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

}  // namespace

// The volumes of the set, complete, under the archive's names.
Common::Error HbkDir::MoveVolumes(rio_dir& folder, const std::u16string& set, const std::u16string& archive) {
  backupmedia::ArchiveNameGenerator names;
  names.SetName(archive.c_str());
  backupmedia::ArchiveNameGenerator set_names;
  set_names.SetName(set.c_str());
  bool moved = false;
  const Common::Error error = ForEachVolume(set, [&](int64_t n, const std::u16string& volume) {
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

Common::Error HbkDir::RemoveVolumes(rio_dir& folder, const std::u16string& set) {
  return ForEachVolume(set, [&](int64_t, const std::u16string& volume) {
    folder.Remove(volume.c_str());
    return folder.TakeError();
  });
}

void ForEachEntry(i_dir& folder, const std::function<void(i_dir::iterator&)>& visit) {
  std::unique_ptr<i_dir::iterator> it(folder.GetIterator());
  folder.TakeError().ThrowIfFailed();
  if (!it) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  for (;;) {
    Common::Error error = it->TakeError();
    if (error.Code() == file_error::kEndOfFile) break;
    error.ThrowIfFailed();
    visit(*it);
    it->Next();
  }
}

bool IsSatelliteOf(const std::u16string& name, const std::u16string& archive) {
  return !archive.empty() && (name == archive + u".meta" || name == archive + u".jrnl");
}

HbkDir::HbkDir(std::unique_ptr<rio_dir> local_folder, uint64_t satellite_limit, std::u16string shown_folder)
    : local_(std::move(local_folder)), satellite_limit_(satellite_limit), shown_folder_(std::move(shown_folder)) {}

HbkDir::~HbkDir() = default;

void HbkDir::Refuse(Common::ErrorLocation location) {
  ReplaceError(file_error::Make(location, file_error::kNotSupported));
}

ro_file* HbkDir::CreateO(const char16_t* name, bool, const Common::SecurityPreset* security) {
  ClearError();
  const std::u16string text = name ? name : u"";
  if (HasBxaSuffix(text)) {
    if (pending_) {
      ReplaceError(Common::MakeErrorW(
          LOCATION_HERE, kErrorOperatorText,
          u"The archive " + Common::QuotedName(archive_name_) +
              u" was not followed by its satellite file (.meta or .jrnl), so it cannot be recovered."));
      return nullptr;
    }
    archive_name_ = text;
    const std::u16string set = FreeTemporarySet(text);
    std::shared_ptr<rio_file> writer;
    try {
      writer = CreateArchiveWriter(local_, set);
    } catch (const Common::Error& error) {
      throw CreateFailed(text, error);
    }
    std::shared_ptr<HashSignedStream> hashed = CreateHashSignedStream(std::move(writer));
    std::unique_ptr<Common::MemoryFile> memory(Common::NewMemoryFile(satellite_limit_));
    if (!memory) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
      return nullptr;
    }
    auto journal = std::make_unique<BoundedJournalFile>(std::move(memory), text, satellite_limit_);
    pending_ = std::make_unique<JournalStream>(std::move(journal), hashed, metadata_);
    pending_set_ = set;
    return new ArchiveTarget(NewSkipFlushFile(hashed), text, shown_folder_);
  }
  if (IsSatelliteOf(text, archive_name_) && pending_) {
    // The satellite's flush completes the packed stream: then the set's
    // volumes take their names.
    std::shared_ptr<rio_dir> folder = local_;
    const std::u16string set = pending_set_, archive = archive_name_;
    return new PlacedFile(
        std::move(pending_), archive, shown_folder_, [folder, set, archive] { return MoveVolumes(*folder, set, archive); },
        [folder, set] { (void)RemoveVolumes(*folder, set); });
  }
  if (IsSatelliteOf(text, archive_name_)) return nullptr;
  return CreatePlainFile(text, security);
}

Common::Error HbkDir::CreateFailed(const std::u16string& name, const Common::Error& error) const {
  return CreateFailedError(name, shown_folder_, error);
}

std::u16string HbkDir::FreeTemporarySet(const std::u16string& archive) {
  Common::Error last;
  for (uint32_t round = 0; round < kTemporaryRounds; ++round) {
    const std::u16string set = TemporaryNameFor(u"~pv", archive, round);
    // What an earlier run left there is its own unfinished set.
    last = RemoveVolumes(*local_, set);
    if (!last.Failed()) return set;
  }
  throw CreateFailed(archive, last);
}

ro_file* HbkDir::CreatePlainFile(const std::u16string& name, const Common::SecurityPreset* security) {
  Common::Error last;
  for (uint32_t round = 0; round < kTemporaryRounds; ++round) {
    const std::u16string temporary = TemporaryNameFor(u"~pf", name, round);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Created anew: anything already there, a link included, fails it.
      // It is shared for deletion, as it is renamed or removed while open.
      std::unique_ptr<ro_file> file(local_->CreateNewO(temporary.c_str(), true, security));
      last = local_->TakeError();
      if (file && !last.Failed()) {
        std::shared_ptr<rio_dir> folder = local_;
        return new PlacedFile(
            std::move(file), name, shown_folder_,
            [folder, temporary, name] {
              folder->Rename(temporary.c_str(), name.c_str());
              return folder->TakeError();
            },
            [folder, temporary] {
              folder->Remove(temporary.c_str());
              (void)folder->TakeError();
            });
      }
      if (!last.Failed()) last = file_error::Make(LOCATION_HERE, file_error::kCreate);
      if (last.FindCode(file_error::kAlreadyExists).Empty()) {
        ReplaceError(CreateFailed(name, last));
        return nullptr;
      }
      // An earlier run's file under the name is replaced, not kept beside.
      if (attempt == 0) {
        local_->Remove(temporary.c_str());
        (void)local_->TakeError();
      }
    }
  }
  ReplaceError(CreateFailed(name, last));
  return nullptr;
}

void HbkDir::Finish() {
  if (!pending_) return;
  pending_.reset();
  throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                           u"The satellite file (.meta or .jrnl) of the archive " +
                               Common::QuotedName(archive_name_) +
                               u" was not recovered, so the archive cannot be recovered.");
}

void HbkDir::RefuseOlderSets(const std::vector<std::u16string>& archives) {
  if (archives.empty()) return;
  // Each archive's volume names: its name with a number (or a writer's
  // "$1"/"$2") before the extension, or without one.
  struct Pattern {
    std::u16string archive, base, tail;
  };
  std::vector<Pattern> patterns;
  for (const std::u16string& archive : archives) {
    backupmedia::ArchiveNameGenerator names;
    names.SetName(archive.c_str());
    const char16_t* base = names.GetName(-3);
    if (!base) throw file_error::Make(LOCATION_HERE, file_error::kNoMemory);
    Pattern pattern{archive, base, {}};
    pattern.tail = archive.substr(pattern.base.size());
    patterns.push_back(std::move(pattern));
  }
  auto is_volume = [](const std::u16string& name, const Pattern& p) {
    if (name.size() < p.base.size() + p.tail.size()) return false;
    if (name.compare(0, p.base.size(), p.base) != 0) return false;
    if (name.compare(name.size() - p.tail.size(), p.tail.size(), p.tail) != 0) return false;
    const std::u16string inserted = name.substr(p.base.size(), name.size() - p.base.size() - p.tail.size());
    if (inserted.empty() || inserted == u"$1" || inserted == u"$2") return true;
    for (char16_t c : inserted) {
      if (c < u'0' || c > u'9') return false;
    }
    return true;
  };
  ForEachEntry(*local_, [&](i_dir::iterator& it) {
    const char16_t* entry = it.Name();
    const std::u16string name = entry ? entry : u"";
    for (const Pattern& pattern : patterns) {
      if (!is_volume(name, pattern)) continue;
      throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                               u"The target folder already holds " + Common::QuotedName(name) +
                                   u", a volume of a backup named " + Common::QuotedName(pattern.archive) +
                                   u". Recovering it there would overwrite part of that backup: remove the older "
                                   u"backup's volumes or recover into another folder.");
    }
  });
}

ro_file* HbkDir::OpenO(const char16_t*, bool) {
  Refuse(LOCATION_HERE);
  return nullptr;
}
void HbkDir::Remove(const char16_t*) { Refuse(LOCATION_HERE); }
void HbkDir::Rename(const char16_t*, const char16_t*) { Refuse(LOCATION_HERE); }
void HbkDir::CreateDir(const char16_t*, const Common::SecurityPreset*) { Refuse(LOCATION_HERE); }
void HbkDir::RemoveDir(const char16_t*) { Refuse(LOCATION_HERE); }
ro_dir* HbkDir::OpenDirO(const char16_t*) {
  Refuse(LOCATION_HERE);
  return nullptr;
}
ro_dir* HbkDir::OpenDirOfFileO(const char16_t*&) {
  Refuse(LOCATION_HERE);
  return nullptr;
}

std::unique_ptr<ro_dir> NewHbkDir(std::unique_ptr<rio_dir> local_folder, const std::u16string& shown_folder) {
  return std::make_unique<HbkDir>(std::move(local_folder), kSatelliteMemoryLimit, shown_folder);
}

}  // namespace Backup::Online
