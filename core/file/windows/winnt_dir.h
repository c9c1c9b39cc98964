// The NT directory: the concrete local folder behind OpenLocalRootDir and
// every folder opened from it. Listing (the iterators), opens with given
// access and disposition, folder and link operations, volume queries,
// change-notification handles and the temporary folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/error.h"
#include "core/file/windows/win32_dir.h"

// A failed Windows call on a path: the last Windows error mapped to a file
// code (code and its text stand when the table has none), the parameters
// "function" and "path", the operation that failed, and the Windows error
// as the reason.
Common::Error MakeWin32PathError(Common::ErrorLocation location, const char* function, const char16_t* path,
                                 int32_t code, file_error::Operation operation = file_error::Operation::kOther);

class winnt_dir : public win32_dir {
 public:
  // Over FindFirstFileW/FindNextFileW.
  class iterator : public win32_dir::iterator {
   public:
    // search: a long path, with '*' for every entry or a name for one.
    iterator(const std::u16string& search, SubstToken::TokenHolder token);

    void Next() override;
    file_identifier* GetIdentifier() override;
    uint64_t GetAllocatedSize() override;
    uint32_t GetType() override;
    // The owner's SID as S-1-... text (a char16_t string).
    const void* OwnerSID() override;
    uint32_t GetLinkCount() override;
    uint32_t GetLocationKind() override;
    uint64_t GetFileIndex() override;
    const char16_t* SymbolicLinkTarget() override;
    // "GRSQ": the entry's security blob.
    void IOCTL(ioctl_request& request) override;

   private:
    std::u16string FullPath() const { return prefix_ + data_.cFileName; }
    void GetInodeInfo();

    std::u16string prefix_;  // the search text up to its last '\'
    std::u16string owner_;
    std::u16string link_target_;
    uint32_t link_count_ = 1;
    uint64_t file_index_ = 0;
    bool inode_loaded_ = false;
    SubstToken::TokenHolder token_;
  };

  // The top of a network share.
  class share_iterator : public win32_dir::share_iterator {
   public:
    explicit share_iterator(std::u16string name) : name_(std::move(name)) {}
    file_identifier* GetIdentifier() override;
    const char16_t* GetName() override { return HasError() ? nullptr : name_.c_str(); }
    uint64_t GetSize() override { return 0; }
    uint32_t GetType() override { return HasError() ? 0 : entry_type::kNetworkShare; }
    uint32_t GetLocationKind() override { return 2; }
    uint32_t GetDOSAttributes() override { return 0xFFFFFFFFu; }

   private:
    std::u16string name_;
  };

  // A volume's own entry.
  class volume_self_iterator : public i_dir::iterator {
   public:
    volume_self_iterator(std::u16string name, uint32_t type) : name_(std::move(name)), type_(type) {}
    void Next() override;
    file_identifier* GetIdentifier() override;
    const char16_t* GetName() override { return HasError() ? nullptr : name_.c_str(); }
    uint64_t GetSize() override { return 0; }
    uint32_t GetType() override { return HasError() ? 0 : type_; }
    uint32_t GetLocationKind() override { return 2; }

   private:
    std::u16string name_;
    uint32_t type_;
  };

  winnt_dir(std::u16string path, SubstToken::TokenHolder token) : win32_dir(std::move(path), std::move(token)) {}

  using win32_dir::OpenFile;
  rio_dir* OpenSpecialDir(uint32_t number) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetSelfIterator() override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  uint32_t GetType() override;
  void GetDriveSize(uint64_t* total, uint64_t* free_bytes, uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t capacity) override;
  dir_entry_pair ResolveSymLinks(const file_identifier* id, uint32_t flags = 0) override;

  void Remove(const char16_t* name) override;
  void Rename(const char16_t* from, const char16_t* to) override;
  void CreateHardLink(const char16_t* name, const char16_t* existing) override;
  void CreateSymLink(const char16_t* name, const char16_t* target) override;
  void CreateDir(const char16_t* name, const Common::SecurityPreset* security) override;
  void RemoveDir(const char16_t* name) override;
  void SetAccessRights(const char16_t* name, const Common::SecurityPreset* security) override;
  void SetDOSAttributes(const char16_t* name, uint32_t attributes) override;

  // Times, security blobs, backup and restore of an entry, the file-system
  // name, the token (winnt_dir_requests.h); the rest goes to win32_dir.
  void IOCTL(ioctl_request& request) override;

  win32_dir* OpenWin32Dir(const char16_t* path) override;
  HANDLE OpenFile(const char16_t* name, const Common::SecurityPreset* security, DWORD access, DWORD share_mode,
                  DWORD disposition, DWORD flags) override;
  HANDLE OpenNotification() override;
  bool EqualNames(const char16_t* a, const char16_t* b, size_t count) override;
  uint32_t GetSectorSize() override;

  // The long forms handed to Windows: \\?\C:\dir\name, \\?\UNC\server\share\name.
  bool ToLongPath(const char16_t* name, bool allow_stream, std::u16string& out) const;
  // This directory's own long path with its trailing '\'.
  bool GetDirLongPath(std::u16string& out) const;
  // The mount point of this directory's volume.
  bool GetVolumePath(std::u16string& out) const;

 private:
  i_dir::iterator* GetIteratorByName(const char16_t* name, bool validate);
  i_dir::iterator* NewEntryIterator(const std::u16string& long_path);
  i_dir::iterator* TakeIterator(i_dir::iterator* it, Common::ErrorLocation location);
  // Builds security attributes from a preset: false with the error stored.
  bool PresetAttributes(const Common::SecurityPreset* security, SECURITY_ATTRIBUTES*& attributes,
                        Common::ErrorLocation location);
  // Starts acting as the directory's token for the guard's lifetime: false
  // with the error stored when that fails.
  bool Impersonate(std::optional<TokenSubstitutionExecutor>& guard);
};
