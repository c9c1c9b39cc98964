// The reflected 64-bit CRC (polynomial 0xAD93D23594C935A9, no inversions).
// With the carry-less multiply instruction, 16-byte blocks are folded into
// a 128-bit remainder (four independent remainders over 64-byte strides),
// reduced at the end; otherwise, and for short buffers, slicing-by-8 tables.
//
// Representation: a reflected 64-bit word holds x^63 in bit 0. A carry-less
// product of two such words, read as a reflected 128-bit value (low qword
// first), is x * A * B; hence the fold constants are x^(8d+63) and x^(8d-1)
// mod P for a fold over d bytes.
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "checksum_internal.h"
#include "crc_tables.h"
#include "rux_io/checksum.h"

namespace {

using ruxi_crc::kCrc64;

constexpr uint64_t kPoly = 0xAD93D23594C935A9ull;

// x^n mod P as a reflected word.
constexpr uint64_t XPowModP(unsigned n) {
  uint64_t r = 1;  // x^0, normal bit order
  for (unsigned i = 0; i < n; ++i) r = (r & (1ull << 63)) ? (r << 1) ^ kPoly : r << 1;
  uint64_t refl = 0;
  for (int i = 0; i < 64; ++i) refl |= ((r >> i) & 1) << (63 - i);
  return refl;
}

#if defined(__x86_64__)
bool HaveClmul() {
  static const bool have = [] {
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 1)) && (c & (1u << 19));
  }();
  return have;
}

struct FoldConst {
  long long hi, lo;  // multiplier of the low qword (high degrees), of the high qword
};
constexpr FoldConst Fold(unsigned bytes) {
  return {static_cast<long long>(XPowModP(8 * bytes + 63)), static_cast<long long>(XPowModP(8 * bytes - 1))};
}
constexpr FoldConst kFold16 = Fold(16);
constexpr FoldConst kFold32 = Fold(32);
constexpr FoldConst kFold48 = Fold(48);
constexpr FoldConst kFold64 = Fold(64);

__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldBy(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i K(FoldConst f) { return _mm_set_epi64x(f.lo, f.hi); }

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// n >= 64.
__attribute__((target("pclmul,sse4.1"))) uint64_t Crc64Clmul(uint64_t crc, const unsigned char* p, size_t n) {
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi64_si128(static_cast<long long>(crc)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k64 = K(kFold64);
  for (; n >= 64; n -= 64, p += 64) {
    x0 = _mm_xor_si128(FoldBy(x0, k64), Load(p));
    x1 = _mm_xor_si128(FoldBy(x1, k64), Load(p + 16));
    x2 = _mm_xor_si128(FoldBy(x2, k64), Load(p + 32));
    x3 = _mm_xor_si128(FoldBy(x3, k64), Load(p + 48));
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(FoldBy(x0, K(kFold48)), FoldBy(x1, K(kFold32))),
                            _mm_xor_si128(FoldBy(x2, K(kFold16)), x3));
  const __m128i k16 = K(kFold16);
  for (; n >= 16; n -= 16, p += 16) x = _mm_xor_si128(FoldBy(x, k16), Load(p));
  // x * x^64 mod P: the high-degree qword times x^128, plus the rest moved
  // up, leaves 128 bits whose high-degree qword goes through the table.
  __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, k16, 0x10), _mm_srli_si128(x, 8));
  auto yh = static_cast<uint64_t>(_mm_cvtsi128_si64(y));
  auto yl = static_cast<uint64_t>(_mm_extract_epi64(y, 1));
  unsigned char b[8];
  __builtin_memcpy(b, &yh, 8);
  uint64_t r = ruxi_crc::Slice8<uint64_t>(0, b, 8, kCrc64) ^ yl;
  return ruxi_crc::Slice8<uint64_t>(r, p, n, kCrc64);
}
#endif

}  // namespace

extern "C" RUX_API uint64_t rux_crc64(uint64_t crc, const void* data, int len) {
  auto* p = static_cast<const unsigned char*>(data);
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
#if defined(__x86_64__)
  if (n >= 128 && HaveClmul()) return Crc64Clmul(crc, p, n);
#endif
  return ruxi_crc::Slice8<uint64_t>(crc, p, n, kCrc64);
}

// The table path alone, for tests.
uint64_t ruxi_crc64_tables(uint64_t crc, const void* data, int len) {
  return ruxi_crc::Slice8<uint64_t>(crc, static_cast<const unsigned char*>(data),
                                    len > 0 ? static_cast<size_t>(len) : 0, kCrc64);
}
