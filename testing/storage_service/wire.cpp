/*
 * Turns values into bytes appended to a growing buffer, and reads them back from a byte source in
 * the same layout. Nothing on the wire says which type comes next, so a reader has to make its
 * calls in the order the writer made them. Reader calls all come down to ReadExact on the source,
 * which throws when the bytes run out, while a length or count over its bound throws Malformed
 * before its contents are read. After either exception part of a value may already be consumed, so
 * decoding cannot simply resume.
 */
#include "storage_service/wire.h"

#include <algorithm>
#include <cstring>

namespace storage_service::wire {

// Appends the bytes as they are, with no length in front, so the reading side must know n by other
// means.
Writer& Writer::Raw(const void* data, size_t n) {
  buf_.append(static_cast<const char*>(data), n);
  return *this;
}

Writer& Writer::U8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::U16(uint16_t v) {
  // Shifting takes the low byte first whatever the byte order of the host: 0x1234 becomes 34 12.
  for (int i = 0; i < 2; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

// The prefix counts bytes, not characters, and must fit 32 bits: "ab" becomes 02 00 00 00 61 62.
// The reader's bound is not applied here.
Writer& Writer::Text(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

Writer& Writer::Bytes(std::string_view s) { return Text(s); }

Writer& Writer::U32List(const std::vector<uint32_t>& v) {
  // The prefix is the number of elements, not of bytes, so two values take 4 + 8 = 12 bytes.
  U32(static_cast<uint32_t>(v.size()));
  for (uint32_t x : v) U32(x);
  return *this;
}

Writer& Writer::U64List(const std::vector<uint64_t>& v) {
  U32(static_cast<uint32_t>(v.size()));
  for (uint64_t x : v) U64(x);
  return *this;
}

Writer& Writer::Capabilities(const std::vector<uint32_t>& caps) {
  return Bytes(CapabilityBitmap(caps));
}

Writer& Writer::Info(const FileInfo& info) {
  U64(info.lastChangeTime);
  U64(info.logicalSize);
  U64(info.physicalSize);
  return *this;
}

Writer& Writer::InfoMap(const std::map<std::string, FileInfo>& map) { return InfoMap(map, {}); }

Writer& Writer::InfoMap(const std::map<std::string, FileInfo>& map, const std::vector<std::string>& twice) {
  uint32_t count = static_cast<uint32_t>(map.size());
  // The count goes out before the entries, so it has to match what the two loops write. Names
  // missing from the map are left out here and skipped below: a map of a and b with twice holding
  // a and c gives 3. Reader::InfoMap rejects the repeated entry as Malformed.
  for (const std::string& name : twice) count += map.count(name) ? 1 : 0;
  U32(count);
  for (const auto& [name, info] : map) {
    Text(name);
    Info(info);
  }
  for (const std::string& name : twice) {
    auto it = map.find(name);
    if (it == map.end()) continue;
    Text(it->first);
    Info(it->second);
  }
  return *this;
}

std::string CapabilityBitmap(const std::vector<uint32_t>& caps) {
  uint32_t m = 0;
  for (uint32_t c : caps) m = std::max(m, c);
  // One bit for each number from 0 to m: m = 7 needs one byte, m = 8 needs two. An empty list
  // still yields one zero byte. Widening to size_t first keeps the sum from wrapping for an m near
  // the 32-bit limit.
  std::string bits((static_cast<size_t>(m) + 8) / 8, '\0');
  // Number 10 sets bit 2 of byte 1, since 10 >> 3 is 1 and 10 & 7 is 2. A repeated number sets the
  // same bit again and changes nothing.
  for (uint32_t c : caps)
    bits[c >> 3] = static_cast<char>(static_cast<uint8_t>(bits[c >> 3]) | (1u << (c & 7)));
  return bits;
}

// The result is in ascending order without duplicates, whatever order the bitmap was built from:
// bytes 01 04 give 0 and 10. Zero bytes add nothing.
std::vector<uint32_t> CapabilitiesFromBitmap(std::string_view bitmap) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < bitmap.size(); ++i) {
    auto byte = static_cast<uint8_t>(bitmap[i]);
    for (uint32_t bit = 0; bit < 8; ++bit)
      if (byte & (1u << bit)) out.push_back(static_cast<uint32_t>(8 * i + bit));
  }
  return out;
}

void MemorySource::ReadExact(void* buffer, size_t n) {
  // Comparing with what remains, instead of adding n to pos_, cannot overflow. On a throw neither
  // the buffer nor the position has changed.
  if (n > remaining()) throw Closed("end of data");
  std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
}

namespace {
template <typename T>
T ReadLe(Source& src) {
  unsigned char b[sizeof(T)];
  src.ReadExact(b, sizeof(T));
  T v = 0;
  // Each byte is widened to T before the shift, since the upper bytes of a 64-bit value move by 32
  // bits or more.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(b[i]) << (8 * i)));
  return v;
}
}  // namespace

uint8_t Reader::U8() { return ReadLe<uint8_t>(src_); }
uint16_t Reader::U16() { return ReadLe<uint16_t>(src_); }
uint32_t Reader::U32() { return ReadLe<uint32_t>(src_); }
uint64_t Reader::U64() { return ReadLe<uint64_t>(src_); }

std::string Reader::Text(uint32_t max) {
  uint32_t n = U32();
  // Checked before the string is allocated, so a huge length from the peer costs no memory. A
  // length equal to max is accepted.
  if (n > max) throw Malformed("text of " + std::to_string(n) + " bytes exceeds the bound");
  std::string s(n, '\0');
  if (n > 0) src_.ReadExact(s.data(), n);
  return s;
}

std::string Reader::Bytes(uint32_t max) { return Text(max); }

std::vector<uint32_t> Reader::U32List(uint32_t maxCount) {
  uint32_t n = U32();
  // Has to come before the reserve below, which takes its size from the peer's count.
  if (n > maxCount) throw Malformed("list of " + std::to_string(n) + " values exceeds the bound");
  std::vector<uint32_t> v;
  v.reserve(n);
  for (uint32_t i = 0; i < n; ++i) v.push_back(U32());
  return v;
}

std::vector<uint64_t> Reader::U64List(uint32_t maxCount) {
  uint32_t n = U32();
  if (n > maxCount) throw Malformed("list of " + std::to_string(n) + " values exceeds the bound");
  std::vector<uint64_t> v;
  v.reserve(n);
  for (uint32_t i = 0; i < n; ++i) v.push_back(U64());
  return v;
}

std::vector<uint32_t> Reader::Capabilities(uint32_t maxBytes) {
  return CapabilitiesFromBitmap(Bytes(maxBytes));
}

FileInfo Reader::Info() {
  FileInfo f;
  // Separate statements fix the order of the reads, which must match Writer::Info.
  f.lastChangeTime = U64();
  f.logicalSize = U64();
  f.physicalSize = U64();
  return f;
}

std::map<std::string, FileInfo> Reader::InfoMap(uint32_t maxCount) {
  uint32_t n = U32();
  if (n > maxCount) throw Malformed("map of " + std::to_string(n) + " entries exceeds the bound");
  std::map<std::string, FileInfo> m;
  for (uint32_t i = 0; i < n; ++i) {
    std::string name = Text();
    FileInfo info = Info();
    // emplace leaves an existing entry alone and reports false, so a repeated name fails the whole
    // map instead of being dropped silently.
    if (!m.emplace(std::move(name), info).second) throw Malformed("duplicate name in map");
  }
  return m;
}

}  // namespace storage_service::wire
