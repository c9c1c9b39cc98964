// What this machine sent into the service's files: one small record per
// remote file, kept beside the tool's logs, naming the backup entry whose
// bytes the file holds and how many of them the service confirmed. Backups
// of one drive bear the same names and often the same sizes, so only the
// record tells a resumed file from another backup's; without one, every
// byte already on the service must be read back and compared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/include/file/dir.h"
#include "core/network/cairn/client/remote_append_file.h"

namespace Backup::Online {

// One entry of a packed backup: its name, its size and the packed stream's
// SHA-512 field, which differs from backup to backup.
struct EntryIdentity {
  std::u16string name;
  uint64_t size = 0;
  std::array<uint8_t, 64> digest{};
};

// A record's file holds far less than this; a larger one is not a record,
// and one that would be larger is not written.
inline constexpr uint64_t kUploadRecordMaxBytes = 64 * 1024;
// While a file goes up, the service's confirmation is recorded at every
// multiple of this offset (about 32 MiB, a multiple of the service's sample
// alignment, so the flush a record needs ends where commits end anyway):
// after a kill at most this much (plus what was in flight) is read back
// before the file is resumed.
inline constexpr uint64_t kUploadRecordInterval = 136 * Cairn::File::kAppendAlignment;

// The records of one account on one service. Not thread-safe: one thread
// uses it at a time.
class UploadRecords {
 public:
  // folder: the folder of the records (taken over), read through its open
  // that follows no link (a folder kind without one reads no record);
  // service: the text naming the service and the account, part of every
  // record's key.
  UploadRecords(std::unique_ptr<rio_dir> folder, std::u16string service);
  ~UploadRecords();

  // The bytes at the start of the service's file at path that the record
  // shows the service confirmed for identity; 0 without a record of that
  // identity (none, another entry's, one that cannot be read or parsed).
  uint64_t Confirmed(const std::u16string& path, const EntryIdentity& identity);
  // The same, unset without such a record: a record of 0 bytes still shows
  // that this machine began the file for identity.
  std::optional<uint64_t> Find(const std::u16string& path, const EntryIdentity& identity);

  // Records that the file at path holds identity's bytes, confirmed up to
  // confirmed. When the record cannot be written, the old one is removed
  // (so it can never vouch for these bytes); only when that fails too does
  // it throw Common::Error naming the record.
  void Write(const std::u16string& path, const EntryIdentity& identity, uint64_t confirmed);

  // Forgets the record of path; a failure is thrown as by Write.
  void Remove(const std::u16string& path);

 private:
  std::u16string FileName(const std::u16string& path) const;
  std::string Text(const std::u16string& path, const EntryIdentity& identity, uint64_t confirmed) const;
  bool TryWrite(const std::u16string& name, const std::string& text);

  std::unique_ptr<rio_dir> folder_;
  const std::u16string service_;
};

// The records folder of this machine (beside the log folder, created when
// missing); null when it cannot be had, and then every check reads back.
std::unique_ptr<UploadRecords> OpenUploadRecords(const std::u16string& service);

// Whose records a run of the upload keeps, and the backup it uploads.
struct UploadIdentity {
  UploadRecords* records = nullptr;
  std::array<uint8_t, 64> digest{};

  EntryIdentity Entry(const std::u16string& name, uint64_t size) const { return {name, size, digest}; }
};

}  // namespace Backup::Online
