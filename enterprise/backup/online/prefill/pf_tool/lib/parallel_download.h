// Downloading one remote file into one local target: the file is cut into
// chunks that several readers, each on a connection of its own, read at once
// into a ring of buffers, while the calling thread writes them in file
// order. Chunks the service holds no data for are not read, and all-zero
// pages are not written: both become holes in the target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/file/dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

inline constexpr uint64_t kDownloadChunkSize = 0x2800000;  // 40 MiB
inline constexpr uint32_t kDownloadBuffers = 10;
// Pages of this size that hold only zeros are skipped with a seek.
inline constexpr uint64_t kSparsePage = 4096;

// Writes length bytes of buffer to target at its position, turning every
// whole all-zero page but a last partial one into a hole (SeekRel, then
// Truncate to the new position). Errors stay in target.
void SparseWrite(const uint8_t* buffer, uint64_t length, ro_file& target);

// Copies the file name of folder into target from target's position. The
// first stream (taken over) is the locked file to read; without one the name
// is opened with share flag 0. Files of more than ten chunks get extra
// readers, each opened with share flag 1 until the folder has no connection
// left. written receives the bytes of the chunks read (holes found through
// the allocation information do not count). Returns the first error, never
// throws. chunk_size is the chunk and buffer size (tests make it small).
// The error when a size the service gave for the file name cannot be
// trusted: beyond the signed 64-bit range, or other than the size the
// folder's listing gave (listed_size, when the listing was seen).
Common::Error CheckSourceSize(const std::u16string& name, uint64_t size, const uint64_t* listed_size);

// What the folder's listing says of a file.
struct ListedFile {
  uint64_t size = 0;       // logical size
  uint64_t allocated = 0;  // space the file takes on the service
};

// listed (may be null): the copy fails before any thread starts, with a
// text that names the file, when the size contradicts it; a size beyond the
// signed 64-bit range always fails so. Chunks are skipped as holes only when
// the allocation answers leave room for every byte the listing says is
// stored; otherwise, and without a listing, every chunk is read (a hole read
// from the service is zeros anyway). A read that ends before the size fails
// the copy, and so does a read at the size that still finds bytes (the size
// was short of the file). interaction (may be null) is told on the calling
// thread, one line each, of every read that broke off and is being resumed
// on a new connection.
Common::Error ParallelCopyFile(i_dir& folder, const std::u16string& name, ro_file& target, uint64_t& written,
                               std::unique_ptr<ri_file> first_stream, uint64_t chunk_size = kDownloadChunkSize,
                               const ListedFile* listed = nullptr, Interaction* interaction = nullptr);

}  // namespace Backup::Online
