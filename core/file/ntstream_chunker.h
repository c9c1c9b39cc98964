// Walking a backup stream (the records BackupRead produces: a 20-byte header,
// the stream's name, its data) and handing it on in buffers of at most
// 64 KiB, from a resume position on; and the four security descriptors of a
// file kept as one blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/file/file.h"

// One buffer handed between the steps of a backup, owned by one of them at a
// time. The valid bytes are length bytes from data + offset.
class raw_data {
 public:
  // capacity and length both size; the bytes are null when they could not
  // be allocated.
  explicit raw_data(size_t size);
  virtual ~raw_data();
  raw_data(const raw_data&) = delete;
  raw_data& operator=(const raw_data&) = delete;

  uint8_t* data = nullptr;
  size_t length = 0;
  size_t offset = 0;
  size_t capacity = 0;
};

class file_backup_raw_data_factory {
 public:
  virtual ~file_backup_raw_data_factory() = default;
  // A new buffer of size bytes (length size, offset 0); null when memory
  // runs out.
  virtual raw_data* MakeRawData(size_t size);
};

// The sink of backed-up data: takes over each filled buffer; its failures
// stay in its own error.
class file_backup_stream : public virtual file_object, public file_backup_raw_data_factory {
 public:
  virtual void Write(std::unique_ptr<raw_data> data) = 0;
};

class ChunkNTBackupStreamCallback {
 public:
  virtual ~ChunkNTBackupStreamCallback() = default;
  // Told the bytes just delivered; false stops the walk (cancelled).
  virtual bool AddProgress(uint64_t bytes) = 0;
};

// Backup stream kinds and record layout.
inline constexpr uint32_t kBackupData = 1;
inline constexpr uint32_t kBackupSparseBlock = 9;
inline constexpr size_t kStreamHeaderSize = 20;

// Flags of ChunkNTBackupStream.
inline constexpr uint32_t kChunkDropData = 4;   // data and sparse records go nowhere
inline constexpr uint32_t kChunkDropOther = 8;  // every other record goes nowhere

// Walks stream to its end, delivering every byte from resume on to consumer
// (records dropped by the flags are passed over). The empty error at the
// end; 0x40001 around the failing step otherwise, 0x4000D for a damaged
// record, 0x4000F when callback answers false. reached, when given, receives
// the stream position up to which every byte was delivered or deliberately
// passed over: the resume position of a later pass.
Common::Error ChunkNTBackupStream(file_backup_stream* consumer, ri_file& stream, uint32_t flags,
                                  ChunkNTBackupStreamCallback* callback, uint64_t resume,
                                  uint64_t* reached = nullptr);

// A file's four security descriptors: DACL (4), group (2), owner (1), SACL
// (8), in that order; each self-relative, or absent.
class FileSecurityBlobs {
 public:
  struct Entry {
    uint32_t information;
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
  };

  FileSecurityBlobs();

  // Reads each descriptor of the file's security; one that cannot be read, or
  // that the file does not have, stays empty. Always true.
  bool Get(const char16_t* path);
  // Applies each descriptor that is there; failures are not reported. Always true.
  bool Set(const char16_t* path);
  // Four little-endian 32-bit lengths, each followed by its bytes; the
  // caller frees the block with delete[]. size: 16 plus the lengths.
  uint8_t* Serialise(uint32_t& size) const;
  // The inverse; false (and the list left empty) when the blob does not
  // hold four lengths or a length runs past its end.
  bool Deserialise(const uint8_t* bytes, size_t size);

  Entry entries[4];
};
