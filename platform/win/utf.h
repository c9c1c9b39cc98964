// UTF-8 <-> UTF-16 conversions of the layer (the Linux side speaks UTF-8).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Strict conversions: false on malformed input (unpaired surrogates, invalid
// or overlong UTF-8, values beyond U+10FFFF); out then holds nothing useful.
// count SIZE_MAX means up to the NUL.
bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t count);
bool Utf8ToUtf16(std::u16string& out, const char* text, size_t count);

// Malformed UTF-8 becomes U+FFFD (Linux texts such as environment values need
// not be valid UTF-8).
std::u16string Utf8ToUtf16Lossy(const char* text, size_t count);

size_t Utf16Length(const char16_t* text);

// One code point at a time, for callers that treat each sequence on its own.
// DecodeUtf8 reads the code point at text[i] (i < count) and advances past
// it; on a malformed sequence it returns false and advances by one byte.
bool DecodeUtf8(const unsigned char* text, size_t count, size_t& i, char32_t& cp);
void AppendUtf16(std::u16string& out, char32_t cp);
// The code point at text[i] (i < count), a surrogate pair joined and a lone
// surrogate as itself; advances past it.
char32_t DecodeUtf16(const char16_t* text, size_t count, size_t& i);
// As Utf16ToUtf8 (count given), with a lone surrogate written as U+FFFD;
// false when one was.
bool Utf16ToUtf8Lossy(std::string& out, const char16_t* text, size_t count);
// Any value up to U+10FFFF, a surrogate included (in its three-byte form).
void AppendUtf8(std::string& out, char32_t cp);
// Every unit kept, for texts that identify something: clean text gives its
// UTF-8, a lone surrogate its three-byte form, so no two texts give the
// same bytes (the strict decoders refuse the result when it is not clean).
std::string Utf16ToUtf8Exact(const char16_t* text, size_t count);

}  // namespace platform
