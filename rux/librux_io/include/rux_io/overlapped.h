/* rux_overlapped: the record of one overlapped operation, embedded in the library's request records.
 * The caller owns it; while the operation is pending the completion port owns `reserved`. */
#ifndef RUX_IO_OVERLAPPED_H
#define RUX_IO_OVERLAPPED_H

#include <stdint.h>

typedef struct rux_overlapped {
    uint32_t status;      /* 0 on success, else the Windows error number of the completion */
    uint32_t bytes;       /* bytes transferred */
    uint64_t offset;      /* file position of a positioned read or write */
    void *reserved[10];   /* the completion port's own while the operation is pending */
} rux_overlapped;

#endif
