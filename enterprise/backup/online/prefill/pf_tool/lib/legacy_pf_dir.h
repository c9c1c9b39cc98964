// A prefill backup on the local disk (a .bxa volume set whose data is a
// packed upload stream) shown as a read-only folder of two files, the
// satellite and the archive, plus the hidden entry "PF_parameters".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/include/file/dir.h"

namespace Backup::Online {

inline constexpr char16_t kParametersEntryName[] = u"PF_parameters";

// The folder view. Opens cut the requested piece out of a fresh reader of
// the volume set; nothing stays open between calls.
class PfDir : public ri_dir {
 public:
  // location: the local folder that holds the volume set (taken over);
  // name: any volume of the set. Throws Common::Error.
  PfDir(std::unique_ptr<i_dir> location, const std::u16string& name);
  ~PfDir() override;

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  ri_dir* OpenDir(const file_identifier* id) override;
  ri_dir* OpenDir(iterator* it) override;
  ri_dir* OpenDir(const char16_t* name) override;
  ri_dir* OpenDirOfFile(const char16_t*& path) override;
  ri_dir* OpenSelf() override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator() override;
  iterator* GetSelfIterator() override;
  int CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;

  // [0] the satellite's name, [1] the archive's.
  const std::vector<std::u16string>& Names() const { return names_; }

  // Opens the volume set and every volume of it, and checks each against the
  // volume table and the packed layout; throws what is wrong. Reads no data.
  void CheckSources();

  // The packed stream's SHA-512 field (its last 64 bytes): what tells this
  // backup from another of the same names and sizes. Throws Common::Error.
  std::array<uint8_t, 64> Digest();

 private:
  std::unique_ptr<ri_file> OpenBxa();
  void Fail(Common::ErrorLocation location, int32_t code);

  std::unique_ptr<i_dir> location_;
  std::vector<std::u16string> names_;
};

// The satellite of an archive: the archive's name + ".jrnl" when the letter
// before its four-character extension is 'D' (disk backup), + ".meta" for
// 'F' (file backup). Other letters and names shorter than 6 characters are
// refused with a code-1 error.
Common::Error GetSatelliteFileName(const std::u16string& archive, std::u16string& satellite);

// Finds the one volume set in folder and shows it. Throws Common::Error.
std::unique_ptr<PfDir> OpenPFasDir(std::unique_ptr<i_dir> folder);
// The same for the named volume of a set in folder.
std::unique_ptr<PfDir> OpenPFasDir(std::unique_ptr<i_dir> folder, const std::u16string& name);

}  // namespace Backup::Online
