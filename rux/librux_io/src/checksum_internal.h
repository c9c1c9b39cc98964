// Table-only checksum paths, for tests.
#pragma once

#include <stdint.h>

uint64_t ruxi_crc64_tables(uint64_t crc, const void* data, int len);
