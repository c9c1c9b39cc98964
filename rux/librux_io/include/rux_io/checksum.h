/* Checksums over byte buffers and LZ4 compressibility estimates. Pure
 * functions, any thread. */
#ifndef RUX_IO_CHECKSUM_H
#define RUX_IO_CHECKSUM_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

/* Adler-32 (RFC 1950) continued from adler; 1 starts afresh. Empty input
 * (len 0, data may be NULL) returns adler unchanged. */
RUX_API uint32_t fast_adler32(uint32_t adler, const void *data, unsigned len);
/* CRC-32C continued from crc, the result of a previous call (0 starts). */
RUX_API uint32_t rux_crc32up(uint32_t crc, const void *data, int len);
RUX_API uint32_t rux_crc32(const void *data, int len);
/* 1 when the processor has the SSE4.2 CRC32 instruction. */
RUX_API int rux_is_crc32_sse_supported(void);
/* -1 until the first CRC-32C call; then 1 for the instruction path, 0 for
 * tables (HOLDFAST_NO_SSE in the environment forces tables). */
RUX_API extern int crc32_use_sse;
/* Reflected CRC-64, polynomial 0xAD93D23594C935A9, no inversions; 0 starts. */
RUX_API uint64_t rux_crc64(uint64_t crc, const void *data, int len);
/* len minus the bytes LZ4 block compression would likely save. */
RUX_API uint64_t lz4_compressed_size_estimate(const void *data, uint64_t len);
/* 1 when the estimated saving reaches len x ratio, else 0. A ratio of 0 or
 * below is always reached; a NaN ratio never is. */
RUX_API int lz4_data_compressible(const void *data, uint64_t len, double ratio);

RUX_END_DECLS

#endif
