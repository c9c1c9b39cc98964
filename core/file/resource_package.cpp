// The resource package and its localised string sets.
#include "core/file/resource_package.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/common/text.h"
#include "core/common/xml.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/files.h"

namespace {

struct LanguageMapping {
  const char* prefix;
  const char* language;
};

// Rows are tried in order and match as prefixes, so "zh_Hant_HK" takes the "zh_Hant" row. A locale
// without a row keeps only its first two letters, so a region that matters needs a row here.
constexpr LanguageMapping kLanguageMappings[] = {
    {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
    {"en_UK", "en_GB"}, {"es_ES", "es_ES"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
};

// A second folder name for the same translation, or null. ResourceLanguagesFrom adds it right
// after the language itself, so both spellings are tried before the next language.
const char* AliasOf(const std::string& language) {
  if (language == "zh_TW") return "zh";
  if (language == "es") return "es_ES";
  if (language == "pt_BR") return "pt";
  return nullptr;
}

struct LanguageList {
  std::mutex lock;
  std::vector<std::pair<const void*, std::function<void()>>> callbacks;
};

// Never destroyed: string sets of static objects may register at exit.
LanguageList& Languages() {
  static LanguageList* list = new LanguageList;
  return *list;
}

// A string set compares this with its own version_ and reads its document again when the two
// differ.
std::atomic<uint32_t> g_change_counter{0};

}  // namespace

std::string PackageLanguageOf(const std::string& locale_name) {
  // "pt_BR.UTF-8" becomes "pt_BR" and matches a row; "de_AT@euro" becomes "de_AT", matches none
  // and ends as "de". Without a '.' or '@' the search gives npos and the whole name is kept.
  std::string name = locale_name.substr(0, locale_name.find_first_of(".@"));
  if (name == "C" || name == "POSIX" || name.size() < 2) return std::string();
  for (const LanguageMapping& row : kLanguageMappings) {
    if (name.compare(0, std::strlen(row.prefix), row.prefix) == 0) return row.language;
  }
  return name.substr(0, 2);
}

std::vector<std::string> ResourceLanguagesFrom(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> entries;
  if (const char* list = getenv("LANGUAGE")) {
    std::string text = list;
    size_t from = 0;
    // colon is clamped to the text size, so from ends one past it: "de:fr" takes from through 0, 3
    // and 6. Empty entries, as in "de::fr", give no language and are dropped.
    while (from <= text.size()) {
      const size_t colon = std::min(text.find(':', from), text.size());
      const std::string language = PackageLanguageOf(text.substr(from, colon - from));
      if (!language.empty()) entries.push_back(language);
      from = colon + 1;
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (value && *value) {
      const std::string language = PackageLanguageOf(value);
      if (!language.empty()) entries.push_back(language);
      // The first variable that is set decides, even when it names no language: with LC_ALL "C"
      // and LANG "de_DE", LANG is not looked at.
      break;
    }
  }
  if (entries.empty()) entries.push_back("en");
  std::vector<std::string> expanded;
  for (const std::string& entry : entries) {
    // LANG "es_MX.UTF-8" gives the entry "es", which expands to "es", "es_ES". A name already in
    // the list keeps its earlier, better place.
    for (const char* name : {entry.c_str(), AliasOf(entry)}) {
      if (name && std::find(expanded.begin(), expanded.end(), name) == expanded.end()) expanded.push_back(name);
    }
  }
  return expanded;
}

const std::vector<std::string>& ResourceLanguages() {
  // The environment is read on the first call; later changes to it do not alter the list. The list
  // is never freed, so references to it stay valid during exit.
  static const std::vector<std::string>* list =
      new std::vector<std::string>(ResourceLanguagesFrom([](const char* name) { return std::getenv(name); }));
  return *list;
}

void RegisterLanguageChangeCallback(const void* key, std::function<void()> callback) {
  LanguageList& list = Languages();
  // The lock is held while the callback runs below, so a callback must not register another one. A
  // key already in the list returns before its callback is called.
  std::lock_guard guard(list.lock);
  for (const auto& entry : list.callbacks)
    if (entry.first == key) return;
  list.callbacks.emplace_back(key, std::move(callback));
  list.callbacks.back().second();
}

// ---------------------------------------------------------------------------
// The package

zip_file_impl* OpenResourcePackage(const char16_t* path) {
  if (!path) return nullptr;
  const std::u16string text = path;
  // The extension begins at the last '.' of the last component.
  size_t end = text.size();
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == u'/' || text[i] == u'\\') break;
    if (text[i] == u'.') {
      if (i + 1 < text.size()) end = i;
      break;
    }
  }
  // "C:\app\prog.exe" gives "C:\app\prog.dat". A name without an extension, or with a dot as its
  // last character, just gets ".dat" added.
  const std::u16string dat = text.substr(0, end) + u".dat";
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  if (!root) return nullptr;
  ri_file* file = root->OpenI(dat.c_str(), true);
  if (!file) file = root->OpenI(path, true);
  if (!file) return nullptr;
  return OpenZip(file);
}

void CloseResourcePackage(zip_file_impl* package) { delete package; }

ri_file* OpenForLanguage(zip_file_impl* package, const char* name, const char* language) {
  if (!package || !name || !language || !*language) return nullptr;
  // "es" and "resource.xml" give "es/resource.xml", while "en" gives plain "resource.xml".
  const std::string path = std::strcmp(language, "en") == 0 ? std::string(name) : std::string(language) + "/" + name;
  return package->OpenI(Common::Utf8StringToWide(path).c_str(), true);
}

ri_file* OpenLocalised(zip_file_impl* package, const char* name, char* language, size_t capacity) {
  auto give = [&](const std::string& taken) {
    if (!language || capacity == 0) return;
    const size_t n = std::min(taken.size(), capacity - 1);
    std::memcpy(language, taken.data(), n);
    language[n] = 0;
  };
  for (const std::string& candidate : ResourceLanguages()) {
    if (ri_file* file = OpenForLanguage(package, name, candidate.c_str())) {
      give(candidate);
      return file;
    }
  }
  // "en" is reported before the last attempt, so the language written does not show that a file
  // was found; only the returned pointer does.
  give("en");
  if (!package || !name) return nullptr;
  return package->OpenI(Common::Utf8StringToWide(name).c_str(), true);
}

// ---------------------------------------------------------------------------
// String sets

class resource_string_set {
 public:
  resource_string_set(zip_file_impl* package, const char* name)
      : package_(package), name_(name), version_(g_change_counter.load() - 1) {}

  // The document for the current language list; null when none could be read.
  const Common::XmlElement* CurrentDocument() {
    std::lock_guard guard(lock_);
    return CurrentDocumentLocked();
  }

  const char16_t* Lookup(const char* key) {
    std::lock_guard guard(lock_);
    const Common::XmlElement* root = CurrentDocumentLocked();
    if (!root) return nullptr;
    const std::u16string wanted(key, key + std::strlen(key));
    for (const auto& child : root->children) {
      if (child->name != "string") continue;
      auto name = child->attributes.find("name");
      if (name == child->attributes.end() || name->second != wanted) continue;
      if (child->texts.size() == 1) return child->texts[0].c_str();
      // Text interrupted by comments or elements: its runs joined once and
      // kept as long as the set (its document is kept as long).
      auto [kept, added] = joined_.try_emplace(child.get());
      if (added)
        for (const auto& run : child->texts) kept->second += run;
      // Map nodes do not move when others are added, so this pointer outlasts later lookups. An
      // element without any text run also ends here and gives an empty string, not null.
      return kept->second.c_str();
    }
    return nullptr;
  }

 private:
  const Common::XmlElement* CurrentDocumentLocked() {
    const uint32_t counter = g_change_counter.load();
    if (version_ != counter) {
      std::unique_ptr<Common::XmlElement> document;
      std::unique_ptr<ri_file> file(OpenLocalised(package_, name_.c_str(), nullptr, 0));
      if (file) {
        int64_t line = 0, column = 0;
        if (!Common::LoadXmlDocument(document, *file, line, column)) document.reset();
      }
      // A failed read is stored as null and the version is still taken, so the read is not
      // repeated until the counter moves, and an older document does not stand in for it.
      documents_.push_back(std::move(document));
      version_ = counter;
    }
    return documents_.empty() ? nullptr : documents_.back().get();
  }

  zip_file_impl* package_;
  std::string name_;
  // Starts one behind the counter so that the first request loads; from a counter of 0 it wraps to
  // 0xFFFFFFFF, which differs as well.
  uint32_t version_;
  // Older documents stay because Lookup has handed out pointers into their texts. The last entry
  // is the current one.
  std::vector<std::unique_ptr<Common::XmlElement>> documents_;
  // Keyed by element address, which is unambiguous because documents_ frees nothing before the set
  // goes.
  std::map<const Common::XmlElement*, std::u16string> joined_;
  std::mutex lock_;
};

namespace {
void AdvanceChangeCounter() { g_change_counter.fetch_add(1); }
}  // namespace

resource_string_set* CreateResourceSet(zip_file_impl* package, const char* name) {
  if (!package || !name) return nullptr;
  auto set = std::make_unique<resource_string_set>(package, name);
  // The function's address is the same key for every set, so one registration serves them all and
  // holds no pointer to a set. It comes before the first load because registering advances the
  // counter at once; loading first would make the next lookup read the file again.
  RegisterLanguageChangeCallback(reinterpret_cast<const void*>(&AdvanceChangeCounter), AdvanceChangeCounter);
  if (!set->CurrentDocument()) return nullptr;
  return set.release();
}

void DestroyResourceSet(resource_string_set* set) { delete set; }

const char16_t* LookupResourceString(resource_string_set* set, const char* key) {
  if (!set || !key) return nullptr;
  return set->Lookup(key);
}

// ---------------------------------------------------------------------------
// The program's own texts

std::u16string GetModuleFilePath() {
  char buffer[4096];
  // readlink writes no terminator, so the text is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::u16string();
  std::u16string path;
  if (!platform::LinuxPathToWindows(std::string(buffer, static_cast<size_t>(n)), path)) return std::u16string();
  if (path.size() > 260) path.resize(260);
  return path;
}

zip_file_impl* GetResourcePackage() {
  static std::atomic<zip_file_impl*> package{nullptr};
  if (zip_file_impl* known = package.load()) return known;
  zip_file_impl* opened = OpenResourcePackage(nullptr);
  if (!opened) {
    const std::u16string path = GetModuleFilePath();
    if (!path.empty()) opened = OpenResourcePackage(path.c_str());
  }
  if (!opened) return nullptr;
  zip_file_impl* expected = nullptr;
  // Two threads may both open the package. The one that stores its pointer first wins; the other
  // closes its own copy and returns the winner's, which the failed exchange has put in expected.
  if (!package.compare_exchange_strong(expected, opened)) {
    CloseResourcePackage(opened);
    return expected;
  }
  return opened;
}

const char16_t* GetLocalizedText(const char* key) {
  // The initialiser runs once, so a missing package or file leaves set null and every later call
  // returns null, although GetResourcePackage itself would try again.
  static resource_string_set* set = [] {
    zip_file_impl* package = GetResourcePackage();
    return package ? CreateResourceSet(package, "resource.xml") : nullptr;
  }();
  return LookupResourceString(set, key);
}
