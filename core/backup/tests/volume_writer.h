// Writes archive volumes byte by byte from the on-disk format, independently
// of the code under test: headers, data, padding and both footer forms.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backup/tests/memory_dir.h"

namespace backup_test {

enum class Form {
  kCurrent,   // 0xa2b924ce headers, footer = rows + reversed header
  kOld,       // 0x44686eb4 headers, size-table footer
  kOldLast,   // 0x8f5c36c6 headers, size-table footer, last volume plain-named
};

inline void Le(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline uint32_t Adler(const uint8_t* data, size_t n) {
  return static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

// The 32-byte current-form record, checksum filled over its first `length`
// bytes (length clamped to 32 for the checksum, as the format says).
inline Bytes CurrentRecord(uint64_t id, uint32_t tag, uint32_t number, uint16_t length, uint32_t data_offset) {
  Bytes r;
  Le(r, 0xa2b924ce, 4);
  Le(r, std::min<uint16_t>(length, 32), 2);
  Le(r, 0, 2);
  Le(r, id, 8);
  Le(r, tag, 4);
  Le(r, number, 4);
  Le(r, 0, 4);  // checksum
  Le(r, data_offset, 4);
  const uint32_t sum = Adler(r.data(), std::min<uint16_t>(length, 32));
  for (int i = 0; i < 4; ++i) r[24 + i] = static_cast<uint8_t>(sum >> (8 * i));
  r[4] = static_cast<uint8_t>(length);
  r[5] = static_cast<uint8_t>(length >> 8);
  return r;
}

inline Bytes OldRecord(uint32_t kind, uint32_t id, uint32_t number) {
  Bytes r;
  Le(r, kind, 4);
  Le(r, id, 4);
  Le(r, number, 4);
  return r;
}

inline Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

struct ArchiveSpec {
  Form form = Form::kCurrent;
  uint64_t archive_id = 0x1122334455667788ull;
  std::vector<uint64_t> sizes;  // data bytes of each volume
  uint16_t header_length = 32;  // current form
  uint32_t block = 1;           // the last volume is padded to a multiple
  std::vector<uint32_t> tags;   // current form; default 0x1000 + volume number
  // The footer lists these tags and sizes instead (to make them disagree).
  std::vector<uint32_t> footer_tags;
  std::vector<uint64_t> footer_sizes;

  uint32_t Tag(size_t i) const { return i < tags.size() ? tags[i] : static_cast<uint32_t>(0x1000 + i + 1); }
  uint64_t Total() const {
    uint64_t t = 0;
    for (uint64_t s : sizes) t += s;
    return t;
  }
};

// Volume i of the archive (0-based) holding its slice of data.
inline Bytes WriteVolume(const ArchiveSpec& spec, const Bytes& data, size_t i) {
  const size_t count = spec.sizes.size();
  const uint32_t number = static_cast<uint32_t>(i + 1);
  Bytes out;
  Bytes header;
  if (spec.form == Form::kCurrent) {
    header = CurrentRecord(spec.archive_id, spec.Tag(i), number, spec.header_length, spec.header_length);
    out.assign(header.begin(), header.begin() + std::min<size_t>(spec.header_length, 32));
  } else {
    const uint32_t kind = spec.form == Form::kOld ? 0x44686eb4u : 0x8f5c36c6u;
    out = OldRecord(kind, static_cast<uint32_t>(spec.archive_id), number);
  }
  uint64_t offset = 0;
  for (size_t k = 0; k < i; ++k) offset += spec.sizes[k];
  out.insert(out.end(), data.begin() + offset, data.begin() + offset + spec.sizes[i]);
  if (i + 1 != count) return out;

  if (spec.form == Form::kCurrent) {
    const size_t footer = 12 * count + std::min<size_t>(spec.header_length, 32);
    while ((out.size() + footer) % spec.block != 0) out.push_back(0);
    for (size_t k = 0; k < count; ++k) {
      Le(out, k < spec.footer_tags.size() ? spec.footer_tags[k] : spec.Tag(k), 4);
      Le(out, k < spec.footer_sizes.size() ? spec.footer_sizes[k] : spec.sizes[k], 8);
    }
    const size_t length = std::min<size_t>(spec.header_length, 32);
    for (size_t k = length; k-- > 0;) out.push_back(header[k]);
  } else {
    for (size_t k = 0; k < count; ++k) Le(out, k < spec.footer_sizes.size() ? spec.footer_sizes[k] : spec.sizes[k], 8);
    Le(out, 0x179631b4, 4);
  }
  return out;
}

inline std::vector<Bytes> WriteArchive(const ArchiveSpec& spec, const Bytes& data) {
  std::vector<Bytes> volumes;
  for (size_t i = 0; i < spec.sizes.size(); ++i) volumes.push_back(WriteVolume(spec, data, i));
  return volumes;
}

// Volume names of the layouts an archive base + ext may have on disk.
enum class Layout { kNumbered, kFirstPlain, kLastPlain };

inline std::u16string VolumeName(const std::u16string& base, const std::u16string& ext, Layout layout,
                                 size_t i, size_t count) {
  const bool plain = count == 1 || (layout == Layout::kFirstPlain && i == 0) ||
                     (layout == Layout::kLastPlain && i + 1 == count);
  if (plain) return base + ext;
  std::string digits = std::to_string(i + 1);
  return base + std::u16string(digits.begin(), digits.end()) + ext;
}

// Writes the archive into node under its layout's names; returns the data.
inline Bytes PutArchive(MemoryNode& node, const ArchiveSpec& spec, const std::u16string& base,
                        const std::u16string& ext, Layout layout, uint32_t seed = 1) {
  const Bytes data = Pattern(spec.Total(), seed);
  const std::vector<Bytes> volumes = WriteArchive(spec, data);
  for (size_t i = 0; i < volumes.size(); ++i) node.Put(VolumeName(base, ext, layout, i, volumes.size()), volumes[i]);
  return data;
}

}  // namespace backup_test
