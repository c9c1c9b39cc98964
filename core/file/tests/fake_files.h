// Scripted file objects for the tests of the object model and the delegates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/include/file/file.h"

namespace file_test {

// A rio_file that implements only the pure operations (the rest keep the
// interface defaults), follows the sticky rule, logs every call that reaches
// it and stores a scripted error when told to.
class ScriptedFile : public rio_file {
 public:
  ScriptedFile() = default;
  explicit ScriptedFile(bool* destroyed) : destroyed_(destroyed) {}
  ~ScriptedFile() override {
    if (destroyed_) *destroyed_ = true;
  }

  using i_file::Read;
  using o_file::Write;

  std::vector<std::string> calls;
  std::map<std::string, int32_t> fail;  // operation -> code stored when it runs
  uint64_t read_limit = UINT64_MAX;     // most bytes one Read delivers
  uint64_t write_limit = UINT64_MAX;    // most bytes one Write takes
  uint64_t position = 0;
  uint64_t size = 0;

  // Puts an error into the object as if an earlier call had failed.
  void Inject(int32_t code) { StoreError(file_error::Make(LOCATION_HERE, code)); }

  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    Log("Read " + std::to_string(length));
    count = std::min({length, read_limit, size > position ? size - position : 0});
    std::fill_n(static_cast<char*>(buffer), count, 'r');
    position += count;
    MaybeFail("Read");
  }
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    (void)buffer;
    count = 0;
    if (HasError()) return;
    Log("Write " + std::to_string(length));
    count = std::min(length, write_limit);
    position += count;
    size = std::max(size, position);
    MaybeFail("Write");
  }
  void Truncate(uint64_t new_size) override {
    if (HasError()) return;
    Log("Truncate " + std::to_string(new_size));
    size = new_size;
    MaybeFail("Truncate");
  }
  uint64_t Seek(uint64_t to) override {
    if (HasError()) return 0;
    Log("Seek " + std::to_string(to));
    position = to;
    MaybeFail("Seek");
    return position;
  }
  uint64_t SeekRel(int64_t delta) override {
    if (HasError()) return 0;
    Log("SeekRel " + std::to_string(delta));
    position += static_cast<uint64_t>(delta);
    MaybeFail("SeekRel");
    return position;
  }
  uint64_t SeekEnd(int64_t delta) override {
    if (HasError()) return 0;
    Log("SeekEnd " + std::to_string(delta));
    position = size + static_cast<uint64_t>(delta);
    MaybeFail("SeekEnd");
    return position;
  }

 protected:
  void Log(const std::string& call) { calls.push_back(call); }
  void MaybeFail(const std::string& operation) {
    auto it = fail.find(operation);
    if (it != fail.end()) StoreError(file_error::Make(LOCATION_HERE, it->second));
  }

 private:
  bool* destroyed_ = nullptr;
};

// A ScriptedFile that also answers the optional operations itself, so a test
// sees every call forwarded to it.
class FullFile : public ScriptedFile {
 public:
  using ScriptedFile::ScriptedFile;

  uint32_t last_request = 0;

  void IOCTL(ioctl_request& request) override {
    if (HasError()) return;
    Log("IOCTL");
    last_request = request.code;
    if (request.code != IoctlCode("TEST")) {
      file_object::IOCTL(request);
      return;
    }
    MaybeFail("IOCTL");
  }
  void Flush() override {
    if (HasError()) return;
    Log("Flush");
    MaybeFail("Flush");
  }
  void Rewind() override {
    if (HasError()) return;
    Log("Rewind");
    position = 0;
    MaybeFail("Rewind");
  }
  uint64_t Size() override {
    if (HasError()) return 0;
    Log("Size");
    MaybeFail("Size");
    return size;
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    if (HasError()) return;
    Log("Unlock " + std::to_string(offset) + " " + std::to_string(length));
    MaybeFail("Unlock");
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    if (HasError()) return;
    Log("LockShared " + std::to_string(offset) + " " + std::to_string(length) + (wait ? " wait" : ""));
    MaybeFail("LockShared");
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    if (HasError()) return;
    Log("LockExclusive " + std::to_string(offset) + " " + std::to_string(length) + (wait ? " wait" : ""));
    MaybeFail("LockExclusive");
  }
};

inline std::u16string TextOf(const Common::Error& error) { return error.Message(); }

}  // namespace file_test
