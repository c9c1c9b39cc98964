// A zip archive read through any random-access file, shown as a flat,
// read-only folder of its members (stored or deflated). The archive may sit
// at the end of a larger file: its offsets count from the archive's start,
// which is found from the end.
#pragma once

#include <cstdint>
#include <memory>

#include "core/include/file/dir.h"

struct zip_file_state;

class zip_file_impl : public si_dir {
 public:
  // Reads the end record and the central directory of archive (owned). The
  // outcome is the object's error.
  explicit zip_file_impl(ri_file* archive);
  // Another folder object over the same archive.
  explicit zip_file_impl(std::shared_ptr<zip_file_state> state) : state_(std::move(state)) {}
  ~zip_file_impl() override;

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(iterator* it, bool share) override;
  // Letters a to z match in either case; '\' matches '/'.
  ri_file* OpenI(const char16_t* name, bool share) override;
  // As OpenI: a member stored as a link gives its stored bytes, never its
  // target's.
  ri_file* OpenINoFollow(const char16_t* name, bool share) override { return OpenI(name, share); }
  // Only "." opens (the archive is flat).
  si_dir* OpenDir(const file_identifier* id) override;
  si_dir* OpenDir(iterator* it) override;
  si_dir* OpenDir(const char16_t* name) override;
  // The archive itself; path stays whole.
  si_dir* OpenDirOfFile(const char16_t*& path) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator() override;
  iterator* GetSelfIterator() override;
  int CompareDir(i_dir* other) override { return other == this ? 0 : 2; }
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;

 private:
  // The absolute position of the end record, or false with the error stored.
  bool SearchCentralDir(uint64_t& position);

  std::shared_ptr<zip_file_state> state_;
};

// A folder over the archive, or null when it is not a readable zip (the
// archive file is destroyed then).
zip_file_impl* OpenZip(ri_file* archive);
