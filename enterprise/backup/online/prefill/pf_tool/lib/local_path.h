// Local paths given on the command line. The file layer reads paths the
// Windows way: a backslash separates folders, ".." is taken away by text,
// and some characters cannot stand in a name. A path is therefore turned into
// the one absolute path Linux itself makes of it, or refused with a message
// that names it; it is never read as another path.
#pragma once

#include <string>

namespace Backup::Online {

// The file layer's form of path (its option is named in the message), or a
// Common::Error with the operator's text (exit 8). Relative paths are taken
// from the current folder, and a ".." from the folder Linux reaches through
// it (links included).
std::u16string LocalPathArgument(const char* option, const char* path);

// Throws a Common::Error with the operator's text when Linux finds no folder
// at path (given with option): nothing there, or something else than a
// folder. Other failures are left to the folder's opening.
void RequireFolder(const char* option, const char* path);

}  // namespace Backup::Online
