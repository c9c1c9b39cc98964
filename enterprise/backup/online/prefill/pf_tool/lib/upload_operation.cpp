#include "enterprise/backup/online/prefill/pf_tool/lib/upload_operation.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/sleep.h"
#include "core/common/text.h"
#include "core/network/cairn/client/errors.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_file.h"

namespace Backup::Online {

namespace {

std::unique_ptr<i_dir::iterator> EntriesOf(ri_dir& container) {
  std::unique_ptr<i_dir::iterator> it(container.GetIterator());
  container.TakeError().ThrowIfFailed();
  if (!it) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  return it;
}

// False after the last entry; throws any other failure of the iterator.
bool AtEntry(i_dir::iterator& it) {
  const Common::Error& error = it.PeekError();
  if (error.Code() == file_error::kEndOfFile) return false;
  error.ThrowIfFailed();
  return true;
}

std::unique_ptr<ri_file> OpenEntry(ri_dir& container, const char16_t* name) {
  std::unique_ptr<ri_file> entry(container.OpenI(name, false));
  container.TakeError().ThrowIfFailed();
  if (!entry) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  return entry;
}

// Whether the file of the final folder is this entry, published: its size
// is the entry's and HoldsSourceBytes says its bytes are.
bool IsPublishedEntry(ri_dir& container, const char16_t* name, rio_dir& remote_root, const std::u16string& path,
                      uint64_t size) {
  std::unique_ptr<ri_file> entry = OpenEntry(container, name);
  const uint64_t entry_size = entry->Size();
  entry->TakeError().ThrowIfFailed();
  if (entry_size != size) return false;
  std::unique_ptr<ri_file> published(remote_root.OpenI(path.c_str(), true));
  remote_root.TakeError().ThrowIfFailed();
  if (!published) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  const bool same = HoldsSourceBytes(*entry, *published, size, path);
  // The folder keeps the file for the name's next opening: leave it at its start.
  published->Seek(0);
  return same;
}

// A lookup of name in folder: false when the service does not have it; any
// other failure of the lookup is raised.
bool Exists(rio_dir& folder, const char16_t* name, uint64_t& size) {
  size = 0;
  std::unique_ptr<i_dir::iterator> found(folder.GetIterator(name));
  const Common::Error error = folder.TakeError();
  if (error.Code() == file_error::kNotFound) return false;
  error.ThrowIfFailed();
  if (!found) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  size = found->GetSize();
  found->TakeError().ThrowIfFailed();
  return true;
}

// Whether name can be published into folder: absent, or an empty file that
// could be removed. Only "not found" counts as absent: any other failure of
// the lookup is raised. size receives the size of a file that is in the way.
bool IsNameFree(rio_dir& folder, const char16_t* name, uint64_t& size) {
  if (!Exists(folder, name, size)) return true;
  if (size != 0) return false;
  folder.Remove(name);
  // "No such file" leaves the name free all the same: the reply to a delete
  // the service carried out was lost, and the resent one found nothing.
  const Common::Error error = folder.TakeError();
  return !error.Failed() || !error.FindCode(file_error::kNotFound).Empty();
}

std::unique_ptr<rio_dir> OpenRemoteFolder(rio_dir& remote_root, const std::u16string& path) {
  std::unique_ptr<rio_dir> folder(remote_root.OpenDir(path.c_str()));
  remote_root.TakeError().ThrowIfFailed();
  if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  return folder;
}

// Whether a rename of name that the service answered with "no such file"
// was done all the same: its reply was lost and the resent request found
// the source gone. It counts as done when the source is gone and the final
// folder holds the entry published (the rule a rerun uses).
bool RenameWasDone(const Common::Error& error, ri_dir& container, rio_dir& remote_root, const std::u16string& name,
                   const std::u16string& temporary_folder, const std::u16string& final_folder) {
  if (error.FindCode(file_error::kNotFound).Empty()) return false;
  uint64_t size = 0;
  if (Exists(*OpenRemoteFolder(remote_root, temporary_folder), name.c_str(), size)) return false;
  if (!Exists(*OpenRemoteFolder(remote_root, final_folder), name.c_str(), size)) return false;
  return IsPublishedEntry(container, name.c_str(), remote_root, final_folder + name, size);
}

}  // namespace

void EnsureTargetDirClean(ri_dir& container, rio_dir& remote_root, const std::u16string& final_folder) {
  std::unique_ptr<rio_dir> folder(remote_root.OpenDir(final_folder.c_str()));
  remote_root.TakeError().ThrowIfFailed();
  if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  for (std::unique_ptr<i_dir::iterator> it = EntriesOf(container); AtEntry(*it); it->Next()) {
    uint64_t size = 0;
    if (!IsNameFree(*folder, it->GetName(), size)) throw Common::MakeError(LOCATION_HERE, kTargetNotClean);
  }
}

UploadedNames FindPublishedFiles(ri_dir& container, rio_dir& remote_root, const std::u16string& temporary_folder,
                                 const std::u16string& final_folder, bool published_by_this_run) {
  std::unique_ptr<rio_dir> folder(remote_root.OpenDir(final_folder.c_str()));
  remote_root.TakeError().ThrowIfFailed();
  if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  std::vector<std::u16string> names;
  UploadedNames published;
  for (std::unique_ptr<i_dir::iterator> it = EntriesOf(container); AtEntry(*it); it->Next()) {
    const std::u16string name = it->GetName();
    names.push_back(name);
    uint64_t size = 0;
    if (IsNameFree(*folder, name.c_str(), size)) continue;
    if (!IsPublishedEntry(container, name.c_str(), remote_root, final_folder + name, size)) {
      throw Common::MakeError(LOCATION_HERE, kTargetNotClean);
    }
    published.insert(name);
  }
  if (published.empty()) return published;
  // The whole backup already published is a backup of that name: refused.
  // A part of it is an unfinished publish when the rest waits, complete, in
  // the temporary folder.
  if (published.size() == names.size()) {
    if (published_by_this_run) return published;
    throw Common::MakeError(LOCATION_HERE, kTargetNotClean);
  }
  for (const std::u16string& name : names) {
    if (published.count(name)) continue;
    std::unique_ptr<ri_file> entry = OpenEntry(container, name.c_str());
    if (!IsAlreadyUploaded(*entry, remote_root, temporary_folder + name)) {
      throw Common::MakeError(LOCATION_HERE, kTargetNotClean);
    }
  }
  return published;
}

std::unique_ptr<rio_file> OpenWaitingForLock(rio_dir& remote_root, const std::u16string& target_path,
                                             Interaction& interaction) {
  std::unique_ptr<rio_file> file;
  WaitOutServiceLock(target_path, interaction, [&] {
    file.reset(remote_root.CreateIO(target_path.c_str(), false, nullptr));
    return remote_root.TakeError();
  }).ThrowIfFailed();
  if (!file) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  return file;
}

int64_t UploadArchiveFiles(ri_dir& container, rio_dir& remote_root, const std::u16string& temporary_folder,
                           UploadedNames& uploaded, Interaction& interaction, const UploadedNames* published) {
  int64_t total = 0;
  for (std::unique_ptr<i_dir::iterator> it = EntriesOf(container); AtEntry(*it); it->Next()) {
    const std::u16string name = it->GetName();
    if (published && published->count(name)) continue;
    std::unique_ptr<ri_file> entry(container.OpenI(it.get(), false));
    container.TakeError().ThrowIfFailed();
    if (!entry) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
    const std::u16string target_path = temporary_folder + name;
    if (IsAlreadyUploaded(*entry, remote_root, target_path)) {
      const uint64_t size = entry->Size();
      entry->TakeError().ThrowIfFailed();
      ReportAlreadyUploaded(target_path, size, interaction);
    } else {
      std::unique_ptr<rio_file> target = OpenWaitingForLock(remote_root, target_path, interaction);
      ValidateTargetFile(*entry, *target, target_path, interaction);
      std::unique_ptr<ro_file> seeking = NewSeekForwardEmulator(std::unique_ptr<ro_file>(std::move(target)));
      std::unique_ptr<ro_file> wrapped = NewTruncateEmulatingFile(std::shared_ptr<ro_file>(std::move(seeking)));
      total += UploadFile(*entry, *wrapped, name, interaction);
    }
    uploaded.insert(name);
  }
  return total;
}

void PublishUploadedFiles(ri_dir& container, rio_dir& remote_root, const UploadedNames& uploaded,
                          const std::u16string& temporary_folder, const std::u16string& final_folder,
                          Interaction& interaction) {
  interaction.Message(FormatUserMessage(texts::kMakingAvailable, {MessageArg::Time()}));
  for (const std::u16string& name : uploaded) {
    const std::u16string from = temporary_folder + name;
    // A lock left on the file (its unlock failed) is waited out like the
    // lock of an upload target: it lapses on the service.
    const Common::Error last = WaitOutServiceLock(from, interaction, [&] {
      remote_root.Rename(from.c_str(), (final_folder + name).c_str());
      return remote_root.TakeError();
    });
    if (last.Failed() && RenameWasDone(last, container, remote_root, name, temporary_folder, final_folder)) continue;
    last.ThrowIfFailed();
  }
  interaction.Message(FormatUserMessage(texts::kFilesMoved, {MessageArg::Time()}));
}

int64_t RunPrefillUpload(char** argv, rio_dir* remote_root, const std::u16string& temporary_folder,
                         const std::u16string& final_folder, Interaction& interaction) {
  std::cerr << "Performing Prefill operations...\n";
  std::cerr.flush();
  // A missing folder or volume, a volume that is no file, a damaged volume
  // set: no later attempt can mend them, so they end the run at once.
  OpenPrefillContainer(argv[12], argv[13])->CheckSources();
  // Once an attempt began to publish, the whole backup in the final folder
  // may be its own work (the reply to its last rename lost), not another
  // backup of the same name.
  bool publishing = false;
  ProtocolViolationRow violations;
  for (int attempts_left = kUploadAttempts;;) {
    try {
      std::unique_ptr<PfDir> container = OpenPrefillContainer(argv[12], argv[13]);
      // Files an earlier attempt (or run) already published stay; the rest
      // is uploaded and published.
      const UploadedNames published =
          FindPublishedFiles(*container, *remote_root, temporary_folder, final_folder, publishing);
      UploadedNames uploaded;
      const int64_t total =
          UploadArchiveFiles(*container, *remote_root, temporary_folder, uploaded, interaction, &published);
      FindPublishedFiles(*container, *remote_root, temporary_folder, final_folder, publishing);
      publishing = true;
      PublishUploadedFiles(*container, *remote_root, uploaded, temporary_folder, final_folder, interaction);
      return total;
    } catch (const Common::Error& error) {
      if (!IsRetriableError(error) || --attempts_left == 0) throw;
      // Protocol violations attempt after attempt are the service's answer:
      // the attempts end.
      if (violations.Ends(error)) {
        throw RepeatedViolationError(error, u"in the attempts of the upload", u"the upload cannot go on");
      }
    }
    // The pause ignores the cancel flag: a console interrupt ends the process.
    Common::SleepMs(kUploadRetryPauseMs);
    std::cerr << "\nRetrying Prefill...\n";
    std::cerr.flush();
  }
}

}  // namespace Backup::Online
