// Windows path texts as the Windows directories hold them: a full path ending
// with '\' (C:\data\, \\server\share\dir\), or empty for the computer, the
// level above the drive roots.
#pragma once

#include <cstddef>
#include <string>

// Resolves text against the directory path base. allow_streams admits the
// name:stream form of alternate data streams. On success the full path (ending
// with '\', or empty for the computer) is written to result; on failure result
// is left as it was.
bool ResolvePath(const std::u16string& base, const char16_t* text, bool allow_streams, std::u16string& result);

// Length of the root of a path: 0 for two characters or fewer; 3 ("X:\") when
// it does not start with '\'; else up to and including the third '\' counted
// from the second character (\\server\share\, \\?\Volume{...}\), 0 when there
// are fewer.
size_t RootLength(const std::u16string& path);

// drive_form: exactly a letter and a colon ("C:"). Otherwise a plain name of 1
// to 255 characters, neither "." nor "..", without control characters and
// without any of " * / : < > ? \ |.
bool IsValidFileName(const char16_t* name, bool drive_form);

// The step of every OpenDirOfFile: opens, with open, the folder part of path
// (up to its last '\', '/' or ':'; "." when it has none) and, when open
// answers a folder, moves path to the last component. path is not null.
template <class Open>
auto OpenFolderPart(const char16_t*& path, Open&& open) -> decltype(open(u".")) {
  const char16_t* last = nullptr;
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'/' || *p == u'\\' || *p == u':') last = p;
  if (!last) return open(u".");
  const std::u16string folder(path, static_cast<size_t>(last - path) + 1);
  auto* dir = open(folder.c_str());
  if (dir) path = last + 1;
  return dir;
}
