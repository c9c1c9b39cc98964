// CRC tables made at compile time (slicing-by-8 for both CRCs), so no
// table is ever built at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ruxi_crc {

template <class T>
using Tables = std::array<std::array<T, 256>, 8>;

// Reflected byte table for polynomial poly, then the slicing companions:
// t[k][i] = t[0][t[k-1][i] & 0xFF] ^ (t[k-1][i] >> 8).
template <class T>
constexpr Tables<T> MakeTables(T poly) {
  Tables<T> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  return t;
}

inline constexpr uint32_t kCrc32cPoly = 0x82F63B78u;
inline constexpr uint64_t kCrc64Poly = 0x95AC9329AC4BC9B5ull;  // reflected 0xAD93D23594C935A9

inline constexpr Tables<uint32_t> kCrc32c = MakeTables<uint32_t>(kCrc32cPoly);
inline constexpr Tables<uint64_t> kCrc64 = MakeTables<uint64_t>(kCrc64Poly);

// The slicing-by-8 loop over a reflected register without inversions.
template <class T>
inline T Slice8(T crc, const unsigned char* p, size_t n, const Tables<T>& t) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --n;
  }
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    uint64_t x = w ^ static_cast<uint64_t>(crc);
    crc = t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][(x >> 24) & 0xFF] ^
          t[3][(x >> 32) & 0xFF] ^ t[2][(x >> 40) & 0xFF] ^ t[1][(x >> 48) & 0xFF] ^
          t[0][(x >> 56) & 0xFF];
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace ruxi_crc
