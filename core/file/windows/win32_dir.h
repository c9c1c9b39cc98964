// The Win32 level of the local directories: file opens, unbuffered opens,
// the drive letters, special folders, change notification and the folder
// requests. The NT directory (winnt_dir.h) completes it.
#pragma once

#include <cstdint>
#include <string>

#include "core/file/windows/subst_token.h"
#include "core/file/windows/win32_file.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/dirs.h"
#include "platform/win/types.h"

// The requests a Windows directory answers through IOCTL.
// "SPWD": credentials for a network share.
struct win32_credentials_request : ioctl_request {
  const char16_t* user = nullptr;  // a user name, or domain\user
  const char16_t* password = nullptr;
  const char16_t* path = nullptr;  // the share; shell folders without a path pass it on when set
};
// "REPP": the reparse data of an entry.
struct win32_reparse_request : ioctl_request {
  const char16_t* name = nullptr;
  void* buffer = nullptr;
  uint32_t buffer_size = 0;
  uint32_t bytes_returned = 0;  // out
};
// "GSYP": the directory's own path.
struct win32_path_request : ioctl_request {
  const char16_t* path = nullptr;  // out, owned by the directory
};
class nocache_dir;
// "NCDR": the unbuffered-open interface.
struct win32_nocache_request : ioctl_request {
  nocache_dir* dir = nullptr;  // out
};
// "OFBS": an entry opened for reading with backup semantics.
struct win32_backup_open_request : ioctl_request {
  const char16_t* name = nullptr;
  bool share = false;
  win32_file* file = nullptr;  // out, owned by the caller
};

// Creation of files opened without system buffering: whole sectors only.
class nocache_dir : public virtual file_object {
 public:
  // kind: 0 creates always, 1 opens an existing file, 2 opens always.
  virtual win32_nocache_file* OpenNoCache(const char16_t* name, uint32_t kind, bool share) = 0;
  // Finds the volume's sector size and keeps it; unbuffered opens need it.
  virtual uint32_t GetSectorSize() = 0;

 protected:
  uint32_t sector_size_ = 0;
};

class win32_dir : public windows_dir, public nocache_dir {
 public:
  // Walks the find records of a search; the NT iterator moves it.
  class iterator : public i_dir::iterator {
   public:
    ~iterator() override;
    const char16_t* GetName() override;
    const char16_t* GetShortName() override;
    uint64_t GetSize() override;
    int64_t GetLastWriteTime() override;
    int64_t GetCreationTime() override;
    int64_t GetLastAccessTime() override;
    uint32_t GetDOSAttributes() override;
    bool IsHidden() override;

   protected:
    bool OnEntry() const { return !HasError() && find_ != INVALID_HANDLE_VALUE; }
    bool IsDotName() const;

    WIN32_FIND_DATAW data_{};
    HANDLE find_ = INVALID_HANDLE_VALUE;
  };

  // The drives of the computer level.
  class letter_iterator : public i_dir::iterator {
   public:
    letter_iterator();
    void Next() override;
    // Moves to that drive letter (any case).
    void Find(char16_t letter);
    file_identifier* GetIdentifier() override;
    const char16_t* GetName() override;
    uint64_t GetSize() override { return 0; }
    uint32_t GetType() override;
    uint32_t GetLocationKind() override { return 2; }

   private:
    uint32_t mask_;
    uint32_t type_ = 0;
    char16_t name_[3] = {u'A' - 1, u':', 0};
  };

  // A network share: one entry that cannot move.
  class share_iterator : public i_dir::iterator {
   public:
    void Next() override;
  };

  win32_dir(std::u16string path, SubstToken::TokenHolder token)
      : windows_dir(std::move(path)), token_(std::move(token)) {}
  // Stops change notification first.
  ~win32_dir() override;

  using o_dir::OpenO;
  using rio_dir::OpenDir;
  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(i_dir::iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  ri_file* OpenINoFollow(const char16_t* name, bool share) override;
  ro_file* OpenO(const char16_t* name, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  ro_file* OpenO(i_dir::iterator* it, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(i_dir::iterator* it, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  rio_file* CreateIO(const char16_t* name, bool share, const Common::SecurityPreset* security) override;
  ro_file* CreateNewO(const char16_t* name, bool share, const Common::SecurityPreset* security) override;

  // An empty name is the directory itself.
  rio_dir* OpenDir(const char16_t* name) override { return OpenWin32Dir(name); }
  rio_dir* OpenDir(i_dir::iterator* it) override;
  rio_dir* OpenDirOfFile(const char16_t*& path) override;
  rio_dir* OpenSpecialDir(uint32_t number) override;
  int CompareDir(i_dir* other) override;
  bool IsNative() override { return true; }
  void EnableNotification(notification_callback* callback) override;
  void RearmNotification() override;
  void IOCTL(ioctl_request& request) override;

  win32_nocache_file* OpenNoCache(const char16_t* name, uint32_t kind, bool share) override;

  // The NT level.
  virtual win32_dir* OpenWin32Dir(const char16_t* path) = 0;
  // A Windows handle owned by the caller, or null with the error stored.
  virtual HANDLE OpenFile(const char16_t* name, const Common::SecurityPreset* security, DWORD access,
                          DWORD share_mode, DWORD disposition, DWORD flags) = 0;
  virtual HANDLE OpenNotification() = 0;
  virtual bool EqualNames(const char16_t* a, const char16_t* b, size_t count) = 0;
  virtual letter_iterator* GetLetterIterator();

  uint32_t GetNotificationNumber() const { return notification_; }
  void SetNotificationNumber(uint32_t number) { notification_ = number; }
  const SubstToken::TokenHolder& GetToken() const { return token_; }

 protected:
  // The one step of every file open: the share mode from the share flag, the
  // handle wrapped in a new win32_file.
  win32_file* OpenFile(const char16_t* name, const Common::SecurityPreset* security, DWORD access, bool share,
                       DWORD disposition);
  win32_file* OpenFile(const file_identifier* id, DWORD access, bool share);
  win32_file* OpenFile(i_dir::iterator* it, DWORD access, bool share);
  // handle (null after a failed open) as a new win32_file that owns it.
  win32_file* WrapHandle(HANDLE handle);
  void GetReparsePointIoctl(win32_reparse_request& request);

  SubstToken::TokenHolder token_;
  uint32_t notification_ = 0;
};

// The drive kind (130 to 137) of a Windows drive type.
uint32_t DriveKindOfType(UINT drive_type);
