// Copying one container entry into its remote target: the overlapped copy
// itself, and the checks that skip a target already complete or resume one
// left partly written by an earlier attempt.
#pragma once

#include <cstdint>
#include <string>

#include "core/include/file/dir.h"
#include "core/include/file/file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

// Each of the two copy buffers holds this much: enough for one read and one
// write in flight, small enough to stay in memory already touched.
inline constexpr uint64_t kUploadBufferSize = 0x200000;
// Every comparison reads the first this many bytes, and the last as many
// where a record vouches for all before them; bytes are compared in pieces
// of this size.
inline constexpr uint64_t kResumeCompareWindow = 0x100000;

// Copies source (from its position) to target (at its position) with a
// reader and a writer thread of the shared pool, showing the progress line.
// Source and target stay the caller's. Returns the bytes written; throws the
// reader's Common::Error first, else the writer's.
int64_t UploadFile(ri_file& source, ro_file& target, const std::u16string& name, Interaction& interaction,
                   uint64_t buffer_size = kUploadBufferSize);

// Whether the target path under remote_root exists with the source's size
// and HoldsSourceBytes (with known) says its bytes are the source's. A
// failure to find or open the target answers false; one of the comparison is
// thrown. The source keeps its position.
bool IsAlreadyUploaded(ri_file& source, rio_dir& remote_root, const std::u16string& target_path,
                       uint64_t known = 0);

// The lines for a target found complete: the message, a full progress line
// and an empty line.
void ReportAlreadyUploaded(const std::u16string& target_path, uint64_t size, Interaction& interaction);

// Whether the first size bytes of target are the source's: a size alone does
// not tell one backup from another of the same names. known is how many
// bytes at the start a record of this machine shows to be the source's
// (UploadRecords); every byte from there on is read back and compared, and
// so are the first kResumeCompareWindow bytes, and the last as many when
// known covers them. A read cut by a network fault is sent again from the
// first byte not yet received. A target that reads short of size (its size
// came from the service) throws a kErrorOperatorText error naming
// target_path. Leaves both positions anywhere; throws the errors of either
// file.
bool HoldsSourceBytes(ri_file& source, ri_file& target, uint64_t size, const std::u16string& target_path,
                      uint64_t known = 0);

// Whether bytes [from, size) of target are the source's: a file's bytes
// that a broken upload stream could have touched. Throws as
// HoldsSourceBytes.
bool HoldsSourceBytesFrom(ri_file& source, ri_file& target, uint64_t from, uint64_t size,
                          const std::u16string& target_path);

// Positions source and target for appending: an empty target starts at 0; a
// longer one must hold the source's bytes (HoldsSourceBytes with known),
// else it throws 0x40013 with a kErrorOperatorText reason naming the file
// and the cause. Throws the errors of either file.
void ValidateTargetFile(ri_file& source, rio_file& target, const std::u16string& target_path,
                        Interaction& interaction, uint64_t known = 0);

}  // namespace Backup::Online
