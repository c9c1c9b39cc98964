// Random bytes from the system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

namespace Common {

// Fills all count bytes. When the system source fails: false if strong is
// set, otherwise the bytes come from a pseudo-random generator seeded once.
bool GenerateRandomBytes(void* buffer, size_t count, bool strong);

// A file name nobody can guess, of fixed length: prefix, 16 random
// hexadecimal digits and ".tmp". Made exclusively by its caller, a clash takes
// another.
std::u16string RandomFileName(const char16_t* prefix);

}  // namespace Common
