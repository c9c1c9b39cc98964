/*
 * Wraps a remote file so that a read outlives broken connections, and holds the helpers that
 * decide when trying again must end. Read is the one operation that retries: it notes its
 * position, reads through Forward, and on an error asks the owner to restore the slot, which leads
 * back into Reopen on this same object. The other operations pass through Forward once and leave
 * their error on the wrapper. Violations are counted per file, and the cancel flag is shared by
 * the whole process through the storage client.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/common/sleep.h"
#include "core/common/text.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/remote_append_file.h"
#include "core/network/cairn/client/request_manager.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

// The flag is the storage client's stop: once set, nothing new goes to the
// service, neither a reconnection here nor a new request, connection or
// resend of an upload.
void CancelReconnection() { Cairn::StopAllRequests(); }

bool ReconnectionCanceled() { return Cairn::AllRequestsStopped(); }

void ClearReconnectionCancelForTests() { Cairn::ClearRequestStopForTests(); }

// The canceled error is put directly below the outermost one, so the code and message on top stay
// the same: A caused by B becomes A, canceled, B.
void MarkCanceled(Common::Error& error) {
  if (!error.FindCode(file_error::kCanceled).Empty()) return;
  Common::Error canceled = file_error::Make(LOCATION_HERE, file_error::kCanceled);
  canceled.SetReason(error.GetReason());
  error.SetReason(canceled);
}

void PauseUnlessCanceled(uint32_t ms) { Common::SleepMsUnless(ms, &ReconnectionCanceled); }

bool IsProtocolViolation(const Common::Error& error) { return !error.FindCode(Cairn::kErrorProtocol).Empty(); }

// With a limit of 3, the outcomes violation, network fault, violation, violation end the tries at
// the last one, while a success anywhere before it sets the count back to 0.
bool ProtocolViolationRow::Ends(const Common::Error& outcome) {
  if (!outcome.Failed()) {
    violations_ = 0;
    return false;
  }
  if (!IsProtocolViolation(outcome)) return false;
  // The count stops at the limit, so further violations keep answering true without growing it.
  if (violations_ < kProtocolViolationRepeats) ++violations_;
  return violations_ >= kProtocolViolationRepeats;
}

Common::Error RepeatedViolationError(const Common::Error& last, const std::u16string& doing,
                                     const std::u16string& outcome) {
  // The violation may lie deeper in the chain than last itself; its own message is the one shown.
  const Common::Error violation = last.FindCode(Cairn::kErrorProtocol);
  Common::Error error = Common::MakeErrorW(
      LOCATION_HERE, kErrorOperatorText,
      u"The service broke the protocol " + Common::Utf8StringToWide(std::to_string(kProtocolViolationRepeats)) +
          u" times in a row " + doing + u" (" + Common::ShownName(violation.Message()) + u"), so " +
          outcome + u".");
  error.SetReason(last);
  return error;
}

// Only the outermost code is looked at: a break that is merely the reason of another error leaves
// that error unchanged.
Common::Error RepeatedBreakError(const Common::Error& last, int attempts) {
  switch (last.Code()) {
    case Cairn::kErrorEndOfStream:
    case Cairn::kErrorSendFailed:
    case Cairn::kErrorSocketClosed:
      break;
    default:
      return last;
  }
  // What one connection must carry: after a break the resent data is
  // committed at each multiple of this of the file.
  const auto number = [](uint64_t n) { return Common::Utf8StringToWide(std::to_string(n)); };
  Common::Error error = Common::MakeErrorW(
      LOCATION_HERE, kErrorOperatorText,
      u"The connection to the service broke again and again: the upload gave up after its " +
          number(static_cast<uint64_t>(attempts)) + u" attempts, the last of which ended at a break (" +
          Common::ShownName(last.Message()) + u"). An upload needs a link that carries more than " +
          number(Cairn::File::kAppendAlignment / 1024) + u" KiB to the service on one connection.");
  error.SetReason(last);
  return error;
}

RetriableFile::RetriableFile(std::shared_ptr<ri_file> inner, RestorableConnection& owner, std::u16string name,
                             uint64_t slot, bool share)
    : owner_(owner), name_(std::move(name)), slot_(slot), share_(share), inner_(std::move(inner)) {}

// The owner gets this file's reference to the inner file, which can be null when a Reopen did not
// succeed.
RetriableFile::~RetriableFile() {
  std::shared_ptr<ri_file> inner = std::move(inner_);
  owner_.FileClosed(name_, slot_, std::move(inner));
}

// Runs one call on the inner file and moves the resulting error up to this wrapper, leaving the
// inner file without one. An error already stored here blocks the call and yields a zero result,
// so it must be taken or cleared before the file works again.
template <class Result, class Call>
Result RetriableFile::Forward(Call&& call) {
  if (HasError()) return Result();
  if (!inner_) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotReady));
    return Result();
  }
  if constexpr (std::is_void_v<Result>) {
    call(*inner_);
    ReplaceError(inner_->TakeError());
  } else {
    Result result = call(*inner_);
    ReplaceError(inner_->TakeError());
    return result;
  }
}

// Loops until the request succeeds, the owner gives up or the violations run out. For 100 bytes of
// which 40 arrive before a break, the next try asks for 60 at buffer offset 40, with position_
// advanced by 40. A try without an error ends the read even when it brought fewer bytes than asked
// for.
void RetriableFile::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  // Seeks move only the inner file, so position_ is brought up to date here; Reopen relies on it
  // to find the place after a break.
  position_ = SeekRel(0);
  if (HasError()) return;
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (;;) {
    uint64_t got = 0;
    Forward<void>([&](ri_file& inner) { inner.Read(bytes + count, length - count, got); });
    // What arrived before a break is kept: the next try asks for the rest
    // only, so a link that delivers some bytes per connection gets through.
    got = std::min(got, length - count);
    // The clamp above keeps count within length, so length - count cannot wrap on the next try.
    count += got;
    position_ += got;
    // Bytes clear the row before this try's own error is judged: a try that delivers data and then
    // violates the protocol counts as the first violation, not as a further one.
    if (got > 0) violations_.Ends(Common::Error());
    Common::Error error = PeekError();
    if (violations_.Ends(error)) {
      ReplaceError(RepeatedViolationError(error,
                                          u"sending the file " + Common::QuotedName(name_) + u" from byte " +
                                              Common::Utf8StringToWide(std::to_string(position_)),
                                          u"the file cannot be read"));
      return;
    }
    if (!error.Failed()) return;
    const bool retriable = IsRetriableError(error) && !ReconnectionCanceled();
    // Every byte asked for is here: the broken connection is the next
    // read's to mend.
    if (retriable && count == length) {
      ClearError();
      return;
    }
    if (retriable && observer_) observer_->Resuming(name_, position_, error);
    // Errors that are not retriable are passed on as well, so the owner's answer alone decides
    // whether the loop goes on.
    if (!owner_.Restore(slot_, error)) {
      // The read ends with the failure of the last reconnection attempt.
      ReplaceError(std::move(error));
      return;
    }
    // Reopen left this file open at position_ without an error.
    if (HasError()) return;
  }
}

void RetriableFile::LockShared(uint64_t offset, uint64_t length, bool wait) {
  Forward<void>([&](ri_file& inner) { inner.LockShared(offset, length, wait); });
}

void RetriableFile::IOCTL(ioctl_request& request) {
  // Handled before Forward, so the observer can be set even while an error is stored or no inner
  // file is open. The cast relies on the code: a request carrying it must be a
  // ResumptionObserverIoctl. A null observer turns the notices off.
  if (request.code == kIoctlResumptionObserver) {
    observer_ = static_cast<ResumptionObserverIoctl&>(request).observer;
    return;
  }
  Forward<void>([&](ri_file& inner) { inner.IOCTL(request); });
}

void RetriableFile::Rewind() {
  Forward<void>([](ri_file& inner) { inner.Rewind(); });
}

uint64_t RetriableFile::Size() {
  return Forward<uint64_t>([](ri_file& inner) { return inner.Size(); });
}

uint64_t RetriableFile::Seek(uint64_t position) {
  return Forward<uint64_t>([&](ri_file& inner) { return inner.Seek(position); });
}

uint64_t RetriableFile::SeekRel(int64_t delta) {
  return Forward<uint64_t>([&](ri_file& inner) { return inner.SeekRel(delta); });
}

uint64_t RetriableFile::SeekEnd(int64_t delta) {
  return Forward<uint64_t>([&](ri_file& inner) { return inner.SeekEnd(delta); });
}

void RetriableFile::Unlock(uint64_t offset, uint64_t length) {
  Forward<void>([&](ri_file& inner) { inner.Unlock(offset, length); });
}

// Replaces the stored error with the outcome of the opening, which is what lets Forward work again
// after a break.
void RetriableFile::Reopen(rio_dir& folder) {
  std::shared_ptr<ri_file> reopened(folder.OpenI(name_.c_str(), share_));
  inner_ = std::move(reopened);
  ReplaceError(folder.TakeError());
  if (!HasError() && !inner_) StoreError(file_error::Make(LOCATION_HERE, file_error::kOpen));
  // After a failed opening Forward returns at once, so this seek does nothing and the opening's
  // error stays for the owner to see.
  Seek(position_);
}

}  // namespace Backup::Online
