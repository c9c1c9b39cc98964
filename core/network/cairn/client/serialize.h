// The wire encoding of the Cairn request protocol: little-endian numbers,
// length-prefixed texts and byte strings, lists, capability bitmaps and file
// infos. Writers append to a request buffer; readers pull exactly the bytes
// of one value from a NetworkStream, never reading ahead.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/network/cairn/client/network_stream.h"

namespace Cairn {

// One request as it is put on the connection in a single write.
using Buffer = std::vector<uint8_t>;

// One file's state. lastChangeTime is the wire value divided by 1000.
struct FileInfoData {
  uint64_t lastChangeTime = 0;
  uint64_t logicalSize = 0;
  uint64_t physicalSize = 0;
};

inline bool operator==(const FileInfoData& a, const FileInfoData& b) {
  return a.lastChangeTime == b.lastChangeTime && a.logicalSize == b.logicalSize &&
         a.physicalSize == b.physicalSize;
}

// A folder listing: name (byte-wise order) to file info.
using FileInfoMap = std::map<std::string, FileInfoData>;

// Bounds on what the service may announce. A length or count beyond its
// bound is a protocol violation (0x2030002): the connection is shut down,
// since the rest of the reply can no longer be told apart.
inline constexpr uint32_t kMaxTextLength = 64 * 1024;
inline constexpr uint32_t kMaxBytesLength = 64 * 1024;
inline constexpr uint32_t kMaxListCount = 4 * 1024 * 1024;
inline constexpr uint32_t kMaxMapCount = 1024 * 1024;

// Capability sets travel as a bitmap in a bytes value; in memory they are a
// list of capability numbers.
struct CapabilitySetOut {
  const std::vector<uint32_t>& list;
};
struct CapabilitySetIn {
  std::vector<uint32_t>& list;
};
inline CapabilitySetOut AsCapabilitySet(const std::vector<uint32_t>& list) { return {list}; }
inline CapabilitySetIn IntoCapabilitySet(std::vector<uint32_t>& list) { return {list}; }

// The bitmap of a list: (m + 8) / 8 bytes for the largest number m (0 for
// an empty list), capability n in bit (n & 7) of byte (n >> 3).
std::vector<uint8_t> EncodeCapabilitySet(const std::vector<uint32_t>& list);
// The set bits of a bitmap in increasing order.
std::vector<uint32_t> DecodeCapabilitySet(const std::vector<uint8_t>& bitmap);

// Writers.
Buffer& operator<<(Buffer& buffer, uint8_t value);
Buffer& operator<<(Buffer& buffer, uint16_t value);
Buffer& operator<<(Buffer& buffer, uint32_t value);
Buffer& operator<<(Buffer& buffer, uint64_t value);
Buffer& operator<<(Buffer& buffer, const std::string& text);
Buffer& operator<<(Buffer& buffer, const std::vector<uint8_t>& bytes);
Buffer& operator<<(Buffer& buffer, const std::vector<uint64_t>& list);
Buffer& operator<<(Buffer& buffer, CapabilitySetOut set);

// Readers. A stream that ends or fails inside a value throws its own error;
// the destination of a partly read value is not used.
NetworkStream& operator>>(NetworkStream& stream, uint8_t& value);
NetworkStream& operator>>(NetworkStream& stream, uint16_t& value);
NetworkStream& operator>>(NetworkStream& stream, uint32_t& value);
NetworkStream& operator>>(NetworkStream& stream, uint64_t& value);
NetworkStream& operator>>(NetworkStream& stream, std::string& text);
NetworkStream& operator>>(NetworkStream& stream, std::vector<uint8_t>& bytes);
NetworkStream& operator>>(NetworkStream& stream, std::vector<uint32_t>& list);
NetworkStream& operator>>(NetworkStream& stream, CapabilitySetIn set);
NetworkStream& operator>>(NetworkStream& stream, FileInfoData& info);
// A name met twice fails with 0x2030002 "Duplicate keys found in map." and
// leaves the map as it was.
NetworkStream& operator>>(NetworkStream& stream, FileInfoMap& map);

// Developer-trace forms: "[0,4096]" and "[1, 3, ]".
std::string U64ListToText(const std::vector<uint64_t>& list);
std::string CapabilityListToText(const std::vector<uint32_t>& list);

}  // namespace Cairn
