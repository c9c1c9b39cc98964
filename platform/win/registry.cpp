// The read-only registry over one export-form text file.
#include "platform/win/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/utf.h"

// Answers registry calls from a text file that is parsed again on each key open. RegOpenKeyExW
// turns a root or an open parent into a folded path, reads the whole file and lets Scan collect
// that key's values and direct subkeys into a KeyObject, which is then registered behind a handle.
// Queries and enumerations on such a handle work from that snapshot, while enumerating a root
// opens it anew for each index. The folder setting is the one piece of shared state and sits
// behind a mutex. The writing calls check their handle or key at most and then refuse.
PLATFORM_DEFINE_API(registry, PLATFORM_REGISTRY_API)

namespace platform {
namespace {

constexpr DWORD ERROR_BADDB = 1009;
constexpr REGSAM kWriteAccess = 0x0002 /* set value */ | 0x0004 /* create subkey */ | 0x0020 /* create link */ |
                                0x00010000 /* delete */ | 0x00040000 /* write DAC */ | 0x00080000 /* write owner */ |
                                0x40000000 /* generic write */ | 0x10000000 /* generic all */;

// One parsed line of a section. The unnamed value ('@') has both names empty, so a lookup with a
// null or empty name finds it.
struct Value {
  std::string name;  // folded
  std::string display;  // as written
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A snapshot of one key, filled before its handle is registered and not changed afterwards, so
// calls can read it without a lock and a later edit of the file does not reach it.
class KeyObject final : public KernelObject {
 public:
  KeyObject() : KernelObject(ObjectKind::kOther) {}
  std::string path;  // folded, root name first, no trailing '\'
  std::vector<Value> values;
  std::vector<std::string> subkeys;  // as first written, in folded order
};

struct Settings {
  std::mutex mutex;
  std::string folder;
};

Settings& TheSettings() {
  static Settings* settings = new Settings;
  return *settings;
}

// Registry names compare without regard to case.
std::string Fold(std::string_view text) {
  // Only ASCII letters change, one byte for one byte. The bytes of multi-byte UTF-8 characters
  // stay as they are, and the length is kept, which Scan needs when it uses offsets from the
  // folded path in the unfolded one.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Doubles as the test for a predefined root: null means the handle has to be looked up as an
// opened key.
const char* RootName(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == HKEY_USERS) return "HKEY_USERS";
  return nullptr;
}

// A key path without empty components, in its own case.
std::string JoinKey(std::string_view path) {
  std::string out;
  std::string part;
  auto flush = [&] {
    if (part.empty()) return;
    if (!out.empty()) out.push_back('\\');
    out += part;
    part.clear();
  };
  for (char c : path) {
    if (c == '\\')
      flush();
    else
      part.push_back(c);
  }
  flush();
  return out;
}

// A key path without empty components, folded.
std::string NormalizeKey(std::string_view path) { return Fold(JoinKey(path)); }

bool ReadRegistryFile(std::string& text, DWORD& error) {
  std::string folder = RegistryFolder();
  const std::string path = folder + "/registry.reg";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Every failure to open, a refused permission too, counts as a missing file, and KeyToEnumerate
  // then shows an empty root.
  if (fd < 0) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  struct stat st {};
  // The cast turns a negative size into a huge one, so one comparison bounds the allocation below
  // on both sides.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRegistryFileBytes) {
    ::close(fd);
    error = ERROR_BADDB;
    return false;
  }
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted string at text[at] ('"' first); at moves past the closing quote.
bool ParseQuoted(std::string_view text, size_t& at, std::string& out) {
  if (at >= text.size() || text[at] != '"') return false;
  out.clear();
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\\') {
      if (++at >= text.size()) return false;
      c = text[at];
    }
    out.push_back(c);
  }
  return false;
}

bool ParseHexBytes(std::string_view text, std::vector<BYTE>& out) {
  out.clear();
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ',')) ++at;
    if (at >= text.size()) break;
    if (at + 1 >= text.size()) return false;
    const int hi = HexDigit(text[at]);
    const int lo = HexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<BYTE>(hi << 4 | lo));
    at += 2;
    // A separator must follow the pair: 0102 is rejected and not read as two bytes.
    if (at < text.size() && text[at] != ',' && text[at] != ' ' && text[at] != '\t') return false;
  }
  return true;
}

bool ParseValueData(std::string_view text, Value& value) {
  if (!text.empty() && text.front() == '"') {
    size_t at = 0;
    std::string s;
    if (!ParseQuoted(text, at, s)) return false;
    std::u16string wide;
    if (!Utf8ToUtf16(wide, s.data(), s.size())) return false;
    value.type = REG_SZ;
    // The terminator is part of the data: ab gives (2 + 1) * 2 = 6 bytes, and c_str() supplies the
    // final zero unit.
    value.data.resize((wide.size() + 1) * 2);
    std::memcpy(value.data.data(), wide.c_str(), value.data.size());
    return true;
  }
  if (text.substr(0, 6) == "dword:") {
    std::string_view digits = text.substr(6);
    // More than 8 digits would push bits out of a 32-bit DWORD. Fewer are fine: 1f gives 1 << 4 |
    // 15 = 31.
    if (digits.empty() || digits.size() > 8) return false;
    DWORD v = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      v = v << 4 | static_cast<DWORD>(d);
    }
    value.type = REG_DWORD;
    value.data.resize(4);
    std::memcpy(value.data.data(), &v, 4);
    return true;
  }
  if (text.substr(0, 4) == "hex:") {
    value.type = REG_BINARY;
    return ParseHexBytes(text.substr(4), value.data);
  }
  if (text.substr(0, 4) == "hex(") {
    const size_t close = text.find("):");
    // The digits start at offset 4, so close == 4 means an empty type and close > 12 more than 8
    // digits. For hex(b): close is 5 and the type 11, which is REG_QWORD.
    if (close == std::string_view::npos || close == 4 || close > 12) return false;
    DWORD type = 0;
    for (char c : text.substr(4, close - 4)) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      type = type << 4 | static_cast<DWORD>(d);
    }
    value.type = type;
    return ParseHexBytes(text.substr(close + 2), value.data);
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A key or value name that the calls can hand out and take back: UTF-8
// without NUL. A section or value whose name is anything else is passed
// over, so that every name listed opens or reads again.
bool UsableName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  std::u16string wide;
  return Utf8ToUtf16(wide, name.data(), name.size());
}

// Walks the file: whether the key exists, its values (the last one of a
// name wins) and the names of the keys right below it.
void Scan(const std::string& text, const std::string& key, bool& exists, std::vector<Value>& values,
          std::vector<std::string>& subkeys) {
  exists = false;
  values.clear();
  subkeys.clear();
  std::set<std::string> seen;  // folded subkey names
  std::string_view rest(text);
  // A UTF-8 byte order mark would otherwise hide the '[' of a section on the first line.
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  bool in_key = false;
  std::string logical;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // A trailing backslash continues a hex list on the next line.
    if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string_view::npos) {
      logical.append(line.substr(0, line.size() - 1));
      continue;
    }
    if (!logical.empty()) {
      logical.append(line);
      line = logical;
    }
    // line may view logical, which is cleared next, so the text is copied first.
    std::string owned(line);
    logical.clear();
    line = owned;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Any line that starts with '[' ends the section before it, even one that is skipped below,
      // so its values are not credited to the previous key.
      in_key = false;
      // The last ']' closes the name, so a key name may contain one itself. A section of the form
      // [-name] is skipped.
      const size_t close = line.rfind(']');
      if (close == std::string_view::npos || line.size() < 2 || line[1] == '-') continue;
      const std::string written = JoinKey(line.substr(1, close - 1));
      if (!UsableName(written)) continue;
      const std::string section = Fold(written);
      if (section == key) {
        exists = true;
        in_key = true;
      } else if (section.size() > key.size() && section.compare(0, key.size(), key) == 0 &&
                 section[key.size()] == '\\') {
        // A deeper section is enough for the key to exist, even if it has no section of its own.
        // The backslash test keeps A\SOFT from matching A\SOFTWARE.
        exists = true;
        // Offsets from the folded key fit written as well, since Fold keeps the length. With key
        // HKEY_USERS (10 characters) and section HKEY_USERS\Foo\Bar the search starts at 11, finds
        // the backslash at 14 and takes 14 - 10 - 1 = 3 characters, Foo.
        const size_t slash = written.find('\\', key.size() + 1);
        std::string child = written.substr(key.size() + 1, slash == std::string::npos ? slash : slash - key.size() - 1);
        // The first spelling met is kept; later ones that differ in case alone are dropped.
        if (seen.insert(Fold(child)).second) subkeys.push_back(std::move(child));
      }
      continue;
    }
    if (!in_key) continue;
    Value value;
    size_t at = 0;
    if (line[0] == '@') {
      at = 1;
    } else {
      std::string name;
      if (!ParseQuoted(line, at, name) || !UsableName(name)) continue;
      value.name = Fold(name);
      value.display = std::move(name);
    }
    const std::string_view after = Trim(line.substr(at));
    if (after.empty() || after[0] != '=') continue;
    // A line with bad data is dropped before the search below, so it does not displace an earlier
    // good value of the same name.
    if (!ParseValueData(Trim(after.substr(1)), value)) continue;
    // The older entry is removed rather than overwritten, so a repeated value takes the place and
    // spelling of its last line.
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (it->name == value.name) {
        values.erase(it);
        break;
      }
    }
    values.push_back(std::move(value));
  }
  std::sort(subkeys.begin(), subkeys.end(), [](const std::string& a, const std::string& b) { return Fold(a) < Fold(b); });
}

std::shared_ptr<KeyObject> LookupKey(HKEY key) {
  ObjectRef object = LookupObject(reinterpret_cast<HANDLE>(key));
  // Keys share ObjectKind::kOther with other objects such as the process token, so the cast, not
  // the kind, tells a key; other objects give null.
  return std::dynamic_pointer_cast<KeyObject>(object);
}

// A value's type and data out the Windows way: the size alone without a
// buffer, ERROR_MORE_DATA (with the size) when the buffer is short.
LSTATUS ValueOut(const Value& v, DWORD* type, BYTE* data, DWORD* size) {
  if (type) *type = v.type;
  const DWORD length = static_cast<DWORD>(v.data.size());
  if (!data) {
    if (size) *size = length;
    return ERROR_SUCCESS;
  }
  // Both callers reject a data buffer without a size, so size is not null here. With 2 bytes of
  // room for a 4-byte DWORD, *size becomes 4 and no data is copied.
  const DWORD room = *size;
  *size = length;
  if (room < length) return ERROR_MORE_DATA;
  if (length) std::memcpy(data, v.data.data(), length);
  return ERROR_SUCCESS;
}

// The key to enumerate: an open key, or a root read afresh (a root the file
// does not name is empty). ERROR_SUCCESS or the status to answer.
LSTATUS KeyToEnumerate(HKEY key, std::shared_ptr<KeyObject>& object) {
  if (!RootName(key)) {
    object = LookupKey(key);
    return object ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }
  // Goes through the g_registry table like an outside call. Each index of a root enumeration reads
  // the file again, so an edit in between can shift the entries.
  HKEY root = nullptr;
  const LSTATUS opened = ::RegOpenKeyExW(key, nullptr, 0, KEY_READ, &root);
  if (opened == ERROR_FILE_NOT_FOUND) {
    object = std::make_shared<KeyObject>();
    return ERROR_SUCCESS;
  }
  if (opened != ERROR_SUCCESS) return opened;
  // The shared pointer keeps the object alive after its handle is closed.
  object = LookupKey(root);
  ::RegCloseKey(root);
  return object ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// A name into a caller buffer of *size characters (with the terminator);
// *size becomes its length. ERROR_MORE_DATA when it does not fit.
LSTATUS NameOut(const std::string& name, LPWSTR buffer, DWORD* size) {
  const std::u16string wide = Utf8ToUtf16Lossy(name.data(), name.size());
  // Room for the terminator is needed: a name of 8 characters takes a *size of 9 or more. On
  // failure *size is left as it was.
  if (*size <= wide.size()) return ERROR_MORE_DATA;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  *size = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

}  // namespace

void SetRegistryFolder(const std::string& folder) {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  settings.folder = folder;
}

std::string RegistryFolder() {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  return settings.folder.empty() ? std::string(kDefaultRegistryFolder) : settings.folder;
}

namespace registry_impl {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (access & kWriteAccess) return ERROR_ACCESS_DENIED;
  try {
    std::string base;
    if (const char* root = RootName(key)) {
      base = root;
    } else {
      std::shared_ptr<KeyObject> parent = LookupKey(key);
      if (!parent) return ERROR_INVALID_HANDLE;
      base = parent->path;
    }
    std::string sub;
    if (subkey && !Utf16ToUtf8(sub, subkey, SIZE_MAX)) return ERROR_FILE_NOT_FOUND;
    // An empty or null subkey leaves a trailing backslash that NormalizeKey removes, so the same
    // key is read afresh under a new handle.
    const std::string path = NormalizeKey(base + "\\" + sub);

    std::string text;
    DWORD error = ERROR_SUCCESS;
    if (!ReadRegistryFile(text, error)) return static_cast<LSTATUS>(error);
    auto object = std::make_shared<KeyObject>();
    bool exists;
    Scan(text, path, exists, object->values, object->subkeys);
    if (!exists) return ERROR_FILE_NOT_FOUND;
    object->path = path;
    HANDLE handle = RegisterObject(std::move(object));
    if (!handle) return static_cast<LSTATUS>(GetLastError());
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object = LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  std::string wanted;
  if (name && !Utf16ToUtf8(wanted, name, SIZE_MAX)) return ERROR_FILE_NOT_FOUND;
  try {
    wanted = Fold(wanted);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  for (const Value& v : object->values) {
    if (v.name == wanted) return ValueOut(v, type, data, size);
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved, LPWSTR key_class,
                      DWORD* class_size, FILETIME* last_write) {
  if (!name || !name_size || reserved || (key_class && !class_size)) return ERROR_INVALID_PARAMETER;
  try {
    std::shared_ptr<KeyObject> object;
    if (LSTATUS status = KeyToEnumerate(key, object)) return status;
    if (index >= object->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    if (LSTATUS status = NameOut(object->subkeys[index], name, name_size)) return status;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Keys here have no class and no recorded write time.
  if (key_class && *class_size > 0) key_class[0] = 0;
  if (class_size) *class_size = 0;
  if (last_write) *last_write = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* data_size) {
  if (!name || !name_size || reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  try {
    std::shared_ptr<KeyObject> object;
    if (LSTATUS status = KeyToEnumerate(key, object)) return status;
    if (index >= object->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = object->values[index];
    // The name and its length go out before the data. If the data buffer is short, *name_size
    // already holds the length without the terminator, so a caller that retries has to set it
    // again.
    if (LSTATUS status = NameOut(v.display, name, name_size)) return status;
    return ValueOut(v, type, data, data_size);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegCloseKey(HKEY key) {
  // Roots are fixed values and not registered objects, so closing one has nothing to release.
  if (RootName(key)) return ERROR_SUCCESS;
  if (!LookupKey(key)) return ERROR_INVALID_HANDLE;
  UnregisterHandle(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, SECURITY_ATTRIBUTES*, PHKEY result,
                        DWORD* disposition) {
  if (result) *result = nullptr;
  if (disposition) *disposition = 0;
  return ERROR_ACCESS_DENIED;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) {
  if (!RootName(key) && !LookupKey(key)) return ERROR_INVALID_HANDLE;
  return ERROR_ACCESS_DENIED;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR) {
  if (!RootName(key) && !LookupKey(key)) return ERROR_INVALID_HANDLE;
  return ERROR_ACCESS_DENIED;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey) {
  if (!subkey) return ERROR_INVALID_PARAMETER;
  HKEY existing = nullptr;
  // Opens the key for reading just to tell a missing one, whose status is passed on, from an
  // existing one.
  const LSTATUS opened = ::RegOpenKeyExW(key, subkey, 0, KEY_READ, &existing);
  if (opened != ERROR_SUCCESS) return opened;
  ::RegCloseKey(existing);
  return ERROR_ACCESS_DENIED;
}

}  // namespace registry_impl
}  // namespace platform
