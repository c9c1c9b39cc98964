#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_dir.h"

#include <openssl/rand.h>

#include "core/backup/archive.h"
#include "core/backup/archive_name_generator.h"
#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "core/file/windows/win32_file.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/sync.h"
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
                                  u"The satellite file " + Common::ShownName(name_) +
                                      u" is larger than the recovery can hold in memory (1 GiB) to pack it "
                                      u"with its archive."));
  }

  const std::u16string name_;
  const uint64_t limit_;
};

// A plain file of the recovery: written under a temporary name created anew
// (exclusively, never through a link) and put in place under its own name by
// the flush that completes it. Whatever stood at the name (a link, a second
// name of another file, a FIFO) is replaced, never written through; a file
// that is never completed is removed.
class PlacedFile : public ro_file_delegate_holder<std::unique_ptr<ro_file>> {
 public:
  PlacedFile(std::unique_ptr<ro_file> inner, std::shared_ptr<rio_dir> folder, std::u16string temporary,
             std::u16string name)
      : ro_file_delegate_holder(std::move(inner)),
        folder_(std::move(folder)),
        temporary_(std::move(temporary)),
        name_(std::move(name)) {}
  ~PlacedFile() override {
    if (placed_) return;
    folder_->Remove(temporary_.c_str());
    (void)folder_->TakeError();
  }

  void Flush() override {
    ro_file_delegate_holder::Flush();
    if (HasError() || placed_) return;
    folder_->Rename(temporary_.c_str(), name_.c_str());
    Common::Error error = folder_->TakeError();
    if (error.Failed()) {
      Common::Error refused = Common::MakeErrorW(
          LOCATION_HERE, kErrorOperatorText,
          u"The recovered file " + Common::ShownName(name_) +
              u" cannot take its place in the target folder (a folder or a read-only file of that name there "
              u"cannot be replaced). Remove or rename what stands there, or recover into another folder.");
      refused.SetReason(error);
      StoreError(refused);
      return;
    }
    placed_ = true;
  }

 private:
  std::shared_ptr<rio_dir> folder_;
  const std::u16string temporary_;
  const std::u16string name_;
  bool placed_ = false;
};

// A new name for a temporary file in the target folder, which nothing
// planted in advance can hold.
std::u16string TemporaryName() {
  uint8_t random[8] = {};
  if (RAND_bytes(random, sizeof random) != 1) throw file_error::Make(LOCATION_HERE, file_error::kCreate);
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  std::u16string name = u"~pft";
  for (uint8_t byte : random) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 15]);
  }
  return name + u".tmp";
}

// The writer of a new archive volume set name in folder: no volume size
// limit, no speed limit, no quota reserve.
std::shared_ptr<rio_file> CreateArchiveWriter(rio_dir& folder, const std::u16string& name) {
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

HbkDir::HbkDir(std::unique_ptr<rio_dir> local_folder, uint64_t satellite_limit)
    : local_(std::move(local_folder)), satellite_limit_(satellite_limit) {}

HbkDir::~HbkDir() = default;

void HbkDir::Refuse(Common::ErrorLocation location) {
  ReplaceError(file_error::Make(location, file_error::kNotSupported));
}

ro_file* HbkDir::CreateO(const char16_t* name, bool share, const Common::SecurityPreset* security) {
  ClearError();
  const std::u16string text = name ? name : u"";
  if (HasBxaSuffix(text)) {
    if (pending_) {
      ReplaceError(Common::MakeErrorW(
          LOCATION_HERE, kErrorOperatorText,
          u"The archive " + Common::ShownName(archive_name_) +
              u" was not followed by its satellite file (.meta or .jrnl), so it cannot be recovered."));
      return nullptr;
    }
    archive_name_ = text;
    std::shared_ptr<HashSignedStream> hashed = CreateHashSignedStream(CreateArchiveWriter(*local_, text));
    std::unique_ptr<Common::MemoryFile> memory(Common::NewMemoryFile(satellite_limit_));
    if (!memory) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
      return nullptr;
    }
    auto journal = std::make_unique<BoundedJournalFile>(std::move(memory), text, satellite_limit_);
    pending_ = std::make_unique<JournalStream>(std::move(journal), hashed, metadata_);
    return NewSkipFlushFile(hashed).release();
  }
  if (IsSatelliteOf(text, archive_name_)) return pending_.release();
  return CreatePlainFile(text, share, security);
}

ro_file* HbkDir::CreatePlainFile(const std::u16string& name, bool share, const Common::SecurityPreset* security) {
  const char16_t* folder = local_->GetPath();
  if (!folder || !*folder) {
    // A folder that is no local folder (tests) takes the name as it is.
    ro_file* file = local_->CreateO(name.c_str(), share, security);
    ReplaceError(local_->TakeError());
    return file;
  }
  const std::u16string temporary = TemporaryName();
  const std::u16string path = std::u16string(folder) + temporary;
  // Created anew: the open fails on anything already there, a link included.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Common::Error error = file_error::Make(LOCATION_HERE, file_error::kCreate);
    error.AddWindowsError(static_cast<int32_t>(::GetLastError()));
    ReplaceError(error);
    return nullptr;
  }
  std::unique_ptr<ro_file> file(new (std::nothrow) win32_file(handle));
  if (!file) {
    ::CloseHandle(handle);
    ::DeleteFileW(path.c_str());
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return new PlacedFile(std::move(file), local_, temporary, name);
}

void HbkDir::Finish() {
  if (!pending_) return;
  pending_.reset();
  throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                           u"The satellite file (.meta or .jrnl) of the archive " +
                               Common::ShownName(archive_name_) +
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
                               u"The target folder already holds " + Common::ShownName(name) +
                                   u", a volume of a backup named " + Common::ShownName(pattern.archive) +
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

std::unique_ptr<ro_dir> NewHbkDir(std::unique_ptr<rio_dir> local_folder) {
  return std::make_unique<HbkDir>(std::move(local_folder));
}

}  // namespace Backup::Online
