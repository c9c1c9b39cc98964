// Remote files that survive a broken connection: a read that fails with a
// retriable error keeps the bytes that arrived, asks the folder that handed
// the file out to rebuild that file's connection, then reads the rest from
// the first byte not yet received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "core/include/file/dir.h"

namespace Backup::Online {

class RestorableConnection : public Common::NonCopyable {
 public:
  virtual ~RestorableConnection() = default;
  // Rebuilds connection slot slot after error; true when it works again,
  // else false with error holding the last attempt's failure.
  virtual bool Restore(uint64_t slot, Common::Error& error) = 0;
  // The file of that name on that slot is gone; its inner file is kept for
  // the next opening of the name there.
  virtual void FileClosed(const std::u16string& name, uint64_t slot, std::shared_ptr<ri_file> inner) = 0;
};

// A protocol violation (the service's answer breaks the protocol: a sample
// larger than announced, an echo of another request) comes over a working
// connection, so it is no network fault. This many in a row are the
// service's answer, and the tries end.
inline constexpr int kProtocolViolationRepeats = 3;
bool IsProtocolViolation(const Common::Error& error);

// The protocol violations in a row of one step that is tried again and
// again (a read from one byte, the opening of a file, a reconnection, the
// attempts of an upload). Any violation counts, whatever its text; only a
// try that succeeds starts the row again. Other faults in between (a
// network fault, a service that is down) neither count nor break the row:
// a service that is down is tried without limit, while one that breaks the
// protocol each time it answers is ended even when the network fails
// between its answers.
class ProtocolViolationRow {
 public:
  // Notes the outcome of one try (an error that has not failed for a
  // success); true when the tries end: the outcome is the
  // kProtocolViolationRepeats-th violation in a row.
  bool Ends(const Common::Error& outcome);

 private:
  int violations_ = 0;
};

// The error that ends the tries: names what the tries were doing ("opening
// the file x") and what cannot go on ("the file cannot be read"), with the
// last violation's text; last is its reason.
Common::Error RepeatedViolationError(const Common::Error& last, const std::u16string& doing,
                                     const std::u16string& outcome);

// The error that ends the upload after its last attempt (of attempts) broke
// off with a broken connection: it names the breaks and the link an upload
// needs, with last as its reason. Any other error is answered as it is.
Common::Error RepeatedBreakError(const Common::Error& last, int attempts);

// Told, on the reading thread, that a read of the file name broke off with
// error and is about to be resumed at offset on a new connection.
class ReadResumption {
 public:
  virtual ~ReadResumption() = default;
  virtual void Resuming(const std::u16string& name, uint64_t offset, const Common::Error& error) = 0;
};

// "RSMN": a RetriableFile tells observer (may be null; it must outlive the
// file's reads) of every resumption from then on. Other files refuse it.
inline constexpr uint32_t kIoctlResumptionObserver = IoctlCode("RSMN");
struct ResumptionObserverIoctl : ioctl_request {
  ReadResumption* observer = nullptr;
};

class RetriableFile : public ri_file, public Common::NonCopyable {
 public:
  // The owner outlives the file.
  RetriableFile(std::shared_ptr<ri_file> inner, RestorableConnection& owner, std::u16string name, uint64_t slot,
                bool share);
  ~RetriableFile() override;

  using i_file::Read;
  // A read that fails with a retriable error keeps the bytes that arrived
  // and goes on after the owner restored the connection, from the first byte
  // not yet received, without limit; kProtocolViolationRepeats protocol
  // violations in a row end it (ProtocolViolationRow), and bytes that arrive
  // count as a try that succeeded. A read that fails answers the bytes that
  // arrived before, with the error.
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void IOCTL(ioctl_request& request) override;
  void Rewind() override;
  uint64_t Size() override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void Unlock(uint64_t offset, uint64_t length) override;

  // Opens the name again through folder (a new connection) and goes back to
  // the first byte the last read has not received; only the owner's Restore
  // calls it.
  void Reopen(rio_dir& folder);

 private:
  template <class Result, class Call>
  Result Forward(Call&& call);

  RestorableConnection& owner_;
  const std::u16string name_;
  const uint64_t slot_;
  const bool share_;
  std::shared_ptr<ri_file> inner_;
  uint64_t position_ = 0;  // where the next try of a read starts
  ProtocolViolationRow violations_;
  ReadResumption* observer_ = nullptr;
};

// Stops every later reconnection of the run, and every new request of the
// storage clients; nothing clears it again but the tests' own reset.
void CancelReconnection();
bool ReconnectionCanceled();
void ClearReconnectionCancelForTests();
// A failure met after the operator's interrupt (a broken connection, say)
// also tells that the operation was canceled, as an interrupted upload's
// does: a kCanceled error goes into its chain unless one is there.
void MarkCanceled(Common::Error& error);
// Pauses ms through the replaceable sleeper; the operator's interrupt ends
// the pause early.
void PauseUnlessCanceled(uint32_t ms);

}  // namespace Backup::Online
