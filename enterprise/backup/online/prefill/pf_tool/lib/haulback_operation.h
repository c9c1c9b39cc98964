// The recovery ("--hbk"): every backup file of the box (or the names given
// on the command line) is first held open on the service, so that a clean-up
// cannot remove it halfway, then downloaded one after the other into the
// recovery target folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/include/file/dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/parallel_download.h"

namespace Backup::Online {

// A file held open on the service, shown with the size it had then, and
// what the folder's listing said of it.
struct LockedFile {
  std::unique_ptr<ri_file> file;
  std::u16string name;
  bool listed = false;
  ListedFile listing;
};
using LockedFiles = std::vector<std::shared_ptr<LockedFile>>;

// Names ending in ".xml", ".bxa", ".meta" or ".jrnl", whatever the case.
bool IsTakenName(const std::u16string& name);

// Whether a name from the service or the command line can only ever name an
// entry of the target folder: not empty, not "." or "..", no separator, no
// NUL or other control character.
bool IsSafeTargetName(const std::u16string& name);

// Every taken file of the folder, in listing order, held open and locked;
// throws Common::Error (a taken name that is not safe included). A file the
// service holds locked is waited for as the upload waits (WaitOutServiceLock,
// the operator told through interaction): a lock whose reply was lost
// lapses on the service, and so does an interrupted run's.
LockedFiles LockFiles(rio_dir& final_folder, Interaction& interaction);
// The names of the list, in list order, each once; what the folder's listing
// says of each is looked up in one listing. A name that is not a taken name,
// or that the folder does not hold, throws naming it.
LockedFiles LockFiles(rio_dir& final_folder, const std::vector<std::u16string>& names, Interaction& interaction);

// Throws, naming the file, when the files cannot become what the target
// folder is to hold: a satellite (".meta" or ".jrnl") named after an archive
// that is not among them, a second satellite of one archive (the target
// folder packs only one), or a file whose size as the service holds it open
// is beyond the signed 64-bit range or differs from its listing.
void CheckRecoverable(const LockedFiles& files);

// The order of download: each archive directly followed by its satellites
// among the files, everything else as it came; no file is left out.
LockedFiles OrderArchivesBeforeSatellites(const LockedFiles& files);

// Downloads the records into files created in target; returns total plus the
// bytes written.
int64_t HbkCopyDir(i_dir& final_folder, o_dir& target, const LockedFiles& files, int64_t total,
                   Interaction& interaction);
// One download into target; the locked source is taken over. listed (may be
// null): what the folder's listing says of the file, which the service's
// other answers must not contradict.
int64_t DownloadFile(i_dir& final_folder, ro_file& target, const std::u16string& name, Interaction& interaction,
                     std::unique_ptr<ri_file> locked_source, const ListedFile* listed = nullptr);

// Both take the folders over and release the final folder, then the target
// (which completes its packed file), before they return. RestoreAllFiles of
// a box (its name shown as box) without a backup file throws, naming it,
// when the box holds no file at all: it does not exist on the service;
// otherwise it says in one line that there is nothing to recover.
int64_t RestoreAllFiles(std::unique_ptr<rio_dir> final_folder, std::unique_ptr<ro_dir> target,
                        Interaction& interaction, const std::u16string& box = std::u16string());
int64_t RestoreSelectedFiles(std::unique_ptr<rio_dir> final_folder, const std::vector<std::u16string>& names,
                             std::unique_ptr<ro_dir> target, Interaction& interaction);

}  // namespace Backup::Online
