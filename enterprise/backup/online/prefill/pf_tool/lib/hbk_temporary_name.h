// The temporary names of the recovery's target folder: a recovered file and
// an archive's volume set are written under one and take their own names
// once complete.
#pragma once

#include <cstdint>
#include <string>

#include "core/include/file/file.h"
#include "platform/win/dirs.h"

namespace Backup::Online {

// Rounds past temporary names that are taken and cannot be freed.
inline constexpr uint32_t kTemporaryRounds = 8;

// The temporary name that stands for name in the target folder, from the
// platform's helper: the same for the same name, so a rerun after a kill
// replaces the leftover of its own file instead of adding another; its
// length does not grow with the name. prefix tells plain files and volume
// sets apart; round moves on past a name that cannot be freed. Throws
// 0x4000A when the platform gives none.
inline std::u16string TemporaryNameFor(const char16_t* prefix, const std::u16string& name, uint32_t round) {
  uint32_t hash = 2166136261u;
  for (char16_t c : name) hash = (hash ^ static_cast<uint32_t>(c)) * 16777619u;
  std::u16string temporary;
  if (!platform::TemporaryFileName(prefix, (hash + round) % 0xFFFF + 1, temporary)) {
    throw file_error::Make(LOCATION_HERE, file_error::kCreate);
  }
  return temporary;
}

}  // namespace Backup::Online
