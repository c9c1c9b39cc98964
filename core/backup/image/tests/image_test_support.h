// Sources, sinks and tool runners shared by the image builder tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/backup/image/cdimage.h"
#include "core/file/memory_file.h"
#include "testing/support/temp_folder.h"

namespace image_test {

// 2026-03-04 05:06:07.890 UTC, one hour east of UTC.
inline backupmedia::FixedImageSources* NewFixedSources(uint64_t seed = 7) {
  // The second argument is the zone offset in milliseconds, negative east of UTC. The object comes
  // from a bare new, so the receiver has to take ownership.
  return new backupmedia::FixedImageSources(1772600767890LL, -3600000LL, seed);
}

// A source of any size whose byte at offset i is (i * 7 + salt) mod 251.
class PatternSource : public si_file {
 public:
  explicit PatternSource(uint64_t size, uint8_t salt = 0) : size_(size), salt_(salt) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    // position_ moves by n alone and so stays at or below size_; the subtraction cannot wrap. At
    // the end n is 0, which reads as zero bytes without an error.
    const uint64_t n = std::min(length, size_ - position_);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < n; ++i) out[i] = Byte(position_ + i);
    position_ += n;
    count = n;
  }
  void Rewind() override { position_ = 0; }
  uint64_t Size() override { return size_; }
  // The pattern repeats after 251 bytes, which does not divide a 2048-byte sector, so neighbouring
  // sectors differ: with salt 0, Byte(0) is 0 and Byte(2048) is 14336 % 251 = 29.
  uint8_t Byte(uint64_t offset) const { return static_cast<uint8_t>((offset * 7 + salt_) % 251); }

 private:
  uint64_t size_;
  uint8_t salt_;
  uint64_t position_ = 0;
};

// A source of any size that reads zeros cheaply.
class ZeroSource : public si_file {
 public:
  explicit ZeroSource(uint64_t size) : size_(size) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = std::min(length, size_ - position_);
    std::memset(buffer, 0, count);
    position_ += count;
  }
  void Rewind() override { position_ = 0; }
  uint64_t Size() override { return size_; }

 private:
  uint64_t size_;
  uint64_t position_ = 0;
};

// A source holding the given bytes.
inline std::unique_ptr<si_file> BytesSource(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
  if (!bytes.empty()) file->Write(bytes.data(), bytes.size());
  file->Seek(0);
  return std::unique_ptr<si_file>(std::move(file));
}

// An output that keeps the bytes below keep_limit and counts the rest; it
// fails once fail_after bytes were taken (never by default).
class Sink : public o_file {
 public:
  explicit Sink(uint64_t keep_limit = ~0ull, uint64_t fail_after = ~0ull)
      : keep_limit_(keep_limit), fail_after_(fail_after) {}
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    // A write that would cross the limit is refused whole: with fail_after 100 and 90 bytes taken,
    // 10 more pass, but 20 store an error and leave count at 0.
    if (total_ + length > fail_after_) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
      return;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    if (total_ < keep_limit_) {
      // With keep_limit 100 and 90 bytes taken, a 20-byte write keeps 10 bytes yet reports 20, so
      // a large image can be counted without holding it in memory.
      const uint64_t keep = std::min(length, keep_limit_ - total_);
      bytes.insert(bytes.end(), in, in + keep);
    }
    total_ += length;
    count = length;
  }
  void Flush() override { ++flushes; }
  uint64_t Total() const { return total_; }
  // at() throws when the sector starts past the kept bytes, but checks that first byte alone. A
  // later Write may move the vector's storage and invalidate the pointer.
  const uint8_t* Sector(uint64_t n) const { return &bytes.at(n * 2048); }

  std::vector<uint8_t> bytes;
  int flushes = 0;

 private:
  uint64_t keep_limit_;
  uint64_t fail_after_;
  uint64_t total_ = 0;
};

// A random-access view of bytes (for the loaders).
inline std::unique_ptr<Common::MemoryFile> Medium(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
  if (!bytes.empty()) file->Write(bytes.data(), bytes.size());
  file->Seek(0);
  return file;
}

// The top byte is cast before the shift because, as an int, a value of 0x80 or more would reach
// the sign bit. Bytes 78 56 34 12 give 0x12345678.
inline uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint32_t Le16(const uint8_t* p) { return p[0] | p[1] << 8; }
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Runs a shell command; its exit status and standard output.
inline int Run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The pipe is drained before this wait, so a child with much output does not hang on a full
  // pipe. A child ended by a signal gives -1.
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveTool(const std::string& name) { return Run("command -v " + name + " >/dev/null") == 0; }

// GTEST_SKIP returns from the enclosing function, so use this in the test body itself; in a helper
// it would leave just the helper. name must be a string literal, since it is joined to the
// message.
#define REQUIRE_TOOL(name)                                        \
  do {                                                            \
    if (!::image_test::HaveTool(name)) GTEST_SKIP() << name " is not installed"; \
  } while (0)

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses the formula of PatternSource::Byte, so for equal salt the string matches that source's
// first size bytes.
inline std::string Pattern(size_t size, uint8_t salt) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + salt) % 251);
  return s;
}

// Writes one first session of builder into a memory sink.
inline std::unique_ptr<Sink> Burn(backupmedia::CDImageBuilderISO& builder, uint32_t start = 0,
                                  uint32_t end = 0x100000) {
  auto sink = std::make_unique<Sink>();
  builder.BurnEx(sink.get(), start, end);
  return sink;
}

}  // namespace image_test
