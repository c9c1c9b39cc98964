/*
 * Splits a path once, in the constructor of a processor, and settles there whether it is the root,
 * a folder or a file; the later calls only read that decision. PathProcessor::Make picks the
 * processor from the client's mode and brand. The two product kinds differ in which side of "::"
 * holds the folder. Callers test IsValid first, because the product processors throw on an invalid
 * path. Names coming back from a listing must pass IsSafeEntryName before they become entries.
 */
#include "core/network/cairn/client/remote_path.h"

#include <limits>

#include "core/common/error.h"
#include "core/common/text.h"
#include "core/include/file/file.h"

namespace Cairn::File {

namespace {

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Clips at the largest int64_t, since a plain cast of a larger value would turn negative and look
// like the -1 that EntryInfo starts with.
int64_t ClipSize(uint64_t value) { return static_cast<int64_t>(value < kMaxSigned ? value : kMaxSigned); }

[[noreturn]] void ThrowInvalidUsage(Common::ErrorLocation location) {
  throw file_error::Make(location, file_error::kInvalidUsage);
}

// A name from the service becomes an entry only when it cannot leave its
// folder: no separator, not "." or "..", no NUL, bounded length.
bool IsSafeEntryName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxEntryNameLength) return false;
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'/' || c == u'\\' || c == 0) return false;
  }
  return true;
}

// A flat view without folders: each path is valid, and the same joined text serves as list prefix
// and as file name, with an empty suffix.
class AdminPathProcessor final : public PathProcessor {
 public:
  explicit AdminPathProcessor(const std::u16string& path) {
    // Components are joined with nothing between them, so "/a/b" becomes "ab".
    for (const auto& component : SplitPathComponents(path)) adminName_ += ConvertToCairn(component);
  }
  bool IsValid() override { return true; }
  bool GetFileListPrefix(std::string& prefix) override {
    prefix = adminName_;
    return true;
  }
  bool ExtractDirEntry(const std::string& serverName, const FileInfoData& data, std::u16string& name,
                       EntryInfo& info) override {
    name = ConvertFromCairn(serverName);
    info = EntryInfo();
    if (!IsSafeEntryName(name)) {
      // The name is cleared so that a refused one does not reach the caller along with the false.
      name.clear();
      return false;
    }
    info = FileEntryInfo(data);
    return true;
  }
  void GetNameAndSuffix(std::string& name, std::string& suffix) override {
    name = adminName_;
    suffix.clear();
  }

 private:
  std::string adminName_;
};

class ProductPathProcessor : public PathProcessor {
 public:
  explicit ProductPathProcessor(const std::u16string& path) {
    components_ = SplitPathComponents(path);
    for (const auto& component : components_) {
      // The name and the folder are joined by "::", so a colon at either end or a "::" inside
      // would make the split ambiguous: "a:" and "b" would join as "a:::b". Returning here leaves
      // valid_ false. front() and back() need a non-empty component, which SplitPathComponents
      // guarantees.
      if (component.front() == u':' || component.back() == u':' || component.find(u"::") != std::u16string::npos)
        return;
    }
    // The depth decides the kind: "/" is the root, "/docs" a folder, "/docs/a.txt" a file.
    // Anything deeper stays invalid.
    switch (components_.size()) {
      case 0:
        valid_ = folder_ = root_ = true;
        break;
      case 1:
        valid_ = folder_ = true;
        break;
      case 2:
        valid_ = true;
        break;
      default:
        break;
    }
  }
  bool IsValid() override { return valid_; }
  void GetNameAndSuffix(std::string& name, std::string& suffix) override {
    if (!valid_) ThrowInvalidUsage(LOCATION_HERE);
    // The folder is the suffix and the file is the name: "/docs/a.txt" gives name "a.txt" and
    // suffix "docs". For a folder the name stays empty.
    suffix = components_.empty() ? std::string() : ConvertToCairn(components_[0]);
    name = components_.size() == 2 ? ConvertToCairn(components_[1]) : std::string();
  }

 protected:
  std::vector<std::u16string> components_;
  bool valid_ = false;
  bool folder_ = false;
  bool root_ = false;
};

class ConsumerPathProcessor final : public ProductPathProcessor {
 public:
  using ProductPathProcessor::ProductPathProcessor;
  bool GetFileListPrefix(std::string& prefix) override {
    if (!valid_) ThrowInvalidUsage(LOCATION_HERE);
    // The folder comes last in these names, so a prefix cannot select it. The listing is asked for
    // without one, and ExtractDirEntry drops the names that do not fit.
    prefix.clear();
    return folder_;
  }
  bool ExtractDirEntry(const std::string& serverName, const FileInfoData& data, std::u16string& name,
                       EntryInfo& info) override {
    name.clear();
    info = EntryInfo();
    if (!valid_ || !folder_) ThrowInvalidUsage(LOCATION_HERE);
    std::u16string text = ConvertFromCairn(serverName);
    if (root_) {
      // At the root only the folder part is wanted: "a.txt::docs" gives "docs". Two files in one
      // folder give the same entry name, so the caller must expect repeats.
      const size_t at = text.find(u"::");
      if (at == std::u16string::npos) return false;
      text.erase(0, at + 2);
      if (!IsSafeEntryName(text)) return false;
      name = std::move(text);
      info = DirEntryInfo();
      return true;
    }
    // Inside "docs" the name "a.txt::docs" gives "a.txt". The search runs from the end because the
    // folder is the last part.
    const size_t at = text.rfind(u"::" + components_[0]);
    if (at == std::u16string::npos) return false;
    text.resize(at);
    if (!IsSafeEntryName(text)) return false;
    name = std::move(text);
    info = FileEntryInfo(data);
    return true;
  }
};

class EnterprisePathProcessor final : public ProductPathProcessor {
 public:
  using ProductPathProcessor::ProductPathProcessor;
  bool GetFileListPrefix(std::string& prefix) override {
    if (!valid_) ThrowInvalidUsage(LOCATION_HERE);
    prefix.clear();
    if (!folder_) return false;
    // The folder comes first here, so the service can narrow the listing itself: "/docs" asks for
    // the prefix "docs::". The root keeps an empty prefix.
    if (!root_) prefix = ConvertToCairn(components_[0] + u"::");
    return true;
  }
  bool ExtractDirEntry(const std::string& serverName, const FileInfoData& data, std::u16string& name,
                       EntryInfo& info) override {
    name.clear();
    info = EntryInfo();
    if (!valid_ || !folder_) ThrowInvalidUsage(LOCATION_HERE);
    std::u16string text = ConvertFromCairn(serverName);
    // Keeps what stands before the first "::", or the whole text when there is none.
    const size_t at = text.find(u"::");
    if (at != std::u16string::npos) text.resize(at);
    if (!IsSafeEntryName(text)) return false;
    name = std::move(text);
    info = root_ ? DirEntryInfo() : FileEntryInfo(data);
    return true;
  }
};

}  // namespace

EntryInfo FileEntryInfo(const FileInfoData& data) {
  EntryInfo info;
  info.type = 0;
  info.size = ClipSize(data.logicalSize);
  info.allocatedSize = ClipSize(data.physicalSize);
  info.time = static_cast<int64_t>(data.lastChangeTime);
  return info;
}

EntryInfo DirEntryInfo() {
  EntryInfo info;
  info.type = 128;
  info.size = 0;
  info.allocatedSize = 0;
  info.time = 0;
  return info;
}

// Edits path in place and expects it to be absolute, such as "/" or "/docs". A null text changes
// nothing.
void AppendPath(std::u16string& path, const char16_t* text) {
  if (!text) return;
  if (*text == u'/') {
    path = u"/";
    ++text;
  }
  while (*text) {
    if (*text == u'/') {
      ++text;
      continue;
    }
    const char16_t* end = text;
    while (*end && *end != u'/') ++end;
    const std::u16string piece(text, end);
    text = end;
    if (piece == u".") continue;
    if (piece == u"..") {
      const size_t slash = path.rfind(u'/');
      // ".." cuts at the last slash: "/a/b" becomes "/a". When that slash is the leading one it is
      // kept, so "/a" becomes "/" and ".." at the root stays there.
      path.resize(slash == std::u16string::npos || slash == 0 ? std::min<size_t>(path.size(), 1) : slash);
      continue;
    }
    // The root already ends in its separator; adding one there would give "//a".
    if (path.size() > 1) path += u'/';
    path += piece;
  }
}

// Returns no empty, "." or ".." components: "/a//./b/../c" gives "a" and "c". A ".." with nothing
// before it is ignored, so the result cannot climb above the root.
std::vector<std::u16string> SplitPathComponents(const std::u16string& path) {
  std::vector<std::u16string> components;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find(u'/', at);
    if (slash == std::u16string::npos) slash = path.size();
    if (slash > at) {
      std::u16string piece = path.substr(at, slash - at);
      if (piece == u"..") {
        if (!components.empty()) components.pop_back();
      } else if (piece != u".") {
        components.push_back(std::move(piece));
      }
    }
    at = slash + 1;
  }
  return components;
}

std::u16string ConvertFromCairn(const std::string& text) {
  std::u16string out;
  if (!Common::Utf8ToWide(out, text.data(), text.size()))
    throw file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  // A NUL inside the text would have cut it short.
  if (text.find('\0') != std::string::npos) throw file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  return out;
}

std::string ConvertToCairn(const std::u16string& text) {
  std::string out;
  if (!Common::WideToUtf8(out, text.data(), text.size()) || text.find(u'\0') != std::u16string::npos)
    throw file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  return out;
}

std::unique_ptr<PathProcessor> PathProcessor::Make(const ClientInfo& info, const std::u16string& path) {
  // Admin mode is tested first, so the brand is not even checked for such a client. Further down
  // the parsed brand serves only as a check; the processor is given nothing but the path.
  if (info.adminMode) return std::make_unique<AdminPathProcessor>(path);
  if (info.brand.empty()) return std::make_unique<ConsumerPathProcessor>(path);
  uint64_t brand = 0;
  if (!Common::ParseUInt64(brand, info.brand.c_str(), 10) || brand < 1 || brand > 9999)
    throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
  return std::make_unique<EnterprisePathProcessor>(path);
}

// An invalid path gives false with both texts empty, while a bad brand or unconvertible text still
// throws. True does not mean a file: under a product account "/docs" succeeds with an empty name,
// so callers that need a file must look at the name too.
bool ResolveNameAndSuffix(const ClientInfo& info, const std::u16string& path, std::string& name,
                          std::string& suffix) {
  name.clear();
  suffix.clear();
  auto processor = PathProcessor::Make(info, path);
  if (!processor->IsValid()) return false;
  processor->GetNameAndSuffix(name, suffix);
  return true;
}

}  // namespace Cairn::File
