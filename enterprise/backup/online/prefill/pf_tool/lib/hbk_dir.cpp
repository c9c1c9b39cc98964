#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_dir.h"

#include <functional>

#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_temporary_name.h"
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

}  // namespace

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
    HbkVolumeSet set(local_, text);
    const Common::Error freed = set.TakeFreeName();
    if (freed.Failed()) throw CreateFailed(text, freed);
    std::shared_ptr<rio_file> writer;
    try {
      writer = set.CreateWriter();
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
    pending_set_.emplace(std::move(set));
    return new ArchiveTarget(NewSkipFlushFile(hashed), text, shown_folder_);
  }
  if (IsSatelliteOf(text, archive_name_) && pending_) {
    // The satellite's flush completes the packed stream: then the set's
    // volumes take their names.
    const HbkVolumeSet set = *pending_set_;
    pending_set_.reset();
    return new PlacedFile(
        std::move(pending_), archive_name_, shown_folder_, [set] { return set.MoveUnderArchiveNames(); },
        [set] { (void)set.Remove(); });
  }
  if (IsSatelliteOf(text, archive_name_)) return nullptr;
  return CreatePlainFile(text, security);
}

Common::Error HbkDir::CreateFailed(const std::u16string& name, const Common::Error& error) const {
  return CreateFailedError(name, shown_folder_, error);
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
  std::vector<ArchiveVolumeNames> sets(archives.begin(), archives.end());
  ForEachEntry(*local_, [&](i_dir::iterator& it) {
    const char16_t* entry = it.Name();
    const std::u16string name = entry ? entry : u"";
    for (const ArchiveVolumeNames& set : sets) {
      if (!set.Holds(name)) continue;
      throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                               u"The target folder already holds " + Common::QuotedName(name) +
                                   u", a volume of a backup named " + Common::QuotedName(set.Archive()) +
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
