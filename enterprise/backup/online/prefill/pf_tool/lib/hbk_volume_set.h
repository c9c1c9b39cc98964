// The volume set a recovered archive is written into: a new set under a
// temporary set name in the target folder, each volume created new, whose
// volumes take the archive's names once it is complete and are removed when
// it never is. The set's names (the plain name for one volume, numbered
// names for more) are the archive writer's.
#pragma once

#include <memory>
#include <string>

#include "core/include/file/dir.h"

namespace Backup::Online {

// Not thread-safe: the recovery's one thread uses it. Copies name the same
// set.
class HbkVolumeSet {
 public:
  // The set of archive (a name in folder); it has no name until TakeFreeName.
  HbkVolumeSet(std::shared_ptr<rio_dir> folder, std::u16string archive);

  // Takes the first temporary set name for the archive under which nothing
  // is left: what an earlier run left there is its own unfinished set, and
  // is removed. Returns the last removal's failure when no name can be
  // freed, and then has no name.
  Common::Error TakeFreeName();

  // The writer of the new set under its name: no volume size limit, no speed
  // limit, no quota reserve; each volume is created new, so anything at a
  // volume's name (a link planted after the leftovers were removed) fails
  // its create instead of being written through. Throws Common::Error.
  std::shared_ptr<rio_file> CreateWriter() const;

  // Moves the complete set's volumes under the archive's names; a set of one
  // volume takes the archive's own name, also when the writer left it under
  // its first numbered name. 0x40011 when no volume is there.
  Common::Error MoveUnderArchiveNames() const;

  // Removes the set's volumes, as far as they go.
  Common::Error Remove() const;

  const std::u16string& Name() const { return name_; }

 private:
  std::shared_ptr<rio_dir> folder_;
  std::u16string archive_;
  std::u16string name_;
};

// The names the volumes of an archive's set bear: its name with a number
// (or a writer's "$1"/"$2") before the extension, or without one.
class ArchiveVolumeNames {
 public:
  // Throws 0x40006 when the names cannot be made.
  explicit ArchiveVolumeNames(const std::u16string& archive);

  bool Holds(const std::u16string& name) const;
  const std::u16string& Archive() const { return archive_; }

 private:
  std::u16string archive_;
  std::u16string base_;
  std::u16string tail_;
};

}  // namespace Backup::Online
