// The directory side of the object model. A directory replaces its stored
// error on every call with that call's outcome; its iterators keep their
// first error like files do.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/include/file/file.h"

namespace Common {
// The optional security source of the create operations: attributes to
// create or protect an entry with. Its owner keeps it.
struct SecurityPreset;
}  // namespace Common

// Shell types, used only by shell folders.
struct ITEMIDLIST;
struct IShellFolder;

// Type codes of entries and directories (i_dir::iterator::GetType,
// i_dir::GetType, i_dir::OpenSpecialDir).
namespace entry_type {
inline constexpr uint32_t kFile = 0;
inline constexpr uint32_t kFileSymLink = 5;
inline constexpr uint32_t kShortcut = 6;
inline constexpr uint32_t kDirectory = 128;
inline constexpr uint32_t kFloppyDrive = 129;
inline constexpr uint32_t kRemovableDrive = 130;
inline constexpr uint32_t kFixedDrive = 131;
inline constexpr uint32_t kRemoteDrive = 132;
inline constexpr uint32_t kCdRomDrive = 133;
inline constexpr uint32_t kRecorderDevice = 134;
inline constexpr uint32_t kTapeDevice = 135;
inline constexpr uint32_t kRamDisk = 136;
inline constexpr uint32_t kOther = 137;
inline constexpr uint32_t kComputer = 138;
inline constexpr uint32_t kNetworkNeighbourhood = 139;
inline constexpr uint32_t kNetworkServer = 141;
inline constexpr uint32_t kNetworkShare = 142;
inline constexpr uint32_t kCommonAppData = 143;  // OpenSpecialDir only: machine-wide data
inline constexpr uint32_t kUserAppData = 144;    // OpenSpecialDir only: the user's roaming data
inline constexpr uint32_t kLocalAppData = 145;   // OpenSpecialDir only: the user's local data
inline constexpr uint32_t kDocuments = 147;
inline constexpr uint32_t kDesktopFolder = 148;  // OpenSpecialDir only (shell folders)
inline constexpr uint32_t kTemporaryFolder = 149;  // OpenSpecialDir only
inline constexpr uint32_t kJunction = 150;
inline constexpr uint32_t kDirSymLink = 151;
inline constexpr uint32_t kReparseTag9 = 154;
inline constexpr uint32_t kCommonAppDataToo = 156;  // OpenSpecialDir only: kCommonAppData's folder
}  // namespace entry_type

class i_dir;

// A directory and an entry in it; both owned by the caller, either may be null.
struct dir_entry_pair {
  i_dir* dir = nullptr;
  file_identifier* id = nullptr;
};

// The caller's change-notification callback. Reference-counted: it starts
// with the creator's reference and deletes itself when the last one goes.
class notification_callback {
 public:
  notification_callback() = default;
  notification_callback(const notification_callback&) = delete;
  notification_callback& operator=(const notification_callback&) = delete;

  // directory: a fresh object for the folder that changed.
  virtual void Notify(i_dir* directory) = 0;

  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~notification_callback() = default;

 private:
  std::atomic<int32_t> refs_{1};
};

class si_dir;
class ri_dir;
class rio_dir;

// Reading side of a directory. Opens return a new object owned by the
// caller, or null with the directory's error set.
class i_dir : public virtual file_object {
 public:
  // One pass over the entries. Sticky like a file: once an error is set
  // (0x40002 after the last entry) the getters answer fixed values.
  class iterator : public virtual file_object {
   public:
    virtual void Next() = 0;
    virtual file_identifier* GetIdentifier() = 0;
    // Valid until the next Next.
    virtual const char16_t* GetName() = 0;
    virtual const char16_t* GetShortName() { return nullptr; }
    virtual const char16_t* GetDisplayName() { return GetName(); }
    virtual uint64_t GetSize() = 0;
    virtual uint64_t GetAllocatedSize() { return GetSize(); }
    virtual uint32_t GetType() = 0;
    // Milliseconds since 1970-01-01 UTC; 0 for none.
    virtual int64_t GetLastWriteTime() { return 0; }
    virtual int64_t GetCreationTime() { return 0; }
    virtual int64_t GetLastAccessTime() { return 0; }
    virtual uint32_t GetDOSAttributes() { return 0xFFFFFFFFu; }
    virtual bool IsHidden() { return false; }
    virtual const void* OwnerSID() { return nullptr; }
    virtual uint32_t GetLinkCount() { return 1; }
    // 1 reached locally, 2 over a network path.
    virtual uint32_t GetLocationKind() { return 1; }
    virtual uint64_t GetFileIndex() { return 0; }
    virtual const char16_t* SymbolicLinkTarget() { return nullptr; }

    const char16_t* Name() { return GetName(); }
    uint64_t Size() { return GetSize(); }
  };

  virtual ri_file* OpenI(const file_identifier* id, bool share) = 0;
  virtual ri_file* OpenI(iterator* it, bool share) = 0;
  virtual ri_file* OpenI(const char16_t* name, bool share) = 0;
  // Opens an existing file for reading without following a link: a link at
  // the name fails the open or is opened as itself, and no byte of what it
  // points to is read through it. The default refuses with 0x4000E.
  virtual ri_file* OpenINoFollow(const char16_t* name, bool share);
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  virtual i_dir* OpenDir(iterator* it) = 0;
  // "." is the directory itself, ".." its parent.
  virtual i_dir* OpenDir(const char16_t* name) = 0;
  // The directory holding the last component of path; path is advanced to it.
  virtual i_dir* OpenDirOfFile(const char16_t*& path) = 0;
  virtual i_dir* OpenSelf();
  virtual i_dir* OpenSpecialDir(uint32_t number);
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  virtual iterator* GetIterator(const char16_t* name) = 0;
  virtual iterator* GetIterator() = 0;
  virtual iterator* GetSelfIterator() = 0;
  // Owned by the directory; null when it has no path.
  virtual const char16_t* GetPath() { return nullptr; }
  // 0 the same directory, 1 other lies inside this one, 2 otherwise.
  virtual int CompareDir(i_dir* other) = 0;
  // 0 when both name the same entry.
  virtual int CompareIDs(const file_identifier* a, const file_identifier* b) = 0;
  virtual uint32_t GetType() { return entry_type::kOther; }
  virtual void GetDriveSize(uint64_t* total, uint64_t* free_bytes, uint64_t* available);
  virtual void GetVolumeLabel(char16_t* buffer, uint32_t capacity);
  virtual bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
  virtual char16_t GetSeparator() { return u'\\'; }
  virtual bool IsNative() { return false; }
  // A null callback stops notification.
  virtual void EnableNotification(notification_callback* callback);
  virtual void RearmNotification() {}
  // flags: bit 1 asks shell folders to resolve a shortcut's target.
  virtual dir_entry_pair ResolveSymLinks(const file_identifier* id, uint32_t flags = 0);
  virtual ITEMIDLIST* GetItemIDList(const file_identifier* /*id*/, bool /*relative*/) { return nullptr; }
  virtual dir_entry_pair ParseDisplayName(const char16_t* text);
  virtual IShellFolder* GetShellFolder() { return nullptr; }

  void IOCTL(ioctl_request& request) override;
};

class si_dir : public i_dir {
 public:
  si_dir* OpenDir(const file_identifier* id) override = 0;
  si_dir* OpenDir(iterator* it) override = 0;
  si_dir* OpenDir(const char16_t* name) override = 0;
  si_dir* OpenDirOfFile(const char16_t*& path) override = 0;
  si_dir* OpenSelf() override;
  si_dir* OpenSpecialDir(uint32_t number) override;
};

class ri_dir : public si_dir {
 public:
  ri_dir* OpenDir(const file_identifier* id) override = 0;
  ri_dir* OpenDir(iterator* it) override = 0;
  ri_dir* OpenDir(const char16_t* name) override = 0;
  ri_dir* OpenDirOfFile(const char16_t*& path) override = 0;
  ri_dir* OpenSelf() override;
  ri_dir* OpenSpecialDir(uint32_t number) override;
};

class ro_dir;

// Writing side of a directory. Operations without a result report only
// through the directory's error.
class o_dir : public virtual file_object {
 public:
  virtual ro_file* OpenO(const char16_t* name, bool share) = 0;
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* from, const char16_t* to) = 0;
  virtual void CreateHardLink(const char16_t* name, const char16_t* target);
  virtual void CreateSymLink(const char16_t* name, const char16_t* target);
  // "." creates the directory itself.
  virtual void CreateDir(const char16_t* name, const Common::SecurityPreset* security) = 0;
  virtual void RemoveDir(const char16_t* name) = 0;
  virtual void SetAccessRights(const char16_t* name, const Common::SecurityPreset* security);
  virtual void SetDOSAttributes(const char16_t* name, uint32_t attributes);
  virtual void SetUnixPermissions(const char16_t* name, uint32_t mode);
  virtual void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group);
  virtual void CreateDeviceNode(const char16_t* name, uint32_t mode, uint64_t device);
  // Creates or overwrites.
  virtual ro_file* CreateO(const char16_t* name, bool share, const Common::SecurityPreset* security) = 0;
  // Creates a new file only: anything at the name (a link included, which
  // is not followed) fails it with 0x40013 "already exists". The access
  // rights come from security as CreateO gives them. The default refuses
  // with 0x4000E.
  virtual ro_file* CreateNewO(const char16_t* name, bool share, const Common::SecurityPreset* security);
  virtual ro_dir* OpenDirO(const char16_t* name) = 0;
  virtual ro_dir* OpenDirOfFileO(const char16_t*& path) = 0;

  void IOCTL(ioctl_request& request) override;
};

class ro_dir : public o_dir {};

// Both sides over one stored error. Its own opens answer read-write
// objects; the write-only opens of o_dir are views of them.
class rio_dir : public ri_dir, public ro_dir {
 public:
  using o_dir::OpenO;
  virtual ro_file* OpenO(const file_identifier* id, bool share) = 0;
  virtual ro_file* OpenO(iterator* it, bool share) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool share) = 0;
  virtual rio_file* OpenIO(iterator* it, bool share) = 0;
  virtual rio_file* OpenIO(const char16_t* name, bool share) = 0;
  // Creates or overwrites.
  virtual rio_file* CreateIO(const char16_t* name, bool share, const Common::SecurityPreset* security) = 0;

  rio_dir* OpenDir(const file_identifier* id) override = 0;
  rio_dir* OpenDir(iterator* it) override = 0;
  rio_dir* OpenDir(const char16_t* name) override = 0;
  rio_dir* OpenDirOfFile(const char16_t*& path) override = 0;
  rio_dir* OpenSelf() override { return OpenDir(u"."); }
  rio_dir* OpenSpecialDir(uint32_t number) override;

  ro_file* CreateO(const char16_t* name, bool share, const Common::SecurityPreset* security) override {
    return CreateIO(name, share, security);
  }
  ro_dir* OpenDirO(const char16_t* name) override { return OpenDir(name); }
  ro_dir* OpenDirOfFileO(const char16_t*& path) override { return OpenDirOfFile(path); }

  void IOCTL(ioctl_request& request) override { i_dir::IOCTL(request); }
};
