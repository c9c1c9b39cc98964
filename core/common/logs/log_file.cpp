#include "core/common/logs/log_file.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/base64.h"
#include "core/common/datetime.h"
#include "core/common/error_binary.h"
#include "core/common/guid.h"
#include "core/common/logs/log_output.h"
#include "core/common/logs/program_data.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/common/xml.h"
#include "core/file/memory_file.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/security.h"
#include "platform/win/utf.h"

namespace Common {

namespace {

constexpr char kHeader[] = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
constexpr char kFooter[] = "</log>\r\n";
constexpr int kVersionMajor = 3;
constexpr int kVersionMinor = 1;
constexpr int kBuild = 125;
constexpr const char16_t* kDefaultProduct = u"Prefill";
// Names tried after the first one is taken: "<stem>-2.log" to "<stem>-99.log".
constexpr int kMaxNameTries = 99;
// A log is read whole before it is continued; a larger one gets a new file.
constexpr uint64_t kMaxContinuedLog = 16 * 1024 * 1024;

// ---- the set of log files ----

void ForwardMessage(void* context, int level, int module, int code, const char16_t* text);
void ForwardMessageEx(void* context, int level, int module, int code, const char16_t* text,
                      uint64_t value1, uint64_t value2);
void ForwardError(void* context, int level, const Common::Error& error);

// Never destroyed: threads may still trace while static objects go away at
// exit; Shutdown stops the dispatcher feeding it instead.
struct LogFileSet {
  RecursiveLock lock;
  std::map<FileTraceImpl*, uint32_t> files;
  bool registered = false;  // under lock
};

LogFileSet& Set() {
  static LogFileSet* set = new LogFileSet;
  return *set;
}

// Registers the forwarding functions once per feeding period. Called without
// the set's lock held: registration waits for dispatches in progress, which
// take that lock.
void EnsureRegistered() {
  LogFileSet& set = Set();
  {
    RecursiveLockGuard guard(set.lock);
    if (set.registered) return;
    set.registered = true;
  }
  RegisterTraceCallbacks(&ForwardMessage, &ForwardMessageEx, &ForwardError);
}

template <class Fn>
void ForEachLog(Fn&& fn) {
  LogFileSet& set = Set();
  RecursiveLockGuard guard(set.lock);
  for (auto& [log, count] : set.files) fn(*log);
}

void ForwardMessage(void* context, int level, int module, int code, const char16_t* text) {
  ForEachLog([&](FileTraceImpl& log) { log.Message(context, level, module, code, text); });
}

void ForwardMessageEx(void* context, int level, int module, int code, const char16_t* text,
                      uint64_t value1, uint64_t value2) {
  ForEachLog([&](FileTraceImpl& log) { log.MessageEx(context, level, module, code, text, value1, value2); });
}

void ForwardError(void* context, int level, const Common::Error& error) {
  ForEachLog([&](FileTraceImpl& log) { log.Error(context, level, error); });
}

void AttachLog(FileTraceImpl* log) {
  EnsureRegistered();
  LogFileSet& set = Set();
  RecursiveLockGuard guard(set.lock);
  ++set.files[log];
}

void DetachLog(FileTraceImpl* log) {
  LogFileSet& set = Set();
  RecursiveLockGuard guard(set.lock);
  auto found = set.files.find(log);
  if (found == set.files.end()) return;
  if (--found->second == 0) set.files.erase(found);
}

// Takes the log out whatever its count: nothing may reach it once it goes.
void RemoveLog(FileTraceImpl* log) {
  LogFileSet& set = Set();
  RecursiveLockGuard guard(set.lock);
  set.files.erase(log);
}

// ---- text ----

std::string Decimal(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  return buffer;
}

// A parameter name as an XML attribute name: characters a name cannot hold
// become '_', and a name must not start with a digit, '-' or '.'.
std::string AttributeName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    out += ok ? c : '_';
  }
  if (!out.empty() && ((out[0] >= '0' && out[0] <= '9') || out[0] == '-' || out[0] == '.')) out.insert(0, 1, '_');
  return out;
}

std::string EnvironmentValue(const char16_t* name) { return EscapeXmlText(GetEnvironmentText(name).c_str()); }

// The two header lines of a new file.
std::string HeaderText() {
  std::u16string product = GetEnvironmentText(u"ENV_TRACE_PRODUCT_NAME");
  if (product.empty()) product = kDefaultProduct;
  const std::string task = EnvironmentValue(u"ENV_TRACE_TASK_GUID");
  std::string header = kHeader;
  header += "<log uuid=\"" + EnvironmentValue(u"ENV_TRACE_PROCESS_GUID") + "\" product=\"" +
            EscapeXmlText(product.c_str()) + "\" version=\"" + Decimal(kVersionMajor) + "." +
            Decimal(kVersionMinor) + "\" build=\"" + Decimal(kBuild) + "\" ";
  if (!task.empty()) header += "task=\"" + task + "\" ";
  header += ">\r\n";
  return header;
}

// The head of an event up to its message attribute and the blank after it.
std::string EventHead(int tabs, uint32_t id, int level, uint32_t module, uint32_t code, uint64_t time,
                      const std::string& message) {
  std::string head(static_cast<size_t>(tabs), '\t');
  head += "<event id=\"" + Decimal(id) + "\" level=\"" + Decimal(static_cast<uint32_t>(level)) +
          "\" module=\"" + Decimal(module) + "\" code=\"" + Decimal(code) + "\" time=\"" + Decimal(time) +
          "\" message=\"" + message + "\" ";
  return head;
}

uint64_t NowSeconds() { return static_cast<uint64_t>(CurrentTimeMs() / 1000); }

// The attributes of a record's parameters ("name = "value" "), each name
// once: a name taken already gets "_2", "_3", ... appended.
std::string ParameterAttributes(const ErrorNode* node) {
  std::set<std::string> taken = {"id", "level", "module", "code", "time", "message", "line_tag", "hide"};
  std::string out;
  const char* names = node->type->GetNames ? node->type->GetNames(node) : nullptr;
  if (!names) return out;
  const std::string list = names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;
    const ErrorNodeType& type = *node->type;
    std::u16string value;
    if (const char16_t* wide = type.GetWideString ? type.GetWideString(node, name.c_str()) : nullptr) {
      value = wide;
    } else if (const char* narrow = type.GetString ? type.GetString(node, name.c_str()) : nullptr) {
      for (const char* p = narrow; *p; ++p) value += static_cast<char16_t>(static_cast<unsigned char>(*p));
    } else {
      const std::string number = Decimal(type.GetNumber ? type.GetNumber(node, name.c_str()) : 0);
      value.assign(number.begin(), number.end());
    }
    std::string attribute = AttributeName(name);
    if (taken.count(attribute)) {
      for (int n = 2;; ++n) {
        const std::string candidate = attribute + "_" + Decimal(static_cast<uint64_t>(n));
        if (!taken.count(candidate)) {
          attribute = candidate;
          break;
        }
      }
    }
    taken.insert(attribute);
    out += attribute + " = \"" + EscapeXmlText(value.c_str()) + "\" ";
  }
  return out;
}

std::string LineTag(uint64_t tag) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "line_tag=\"0x%" PRIX64 "\" ", tag);
  return buffer;
}

std::string Base64Of(const std::vector<uint8_t>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    char* end = EncodeBase64(text.data(), bytes.data(), bytes.data() + bytes.size(), kBase64Alphabet, true);
    text.resize(static_cast<size_t>(end - text.data()));
  }
  return text;
}

// "<stem>-<n><extension>" for the nth name tried.
std::u16string NumberedName(const std::u16string& name, int n) {
  const size_t dot = name.rfind(u'.');
  const std::u16string stem = dot == std::u16string::npos ? name : name.substr(0, dot);
  const std::u16string extension = dot == std::u16string::npos ? u"" : name.substr(dot);
  return stem + u"-" + Int64ToWide(n) + extension;
}

// Where the end tag of name begins when only blanks and line ends follow it
// in text; npos otherwise.
size_t ClosingTagAtEnd(const std::string& text, const std::string& name) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t end = text.size();
  while (end > 0 && blank(text[end - 1])) --end;
  if (end == 0 || text[end - 1] != '>') return std::string::npos;
  --end;
  while (end > 0 && blank(text[end - 1])) --end;
  const std::string open = "</" + name;
  if (end < open.size() || text.compare(end - open.size(), open.size(), open) != 0) return std::string::npos;
  return end - open.size();
}

}  // namespace

std::string EscapeXmlText(const char16_t* text) {
  std::string out;
  if (!text) return out;
  bool after_blank = true;  // set at the start and after a blank written as such
  for (const char16_t* p = text; *p; ++p) {
    const char16_t c = *p;
    if (c == u' ') {
      if (!after_blank && p[1] != 0) {
        out += ' ';
        after_blank = true;
      } else {
        out += "&#32;";
        after_blank = false;
      }
      continue;
    }
    after_blank = false;
    // p[1] is 0 at the end, so a pair is never read past it.
    size_t at = 0;
    const char32_t cp = platform::DecodeUtf16(p, 2, at);
    p += at - 1;
    if (c == u'\t' || c == u'\n' || c == u'\r') {
      out += "&#" + Decimal(c) + ";";
    } else if (!IsXmlChar(cp)) {
      // Nothing a log holds may stop its reader: a control, a lone
      // surrogate or a non-character shows as U+FFFD.
      platform::AppendUtf8(out, 0xFFFD);
    } else if (c == u'<') {
      out += "&lt;";
    } else if (c == u'&') {
      out += "&amp;";
    } else if (c == u'"') {
      out += "&quot;";
    } else {
      platform::AppendUtf8(out, cp);
    }
  }
  return out;
}

std::u16string MakeLogFileName() {
  const DateTime now = DateTime::NowLocal();
  if (now.IsValid()) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u-%02u-%02u-%02u.log", now.Year(), now.Month(), now.Day(),
                  now.Hour(), now.Minute(), now.Second());
    return Utf8ToWideString(buffer);
  }
  GUID guid{};
  Guid::Generate(guid);
  return Utf8ToWideString((Guid::ToString(guid) + ".log").c_str());
}

FileTraceImpl::FileTraceImpl(rio_dir& folder, const std::u16string& name, bool append)
    : folder_(folder.OpenDir(u".")), name_(name) {
  if (!folder_) return;
  if (append && OpenExisting()) {
    Attach();
    return;
  }
  for (int n = 1; n <= kMaxNameTries; ++n) {
    Common::Error error;
    if (CreateNew(n == 1 ? name : NumberedName(name, n), error)) break;
    if (error.Code() != file_error::kAlreadyExists) break;
  }
  if (!file_) return;
  WriteLocked(HeaderText());
  if (!file_->HasError()) Attach();
}

// Continues a log of the same name that holds events; false to start anew,
// the file left as it was. Only a document of this log's own form is
// continued: its root is "log", and once the closing tag is written again
// after the events this run adds it is whole. A closed log loses its closing
// tag (with the line end of whatever kind after it); an open one, as a
// crash leaves it, is continued only when it was cut between events.
bool FileTraceImpl::OpenExisting() {
  Common::Error error;
  std::unique_ptr<log_append_file> file(log_append_file::OpenExisting(*folder_, name_, error));
  if (!file) return false;
  const uint64_t size = file->SeekEnd(0);
  if (file->HasError() || size > kMaxContinuedLog) return false;
  std::string text(static_cast<size_t>(size), '\0');
  file->Seek(0);
  uint64_t got = 0;
  file->Read(text.data(), size, got);
  if (file->HasError() || got != size) return false;
  // Text is all this log writes: events after a binary document would leave
  // neither form readable.
  if (text.compare(0, 4, "BXML") == 0) return false;
  const size_t tag = ClosingTagAtEnd(text, "log");
  const size_t keep = tag == std::string::npos ? text.size() : tag;

  std::unique_ptr<MemoryFile> closed(NewMemoryFile());
  if (!closed) return false;
  closed->Write(text.data(), keep);
  closed->Write(kFooter, sizeof kFooter - 1);
  closed->Rewind();
  std::unique_ptr<XmlElement> root;
  int64_t line = 0;
  int64_t column = 0;
  if (closed->HasError() || !LoadXmlDocument(root, *closed, line, column) || !root || root->name != "log") return false;
  // The highest id so far, so no id comes twice; a log whose ids are used up
  // is not continued.
  uint32_t last_id = 0;
  for (const auto& child : root->children) {
    if (child->name == "event") last_id = std::max(last_id, child->GetUInt32Attribute("id", 0));
  }
  if (last_id == 0 || last_id == UINT32_MAX) return false;
  if (keep < text.size()) file->Truncate(keep);
  file->SeekEnd(0);
  if (file->HasError()) return false;
  counter_ = last_id;
  file_ = std::move(file);
  return true;
}

// Creates the file where no entry of that name exists.
bool FileTraceImpl::CreateNew(const std::u16string& name, Common::Error& error) {
  // The default mode, but in a folder of the whole machine nobody else may
  // write the log, whatever the umask allows.
  const mode_t mode = platform::DefaultCreationMode(false) & 0644;
  log_append_file* file = log_append_file::CreateNew(*folder_, name, mode, error);
  if (!file) return false;
  file_.reset(file);
  name_ = name;
  return true;
}

FileTraceImpl::~FileTraceImpl() {
  RemoveLog(this);
  CriticalSectionGuard guard(lock_);
  if (file_ && !file_->HasError()) {
    if (write_footer_) file_->Write(kFooter, sizeof kFooter - 1);
    file_->Flush();
  }
  file_.reset();
  folder_.reset();
}

bool FileTraceImpl::IsOpen() {
  CriticalSectionGuard guard(lock_);
  return file_ && !file_->HasError();
}

// Whether count more events can be numbered without an id coming twice.
bool FileTraceImpl::IdsLeft(uint32_t count) const { return count <= UINT32_MAX - counter_; }

void FileTraceImpl::WriteLocked(const std::string& bytes) {
  if (!file_ || file_->HasError()) return;
  file_->Write(bytes.data(), bytes.size());
  file_->Flush();
}

void FileTraceImpl::Message(void*, int level, int module, int code, const char16_t* text) {
  CriticalSectionGuard guard(lock_);
  if (!file_ || file_->HasError() || !IdsLeft(1)) return;
  const uint64_t time = NowSeconds();
  const std::string message = EscapeXmlText(text);
  std::string line = EventHead(1, ++counter_, level, static_cast<uint32_t>(module), static_cast<uint32_t>(code),
                               time, message);
  line += "/>\r\n";
  WriteLocked(line);
}

void FileTraceImpl::MessageEx(void* context, int level, int module, int code, const char16_t* text,
                              uint64_t, uint64_t) {
  Message(context, level, module, code, text);
}

void FileTraceImpl::Error(void* context, int level, const Common::Error& error) {
  if (error.Empty()) {
    Message(context, level, 0, 0, u"");
    return;
  }
  CriticalSectionGuard guard(lock_);
  uint32_t nodes = 0;
  for (const ErrorNode* node = error.Head(); node; node = node->next) ++nodes;
  if (!file_ || file_->HasError() || !IdsLeft(nodes)) return;
  std::string event;
  int depth = 1;
  for (const ErrorNode* node = error.Head(); node; node = node->next, ++depth) {
    const uint64_t time = NowSeconds();
    const std::string message = EscapeXmlText(GetLogText(node).c_str());
    const auto code = static_cast<uint32_t>(node->code);
    event += EventHead(depth, ++counter_, level, code >> 16, code & 0xFFFF, time, message);
    event += ParameterAttributes(node);
    event += LineTag(node->location.line_tag);
    if (depth == 1) {
      event += ">\r\n";
      event.append(static_cast<size_t>(depth + 1), '\t');
      event += "<error>" + Base64Of(SerializeError(error)) + "</error>\r\n";
      event.append(static_cast<size_t>(depth), '\t');
      event += "</event>\r\n";
    } else {
      event += "hide=\"1\" />\r\n";
    }
  }
  WriteLocked(event);
}

void FileTraceImpl::Attach() { AttachLog(this); }

void FileTraceImpl::Detach() { DetachLog(this); }

void FileTraceImpl::SetWriteFooter(bool write_footer) {
  CriticalSectionGuard guard(lock_);
  write_footer_ = write_footer;
}

std::unique_ptr<FileTraceImpl> CreateLogFile(bool append) {
  const std::u16string name = MakeLogFileName();
  std::unique_ptr<rio_dir> folder = OpenProgramDataFolder(kLogFolder);
  if (!folder) return nullptr;
  auto log = std::make_unique<FileTraceImpl>(*folder, name, append);
  if (!log->IsOpen()) return nullptr;
  return log;
}

namespace log_file_set {

uint32_t AttachCount(const FileTraceImpl* log) {
  LogFileSet& set = Set();
  RecursiveLockGuard guard(set.lock);
  auto found = set.files.find(const_cast<FileTraceImpl*>(log));
  return found == set.files.end() ? 0 : found->second;
}

size_t Size() {
  LogFileSet& set = Set();
  RecursiveLockGuard guard(set.lock);
  return set.files.size();
}

void Shutdown() {
  LogFileSet& set = Set();
  {
    RecursiveLockGuard guard(set.lock);
    if (!set.registered) return;
    set.registered = false;
  }
  UnregisterTraceCallbacks(&ForwardMessage);
}

}  // namespace log_file_set

}  // namespace Common
