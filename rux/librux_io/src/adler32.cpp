// Adler-32 through zlib's implementation.
#include <zlib.h>

#include "rux_io/checksum.h"

extern "C" RUX_API uint32_t fast_adler32(uint32_t adler, const void* data, unsigned len) {
  // zlib answers 1 for a null buffer; an empty piece leaves a running sum as it is.
  if (len == 0) return adler;
  return static_cast<uint32_t>(adler32(adler, static_cast<const Bytef*>(data), len));
}
