// A quick estimate of what LZ4 block compression would save: the match
// search of the compressor without producing output, skipping ahead faster
// the longer it finds nothing, and stopping once a caller's limit is met.
#include <string.h>

#include "rux_io/checksum.h"

namespace {

constexpr uint64_t kHashMul = 0xFFFFFFCF1BBCDCBBull;
constexpr uint64_t kWindow = 32768;

inline uint64_t Read64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline uint32_t Read32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint32_t Hash(const unsigned char* p) {
  return static_cast<uint32_t>((Read64(p) * kHashMul) >> 28) & 0xFFF;
}

uint64_t Saving(const unsigned char* buf, uint64_t len, uint64_t limit) {
  if (len <= 8) return 0;
  uint32_t table[4096];
  memset(table, 0, sizeof table);
  const uint64_t last = len - 8;  // a position must leave a whole word
  uint64_t count = 0;
  uint64_t anchor = 0;
  table[Hash(buf)] = 0;
  uint64_t pos = 1;
  uint64_t misses = 0;
  while (pos <= last && count < limit) {
    uint32_t h = Hash(buf + pos);
    uint64_t cand = table[h];
    table[h] = static_cast<uint32_t>(pos);
    if (cand >= pos || pos - cand > kWindow || Read32(buf + cand) != Read32(buf + pos)) {
      pos += 1 + misses++ / 64;
      continue;
    }
    // A match: backwards first, neither crossing the anchor nor the start.
    bool backwards = true;
    for (;;) {
      if (backwards) {
        while (pos > anchor && cand > 0 && buf[pos - 1] == buf[cand - 1]) {
          --pos;
          --cand;
          ++count;
        }
      }
      count += 4;
      pos += 4;
      cand += 4;
      while (pos <= last && count < limit) {
        uint64_t diff = Read64(buf + pos) ^ Read64(buf + cand);
        if (diff == 0) {
          count += 8;
          pos += 8;
          cand += 8;
          continue;
        }
        uint64_t same = static_cast<uint64_t>(__builtin_ctzll(diff)) / 8;
        count += same;
        pos += same;
        break;
      }
      if (pos > last || count >= limit) break;
      // Look the new position up at once: another match continues.
      h = Hash(buf + pos);
      cand = table[h];
      table[h] = static_cast<uint32_t>(pos);
      if (cand < pos && pos - cand <= kWindow && Read32(buf + cand) == Read32(buf + pos)) {
        backwards = false;
        continue;
      }
      break;
    }
    anchor = pos;
    misses = 0;
    ++pos;
  }
  return count < len ? count : len;
}

}  // namespace

extern "C" {

RUX_API uint64_t lz4_compressed_size_estimate(const void* data, uint64_t len) {
  return len - Saving(static_cast<const unsigned char*>(data), len, UINT64_MAX);
}

RUX_API int lz4_data_compressible(const void* data, uint64_t len, double ratio) {
  double want = static_cast<double>(len) * ratio;
  if (want != want) return 0;  // NaN: no saving reaches it
  if (want <= 0) return 1;
  // 2^64 and above: no saving of a 64-bit length reaches it.
  if (want >= 18446744073709551616.0) return 0;
  auto limit = static_cast<uint64_t>(want);
  return Saving(static_cast<const unsigned char*>(data), len, limit) >= limit ? 1 : 0;
}

}  // extern "C"
