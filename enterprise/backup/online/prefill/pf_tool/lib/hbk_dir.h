// The recovery's target folder. An archive and its satellite do not land as
// two files: the archive's bytes go through a hash-signed stream into a new
// archive volume set, the satellite is caught in a journal stream, and
// flushing the satellite appends the rest of the packed stream, so the pair
// becomes one packed backup as the upload reads it. Every other file is
// created as it is in the local folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/include/file/dir.h"
#include "enterprise/backup/online/prefill/impl/packed_stream_writer.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_volume_set.h"

namespace Backup::Online {

// A satellite is held in memory until it is flushed, up to this size.
inline constexpr uint64_t kSatelliteMemoryLimit = 0x40000000;

class HbkDir : public ro_dir {
 public:
  // satellite_limit: the most a satellite may hold in memory (tests make it
  // small). shown_folder: the target folder as the operator named it, for
  // messages.
  explicit HbkDir(std::unique_ptr<rio_dir> local_folder, uint64_t satellite_limit = kSatelliteMemoryLimit,
                  std::u16string shown_folder = std::u16string());
  ~HbkDir() override;

  // An archive (".bxa"): a new volume set behind a hash-signed stream, whose
  // flushes are swallowed; its volumes are written under a temporary set
  // name, each created new (anything at its name, a link included, fails
  // it). The satellite of the last archive (its name plus ".meta" or
  // ".jrnl", case counting): the pending journal stream, handed out once;
  // its flush completes the packed stream and then moves the set's volumes
  // under the archive's names. Anything else: a file of the local folder,
  // written under a temporary name and put in place under its name by the
  // flush that completes it (what stood there is replaced, never written
  // through); one never completed is removed, and so are the volumes of a
  // set never completed. A temporary name stands for one name: what a
  // killed run left under it is replaced. A second archive while the first
  // still waits for its satellite is refused. A file that cannot be created
  // fails naming the file, the folder and the cause; archive creation
  // failures are thrown so.
  ro_file* CreateO(const char16_t* name, bool share, const Common::SecurityPreset* security) override;

  // Throws when an archive still waits for its satellite: it cannot become
  // a packed backup, and its volumes go with the writer.
  void Finish();

  // Throws, naming the file, when the local folder already holds a volume
  // of a set named like one of the archives: a new set would overwrite its
  // first volume and leave the others beside it.
  void RefuseOlderSets(const std::vector<std::u16string>& archives);

  ro_file* OpenO(const char16_t* name, bool share) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* from, const char16_t* to) override;
  void CreateDir(const char16_t* name, const Common::SecurityPreset* security) override;
  void RemoveDir(const char16_t* name) override;
  ro_dir* OpenDirO(const char16_t* name) override;
  ro_dir* OpenDirOfFileO(const char16_t*& path) override;

 private:
  void Refuse(Common::ErrorLocation location);
  ro_file* CreatePlainFile(const std::u16string& name, const Common::SecurityPreset* security);
  Common::Error CreateFailed(const std::u16string& name, const Common::Error& error) const;

  std::shared_ptr<rio_dir> local_;
  const uint64_t satellite_limit_;
  const std::u16string shown_folder_;
  std::u16string archive_name_;
  // The set of the archive that waits for its satellite.
  std::optional<HbkVolumeSet> pending_set_;
  std::unique_ptr<JournalStream> pending_;
  // Never filled: a recovered packed backup has no online metadata.
  std::vector<uint8_t> metadata_;
};

std::unique_ptr<ro_dir> NewHbkDir(std::unique_ptr<rio_dir> local_folder,
                                  const std::u16string& shown_folder = std::u16string());

// Calls visit for every entry of folder in listing order; the folder's and
// the iterator's errors are thrown.
void ForEachEntry(i_dir& folder, const std::function<void(i_dir::iterator&)>& visit);

// Whether name is the satellite (".meta" or ".jrnl") of the archive name.
bool IsSatelliteOf(const std::u16string& name, const std::u16string& archive);

}  // namespace Backup::Online
