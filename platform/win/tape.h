// Tape devices: the Windows tape functions over the Linux st driver.
//
// "\\.\tapeN" names the non-rewinding device /dev/nstN. The functions answer
// Windows error numbers (ERROR_SUCCESS on success), as the Windows tape functions
// do; reads and writes of a tape report filemarks, the end of data and the end
// of the medium as the Windows errors for them. Tests replace the whole table
// with an in-memory tape.
//
// What Linux does not offer: immediate (asynchronous) positioning, set
// marks, and the drive's block limits (the layer reports 1 .. 16 MiB). The
// drive's feature words are therefore 0.
#pragma once

#include <cstdint>

#include "platform/win/api.h"
#include "platform/win/types.h"

inline constexpr DWORD TAPE_REWIND = 0;
inline constexpr DWORD TAPE_LOGICAL_BLOCK = 2;
inline constexpr DWORD TAPE_SPACE_END_OF_DATA = 4;
inline constexpr DWORD TAPE_SPACE_FILEMARKS = 6;
inline constexpr DWORD TAPE_LOGICAL_POSITION = 1;
inline constexpr DWORD TAPE_FILEMARKS = 1;
inline constexpr DWORD TAPE_INITIATOR_PARTITIONS = 2;
inline constexpr DWORD GET_TAPE_MEDIA_INFORMATION = 0;
inline constexpr DWORD GET_TAPE_DRIVE_INFORMATION = 1;
inline constexpr DWORD SET_TAPE_MEDIA_INFORMATION = 0;
inline constexpr DWORD SET_TAPE_DRIVE_INFORMATION = 1;

#pragma pack(push, 4)
struct TAPE_GET_DRIVE_PARAMETERS {
  BOOLEAN ECC;
  BOOLEAN Compression;
  BOOLEAN DataPadding;
  BOOLEAN ReportSetmarks;
  DWORD DefaultBlockSize;
  DWORD MaximumBlockSize;
  DWORD MinimumBlockSize;
  DWORD MaximumPartitionCount;
  DWORD FeaturesLow;
  DWORD FeaturesHigh;
  DWORD EOTWarningZoneSize;
};
struct TAPE_SET_DRIVE_PARAMETERS {
  BOOLEAN ECC;
  BOOLEAN Compression;
  BOOLEAN DataPadding;
  BOOLEAN ReportSetmarks;
  DWORD EOTWarningZoneSize;
};
struct TAPE_GET_MEDIA_PARAMETERS {
  LARGE_INTEGER Capacity;
  LARGE_INTEGER Remaining;
  DWORD BlockSize;
  DWORD PartitionCount;
  BOOLEAN WriteProtected;
};
struct TAPE_SET_MEDIA_PARAMETERS {
  DWORD BlockSize;
};
#pragma pack(pop)
static_assert(sizeof(TAPE_GET_DRIVE_PARAMETERS) == 32);

#define PLATFORM_TAPE_API(X)                                                                         \
  /* Opens "\\.\tapeN" exclusively, for reading and, with write access, writing; */                 \
  /* INVALID_HANDLE_VALUE and the last error when it does not exist or is busy. */                   \
  X(HANDLE, OpenTapeDevice, (LPCWSTR path, bool writable), (path, writable))                        \
  X(void, CloseTapeDevice, (HANDLE tape), (tape))                                                   \
  X(DWORD, GetTapeStatus, (HANDLE tape), (tape))                                                    \
  X(DWORD, GetTapeParameters, (HANDLE tape, DWORD operation, DWORD * size, void* info),             \
    (tape, operation, size, info))                                                                  \
  X(DWORD, SetTapeParameters, (HANDLE tape, DWORD operation, void* info), (tape, operation, info))  \
  X(DWORD, SetTapePosition,                                                                         \
    (HANDLE tape, DWORD method, DWORD partition, DWORD offset_low, DWORD offset_high, BOOL immediate), \
    (tape, method, partition, offset_low, offset_high, immediate))                                  \
  X(DWORD, GetTapePosition,                                                                         \
    (HANDLE tape, DWORD type, DWORD * partition, DWORD * offset_low, DWORD * offset_high),          \
    (tape, type, partition, offset_low, offset_high))                                               \
  X(DWORD, WriteTapemark, (HANDLE tape, DWORD type, DWORD count, BOOL immediate),                   \
    (tape, type, count, immediate))                                                                 \
  X(DWORD, CreateTapePartition, (HANDLE tape, DWORD method, DWORD count, DWORD size),               \
    (tape, method, count, size))                                                                    \
  /* One block: ERROR_FILEMARK_DETECTED at a filemark (0 bytes), ERROR_NO_DATA_DETECTED at */       \
  /* the end of the data, ERROR_MORE_DATA when the block is larger than the buffer. */              \
  X(DWORD, ReadTape, (HANDLE tape, void* buffer, DWORD size, DWORD* read), (tape, buffer, size, read)) \
  /* ERROR_END_OF_MEDIA when the medium is full. */                                                 \
  X(DWORD, WriteTape, (HANDLE tape, const void* buffer, DWORD size, DWORD* written),                \
    (tape, buffer, size, written))                                                                  \
  X(DWORD, EjectTape, (HANDLE tape), (tape))                                                        \
  /* The 36 bytes of standard INQUIRY data of the drive behind the handle. */                       \
  X(DWORD, InquireTape, (HANDLE tape, BYTE * data), (tape, data))

PLATFORM_DECLARE_API(tape, PLATFORM_TAPE_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_tape.name args; }
PLATFORM_TAPE_API(PLATFORM_X)
#undef PLATFORM_X
