// Source locations of errors and log sites.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

struct ErrorLocation {
  uint64_t line_tag = 0;            // per-file base + line
  const char* file = nullptr;       // constant program text, never copied
  const char* function = nullptr;   // qualified function name, constant text
  uint32_t line = 0;                // 0 = unknown
};

namespace location_detail {

// FNV-1a of the source path: the fixed per-file base of line tags.
consteval uint64_t FileTagBase(const char* path) {
  uint64_t h = 14695981039346656037ull;
  for (; *path; ++path) {
    h ^= static_cast<unsigned char>(*path);
    h *= 1099511628211ull;
  }
  return h & ~0xFFFFFull;  // leave room for line numbers
}

template <std::size_t N>
struct FunctionName {
  char text[N]{};
};

constexpr bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the keyword "operator" begins a name at i, the index just past its
// symbol ("<<", "()", "[]", ...); else i. Only ever run inside QualifiedName;
// constexpr, since clang 14 rejects consteval calls on its parameter there.
template <std::size_t N>
constexpr std::size_t SkipOperator(const char (&text)[N], std::size_t i) {
  constexpr char kKeyword[] = "operator";
  for (std::size_t k = 0; k < 8; ++k) {
    if (i + k >= N - 1 || text[i + k] != kKeyword[k]) return i;
  }
  if (i > 0 && IsIdentifierChar(text[i - 1])) return i;
  std::size_t j = i + 8;
  if (j < N - 1 && IsIdentifierChar(text[j])) return i;  // "operators", not the keyword
  if (j + 1 < N - 1 && text[j] == '(' && text[j + 1] == ')') return j + 2;
  while (j < N - 1 && text[j] != '(' && text[j] != ' ') ++j;
  return j;
}

// Cuts "ret ns::Class::Name<T>(args) const" down to "ns::Class::Name<T>".
template <std::size_t N>
consteval FunctionName<N> QualifiedName(const char (&pretty)[N]) {
  FunctionName<N> out{};
  std::size_t paren = N - 1;
  std::size_t name_end = N - 1;  // where the backward scan starts
  int depth = 0;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    std::size_t skipped = SkipOperator(pretty, i);
    if (skipped != i) {
      name_end = i;
      i = skipped - 1;
      continue;
    }
    char c = pretty[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0 && i > 0) {
      paren = i;
      break;
    }
  }
  if (name_end > paren) name_end = paren;
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = name_end; i > 0; --i) {
    char c = pretty[i - 1];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i;
      break;
    }
  }
  std::size_t k = 0;
  for (std::size_t i = start; i < paren; ++i) out.text[k++] = pretty[i];
  return out;
}

}  // namespace location_detail
}  // namespace Common

#define COMMON_FUNCTION_NAME                                                     \
  ([]() -> const char* {                                                         \
    static constexpr auto location_function_name_ = \
        ::Common::location_detail::QualifiedName(__PRETTY_FUNCTION__);          \
    return location_function_name_.text;                                                          \
  }())

// The location of the current source line.
#define LOCATION_HERE                                                                      \
  (::Common::ErrorLocation{::Common::location_detail::FileTagBase(__FILE__) + __LINE__,    \
                           __FILE__, COMMON_FUNCTION_NAME, static_cast<uint32_t>(__LINE__)})
