// The user's box on the service shown as a folder tree of the object model.
// The directory is a thin front over a shared essence that holds the client
// parts, the base path and a cache of entries, and turns each directory
// operation into requests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/include/file/dir.h"
#include "core/network/cairn/client/client_info.h"
#include "core/network/cairn/client/lock_journal.h"
#include "core/network/cairn/client/remote_path.h"
#include "core/network/cairn/client/request_manager.h"
#include "core/network/cairn/client/settings.h"

namespace Cairn::File {

using EntryMap = std::map<std::u16string, EntryInfo>;

class DirEssence {
 public:
  // lockStorage may be null.
  DirEssence(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
             std::shared_ptr<const ClientInfo> clientInfo, SettingsGetter settingsGetter, std::u16string basePath);

  const std::u16string& BasePath() const { return basePath_; }
  std::u16string MakePath(const char16_t* name) const;
  std::shared_ptr<DirEssence> MakeFor(const std::u16string& path) const;

  // All throw Common::Error.
  bool IsFolder(const char16_t* name) const;
  EntryMap Enumerate() const;
  EntryMap LookupFile(const char16_t* name) const;
  EntryInfo GetExact(const char16_t* name);
  EntryInfo GetEntryAfter(std::u16string& name);
  EntryInfo GetNextEntry(std::u16string& name);
  void UpdateCache(EntryMap map);
  void GetDriveSize(uint64_t& total, uint64_t& freeBytes, int64_t& available) const;
  void RemoveFile(const std::u16string& path) const;
  void Rename(const std::u16string& oldPath, const std::u16string& newPath) const;
  std::unique_ptr<ri_file> OpenForRead(const std::u16string& path, bool share) const;
  std::unique_ptr<rio_file> OpenForReadAppend(const std::u16string& path, bool share) const;
  std::unique_ptr<rio_file> CreateForReadAppend(const std::u16string& path, bool share) const;

 private:
  std::shared_ptr<RequestManager> requestManager_;
  std::shared_ptr<LockStorage> lockStorage_;
  std::shared_ptr<const ClientInfo> clientInfo_;
  SettingsGetter settingsGetter_;
  const std::u16string basePath_;
  mutable Common::CriticalSection lock_;
  EntryMap cache_;
};

// A new remote directory over path ("/" + subaccount for the box's root).
// Owned by the caller.
rio_dir* MakePosixDir(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
                      std::shared_ptr<const ClientInfo> clientInfo, SettingsGetter settingsGetter,
                      const std::u16string& path);

// The full path of a remote iterator or identifier; empty for others.
std::u16string RemoteFullPath(i_dir::iterator* it);
std::u16string RemoteFullPath(const file_identifier* id);

}  // namespace Cairn::File
