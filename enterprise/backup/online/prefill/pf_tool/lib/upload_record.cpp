#include "enterprise/backup/online/prefill/pf_tool/lib/upload_record.h"

#include <openssl/evp.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/logs/program_data.h"
#include "core/common/random.h"
#include "core/common/text.h"
#include "platform/win/files.h"
#include "platform/win/utf.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {
namespace {

constexpr char kFirstLine[] = "pf_tool upload record 1";
// In the program's data folder, beside the log folder.
constexpr char16_t kRecordFolder[] = u"Uploads";

std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

std::string Hex(const std::string& bytes) {
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A name's bytes in a record and its key: its UTF-8, every unit kept, so a
// record vouches for no name but its own.
std::string Bytes(const std::u16string& name) { return platform::Utf16ToUtf8Exact(name.data(), name.size()); }

// Names go into the record as hex of their bytes, so no name can end a line.
std::string HexName(const std::u16string& name) { return Hex(Bytes(name)); }

// The record's lines: "key value", each ended by a line feed.
std::vector<std::pair<std::string_view, std::string_view>> Lines(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t blank = line.find(' ');
    lines.emplace_back(line.substr(0, blank), blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
  }
  return lines;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

Common::Error RecordError(Common::ErrorLocation location, const std::u16string& path, const char16_t* folder,
                          const Common::Error& cause) {
  // The folder as Linux names it, as the operator's other lines show local
  // paths; the file layer's form only when it names none.
  std::string local;
  const std::u16string shown = folder && platform::WindowsPathToLinux(folder, local) == 0
                                   ? Common::QuotedName(local)
                                   : Common::QuotedName(folder ? folder : u"");
  Common::Error error = Common::MakeErrorW(location, kErrorOperatorText,
                                           u"The record of what was uploaded into " + Common::QuotedName(path) +
                                               u" can be neither written nor removed in the folder " + shown +
                                               u", so the upload cannot go on.");
  error.SetReason(cause);
  return error;
}

}  // namespace

UploadRecords::UploadRecords(std::unique_ptr<rio_dir> folder, std::u16string service)
    : folder_(std::move(folder)), service_(std::move(service)) {}

UploadRecords::~UploadRecords() = default;

std::u16string UploadRecords::FileName(const std::u16string& path) const {
  const std::string key = Bytes(service_) + '\n' + Bytes(path);
  uint8_t digest[32] = {};
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != sizeof digest) {
    throw file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  }
  const std::string hex = Hex(digest, sizeof digest);
  return std::u16string(hex.begin(), hex.end()) + u".rec";
}

std::string UploadRecords::Text(const std::u16string& path, const EntryIdentity& identity, uint64_t confirmed) const {
  std::string text = std::string(kFirstLine) + "\n";
  text += "service " + HexName(service_) + "\n";
  text += "path " + HexName(path) + "\n";
  text += "entry " + HexName(identity.name) + "\n";
  text += "size " + std::to_string(identity.size) + "\n";
  text += "digest " + Hex(identity.digest.data(), identity.digest.size()) + "\n";
  text += "confirmed " + std::to_string(confirmed) + "\n";
  return text;
}

std::optional<uint64_t> UploadRecords::Find(const std::u16string& path, const EntryIdentity& identity) {
  // A link planted at the name is not followed: no record then.
  std::unique_ptr<ri_file> file(folder_->OpenINoFollow(FileName(path).c_str(), false));
  folder_->TakeError();
  if (!file) return std::nullopt;
  const uint64_t size = file->Size();
  if (file->TakeError().Failed() || size == 0 || size > kUploadRecordMaxBytes) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  uint64_t got = 0;
  file->Read(text.data(), size, got);
  if (file->TakeError().Failed() || got != size) return std::nullopt;

  const auto lines = Lines(text);
  const std::string expected = Text(path, identity, 0);
  const auto wanted = Lines(expected);
  // Every line but the count must be this file's and this entry's.
  if (lines.size() != wanted.size()) return std::nullopt;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != wanted[i]) return std::nullopt;
  }
  uint64_t confirmed = 0;
  if (lines.back().first != "confirmed" || !ParseNumber(lines.back().second, confirmed)) return std::nullopt;
  return confirmed <= identity.size ? confirmed : 0;
}

uint64_t UploadRecords::Confirmed(const std::u16string& path, const EntryIdentity& identity) {
  return Find(path, identity).value_or(0);
}

bool UploadRecords::TryWrite(const std::u16string& name, const std::string& text) {
  // No longer than a record's own name; nothing planted in advance holds it.
  const std::u16string temporary = Common::RandomFileName(u"~");
  bool written = false;
  {
    // Created anew through the folder: anything already there, a link
    // included, fails it.
    std::unique_ptr<ro_file> file(folder_->CreateNewO(temporary.c_str(), false, nullptr));
    const bool created = file && !folder_->TakeError().Failed();
    if (!created) return false;
    file->Write(text.data(), text.size());
    file->Flush();
    written = !file->TakeError().Failed();
  }
  if (written) {
    // The rename replaces whatever stands at the name, a link included.
    folder_->Rename(temporary.c_str(), name.c_str());
    written = !folder_->TakeError().Failed();
  }
  if (!written) {
    folder_->Remove(temporary.c_str());
    folder_->TakeError();
  }
  return written;
}

void UploadRecords::Write(const std::u16string& path, const EntryIdentity& identity, uint64_t confirmed) {
  const std::string text = Text(path, identity, confirmed);
  if (text.size() <= kUploadRecordMaxBytes && TryWrite(FileName(path), text)) return;
  Remove(path);
}

void UploadRecords::Remove(const std::u16string& path) {
  folder_->Remove(FileName(path).c_str());
  const Common::Error error = folder_->TakeError();
  if (error.Failed() && error.FindCode(file_error::kNotFound).Empty()) {
    throw RecordError(LOCATION_HERE, path, folder_->GetPath(), error);
  }
}

std::unique_ptr<UploadRecords> OpenUploadRecords(const std::u16string& service) {
  std::unique_ptr<rio_dir> folder = Common::OpenProgramDataFolder(kRecordFolder);
  if (!folder) return nullptr;
  return std::make_unique<UploadRecords>(std::move(folder), service);
}

}  // namespace Backup::Online
