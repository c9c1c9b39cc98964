// CRC-32C: the SSE4.2 CRC32 instruction in three interleaved streams when
// the processor has it (chosen once), slicing-by-8 tables otherwise.
#include <pthread.h>
#include <stdlib.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "cpu.h"
#include "crc_tables.h"
#include "rux_io/checksum.h"

extern "C" {
RUX_API int crc32_use_sse = -1;
}

namespace {

using ruxi_crc::kCrc32c;

#if defined(__x86_64__)
// shift tables: advance a register over 8192 or 256 zero bytes, as four
// byte-indexed tables (the operator is linear).
uint32_t g_shift8k[4][256];
uint32_t g_shift256[4][256];
pthread_once_t g_shift_once = PTHREAD_ONCE_INIT;

uint32_t OverZeros(uint32_t crc, size_t n) {
  while (n-- > 0) crc = kCrc32c[0][crc & 0xFF] ^ (crc >> 8);
  return crc;
}

void BuildShift(uint32_t (*t)[256], size_t n) {
  uint32_t basis[32];
  for (int b = 0; b < 32; ++b) basis[b] = OverZeros(1u << b, n);
  for (int k = 0; k < 4; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      uint32_t v = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1u << b)) v ^= basis[8 * k + b];
      t[k][i] = v;
    }
}

void BuildShiftTables() {
  BuildShift(g_shift8k, 8192);
  BuildShift(g_shift256, 256);
}

inline uint32_t Shift(const uint32_t (*t)[256], uint32_t crc) {
  return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

__attribute__((target("sse4.2"))) inline uint64_t Step(uint64_t crc, const unsigned char* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, 8);
  return __builtin_ia32_crc32di(crc, w);
}

// Three streams over three consecutive blocks of len bytes each.
__attribute__((target("sse4.2"))) uint32_t Triple(uint32_t crc, const unsigned char* p, size_t len,
                                                   const uint32_t (*shift)[256]) {
  uint64_t a = crc, b = 0, c = 0;
  const unsigned char* pb = p + len;
  const unsigned char* pc = p + 2 * len;
  for (size_t i = 0; i < len; i += 8) {
    a = Step(a, p + i);
    b = Step(b, pb + i);
    c = Step(c, pc + i);
  }
  uint32_t r = Shift(shift, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
  return Shift(shift, r) ^ static_cast<uint32_t>(c);
}

__attribute__((target("sse4.2"))) uint32_t HardwareCrc(uint32_t crc, const unsigned char* p, size_t n) {
  pthread_once(&g_shift_once, BuildShiftTables);
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = kCrc32c[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --n;
  }
  for (; n >= 3 * 8192; n -= 3 * 8192, p += 3 * 8192) crc = Triple(crc, p, 8192, g_shift8k);
  for (; n >= 3 * 256; n -= 3 * 256, p += 3 * 256) crc = Triple(crc, p, 256, g_shift256);
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) c = Step(c, p);
  crc = static_cast<uint32_t>(c);
  while (n-- > 0) crc = kCrc32c[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}
#endif

int Decide() {
  int use = __atomic_load_n(&crc32_use_sse, __ATOMIC_ACQUIRE);
  if (use != -1) return use;
  use = getenv("HOLDFAST_NO_SSE") != nullptr ? 0 : rux_is_crc32_sse_supported();
  __atomic_store_n(&crc32_use_sse, use, __ATOMIC_RELEASE);
  return use;
}

}  // namespace

namespace {

// A feature bit of CPUID leaf 1 ECX; 0 where the processor has no such leaf.
int Cpuid1EcxBit(unsigned bit) {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (c >> bit) & 1;
#else
  (void)bit;
  return 0;
#endif
}

}  // namespace

// ECX bit 25: the AES instructions, for the loop's set-up.
int ruxi_cpu_has_aes() { return Cpuid1EcxBit(25); }

extern "C" {

RUX_API int rux_is_crc32_sse_supported(void) { return Cpuid1EcxBit(20); }

RUX_API uint32_t rux_crc32up(uint32_t crc, const void* data, int len) {
  auto* p = static_cast<const unsigned char*>(data);
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
#if defined(__x86_64__)
  if (Decide() == 1) return ~HardwareCrc(~crc, p, n);
#else
  Decide();
#endif
  return ~ruxi_crc::Slice8<uint32_t>(~crc, p, n, kCrc32c);
}

RUX_API uint32_t rux_crc32(const void* data, int len) { return rux_crc32up(0, data, len); }

}  // extern "C"
