/*
 * Presents the service's named files as directories. PosixDir turns ids, iterators and names into
 * full paths and does its work through Run, which stores a thrown error on the object and returns
 * null or false. DirEssence resolves a path to the service's name and suffix, executes the
 * requests and caches the last result. A walk fetches the listing once at its start; each further
 * step finds the next greater name in the cache. Iterators refer to the DirEssence weakly and end
 * when it is gone.
 */
#include "core/network/cairn/client/remote_dir.h"

#include <limits>

#include "core/common/debug_trace.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/remote_file_factory.h"

namespace Cairn::File {

namespace {

[[noreturn]] void Throw(Common::ErrorLocation location, int32_t code) { throw file_error::Make(location, code); }

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) throw error;
}

std::u16string WithSlash(const std::u16string& path) {
  if (!path.empty() && path.back() == u'/') return path;
  return path + u'/';
}

std::u16string WithoutSlash(const std::u16string& path) {
  std::u16string out = path;
  while (!out.empty() && out.back() == u'/') out.pop_back();
  return out;
}

// (parent with its '/', last component); both empty without a '/'.
std::pair<std::u16string, std::u16string> SplitLastComponent(const std::u16string& path) {
  // The last '/' stays with the parent: "/a/b" gives "/a/" and "b", while "/a/" gives "/a/" and an
  // empty name, which MakeIterator takes as a request for the parent's first entry.
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return {};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

class Identifier final : public file_identifier {
 public:
  explicit Identifier(std::u16string path) : path_(std::move(path)) {}
  file_identifier* Clone() const override { return new Identifier(path_); }
  const std::u16string& GetFullPath() const { return path_; }

 private:
  std::u16string path_;
};

using Advance = std::function<Common::Error(std::u16string&, EntryInfo&)>;

// One entry and a way to the next. An empty name_ marks the end, and parent_ always ends in '/',
// so a full path is plain concatenation. Next overwrites name_ and info_ in place, so a pointer
// from GetName is good only until then.
class Iterator final : public i_dir::iterator {
 public:
  Iterator(std::u16string name, const EntryInfo& info, Advance advance, std::u16string parent)
      : name_(std::move(name)), info_(info), advance_(std::move(advance)), parent_(WithSlash(parent)) {
    if (name_.empty()) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
  }

  void Next() override {
    if (HasError()) return;
    if (!advance_) {
      // Made for one entry: nowhere to go.
      StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
      return;
    }
    StoreError(advance_(name_, info_));
  }
  file_identifier* GetIdentifier() override { return HasError() ? nullptr : new Identifier(GetFullPath()); }
  const char16_t* GetName() override { return name_.empty() ? nullptr : name_.c_str(); }
  const char16_t* GetShortName() override { return nullptr; }
  uint64_t GetSize() override { return static_cast<uint64_t>(info_.size); }
  uint64_t GetAllocatedSize() override { return static_cast<uint64_t>(info_.allocatedSize); }
  uint32_t GetType() override { return info_.type; }
  int64_t GetLastWriteTime() override { return info_.time; }
  int64_t GetCreationTime() override { return 0; }
  int64_t GetLastAccessTime() override { return 0; }
  uint32_t GetDOSAttributes() override { return 0xFFFFFFFFu; }
  bool IsHidden() override { return false; }
  uint32_t GetLinkCount() override { return 1; }
  uint32_t GetLocationKind() override { return 1; }

  std::u16string GetFullPath() const { return parent_ + name_; }

 private:
  std::u16string name_;
  EntryInfo info_;
  Advance advance_;
  std::u16string parent_;
};

// An iterator that outlives its directory ends with kEndOfFile instead of using a destroyed
// object, and lock() keeps the essence alive for the length of this step. On failure the name is
// emptied, so the iterator stops showing its previous entry.
Common::Error DoGetNext(const std::weak_ptr<DirEssence>& weak, std::u16string& name, EntryInfo& info) {
  const auto essence = weak.lock();
  if (!essence) {
    Common::DebugTrace(LOCATION_HERE,
                       "Invalid attempt to increment iterator when directory object is already destroyed");
    return file_error::Make(LOCATION_HERE, file_error::kEndOfFile);
  }
  try {
    info = essence->GetNextEntry(name);
    return Common::Error();
  } catch (const Common::Error& error) {
    name.clear();
    info = EntryInfo();
    return error;
  }
}

class PosixDir final : public rio_dir {
 public:
  explicit PosixDir(std::shared_ptr<DirEssence> essence)
      : essence_(std::move(essence)), path_(essence_->BasePath()), slashPath_(WithSlash(path_)) {}

  using rio_dir::OpenO;

  ri_file* OpenI(const file_identifier* id, bool share) override { return OpenRead(RemoteFullPath(id), share); }
  ri_file* OpenI(iterator* it, bool share) override { return OpenRead(RemoteFullPath(it), share); }
  ri_file* OpenI(const char16_t* name, bool share) override {
    return Run<ri_file*>([&] { return essence_->OpenForRead(essence_->MakePath(name), share).release(); });
  }

  rio_dir* OpenDir(const file_identifier* id) override { return OpenDirPath(RemoteFullPath(id)); }
  rio_dir* OpenDir(iterator* it) override { return OpenDirPath(RemoteFullPath(it)); }
  rio_dir* OpenDir(const char16_t* name) override {
    return Run<rio_dir*>([&] { return new PosixDir(EssenceFor(essence_->MakePath(name))); });
  }
  // Opens the directory part and moves path on to the file part: "a/b.txt" opens "a/" and leaves
  // path 2 characters on, at "b.txt". Without a '/' the directory is "." and path stays. It also
  // stays when opening fails, so the caller still has the whole text.
  rio_dir* OpenDirOfFile(const char16_t*& path) override {
    if (!path) return OpenDir(u".");
    const std::u16string text(path);
    const size_t slash = text.rfind(u'/');
    if (slash == std::u16string::npos) return OpenDir(u".");
    rio_dir* dir = OpenDir(text.substr(0, slash + 1).c_str());
    if (dir) path += slash + 1;
    return dir;
  }

  iterator* GetIterator(const file_identifier* id) override {
    const std::u16string path = RemoteFullPath(id);
    if (path.empty()) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kInvalidUsage));
      return nullptr;
    }
    return GetIterator(path.c_str());
  }
  iterator* GetIterator(const char16_t* name) override {
    return Run<iterator*>([&] {
      const auto [parent, last] = SplitLastComponent(essence_->MakePath(name));
      return MakeIterator(parent, last);
    });
  }
  iterator* GetIterator() override { return Run<iterator*>([&] { return MakeIterator(path_, std::u16string()); }); }
  iterator* GetSelfIterator() override {
    return Run<iterator*>([&] {
      // The root has no parent to be looked up in, so the name "/" stands for it and MakeIterator
      // fills in the entry without a lookup. Any other directory is looked up in its parent, "/a/"
      // as "a" in "/".
      if (path_ == u"/") return MakeIterator(u"/", u"/");
      const auto [parent, last] = SplitLastComponent(WithoutSlash(path_));
      return MakeIterator(parent, last);
    });
  }

  const char16_t* GetPath() override { return slashPath_.c_str(); }

  // Returns 0 for the same directory, 1 when other lies below this one and 2 otherwise, also for a
  // directory of another class. Trailing slashes do not count.
  int CompareDir(i_dir* other) override {
    auto* remote = dynamic_cast<PosixDir*>(other);
    if (!remote) return 2;
    const std::u16string p = WithoutSlash(path_);
    const std::u16string q = WithoutSlash(remote->path_);
    if (q.size() < p.size()) return 2;
    // The longer path must go on at a component boundary: seen from "/a", the path "/ab" has 'b'
    // where "/a/b" has '/', so it is not below. The root is an empty string here and skips the
    // test, as everything lies below it.
    if (q.size() > p.size() && !p.empty() && q[p.size() - 1] != u'/' && q[p.size()] != u'/') return 2;
    if (q.compare(0, p.size(), p) == 0) return q.size() == p.size() ? 0 : 1;
    return 2;
  }
  int CompareIDs(const file_identifier* a, const file_identifier* b) override {
    const int order = RemoteFullPath(a).compare(RemoteFullPath(b));
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }
  uint32_t GetType() override { return entry_type::kRemoteDrive; }
  void GetDriveSize(uint64_t* total, uint64_t* freeBytes, uint64_t* available) override {
    uint64_t t = 0, f = 0;
    int64_t a = 0;
    const bool ok = Run<bool>([&] {
      essence_->GetDriveSize(t, f, a);
      return true;
    });
    // After a failure all three figures are the largest 64-bit value, converted from -1, and not
    // zeros that would look like a full drive.
    if (!ok) t = f = static_cast<uint64_t>(a = -1);
    if (total) *total = t;
    if (freeBytes) *freeBytes = f;
    if (available) *available = static_cast<uint64_t>(a);
  }
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }
  bool IsNative() override { return false; }

  ro_file* OpenO(const file_identifier* id, bool share) override { return OpenReadAppend(RemoteFullPath(id), share); }
  ro_file* OpenO(iterator* it, bool share) override { return OpenReadAppend(RemoteFullPath(it), share); }
  ro_file* OpenO(const char16_t* name, bool share) override { return OpenIO(name, share); }
  rio_file* OpenIO(const file_identifier* id, bool share) override {
    return OpenReadAppend(RemoteFullPath(id), share);
  }
  rio_file* OpenIO(iterator* it, bool share) override { return OpenReadAppend(RemoteFullPath(it), share); }
  rio_file* OpenIO(const char16_t* name, bool share) override {
    return Run<rio_file*>([&] { return essence_->OpenForReadAppend(essence_->MakePath(name), share).release(); });
  }
  rio_file* CreateIO(const char16_t* name, bool share, const Common::SecurityPreset* /*security*/) override {
    return Run<rio_file*>([&] { return essence_->CreateForReadAppend(essence_->MakePath(name), share).release(); });
  }

  void Remove(const char16_t* name) override {
    Run<bool>([&] {
      essence_->RemoveFile(essence_->MakePath(name));
      return true;
    });
  }
  void Rename(const char16_t* from, const char16_t* to) override {
    Run<bool>([&] {
      essence_->Rename(essence_->MakePath(from), essence_->MakePath(to));
      return true;
    });
  }
  void CreateDir(const char16_t* name, const Common::SecurityPreset* /*security*/) override {
    Run<bool>([&] {
      // The service has no folders: one exists once a file is written into
      // it, and only directly below the root.
      if (SplitLastComponent(essence_->MakePath(name)).first != u"/") Throw(LOCATION_HERE, file_error::kNotSupported);
      return true;
    });
  }
  void RemoveDir(const char16_t* /*name*/) override {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }

 private:
  // Clears the error, runs work and stores what it throws; a failure gives
  // the null (false) result.
  template <typename T, typename Work>
  T Run(Work work) {
    // Cleared first, so that the stored error belongs to the latest call. Only the two exception
    // types below are stored; others pass through to the caller.
    ClearError();
    try {
      return work();
    } catch (const Common::Error& error) {
      ReplaceError(error);
    } catch (const std::bad_alloc&) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    }
    return T{};
  }

  ri_file* OpenRead(const std::u16string& path, bool share) {
    return Run<ri_file*>([&] {
      if (path.empty()) Throw(LOCATION_HERE, file_error::kInvalidUsage);
      return essence_->OpenForRead(path, share).release();
    });
  }
  rio_file* OpenReadAppend(const std::u16string& path, bool share) {
    return Run<rio_file*>([&] {
      if (path.empty()) Throw(LOCATION_HERE, file_error::kInvalidUsage);
      return essence_->OpenForReadAppend(path, share).release();
    });
  }
  rio_dir* OpenDirPath(const std::u16string& path) {
    if (path.empty()) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kInvalidUsage));
      return nullptr;
    }
    return OpenDir(path.c_str());
  }

  // For its own path the directory reuses its essence and with it the cache; MakeFor throws for
  // that path, so the comparison has to come first.
  std::shared_ptr<DirEssence> EssenceFor(const std::u16string& path) const {
    return path == path_ ? essence_ : essence_->MakeFor(path);
  }

  // An empty name asks for the first entry of parent, "/" is the root itself, and anything else
  // must exist in parent. GetNextEntry and GetExact also fill the essence's cache, which Next
  // walks later.
  iterator* MakeIterator(const std::u16string& parent, const std::u16string& name) {
    EntryInfo info;
    std::u16string current = name;
    const auto essence = EssenceFor(parent);
    try {
      if (name.empty()) {
        info = essence->GetNextEntry(current);
      } else if (name == u"/") {
        info = DirEntryInfo();
      } else {
        info = essence->GetExact(name.c_str());
      }
    } catch (const Common::Error& error) {
      // An empty directory gives an iterator that is already at its end, not a failure. This holds
      // only for a listing: an error for a named entry goes on to Run.
      if (error.Code() == file_error::kEndOfFile && name.empty())
        return new Iterator(std::u16string(), EntryInfo(), Advance(), parent);
      throw;
    }
    Advance advance;
    // Only an entry of this directory can advance, because essence_ outlives the call and holds
    // the cache. An essence made for another parent is released on return, so that iterator stays
    // at its one entry, as does the one for the root itself.
    if (parent == path_ && name != u"/") {
      std::weak_ptr<DirEssence> weak = essence_;
      advance = [weak](std::u16string& n, EntryInfo& i) { return DoGetNext(weak, n, i); };
    }
    return new Iterator(std::move(current), info, std::move(advance), parent);
  }

  std::shared_ptr<DirEssence> essence_;
  const std::u16string path_;
  const std::u16string slashPath_;
};

}  // namespace

DirEssence::DirEssence(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
                       std::shared_ptr<const ClientInfo> clientInfo, SettingsGetter settingsGetter,
                       std::u16string basePath)
    : requestManager_(std::move(requestManager)),
      lockStorage_(std::move(lockStorage)),
      clientInfo_(std::move(clientInfo)),
      settingsGetter_(std::move(settingsGetter)),
      basePath_(std::move(basePath)) {}

std::u16string DirEssence::MakePath(const char16_t* name) const {
  std::u16string path = basePath_;
  AppendPath(path, name);
  return path;
}

// Refuses its own path: callers must reuse the existing object, as EssenceFor does. The new one
// shares the managers, client info and settings getter but not the cached entries.
std::shared_ptr<DirEssence> DirEssence::MakeFor(const std::u16string& path) const {
  if (path == basePath_) Throw(LOCATION_HERE, file_error::kInvalidUsage);
  return std::make_shared<DirEssence>(requestManager_, lockStorage_, clientInfo_, settingsGetter_, path);
}

// In admin mode nothing counts as a folder, so GetExact looks each name up as a file. Otherwise a
// folder is a path for which the processor has a list prefix; the prefix itself is not used here.
bool DirEssence::IsFolder(const char16_t* name) const {
  if (clientInfo_->adminMode) return false;
  auto processor = PathProcessor::Make(*clientInfo_, MakePath(name));
  if (!processor->IsValid()) Throw(LOCATION_HERE, file_error::kNotFound);
  std::string prefix;
  return processor->GetFileListPrefix(prefix);
}

// Fetches all files under the prefix of basePath_ and lets ExtractDirEntry decide which of them
// belong here and under what name. Server names that map to the same entry overwrite each other,
// so it appears once.
EntryMap DirEssence::Enumerate() const {
  auto processor = PathProcessor::Make(*clientInfo_, basePath_);
  if (!processor->IsValid()) Throw(LOCATION_HERE, file_error::kNotFound);
  std::string prefix;
  if (!processor->GetFileListPrefix(prefix)) Throw(LOCATION_HERE, file_error::kOpen);
  FileInfoMap list;
  ThrowIfFailed(requestManager_->Execute(
      FesClient::MakeGetFileInfoListRequest(prefix, [&list](const FileInfoMap& reply) { list = reply; })));
  EntryMap result;
  for (const auto& [serverName, data] : list) {
    std::u16string name;
    EntryInfo info;
    if (processor->ExtractDirEntry(serverName, data, name, info)) result[name] = info;
  }
  return result;
}

EntryMap DirEssence::LookupFile(const char16_t* name) const {
  std::string fileName, suffix;
  if (!ResolveNameAndSuffix(*clientInfo_, MakePath(name), fileName, suffix))
    Throw(LOCATION_HERE, file_error::kNotFound);
  FileInfoData data;
  ThrowIfFailed(requestManager_->Execute(
      FesClient::MakeGetFileInfoRequest(fileName, suffix, [&data](const FileInfoData& reply) { data = reply; })));
  EntryMap result;
  // Keyed by the name as the caller gave it, because GetExact searches the map for that same
  // string.
  result[name ? std::u16string(name) : std::u16string()] = FileEntryInfo(data);
  return result;
}

// A folder is searched in the listing of this directory, a file through its own request. Either
// result replaces the cache, so straight after a file lookup the cache holds just that entry and
// Next finds the end.
EntryInfo DirEssence::GetExact(const char16_t* name) {
  EntryMap map = IsFolder(name) ? Enumerate() : LookupFile(name);
  const auto found = map.find(name ? std::u16string(name) : std::u16string());
  if (found == map.end()) Throw(LOCATION_HERE, file_error::kNotFound);
  const EntryInfo info = found->second;
  UpdateCache(std::move(map));
  return info;
}

// The new map decides which names exist. For a name in both, the entry with the later time wins,
// and on a tie the new one: a cached time of 20 beats a fetched 10, while a name missing from the
// new map disappears.
void DirEssence::UpdateCache(EntryMap map) {
  Common::CriticalSectionGuard guard(lock_);
  for (auto& [name, info] : map) {
    const auto cached = cache_.find(name);
    if (cached != cache_.end() && info.time < cached->second.time) info = cached->second;
  }
  cache_ = std::move(map);
}

// Searches by name instead of keeping a position, so a walk survives a replaced cache. With
// entries "a" and "c", both "a" and a vanished "b" lead to "c", and "c" leads to kEndOfFile. The
// name changes only on success.
EntryInfo DirEssence::GetEntryAfter(std::u16string& name) {
  Common::CriticalSectionGuard guard(lock_);
  auto found = cache_.lower_bound(name);
  if (found == cache_.end()) Throw(LOCATION_HERE, file_error::kEndOfFile);
  if (found->first == name && ++found == cache_.end()) Throw(LOCATION_HERE, file_error::kEndOfFile);
  name = found->first;
  return found->second;
}

EntryInfo DirEssence::GetNextEntry(std::u16string& name) {
  // An empty name starts a walk with a new listing. The request is finished before UpdateCache
  // takes lock_, so the lock is not held across the network.
  if (name.empty()) UpdateCache(Enumerate());
  return GetEntryAfter(name);
}

void DirEssence::GetDriveSize(uint64_t& total, uint64_t& freeBytes, int64_t& available) const {
  FesClient::GetQuotaRequest::GetQuotaReply quota;
  ThrowIfFailed(requestManager_->Execute(FesClient::MakeGetQuotaRequest(
      std::string(), [&quota](const FesClient::GetQuotaRequest::GetQuotaReply& reply) { quota = reply; })));
  if (quota.datacurrent >= 0xFFFFFFFFFFFFFFFEull) Throw(LOCATION_HERE, file_error::kNotSupported);
  // With every figure capped at the signed maximum, the casts and the subtraction for available
  // cannot overflow.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t hard = std::min(quota.datahard, kMax);
  const uint64_t soft = std::min(quota.datasoft, kMax);
  const uint64_t used = std::min(quota.datacurrent, kMax);
  // Usage above the hard limit raises total, so used and free always add up to it. With hard 100,
  // soft 80 and used 120, total is 120, freeBytes 0 and available -40.
  total = std::max(hard, used);
  freeBytes = hard > used ? hard - used : 0;
  available = static_cast<int64_t>(soft) - static_cast<int64_t>(used);
}

void DirEssence::RemoveFile(const std::u16string& path) const {
  std::string name, suffix;
  if (!ResolveNameAndSuffix(*clientInfo_, path, name, suffix)) Throw(LOCATION_HERE, file_error::kNotFound);
  if (name.empty()) Throw(LOCATION_HERE, file_error::kDelete);
  ThrowIfFailed(requestManager_->Execute(FesClient::MakeDeleteFileRequest(name, suffix, 0)));
}

void DirEssence::Rename(const std::u16string& oldPath, const std::u16string& newPath) const {
  std::string oldName, oldSuffix, newName, newSuffix;
  if (!ResolveNameAndSuffix(*clientInfo_, oldPath, oldName, oldSuffix)) Throw(LOCATION_HERE, file_error::kNotFound);
  if (oldName.empty()) Throw(LOCATION_HERE, file_error::kNotSupported);
  if (!ResolveNameAndSuffix(*clientInfo_, newPath, newName, newSuffix)) Throw(LOCATION_HERE, file_error::kRename);
  // A target that resolves without a file name keeps the old one, so only the suffix changes. If
  // that leaves both parts as they were, the rename is refused before a request is sent.
  if (newName.empty()) newName = oldName;
  if (newName == oldName && newSuffix == oldSuffix) Throw(LOCATION_HERE, file_error::kRename);
  ThrowIfFailed(
      requestManager_->Execute(FesClient::MakeRenameFileRequest(oldName, oldSuffix, newName, newSuffix, 0)));
}

std::unique_ptr<ri_file> DirEssence::OpenForRead(const std::u16string& path, bool share) const {
  std::string name, suffix;
  if (!ResolveNameAndSuffix(*clientInfo_, path, name, suffix)) Throw(LOCATION_HERE, file_error::kNotFound);
  if (name.empty()) Throw(LOCATION_HERE, file_error::kOpen);
  // The settings are fetched at each open, so a file gets those of that moment. A caller that does
  // not share gets a lock by use: LOCK_SHARED for reading, LOCK_NORMAL for appending and
  // LOCK_EXCLUSIVE for creating.
  return OpenRemoteReadFile(requestManager_, lockStorage_, settingsGetter_(), name, suffix,
                            share ? LOCK_NONE : LOCK_SHARED);
}

std::unique_ptr<rio_file> DirEssence::OpenForReadAppend(const std::u16string& path, bool share) const {
  std::string name, suffix;
  if (!ResolveNameAndSuffix(*clientInfo_, path, name, suffix)) Throw(LOCATION_HERE, file_error::kNotFound);
  if (name.empty()) Throw(LOCATION_HERE, file_error::kOpen);
  return OpenRemoteAppendFile(requestManager_, lockStorage_, settingsGetter_(), name, suffix, false,
                              share ? LOCK_NONE : LOCK_NORMAL);
}

std::unique_ptr<rio_file> DirEssence::CreateForReadAppend(const std::u16string& path, bool share) const {
  std::string name, suffix;
  if (!ResolveNameAndSuffix(*clientInfo_, path, name, suffix)) Throw(LOCATION_HERE, file_error::kCreate);
  if (name.empty()) Throw(LOCATION_HERE, file_error::kNotSupported);
  return OpenRemoteAppendFile(requestManager_, lockStorage_, settingsGetter_(), name, suffix, true,
                              share ? LOCK_NONE : LOCK_EXCLUSIVE);
}

rio_dir* MakePosixDir(std::shared_ptr<RequestManager> requestManager, std::shared_ptr<LockStorage> lockStorage,
                      std::shared_ptr<const ClientInfo> clientInfo, SettingsGetter settingsGetter,
                      const std::u16string& path) {
  return new PosixDir(std::make_shared<DirEssence>(std::move(requestManager), std::move(lockStorage),
                                                   std::move(clientInfo), std::move(settingsGetter), path));
}

std::u16string RemoteFullPath(i_dir::iterator* it) {
  // The cast gives null for a null pointer as well as for an iterator of another class. Both
  // become an empty path, which OpenRead, OpenReadAppend and OpenDirPath refuse with
  // kInvalidUsage.
  auto* remote = dynamic_cast<Iterator*>(it);
  return remote ? remote->GetFullPath() : std::u16string();
}

std::u16string RemoteFullPath(const file_identifier* id) {
  auto* remote = dynamic_cast<const Identifier*>(id);
  return remote ? remote->GetFullPath() : std::u16string();
}

}  // namespace Cairn::File
