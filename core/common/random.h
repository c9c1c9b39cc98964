// Random bytes from the system's cryptographic source.
#pragma once

#include <cstddef>

namespace Common {

// Fills all count bytes. When the system source fails: false if strong is
// set, otherwise the bytes come from a pseudo-random generator seeded once.
bool GenerateRandomBytes(void* buffer, size_t count, bool strong);

}  // namespace Common
