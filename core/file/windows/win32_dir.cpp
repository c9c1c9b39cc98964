// Win32 opens, drive letters, special folders, notification and requests of
// the Windows directories.
#include "core/file/windows/win32_dir.h"

#include <memory>
#include <new>

#include "core/common/security.h"
#include "core/common/system_error.h"
#include "core/file/shell/win32_shell.h"
#include "core/file/windows/dir_notify.h"
#include "core/file/windows/file_errors.h"
#include "core/file/windows/file_time.h"
#include "core/file/windows/the_identifier.h"
#include "core/file/windows/windows_path.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/sync.h"

namespace {

// Without sharing, a writer shuts out other opens, while a plain reader still lets other readers
// in. Read and write access together count as writing.
DWORD ShareMode(bool share, DWORD access) {
  if (share) return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return (access & GENERIC_WRITE) ? 0 : FILE_SHARE_READ;
}

}  // namespace

uint32_t DriveKindOfType(UINT drive_type) {
  switch (drive_type) {
    case DRIVE_REMOVABLE:
      return entry_type::kRemovableDrive;
    case DRIVE_FIXED:
      return entry_type::kFixedDrive;
    case DRIVE_REMOTE:
      return entry_type::kRemoteDrive;
    case DRIVE_CDROM:
      return entry_type::kCdRomDrive;
    case DRIVE_RAMDISK:
      return entry_type::kRamDisk;
    // Unknown drives and letters without a root directory end up here too.
    default:
      return entry_type::kOther;
  }
}

// ---------------------------------------------------------------------------
// Iterators

win32_dir::iterator::~iterator() {
  if (find_ != INVALID_HANDLE_VALUE) ::FindClose(find_);
}

// Matches "." and ".." exactly; names such as ".a" or "..." are ordinary entries.
bool win32_dir::iterator::IsDotName() const {
  const char16_t* n = data_.cFileName;
  return n[0] == u'.' && (n[1] == 0 || (n[1] == u'.' && n[2] == 0));
}

const char16_t* win32_dir::iterator::GetName() { return OnEntry() ? data_.cFileName : nullptr; }

const char16_t* win32_dir::iterator::GetShortName() {
  // An empty alternate name means the search record carries no separate short name, which is
  // answered as null.
  return OnEntry() && data_.cAlternateFileName[0] ? data_.cAlternateFileName : nullptr;
}

uint64_t win32_dir::iterator::GetSize() {
  // The high half must be widened before the shift, or its bits would be lost. High 1 and low 5
  // give 4294967301.
  return OnEntry() ? (static_cast<uint64_t>(data_.nFileSizeHigh) << 32 | data_.nFileSizeLow) : 0;
}

int64_t win32_dir::iterator::GetLastWriteTime() {
  return OnEntry() ? FileTimeToMilliseconds(data_.ftLastWriteTime) : 0;
}

int64_t win32_dir::iterator::GetCreationTime() { return OnEntry() ? FileTimeToMilliseconds(data_.ftCreationTime) : 0; }

int64_t win32_dir::iterator::GetLastAccessTime() {
  return OnEntry() ? FileTimeToMilliseconds(data_.ftLastAccessTime) : 0;
}

// Off an entry the answer is the value Windows uses for invalid attributes, which has the bits of
// all attributes set, so callers must compare before testing bits.
uint32_t win32_dir::iterator::GetDOSAttributes() { return OnEntry() ? data_.dwFileAttributes : 0xFFFFFFFFu; }

bool win32_dir::iterator::IsHidden() {
  return !OnEntry() || (data_.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

// Bit 0 of the mask is drive A, bit 2 is drive C. The mask is a snapshot: drives that come or go
// later do not change this walk.
win32_dir::letter_iterator::letter_iterator() : mask_(::GetLogicalDrives()) {}

// Steps through the letters until one has its bit set. The name starts one before A, so the first
// call tests A itself; with drives C and D present it passes A and B and stops at C. After Z the
// walk ends with an end-of-file error, and further calls do nothing while that error is held.
void win32_dir::letter_iterator::Next() {
  if (HasError()) return;
  type_ = 0;
  while (name_[0] < u'Z') {
    ++name_[0];
    if (mask_ & (1u << (name_[0] - u'A'))) return;
  }
  // Parks the letter beyond Z, so the loop above cannot find a drive again after the end.
  name_[0] = u'Z' + 1;
  StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
}

// Places the walk on one letter, using the same mask as Next. A letter outside A to Z is rejected
// before the shift, which would otherwise get an out-of-range count.
void win32_dir::letter_iterator::Find(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  // The cached type belongs to the former letter, so it is dropped even when the new letter is not
  // found.
  type_ = 0;
  // An end stored by an earlier walk has to go first, since the getters answer nothing while an
  // error is held.
  TakeError();
  if (letter < u'A' || letter > u'Z' || !(mask_ & (1u << (letter - u'A')))) {
    name_[0] = u'A' - 1;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  name_[0] = letter;
}

// The identifier carries the drive twice: as the name "C:" in wide characters and as three opaque
// bytes, the same text in narrow ones with its terminator. Null means either that the walk stands
// on no drive or that memory ran out.
file_identifier* win32_dir::letter_iterator::GetIdentifier() {
  if (HasError() || name_[0] < u'A') return nullptr;
  const char bytes[3] = {static_cast<char>(name_[0]), ':', 0};
  return new (std::nothrow) the_identifier(name_, bytes, sizeof bytes);
}

const char16_t* win32_dir::letter_iterator::GetName() { return HasError() || name_[0] < u'A' ? nullptr : name_; }

// Asks the system on the first call for a letter and keeps the answer; type_ 0 means not asked
// yet. Next and Find reset it.
uint32_t win32_dir::letter_iterator::GetType() {
  if (HasError() || name_[0] < u'A') return 0;
  if (type_ == 0) {
    // GetDriveTypeW expects the root with its trailing backslash, so "C:" becomes "C:\".
    const char16_t root[4] = {name_[0], u':', u'\\', 0};
    type_ = DriveKindOfType(::GetDriveTypeW(root));
  }
  return type_;
}

void win32_dir::share_iterator::Next() { StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported)); }

// ---------------------------------------------------------------------------
// The directory

win32_dir::~win32_dir() {
  // The registration was given a pointer to this directory, so it must end before the object does.
  // Stopping takes the null-callback path, which calls none of the pure virtual methods; those can
  // no longer be reached from this destructor.
  if (notification_) EnableNotification(nullptr);
}

win32_file* win32_dir::OpenFile(const char16_t* name, const Common::SecurityPreset* security, DWORD access,
                                bool share, DWORD disposition) {
  return WrapHandle(OpenFile(name, security, access, ShareMode(share, access), disposition, FILE_ATTRIBUTE_NORMAL));
}

// Takes over the handle in both outcomes: the new file owns it, or it is closed when the file
// object cannot be allocated. A null handle passes through without touching the error that the
// failed open stored.
win32_file* win32_dir::WrapHandle(HANDLE handle) {
  if (!handle) return nullptr;
  auto* file = new (std::nothrow) win32_file(handle);
  if (!file) {
    ::CloseHandle(handle);
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return file;
}

win32_file* win32_dir::OpenFile(const file_identifier* id, DWORD access, bool share) {
  // A null id and an identifier of another class both come out of the cast as null, so one test
  // covers both.
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  if (!identifier) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenFile(identifier->GetName(), nullptr, access, share, OPEN_EXISTING);
}

win32_file* win32_dir::OpenFile(i_dir::iterator* it, DWORD access, bool share) {
  const char16_t* name = it && !it->HasError() ? it->GetName() : nullptr;
  if (!name) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenFile(name, nullptr, access, share, OPEN_EXISTING);
}

ri_file* win32_dir::OpenI(const file_identifier* id, bool share) { return OpenFile(id, GENERIC_READ, share); }
ri_file* win32_dir::OpenI(i_dir::iterator* it, bool share) { return OpenFile(it, GENERIC_READ, share); }
ri_file* win32_dir::OpenI(const char16_t* name, bool share) {
  return OpenFile(name, nullptr, GENERIC_READ, share, OPEN_EXISTING);
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target. The flag cannot pass
// through the share-flag overload, so the share mode is worked out here and the handle wrapped
// directly.
ri_file* win32_dir::OpenINoFollow(const char16_t* name, bool share) {
  return WrapHandle(
      OpenFile(name, nullptr, GENERIC_READ, ShareMode(share, GENERIC_READ), OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
}

// Opens what exists and keeps its contents; a missing file is an error, not a reason to create
// one.
ro_file* win32_dir::OpenO(const char16_t* name, bool share) {
  return OpenFile(name, nullptr, GENERIC_WRITE, share, OPEN_EXISTING);
}
ro_file* win32_dir::OpenO(const file_identifier* id, bool share) { return OpenFile(id, GENERIC_WRITE, share); }
ro_file* win32_dir::OpenO(i_dir::iterator* it, bool share) { return OpenFile(it, GENERIC_WRITE, share); }

rio_file* win32_dir::OpenIO(const file_identifier* id, bool share) {
  return OpenFile(id, GENERIC_READ | GENERIC_WRITE, share);
}
rio_file* win32_dir::OpenIO(i_dir::iterator* it, bool share) {
  return OpenFile(it, GENERIC_READ | GENERIC_WRITE, share);
}
rio_file* win32_dir::OpenIO(const char16_t* name, bool share) {
  return OpenFile(name, nullptr, GENERIC_READ | GENERIC_WRITE, share, OPEN_EXISTING);
}

// CREATE_ALWAYS empties a file that already has this name, in contrast to CreateNewO, which
// refuses it.
rio_file* win32_dir::CreateIO(const char16_t* name, bool share, const Common::SecurityPreset* security) {
  return OpenFile(name, security, GENERIC_READ | GENERIC_WRITE, share, CREATE_ALWAYS);
}

ro_file* win32_dir::CreateNewO(const char16_t* name, bool share, const Common::SecurityPreset* security) {
  // A taken name answers ERROR_FILE_EXISTS, which the error table maps to
  // "already exists".
  return OpenFile(name, security, GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW);
}

rio_dir* win32_dir::OpenDir(i_dir::iterator* it) {
  const char16_t* name = it && !it->HasError() ? it->GetName() : nullptr;
  if (!name) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenWin32Dir(name);
}

rio_dir* win32_dir::OpenDirOfFile(const char16_t*& path) {
  if (!path) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenFolderPart(path, [this](const char16_t* folder) { return OpenWin32Dir(folder); });
}

// The computer level opens directly. The application data folders are looked up through the shell,
// and the path found is then opened as a Windows directory, so the caller gets an ordinary
// directory, not a shell folder. Other numbers are not supported.
rio_dir* win32_dir::OpenSpecialDir(uint32_t number) {
  if (number == entry_type::kComputer) return OpenWin32Dir(u"C:\\..");
  if (number == entry_type::kCommonAppData || number == entry_type::kUserAppData ||
      number == entry_type::kLocalAppData || number == entry_type::kCommonAppDataToo) {
    std::unique_ptr<win32_shell_dir> shell(OpenShellRoot());
    if (!shell) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
      return nullptr;
    }
    std::unique_ptr<i_dir> special(shell->OpenSpecialDir(number));
    if (!special) {
      // The shell folder holds the reason for the failure and is about to be destroyed, so its
      // error moves to this directory.
      ReplaceError(shell->TakeError());
      return nullptr;
    }
    const char16_t* found = special->GetPath();
    // The path is copied before the two shell objects go, so the open below does not depend on
    // their lifetime.
    const std::u16string path = found ? found : u"";
    special.reset();
    shell.reset();
    if (path.empty()) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
      return nullptr;
    }
    std::unique_ptr<win32_dir> computer(OpenWin32Dir(u"C:\\.."));
    if (!computer) return nullptr;
    // The open runs on the temporary computer directory, which therefore receives the outcome. The
    // next line moves it here, success included, before that directory is destroyed.
    rio_dir* result = computer->OpenDir(path.c_str());
    ReplaceError(computer->TakeError());
    return result;
  }
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return nullptr;
}

// Compares by path prefix: 0 is the same folder, 1 means other lies below this one, 2 is
// everything else, including other lying above. With path_ "C:\a\" and other "C:\a\b\", the first
// 5 characters match and 7 is more than 5, so the answer is 1. An empty path_ contains any
// directory that has a path.
int win32_dir::CompareDir(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  const size_t n = path_.size();
  const char16_t* s = other->GetPath();
  if (!s) return n > 0 ? 2 : 0;
  size_t length = 0;
  while (s[length]) ++length;
  // The length test comes first, so EqualNames is not asked to compare n characters of a shorter
  // path.
  if (n > 0 && (length < n || !EqualNames(path_.c_str(), s, n))) return 2;
  return length > n ? 1 : 0;
}

// Null stops notification. The first callback opens a change handle and registers it; a later one
// reuses the number in notification_ and passes a null change handle, so just the callback is
// replaced.
void win32_dir::EnableNotification(notification_callback* callback) {
  if (!callback) {
    if (notification_) dir_notification::Update(notification_, nullptr, nullptr, nullptr);
    notification_ = 0;
    ClearError();
    return;
  }
  HANDLE change = nullptr;
  if (!notification_) {
    if (path_.empty()) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
      return;
    }
    change = OpenNotification();
    if (!change) return;
  }
  const uint32_t number = dir_notification::Update(notification_, change, this, callback);
  // Zero is the failure answer. notification_ stays as it was, so an existing number is not
  // forgotten.
  if (number == 0) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kRead));
    return;
  }
  notification_ = number;
  ClearError();
}

void win32_dir::RearmNotification() {
  if (notification_) dir_notification::Rearm(notification_);
}

win32_dir::letter_iterator* win32_dir::GetLetterIterator() { return new (std::nothrow) letter_iterator(); }

// GetSectorSize must have found the sector size beforehand; while it is 0 the open is refused. The
// size goes on to the new file, whose Write cuts its pieces to whole sectors.
win32_nocache_file* win32_dir::OpenNoCache(const char16_t* name, uint32_t kind, bool share) {
  if (sector_size_ == 0 || !IsValidFileName(name, path_.empty())) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  // Kinds past 2 pass no valid disposition, and the open fails.
  const DWORD disposition = kind == 0 ? CREATE_ALWAYS : kind == 1 ? OPEN_EXISTING : kind == 2 ? OPEN_ALWAYS : 0;
  const DWORD share_mode = share ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : 0;
  HANDLE handle = OpenFile(name, nullptr, GENERIC_READ | GENERIC_WRITE, share_mode, disposition,
                           FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL);
  if (!handle) return nullptr;
  auto* file = new (std::nothrow) win32_nocache_file(handle, sector_size_);
  if (!file) {
    ::CloseHandle(handle);
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return file;
}

// Reads the reparse data of the named entry into the caller's buffer. The count is cleared first,
// so a failed request reports 0 bytes.
void win32_dir::GetReparsePointIoctl(win32_reparse_request& request) {
  request.bytes_returned = 0;
  std::u16string full;
  if (!request.name || !ResolvePath(path_, request.name, false, full) || full.empty()) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return;
  }
  // The system call gets the resolved path without its last character. The empty test above
  // matters here, as pop_back on an empty string is undefined.
  full.pop_back();
  DWORD returned = 0;
  if (!::GetReparsePointW(full.c_str(), request.buffer, request.buffer_size, &returned)) {
    // The last error is read at once, before building the error object can change it.
    const auto system_error = static_cast<int32_t>(::GetLastError());
    Common::Error error = file_error::Make(LOCATION_HERE, file_error::kRead);
    error.AddWindowsError(system_error);
    ReplaceError(error);
    return;
  }
  request.bytes_returned = returned;
  ClearError();
}

// The code alone decides which struct the request is cast to, so a caller must pair a code with
// its own struct. Codes not handled here go on to the base class.
void win32_dir::IOCTL(ioctl_request& request) {
  switch (request.code) {
    case IoctlCode("SPWD"): {
      auto& r = static_cast<win32_credentials_request&>(request);
      // A new token replaces this directory's holder alone; directories that share the old token
      // keep it open. After a failed logon the former token remains in use.
      ReplaceError(SubstToken::CreateLogonToken(r.user, r.password, token_));
      return;
    }
    case IoctlCode("REPP"):
      GetReparsePointIoctl(static_cast<win32_reparse_request&>(request));
      return;
    case IoctlCode("GSYP"):
      static_cast<win32_path_request&>(request).path = GetPath();
      ClearError();
      return;
    case IoctlCode("NCDR"):
      // The pointer leads into this object and adds no reference, so it must not be used after the
      // directory is gone.
      static_cast<win32_nocache_request&>(request).dir = this;
      ClearError();
      return;
    case IoctlCode("OFBS"): {
      // Backup semantics need no privilege here: the process reads what its user may.
      auto& r = static_cast<win32_backup_open_request&>(request);
      // Cleared first, so a caller finds null after either failure below.
      r.file = nullptr;
      const DWORD share_mode = r.share ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : FILE_SHARE_READ;
      // Windows needs backup semantics to open a folder as a handle, so this request can reach
      // folders as well as files.
      HANDLE handle = OpenFile(r.name, nullptr, GENERIC_READ, share_mode, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL);
      if (!handle) return;
      r.file = new (std::nothrow) win32_file(handle);
      if (!r.file) {
        ::CloseHandle(handle);
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
        return;
      }
      ClearError();
      return;
    }
    default:
      rio_dir::IOCTL(request);
  }
}
