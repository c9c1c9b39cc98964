// The NT directory's own requests: times, short names, restart renames,
// encryption, folder compression, the file-system name, the token,
// security blobs, and the backup and restore of one entry; and the
// iterator's security blob of its entry.
#include <memory>
#include <new>
#include <string>

#include "core/file/ntstream_chunker.h"
#include "core/file/windows/file_errors.h"
#include "core/file/windows/file_time.h"
#include "core/file/windows/the_identifier.h"
#include "core/file/windows/win32_file.h"
#include "core/file/windows/windows_path.h"
#include "core/file/windows/winnt_backup.h"
#include "core/file/windows/winnt_dir.h"
#include "core/file/windows/winnt_dir_requests.h"
#include "platform/win/backup_streams.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/sync.h"

// Carries out a directory's special requests, picked by a four-letter code, and reads an entry's
// security blob for the iterator. The code alone decides which request structure the static_cast
// assumes, so a caller must pair the two exactly. Requests that take a name first turn it into a
// full path, and several then act under the directory's token. Results go back through the
// request's fields, while success or failure is mostly left in the object's stored error. Codes
// not handled here pass to the base class.
void winnt_dir::IOCTL(ioctl_request& request) {
  switch (request.code) {
    case IoctlCode("STME"): {
      auto& r = static_cast<winnt_times_request&>(request);
      std::u16string path;
      if (!r.name || !ToLongPath(r.name, false, path)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
        return;
      }
      // The guard lives to the end of this case, so the open below is checked against the token's
      // rights. When Impersonate fails it has already stored the error, and replacing it here
      // would lose the cause.
      std::optional<TokenSubstitutionExecutor> guard;
      if (!Impersonate(guard)) return;
      // Backup semantics are what let CreateFileW open a folder as well as a file. The
      // reparse-point flag opens a link itself, so the times change on the link and not on its
      // target.
      HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        ReplaceError(MakeWin32PathError(LOCATION_HERE, "OpenFileW", path.c_str(), file_error::kOpen));
        return;
      }
      const FILETIME last_write = FileTimeOfMilliseconds(r.last_write), creation = FileTimeOfMilliseconds(r.creation),
                     last_access = FileTimeOfMilliseconds(r.last_access);
      // SetFileTime takes creation, last access, last write, which is not the order of the
      // request's fields. The handle is closed only after the error is built, since CloseHandle
      // could overwrite the last Windows error.
      if (!::SetFileTime(handle, &creation, &last_access, &last_write))
        ReplaceError(MakeFileError(LOCATION_HERE, "SetFileTime", file_error::kWrite));
      else
        ClearError();
      ::CloseHandle(handle);
      return;
    }
    case IoctlCode("SSFN"): {
      auto& r = static_cast<winnt_short_name_request&>(request);
      // SetFileShortNameW needs a handle with DELETE access and backup semantics. This is the
      // class's own OpenFile, which is tested for null on failure, unlike the INVALID_HANDLE_VALUE
      // of CreateFileW.
      HANDLE handle = OpenFile(r.name, nullptr, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
      if (!handle) return;
      if (!::SetFileShortNameW(handle, r.short_name)) {
        std::u16string own;
        GetDirLongPath(own);
        ReplaceError(MakeWin32PathError(LOCATION_HERE, "SetFileShortNameW", own.c_str(), file_error::kRename));
      } else {
        ClearError();
      }
      ::CloseHandle(handle);
      return;
    }
    case IoctlCode("PDRN"): {
      auto& r = static_cast<winnt_restart_rename_request&>(request);
      std::u16string source, target;
      // The source is required and the target is optional. A result that begins with a backslash,
      // such as \\server\share\a, is refused for either one, so a drive path such as C:\dir\a
      // passes.
      const bool resolved = r.source && ResolvePath(path_, r.source, false, source) && !source.empty() &&
                            source[0] != u'\\' && (!r.target || (ResolvePath(path_, r.target, false, target) &&
                                                                  (target.empty() || target[0] != u'\\')));
      if (!resolved) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kRename));
        return;
      }
      if (!source.empty() && source.back() == u'\\') source.pop_back();
      if (!target.empty() && target.back() == u'\\') target.pop_back();
      // With the delay flag, a null target asks Windows to delete the source at the next restart.
      // Success means only that the operation was recorded, as nothing has moved yet.
      if (!::MoveFileExW(source.c_str(), target.empty() ? nullptr : target.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT)) {
        ReplaceError(MakeWin32PathError(LOCATION_HERE, "MoveFileExW", source.c_str(), file_error::kRename));
        return;
      }
      ClearError();
      return;
    }
    case IoctlCode("CRPT"): {
      auto& r = static_cast<winnt_encrypt_request&>(request);
      std::u16string path;
      if (!r.name || !ToLongPath(r.name, false, path)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
        return;
      }
      std::optional<TokenSubstitutionExecutor> guard;
      if (!Impersonate(guard)) return;
      // Both calls work on a path, so no handle is opened here. The second argument of
      // DecryptFileW is reserved and must be zero.
      const BOOL ok = r.encrypt ? ::EncryptFileW(path.c_str()) : ::DecryptFileW(path.c_str(), 0);
      if (!ok)
        ReplaceError(MakeWin32PathError(LOCATION_HERE, r.encrypt ? "EncryptFileW" : "DecryptFileW", path.c_str(),
                                        file_error::kAccessDenied));
      else
        ClearError();
      return;
    }
    case IoctlCode("CMPR"): {
      auto& r = static_cast<winnt_compress_request&>(request);
      std::u16string path;
      if (!GetDirLongPath(path)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
        return;
      }
      std::optional<TokenSubstitutionExecutor> guard;
      if (!Impersonate(guard)) return;
      HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        ReplaceError(MakeWin32PathError(LOCATION_HERE, "OpenFileW", path.c_str(), file_error::kOpen));
        return;
      }
      // The helper's result is stored whether it succeeded or not, so no separate ClearError is
      // needed.
      ReplaceError(win32_file::SetCompressAttributes(handle, r.compress));
      ::CloseHandle(handle);
      return;
    }
    case IoctlCode("GFST"): {
      auto& r = static_cast<winnt_fs_name_request&>(request);
      // Emptied first, so that a caller who ignores the error reads an empty name after any early
      // return.
      r.name[0] = 0;
      std::u16string path;
      if (!GetDirLongPath(path)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
        return;
      }
      std::optional<TokenSubstitutionExecutor> guard;
      if (!Impersonate(guard)) return;
      DWORD max_component = 0, flags = 0;
      // The name buffer is passed as 64 characters, terminator included, so the request's array
      // must hold at least that many.
      if (::GetVolumeInformationW(path.c_str(), nullptr, 0, nullptr, &max_component, &flags, r.name, 64)) {
        ClearError();
        return;
      }
      if (::GetLastError() == ERROR_DIR_NOT_ROOT) {
        std::u16string volume;
        if (!GetVolumePath(volume)) {
          ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
          return;
        }
        // Path is overwritten so that a second failure is reported against the mount point, the
        // path last tried.
        path = volume;
        if (::GetVolumeInformationW(path.c_str(), nullptr, 0, nullptr, &max_component, &flags, r.name, 64)) {
          ClearError();
          return;
        }
      }
      ReplaceError(MakeWin32PathError(LOCATION_HERE, "GetVolumeInformationW", path.c_str(), file_error::kOpen));
      return;
    }
    case IoctlCode("GWST"):
      // Hands out a bare pointer while token_ keeps its hold, and leaves the stored error as it
      // was.
      static_cast<winnt_token_request&>(request).token = token_.get();
      return;
    case IoctlCode("SRSQ"): {
      auto& r = static_cast<winnt_set_security_request&>(request);
      std::u16string path;
      if (!r.name || !ToLongPath(r.name, false, path)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
        return;
      }
      // The blob is parsed before the token is taken on, so damaged input is refused without
      // touching the entry.
      FileSecurityBlobs blobs;
      // The blob comes from outside: a length past its end is a damaged blob.
      if (!blobs.Deserialise(r.blob, r.length)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
        return;
      }
      std::optional<TokenSubstitutionExecutor> guard;
      if (!Impersonate(guard)) return;
      blobs.Set(path.c_str());
      ClearError();
      return;
    }
    case IoctlCode("BKUP"): {
      auto& r = static_cast<winnt_backup_request&>(request);
      const auto* entry = dynamic_cast<const the_identifier*>(r.entry);
      std::u16string path;
      // A null entry means this directory itself, backed up as ".". An identifier of another class
      // makes the cast give null and is refused, or it would be mistaken for that case.
      if ((r.entry && !entry) || !ToLongPath(entry ? entry->GetName() : u".", false, path)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
        return;
      }
      // The token is passed along instead of being taken on here, and the outcome becomes the
      // directory's stored error.
      ReplaceError(RunRepeatingBackup(path, r, token_));
      return;
    }
    case IoctlCode("RSTR"): {
      auto& r = static_cast<winnt_restore_request&>(request);
      std::u16string path;
      // As in backup, a null entry stands for the directory itself, but here the entry is a plain
      // name and needs no cast.
      if (!ToLongPath(r.entry ? r.entry : u".", false, path)) {
        ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
        return;
      }
      ReplaceError(RestoreFile(path, r, token_));
      return;
    }
    default:
      win32_dir::IOCTL(request);
  }
}

// Answers only the security request and leaves other codes to file_object. An iterator already in
// error returns at once, keeping that error and leaving the request's blob unset. Otherwise it
// takes on the token, reads the security of the current entry by its full path, and returns it
// serialised with its length.
void winnt_dir::iterator::IOCTL(ioctl_request& request) {
  if (request.code != IoctlCode("GRSQ")) {
    file_object::IOCTL(request);
    return;
  }
  if (HasError()) return;
  auto& r = static_cast<winnt_get_security_request&>(request);
  Common::Error substitution;
  // The constructor reports failure through its second argument, so that must be checked before
  // the path is read.
  TokenSubstitutionExecutor guard(token_, substitution);
  if (substitution.Failed()) {
    StoreError(substitution);
    return;
  }
  FileSecurityBlobs blobs;
  blobs.Get(FullPath().c_str());
  r.blob = blobs.Serialise(r.length);
  // A null blob is reported as lack of memory. Success needs no ClearError, because an iterator
  // with an error has already returned.
  if (!r.blob) StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
}
