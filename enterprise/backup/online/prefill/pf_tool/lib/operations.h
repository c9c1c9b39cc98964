// The upload ("--pf") and recovery ("--hbk") operations as the command line
// runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/include/file/dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

class UploadRecords;

// Returns the bytes written; throws Common::Error. records: this machine's
// records of what it sent to the service's files (upload_record.h); without
// them every byte already on the service is read back before it is taken.
int64_t RunPrefillUpload(char** argv, rio_dir* remote_root, const std::u16string& temporary_folder,
                         const std::u16string& final_folder, Interaction& interaction,
                         UploadRecords* records = nullptr);
int64_t RunHaulbackRestore(int argc, char** argv, std::unique_ptr<rio_dir> final_folder,
                           Interaction& interaction);

}  // namespace Backup::Online
