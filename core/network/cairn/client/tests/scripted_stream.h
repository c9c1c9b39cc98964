// An in-memory connection for the protocol tests: reads come from a script
// of bytes, writes are collected, and every time-out change is recorded.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/cairn/client/serialize.h"

namespace cairn_test {

// Reads move position_ forward through input_, which is never trimmed, so a test can compare what
// was consumed with what is left. Nothing blocks: a read that a real socket would wait for fails
// at once with the end-of-stream error.
class ScriptedStream : public Cairn::NetworkStream {
 public:
  ScriptedStream() = default;
  explicit ScriptedStream(std::vector<uint8_t> input) : input_(std::move(input)) {}

  void Cancel(const Common::Error& reason) override { cancelReason = reason; }
  void Shutdown() override { shutdown = true; }
  void SetTimeout(uint32_t milliseconds, const Common::Error& error) override {
    timeouts.emplace_back(milliseconds, error.Code());
  }
  void Read(void* buffer, size_t length) override {
    // Counted before any check, so reads that throw are included in the total.
    ++reads;
    // Tested ahead of shutdown, so a scripted failure wins even on a closed stream.
    if (failReads.Failed()) throw failReads;
    if (shutdown) throw Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorSocketClosed, "Socket already closed");
    // position_ never passes the end, so the unsigned difference cannot wrap. With 2 bytes left, a
    // read of 4 consumes both, leaves the buffer untouched and throws.
    if (input_.size() - position_ < length) {
      position_ = input_.size();
      throw Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorEndOfStream, "Unexpected end of stream");
    }
    std::memcpy(buffer, input_.data() + position_, length);
    position_ += length;
  }
  void Write(const void* buffer, size_t length) override {
    if (shutdown) throw Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorSocketClosed, "Socket already closed");
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    writes.emplace_back(bytes, bytes + length);
    output.insert(output.end(), bytes, bytes + length);
  }

  // Appends behind the unread bytes and leaves position_ alone, so input can be added between
  // reads.
  void Feed(const std::vector<uint8_t>& bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }
  size_t Unread() const { return input_.size() - position_; }

  std::vector<uint8_t> output;
  std::vector<std::vector<uint8_t>> writes;           // one entry per Write call
  std::vector<std::pair<uint32_t, int32_t>> timeouts;  // (ms, error code)
  Common::Error cancelReason;
  Common::Error failReads;  // when set, every Read throws it
  bool shutdown = false;
  int reads = 0;

 private:
  std::vector<uint8_t> input_;
  size_t position_ = 0;
};

// Builds wire bytes with the client's own writers.
template <typename... T>
std::vector<uint8_t> Wire(const T&... values) {
  // The comma fold writes the arguments from left to right, and each argument's type picks its
  // width: a count must be passed as uint32_t{3} to take four bytes.
  Cairn::Buffer buffer;
  (Cairn::operator<<(buffer, values), ...);
  return buffer;
}

// Takes ints so that character literals and hex values mix in one list; the cast keeps the low 8
// bits of each.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace cairn_test
