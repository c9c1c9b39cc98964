// The local file system's directories: each holds one full Windows path
// (ending with '\', or empty for the computer, the level above the drive
// roots) and resolves every name against it. windows_dir keeps the path;
// win32_dir and the NT directory winnt_dir, which every caller gets, do the
// work. This header is the entry point for the rest of the program.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/include/file/dir.h"

class windows_dir : public rio_dir {
 public:
  // The single entry of a root: no name, no identifier, type 138.
  class root_iterator : public i_dir::iterator {
   public:
    void Next() override {}
    file_identifier* GetIdentifier() override { return nullptr; }
    const char16_t* GetName() override { return u""; }
    uint64_t GetSize() override { return 0; }
    uint32_t GetType() override { return entry_type::kComputer; }
  };

  explicit windows_dir(std::u16string path) : path_(std::move(path)) {}

  using rio_dir::OpenDir;
  // The identifier's name (a the_identifier), opened as by OpenDir (name).
  rio_dir* OpenDir(const file_identifier* id) override;
  const char16_t* GetPath() override { return path_.c_str(); }

 protected:
  std::u16string path_;
};

// A new NT directory over the local root: the process's current directory
// at first use, so relative names resolve against it and absolute paths
// (C:\..., /...) work as they are. Never null; errors show on later calls.
rio_dir* OpenLocalRootDir();

// A new NT directory over the empty path: the computer, whose entries are the
// drives and through which absolute paths open unchanged.
rio_dir* NewWinntDirEmptyPath();

// Makes the directory and every missing parent; the empty error when it
// exists afterwards.
Common::Error CreateDirTree(rio_dir* directory);
