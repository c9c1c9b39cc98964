#include "enterprise/backup/online/prefill/pf_tool/lib/upload_operation.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/text.h"
#include "core/network/cairn/client/errors.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_file.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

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

// The bytes at the start of the service's file at path that this machine's
// record shows to be the entry's; 0 without records.
uint64_t KnownBytes(const UploadIdentity* identity, const std::u16string& path, const std::u16string& name,
                    uint64_t size) {
  if (!identity || !identity->records) return 0;
  return identity->records->Confirmed(path, identity->Entry(name, size));
}

// Whether the file of the final folder is this entry, published: its size
// is the entry's and HoldsSourceBytes says its bytes are.
bool IsPublishedEntry(ri_dir& container, const char16_t* name, rio_dir& remote_root, const std::u16string& path,
                      uint64_t size, const UploadIdentity* identity, const std::u16string& moved_from = {}) {
  std::unique_ptr<ri_file> entry = OpenEntry(container, name);
  const uint64_t entry_size = entry->Size();
  entry->TakeError().ThrowIfFailed();
  if (entry_size != size) return false;
  std::unique_ptr<ri_file> published(remote_root.OpenI(path.c_str(), true));
  remote_root.TakeError().ThrowIfFailed();
  if (!published) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  uint64_t known = KnownBytes(identity, path, name, size);
  if (!moved_from.empty()) known = std::max(known, KnownBytes(identity, moved_from, name, size));
  const bool same = HoldsSourceBytes(*entry, *published, size, path, known);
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
                   const std::u16string& temporary_folder, const std::u16string& final_folder,
                   const UploadIdentity* identity) {
  if (error.FindCode(file_error::kNotFound).Empty()) return false;
  uint64_t size = 0;
  if (Exists(*OpenRemoteFolder(remote_root, temporary_folder), name.c_str(), size)) return false;
  if (!Exists(*OpenRemoteFolder(remote_root, final_folder), name.c_str(), size)) return false;
  // The file the record of the temporary name vouches for is the one that
  // moved: no other upload can have taken that name over from this one.
  return IsPublishedEntry(container, name.c_str(), remote_root, final_folder + name, size, identity,
                          temporary_folder + name);
}

// Where an upload stream of target broke (BrokenStreamIoctl); unset for a
// file that tells none.
std::optional<uint64_t> BrokenFrom(rio_file& target) {
  Cairn::File::BrokenStreamIoctl ask;
  ask.code = Cairn::File::kIoctlBrokenStream;
  const bool failed = target.HasError();
  target.IOCTL(ask);
  // A file that does not know the request keeps only its own failure.
  if (!failed) target.TakeError();
  return ask.from;
}

// How often one upload of a file starts the tool's own temporary file over.
constexpr int kOwnFileRestarts = 2;

// Whether this machine's record shows that this tool began the file at path
// for the entry: bytes there that are not the entry's are its own leftovers.
bool IsOwnFile(const UploadIdentity* identity, const std::u16string& path, const std::u16string& name,
               uint64_t size) {
  return identity && identity->records && identity->records->Find(path, identity->Entry(name, size)).has_value();
}

// Removes the tool's own temporary file so that its upload starts over.
void StartOver(ri_file& entry, rio_dir& remote_root, const std::u16string& path) {
  remote_root.Remove(path.c_str());
  const Common::Error error = remote_root.TakeError();
  if (error.Failed() && error.FindCode(file_error::kNotFound).Empty()) error.ThrowIfFailed();
  entry.Seek(0);
  entry.TakeError().ThrowIfFailed();
}

// Keeps the record of a file being uploaded: at every multiple of
// kUploadRecordInterval it flushes, which waits for the service to confirm
// everything written, and records the confirmed size. The record of the
// start was written before the first byte.
class RecordingTarget : public ro_file_delegate_holder<std::unique_ptr<ro_file>> {
 public:
  RecordingTarget(std::unique_ptr<ro_file> inner, rio_file& remote, UploadRecords& records, std::u16string path,
                  EntryIdentity entry, uint64_t start)
      : ro_file_delegate_holder(std::move(inner)),
        remote_(remote),
        records_(records),
        path_(std::move(path)),
        entry_(std::move(entry)),
        written_(start) {}

  using o_file::Write;
  void Write(const void* data, uint64_t length, uint64_t& count) override {
    count = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (count < length) {
      // A write is cut at the next record offset, so the flush there ends on it.
      const uint64_t next = (written_ / kUploadRecordInterval + 1) * kUploadRecordInterval;
      uint64_t done = 0;
      ro_file_delegate_holder::Write(bytes + count, std::min(length - count, next - written_), done);
      count += done;
      written_ += done;
      if (HasError() || done == 0) return;
      if (written_ == next) Record();
      if (HasError()) return;
    }
  }

 private:
  void Record() {
    Flush();
    if (HasError()) return;
    try {
      // Bytes from where a stream broke may be another stream's landed late:
      // they are read back before anything vouches for them.
      records_.Write(path_, entry_, std::min(written_, BrokenFrom(remote_).value_or(written_)));
    } catch (const Common::Error& error) {
      StoreError(error);
    }
  }

  rio_file& remote_;
  UploadRecords& records_;
  const std::u16string path_;
  const EntryIdentity entry_;
  uint64_t written_;
};

// The operator's line for a file of the temporary folder that another upload
// of the same names moved away before this one could publish it.
Common::Error SourceGoneError(const std::u16string& from, const std::u16string& to) {
  return Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                            Common::QuotedName(from) + u" was gone when it was to be moved to " +
                                Common::QuotedName(to) +
                                u": another upload of a backup with the same names moved it away, so this backup "
                                u"is not published.");
}

// The final folder is not free for this backup; detail says which file and why.
Common::Error NotClean(Common::ErrorLocation location, const std::u16string& detail) {
  Common::Error error = Common::MakeError(location, kTargetNotClean);
  error.SetReason(Common::MakeErrorW(location, kErrorDetailLine, detail));
  return error;
}

// The record of a published file goes with it to its new name.
void MoveRecord(ri_dir& container, const std::u16string& name, const std::u16string& from,
                const std::u16string& to, const UploadIdentity* identity) {
  if (!identity || !identity->records) return;
  std::unique_ptr<ri_file> entry = OpenEntry(container, name.c_str());
  const uint64_t size = entry->Size();
  entry->TakeError().ThrowIfFailed();
  identity->records->Write(to, identity->Entry(name, size), size);
  identity->records->Remove(from);
}

// Why the service refused a rename for good, as the folders show it now:
// another upload of the same names publishing first takes the name in the
// final folder (size: what stands there), or moves the file of the temporary
// folder away.
enum class RefusedRename { kOther, kNameTaken, kSourceGone };

RefusedRename WhyRenameRefused(rio_dir& remote_root, const std::u16string& name,
                               const std::u16string& temporary_folder, const std::u16string& final_folder,
                               uint64_t& size) {
  try {
    if (Exists(*OpenRemoteFolder(remote_root, final_folder), name.c_str(), size)) return RefusedRename::kNameTaken;
    if (!Exists(*OpenRemoteFolder(remote_root, temporary_folder), name.c_str(), size)) {
      return RefusedRename::kSourceGone;
    }
  } catch (const Common::Error&) {
    // The lookups failed too: the refusal is told as it came.
  }
  return RefusedRename::kOther;
}

// A rename the service refused for good (why: not kSourceGone), told with
// the file and the cause.
Common::Error RenameRefused(RefusedRename why, uint64_t size, const Common::Error& refusal,
                            const std::u16string& name, const std::u16string& temporary_folder,
                            const std::u16string& final_folder) {
  const std::u16string from = Common::QuotedName(temporary_folder + name);
  const std::u16string to = Common::QuotedName(final_folder + name);
  const std::u16string text =
      why == RefusedRename::kNameTaken
          ? to + u" appeared while this backup was being published (" +
                Common::Utf8StringToWide(std::to_string(size)) +
                u" bytes): another upload of a backup with the same names published it first, so " + from +
                u" was not moved there and this backup is not published."
          : u"The service refused to move " + from + u" to " + to + u" (" +
                Common::ShownName(Common::ErrorToText(refusal)) + u"), so this backup is not published.";
  Common::Error error = Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText, text);
  error.SetReason(refusal);
  return error;
}

// The operator's line for a file of the temporary folder whose size on the
// service is not what was written to it.
Common::Error SizeDisagrees(const std::u16string& path, uint64_t found, uint64_t size) {
  return Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                            u"The service gives " + Common::QuotedName(path) + u" a size of " +
                                Common::Utf8StringToWide(std::to_string(found)) + u" bytes, but " +
                                Common::Utf8StringToWide(std::to_string(size)) +
                                u" bytes of this backup were written to it, so this backup is not published.");
}

// Uploads one entry into its file of the temporary folder, resuming what is
// there. After a broken stream the file is read back from where it broke
// before it counts as sent; the tool's own file found with other bytes is
// started over.
int64_t UploadEntry(ri_file& entry, rio_dir& remote_root, const std::u16string& temporary_folder,
                    const std::u16string& name, uint64_t size, Interaction& interaction,
                    const UploadIdentity* identity) {
  const std::u16string target_path = temporary_folder + name;
  int64_t total = 0;
  for (int restarts = 0;; ++restarts) {
    const bool may_restart = restarts < kOwnFileRestarts;
    std::unique_ptr<rio_file> target = OpenWaitingForLock(remote_root, target_path, interaction);
    rio_file& remote = *target;
    try {
      // Read once the file is held: no other upload writes it from here on.
      ValidateTargetFile(entry, remote, target_path, interaction, KnownBytes(identity, target_path, name, size));
    } catch (const Common::Error& error) {
      if (error.Code() != file_error::kAlreadyExists || !may_restart ||
          !IsOwnFile(identity, target_path, name, size)) {
        throw;
      }
      target.reset();
      StartOver(entry, remote_root, target_path);
      continue;
    }
    std::unique_ptr<ro_file> recorded(target.release());
    if (identity && identity->records) {
      // Recorded before the first byte goes out: whatever this file holds
      // from here on is this entry's.
      const uint64_t start = entry.SeekRel(0);
      entry.TakeError().ThrowIfFailed();
      identity->records->Write(target_path, identity->Entry(name, size), start);
      recorded = std::make_unique<RecordingTarget>(std::move(recorded), remote, *identity->records, target_path,
                                                   identity->Entry(name, size), start);
    }
    std::unique_ptr<ro_file> seeking = NewSeekForwardEmulator(std::move(recorded));
    std::unique_ptr<ro_file> wrapped = NewTruncateEmulatingFile(std::shared_ptr<ro_file>(std::move(seeking)));
    bool same = true;
    try {
      total += UploadFile(entry, *wrapped, name, interaction);
      if (const std::optional<uint64_t> from = BrokenFrom(remote)) {
        // A broken stream's bytes may have landed after the resend began: the
        // file from there on is read back before it counts as this entry's.
        uint64_t found = 0;
        same = Exists(*OpenRemoteFolder(remote_root, temporary_folder), name.c_str(), found) && found == size &&
               HoldsSourceBytesFrom(entry, remote, *from, size, target_path);
        if (!same && !may_restart) {
          if (found != size) throw SizeDisagrees(target_path, found, size);
          throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                                   u"The service does not hold this backup's bytes in " +
                                       Common::QuotedName(target_path) + u" after " +
                                       Common::Utf8StringToWide(std::to_string(restarts + 1)) +
                                       u" uploads of it, so this backup is not published.");
        }
      }
    } catch (const Common::Error& error) {
      // A start offset past what was sent, after a break: the broken
      // stream's bytes landed late, and the file is started over.
      if (!may_restart || !BrokenFrom(remote) || error.FindCode(Cairn::kErrorServiceContradiction).Empty()) throw;
      same = false;
    }
    if (!same) {
      wrapped.reset();
      StartOver(entry, remote_root, target_path);
      continue;
    }
    if (identity && identity->records) identity->records->Write(target_path, identity->Entry(name, size), size);
    return total;
  }
}

}  // namespace

void EnsureTargetDirClean(ri_dir& container, rio_dir& remote_root, const std::u16string& final_folder) {
  std::unique_ptr<rio_dir> folder(remote_root.OpenDir(final_folder.c_str()));
  remote_root.TakeError().ThrowIfFailed();
  if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  for (std::unique_ptr<i_dir::iterator> it = EntriesOf(container); AtEntry(*it); it->Next()) {
    uint64_t size = 0;
    if (!IsNameFree(*folder, it->GetName(), size)) {
      throw NotClean(LOCATION_HERE, Common::QuotedName(final_folder + it->GetName()) + u" (" +
                                        Common::Utf8StringToWide(std::to_string(size)) + u" bytes) is in the box.");
    }
  }
}

UploadedNames FindPublishedFiles(ri_dir& container, rio_dir& remote_root, const std::u16string& final_folder,
                                 bool published_by_this_run, const UploadIdentity* identity) {
  std::unique_ptr<rio_dir> folder(remote_root.OpenDir(final_folder.c_str()));
  remote_root.TakeError().ThrowIfFailed();
  if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  std::vector<std::u16string> names;
  std::vector<std::pair<std::u16string, uint64_t>> taken;
  for (std::unique_ptr<i_dir::iterator> it = EntriesOf(container); AtEntry(*it); it->Next()) {
    const std::u16string name = it->GetName();
    names.push_back(name);
    uint64_t size = 0;
    if (!IsNameFree(*folder, name.c_str(), size)) taken.emplace_back(name, size);
  }
  UploadedNames published;
  if (taken.empty()) return published;
  // The whole backup's names taken is a backup of that name: refused without
  // reading it back, unless an attempt of this run began to publish.
  if (taken.size() == names.size() && !published_by_this_run) {
    throw NotClean(LOCATION_HERE, u"The box already holds a file of each name of this backup, " +
                                      Common::QuotedName(final_folder + taken.front().first) + u" among them.");
  }
  for (const auto& [name, size] : taken) {
    if (!IsPublishedEntry(container, name.c_str(), remote_root, final_folder + name, size, identity)) {
      throw NotClean(LOCATION_HERE, Common::QuotedName(final_folder + name) + u" (" +
                                        Common::Utf8StringToWide(std::to_string(size)) +
                                        u" bytes) is in the box, and it is not this backup's file.");
    }
    published.insert(name);
  }
  // Every file in the box is this backup's: an unfinished publish. The rest
  // is uploaded (or found complete) and published as usual, also when
  // another upload of the same names took it from the temporary folder.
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
                           UploadedNames& uploaded, Interaction& interaction, const UploadedNames* published,
                           const UploadIdentity* identity) {
  int64_t total = 0;
  for (std::unique_ptr<i_dir::iterator> it = EntriesOf(container); AtEntry(*it); it->Next()) {
    const std::u16string name = it->GetName();
    if (published && published->count(name)) continue;
    std::unique_ptr<ri_file> entry(container.OpenI(it.get(), false));
    container.TakeError().ThrowIfFailed();
    if (!entry) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
    const std::u16string target_path = temporary_folder + name;
    const uint64_t size = entry->Size();
    entry->TakeError().ThrowIfFailed();
    if (IsAlreadyUploaded(*entry, remote_root, target_path, KnownBytes(identity, target_path, name, size))) {
      ReportAlreadyUploaded(target_path, size, interaction);
    } else {
      total += UploadEntry(*entry, remote_root, temporary_folder, name, size, interaction, identity);
    }
    uploaded.insert(name);
  }
  return total;
}

PublishOutcome PublishUploadedFiles(ri_dir& container, rio_dir& remote_root, const UploadedNames& uploaded,
                                    const std::u16string& temporary_folder, const std::u16string& final_folder,
                                    Interaction& interaction, const UploadIdentity* identity) {
  interaction.Message(FormatUserMessage(texts::kMakingAvailable, {MessageArg::Time()}));
  // A file found complete was not held: another upload of the same names
  // may have published it since. Looked for again before the first rename,
  // so that the box is not left with a part of this backup.
  {
    std::unique_ptr<rio_dir> folder = OpenRemoteFolder(remote_root, temporary_folder);
    for (const std::u16string& name : uploaded) {
      std::unique_ptr<ri_file> entry = OpenEntry(container, name.c_str());
      const uint64_t size = entry->Size();
      entry->TakeError().ThrowIfFailed();
      uint64_t found = 0;
      if (!Exists(*folder, name.c_str(), found)) {
        return {SourceGoneError(temporary_folder + name, final_folder + name)};
      }
      if (found != size) throw SizeDisagrees(temporary_folder + name, found, size);
    }
  }
  for (const std::u16string& name : uploaded) {
    const std::u16string from = temporary_folder + name;
    // A lock left on the file (its unlock failed) is waited out like the
    // lock of an upload target: it lapses on the service.
    const Common::Error last = WaitOutServiceLock(from, interaction, [&] {
      remote_root.Rename(from.c_str(), (final_folder + name).c_str());
      return remote_root.TakeError();
    });
    if (!last.Failed() ||
        RenameWasDone(last, container, remote_root, name, temporary_folder, final_folder, identity)) {
      MoveRecord(container, name, from, final_folder + name, identity);
      continue;
    }
    if (IsRetriableError(last) || !last.FindCode(Cairn::kServerFileLocked).Empty()) last.ThrowIfFailed();
    uint64_t size = 0;
    const RefusedRename why = WhyRenameRefused(remote_root, name, temporary_folder, final_folder, size);
    // Sent again by a new attempt; what this one published stays.
    if (why == RefusedRename::kSourceGone) return {SourceGoneError(from, final_folder + name)};
    throw RenameRefused(why, size, last, name, temporary_folder, final_folder);
  }
  interaction.Message(FormatUserMessage(texts::kFilesMoved, {MessageArg::Time()}));
  return {};
}

int64_t RunPrefillUpload(char** argv, rio_dir* remote_root, const std::u16string& temporary_folder,
                         const std::u16string& final_folder, Interaction& interaction, UploadRecords* records) {
  std::cerr << "Performing Prefill operations...\n";
  std::cerr.flush();
  // A missing folder or volume, a volume that is no file, a damaged volume
  // set: no later attempt can mend them, so they end the run at once.
  OpenPrefillContainer(argv[12], argv[13])->CheckSources();
  UploadIdentity identity;
  identity.records = records;
  if (records) identity.digest = OpenPrefillContainer(argv[12], argv[13])->Digest();
  // Once an attempt began to publish, the whole backup in the final folder
  // may be its own work (the reply to its last rename lost), not another
  // backup of the same name.
  bool publishing = false;
  ProtocolViolationRow violations;
  int resends_left = kSourceGoneResends;
  int64_t resent = 0;
  for (int attempts_left = kUploadAttempts;;) {
    int64_t total = 0;
    Common::Error failure;
    try {
      std::unique_ptr<PfDir> container = OpenPrefillContainer(argv[12], argv[13]);
      // Files an earlier attempt (or run) already published stay; the rest
      // is uploaded and published.
      const UploadedNames published =
          FindPublishedFiles(*container, *remote_root, final_folder, publishing, &identity);
      UploadedNames uploaded;
      total = UploadArchiveFiles(*container, *remote_root, temporary_folder, uploaded, interaction, &published,
                                 &identity);
      FindPublishedFiles(*container, *remote_root, final_folder, publishing, &identity);
      publishing = true;
      const PublishOutcome outcome = PublishUploadedFiles(*container, *remote_root, uploaded, temporary_folder,
                                                          final_folder, interaction, &identity);
      if (outcome.Published()) return resent + total;
      // Another upload of the same names published a file this one found
      // complete: it is sent again at once (no service fault to wait out),
      // and what this attempt already published stays. Bounded, as that
      // upload may keep taking it; its error is final, not retried below.
      if (resends_left-- == 0) throw outcome.source_gone;
      resent += total;
      continue;
    } catch (const Common::Error& error) {
      if (!IsRetriableError(error)) throw;
      // A break after the operator's interrupt (the signal cut every
      // connection, also one waiting for a rename's answer) ends the run.
      if (ReconnectionCanceled()) {
        Common::Error canceled = error;
        MarkCanceled(canceled);
        throw canceled;
      }
      if (--attempts_left == 0) throw RepeatedBreakError(error, kUploadAttempts);
      // Protocol violations attempt after attempt are the service's answer:
      // the attempts end.
      if (violations.Ends(error)) {
        throw RepeatedViolationError(error, u"in the attempts of the upload", u"the upload cannot go on");
      }
      failure = error;
    }
    AnnouncePause(interaction,
                  FormatUserMessage(texts::kUploadRetry, {MessageArg::Name(FailureCause(failure)), MessageArg::Time()}),
                  attempts_left);
    PauseUnlessCanceled(kUploadRetryPauseMs);
    if (ReconnectionCanceled()) throw file_error::Make(LOCATION_HERE, file_error::kCanceled);
    std::cerr << "\nRetrying Prefill...\n";
    std::cerr.flush();
  }
}

}  // namespace Backup::Online
