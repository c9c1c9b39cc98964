// Chunks shared by the source files of the image builder only.
#pragma once

#include <cstdint>

#include "core/backup/image/cdimage.h"

namespace backupmedia {
namespace image_bytes {

inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void Put16BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32BE(uint8_t* p, uint32_t v) {
  Put16BE(p, v >> 16);
  Put16BE(p + 2, v);
}
inline void PutBoth16(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16BE(p + 2, v);
}
inline void PutBoth32(uint8_t* p, uint32_t v) {
  Put32(p, v);
  Put32BE(p + 4, v);
}
inline uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

}  // namespace image_bytes

// The El Torito and hybrid boot records (cdimage_boot.cpp).
struct BootWriter {
  // The 16 system-area sectors of a first session (32 KiB).
  static void SystemArea(CDImageBuilderISO& builder, uint8_t* area);
  static void BootRecord(const CDImageBuilderISO& builder, uint8_t* sector);
  static void Catalog(const CDImageBuilderISO& builder, uint8_t* sector);
  // Nine sectors: zero fill, the partition entries, the backup header.
  static void BackupGpt(const CDImageBuilderISO& builder, uint8_t* sectors);
};

}  // namespace backupmedia
