// The NT directory's iterators: entries from FindFirstFileW/FindNextFileW
// and what each attribute of an entry answers.
#include <cstring>
#include <new>
#include <vector>

#include "core/common/security.h"
#include "core/file/windows/file_errors.h"
#include "core/file/windows/the_identifier.h"
#include "core/file/windows/winnt_dir.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/security.h"
#include "platform/win/sync.h"

namespace {

// Walks one directory search and answers questions about the entry it stands on. The constructor
// opens the search and settles on the first entry that is not a dot name; Next moves on and drops
// what was cached for the entry before. Type and link tests read the find data already held, while
// allocated size, inode data, owner and link target go back to the path inside a token guard.
// Failures are stored on the iterator, and Next does nothing while one is held, so a failed
// attribute query stops the walk too.
constexpr DWORD kFileAttributeOffline = 0x1000;
constexpr DWORD kTagReparse9 = 0x80000009;
constexpr DWORD kNameSurrogate = 0x20000000;

bool StartsWith(const std::u16string& text, const char16_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() || text[i] != prefix[i]) return false;
  return true;
}

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

winnt_dir::iterator::iterator(const std::u16string& search, SubstToken::TokenHolder token)
    : token_(std::move(token)) {
  // The prefix keeps its trailing backslash: C:\dir\* gives C:\dir\, and a pattern without a
  // backslash gives an empty prefix.
  const size_t slash = search.rfind(u'\\');
  prefix_ = slash == std::u16string::npos ? std::u16string() : search.substr(0, slash + 1);

  Common::Error substitution;
  // The guard lives to the end of the constructor, so both FindFirstFileW and the Next below run
  // inside it. If the substitution fails, no search is opened.
  TokenSubstitutionExecutor guard(token_, substitution);
  if (substitution.Failed()) {
    StoreError(substitution);
    return;
  }
  find_ = ::FindFirstFileW(search.c_str(), &data_);
  if (find_ != INVALID_HANDLE_VALUE) {
    // FindFirstFileW has already delivered an entry, so Next may run only for a dot name; an
    // unconditional call would lose the first real entry of a drive root, which lists no dot
    // entries.
    if (IsDotName()) Next();
    return;
  }
  // Saved at once, because the string work below may change the thread's last error; it is put
  // back before the path error is made.
  const DWORD system_error = ::GetLastError();
  if (system_error == ERROR_ACCESS_DENIED && !prefix_.empty()) {
    // Refused at the top of a share: the user cancelled the share's logon.
    std::u16string parent = prefix_.substr(0, prefix_.size() - 1);
    const size_t cut = parent.find_last_of(u"/\\");
    parent.resize(cut == std::u16string::npos ? 0 : cut + 1);
    if (StartsWith(parent, u"\\\\?\\UNC\\")) {
      size_t count = 0;
      for (size_t i = 8; i < parent.size(); ++i)
        if (parent[i] == u'\\') ++count;
      if (count == 1) {
        StoreError(file_error::Make(LOCATION_HERE, file_error::kCanceled));
        return;
      }
    }
  }
  // A wildcard that matches nothing means an empty directory, as with an empty drive root, so it
  // ends the walk instead of failing it.
  if (system_error == ERROR_FILE_NOT_FOUND && !search.empty() && search.back() == u'*') {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  ::SetLastError(system_error);
  StoreError(MakeWin32PathError(LOCATION_HERE, "FindFirstFileW", search.c_str(), file_error::kOpen));
}

void winnt_dir::iterator::Next() {
  if (HasError()) return;
  if (find_ == INVALID_HANDLE_VALUE) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  // These caches belong to the previous entry. Clearing them also ends the life of the pointers
  // that OwnerSID and SymbolicLinkTarget returned.
  owner_.clear();
  link_target_.clear();
  inode_loaded_ = false;
  link_count_ = 1;
  file_index_ = 0;
  do {
    // The end of the listing arrives here as well, since FindNextFileW reports it as a failure
    // with its own error code.
    if (!::FindNextFileW(find_, &data_)) {
      StoreError(MakeFileError(LOCATION_HERE, "FindNextFileW", file_error::kRead));
      return;
    }
  } while (IsDotName());
}

file_identifier* winnt_dir::iterator::GetIdentifier() {
  return OnEntry() ? new (std::nothrow) the_identifier(data_.cFileName) : nullptr;
}

uint64_t winnt_dir::iterator::GetAllocatedSize() {
  if (!OnEntry()) return 0;
  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  if (substitution.Failed()) {
    StoreError(substitution);
    return 0;
  }
  DWORD high = 0;
  const DWORD low = ::GetCompressedFileSizeW(FullPath().c_str(), &high);
  // INVALID_FILE_SIZE is also a valid low half, so the last error decides whether the call failed.
  // On failure the plain size stands in; otherwise high 1 and low 0x1000 give 0x100001000.
  if (low == INVALID_FILE_SIZE && ::GetLastError() != 0) return GetSize();
  return static_cast<uint64_t>(high) << 32 | low;
}

uint32_t winnt_dir::iterator::GetType() {
  if (!OnEntry()) return 0;
  const DWORD attributes = data_.dwFileAttributes;
  const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
  // dwReserved0 holds a tag only when the reparse attribute is set. Offline entries are reported
  // as plain files or folders whatever their tag.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || (attributes & kFileAttributeOffline))
    return directory ? entry_type::kDirectory : entry_type::kFile;
  const DWORD tag = data_.dwReserved0;
  // Tested before the surrogate bit, which the symbolic link tag also carries; in the other order
  // a directory link would be reported as a junction.
  if (tag == IO_REPARSE_TAG_SYMLINK) return directory ? entry_type::kDirSymLink : entry_type::kFileSymLink;
  if (tag == kTagReparse9) return entry_type::kReparseTag9;
  if (directory && (tag & kNameSurrogate)) return entry_type::kJunction;
  return directory ? entry_type::kDirectory : entry_type::kFile;
}

void winnt_dir::iterator::GetInodeInfo() {
  if (inode_loaded_ || HasError()) return;
  if (find_ == INVALID_HANDLE_VALUE) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  if (substitution.Failed()) {
    StoreError(substitution);
    return;
  }
  const std::u16string path = FullPath();
  // Backup semantics are needed to open a directory, and the reparse flag opens a link itself, so
  // the count and index are the link's and not its target's.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    StoreError(MakeWin32PathError(LOCATION_HERE, "OpenFileW", path.c_str(), file_error::kOpen));
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info)) {
    link_count_ = info.nNumberOfLinks;
    file_index_ = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    // Set only once both values are filled, so a failed query leaves the defaults of GetLinkCount
    // and GetFileIndex in force: 1 and 0.
    inode_loaded_ = true;
  } else {
    StoreError(
        MakeWin32PathError(LOCATION_HERE, "GetFileInformationByHandleW", path.c_str(), file_error::kNotSupported));
  }
  ::CloseHandle(handle);
}

uint32_t winnt_dir::iterator::GetLinkCount() {
  GetInodeInfo();
  return inode_loaded_ ? link_count_ : 1;
}

uint64_t winnt_dir::iterator::GetFileIndex() {
  GetInodeInfo();
  return inode_loaded_ ? file_index_ : 0;
}

uint32_t winnt_dir::iterator::GetLocationKind() { return StartsWith(prefix_, u"\\\\?\\UNC\\") ? 2 : 1; }

// Returns the owner's SID as UTF-16 text, not as a binary SID. The text is cached in owner_ and
// stays valid until Next clears it.
const void* winnt_dir::iterator::OwnerSID() {
  if (HasError()) return nullptr;
  if (find_ == INVALID_HANDLE_VALUE) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    return nullptr;
  }
  if (!owner_.empty()) return owner_.c_str();
  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  if (substitution.Failed()) {
    StoreError(substitution);
    return nullptr;
  }
  const std::u16string path = FullPath();
  DWORD needed = 0;
  // With no buffer this call is expected to fail with ERROR_INSUFFICIENT_BUFFER and report the
  // size needed; another error is a real failure.
  if (!::GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &needed) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    StoreError(MakeWin32PathError(LOCATION_HERE, "GetFileSecurityW", path.c_str(), file_error::kAccessDenied));
    return nullptr;
  }
  std::vector<uint8_t> descriptor;
  try {
    descriptor.resize(needed ? needed : 1);
  } catch (const std::bad_alloc&) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  if (!::GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, descriptor.data(),
                          static_cast<DWORD>(descriptor.size()), &needed)) {
    StoreError(MakeWin32PathError(LOCATION_HERE, "GetFileSecurityW", path.c_str(), file_error::kAccessDenied));
    return nullptr;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted)) {
    StoreError(
        MakeWin32PathError(LOCATION_HERE, "GetSecurityDescriptorOwner", path.c_str(), file_error::kAccessDenied));
    return nullptr;
  }
  // owner points into descriptor, so it has to be turned into text while that buffer is alive.
  char16_t text[Common::kMaxSidTextLength + 1];
  if (!Common::SidToString(text, sizeof text / sizeof text[0], owner)) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kAccessDenied));
    return nullptr;
  }
  owner_ = text;
  return owner_.c_str();
}

// An entry that is neither a mount point nor a symbolic link yields null with no error stored, so
// callers must check HasError to tell it from a failure.
const char16_t* winnt_dir::iterator::SymbolicLinkTarget() {
  if (HasError()) return nullptr;
  if (find_ == INVALID_HANDLE_VALUE) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    return nullptr;
  }
  const DWORD attributes = data_.dwFileAttributes;
  const DWORD tag = data_.dwReserved0;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || (attributes & kFileAttributeOffline) ||
      (tag != IO_REPARSE_TAG_MOUNT_POINT && tag != IO_REPARSE_TAG_SYMLINK))
    return nullptr;
  if (!link_target_.empty()) return link_target_.c_str();

  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  if (substitution.Failed()) {
    StoreError(substitution);
    return nullptr;
  }
  const std::u16string path = FullPath();
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  } catch (const std::bad_alloc&) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  DWORD returned = 0;
  if (!::GetReparsePointW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()), &returned)) {
    StoreError(MakeWin32PathError(LOCATION_HERE, "FSCTL_GET_REPARSE_POINT", path.c_str(), file_error::kOpen));
    return nullptr;
  }
  // The reparse data as Windows lays it out; every offset is checked
  // against what was returned.
  DWORD data_tag = 0;
  uint16_t offset = 0, length = 0;
  uint32_t flags = 0;
  // With fewer than 16 bytes returned the tag stays 0, which the check below rejects.
  if (returned >= 16) {
    std::memcpy(&data_tag, buffer.data(), 4);
    std::memcpy(&offset, buffer.data() + 8, 2);
    std::memcpy(&length, buffer.data() + 10, 2);
  }
  const bool symlink = data_tag == IO_REPARSE_TAG_SYMLINK;
  // The names start at 16 in a mount point and at 20 in a symbolic link, which has four bytes of
  // flags first. The name's offset counts from there.
  const size_t names = symlink ? 20 : 16;
  // The minimum size is tested before the flags are read at 16. An odd length is refused because
  // the name is made of two-byte units.
  if ((data_tag != IO_REPARSE_TAG_MOUNT_POINT && !symlink) || returned < names ||
      names + offset + length > returned || (length & 1)) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  if (symlink) std::memcpy(&flags, buffer.data() + 16, 4);
  std::u16string text(length / 2, u'\0');
  std::memcpy(text.data(), buffer.data() + names + offset, length);
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);

  if (!(symlink && (flags & SYMLINK_FLAG_RELATIVE))) {
    if (!StartsWith(text, u"\\??\\")) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kOpen));
      return nullptr;
    }
    text.erase(0, 4);
    const bool drive = text.size() >= 2 && IsLetter(text[0]) && text[1] == u':' &&
                       (text.size() == 2 || text[2] == u'\\');
    // A bare C: would mean the current directory on that drive, so it becomes C:\.
    if (text.size() == 2 && drive)
      text.push_back(u'\\');
    else if (!drive)
      text = u"\\\\?\\" + text;
  }
  if (text.empty()) return nullptr;
  link_target_ = std::move(text);
  return link_target_.c_str();
}

file_identifier* winnt_dir::share_iterator::GetIdentifier() {
  return HasError() ? nullptr : new (std::nothrow) the_identifier(name_.c_str());
}

// This iterator has a single entry, so the first step already ends it.
void winnt_dir::volume_self_iterator::Next() { StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile)); }

file_identifier* winnt_dir::volume_self_iterator::GetIdentifier() {
  return HasError() ? nullptr : new (std::nothrow) the_identifier(name_.c_str());
}
