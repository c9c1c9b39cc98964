// Shell folders: a directory of the object model over the shell namespace.
// A folder is a shell folder interface with its absolute item identifier
// list counted from the desktop. It finds the special folders, lists shell
// items, opens subfolders, answers a folder's file-system path and hands out
// a Windows directory for it (OpenSelf); it cannot open files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/include/file/dir.h"
#include "platform/win/dirs.h"
#include "platform/win/shell.h"

class win32_shell_dir : public i_dir {
 public:
  // Stands on one item and cannot move.
  class iterator : public i_dir::iterator {
   public:
    // item: a relative list, copied. validate: check the item as
    // GetIterator (identifier) does.
    iterator(IShellFolder* parent, LPCITEMIDLIST item, bool validate);
    ~iterator() override;
    iterator(const iterator&) = delete;
    iterator& operator=(const iterator&) = delete;

    void Next() override;
    file_identifier* GetIdentifier() override;
    const char16_t* GetName() override;
    const char16_t* GetShortName() override { return nullptr; }
    const char16_t* GetDisplayName() override;
    uint64_t GetSize() override;
    uint64_t GetAllocatedSize() override { return GetSize(); }
    uint32_t GetType() override;
    int64_t GetLastWriteTime() override;
    int64_t GetCreationTime() override;
    int64_t GetLastAccessTime() override;
    uint32_t GetDOSAttributes() override;
    bool IsHidden() override;
    uint32_t GetLinkCount() override { return 1; }
    uint32_t GetLocationKind() override;

    LPCITEMIDLIST Item() const { return item_; }

   protected:
    explicit iterator(IShellFolder* parent);
    bool OnItem() const { return !HasError() && item_; }
    // Takes over item (shell allocator) as the current item.
    void SetItem(LPITEMIDLIST item);
    bool LoadFindData();

    IShellFolder* parent_;
    LPITEMIDLIST item_ = nullptr;
    SFGAOF attributes_ = 0;

   private:
    std::u16string Name(SHGDNF flags);

    uint32_t type_ = 0;
    std::u16string name_;
    std::u16string display_;
    bool name_known_ = false;
    bool display_known_ = false;
    SFGAOF asked_ = 0;
    IShellFolder2* folder2_ = nullptr;
    bool folder2_asked_ = false;
    WIN32_FIND_DATAW find_{};
    bool find_read_ = false;
    bool find_valid_ = false;
  };

  // Enumerates a folder's file-system items.
  class normal_iterator : public iterator {
   public:
    explicit normal_iterator(IShellFolder* parent);
    ~normal_iterator() override;
    void Next() override;

   private:
    IEnumIDList* list_ = nullptr;
  };

  // Takes one reference on folder; list is the absolute list with its terminator.
  win32_shell_dir(IShellFolder* folder, std::vector<uint8_t> list);
  ~win32_shell_dir() override;
  win32_shell_dir(const win32_shell_dir&) = delete;
  win32_shell_dir& operator=(const win32_shell_dir&) = delete;

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(i_dir::iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDir(i_dir::iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenDirOfFile(const char16_t*& path) override;
  i_dir* OpenSelf() override;
  i_dir* OpenSpecialDir(uint32_t number) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  int CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  uint32_t GetType() override;
  void GetDriveSize(uint64_t* total, uint64_t* free_bytes, uint64_t* available) override;
  bool IsNative() override { return true; }
  // Shell change notifications do not exist here: only stopping succeeds.
  void EnableNotification(notification_callback* callback) override;
  void RearmNotification() override {}
  ITEMIDLIST* GetItemIDList(const file_identifier* id, bool relative) override;
  // The text is parsed from the desktop; answers the parent folder and the
  // identifier of the last item.
  dir_entry_pair ParseDisplayName(const char16_t* text) override;
  IShellFolder* GetShellFolder() override { return folder_; }
  void IOCTL(ioctl_request& request) override;

  // A new identifier holding the relative list alone, or this folder's list
  // followed by it.
  file_identifier* MakeIdentifier(LPCITEMIDLIST relative, bool alone);

 private:
  // Parses text in folder (relative) or from the desktop, and binds it.
  i_dir* ParseAndBind(IShellFolder* folder, const std::u16string& text, bool relative);
  i_dir* NewFolder(IShellFolder* folder, std::vector<uint8_t> list);

  IShellFolder* folder_;
  std::vector<uint8_t> list_;
  std::vector<uint8_t> scratch_;
  std::u16string path_;
  bool path_known_ = false;
};

// A new folder over the desktop, or null when the shell is missing.
win32_shell_dir* OpenShellRoot();
