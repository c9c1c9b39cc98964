// The service's file store: files by (account, suffix, name) on disk under
// the data folder, with server locks, quotas and pending migrations kept in
// memory.
//
// On disk: <data>/accounts/e/<brand>/<user>/<suffix>/<name> for enterprise
// accounts and <data>/accounts/c/<user>/<suffix>/<name> for consumer
// accounts, every component escaped by EncodeComponent so that no text from
// a client can name anything outside its account's folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage_service/wire.h"

namespace storage_service {

// One file of one account.
struct FileRef {
  std::string account;  // "e:<brand>#<user>" or "c:<user>"
  std::string suffix;
  std::string name;
};

// Escapes a name for use as one folder entry: '%', '/' and a leading '.' as
// %XX, the empty text as "%". Returns nothing when the result would not fit
// in one entry (255 bytes).
std::optional<std::string> EncodeComponent(const std::string& text);
std::optional<std::string> DecodeComponent(const std::string& entry);

// A file or folder name from a client: at most 255 bytes once escaped, valid
// UTF-8, no NUL, no '/', no "::", not "." or "..". Empty only when allowed.
bool ValidComponent(const std::string& text, bool allowEmpty);

struct QuotaLimits {
  uint64_t hard = UINT64_MAX;
  uint64_t soft = UINT64_MAX;
  uint64_t inodeHard = UINT64_MAX;
  uint64_t inodeSoft = UINT64_MAX;
  // Reported as datacurrent instead of the real use when set.
  std::optional<uint64_t> reportedCurrent;
};

struct QuotaReport {
  uint64_t datahard, datasoft, datacurrent, inodehard, inodesoft, inodecurrent;
};

struct StoreOptions {
  std::chrono::milliseconds lockTtl{300000};
  uint32_t fragmentSize = 1u << 20;  // allocation information unit
  uint32_t blockSize = 4096;         // allocation information block
  uint32_t maxAllocFragments = 1024; // fragments per allocation answer
};

// What a lying service says about a file instead of the truth; each field
// that is set replaces the true answer.
struct FileLie {
  std::optional<uint64_t> size;          // GetFileSize
  std::optional<uint64_t> listedSize;    // the listing's logical size
  std::optional<uint64_t> infoSize;      // GetFileInfo's logical size
  std::optional<uint64_t> listedPhysicalSize;
  bool noData = false;                   // GetAllocationInfo: every fragment holds no data
  bool listedTwice = false;              // the listing names the file a second time
  std::optional<uint64_t> noDataFrom;    // GetAllocationInfo: so does the fragment holding this offset, and every later one
  std::optional<uint64_t> startOffset;   // AppendFile's reply start offset (the data still goes to the file's end)
  // AppendFile's reply start offset is the size held plus this (wrapping),
  // once the file holds at least shiftFrom bytes.
  std::optional<int64_t> startShift;
  uint64_t shiftFrom = 0;
};

// Which listing form the requester expects.
enum class ListForm { Consumer, Enterprise, Administrator };

// An open descriptor (or -1), closed by its one owner; moving it hands it on.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& o) noexcept : fd_(o.Release()) {}
  Descriptor& operator=(Descriptor&& o) noexcept;
  Descriptor& operator=(int fd);  // takes fd over
  ~Descriptor();
  operator int() const { return fd_; }

 private:
  int Release();
  int fd_ = -1;
};

// An open upload: appends go to fd at its end.
struct Upload {
  Descriptor fd;
  uint64_t startOffset = 0;
  uint64_t quotaLeft = UINT64_MAX;
};

// An open download of [offset, end).
struct Download {
  Descriptor fd;
  uint64_t offset = 0;
  uint64_t end = 0;
};

struct OpenCreateResult {
  uint64_t lock = 0;
  uint64_t time = 0;  // microseconds
  uint64_t size = 0;
  uint64_t physicalSize = 0;
};

class Store {
 public:
  Store(std::string dataDir, StoreOptions options);

  // Every operation answers a status word (protocol.h, status::).
  uint32_t GetSize(const FileRef& f, uint64_t& size);
  uint32_t GetInfo(const FileRef& f, wire::FileInfo& info);
  // Files of the account whose listing form begins with prefix: consumer
  // form "<name>::<suffix>", enterprise "<suffix>::<name>" with the prefix
  // cut off, administrator "<suffix>::<name>" below "<brand>#<user>::" with
  // the whole prefix cut off (the caller passes the part after the account).
  // twice (may be null) receives the listed names of files that a lie has
  // listed twice.
  uint32_t List(const std::string& account, ListForm form, const std::string& prefix,
                std::map<std::string, wire::FileInfo>& out, std::vector<std::string>* twice = nullptr);
  uint32_t Delete(const FileRef& f, uint64_t lock);
  uint32_t Rename(const FileRef& from, const FileRef& to, uint64_t lock);
  uint32_t Swap(const FileRef& one, const FileRef& two, uint64_t oneLock, uint64_t twoLock);
  uint32_t Lock(const FileRef& f, uint64_t lock, uint8_t level, uint64_t& outLock);
  uint32_t Unlock(const FileRef& f, uint64_t lock);
  uint32_t OpenCreate(const FileRef& f, uint8_t flags, uint64_t lock, uint8_t level,
                      OpenCreateResult& out);
  uint32_t Sparse(const FileRef& f, uint64_t lock, const std::vector<uint64_t>& offsets);
  uint32_t AllocationInfo(const FileRef& f, uint64_t offset, uint32_t& fragmentSize,
                          uint32_t& blockSize, std::vector<uint32_t>& values);
  uint32_t Quota(const std::string& account, QuotaReport& out);
  uint32_t BeginUpload(const FileRef& f, uint64_t lock, bool replace, Upload& out);
  uint32_t BeginDownload(const FileRef& f, uint64_t offset, uint64_t size, Download& out);
  uint32_t StartMigration(const std::string& srcAccount, const std::string& srcSuffix,
                          const std::string& dstAccount, const std::string& dstSuffix);
  uint32_t FinishMigration(const std::string& srcAccount, const std::string& srcSuffix,
                           const std::string& dstAccount, const std::string& dstSuffix);

  void SetQuota(const std::string& account, const QuotaLimits& limits);
  void SetLockTtl(std::chrono::milliseconds ttl);
  // Lies about every file of that name; ClearLies drops them all.
  void LieAbout(const std::string& name, const FileLie& lie);
  void ClearLies();
  // Every lock lapses now, as if its time-to-live had passed.
  void ExpireLocks();

  // Whether the data folder exists and can be written.
  bool Usable() const;

  // The folder of an account on disk (empty for a malformed key).
  std::string AccountDir(const std::string& account) const;

 private:
  struct LockRec {
    uint64_t id;
    uint8_t level;
    std::chrono::steady_clock::time_point expires;
  };
  using Key = std::tuple<std::string, std::string, std::string>;

  std::string PathOf(const FileRef& f) const;  // empty when not encodable
  static Key KeyOf(const FileRef& f) { return {f.account, f.suffix, f.name}; }
  std::vector<LockRec>& LocksOf(const FileRef& f);
  uint32_t CheckWritable(const FileRef& f, uint64_t ownLock);
  // kBadLock when lockId is given (not 0) but is none of f's locks.
  uint32_t CheckLockGiven(const FileRef& f, uint64_t lockId);
  // Both: the lock given is f's, and no other lock stands in the way.
  uint32_t CheckWriter(const FileRef& f, uint64_t lockId);
  bool ValidMigration(const std::string& srcAccount, const std::string& srcSuffix, const std::string& dstAccount,
                      const std::string& dstSuffix) const;
  void Usage(const std::string& account, uint64_t& bytes, uint64_t& files, const FileRef* skip);
  uint64_t QuotaLeft(const std::string& account, const FileRef* skip);
  uint64_t NewLockId();

  const std::string dataDir_;
  StoreOptions options_;
  std::mutex mu_;
  std::map<Key, std::vector<LockRec>> locks_;
  std::map<std::string, QuotaLimits> quotas_;
  std::map<std::string, FileLie> lies_;  // by file name
  // (destination account, destination suffix) -> (source account, source suffix)
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> migrations_;
  uint64_t nextLock_;
};

}  // namespace storage_service
