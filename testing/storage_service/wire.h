// The byte encoding of the Cairn protocol: little-endian numbers, texts and
// byte strings with a u32 length, lists with a u32 count, capability sets as
// bitmaps. Readers pull from an exact-length source and bound every length
// and count they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace storage_service::wire {

// The peer sent something that is not a valid frame (or exceeds a bound).
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The connection ended or failed inside a value.
struct Closed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bounds applied to values read from the wire.
inline constexpr uint32_t kMaxText = 4096;            // names, suffixes, brands, users
inline constexpr uint32_t kMaxBytes = 4096;           // capability bitmap, redirect address
inline constexpr uint32_t kMaxU64List = 1u << 18;     // sparse offsets
inline constexpr uint32_t kMaxU32List = 1u << 20;     // allocation information
inline constexpr uint32_t kMaxMapEntries = 1u << 20;  // listings

struct FileInfo {
  uint64_t lastChangeTime = 0;  // on the wire: microseconds since 1970
  uint64_t logicalSize = 0;
  uint64_t physicalSize = 0;
};

class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Text(std::string_view s);
  Writer& Bytes(std::string_view s);
  Writer& U32List(const std::vector<uint32_t>& v);
  Writer& U64List(const std::vector<uint64_t>& v);
  Writer& Capabilities(const std::vector<uint32_t>& caps);
  Writer& Info(const FileInfo& info);
  Writer& InfoMap(const std::map<std::string, FileInfo>& map);
  // The map with the entries of the names in twice written a second time.
  Writer& InfoMap(const std::map<std::string, FileInfo>& map, const std::vector<std::string>& twice);
  Writer& Raw(const void* data, size_t n);

  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  std::string buf_;
};

// An exact-length byte source: fills the whole buffer or throws Closed.
class Source {
 public:
  virtual ~Source() = default;
  virtual void ReadExact(void* buffer, size_t n) = 0;
};

// A source over bytes in memory.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  void ReadExact(void* buffer, size_t n) override;
  size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

class Reader {
 public:
  explicit Reader(Source& source) : src_(source) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  std::string Text(uint32_t max = kMaxText);
  std::string Bytes(uint32_t max = kMaxBytes);
  std::vector<uint32_t> U32List(uint32_t maxCount = kMaxU32List);
  std::vector<uint64_t> U64List(uint32_t maxCount = kMaxU64List);
  std::vector<uint32_t> Capabilities(uint32_t maxBytes = kMaxBytes);
  FileInfo Info();
  std::map<std::string, FileInfo> InfoMap(uint32_t maxCount = kMaxMapEntries);

 private:
  Source& src_;
};

// Capability list <-> bitmap bytes.
std::string CapabilityBitmap(const std::vector<uint32_t>& caps);
std::vector<uint32_t> CapabilitiesFromBitmap(std::string_view bitmap);

}  // namespace storage_service::wire
