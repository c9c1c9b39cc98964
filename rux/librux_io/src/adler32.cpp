// Adler-32 through zlib's implementation.
#include <zlib.h>

#include "rux_io/checksum.h"

extern "C" RUX_API uint32_t fast_adler32(uint32_t adler, const void* data, unsigned len) {
  return static_cast<uint32_t>(adler32(adler, static_cast<const Bytef*>(data), len));
}
