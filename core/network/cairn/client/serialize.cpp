/*
 * Turns values into bytes of a request buffer and bytes of a connection back into values. Writers
 * build on AppendLittleEndian, with WriteBytes adding the length prefix. Readers build on
 * ReadNumber, and whatever has a variable size first passes ReadBoundedCount, so no memory is
 * sized from an unchecked number. The vector and map readers fill a fresh container and move it to
 * the destination at the end, which leaves the old value in place when a read throws.
 */
#include "core/network/cairn/client/serialize.h"

#include <algorithm>

#include "core/common/text.h"
#include "core/network/cairn/client/errors.h"

namespace Cairn {
namespace {

// Shifts the value instead of copying its memory, so the result does not depend on the byte order
// of the host: the uint16_t 0x1234 becomes 34 12.
template <typename T>
void AppendLittleEndian(Buffer& buffer, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    buffer.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
  }
}

template <typename T>
T FromLittleEndian(const uint8_t* bytes) {
  uint64_t value = 0;
  // Each byte is widened before the shift; as a plain int it could not be shifted by the 32 to 56
  // bits that the upper half of a uint64_t needs.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return static_cast<T>(value);
}

template <typename T>
T ReadNumber(NetworkStream& stream) {
  uint8_t bytes[sizeof(T)];
  stream.Read(bytes, sizeof bytes);
  return FromLittleEndian<T>(bytes);
}

// Bytes of a name from the service that a message shows.
constexpr size_t kShownLimit = 512;

// A length or count the client will not take: the rest of the reply cannot
// be skipped reliably, so the connection goes.
uint32_t ReadBoundedCount(NetworkStream& stream, uint32_t bound) {
  const uint32_t count = ReadNumber<uint32_t>(stream);
  // The bound itself is still accepted.
  if (count > bound) {
    stream.Shutdown();
    throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol,
                             "Length read from the stream is out of bounds.");
  }
  return count;
}

// The prefix is a u32, so size must stay below 2^32.
void WriteBytes(Buffer& buffer, const uint8_t* data, size_t size) {
  AppendLittleEndian(buffer, static_cast<uint32_t>(size));
  buffer.insert(buffer.end(), data, data + size);
}

}  // namespace

// The list may be unsorted and hold duplicates, which set the same bit again. {1, 3} gives (3 + 8)
// / 8 = 1 byte, 0x0A; {8} gives the two bytes 00 01; an empty list gives one zero byte. largest is
// 64 bits wide so that adding 8 cannot wrap for the number 0xFFFFFFFF.
std::vector<uint8_t> EncodeCapabilitySet(const std::vector<uint32_t>& list) {
  uint64_t largest = 0;
  for (uint32_t n : list) largest = std::max<uint64_t>(largest, n);
  std::vector<uint8_t> bitmap(static_cast<size_t>((largest + 8) / 8), 0);
  for (uint32_t n : list) bitmap[n >> 3] |= static_cast<uint8_t>(1u << (n & 7));
  return bitmap;
}

// The increasing order matters to callers: CapabilityChecker compares capability lists with
// algorithms that need sorted input.
std::vector<uint32_t> DecodeCapabilitySet(const std::vector<uint8_t>& bitmap) {
  std::vector<uint32_t> list;
  for (size_t i = 0; i < bitmap.size(); ++i) {
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if (bitmap[i] & (1u << bit)) list.push_back(static_cast<uint32_t>(8 * i + bit));
    }
  }
  return list;
}

Buffer& operator<<(Buffer& buffer, uint8_t value) {
  buffer.push_back(value);
  return buffer;
}

Buffer& operator<<(Buffer& buffer, uint16_t value) {
  AppendLittleEndian(buffer, value);
  return buffer;
}

Buffer& operator<<(Buffer& buffer, uint32_t value) {
  AppendLittleEndian(buffer, value);
  return buffer;
}

Buffer& operator<<(Buffer& buffer, uint64_t value) {
  AppendLittleEndian(buffer, value);
  return buffer;
}

Buffer& operator<<(Buffer& buffer, const std::string& text) {
  WriteBytes(buffer, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return buffer;
}

Buffer& operator<<(Buffer& buffer, const std::vector<uint8_t>& bytes) {
  WriteBytes(buffer, bytes.data(), bytes.size());
  return buffer;
}

Buffer& operator<<(Buffer& buffer, const std::vector<uint64_t>& list) {
  AppendLittleEndian(buffer, static_cast<uint32_t>(list.size()));
  for (uint64_t value : list) AppendLittleEndian(buffer, value);
  return buffer;
}

// The bitmap gets the length prefix of a bytes value: {1, 3} goes out as 01 00 00 00 0A.
Buffer& operator<<(Buffer& buffer, CapabilitySetOut set) {
  return buffer << EncodeCapabilitySet(set.list);
}

NetworkStream& operator>>(NetworkStream& stream, uint8_t& value) {
  value = ReadNumber<uint8_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, uint16_t& value) {
  value = ReadNumber<uint16_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, uint32_t& value) {
  value = ReadNumber<uint32_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, uint64_t& value) {
  value = ReadNumber<uint64_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, std::string& text) {
  const uint32_t length = ReadBoundedCount(stream, kMaxTextLength);
  // Resized and filled in place, so unlike the vector readers a failed read leaves text changed.
  text.resize(length);
  if (length > 0) stream.Read(text.data(), length);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, std::vector<uint8_t>& bytes) {
  const uint32_t length = ReadBoundedCount(stream, kMaxBytesLength);
  std::vector<uint8_t> fresh(length);
  if (length > 0) stream.Read(fresh.data(), length);
  bytes = std::move(fresh);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, std::vector<uint32_t>& list) {
  const uint32_t count = ReadBoundedCount(stream, kMaxListCount);
  // Read in pieces, so memory grows with what actually arrives.
  constexpr uint32_t kPiece = 4096;
  std::vector<uint32_t> fresh;
  uint8_t raw[kPiece * 4];
  // A count of 10000 is read as 4096, 4096 and 1808 numbers. fresh is not reserved from count,
  // which is just an announcement until the data is there.
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kPiece, count - done);
    stream.Read(raw, static_cast<size_t>(n) * 4);
    for (uint32_t i = 0; i < n; ++i) fresh.push_back(FromLittleEndian<uint32_t>(raw + 4 * i));
    done += n;
  }
  list = std::move(fresh);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, CapabilitySetIn set) {
  std::vector<uint8_t> bitmap;
  // The bound on byte strings also limits the numbers: 65536 bytes hold capabilities 0 to 524287.
  stream >> bitmap;
  set.list = DecodeCapabilitySet(bitmap);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, FileInfoData& info) {
  uint8_t raw[24];
  stream.Read(raw, sizeof raw);
  // Integer division drops the remainder: 1999 becomes 1.
  info.lastChangeTime = FromLittleEndian<uint64_t>(raw) / 1000;
  info.logicalSize = FromLittleEndian<uint64_t>(raw + 8);
  info.physicalSize = FromLittleEndian<uint64_t>(raw + 16);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, FileInfoMap& map) {
  const uint32_t count = ReadBoundedCount(stream, kMaxMapCount);
  FileInfoMap fresh;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    FileInfoData info;
    stream >> name >> info;
    if (!fresh.emplace(name, info).second) {
      // The rest of the listing is still on the connection.
      stream.Shutdown();
      // The service gives the same listing again: no retry can mend it.
      Common::Error error = Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Duplicate keys found in map.");
      // The reason carries the code that IsFatalError looks for along the whole chain, which stops
      // the retries, while the head keeps the general kErrorProtocol.
      error.SetReason(Common::MakeErrorW(
          LOCATION_HERE, kErrorServiceContradiction,
          u"The service's listing names the file " + Common::QuotedName(name, kShownLimit) +
              u" twice, so the listing cannot be trusted."));
      throw error;
    }
  }
  map = std::move(fresh);
  return stream;
}

std::string U64ListToText(const std::vector<uint64_t>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(list[i]);
  }
  return text + "]";
}

std::string CapabilityListToText(const std::vector<uint32_t>& list) {
  std::string text = "[";
  for (uint32_t n : list) text += std::to_string(n) + ", ";
  return text + "]";
}

}  // namespace Cairn
