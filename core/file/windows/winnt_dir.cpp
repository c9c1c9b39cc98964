// The NT directory: long paths, opens, folder and link operations, volume
// queries, notification handles and the temporary folder. Its iterators are
// in winnt_dir_iterators.cpp.
#include "core/file/windows/winnt_dir.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/common/security.h"
#include "core/file/windows/file_errors.h"
#include "core/file/windows/the_identifier.h"
#include "core/file/windows/windows_path.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/notify.h"
#include "platform/win/security.h"
#include "platform/win/sync.h"

namespace {

// Attribute and security changes are not asked for, so a watcher that needs them must extend this
// mask.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// Everything a junction's reparse data may hold.
constexpr size_t kMaxReparseBytes = 16384;

// Null for a null id and for an identifier of another class, because the cast then gives null.
// Callers test the result before they use it as a name.
const char16_t* NameOf(const file_identifier* id) {
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  return identifier ? identifier->GetName() : nullptr;
}

bool StartsWith(const std::u16string& text, const char16_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() || text[i] != prefix[i]) return false;
  return true;
}

// \\?\UNC\server\share: a share at the top of a server.
bool IsShareTop(const std::u16string& long_path) {
  // Counting starts after the eight characters of the prefix. "\\?\UNC\srv\pub" has one further
  // backslash and is a share top, while "\\?\UNC\srv" has none and "\\?\UNC\srv\pub\a" has two.
  // The path must come without its trailing backslash, as ToLongPath delivers it, or the count is
  // one too high.
  if (!StartsWith(long_path, u"\\\\?\\UNC\\")) return false;
  size_t count = 0;
  for (size_t i = 8; i < long_path.size(); ++i)
    if (long_path[i] == u'\\') ++count;
  return count == 1;
}

// ASCII letters only, so the result does not depend on the locale.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

Common::Error MakeWin32PathError(Common::ErrorLocation location, const char* function, const char16_t* path,
                                 int32_t code, file_error::Operation operation) {
  // Read first, since a later call may overwrite the thread's last error. For the same reason
  // callers must come here straight after the failed call, with no other system call between.
  const DWORD system_error = ::GetLastError();
  const char16_t* text = file_error::Text(code);
  // The code passed in is the fallback of the operation. The mapping may put a more exact one in
  // its place, which Remove relies on when it looks for kAccessDenied after passing kDelete.
  MapWin32FileError(static_cast<int32_t>(system_error), code, text);
  Common::Error error = MakeFunctionPathError(location, code, text, function, path, operation);
  error.AddWindowsError(static_cast<int32_t>(system_error));
  return error;
}

// ---------------------------------------------------------------------------
// Long paths

bool winnt_dir::ToLongPath(const char16_t* name, bool allow_stream, std::u16string& out) const {
  std::u16string resolved;
  if (!ResolvePath(path_, name, allow_stream, resolved) || resolved.empty()) return false;
  // A resolved path ends in a backslash, which is dropped here: folder "C:\a\" with name "b"
  // resolves to "C:\a\b\" and becomes "C:\a\b". An empty result names no file system object and is
  // refused.
  resolved.pop_back();
  if (resolved.empty()) return false;
  // Three forms are told apart. "C:\a" gets the prefix and becomes "\\?\C:\a". "\\srv\pub" loses
  // one backslash and becomes "\\?\UNC\srv\pub". A path whose third character is already "?" stays
  // as it is, since a second prefix would break it.
  if (resolved[0] != u'\\')
    out = u"\\\\?\\" + resolved;
  else if (resolved.size() > 2 && resolved[2] != u'?')
    out = u"\\\\?\\UNC" + resolved.substr(1);
  else
    out = resolved;
  return true;
}

bool winnt_dir::GetDirLongPath(std::u16string& out) const {
  // Resolves a one-letter child and cuts that letter off again, which keeps the backslash that
  // ToLongPath would strip from the folder itself: "C:\a\" gives "\\?\C:\a\x" and then
  // "\\?\C:\a\". The volume queries use this form, and GetIterator appends its "*" directly to it.
  if (!ToLongPath(u"x", false, out)) return false;
  out.pop_back();
  return true;
}

bool winnt_dir::GetVolumePath(std::u16string& out) const {
  std::u16string path;
  if (!GetDirLongPath(path)) return false;
  // The volume path is taken to be no longer than the path it comes from, plus the terminator.
  // Should it not fit, the call fails and the result is false with out untouched.
  std::u16string buffer(path.size() + 1, u'\0');
  if (!::GetVolumePathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) return false;
  // Cuts the buffer at the terminator. Otherwise the string would carry the unused null characters
  // in its length.
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  out = buffer;
  return true;
}

// ---------------------------------------------------------------------------
// Opening

win32_dir* winnt_dir::OpenWin32Dir(const char16_t* path) {
  // The empty name is the directory itself, like ".".
  if (!path || !*path) path = u".";
  std::u16string resolved;
  if (!ResolvePath(path_, path, false, resolved)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  // The new directory works under the same token as this one. Nothing is opened at this point, so
  // a folder that does not exist shows up only in a later operation. The caller owns the result.
  auto* dir = new (std::nothrow) winnt_dir(std::move(resolved), token_);
  if (!dir) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return dir;
}

HANDLE winnt_dir::OpenFile(const char16_t* name, const Common::SecurityPreset* security, DWORD access,
                           DWORD share_mode, DWORD disposition, DWORD flags) {
  // Chooses only the error reported on failure. The other dispositions, OPEN_ALWAYS among them,
  // report as an open.
  const bool creating = disposition == CREATE_ALWAYS || disposition == CREATE_NEW;
  std::u16string path;
  // Streams are allowed here, so a name like "a.txt:s" can be opened, whereas the operations on
  // whole entries further down pass false and do not accept them.
  if (!name || !ToLongPath(name, true, path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, creating ? file_error::kCreate : file_error::kOpen));
    return nullptr;
  }
  SECURITY_ATTRIBUTES* attributes = nullptr;
  // From here on the attributes belong to this method, and every way out has to give them back
  // through the same preset.
  if (security) {
    attributes = security->GetSecurityAttributes();
    if (!attributes) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
      return nullptr;
    }
    if (security->GetError(attributes) != 0) {
      security->FreeSecurityAttributes(attributes);
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kAccessDenied));
      return nullptr;
    }
  }
  // Declared outside the block so that the token substitution ends before the attributes are
  // freed, while the handle lives on for the caller.
  HANDLE handle;
  {
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token_, substitution);
    if (substitution.Failed()) {
      if (security) security->FreeSecurityAttributes(attributes);
      ReplaceError(substitution);
      return nullptr;
    }
    // On success CREATE_ALWAYS leaves ERROR_ALREADY_EXISTS when it replaced an existing file. The
    // test below uses this to set access rights on new files only, so no other system call may
    // come between the two.
    handle = ::CreateFileW(path.c_str(), access, share_mode, attributes, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (creating)
        substitution = MakeWin32PathError(LOCATION_HERE, (flags & FILE_FLAG_NO_BUFFERING) ? "CreateFileNoCacheW" : "CreateFileW",
                                          path.c_str(), file_error::kCreate, file_error::Operation::kCreateFile);
      else
        substitution = MakeWin32PathError(LOCATION_HERE, "OpenFileW", path.c_str(), file_error::kOpen,
                                          file_error::Operation::kOpenFile);
      // Failure is reported as null, never as INVALID_HANDLE_VALUE, so callers need a single test.
      handle = nullptr;
    } else if (attributes && attributes->lpSecurityDescriptor && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      // A new file takes the descriptor's access rights, as the create would
      // have given them.
      ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, attributes->lpSecurityDescriptor);
    }
    // Without a failure this stores an empty error and thereby wipes the one left by an earlier
    // operation.
    ReplaceError(substitution);
  }
  if (security) security->FreeSecurityAttributes(attributes);
  return handle;
}

rio_dir* winnt_dir::OpenSpecialDir(uint32_t number) {
  if (number != entry_type::kTemporaryFolder) return win32_dir::OpenSpecialDir(number);
  char16_t buffer[261] = {};
  const DWORD length = ::GetTempPathW(260, buffer);
  // A buffer that is too small is reported through the result: a return of 300 means that 300
  // characters are needed and that the buffer holds no path. Zero is a plain failure.
  if (length == 0 || length > 260) {
    ReplaceError(MakeFileError(LOCATION_HERE, "GetTempPathW", file_error::kOpen));
    return nullptr;
  }
  std::u16string resolved;
  // Resolved against an empty base, not against path_, because the temporary folder is independent
  // of the directory it is asked from.
  if (!ResolvePath(u"", buffer, false, resolved)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenWin32Dir(resolved.c_str());
}

HANDLE winnt_dir::OpenNotification() {
  std::u16string path;
  if (!GetDirLongPath(path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  std::optional<TokenSubstitutionExecutor> guard;
  if (!Impersonate(guard)) return nullptr;
  // FALSE limits the watch to this folder, without its subfolders. The caller owns the handle and
  // ends the watch with FindCloseChangeNotification.
  HANDLE change = ::FindFirstChangeNotificationW(path.c_str(), FALSE, kNotifyFilter);
  if (change == INVALID_HANDLE_VALUE) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "FindFirstChangeNotificationW", path.c_str(), file_error::kOpen));
    return nullptr;
  }
  ClearError();
  return change;
}

// Linux names are case-sensitive: so is the comparison.
bool winnt_dir::EqualNames(const char16_t* a, const char16_t* b, size_t count) {
  // The count is in UTF-16 units, hence the multiplication. The comparison does not stop at a
  // terminator, so both names must have that many readable units.
  return std::memcmp(a, b, count * sizeof(char16_t)) == 0;
}

int winnt_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const char16_t* x = NameOf(a);
  const char16_t* y = NameOf(b);
  // An identifier without a name counts as empty: it sorts before every named one, and two of them
  // are equal. The order goes by code unit, which puts "B" before "a".
  const std::u16string left = x ? x : u"";
  const std::u16string right = y ? y : u"";
  const int order = left.compare(right);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Volume queries

uint32_t winnt_dir::GetType() {
  std::u16string path;
  if (!GetDirLongPath(path)) return entry_type::kOther;
  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  UINT type = ::GetDriveTypeW(path.c_str());
  // The folder need not be the root of a volume. When it is not recognised as one, the root of the
  // volume that holds it is asked instead.
  if (type == DRIVE_NO_ROOT_DIR) {
    std::u16string volume;
    if (GetVolumePath(volume)) type = ::GetDriveTypeW(volume.c_str());
  }
  return DriveKindOfType(type);
}

void winnt_dir::GetDriveSize(uint64_t* total, uint64_t* free_bytes, uint64_t* available) {
  // Zeroed before anything can fail, so a caller that does not look at the error reads zeros and
  // not old values. Each pointer may be null.
  if (total) *total = 0;
  if (free_bytes) *free_bytes = 0;
  if (available) *available = 0;
  std::u16string path;
  if (!GetDirLongPath(path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kRead));
    return;
  }
  std::optional<TokenSubstitutionExecutor> guard;
  if (!Impersonate(guard)) return;
  ULARGE_INTEGER a{}, t{}, f{};
  // Shared by both attempts. The available bytes are those the calling user may use, which under a
  // quota can be fewer than the free bytes of the volume.
  auto store = [&] {
    if (total) *total = t.QuadPart;
    if (free_bytes) *free_bytes = f.QuadPart;
    if (available) *available = a.QuadPart;
    ClearError();
  };
  if (::GetDiskFreeSpaceExW(path.c_str(), &a, &t, &f)) return store();
  // Only a denied folder is worth a second attempt, because the root of its volume may still
  // answer for the same disk. Other errors are reported at once.
  if (::GetLastError() != ERROR_ACCESS_DENIED) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "GetDiskFreeSpaceExW", path.c_str(), file_error::kRead));
    return;
  }
  char16_t volume[261] = {};
  if (!::GetVolumePathNameW(path.c_str(), volume, 259)) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "GetVolumePathNameW", path.c_str(), file_error::kRead));
    return;
  }
  if (::GetDiskFreeSpaceExW(volume, &a, &t, &f)) return store();
  ReplaceError(MakeWin32PathError(LOCATION_HERE, "GetDiskFreeSpaceExW", volume, file_error::kRead));
}

void winnt_dir::GetVolumeLabel(char16_t* buffer, uint32_t capacity) {
  std::u16string path;
  bool delivered = false;
  if (!GetDirLongPath(path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  } else {
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token_, substitution);
    DWORD max_component = 0, flags = 0;
    if (substitution.Failed()) {
      ReplaceError(substitution);
    } else if (::GetVolumeInformationW(path.c_str(), buffer, capacity, nullptr, &max_component, &flags, nullptr, 0)) {
      delivered = true;
      ClearError();
    } else {
      ReplaceError(MakeWin32PathError(LOCATION_HERE, "GetVolumeInformationW", path.c_str(), file_error::kRead));
    }
  }
  // Covers each way of failing above, so the caller finds an empty string and not leftover
  // characters. A null buffer or a capacity of zero is left alone.
  if (!delivered && buffer && capacity != 0) buffer[0] = 0;
}

uint32_t winnt_dir::GetSectorSize() {
  // The answer when the queries below fail. No error is stored by this method, so callers cannot
  // tell the default from a real 512.
  sector_size_ = 512;
  std::u16string path;
  if (!GetDirLongPath(path)) return sector_size_;
  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  DWORD per_cluster = 0, bytes = 0, free_clusters = 0, clusters = 0;
  if (::GetDiskFreeSpaceW(path.c_str(), &per_cluster, &bytes, &free_clusters, &clusters)) {
    sector_size_ = bytes;
  } else if (::GetLastError() == ERROR_DIR_NOT_ROOT) {
    std::u16string volume;
    // The query accepts only the root of a volume. For a folder below it the call is repeated with
    // the volume path, and if that fails too the default stays.
    if (GetVolumePath(volume) && ::GetDiskFreeSpaceW(volume.c_str(), &per_cluster, &bytes, &free_clusters, &clusters))
      sector_size_ = bytes;
  }
  // Unbuffered handles keep to the file system's direct-I/O alignment.
  std::string linux_path;
  if (platform::WindowsPathToLinux(path.c_str(), linux_path) == ERROR_SUCCESS) {
    const DWORD alignment = platform::SectorSizeOfPath(linux_path);
    // The larger value wins: 512 from the volume and an alignment of 4096 give 4096. Buffers and
    // offsets sized by the smaller one could be refused on an unbuffered handle.
    if (alignment > sector_size_) sector_size_ = alignment;
  }
  return sector_size_;
}

// ---------------------------------------------------------------------------
// Links

dir_entry_pair winnt_dir::ResolveSymLinks(const file_identifier* id, uint32_t flags) {
  // The entry is tried first, then the folder itself. An entry that is no link, or whose iterator
  // could not be had, falls through to the second test.
  if (id) {
    std::unique_ptr<i_dir::iterator> it(GetIterator(id));
    const char16_t* target = it ? it->SymbolicLinkTarget() : nullptr;
    if (target) {
      // Copied, because the target text is reached through the iterator and the code below needs a
      // string that stays in place while last points into it.
      const std::u16string text = target;
      const char16_t* last = text.c_str();
      // Moves last on to the final part of the path: a link to "C:\data\a.txt" gives the folder
      // "C:\data" and leaves "a.txt" for the identifier.
      rio_dir* folder = OpenDirOfFile(last);
      if (!folder) return {};
      auto* entry = new (std::nothrow) the_identifier(last);
      if (!entry) {
        // The folder is not handed out without its entry, so it has to be released here.
        delete folder;
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
        return {};
      }
      return {folder, entry};
    }
  }
  std::unique_ptr<i_dir::iterator> self(GetSelfIterator());
  const char16_t* target = self ? self->SymbolicLinkTarget() : nullptr;
  if (target) {
    const std::u16string text = target;
    rio_dir* folder = OpenDir(text.c_str());
    if (!folder) return {};
    // A null id asks for the folder alone, and the result then has no entry.
    if (!id) return {folder, nullptr};
    // The returned pair gets an identifier of its own, since id still belongs to the caller.
    file_identifier* copy = id->Clone();
    if (!copy) {
      delete folder;
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
      return {};
    }
    return {folder, copy};
  }
  return i_dir::ResolveSymLinks(id, flags);
}

void winnt_dir::CreateHardLink(const char16_t* name, const char16_t* existing) {
  std::u16string link, target;
  if (!name || !existing || !ToLongPath(name, false, link) || !ToLongPath(existing, false, target)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
    return;
  }
  // The new name goes first and the existing file second. Hard links work only within one volume
  // and for files, so other targets end in the error below.
  if (!::CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "CreateHardLinkW", link.c_str(), file_error::kCreate));
    return;
  }
  ClearError();
}

// Junctions do not exist here: the link is a symbolic link to the folder's
// full path (it reads back as a symbolic link).
void winnt_dir::CreateSymLink(const char16_t* name, const char16_t* target) {
  std::u16string link, substitute, print;
  if (!name || !target || !ToLongPath(name, false, link) || !ToLongPath(target, false, substitute) ||
      !ResolvePath(path_, target, false, print)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
    return;
  }
  // A length of three is a drive root such as "C:\", which must keep its backslash because "C:"
  // alone means the current folder of that drive. Longer paths lose theirs.
  if (print.size() == 3)
    substitute.push_back(u'\\');
  else
    print.pop_back();
  // For the target "C:\a" the long form has 8 characters and the plain one 4, which makes (8 + 4)
  // * 2 + 20 = 44 bytes. The long form serves only this limit; the link is created from the plain
  // one.
  const size_t size = (substitute.size() + print.size()) * 2 + 20;
  if (size > kMaxReparseBytes) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
    return;
  }
  std::optional<TokenSubstitutionExecutor> guard;
  if (!Impersonate(guard)) return;
  if (!::CreateSymbolicLinkW(link.c_str(), print.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "CreateSymbolicLinkW", link.c_str(), file_error::kCreate));
    return;
  }
  ClearError();
}

// ---------------------------------------------------------------------------
// Writing side

void winnt_dir::Remove(const char16_t* name) {
  std::u16string path;
  if (!name || !ToLongPath(name, false, path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kDelete));
    return;
  }
  std::optional<TokenSubstitutionExecutor> guard;
  if (!Impersonate(guard)) return;
  if (::DeleteFileW(path.c_str())) {
    ClearError();
    return;
  }
  Common::Error error = MakeWin32PathError(LOCATION_HERE, "DeleteFileW", path.c_str(), file_error::kDelete,
                                           file_error::Operation::kRemoveFile);
  // The first error is complete before the probe runs, because the probe overwrites the last
  // error. It opens the entry itself and not the target of a link, so a link whose target is gone
  // still counts as present.
  if (error.Code() == file_error::kAccessDenied) {
    // Denied, or gone? A probe tells a missing entry apart.
    HANDLE probe = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
    } else if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
      Common::Error missing = file_error::Make(LOCATION_HERE, file_error::kNotFound);
      // The new error keeps the reason of the failed delete, so the original Windows error is not
      // lost.
      missing.SetReason(error.GetReason());
      error = missing;
    }
  }
  ReplaceError(error);
}

void winnt_dir::RemoveDir(const char16_t* name) {
  std::u16string path;
  if (!name || !ToLongPath(name, false, path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kDelete));
    return;
  }
  std::optional<TokenSubstitutionExecutor> guard;
  if (!Impersonate(guard)) return;
  // Removes empty folders only; a folder with content fails and stays as it was.
  if (!::RemoveDirectoryW(path.c_str())) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "RemoveDirectoryW", path.c_str(), file_error::kDelete));
    return;
  }
  ClearError();
}

void winnt_dir::Rename(const char16_t* from, const char16_t* to) {
  std::u16string source, target;
  if (!from || !to || !ToLongPath(from, false, source) || !ToLongPath(to, false, target)) {
    Common::Error error = file_error::Make(LOCATION_HERE, file_error::kRename);
    // No system call has failed at this point, so the Windows error is added by hand for callers
    // that look for one.
    error.AddWindowsError(static_cast<int32_t>(ERROR_INVALID_NAME));
    ReplaceError(error);
    return;
  }
  std::optional<TokenSubstitutionExecutor> guard;
  if (!Impersonate(guard)) return;
  // An existing file under the new name is replaced. Copying is not allowed by the flags, so a
  // move to another volume fails.
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "MoveFileExW", source.c_str(), file_error::kRename,
                                    file_error::Operation::kRenameEntry));
    return;
  }
  ClearError();
}

bool winnt_dir::PresetAttributes(const Common::SecurityPreset* security, SECURITY_ATTRIBUTES*& attributes,
                                 Common::ErrorLocation location) {
  // Null with a true result means that no preset was given. After false the error is stored and
  // nothing is left to free, so callers release the attributes only after true.
  attributes = nullptr;
  if (!security) return true;
  attributes = security->GetSecurityAttributes();
  if (!attributes) {
    ReplaceError(file_error::Make(location, file_error::kNoMemory));
    return false;
  }
  // The code of the preset becomes the thread's last error so that MakeFileError can pick it up.
  // It is set after the attributes are freed, as freeing them could change it.
  if (const uint32_t code = security->GetError(attributes)) {
    security->FreeSecurityAttributes(attributes);
    attributes = nullptr;
    ::SetLastError(code);
    ReplaceError(MakeFileError(location, "GetSecurityAttributes", file_error::kAccessDenied));
    return false;
  }
  return true;
}

bool winnt_dir::Impersonate(std::optional<TokenSubstitutionExecutor>& guard) {
  Common::Error substitution;
  // Built inside the caller's optional, so the substitution lasts until the caller's scope ends
  // and not just for this method. After false the caller must return without touching the file
  // system.
  guard.emplace(token_, substitution);
  if (!substitution.Failed()) return true;
  ReplaceError(substitution);
  return false;
}

void winnt_dir::CreateDir(const char16_t* name, const Common::SecurityPreset* security) {
  std::u16string path;
  if (!name || !ToLongPath(name, false, path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
    return;
  }
  SECURITY_ATTRIBUTES* attributes;
  if (!PresetAttributes(security, attributes, LOCATION_HERE)) return;
  {
    // The inner block ends the substitution before the attributes are freed below, on success and
    // failure alike.
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token_, substitution);
    if (substitution.Failed())
      ReplaceError(substitution);
    else if (!::CreateDirectoryW(path.c_str(), attributes))
      ReplaceError(MakeWin32PathError(LOCATION_HERE, "CreateDirectoryW", path.c_str(), file_error::kCreate));
    else
      ClearError();
  }
  if (security) security->FreeSecurityAttributes(attributes);
}

void winnt_dir::SetAccessRights(const char16_t* name, const Common::SecurityPreset* security) {
  std::u16string path;
  if (!name || !ToLongPath(name, false, path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
    return;
  }
  SECURITY_ATTRIBUTES* attributes;
  if (!PresetAttributes(security, attributes, LOCATION_HERE)) return;
  {
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token_, substitution);
    // Only the access list is written; owner and group keep their values.
    if (substitution.Failed())
      ReplaceError(substitution);
    else if (!::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION,
                                 attributes ? attributes->lpSecurityDescriptor : nullptr))
      ReplaceError(MakeWin32PathError(LOCATION_HERE, "SetFileSecurityW", path.c_str(), file_error::kWrite));
    else
      ClearError();
  }
  if (security) security->FreeSecurityAttributes(attributes);
}

void winnt_dir::SetDOSAttributes(const char16_t* name, uint32_t attributes) {
  std::u16string path;
  if (!name || !ToLongPath(name, false, path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
    return;
  }
  std::optional<TokenSubstitutionExecutor> guard;
  if (!Impersonate(guard)) return;
  // The value replaces the whole set of attributes. To change one of them the caller has to read
  // the present set and pass it back with the change.
  if (!::SetFileAttributesW(path.c_str(), attributes)) {
    ReplaceError(MakeWin32PathError(LOCATION_HERE, "SetFileAttributesW", path.c_str(), file_error::kWrite));
    return;
  }
  ClearError();
}

// ---------------------------------------------------------------------------
// Handing out iterators

i_dir::iterator* winnt_dir::TakeIterator(i_dir::iterator* it, Common::ErrorLocation location) {
  // Takes over the iterator. A null one becomes an out-of-memory error, and one that holds an
  // error is deleted after that error has moved to the directory. The caller therefore gets either
  // a usable iterator or null with the reason stored here.
  if (!it) {
    ReplaceError(file_error::Make(location, file_error::kNoMemory));
    return nullptr;
  }
  Common::Error error = it->TakeError();
  if (error.Failed()) {
    ReplaceError(error);
    delete it;
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* winnt_dir::NewEntryIterator(const std::u16string& long_path) {
  // A share has no parent folder that could be searched for it, so its iterator is made from the
  // name alone: "\\?\UNC\srv\pub" gives "pub".
  if (IsShareTop(long_path)) return new (std::nothrow) share_iterator(long_path.substr(long_path.rfind(u'\\') + 1));
  return new (std::nothrow) iterator(long_path, token_);
}

i_dir::iterator* winnt_dir::GetIteratorByName(const char16_t* name, bool validate) {
  // Names given as text are validated, while names out of an identifier come in with validate
  // false.
  if (!name || (validate && !IsValidFileName(name, path_.empty()))) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  // An empty path is the list of drives. Only the first character counts there, so "C:" and "C:\"
  // find the same drive.
  if (path_.empty()) {
    letter_iterator* letters = GetLetterIterator();
    if (letters) letters->Find(name[0]);
    return TakeIterator(letters, LOCATION_HERE);
  }
  std::u16string long_path;
  if (!ToLongPath(name, false, long_path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return TakeIterator(NewEntryIterator(long_path), LOCATION_HERE);
}

i_dir::iterator* winnt_dir::GetIterator(const file_identifier* id) {
  const char16_t* name = NameOf(id);
  if (!name) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return GetIteratorByName(name, false);
}

i_dir::iterator* winnt_dir::GetIterator(const char16_t* name) { return GetIteratorByName(name, true); }

i_dir::iterator* winnt_dir::GetIterator() {
  if (path_.empty()) {
    letter_iterator* letters = GetLetterIterator();
    if (!letters) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
      return nullptr;
    }
    // Steps onto the first drive, so that the iterator already stands on an entry when it is
    // handed out, like one from a folder search.
    letters->Next();
    ClearError();
    return letters;
  }
  std::u16string search;
  if (!GetDirLongPath(search)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  // The folder path ends in a backslash, so "\\?\C:\a\" becomes the search pattern "\\?\C:\a\*".
  search.push_back(u'*');
  auto* it = new (std::nothrow) iterator(search, token_);
  if (!it) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  // An empty folder gives an iterator that already stands at its end.
  if (it->HasError() && it->PeekError().Code() != file_error::kEndOfFile) {
    ReplaceError(it->TakeError());
    delete it;
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* winnt_dir::GetSelfIterator() {
  if (path_.empty()) return TakeIterator(new (std::nothrow) windows_dir::root_iterator(), LOCATION_HERE);
  // Three characters are a drive root such as "C:\", which is looked up by its letter because it
  // is not an entry of any folder.
  if (path_.size() == 3) {
    letter_iterator* letters = GetLetterIterator();
    if (letters) letters->Find(path_[0]);
    return TakeIterator(letters, LOCATION_HERE);
  }
  // A volume root (\\?\Volume{...}\) or a device root (\\?\GLOBALROOT\Device\X\).
  std::u16string upper;
  // The prefix "\\?\GLOBALROOT\Device\" has 22 characters, and comparing in upper case accepts it
  // in any spelling.
  for (size_t i = 0; i < path_.size() && i < 22; ++i) upper.push_back(Upper(path_[i]));
  // The next backslash must also be the last character, so exactly one name follows the prefix.
  // "\\?\GLOBALROOT\Device\X\" matches with its backslash at index 23 of 24, while a folder below
  // it goes on to the general case.
  const bool device = upper == u"\\\\?\\GLOBALROOT\\DEVICE\\" && path_.find(u'\\', 22) == path_.size() - 1;
  const bool volume = StartsWith(path_, u"\\\\?\\") && !device && path_.size() > 5 &&
                      path_.find(u'\\', 4) == path_.size() - 1;
  if (device || volume) {
    const UINT type = ::GetDriveTypeW(path_.c_str());
    if (type == DRIVE_NO_ROOT_DIR) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotFound));
      return nullptr;
    }
    const size_t skip = device ? 22 : 4;
    // Cuts the prefix and the trailing backslash: "\\?\Volume{1}\" has 14 characters, and 14 - 4 -
    // 1 leaves the nine of "Volume{1}".
    std::u16string name = path_.substr(skip, path_.size() - skip - 1);
    return TakeIterator(new (std::nothrow) volume_self_iterator(std::move(name), DriveKindOfType(type)),
                        LOCATION_HERE);
  }
  std::u16string long_path;
  // The dot resolves to the folder itself without a trailing backslash, so it is found as an entry
  // of its parent. The top of a share gets its own iterator through NewEntryIterator.
  if (!ToLongPath(u".", false, long_path)) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return TakeIterator(NewEntryIterator(long_path), LOCATION_HERE);
}
