// A file over a string, and a whole file read as text: for the tests and
// benchmarks that hand texts to the file layer or read what was written.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/include/file/file.h"

namespace test_support {

// A file whose contents live in a string.
class TextFile : public rio_file {
 public:
  explicit TextFile(std::string text = std::string()) : text_(std::move(text)) {}
  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = position_ < text_.size() ? std::min<uint64_t>(length, text_.size() - position_) : 0;
    if (count) std::memcpy(buffer, text_.data() + position_, count);
    position_ += count;
  }
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    if (text_.size() < position_ + length) text_.resize(position_ + length);
    std::memcpy(text_.data() + position_, buffer, length);
    position_ += length;
    count = length;
  }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t delta) override { return position_ += delta; }
  uint64_t SeekEnd(int64_t delta) override { return position_ = text_.size() + delta; }
  void Truncate(uint64_t size) override { text_.resize(size); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  uint64_t position_ = 0;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
