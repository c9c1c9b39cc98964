// The service's status codes as the client sees them: the few that mean an
// ordinary file condition become file-layer codes, and any error is judged
// worth retrying or not.
#pragma once

#include "core/common/error.h"

namespace Cairn {

// A service code that means a file condition becomes a new module-4 error
// with the given error as its reason; anything else, and success, comes back
// unchanged.
Common::Error ConvertServerError(const Common::Error& error);

// True when trying again cannot help: by the head's code, or a contradiction
// of the service (kErrorServiceContradiction) anywhere in the chain.
bool IsFatalError(const Common::Error& error);

}  // namespace Cairn
