// Resolution of names and paths against a Windows directory's own path.
#include "core/file/windows/windows_path.h"

#include "platform/win/files.h"

namespace {

// Turns a name or path into the full Windows path a directory object holds, working on the text
// alone without asking the file system. ResolvePath picks a starting text from the form of the
// input (share, device, root, drive or plain name), then walks the rest character by character,
// gathering components and applying them to that text. RootLength tells it where the fixed part of
// a path ends. The result is assigned at the very end, so a refused text leaves the caller's
// string alone.
constexpr size_t kMaxComponent = 255;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// ':' is no name's character either, but in a path it may start a stream
// name: the resolver reads it itself.
bool IsRefused(char16_t c) { return c != u':' && platform::IsRefusedInName(c); }

bool EqualsNoCase(const char16_t* text, const char16_t* word) {
  for (; *word; ++text, ++word) {
    if (Upper(*text) != Upper(*word)) return false;
  }
  return true;
}

}  // namespace

size_t RootLength(const std::u16string& path) {
  if (path.size() <= 2) return 0;
  if (path[0] != u'\\') return 3;
  int found = 0;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == u'\\' && ++found == 3) return i + 1;
  }
  return 0;
}

bool IsValidFileName(const char16_t* name, bool drive_form) {
  if (!name) return false;
  const std::u16string text(name);
  if (drive_form) return text.size() == 2 && IsLetter(text[0]) && text[1] == u':';
  if (text.empty() || text.size() > kMaxComponent || text == u"." || text == u"..") return false;
  for (char16_t c : text) {
    if (platform::IsRefusedInName(c) || IsSeparator(c)) return false;
  }
  return true;
}

bool ResolvePath(const std::u16string& base, const char16_t* text, bool allow_streams, std::u16string& result) {
  if (!text || !*text) return false;
  const std::u16string in(text);
  const size_t n = in.size();
  std::u16string r;
  size_t at;

  if (n >= 2 && IsSeparator(in[0]) && IsSeparator(in[1])) {
    if (n >= 4 && in[2] == u'?' && IsSeparator(in[3])) {
      if (n >= 8 && EqualsNoCase(in.c_str() + 4, u"UNC") && IsSeparator(in[7])) {
        r = u"\\\\";
        at = 8;
      } else if (n >= 6 && IsLetter(in[4]) && in[5] == u':' && (n == 6 || IsSeparator(in[6]))) {
        r = {Upper(in[4]), u':', u'\\'};
        at = 6;
      } else {
        r = u"\\\\?\\";
        at = 4;
      }
    } else {
      r = u"\\\\";
      at = 2;
    }
  } else if (IsSeparator(in[0])) {
    const size_t root = RootLength(base);
    if (root == 0) return false;
    r = base.substr(0, root);
    at = 1;
  } else if (n >= 2 && IsLetter(in[0]) && in[1] == u':') {
    // A path relative to the directory, on the directory's own drive.
    if ((n == 2 || !IsSeparator(in[2])) && !base.empty() && base[0] == Upper(in[0]))
      r = base;
    else
      r = {Upper(in[0]), u':', u'\\'};
    at = 2;
  } else {
    r = base;
    at = 0;
  }

  std::u16string component;
  bool stream = false;
  // Appends a finished component; false when the path cannot hold it.
  auto handle = [&](bool colon_follows) -> bool {
    if (!stream && component == u".") {
    } else if (!stream && component == u"..") {
      if (!r.empty()) {
        size_t cut = 0;
        if (r.size() >= 2) {
          const size_t slash = r.rfind(u'\\', r.size() - 2);
          cut = slash == std::u16string::npos ? 0 : slash + 1;
        }
        r.resize(cut);
        if (r.size() < 3) r.clear();
      }
    } else {
      // A name cannot stand directly under the computer level.
      if (r.empty() || component.size() > kMaxComponent) return false;
      r += component;
      r.push_back(colon_follows ? u':' : u'\\');
    }
    component.clear();
    return true;
  };

  for (;; ++at) {
    if (at == n) {
      if (!component.empty()) {
        if (!handle(false)) return false;
      } else if (r.size() == 2 || (r.size() == 4 && r[0] == u'\\' && r[2] == u'?')) {
        return false;
      }
      break;
    }
    const char16_t c = in[at];
    if (IsRefused(c)) return false;
    if (IsSeparator(c)) {
      if (stream) return false;
      if (!component.empty() && !handle(false)) return false;
    } else if (c == u':') {
      if (stream || !allow_streams || RootLength(r) == 0) return false;
      const bool more = at + 1 < n;
      if (!component.empty()) {
        stream = true;
        if (!handle(more)) return false;
      } else {
        if (!more) return false;
        if (r.size() > RootLength(r)) {
          r.pop_back();
          r.push_back(u':');
          stream = true;
        }
      }
    } else {
      component.push_back(c);
    }
  }
  result = std::move(r);
  return true;
}
