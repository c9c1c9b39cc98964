// Formatting with C99 results, UTF conversions, facts about the machine,
// and the entry points that do nothing here.
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "platform/win/errors.h"
#include "platform/win/utf.h"
#include "rux_io/malloc.h"
#include "rux_io/util.h"

extern "C" {

// Thin C entry points over the system library and the UTF converters. Both converters first build
// the text in a C++ string, then return a separate zero-terminated block that the caller frees,
// with nullptr for failure. The formatters return the length the whole text needs, so a result of
// size or more means the output was cut.
RUX_API int rux_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  return vsnprintf(buf, size, fmt, ap);
}

RUX_API int rux_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

RUX_API char16_t* rux_utf8_to_utf16(const char* s, int len) {
  // NULL is kept for malformed input: an empty text converts to an empty one.
  std::u16string out;
  // A negative len becomes SIZE_MAX, for text that ends at its terminator. With len 0 the
  // converter is skipped, so s is not read.
  if (len != 0 && !platform::Utf8ToUtf16(out, s, len < 0 ? SIZE_MAX : static_cast<size_t>(len))) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  // One extra unit holds the terminator that c_str() supplies: "ab" takes (2 + 1) * 2 = 6 bytes.
  auto* r = static_cast<char16_t*>(
      __rux_malloc(nullptr, RUX_HERE, 0, (out.size() + 1) * sizeof(char16_t)));
  if (r == nullptr) return nullptr;
  memcpy(r, out.c_str(), (out.size() + 1) * sizeof(char16_t));
  return r;
}

RUX_API char* rux_utf16_to_utf8(const char16_t* s, int len) {
  std::string out;
  if (len != 0 && !platform::Utf16ToUtf8(out, s, len < 0 ? SIZE_MAX : static_cast<size_t>(len))) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  return __rux_strndup(nullptr, RUX_HERE, 0, out.c_str(), out.size());
}

RUX_API int rux_nr_processors(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; the result is at least 1, so callers may divide by it.
  return n > 0 ? static_cast<int>(n) : 1;
}

RUX_API uint64_t rux_phys_memory_size(void) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // Both factors are widened before the multiplication; 0 stands for an unknown size.
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

RUX_API int is_root(void) { return geteuid() == 0 ? 1 : 0; }

RUX_API int set_user_if_root(const char* name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A missing entry is reported as result 0 with found left null, so both are tested. The strings
  // in pw point into buf and end with this call.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return -static_cast<int>(ERROR_NO_SUCH_USER);
  return strcasecmp(found->pw_name, name) == 0 ? 0 : -1;
}

RUX_API int rux_signal_add_handler(int, void (*)(int)) { return 0; }
RUX_API int rux_signal_block(int) { return 0; }
RUX_API int is_dir_user_valid(const char*) { return 0; }
RUX_API void rux_thread_setname(const char*) {}

}  // extern "C"
