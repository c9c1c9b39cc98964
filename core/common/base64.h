// Base64 encoding with a caller-chosen alphabet.
#pragma once

#include <cstdint>

namespace Common {

inline constexpr const char* kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes [first, end) into out and returns the end of the output. The caller
// sizes out as 4 * ceil(n / 3) characters; no terminator is written. Without
// pad a last group of 1 or 2 bytes gives 2 or 3 characters.
char* EncodeBase64(char* out, const uint8_t* first, const uint8_t* end, const char* alphabet,
                   bool pad);

}  // namespace Common
