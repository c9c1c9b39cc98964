/*
 * Keeps a text journal of file locks in a folder and recovers the locks left in older journals
 * there. Construction does the recovery: it reads the unexpired journals it can lock, collects
 * lock and unlock lines in two maps, subtracts the second from the first and only then creates its
 * own journal. From then on recording writes one tab-separated line under one critical section,
 * while recovered locks are handed out from the remaining map under another. The byte lock held on
 * the own journal for the object's lifetime tells other instances that its locks are still in use.
 */
#include "core/network/cairn/client/lock_journal.h"

#include <cinttypes>
#include <cstdio>

#include "core/common/datetime.h"
#include "core/common/debug_trace.h"
#include "core/common/guid.h"
#include "core/common/sync.h"
#include "core/include/file/dir.h"

namespace Cairn {

namespace {

constexpr size_t kReadBlock = 65536;
constexpr char kSuffix[] = ".lockstorage";

// For traces only: a character above 0xFF loses its high byte, so the result must not be used to
// open or remove a file.
std::string LowBytes(const char16_t* name) {
  if (!name) return std::string();
  std::string out;
  for (; *name; ++name) out += static_cast<char>(*name & 0xFF);
  return out;
}

// A journal's name: a GUID text first; what follows is not looked at.
bool IsJournalName(const char16_t* name) {
  if (!name) return false;
  std::string narrow;
  for (const char16_t* c = name; *c; ++c) {
    // Checked over the whole name, also past the GUID; narrowing alone would turn U+0130 into '0'.
    if (*c > 0xFF) return false;
    narrow += static_cast<char>(*c);
  }
  if (narrow.size() < 36) return false;
  return Common::Guid::IsValidText(narrow.substr(0, 36).c_str());
}

// Splits the file into lines across block borders: pending carries the unfinished start of a line
// into the next block. An overlong line is dropped but still counted, so lineNumber stays right
// for the lines after it. A read error ends the loop as the end of the file does, and what was
// parsed before it stays in the maps.
void LoadStaleLocks(ri_file& file, LockTimeMap& locks, LockTimeMap& unlocks) {
  std::string pending;
  std::vector<char> block(kReadBlock);
  uint32_t lineNumber = 0;
  bool overlong = false;  // the pending line already passed the limit
  size_t overlongLength = 0;
  for (;;) {
    uint64_t count = 0;
    file.Read(block.data(), block.size(), count);
    if (file.HasError() || count == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
      if (block[i] != '\n') continue;
      ++lineNumber;
      const size_t piece = i - start;
      // With 4000 bytes pending, a piece of 96 makes 4096 and is kept, while 97 makes 4097 and is
      // skipped.
      if (overlong || pending.size() + piece > kLockJournalMaxLine) {
        const size_t length = (overlong ? overlongLength : pending.size()) + piece;
        Common::DebugTrace(LOCATION_HERE, "Line #%u is too long (%u bytes), skipped", lineNumber,
                           static_cast<unsigned>(length));
      } else {
        pending.append(block.data() + start, piece);
        ProcessLockJournalEntry(pending, locks, unlocks);
      }
      pending.clear();
      overlong = false;
      overlongLength = 0;
      start = i + 1;
    }
    // Keep at most one line's worth of an unfinished line in memory.
    const size_t rest = count - start;
    if (overlong || pending.size() + rest > kLockJournalMaxLine) {
      // The dropped bytes are counted here because pending is emptied: 65536 bytes without a line
      // feed, then one after 10 more, are reported as 65546.
      overlongLength = (overlong ? overlongLength : pending.size()) + rest;
      overlong = true;
      pending.clear();
    } else {
      pending.append(block.data() + start, rest);
    }
  }
  // Bytes after the last line feed are a line whose writing was cut short.
}

// Runs once the scan is over, so an unlock cancels a lock recorded in a different journal,
// whatever order the folder listed them in. Only ids are matched, not times. An entry may end up
// with no ids; TakeStaleLocks then returns an empty list for it.
void AddUnlockToMap(LockTimeMap& locks, const LockTimeMap& unlocks) {
  for (const auto& [file, ids] : unlocks) {
    auto found = locks.find(file);
    if (found == locks.end()) {
      Common::DebugTrace(LOCATION_HERE, "Unable to process unlock: nothing is known about file {'%s', '%s'}",
                         file.first.c_str(), file.second.c_str());
      continue;
    }
    for (const auto& [id, time] : ids) {
      (void)time;
      if (found->second.erase(id) == 0) {
        Common::DebugTrace(LOCATION_HERE,
                           "Unable to process unlock: nothing is known about lock 0x%" PRIx64 ", file {'%s', '%s'}",
                           id, file.first.c_str(), file.second.c_str());
      }
    }
  }
}

// The GUID keeps instances sharing a folder apart, and its place at the front is what
// IsJournalName looks for on a later scan.
std::string MakeLockName() {
  GUID guid{};
  Common::Guid::Generate(guid);
  return Common::Guid::ToString(guid) + kSuffix;
}

class FileBasedLockStorage final : public LockStorage {
 public:
  explicit FileBasedLockStorage(std::unique_ptr<rio_dir> folder);
  ~FileBasedLockStorage() override;

  Common::Error RecordLock(const std::string& name, const std::string& suffix, uint64_t lockId) override {
    return SaveEntry("LOCK", name, suffix, lockId);
  }
  Common::Error RecordUnlock(const std::string& name, const std::string& suffix, uint64_t lockId) override {
    return SaveEntry("UNLOCK", name, suffix, lockId);
  }
  std::vector<uint64_t> TakeStaleLocks(const std::string& name, const std::string& suffix) override;

 private:
  Common::Error SaveEntry(const char* command, const std::string& name, const std::string& suffix,
                          uint64_t lockId);

  // Guards stale_ once the object is built; separate from journalLock_, so a slow write does not
  // hold up TakeStaleLocks.
  Common::CriticalSection staleLock_;
  LockTimeMap stale_;
  Common::CriticalSection journalLock_;
  // Not null after construction, since the constructor throws otherwise; SaveEntry and the
  // destructor rely on that.
  std::unique_ptr<rio_file> journal_;
};

FileBasedLockStorage::FileBasedLockStorage(std::unique_ptr<rio_dir> folder) {
  LockTimeMap unlocks;
  std::unique_ptr<i_dir::iterator> it(folder->GetIterator());
  if (folder->HasError()) {
    Common::Error error = folder->TakeError();
    Common::DebugTrace(LOCATION_HERE, "Unable to get iterator over lock directory: %s",
                       Common::ErrorToText(error).c_str());
    throw error;
  }
  const int64_t now = Common::CurrentTimeMs();
  for (; it && !it->HasError(); it->Next()) {
    const char16_t* entryName = it->GetName();
    if (!IsJournalName(entryName)) continue;
    const std::u16string name(entryName);
    const std::string shown = LowBytes(entryName);
    std::unique_ptr<ri_file> file(folder->OpenI(it.get(), false));
    if (!file || folder->HasError()) {
      Common::DebugTrace(LOCATION_HERE, "Unable to open file '%s': %s, skipping", shown.c_str(),
                         Common::ErrorToText(folder->TakeError()).c_str());
      continue;
    }
    // The owner of a live journal holds this byte exclusively, so the shared lock fails and the
    // journal is passed over.
    file->LockShared(0, 1, false);
    if (file->HasError()) {
      Common::DebugTrace(LOCATION_HERE, "Unable to lock file '%s': %s, skipping", shown.c_str(),
                         Common::ErrorToText(file->TakeError()).c_str());
      continue;
    }
    std::unique_ptr<i_dir::iterator> single(folder->GetIterator(name.c_str()));
    if (!single || folder->HasError() || single->HasError()) {
      const Common::Error error = single && single->HasError() ? single->TakeError() : folder->TakeError();
      Common::DebugTrace(LOCATION_HERE, "Unable to obtain iterator for file '%s': %s, skipping", shown.c_str(),
                         Common::ErrorToText(error).c_str());
      continue;
    }
    // A journal last written exactly 360000 ms ago is still parsed; at 360001 ms it is removed.
    if (single->GetLastWriteTime() < now - kLockJournalMaxAgeMs) {
      // Unlocked and closed first, so that the removal by name does not meet our own open handle.
      file->Unlock(0, 1);
      file.reset();
      Common::DebugTrace(LOCATION_HERE, "Removing expired file '%s'", shown.c_str());
      folder->Remove(name.c_str());
      if (folder->HasError()) {
        Common::DebugTrace(LOCATION_HERE, "Failed to remove expired file '%s': %s, skipping", shown.c_str(),
                           Common::ErrorToText(folder->TakeError()).c_str());
      }
      continue;
    }
    Common::DebugTrace(LOCATION_HERE, "Parsing lock storage '%s'", shown.c_str());
    LoadStaleLocks(*file, stale_, unlocks);
    // Discards a read error from LoadStaleLocks, so a partly readable journal still contributes
    // what was parsed.
    file->TakeError();
    file->Unlock(0, 1);
  }
  AddUnlockToMap(stale_, unlocks);

  // Created after the scan, so the loop above never meets this instance's own journal.
  const std::string journalName = MakeLockName();
  Common::DebugTrace(LOCATION_HERE, "Creating lock storage in file '%s'", journalName.c_str());
  const std::u16string wideName(journalName.begin(), journalName.end());
  journal_.reset(folder->CreateIO(wideName.c_str(), false, nullptr));
  if (!journal_ || folder->HasError()) {
    Common::Error error = folder->TakeError();
    if (!error.Failed()) error = file_error::Make(LOCATION_HERE, file_error::kCreate);
    Common::DebugTrace(LOCATION_HERE, "Failed to create lock storage: %s", Common::ErrorToText(error).c_str());
    throw error;
  }
  journal_->LockExclusive(0, 1, true);
  if (journal_->HasError()) {
    Common::Error error = journal_->TakeError();
    Common::DebugTrace(LOCATION_HERE, "Unable to obtain exclusive lock on lock storage: %s",
                       Common::ErrorToText(error).c_str());
    // The destructor does not run after this throw; journal_ is released by its unique_ptr,
    // without the Unlock call.
    throw error;
  }
}

FileBasedLockStorage::~FileBasedLockStorage() {
  journal_->Unlock(0, 1);
  if (journal_->HasError()) {
    Common::DebugTrace(LOCATION_HERE, "Unable to release exclusive lock on lock storage: %s",
                       Common::ErrorToText(journal_->TakeError()).c_str());
  }
}

std::vector<uint64_t> FileBasedLockStorage::TakeStaleLocks(const std::string& name, const std::string& suffix) {
  const int64_t now = Common::CurrentTimeMs();
  std::vector<uint64_t> ids;
  Common::CriticalSectionGuard guard(staleLock_);
  auto found = stale_.find({name, suffix});
  if (found == stale_.end()) return ids;
  for (const auto& [id, time] : found->second) {
    if (time > now - kLockJournalMaxAgeMs) ids.push_back(id);
  }
  // The whole entry goes, including ids just left out as too old, so a second call for the same
  // file returns nothing.
  stale_.erase(found);
  return ids;
}

Common::Error FileBasedLockStorage::SaveEntry(const char* command, const std::string& name,
                                              const std::string& suffix, uint64_t lockId) {
  char line[kLockJournalMaxLine];
  const int length = std::snprintf(line, sizeof(line), "%s\t%" PRId64 "\t%s\t%s\t%" PRIu64 "\n", command,
                                   Common::CurrentTimeMs(), name.c_str(), suffix.c_str(), lockId);
  // snprintf returns the length the full line would have had, so a cut line is refused before
  // anything reaches the file. At most 4095 bytes pass, line feed included, which stays within the
  // limit LoadStaleLocks applies.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(line))
    return file_error::Make(LOCATION_HERE, file_error::kWrite);
  Common::CriticalSectionGuard guard(journalLock_);
  // One Write call per line, made under the lock, keeps the lines of different threads from
  // mixing.
  journal_->Write(line, static_cast<uint64_t>(length));
  if (journal_->HasError()) {
    const Common::Error error = journal_->PeekError();
    Common::DebugTrace(LOCATION_HERE, "Failed to store record in lock journal: %s",
                       Common::ErrorToText(error).c_str());
    return error;
  }
  return Common::Error();
}

}  // namespace

// Fields go by position: command, timestamp, name, suffix, lock id. LOCK, 1000, a, s, 7 sets the
// time of id 7 under (a, s) to 1000. The checks come before the maps are touched, so a rejected
// line changes nothing.
void ProcessLockJournalEntry(const std::string& line, LockTimeMap& locks, LockTimeMap& unlocks) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  const std::string& command = fields[0];
  const bool isLock = command == "LOCK";
  if (!isLock && command != "UNLOCK") {
    Common::DebugTrace(LOCATION_HERE, "Unknown entry '%s'", command.c_str());
    return;
  }
  // Fields past the fifth are ignored; an empty suffix is accepted, unlike an empty name.
  if (fields.size() < 5) {
    Common::DebugTrace(LOCATION_HERE, "Wrong amount of arguments (%u) in %s command",
                       static_cast<unsigned>(fields.size() - 1), command.c_str());
    return;
  }
  uint64_t timestamp = 0;
  if (!Common::ParseUInt64Text(fields[1], timestamp)) {
    Common::DebugTrace(LOCATION_HERE, "Invalid timestamp '%s' in %s command", fields[1].c_str(), command.c_str());
    return;
  }
  if (fields[2].empty()) {
    Common::DebugTrace(LOCATION_HERE, "Empty file name in %s command", command.c_str());
    return;
  }
  uint64_t lockId = 0;
  if (!Common::ParseUInt64Text(fields[4], lockId)) {
    Common::DebugTrace(LOCATION_HERE, "Invalid lock id '%s' in %s command", fields[4].c_str(), command.c_str());
    return;
  }
  const int64_t time = static_cast<int64_t>(timestamp);
  Common::DebugTrace(LOCATION_HERE,
                     "Got entry: command=%s, timestamp=%" PRId64 ", name='%s', suffix='%s', lockID=0x%" PRIx64,
                     command.c_str(), time, fields[2].c_str(), fields[3].c_str(), lockId);
  const auto key = std::make_pair(fields[2], fields[3]);
  if (isLock) {
    // An id may turn up in several lines; the newest time wins whatever the reading order, so 100
    // followed by 80 stays 100.
    auto& entry = locks[key];
    auto found = entry.find(lockId);
    if (found == entry.end()) {
      entry[lockId] = time;
    } else if (time > found->second) {
      found->second = time;
    }
  } else {
    unlocks[key][lockId] = time;
  }
}

std::shared_ptr<LockStorage> MakeFileBasedLockStorage(std::unique_ptr<rio_dir> lockFolder) {
  return std::make_shared<FileBasedLockStorage>(std::move(lockFolder));
}

}  // namespace Cairn
