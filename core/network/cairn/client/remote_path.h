// The service knows no folders: a file is a UTF-8 name and suffix, and a
// listing takes one prefix. These are the translations between the
// '/'-separated wide paths the remote directory shows and those texts,
// chosen by the kind of account. Pure text work; nothing is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/network/cairn/client/client_info.h"
#include "core/network/cairn/client/serialize.h"

namespace Cairn::File {

struct EntryInfo {
  uint32_t type = 137;  // 0 file, 128 directory
  int64_t size = -1;
  int64_t allocatedSize = -1;
  int64_t time = 0;  // milliseconds since 1970
};

// Longest entry name a listing may give (UTF-16 units); longer ones are
// not entries.
inline constexpr size_t kMaxEntryNameLength = 1024;

EntryInfo FileEntryInfo(const FileInfoData& data);
EntryInfo DirEntryInfo();

// Applies text to path: a leading '/' restarts at the root, runs of '/'
// are one separator, "." and ".." are applied.
void AppendPath(std::u16string& path, const char16_t* text);
std::vector<std::u16string> SplitPathComponents(const std::u16string& path);

// Throw 0x4000D "The file is corrupted." on text that does not convert.
std::u16string ConvertFromCairn(const std::string& text);
std::string ConvertToCairn(const std::u16string& text);

class PathProcessor {
 public:
  virtual ~PathProcessor() = default;
  virtual bool IsValid() = 0;
  // The list prefix of the path taken as a directory; false when it is not.
  virtual bool GetFileListPrefix(std::string& prefix) = 0;
  // Whether a name from a listing of this directory is an entry of it.
  virtual bool ExtractDirEntry(const std::string& serverName, const FileInfoData& data, std::u16string& name,
                               EntryInfo& info) = 0;
  virtual void GetNameAndSuffix(std::string& name, std::string& suffix) = 0;

  // Throws 0x4000E for a brand that is not a number in 1..9999.
  static std::unique_ptr<PathProcessor> Make(const ClientInfo& info, const std::u16string& path);
};

bool ResolveNameAndSuffix(const ClientInfo& info, const std::u16string& path, std::string& name,
                          std::string& suffix);

}  // namespace Cairn::File
