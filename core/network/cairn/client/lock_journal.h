// Server locks outlive a client that dies holding them. Each process keeps a
// journal of the locks it takes and releases in a local folder; the next
// client over that folder reads the journals of processes that are gone and
// releases their locks before it locks the same file itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"

class rio_dir;

namespace Cairn {

class LockJournal {
 public:
  // Names and suffixes as sent to the service (UTF-8). A failed write is
  // returned, never thrown.
  virtual Common::Error RecordLock(const std::string& name, const std::string& suffix, uint64_t lockId) = 0;
  virtual Common::Error RecordUnlock(const std::string& name, const std::string& suffix, uint64_t lockId) = 0;
  virtual ~LockJournal() = default;
};

class LockStorage : public LockJournal {
 public:
  // The file's stale locks younger than kLockJournalMaxAgeMs, in increasing
  // order; they are handed out once.
  virtual std::vector<uint64_t> TakeStaleLocks(const std::string& name, const std::string& suffix) = 0;
};

// Beyond this age a journal and a stale lock are worth nothing.
inline constexpr int64_t kLockJournalMaxAgeMs = 360000;
// Longest journal line kept, line feed not counted.
inline constexpr size_t kLockJournalMaxLine = 4096;

// Per (name, suffix): lock id to the time of its newest line.
using LockTimeMap = std::map<std::pair<std::string, std::string>, std::map<uint64_t, int64_t>>;

// Scans the folder (released before returning), then creates and byte-locks
// this process's own journal there. Throws when the folder cannot be listed
// or the journal cannot be created or locked.
std::shared_ptr<LockStorage> MakeFileBasedLockStorage(std::unique_ptr<rio_dir> lockFolder);

// One journal line without its line feed, into locks or unlocks; bad lines
// only leave a developer line. Exposed for tests.
void ProcessLockJournalEntry(const std::string& line, LockTimeMap& locks, LockTimeMap& unlocks);

}  // namespace Cairn
