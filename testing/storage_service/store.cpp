/*
 * Stores each client file as a plain file under a data folder and keeps locks, quotas, lies and
 * pending migrations in maps in memory. An operation first turns its FileRef into an escaped path,
 * where an empty path means bad input, then checks locks and limits, and last changes the disk.
 * The maps are guarded by mu_, which is not recursive: public methods take it, while private
 * helpers such as LocksOf and Usage expect it to be held already. Uploads and downloads hand an
 * open descriptor to the caller, so their bytes move outside the mutex.
 */
#include "storage_service/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "storage_service/protocol.h"

namespace storage_service {

namespace {

// Counted in bytes after escaping: a name of 100 '%' characters grows to 300 bytes and is refused.
constexpr size_t kMaxEntry = 255;

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this test also keeps the inner loop
    // from reading past the end.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above the Unicode range. For example, the
    // bytes C0 AF decode to 0x2F, which is below 0x80 and should have taken one byte, so the text
    // is invalid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Takes lower-case digits as well, but DecodeComponent still turns down "%2f", because encoding
// the result again gives "%2F".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Nanoseconds are cut, not rounded: 2 s and 1999 ns give 2000001.
uint64_t TimeMicros(const struct stat& st) {
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000ULL +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000ULL;
}

wire::FileInfo InfoOf(const struct stat& st) {
  wire::FileInfo info;
  info.lastChangeTime = TimeMicros(st);
  info.logicalSize = static_cast<uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the block size of the file system, so a file with
  // holes can show a physical size below its logical one.
  info.physicalSize = static_cast<uint64_t>(st.st_blocks) * 512ULL;
  return info;
}

// mkdir -p below an existing root; only the components after root are made.
bool MakeDirs(const std::string& root, const std::string& rel) {
  // Grows the path one component at a time: "accounts/c/bob" makes accounts, then accounts/c, then
  // accounts/c/bob. EEXIST counts as success, so calling this for folders that are already there
  // is harmless.
  std::string path = root;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    path += '/';
    path.append(rel, pos, next - pos);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  return true;
}

// Stops at one character, so "/" stays the root instead of turning into an empty path.
std::string TrimSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Entries of a folder, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened lists as empty, so an account that has stored nothing yet needs
  // no special case in the callers.
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

// Symmetric in its arguments. An exclusive lock fits beside nothing and two normal locks exclude
// each other; other pairs may coexist.
bool Compatible(uint8_t a, uint8_t b) {
  if (a == kLockExclusive || b == kLockExclusive) return false;
  return !(a == kLockNormal && b == kLockNormal);
}

// The flag makes the kernel test for an existing target and rename in one step. Where the flag is
// not supported, plain rename is used, which would replace the target, so callers must look for
// the target themselves first, under mu_. On failure errno is left for the caller to read.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  // Goes through the int overload, which closes the descriptor held so far before taking the new
  // one.
  if (this != &o) *this = o.Release();
  return *this;
}
Descriptor& Descriptor::operator=(int fd) {
  // Assigning the number already held must not close it, since it stays in use. Assigning -1
  // closes the descriptor and leaves the object empty.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
  return *this;
}
Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}
int Descriptor::Release() {
  const int fd = fd_;
  // Giving up the number here is what keeps two objects from closing the same descriptor.
  fd_ = -1;
  return fd;
}

std::optional<std::string> EncodeComponent(const std::string& text) {
  // A lone '%' cannot come from any other text, because each escape is three characters long, so
  // it is free to stand for the empty text.
  if (text.empty()) return std::string("%");
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only a dot in first place is escaped, which is enough to keep "." and ".." from reaching the
    // file system: ".." becomes "%2E." and ".a/b" becomes "%2Ea%2Fb".
    if (c == '%' || c == '/' || c == '\0' || (i == 0 && c == '.')) {
      // Room for '%', two hex digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  if (out.size() > kMaxEntry) return std::nullopt;
  return out;
}

std::optional<std::string> DecodeComponent(const std::string& entry) {
  // Has to come before the loop, which would refuse a lone '%' as a cut-off escape.
  if (entry == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] != '%') {
      out += entry[i];
      continue;
    }
    // Both digits must be present: in "a%2" the '%' is at 1 and 1 + 2 reaches the size 3, so the
    // entry is refused.
    if (i + 2 >= entry.size()) return std::nullopt;
    int hi = HexValue(entry[i + 1]), lo = HexValue(entry[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Only the canonical form decodes, so one name has one entry.
  auto again = EncodeComponent(out);
  // For example, "%41" decodes to "A", but "A" encodes as itself, so that entry is not accepted as
  // a second spelling.
  if (!again || *again != entry) return std::nullopt;
  return out;
}

bool ValidComponent(const std::string& text, bool allowEmpty) {
  if (text.empty()) return allowEmpty;
  if (text == "." || text == "..") return false;
  if (text.find('\0') != std::string::npos || text.find('/') != std::string::npos) return false;
  // List joins name and suffix with "::", so a component holding it would make the joined form
  // ambiguous.
  if (text.find("::") != std::string::npos) return false;
  if (!ValidUtf8(text)) return false;
  return EncodeComponent(text).has_value();
}

Store::Store(std::string dataDir, StoreOptions options)
    : dataDir_(TrimSlashes(std::move(dataDir))), options_(options) {
  std::random_device rd;
  // Lock ids count up from a random 64-bit start, so an id kept from an earlier run is unlikely to
  // match a new lock.
  nextLock_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  // Taking the error code keeps the constructor from throwing when the folder cannot be made;
  // Usable reports the outcome.
  std::error_code ec;
  std::filesystem::create_directories(dataDir_ + "/accounts", ec);
}

// Adding or removing an entry in a folder needs both write and search permission, hence the two
// access bits.
bool Store::Usable() const {
  struct stat st;
  return ::stat((dataDir_ + "/accounts").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access((dataDir_ + "/accounts").c_str(), W_OK | X_OK) == 0;
}

// "c:bob" maps to accounts/c/bob and "e:12#bob" to accounts/e/12/bob. The result is empty for
// other shapes, and callers take that as a malformed key.
std::string Store::AccountDir(const std::string& account) const {
  if (account.size() < 3 || account[1] != ':') return {};
  std::string body = account.substr(2);
  if (account[0] == 'c') {
    auto user = EncodeComponent(body);
    // The empty test is needed because EncodeComponent accepts empty text and would return "%".
    if (!user || body.empty()) return {};
    return dataDir_ + "/accounts/c/" + *user;
  }
  if (account[0] == 'e') {
    // The first '#' splits the key, so a user part may itself contain '#'.
    size_t hash = body.find('#');
    if (hash == std::string::npos || hash == 0) return {};
    std::string brand = body.substr(0, hash);
    // The brand goes into the path unescaped, which holds only because it is limited to digits. An
    // empty brand would pass this test and is refused above.
    if (!std::all_of(brand.begin(), brand.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    auto user = EncodeComponent(body.substr(hash + 1));
    if (!user || hash + 1 == body.size()) return {};
    return dataDir_ + "/accounts/e/" + brand + "/" + *user;
  }
  return {};
}

// An empty suffix is allowed and becomes the folder "%"; an empty name is not.
std::string Store::PathOf(const FileRef& f) const {
  std::string dir = AccountDir(f.account);
  auto suffix = EncodeComponent(f.suffix);
  auto name = EncodeComponent(f.name);
  if (dir.empty() || !suffix || !name || f.name.empty()) return {};
  return dir + "/" + *suffix + "/" + *name;
}

// Expired locks are dropped here, on access, so no timer is needed and what callers see is live.
// The map gains an empty entry for a file without locks. The reference survives calls for other
// files, but iterators into the vector may not survive another call for the same file.
std::vector<Store::LockRec>& Store::LocksOf(const FileRef& f) {
  auto& v = locks_[KeyOf(f)];
  auto now = std::chrono::steady_clock::now();
  v.erase(std::remove_if(v.begin(), v.end(), [&](const LockRec& r) { return r.expires <= now; }),
          v.end());
  return v;
}

uint64_t Store::NewLockId() {
  do {
    ++nextLock_;
  } while (nextLock_ == 0);
  return nextLock_;
}

uint32_t Store::CheckLockGiven(const FileRef& f, uint64_t lockId) {
  if (lockId == 0) return status::kOk;
  auto& locks = LocksOf(f);
  return std::any_of(locks.begin(), locks.end(), [&](const LockRec& r) { return r.id == lockId; }) ? status::kOk
                                                                                                   : status::kBadLock;
}

uint32_t Store::CheckWriter(const FileRef& f, uint64_t lockId) {
  // Any nonzero status ends the check, so this form relies on kOk being zero. A wrong id is
  // reported as kBadLock before conflicts are looked at.
  if (uint32_t st = CheckLockGiven(f, lockId)) return st;
  return CheckWritable(f, lockId);
}

// The level of the other locks does not matter: any live one blocks a change. With ownLock 0
// nothing is exempt, as no lock has that id.
uint32_t Store::CheckWritable(const FileRef& f, uint64_t ownLock) {
  auto& locks = LocksOf(f);
  for (const auto& l : locks)
    if (l.id != ownLock) return status::kLockConflict;
  return status::kOk;
}

// Walks the account's folders on every call, so the cost grows with the number of files. Logical
// sizes are added up, so holes count in full, and the file named by skip is left out of both
// totals.
void Store::Usage(const std::string& account, uint64_t& bytes, uint64_t& files,
                  const FileRef* skip) {
  bytes = 0;
  files = 0;
  std::string dir = AccountDir(account);
  if (dir.empty()) return;
  std::string skipPath = skip ? PathOf(*skip) : std::string();
  for (const auto& s : ListDir(dir)) {
    std::string sdir = dir + "/" + s;
    for (const auto& n : ListDir(sdir)) {
      std::string p = sdir + "/" + n;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (p == skipPath) continue;
      bytes += static_cast<uint64_t>(st.st_size);
      ++files;
    }
  }
}

// UINT64_MAX stands for "no limit" and saves the walk. Use above the limit gives 0 instead of
// wrapping: with hard 1000 and 1200 bytes stored, nothing is left.
uint64_t Store::QuotaLeft(const std::string& account, const FileRef* skip) {
  auto it = quotas_.find(account);
  if (it == quotas_.end() || it->second.hard == UINT64_MAX) return UINT64_MAX;
  uint64_t bytes, files;
  Usage(account, bytes, files, skip);
  return bytes >= it->second.hard ? 0 : it->second.hard - bytes;
}

uint32_t Store::GetSize(const FileRef& f, uint64_t& size) {
  wire::FileInfo info;
  uint32_t st = GetInfo(f, info);
  size = info.logicalSize;
  // GetInfo takes and releases mu_ itself, so it must be called before this line; holding the
  // mutex across that call would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto lie = lies_.find(f.name); st == status::kOk && lie != lies_.end() && lie->second.size)
    size = *lie->second.size;
  return st;
}

uint32_t Store::GetInfo(const FileRef& f, wire::FileInfo& info) {
  std::string path = PathOf(f);
  if (path.empty()) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st;
  // lstat does not follow links, so a symbolic link in the folder is not a regular file and counts
  // as missing.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status::kNoSuchFile;
  info = InfoOf(st);
  if (auto lie = lies_.find(f.name); lie != lies_.end() && lie->second.infoSize)
    info.logicalSize = *lie->second.infoSize;
  return status::kOk;
}

uint32_t Store::List(const std::string& account, ListForm form, const std::string& prefix,
                     std::map<std::string, wire::FileInfo>& out, std::vector<std::string>* twice) {
  out.clear();
  if (twice) twice->clear();
  std::string dir = AccountDir(account);
  if (dir.empty()) return status::kOk;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : ListDir(dir)) {
    auto suffix = DecodeComponent(s);
    // Entries that are not in canonical escaped form are passed over, as no FileRef could reach
    // them.
    if (!suffix) continue;
    std::string sdir = dir + "/" + s;
    for (const auto& n : ListDir(sdir)) {
      auto name = DecodeComponent(n);
      if (!name || name->empty()) continue;
      struct stat st;
      if (::lstat((sdir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string shown;
      if (form == ListForm::Consumer) {
        shown = *name + "::" + *suffix;
        if (shown.compare(0, prefix.size(), prefix) != 0) continue;
      } else {
        // With suffix "S" and name "n" the text is "S::n"; the prefix "S::" matches and leaves "n"
        // to be listed.
        shown = *suffix + "::" + *name;
        if (shown.compare(0, prefix.size(), prefix) != 0) continue;
        shown.erase(0, prefix.size());
        // The prefix was the whole text, so there is no name left to list.
        if (shown.empty()) continue;
      }
      wire::FileInfo info = InfoOf(st);
      if (auto lie = lies_.find(*name); lie != lies_.end()) {
        if (lie->second.listedSize) info.logicalSize = *lie->second.listedSize;
        if (lie->second.listedPhysicalSize) info.physicalSize = *lie->second.listedPhysicalSize;
        // The map holds each shown name once, so a repeated listing has to travel in this separate
        // vector.
        if (lie->second.listedTwice && twice) twice->push_back(shown);
      }
      out[shown] = info;
    }
  }
  return status::kOk;
}

uint32_t Store::Delete(const FileRef& f, uint64_t lockId) {
  std::string path = PathOf(f);
  if (path.empty()) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  // Locks are checked before existence, so a locked name answers with the conflict even if no such
  // file is there.
  if (uint32_t st = CheckWriter(f, lockId)) return st;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status::kNoSuchFile;
  if (::unlink(path.c_str()) != 0) return status::kIoFailure;
  ::rmdir(ParentOf(path).c_str());  // only when empty
  return status::kOk;
}

uint32_t Store::Rename(const FileRef& from, const FileRef& to, uint64_t lockId) {
  std::string src = PathOf(from), dst = PathOf(to);
  if (src.empty() || dst.empty()) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  if (uint32_t st = CheckWriter(from, lockId)) return st;
  // The lock given has to belong to the source only; the target must merely be free of other
  // locks.
  if (uint32_t st = CheckWritable(to, lockId)) return st;
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status::kNoSuchFile;
  // Must come before the target test, which would find the source itself and answer
  // kAlreadyExists.
  if (src == dst) return status::kOk;
  if (::lstat(dst.c_str(), &st) == 0) return status::kAlreadyExists;
  std::string dstDir = ParentOf(dst);
  // Cuts off the data folder and its slash: with "/d", "/d/accounts/c/bob/s" becomes
  // "accounts/c/bob/s".
  if (!MakeDirs(dataDir_, dstDir.substr(dataDir_.size() + 1))) return status::kIoFailure;
  // errno is read straight after the failed call. EEXIST here means the target appeared after the
  // lstat above.
  if (RenameNoReplace(src, dst) != 0) return errno == EEXIST ? status::kAlreadyExists : status::kIoFailure;
  ::rmdir(ParentOf(src).c_str());
  return status::kOk;
}

uint32_t Store::Swap(const FileRef& one, const FileRef& two, uint64_t oneLock, uint64_t twoLock) {
  std::string a = PathOf(one), b = PathOf(two);
  if (a.empty() || b.empty()) return status::kInvalidArgument;
  if (a == b) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  // Both ids are validated before any conflict is looked for, so a bad id on either file wins over
  // a lock conflict on the other.
  if (uint32_t st = CheckLockGiven(one, oneLock)) return st;
  if (uint32_t st = CheckLockGiven(two, twoLock)) return st;
  if (uint32_t st = CheckWritable(one, oneLock)) return st;
  if (uint32_t st = CheckWritable(two, twoLock)) return st;
  struct stat st;
  if (::lstat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status::kNoSuchFile;
  if (::lstat(b.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status::kNoSuchFile;
  // Exchanges both entries in one step, so neither name is ever missing. The three renames below
  // serve systems without this flag.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
    return status::kOk;
  if (errno != EINVAL && errno != ENOSYS) return status::kIoFailure;
  // A leading '.' never comes out of EncodeComponent, so this name is free.
  std::string tmp = ParentOf(a) + "/.swap";
  if (::rename(a.c_str(), tmp.c_str()) != 0) return status::kIoFailure;
  // If the second file cannot move, the first is put back under its own name before the failure is
  // reported.
  if (::rename(b.c_str(), a.c_str()) != 0) {
    ::rename(tmp.c_str(), a.c_str());
    return status::kIoFailure;
  }
  if (::rename(tmp.c_str(), b.c_str()) != 0) return status::kIoFailure;
  return status::kOk;
}

// Id 0 asks for a new lock; another id changes the level of that lock and restarts its lifetime.
// Existence is not checked, so a name can be locked before its file is created.
uint32_t Store::Lock(const FileRef& f, uint64_t lockId, uint8_t level, uint64_t& outLock) {
  if (PathOf(f).empty() || level > kLockExclusive) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  auto& locks = LocksOf(f);
  auto expires = std::chrono::steady_clock::now() + options_.lockTtl;
  // end() doubles as "no lock of its own". The loop below skips the caller's own lock, so a holder
  // can raise its level as long as no other lock is in the way.
  auto own = locks.end();
  if (lockId != 0) {
    own = std::find_if(locks.begin(), locks.end(), [&](const LockRec& r) { return r.id == lockId; });
    if (own == locks.end()) return status::kBadLock;
  }
  for (auto it = locks.begin(); it != locks.end(); ++it)
    if (it != own && !Compatible(it->level, level)) return status::kLockConflict;
  if (own != locks.end()) {
    own->level = level;
    own->expires = expires;
    outLock = own->id;
  } else {
    outLock = NewLockId();
    locks.push_back({outLock, level, expires});
  }
  return status::kOk;
}

uint32_t Store::Unlock(const FileRef& f, uint64_t lockId) {
  if (PathOf(f).empty()) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  auto& locks = LocksOf(f);
  auto it = std::find_if(locks.begin(), locks.end(), [&](const LockRec& r) { return r.id == lockId; });
  if (lockId == 0 || it == locks.end()) return status::kBadLock;
  locks.erase(it);
  // Removes the empty entry so the map does not grow with files once locked. The reference locks
  // dangles after this and must not be used.
  if (locks.empty()) locks_.erase(KeyOf(f));
  return status::kOk;
}

uint32_t Store::OpenCreate(const FileRef& f, uint8_t flags, uint64_t lockId, uint8_t level,
                           OpenCreateResult& out) {
  std::string path = PathOf(f);
  if (path.empty() || flags > (kOpenCreate | kOpenTruncate | kOpenNewFile) || level > kLockNone)
    return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  auto& locks = LocksOf(f);
  auto own = locks.end();
  if (lockId != 0) {
    own = std::find_if(locks.begin(), locks.end(), [&](const LockRec& r) { return r.id == lockId; });
    if (own == locks.end()) return status::kBadLock;
  }
  struct stat st;
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return status::kIoFailure;
  if (!exists && !(flags & kOpenCreate)) return status::kNoSuchFile;
  if (exists && (flags & kOpenNewFile)) return status::kAlreadyExists;
  // Creating or emptying the file demands that no other lock exists, while opening an existing
  // file as it is only needs a compatible level.
  bool modifies = !exists || (flags & kOpenTruncate);
  // Would the lock asked for fit beside the others?
  if (level != kLockNone)
    for (auto it = locks.begin(); it != locks.end(); ++it)
      if (it != own && !Compatible(it->level, level)) return status::kLockConflict;
  if (modifies)
    for (auto it = locks.begin(); it != locks.end(); ++it)
      if (it != own) return status::kLockConflict;
  // Only a new file adds to the count: with a limit of 3 and 3 files stored, the next creation is
  // refused, yet existing files still open.
  if (!exists) {
    auto q = quotas_.find(f.account);
    if (q != quotas_.end() && q->second.inodeHard != UINT64_MAX) {
      uint64_t bytes, files;
      Usage(f.account, bytes, files, nullptr);
      if (files >= q->second.inodeHard) return status::kQuotaExceeded;
    }
  }
  if (modifies) {
    std::string dir = ParentOf(path);
    if (!MakeDirs(dataDir_, dir.substr(dataDir_.size() + 1))) return status::kIoFailure;
    // The open is done for its effect of creating or truncating; the descriptor is closed at once.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | ((flags & kOpenTruncate) ? O_TRUNC : 0),
                    0600);
    if (fd < 0) return status::kIoFailure;
    ::close(fd);
  }
  auto expires = std::chrono::steady_clock::now() + options_.lockTtl;
  // With kLockNone the id given is echoed and its lock keeps its level and expiry.
  out.lock = lockId;
  if (level != kLockNone) {
    if (own != locks.end()) {
      own->level = level;
      own->expires = expires;
    } else {
      out.lock = NewLockId();
      locks.push_back({out.lock, level, expires});
    }
  }
  // Read again because creating or truncating changed size and time since the first lstat.
  if (::lstat(path.c_str(), &st) != 0) return status::kIoFailure;
  wire::FileInfo info = InfoOf(st);
  out.time = info.lastChangeTime;
  out.size = info.logicalSize;
  out.physicalSize = info.physicalSize;
  return status::kOk;
}

uint32_t Store::Sparse(const FileRef& f, uint64_t lockId, const std::vector<uint64_t>& offsets) {
  std::string path = PathOf(f);
  if (path.empty() || offsets.size() % 2 != 0) return status::kInvalidArgument;
  // Offsets come in pairs [begin, end). The upper bound keeps each value within off_t for the
  // casts below.
  for (size_t i = 0; i < offsets.size(); i += 2)
    if (offsets[i] > offsets[i + 1] || offsets[i + 1] > static_cast<uint64_t>(INT64_MAX))
      return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  if (uint32_t st = CheckWriter(f, lockId)) return st;
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? status::kNoSuchFile : status::kIoFailure;
  struct stat st;
  uint32_t result = status::kOk;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) result = status::kIoFailure;
  auto size = static_cast<uint64_t>(st.st_size);
  for (size_t i = 0; result == status::kOk && i < offsets.size(); i += 2) {
    // Clamping to the size means the file never grows: with 100 bytes, the range 50 to 200 becomes
    // 50 to 100, and a range past the end becomes empty and is skipped.
    uint64_t b = std::min(offsets[i], size), e = std::min(offsets[i + 1], size);
    if (b >= e) continue;
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(b),
                    static_cast<off_t>(e - b)) == 0)
      continue;
    if (errno != EOPNOTSUPP) {
      result = status::kIoFailure;
      break;
    }
    // No hole punching on this file system: the range still reads as zeros.
    std::vector<char> zeros(65536, 0);
    for (uint64_t p = b; p < e;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), e - p));
      // A write may be short, so the position advances by what was written. On failure the result
      // stops the outer loop as well.
      ssize_t w = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(p));
      if (w <= 0) {
        result = status::kIoFailure;
        break;
      }
      p += static_cast<uint64_t>(w);
    }
  }
  ::close(fd);
  return result;
}

// Fills values with the number of blocks holding data in each fragment, starting at the fragment
// that contains offset. The mutex is needed only for the lies at the end, since the two sizes do
// not change after construction.
uint32_t Store::AllocationInfo(const FileRef& f, uint64_t offset, uint32_t& fragmentSize,
                               uint32_t& blockSize, std::vector<uint32_t>& values) {
  std::string path = PathOf(f);
  if (path.empty()) return status::kInvalidArgument;
  fragmentSize = options_.fragmentSize;
  blockSize = options_.blockSize;
  values.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? status::kNoSuchFile : status::kIoFailure;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return status::kIoFailure;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t F = fragmentSize, B = blockSize;
  const uint64_t first = offset / F;
  // Starting at or past the end is not an error; the answer is simply an empty list.
  if (offset >= size) {
    ::close(fd);
    return status::kOk;
  }
  // Rounds the file's fragments up, then drops those before the start. With 1 MiB fragments, a
  // size of 2.5 MiB and an offset of 1.2 MiB, that is 3 - 1 = 2.
  uint64_t count = std::min<uint64_t>((size + F - 1) / F - first, options_.maxAllocFragments);
  values.assign(static_cast<size_t>(count), 0);
  const uint64_t rangeStart = first * F;
  const uint64_t rangeEnd = std::min(size, (first + count) * F);
  uint64_t pos = rangeStart;
  uint64_t nextBlock = rangeStart / B;  // blocks below this are counted already
  while (pos < rangeEnd) {
    off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (d < 0) {
      // ENXIO means there is no data from here to the end, so the remaining counts stay zero.
      if (errno == ENXIO) break;
      d = static_cast<off_t>(pos);  // no hole information: all data
    }
    auto dataStart = static_cast<uint64_t>(d);
    if (dataStart >= rangeEnd) break;
    off_t h = ::lseek(fd, d, SEEK_HOLE);
    uint64_t dataEnd = h < 0 ? rangeEnd : std::min(static_cast<uint64_t>(h), rangeEnd);
    // Two data ranges can share a block. With 4096-byte blocks, data ending at 5000 counts block 1
    // and sets nextBlock to 2, so data starting at 6000 does not count block 1 again.
    for (uint64_t blk = std::max(dataStart / B, nextBlock); blk * B < dataEnd; ++blk) {
      // A block larger than a fragment counts in every fragment it covers.
      const uint64_t blockEnd = std::min((blk + 1) * B, rangeEnd);
      // With 4096-byte blocks and 1024-byte fragments, block 0 adds one to fragments 0 to 3. The
      // lower bound first leaves out fragments that lie before the answer.
      for (uint64_t frag = std::max(blk * B / F, first); frag * F < blockEnd; ++frag) {
        if (frag - first < values.size()) ++values[static_cast<size_t>(frag - first)];
      }
      nextBlock = blk + 1;
    }
    // Ends the walk if no progress was made, which would otherwise loop forever.
    if (dataEnd <= pos) break;
    pos = dataEnd;
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto lie = lies_.find(f.name); lie != lies_.end()) {
    for (size_t i = 0; i < values.size(); ++i) {
      const uint64_t at = (first + i) * F;
      // Compares the fragment's end: with 1048576-byte fragments and noDataFrom 1500000, fragment
      // 0 keeps its count and fragment 1, ending at 2097152, is zeroed.
      if (lie->second.noData || (lie->second.noDataFrom && at + F > *lie->second.noDataFrom)) values[i] = 0;
    }
  }
  return status::kOk;
}

uint32_t Store::Quota(const std::string& account, QuotaReport& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // An account without a quota entry reports the defaults, meaning no limit.
  QuotaLimits limits;
  if (auto it = quotas_.find(account); it != quotas_.end()) limits = it->second;
  uint64_t bytes, files;
  Usage(account, bytes, files, nullptr);
  out.datahard = limits.hard;
  out.datasoft = limits.soft;
  // The substitute figure affects this report alone; QuotaLeft works from the real use.
  out.datacurrent = limits.reportedCurrent ? *limits.reportedCurrent : bytes;
  out.inodehard = limits.inodeHard;
  out.inodesoft = limits.inodeSoft;
  out.inodecurrent = files;
  return status::kOk;
}

uint32_t Store::BeginUpload(const FileRef& f, uint64_t lockId, bool replace, Upload& out) {
  std::string path = PathOf(f);
  if (path.empty()) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  if (uint32_t st = CheckWriter(f, lockId)) return st;
  struct stat st;
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return status::kIoFailure;
  if (!replace && !exists) return status::kNoSuchFile;
  auto q = quotas_.find(f.account);
  if (!exists && q != quotas_.end() && q->second.inodeHard != UINT64_MAX) {
    uint64_t bytes, files;
    Usage(f.account, bytes, files, nullptr);
    if (files >= q->second.inodeHard) return status::kQuotaExceeded;
  }
  // A replaced file's bytes are about to go, so they are not charged. With hard 1000, this file at
  // 600 and others at 300, replacing leaves 700 but appending leaves 100.
  uint64_t left = QuotaLeft(f.account, replace ? &f : nullptr);
  // Checked before the open, because O_TRUNC would already have destroyed the old content.
  if (left == 0) return status::kQuotaExceeded;
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  if (replace) {
    std::string dir = ParentOf(path);
    if (!MakeDirs(dataDir_, dir.substr(dataDir_.size() + 1))) return status::kIoFailure;
    flags |= O_CREAT | O_TRUNC;
  }
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return errno == ENOENT ? status::kNoSuchFile : status::kIoFailure;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return status::kIoFailure;
  }
  // Assigning a fresh Upload closes any descriptor that out still held.
  out = Upload();
  out.fd = fd;
  // Taken after the open, so it is 0 when replacing and the present length when appending.
  out.startOffset = static_cast<uint64_t>(st.st_size);
  if (auto lie = lies_.find(f.name); !replace && lie != lies_.end()) {
    if (lie->second.startOffset) out.startOffset = *lie->second.startOffset;
    const uint64_t held = static_cast<uint64_t>(st.st_size);
    // When both lies are set, this one wins over startOffset. Negative shifts work through
    // unsigned wrapping: 100 held with a shift of -10 gives 90.
    if (lie->second.startShift && held >= lie->second.shiftFrom)
      out.startOffset = held + static_cast<uint64_t>(*lie->second.startShift);
  }
  out.quotaLeft = left;
  return status::kOk;
}

// Takes neither mu_ nor any account of locks, so reading is not held up by other operations.
uint32_t Store::BeginDownload(const FileRef& f, uint64_t offset, uint64_t size, Download& out) {
  std::string path = PathOf(f);
  if (path.empty()) return status::kInvalidArgument;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? status::kNoSuchFile : status::kIoFailure;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return status::kIoFailure;
  }
  auto fsize = static_cast<uint64_t>(st.st_size);
  // An empty file answers kEndOfFile even for offset 0.
  if (offset >= fsize) {
    ::close(fd);
    return status::kEndOfFile;
  }
  out = Download();
  out.fd = fd;
  out.offset = offset;
  // Limits the length before adding, so a huge size cannot overflow: with 100 bytes, offset 40 and
  // size UINT64_MAX, the end is 100.
  out.end = offset + std::min(size, fsize - offset);
  return status::kOk;
}

bool Store::ValidMigration(const std::string& srcAccount, const std::string& srcSuffix,
                           const std::string& dstAccount, const std::string& dstSuffix) const {
  return !AccountDir(srcAccount).empty() && !AccountDir(dstAccount).empty() && ValidComponent(srcSuffix, false) &&
         ValidComponent(dstSuffix, false);
}

uint32_t Store::StartMigration(const std::string& srcAccount, const std::string& srcSuffix,
                               const std::string& dstAccount, const std::string& dstSuffix) {
  if (!ValidMigration(srcAccount, srcSuffix, dstAccount, dstSuffix)) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  // Only records the intent; no file moves yet. The destination is the key, so a second start for
  // the same destination replaces the first.
  migrations_[{dstAccount, dstSuffix}] = {srcAccount, srcSuffix};
  return status::kOk;
}

uint32_t Store::FinishMigration(const std::string& srcAccount, const std::string& srcSuffix,
                                const std::string& dstAccount, const std::string& dstSuffix) {
  if (!ValidMigration(srcAccount, srcSuffix, dstAccount, dstSuffix)) return status::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = migrations_.find({dstAccount, dstSuffix});
  if (it == migrations_.end() || it->second != std::make_pair(srcAccount, srcSuffix))
    return status::kNoSuchFile;
  // The encoded suffix is used without a test because ValidMigration has already shown that it can
  // be encoded.
  std::string srcDir = AccountDir(srcAccount) + "/" + *EncodeComponent(srcSuffix);
  std::vector<std::string> names;
  for (const auto& n : ListDir(srcDir))
    if (auto name = DecodeComponent(n); name && !name->empty()) names.push_back(*name);
  // The whole set is checked before anything moves, so a lock or an existing target refuses the
  // migration with all files still in place.
  for (const auto& n : names) {
    FileRef from{srcAccount, srcSuffix, n}, to{dstAccount, dstSuffix, n};
    if (!LocksOf(from).empty() || !LocksOf(to).empty()) return status::kLockConflict;
    struct stat st;
    if (::lstat(PathOf(to).c_str(), &st) == 0) return status::kAlreadyExists;
  }
  for (const auto& n : names) {
    std::string dst = PathOf({dstAccount, dstSuffix, n});
    std::string dir = ParentOf(dst);
    if (!MakeDirs(dataDir_, dir.substr(dataDir_.size() + 1))) return status::kIoFailure;
    // After a failure the migration stays pending, and a repeated call picks up the files still in
    // the source folder.
    if (RenameNoReplace(PathOf({srcAccount, srcSuffix, n}), dst) != 0) return status::kIoFailure;
  }
  ::rmdir(srcDir.c_str());
  migrations_.erase(it);
  return status::kOk;
}

void Store::SetQuota(const std::string& account, const QuotaLimits& limits) {
  std::lock_guard<std::mutex> lock(mu_);
  quotas_[account] = limits;
}

void Store::LieAbout(const std::string& name, const FileLie& lie) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the earlier lie as a whole; fields of the two are not merged.
  lies_[name] = lie;
}

void Store::ClearLies() {
  std::lock_guard<std::mutex> lock(mu_);
  lies_.clear();
}

void Store::SetLockTtl(std::chrono::milliseconds ttl) {
  std::lock_guard<std::mutex> lock(mu_);
  // Applies to locks taken or renewed from now on; existing ones keep the expiry they were given.
  options_.lockTtl = ttl;
}

void Store::ExpireLocks() {
  std::lock_guard<std::mutex> lock(mu_);
  // A client still using one of these ids gets kBadLock from then on.
  locks_.clear();
}

}  // namespace storage_service
