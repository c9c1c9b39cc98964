// The steps of the upload ("--pf"): the clean-final-folder check, the copy of
// every container entry into the temporary folder (skipping complete targets,
// resuming partial ones, waiting out the service's locks) and the renames
// that publish the backup. RunPrefillUpload (operations.h) repeats them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/include/file/dir.h"
#include "core/include/file/file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_record.h"

namespace Backup::Online {

inline constexpr int kUploadAttempts = 20;
inline constexpr uint32_t kUploadRetryPauseMs = 600000;
// How often a run sends again, at once, files that another upload of the
// same names took from the temporary folder before this one published them.
inline constexpr int kSourceGoneResends = 3;
// The final folder already holds a non-empty file of an entry's name.
inline constexpr int32_t kTargetNotClean = 0x98041A;

// Entry names ordered by UTF-16 code units.
using UploadedNames = std::set<std::u16string>;

// Throws kTargetNotClean when the final folder holds a non-empty file named
// like an entry of container; empty ones are removed.
void EnsureTargetDirClean(ri_dir& container, rio_dir& remote_root, const std::u16string& final_folder);

// The entries already published into the final folder by an attempt that
// stopped between its renames (or lost a file of the temporary folder to
// another upload of the same names): there whole (their size is the entry's
// and HoldsSourceBytes says their bytes are). The other entries are then
// uploaded, or found complete, as usual.
// Throws kTargetNotClean for anything else in the way (an empty file is
// removed), also when the whole backup is there already (then without
// reading it), unless an attempt of this run began to publish it
// (published_by_this_run): then every entry is answered. identity, when
// given, holds the records that spare reading back what they vouch for.
UploadedNames FindPublishedFiles(ri_dir& container, rio_dir& remote_root, const std::u16string& final_folder,
                                 bool published_by_this_run = false, const UploadIdentity* identity = nullptr);

// Copies every entry (but those in published) into the temporary folder and
// records its name in uploaded. Returns the bytes written now. With
// identity's records, a file is resumed or skipped by its record, which is
// written before its first byte goes out and kept as the service confirms.
int64_t UploadArchiveFiles(ri_dir& container, rio_dir& remote_root, const std::u16string& temporary_folder,
                           UploadedNames& uploaded, Interaction& interaction,
                           const UploadedNames* published = nullptr, const UploadIdentity* identity = nullptr);

// The target opened (created when missing) for reading and writing; a locked
// target is tried kLockWaitTries times, kLockWaitPauseMs apart.
std::unique_ptr<rio_file> OpenWaitingForLock(rio_dir& remote_root, const std::u16string& target_path,
                                             Interaction& interaction);

// How a publish that threw nothing ended: every file moved (source_gone
// empty), or a file of this backup was gone from the temporary folder
// (source_gone, the operator's line naming it): another upload of the same
// names moved it away, and a new attempt sends it again.
struct PublishOutcome {
  Common::Error source_gone;

  bool Published() const { return !source_gone.Failed(); }
};

// Renames every uploaded name from the temporary into the final folder; a
// locked file is waited for as OpenWaitingForLock does. Before the first
// rename every name is looked for again in the temporary folder with its
// entry's size: a file found complete was not held, and another upload of
// the same names may have published it since. A file missing there, then
// or at its rename, ends the call with the outcome source_gone, which
// RunPrefillUpload takes as the sign to send it again. A rename answered
// "no such file" counts as done when the source is gone and the entry of
// container is published in the final folder: the reply to a rename the
// service did was lost, and the resent request found nothing to rename.
// Any other refusal for good is thrown as a kErrorOperatorText error naming
// the file and the cause (another upload of the same names published first).
// A file's record moves with it.
[[nodiscard]] PublishOutcome PublishUploadedFiles(ri_dir& container, rio_dir& remote_root,
                                                  const UploadedNames& uploaded,
                                                  const std::u16string& temporary_folder,
                                                  const std::u16string& final_folder, Interaction& interaction,
                                                  const UploadIdentity* identity = nullptr);

}  // namespace Backup::Online
