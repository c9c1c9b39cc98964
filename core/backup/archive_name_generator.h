// Names of the volumes of an archive: the volume number goes in front of the
// last extension of the archive's file name (arc.bxa, arc2.bxa, ...).
#pragma once

#include <cstdint>
#include <string>

class i_dir;

namespace backupmedia {

class ArchiveNameGenerator {
 public:
  ArchiveNameGenerator() = default;
  // A copy holds the current name with its inserted number removed.
  ArchiveNameGenerator(const ArchiveNameGenerator& other);
  ArchiveNameGenerator& operator=(const ArchiveNameGenerator& other);
  virtual ~ArchiveNameGenerator();

  // Takes the archive's file name (the last path component); nothing is
  // inserted yet.
  void SetName(const char16_t* name);

  // n = 0: the plain name; n > 0: the name with n inserted in decimal;
  // -1 and -2 insert "$1" and "$2", -3 cuts the name at the insertion point.
  // Valid until the next call on this generator; null when memory ran out.
  const char16_t* GetName(int64_t n);

  // For a name opened as given whose header says it is volume n: when the
  // name ends (before the extension) in the digits of n, with at least one
  // character before them that is not a separator of directory, the digits
  // are taken off, so GetName(0) gives the archive's plain name.
  bool StripNumber(uint32_t n, i_dir* directory);

 private:
  std::u16string base_;      // up to the insertion point
  std::u16string inserted_;  // the text currently inserted there
  std::u16string tail_;      // the extension
  std::u16string buffer_;    // the last name handed out
  bool valid_ = true;
};

}  // namespace backupmedia
