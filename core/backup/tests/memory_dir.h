// An in-memory folder tree for the tests of the volume layer: folders hold
// named byte vectors; every open hands out a fresh memory file over a copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/filespace.h"
#include "core/file/memory_file.h"
#include "core/include/file/dir.h"

namespace backup_test {

using Bytes = std::vector<uint8_t>;

// What the tree's folders share: a log of what was asked of them.
struct TreeLog {
  std::vector<std::u16string> opened;  // every OpenI name, as given
  struct Credentials {
    std::u16string user, password, path;
    bool user_null = true, password_null = true;
  };
  std::vector<Credentials> credentials;  // every SPWD request
  // Makes the file an open hands out; null means a memory file.
  std::function<ri_file*(const std::u16string& name, const Bytes& bytes)> make_file;
};

// One folder of the tree. Nodes are held by shared pointers, so several MemoryDir objects can look
// at the same folder and a file put in through one is seen by the others. The log is a single
// object for the whole tree.
struct MemoryNode {
  struct Entry {
    Bytes bytes;
    int64_t last_write = 0;
  };
  // An ordered map, so listing a folder gives its files sorted by name, whatever order they were
  // put in.
  std::map<std::u16string, Entry> files;
  std::map<std::u16string, std::shared_ptr<MemoryNode>> folders;
  uint32_t type = entry_type::kOther;
  std::u16string path;
  std::shared_ptr<TreeLog> log;

  // Starts a new tree with its own log. The type can imitate a device, which lets tests drive code
  // that chooses by the kind of location.
  static std::shared_ptr<MemoryNode> Root(uint32_t type = entry_type::kOther) {
    auto node = std::make_shared<MemoryNode>();
    node->type = type;
    node->path = u"M:\\";
    node->log = std::make_shared<TreeLog>();
    return node;
  }
  MemoryNode& Folder(const std::u16string& name) {
    auto& child = folders[name];
    if (!child) {
      child = std::make_shared<MemoryNode>();
      child->type = type;
      child->path = path + name + u"\\";
      child->log = log;
    }
    return *child;
  }
  // Replaces a file of the same name. Files that are already open keep their old content, since
  // each one holds a copy.
  void Put(const std::u16string& name, Bytes bytes, int64_t last_write = 0) {
    files[name] = Entry{std::move(bytes), last_write};
  }
};

// The caller owns the returned file. Empty content skips the write, because data() of an empty
// vector may be null. The seek is needed because writing leaves the position at the end, where a
// reader would find nothing.
inline ri_file* MemoryFileOver(const Bytes& bytes) {
  Common::MemoryFile* file = Common::NewMemoryFile();
  if (!bytes.empty()) file->Write(bytes.data(), bytes.size());
  file->Seek(0);
  return file;
}

// Walks a fixed list of files. The stored end-of-file error is the end marker: once it is set the
// getters give null or 0 and Next stays where it is.
class MemoryIterator : public i_dir::iterator {
 public:
  struct Item {
    std::u16string name;
    uint64_t size;
    int64_t last_write;
  };
  // An empty list begins in the end state, so the getters do not index into an empty vector.
  explicit MemoryIterator(std::vector<Item> items) : items_(std::move(items)) {
    if (items_.empty()) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
  }
  void Next() override {
    if (HasError()) return;
    // With two items, the first Next moves to index 1 and the second reaches 2 and stores the end
    // error. The test above then keeps the index from growing further.
    if (++index_ >= items_.size()) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  // The pointer refers to the iterator's own copy of the name and is good only while the iterator
  // lives.
  const char16_t* GetName() override { return HasError() ? nullptr : items_[index_].name.c_str(); }
  uint64_t GetSize() override { return HasError() ? 0 : items_[index_].size; }
  uint32_t GetType() override { return entry_type::kFile; }
  int64_t GetLastWriteTime() override { return HasError() ? 0 : items_[index_].last_write; }

 private:
  std::vector<Item> items_;
  size_t index_ = 0;
};

// A handle on one node of the tree. Opened files, folders and iterators are returned as raw
// pointers that the caller owns; failures return null and leave the reason in the folder's error.
class MemoryDir : public rio_dir {
 public:
  explicit MemoryDir(std::shared_ptr<MemoryNode> node) : node_(std::move(node)) {}

  MemoryNode& Node() { return *node_; }

  // Reading side.
  ri_file* OpenI(const file_identifier*, bool) override { return Fail<ri_file>(file_error::kNotSupported); }
  // An iterator at its end has a null name, so it is answered like a null iterator, with an
  // invalid usage error.
  ri_file* OpenI(iterator* it, bool share) override { return OpenI(it ? it->GetName() : nullptr, share); }
  ri_file* OpenI(const char16_t* name, bool) override {
    ClearError();
    if (!name) return Fail<ri_file>(file_error::kInvalidUsage);
    // Logged before the lookup, so a test also sees the names that were asked for and not found.
    node_->log->opened.emplace_back(name);
    auto it = node_->files.find(name);
    if (it == node_->files.end()) return Fail<ri_file>(file_error::kNotFound);
    if (node_->log->make_file) return node_->log->make_file(name, it->second.bytes);
    return MemoryFileOver(it->second.bytes);
  }
  rio_dir* OpenDir(const file_identifier*) override { return Fail<rio_dir>(file_error::kNotSupported); }
  rio_dir* OpenDir(iterator* it) override { return OpenDir(it ? it->GetName() : nullptr); }
  rio_dir* OpenDir(const char16_t* name) override {
    ClearError();
    if (!name) return Fail<rio_dir>(file_error::kInvalidUsage);
    const std::u16string text(name);
    // An empty name or a dot opens a second handle on this same node, which CompareDir then
    // reports as equal.
    if (text.empty() || text == u".") return new MemoryDir(node_);
    auto it = node_->folders.find(text);
    if (it == node_->folders.end()) return Fail<rio_dir>(file_error::kNotFound);
    return new MemoryDir(it->second);
  }
  // Walks the folder part of the path and leaves the caller's pointer at the file name. For
  // a\b\arc.bxa it enters a, then b, and path ends up at arc.bxa. A path without separators opens
  // this folder itself.
  rio_dir* OpenDirOfFile(const char16_t*& path) override {
    ClearError();
    std::shared_ptr<MemoryNode> node = node_;
    const char16_t* component = path;
    for (const char16_t* p = path; *p; ++p) {
      if (!IsSeparator(*p)) continue;
      const std::u16string name(component, p);
      component = p + 1;
      // Leading or doubled separators produce empty parts, which are skipped like a dot. Two dots
      // get no special meaning and are looked up as a folder name.
      if (name.empty() || name == u".") continue;
      auto it = node->folders.find(name);
      if (it == node->folders.end()) return Fail<rio_dir>(file_error::kNotFound);
      node = it->second;
    }
    // Moved only after every folder was found, so after a failure the caller still holds the full
    // path for its error report.
    path = component;
    return new MemoryDir(node);
  }
  iterator* GetIterator(const file_identifier*) override { return Fail<iterator>(file_error::kNotSupported); }
  // Gives a list of one item. The search covers files alone, so the name of a subfolder is
  // reported as not found.
  iterator* GetIterator(const char16_t* name) override {
    ClearError();
    auto it = name ? node_->files.find(name) : node_->files.end();
    if (it == node_->files.end()) return Fail<iterator>(file_error::kNotFound);
    return new MemoryIterator({{it->first, it->second.bytes.size(), it->second.last_write}});
  }
  iterator* GetIterator() override {
    ClearError();
    // Names, sizes and times are copied, so files added or removed later do not disturb a running
    // iteration.
    std::vector<MemoryIterator::Item> items;
    for (const auto& [name, entry] : node_->files) items.push_back({name, entry.bytes.size(), entry.last_write});
    return new MemoryIterator(std::move(items));
  }
  iterator* GetSelfIterator() override { return Fail<iterator>(file_error::kNotSupported); }
  const char16_t* GetPath() override { return node_->path.c_str(); }
  int CompareDir(i_dir* other) override {
    ClearError();
    auto* dir = dynamic_cast<MemoryDir*>(other);
    // 0 means both handles share one node and 2 means anything else. A null or foreign folder
    // fails the cast and also gives 2; equal content in two nodes does not count as equal.
    return dir && dir->node_ == node_ ? 0 : 2;
  }
  int CompareIDs(const file_identifier*, const file_identifier*) override {
    // The 0 returned next looks like a match, so the stored error is what tells the caller that no
    // comparison took place.
    Fail<void>(file_error::kNotSupported);
    return 0;
  }
  uint32_t GetType() override { return node_->type; }

  void IOCTL(ioctl_request& request) override {
    if (request.code != backupmedia::kSetPasswordCode) {
      rio_dir::IOCTL(request);
      return;
    }
    // The cast relies on the code tested above: whoever sends this code has to pass a
    // CredentialsRecord.
    const auto& record = static_cast<const backupmedia::CredentialsRecord&>(request);
    TreeLog::Credentials seen;
    // The flags are kept beside the strings because a null pointer and an empty text would both
    // end up as an empty string in the log.
    seen.user_null = record.user_name == nullptr;
    seen.password_null = record.password == nullptr;
    if (record.user_name) seen.user = record.user_name;
    if (record.password) seen.password = record.password;
    if (record.path) seen.path = record.path;
    node_->log->credentials.push_back(seen);
    ClearError();
  }

  // Writing side: not needed by the readers under test.
  using rio_dir::OpenO;
  ro_file* OpenO(const char16_t*, bool) override { return Fail<ro_file>(file_error::kNotSupported); }
  ro_file* OpenO(const file_identifier*, bool) override { return Fail<ro_file>(file_error::kNotSupported); }
  ro_file* OpenO(iterator*, bool) override { return Fail<ro_file>(file_error::kNotSupported); }
  rio_file* OpenIO(const file_identifier*, bool) override { return Fail<rio_file>(file_error::kNotSupported); }
  rio_file* OpenIO(iterator*, bool) override { return Fail<rio_file>(file_error::kNotSupported); }
  rio_file* OpenIO(const char16_t*, bool) override { return Fail<rio_file>(file_error::kNotSupported); }
  rio_file* CreateIO(const char16_t*, bool, const Common::SecurityPreset*) override {
    return Fail<rio_file>(file_error::kNotSupported);
  }
  void Remove(const char16_t* name) override {
    ClearError();
    // The null test comes first, so erase sees only real names. It returns the number of entries
    // removed, and 0 means there was no such file.
    if (!name || node_->files.erase(name) == 0) Fail<void>(file_error::kNotFound);
  }
  void Rename(const char16_t*, const char16_t*) override { Fail<void>(file_error::kNotSupported); }
  void CreateDir(const char16_t*, const Common::SecurityPreset*) override { Fail<void>(file_error::kNotSupported); }
  void RemoveDir(const char16_t*) override { Fail<void>(file_error::kNotSupported); }

 private:
  // Stores the error and returns a null pointer of whatever type the caller has to return. Methods
  // that return no pointer use it with void, just for the error.
  template <class T>
  T* Fail(int32_t code) {
    ReplaceError(file_error::Make(LOCATION_HERE, code));
    return nullptr;
  }

  // Shared ownership keeps the node usable after the tree's root or the handle it was opened from
  // has gone.
  std::shared_ptr<MemoryNode> node_;
};

}  // namespace backup_test
