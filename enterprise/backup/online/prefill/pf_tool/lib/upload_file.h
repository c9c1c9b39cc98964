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
// A partly written target is resumed only when at most this much of its end
// matches the source.
inline constexpr uint64_t kResumeCompareWindow = 0x100000;

// Copies source (from its position) to target (at its position) with a
// reader and a writer thread of the shared pool, showing the progress line.
// Source and target stay the caller's. Returns the bytes written; throws the
// reader's Common::Error first, else the writer's.
int64_t UploadFile(ri_file& source, ro_file& target, const std::u16string& name, Interaction& interaction,
                   uint64_t buffer_size = kUploadBufferSize);

// Whether the target path under remote_root exists with the source's size.
// Every failure of the look-up just answers false.
bool IsAlreadyUploaded(ri_file& source, rio_dir& remote_root, const std::u16string& target_path);

// The lines for a target found complete: the message, a full progress line
// and an empty line.
void ReportAlreadyUploaded(const std::u16string& target_path, uint64_t size, Interaction& interaction);

// Positions source and target for appending: an empty target starts at 0; a
// longer one must end in the same bytes as the source has there (the last
// kResumeCompareWindow at most), else it throws 0x40013. Throws the errors
// of either file.
void ValidateTargetFile(ri_file& source, rio_file& target, const std::u16string& target_path,
                        Interaction& interaction);

}  // namespace Backup::Online
