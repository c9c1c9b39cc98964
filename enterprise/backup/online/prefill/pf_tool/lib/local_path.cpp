/*
 * Turns a command-line path into one absolute path the file layer can carry, or throws an error
 * that names the option and the path. The given text is checked first and then made absolute, with
 * everything up to its last ".." resolved by the system. The result is checked again if it differs
 * from what was given, and converted to the Windows form last. A separate check throws when stat
 * finds nothing, or something other than a folder, at a path.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/local_path.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/common/text.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "platform/win/files.h"

namespace Backup::Online {

namespace {

// Whether the file layer reads the byte c as something else than a name's
// character (the backslash, its folder separator), or refuses it in a name.
bool IsLayerCharacter(char c) {
  // The cast keeps bytes above 0x7F, which UTF-8 names are full of, from arriving as negative
  // values where char is signed.
  return c == '\\' || platform::IsReservedNameCharacter(static_cast<unsigned char>(c));
}

[[noreturn]] void Refuse(const char* option, const char* path, const std::u16string& reason) {
  throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                           u"The path " + Common::QuotedName(std::string(path ? path : "")) + u" given with " +
                               Common::Utf8StringToWide(option) + u" cannot be used: " + reason);
}

std::u16string Quoted(char c) { return std::u16string(u"'") + static_cast<char16_t>(c) + u"'"; }

// The first reason why the absolute Linux path full cannot be carried by the
// file layer as it is; empty when it can. what names full in the reason.
std::u16string LayerProblem(const std::string& full, const std::u16string& what) {
  // Testing single bytes is enough: in UTF-8 each byte of a multi-byte character is 0x80 or more,
  // so none can pass for an ASCII character such as the backslash.
  for (char c : full) {
    if (IsLayerCharacter(c)) {
      if (c == '\\')
        return what + u" holds a backslash ('\\'), which this tool would read as a folder separator. Rename the "
                      u"folder or file, or give a path without it.";
      return what + u" holds " + Quoted(c) + u", which this tool cannot carry in a file or folder name. Rename "
                                           u"the folder or file, or give a path without it.";
    }
  }
  // PATH_MAX counts the terminating zero and NAME_MAX does not, hence >= here and > for the names
  // below.
  if (full.size() >= PATH_MAX)
    return what + u" is " + Common::Int64ToWide(static_cast<int64_t>(full.size())) + u" bytes long; a path must be "
           u"shorter than " + Common::Int64ToWide(PATH_MAX) + u" bytes.";
  size_t start = 0;
  while (start < full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    if (end - start > NAME_MAX)
      return what + u" holds a name of " + Common::Int64ToWide(static_cast<int64_t>(end - start)) +
             u" bytes; a name must not be longer than " + Common::Int64ToWide(NAME_MAX) + u" bytes.";
    start = end + 1;
  }
  return std::u16string();
}

std::u16string SystemText(int error) { return Common::Utf8StringToWide(std::strerror(error)); }

}  // namespace

std::u16string LocalPathArgument(const char* option, const char* path) {
  // Must come first: the code below builds a string from path and reads given[0] and given.back().
  if (!path || !*path) Refuse(option, path, u"it is empty.");
  const std::string given(path);
  std::u16string wide;
  if (!Common::Utf8ToWide(wide, given.data(), given.size()))
    Refuse(option, path, u"it is not UTF-8 text, and this tool takes only names in UTF-8.");
  for (char16_t c : wide) {
    if (Common::IsControlCharacter(c)) Refuse(option, path, u"it holds a control character.");
  }
  if (std::u16string problem = LayerProblem(given, u"it"); !problem.empty()) Refuse(option, path, problem);

  // The absolute form, as Linux reads it.
  std::string full;
  // An absolute path leaves full empty, since each part is appended below with its own leading
  // slash.
  if (given[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (!::getcwd(cwd.data(), cwd.size()))
      Refuse(option, path, u"the current folder cannot be read (" + SystemText(errno) + u").");
    full = cwd.data();
  }
  std::vector<std::string> parts;
  size_t last_up = std::string::npos;  // the last ".." in parts
  // Empty parts and "." are dropped, so "a//./b/" gives "a" and "b". Once end reaches the size,
  // start becomes size + 1 and the loop stops.
  for (size_t start = 0; start <= given.size();) {
    size_t end = given.find('/', start);
    if (end == std::string::npos) end = given.size();
    std::string part = given.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (part == "..") last_up = parts.size();
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  size_t next = 0;
  if (last_up != std::string::npos) {
    // The file layer would take ".." away by text; Linux goes up from where
    // the folder before it really is, through links.
    std::string head = full;
    // With the current folder /w and "link/../x", where link leads to /data/set, head is
    // "/w/link/..", realpath gives /data and the result is /data/x. Removing ".." by text would
    // give /w/x.
    for (size_t i = 0; i <= last_up; ++i) head += "/" + parts[i];
    // Each folder in head must exist for this to succeed. The parts after the last ".." are not
    // looked up, so they may name something yet to be created.
    char* real = ::realpath(head.c_str(), nullptr);
    if (!real) Refuse(option, path, u"the folder it names through \"..\" cannot be reached (" + SystemText(errno) + u").");
    full = real;
    ::free(real);
    // Root is emptied so that the next part gives "/x" and not "//x"; it is put back below if no
    // part follows.
    if (full == "/") full.clear();
    next = last_up + 1;
  }
  for (size_t i = next; i < parts.size(); ++i) full += "/" + parts[i];
  if (full.empty()) full = "/";
  // A trailing slash was lost in the split and is restored, so a path given as a folder stays one.
  if (given.back() == '/' && full.back() != '/') full.push_back('/');
  // The current folder or a link's target can bring in characters or lengths that the given text
  // did not have.
  if (full != given) {
    if (std::u16string problem = LayerProblem(full, u"its full path " + Common::QuotedName(full));
        !problem.empty())
      Refuse(option, path, problem);
  }

  std::u16string windows;
  if (!platform::LinuxPathToWindows(full, windows)) Refuse(option, path, u"it cannot be turned into a file path.");
  return windows;
}

void RequireFolder(const char* option, const char* path) {
  struct stat status {};
  std::u16string what;
  if (!path || !*path) return;
  if (::stat(path, &status) != 0) {
    // Other errors, such as a denied search permission, do not show that the folder is absent, so
    // nothing is claimed about them here.
    if (errno != ENOENT && errno != ENOTDIR) return;
    what = u" does not exist.";
  } else if (!S_ISDIR(status.st_mode)) {
    what = u" is not a folder.";
  } else {
    return;
  }
  throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                           u"The folder " + Common::QuotedName(std::string(path)) + u" given with " +
                               Common::Utf8StringToWide(option) + what);
}

}  // namespace Backup::Online
