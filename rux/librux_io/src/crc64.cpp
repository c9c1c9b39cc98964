// The reflected 64-bit CRC (polynomial 0xAD93D23594C935A9, no inversions).
#include "crc_tables.h"
#include "rux_io/checksum.h"

extern "C" RUX_API uint64_t rux_crc64(uint64_t crc, const void* data, int len) {
  return ruxi_crc::Slice8<uint64_t>(crc, static_cast<const unsigned char*>(data),
                                    len > 0 ? static_cast<size_t>(len) : 0, ruxi_crc::kCrc64);
}
