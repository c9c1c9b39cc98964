/*
 * Keeps a flat folder of named files in memory and serves it through the directory and file
 * interfaces. Views and iterators share one table of names, while a file handle shares just the
 * entry it was opened on, so it outlives the entry's removal and even the folder. The table's
 * mutex guards the map and each entry's mutex guards that file's contents and lock flags; the two
 * are not held together, which rules out a deadlock between them. Errors stay with the handle,
 * view or iterator that met them.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/memory_dir.h"

#include <map>
#include <string_view>
#include <type_traits>
#include <mutex>
#include <string>

#include "core/file/memory_file.h"

namespace Backup::Online {

namespace {

// One named file: its contents, position and lock flags, shared by every
// handle on the name. The mutex keeps the memory file and the flags whole
// while clients on several threads use the table.
struct FileWithLocks {
  std::mutex lock;
  std::unique_ptr<Common::MemoryFile> file{Common::NewMemoryFile()};
  // Reads and writes do not consult these two flags; they matter just to later lock requests.
  bool exclusive = false;
  bool shared = false;
};

struct FileTable {
  std::mutex lock;
  std::map<std::u16string, std::shared_ptr<FileWithLocks>> files;

  // Returns a shared pointer, not a reference into the map, so the entry stays alive after the
  // table's mutex is released even if another thread removes the name.
  std::shared_ptr<FileWithLocks> Find(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = files.find(name);
    return it == files.end() ? nullptr : it->second;
  }
};

// What the folder answers for an open name. Each handle keeps its own sticky
// error: a refused lock fails the handle that asked, never the shared file
// that the journal's owner goes on writing through its own handle.
class FileHandle : public rio_file {
 public:
  // The position is not rewound on opening: a new handle starts where the last user of the name
  // left it. Seek and a following Read are two separate holds of the mutex, so threads sharing a
  // name must order such pairs themselves.
  explicit FileHandle(std::shared_ptr<FileWithLocks> file) : file_(std::move(file)) {}

  using i_file::Read;
  using o_file::Write;

  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    // Set before the call, because Call returns without running the operation when the handle
    // already has an error.
    count = 0;
    Call<void>([&](Common::MemoryFile& f) { f.Read(buffer, length, count); });
  }
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    Call<void>([&](Common::MemoryFile& f) { f.Write(buffer, length, count); });
  }
  void Flush() override {
    Call<void>([](Common::MemoryFile& f) { f.Flush(); });
  }
  void Truncate(uint64_t size) override {
    Call<void>([&](Common::MemoryFile& f) { f.Truncate(size); });
  }
  void IOCTL(ioctl_request& request) override {
    Call<void>([&](Common::MemoryFile& f) { f.IOCTL(request); });
  }
  void Rewind() override {
    Call<void>([](Common::MemoryFile& f) { f.Rewind(); });
  }
  uint64_t Size() override {
    return Call<uint64_t>([](Common::MemoryFile& f) { return f.Size(); });
  }
  uint64_t Seek(uint64_t position) override {
    return Call<uint64_t>([&](Common::MemoryFile& f) { return f.Seek(position); });
  }
  uint64_t SeekRel(int64_t delta) override {
    return Call<uint64_t>([&](Common::MemoryFile& f) { return f.SeekRel(delta); });
  }
  uint64_t SeekEnd(int64_t delta) override {
    return Call<uint64_t>([&](Common::MemoryFile& f) { return f.SeekEnd(delta); });
  }

  // One lock state per file: neither counted nor owned, offsets ignored and
  // a refusal never waits.
  void LockExclusive(uint64_t, uint64_t, bool) override {
    if (HasError()) return;
    std::lock_guard<std::mutex> guard(file_->lock);
    // Any lock in force refuses an exclusive one, even a shared lock taken through this same
    // handle: LockShared then LockExclusive fails until Unlock is called.
    if (file_->exclusive || file_->shared) return Refuse();
    file_->exclusive = true;
  }
  void LockShared(uint64_t, uint64_t, bool) override {
    if (HasError()) return;
    std::lock_guard<std::mutex> guard(file_->lock);
    // A second shared lock is granted and changes nothing, as the flag is already set.
    if (file_->exclusive) return Refuse();
    file_->shared = true;
  }
  void Unlock(uint64_t, uint64_t) override {
    if (HasError()) return;
    std::lock_guard<std::mutex> guard(file_->lock);
    // Clears both flags whichever handle set them, so one Unlock ends two shared locks.
    file_->exclusive = false;
    file_->shared = false;
  }

 private:
  void Refuse() { StoreError(file_error::Make(LOCATION_HERE, file_error::kLock)); }

  // Runs one operation on the shared memory file under its mutex. A handle that already has an
  // error does nothing and returns a default value, which is 0 for sizes and positions.
  template <class Result, class Operation>
  Result Call(Operation&& operation) {
    if (HasError()) return Result();
    std::lock_guard<std::mutex> guard(file_->lock);
    if (!file_->file) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
      return Result();
    }
    // A void result cannot be held in a variable while the error is collected, hence the two
    // branches.
    if constexpr (std::is_void_v<Result>) {
      operation(*file_->file);
      // Taken while the mutex is still held, so the error reaches the handle whose call caused it
      // and is not left in the shared file for another handle to find.
      StoreError(file_->file->TakeError());
    } else {
      Result result = operation(*file_->file);
      StoreError(file_->file->TakeError());
      return result;
    }
  }

  std::shared_ptr<FileWithLocks> file_;
};

// Walks the table by name, so an entry added or removed meanwhile never
// leaves it standing on freed memory.
class MemoryDirIterator : public i_dir::iterator {
 public:
  // An empty table puts the iterator at its end at once; otherwise it already stands on the first
  // name before any Next.
  explicit MemoryDirIterator(std::shared_ptr<FileTable> table) : table_(std::move(table)) {
    std::lock_guard<std::mutex> guard(table_->lock);
    if (table_->files.empty()) {
      End();
      return;
    }
    name_ = table_->files.begin()->first;
  }

  void Next() override {
    if (HasError()) return;
    std::lock_guard<std::mutex> guard(table_->lock);
    // upper_bound needs no entry under name_ itself: standing on "b" in a, b, c, the walk goes on
    // to "c" even if "b" was removed. A name added before the current one is not visited.
    auto it = table_->files.upper_bound(name_);
    if (it == table_->files.end()) return End();
    name_ = it->first;
  }
  file_identifier* GetIdentifier() override {
    if (!HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  const char16_t* GetName() override { return HasError() ? nullptr : name_.c_str(); }
  // An entry removed since the iterator reached it has size 0 and sets no error, so the walk can
  // continue.
  uint64_t GetSize() override {
    if (HasError()) return 0;
    std::shared_ptr<FileWithLocks> file = table_->Find(name_);
    if (!file) return 0;
    std::lock_guard<std::mutex> guard(file->lock);
    if (!file->file) return 0;
    const uint64_t size = file->file->Size();
    // Discarded so that a failed size query here does not surface later in some handle's call.
    file->file->TakeError();
    return size;
  }
  uint32_t GetType() override { return entry_type::kFile; }

 private:
  // The end is an error like any other: once it is stored, Next does nothing and GetName returns
  // null.
  void End() { StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile)); }

  std::shared_ptr<FileTable> table_;
  std::u16string name_;
};

// One view of a table. A view stores an error only when it refuses an
// operation; its successes leave the stored error as it was.
class MemoryDir : public rio_dir {
 public:
  explicit MemoryDir(std::shared_ptr<FileTable> table) : table_(std::move(table)) {}

  using rio_dir::OpenO;

  ri_file* OpenI(const file_identifier*, bool) override { return Refuse<ri_file>(); }
  ri_file* OpenI(iterator* it, bool share) override { return OpenIO(it, share); }
  ri_file* OpenI(const char16_t* name, bool share) override { return OpenIO(name, share); }
  rio_dir* OpenDir(const file_identifier*) override { return Refuse<rio_dir>(); }
  rio_dir* OpenDir(iterator*) override { return Refuse<rio_dir>(); }
  // The table has no subfolders, so "." is the one name accepted. It gives a new view of the same
  // table with an error state of its own.
  rio_dir* OpenDir(const char16_t* name) override {
    if (!name || std::u16string_view(name) != u".") return Refuse<rio_dir>();
    return new MemoryDir(table_);
  }
  rio_dir* OpenDirOfFile(const char16_t*&) override { return Refuse<rio_dir>(); }
  iterator* GetIterator(const file_identifier*) override { return Refuse<iterator>(); }
  iterator* GetIterator(const char16_t*) override { return Refuse<iterator>(); }
  iterator* GetIterator() override { return new MemoryDirIterator(table_); }
  iterator* GetSelfIterator() override { return Refuse<iterator>(); }
  // The result means nothing by itself; the stored error tells the caller that the comparison is
  // not supported.
  int CompareDir(i_dir*) override {
    Refuse<void>();
    return 2;
  }
  int CompareIDs(const file_identifier*, const file_identifier*) override {
    Refuse<void>();
    return 0;
  }

  ro_file* OpenO(const char16_t* name, bool share) override { return OpenIO(name, share); }
  ro_file* OpenO(const file_identifier*, bool) override { return Refuse<ro_file>(); }
  ro_file* OpenO(iterator* it, bool share) override { return OpenIO(it, share); }
  rio_file* OpenIO(const file_identifier*, bool) override { return Refuse<rio_file>(); }
  // A null iterator, or one that yields no name, is reported as a missing file. The name is looked
  // up afresh, so an entry removed after the iterator reached it is missing too.
  rio_file* OpenIO(iterator* it, bool share) override {
    const char16_t* name = it ? it->Name() : nullptr;
    if (!name) return Missing();
    return OpenIO(name, share);
  }
  // The share flag means nothing here: locks are the files' own.
  rio_file* OpenIO(const char16_t* name, bool) override {
    std::shared_ptr<FileWithLocks> file = name ? table_->Find(name) : nullptr;
    if (!file) return Missing();
    return new FileHandle(std::move(file));
  }
  rio_file* CreateIO(const char16_t* name, bool, const Common::SecurityPreset*) override {
    if (!name) return Missing();
    // Made before the table's mutex is taken, to keep the hold short.
    auto file = std::make_shared<FileWithLocks>();
    {
      std::lock_guard<std::mutex> guard(table_->lock);
      // Replaces an entry of the same name with an empty, unlocked file. Handles opened earlier
      // keep the old contents and no longer share anything with the new ones.
      table_->files[name] = file;
    }
    return new FileHandle(std::move(file));
  }
  void Remove(const char16_t* name) override {
    if (!name) return;
    std::lock_guard<std::mutex> guard(table_->lock);
    // Removing an absent name is no error. Open handles keep working on the file, which is freed
    // with the last of them.
    table_->files.erase(name);
  }
  void Rename(const char16_t* from, const char16_t* to) override {
    if (!from || !to) return;
    std::lock_guard<std::mutex> guard(table_->lock);
    auto it = table_->files.find(from);
    if (it == table_->files.end()) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotFound));
      return;
    }
    // The pointer is copied out before erase makes the iterator invalid. An existing entry under
    // the new name is replaced, and renaming a file to its own name leaves it in place.
    std::shared_ptr<FileWithLocks> file = it->second;
    table_->files.erase(it);
    table_->files[to] = std::move(file);
  }
  void CreateDir(const char16_t*, const Common::SecurityPreset*) override { Refuse<void>(); }
  void RemoveDir(const char16_t*) override { Refuse<void>(); }

 private:
  template <class Result>
  Result* Refuse() {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  // A name the table does not hold: refused like a missing file elsewhere.
  rio_file* Missing() {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotFound));
    return nullptr;
  }

  std::shared_ptr<FileTable> table_;
};

}  // namespace

// Each call makes a separate table; views of the same one come from OpenDir(".").
std::unique_ptr<rio_dir> NewMemoryDir() { return std::make_unique<MemoryDir>(std::make_shared<FileTable>()); }

}  // namespace Backup::Online
