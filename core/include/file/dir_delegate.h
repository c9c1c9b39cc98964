// A folder that forwards every call to an inner folder and takes the inner
// folder's error as its own outcome: a view that changes a few calls (what
// it creates, what it opens) overrides those and inherits the rest. Calls
// that reach past the folder's files (requests, notification, special
// folders) are not forwarded and keep the interface's defaults, so a view
// cannot be bypassed through them. Not thread-safe, like the inner folder.
#pragma once

#include <memory>
#include <utility>

#include "core/include/file/dir.h"

class rio_dir_delegate : public rio_dir {
 public:
  // inner: the folder forwarded to, shared with whoever else holds it.
  explicit rio_dir_delegate(std::shared_ptr<rio_dir> inner) : inner_(std::move(inner)) {}

  using rio_dir::OpenO;

  rio_dir* OpenDir(const file_identifier* id) override { return Wrap(Take(inner_->OpenDir(id))); }
  rio_dir* OpenDir(iterator* it) override { return Wrap(Take(inner_->OpenDir(it))); }
  rio_dir* OpenDir(const char16_t* name) override { return Wrap(Take(inner_->OpenDir(name))); }
  rio_dir* OpenDirOfFile(const char16_t*& path) override { return Wrap(Take(inner_->OpenDirOfFile(path))); }

  ri_file* OpenI(const file_identifier* id, bool share) override { return Take(inner_->OpenI(id, share)); }
  ri_file* OpenI(iterator* it, bool share) override { return Take(inner_->OpenI(it, share)); }
  ri_file* OpenI(const char16_t* name, bool share) override { return Take(inner_->OpenI(name, share)); }
  ri_file* OpenINoFollow(const char16_t* name, bool share) override {
    return Take(inner_->OpenINoFollow(name, share));
  }
  ro_file* OpenO(const char16_t* name, bool share) override { return Take(inner_->OpenO(name, share)); }
  ro_file* OpenO(const file_identifier* id, bool share) override { return Take(inner_->OpenO(id, share)); }
  ro_file* OpenO(iterator* it, bool share) override { return Take(inner_->OpenO(it, share)); }
  rio_file* OpenIO(const file_identifier* id, bool share) override { return Take(inner_->OpenIO(id, share)); }
  rio_file* OpenIO(iterator* it, bool share) override { return Take(inner_->OpenIO(it, share)); }
  rio_file* OpenIO(const char16_t* name, bool share) override { return Take(inner_->OpenIO(name, share)); }
  rio_file* CreateIO(const char16_t* name, bool share, const Common::SecurityPreset* security) override {
    return Take(inner_->CreateIO(name, share, security));
  }
  ro_file* CreateNewO(const char16_t* name, bool share, const Common::SecurityPreset* security) override {
    return Take(inner_->CreateNewO(name, share, security));
  }
  iterator* GetIterator(const file_identifier* id) override { return Take(inner_->GetIterator(id)); }
  iterator* GetIterator(const char16_t* name) override { return Take(inner_->GetIterator(name)); }
  iterator* GetIterator() override { return Take(inner_->GetIterator()); }
  iterator* GetSelfIterator() override { return Take(inner_->GetSelfIterator()); }

  const char16_t* GetPath() override { return Take(inner_->GetPath()); }
  uint32_t GetType() override { return Take(inner_->GetType()); }
  int CompareDir(i_dir* other) override { return Take(inner_->CompareDir(other)); }
  int CompareIDs(const file_identifier* a, const file_identifier* b) override {
    return Take(inner_->CompareIDs(a, b));
  }
  void GetDriveSize(uint64_t* total, uint64_t* free_bytes, uint64_t* available) override {
    inner_->GetDriveSize(total, free_bytes, available);
    ReplaceError(inner_->TakeError());
  }
  bool IsSeparator(char16_t c) override { return inner_->IsSeparator(c); }
  char16_t GetSeparator() override { return inner_->GetSeparator(); }

  void Remove(const char16_t* name) override {
    inner_->Remove(name);
    ReplaceError(inner_->TakeError());
  }
  void Rename(const char16_t* from, const char16_t* to) override {
    inner_->Rename(from, to);
    ReplaceError(inner_->TakeError());
  }
  void CreateDir(const char16_t* name, const Common::SecurityPreset* security) override {
    inner_->CreateDir(name, security);
    ReplaceError(inner_->TakeError());
  }
  void RemoveDir(const char16_t* name) override {
    inner_->RemoveDir(name);
    ReplaceError(inner_->TakeError());
  }

 protected:
  // The inner folder's answer, its error taken as this folder's outcome.
  template <class T>
  T Take(T result) {
    ReplaceError(inner_->TakeError());
    return result;
  }
  // A folder this one opened (owned by the caller, may be null): the inner
  // folder's own unless a view wraps it in a view of its kind.
  virtual rio_dir* Wrap(rio_dir* opened) { return opened; }

 private:
  std::shared_ptr<rio_dir> inner_;
};
