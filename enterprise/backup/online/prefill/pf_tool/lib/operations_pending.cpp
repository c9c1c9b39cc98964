// Placeholder until the recovery is part of the program.
#include <stdexcept>

#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"

namespace Backup::Online {

int64_t RunHaulbackRestore(int /*argc*/, char** /*argv*/, std::unique_ptr<rio_dir> /*final_folder*/,
                           Interaction& /*interaction*/) {
  throw std::runtime_error("The recovery is not part of this build yet.");
}

}  // namespace Backup::Online
