// Placeholders until the upload and the recovery are part of the program.
// Not reachable yet: opening the remote storage stops every run before.
#include <stdexcept>

#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"

namespace Backup::Online {

int64_t RunPrefillUpload(char** /*argv*/, rio_dir* /*remote_root*/, const std::u16string& /*temporary_folder*/,
                         const std::u16string& /*final_folder*/, Interaction& /*interaction*/) {
  throw std::runtime_error("The upload is not part of this build yet.");
}

int64_t RunHaulbackRestore(int /*argc*/, char** /*argv*/, std::unique_ptr<rio_dir> /*final_folder*/,
                           Interaction& /*interaction*/) {
  throw std::runtime_error("The recovery is not part of this build yet.");
}

}  // namespace Backup::Online
