/*
 * Runs the I/O of one connection under a deadline that another thread may enforce. SetTimeout arms
 * the timer, TimeoutCheck turns an expired deadline into Cancel with the caller's error, and the
 * interrupted read or write then fails in its own thread, where AfterIO replaces the bare socket
 * error with the recorded reason. lock_ guards the deadline, the generation and both errors, and
 * is not held during calls to the inner stream. A separate canceller shares a raw socket and can
 * interrupt it until it is disarmed.
 */
#include "core/network/cairn/client/stream_wrappers.h"

#include "core/common/debug_trace.h"
#include "platform/win/system.h"

namespace Cairn {

StreamWithTimeout::StreamWithTimeout(std::shared_ptr<SimpleNetworkStream> inner,
                                     std::shared_ptr<StatisticStorage> statistics,
                                     std::shared_ptr<Network::Storage::TaskManager> taskManager)
    : inner_(std::move(inner)), statistics_(std::move(statistics)), timer_(std::move(taskManager)) {}

StreamWithTimeout::~StreamWithTimeout() { timer_.Stop(); }

void StreamWithTimeout::Cancel(const Common::Error& reason) {
  {
    Common::CriticalSectionGuard guard(lock_);
    cancelReason_ = reason;
  }
  inner_->Cancel();
  // An interrupted socket stays unusable; letting it go keeps it out of the
  // connection pool.
  inner_->Shutdown();
}

void StreamWithTimeout::Shutdown() { inner_->Shutdown(); }

// Only an earlier deadline needs a new check; a later one leaves the pending check to re-arm
// itself. With 500 ms set at 1000, a check is due at 1500; 1000 ms set at 1200 moves the deadline
// to 2200, and the check at 1500 schedules another 700 ms. Zero lifts the deadline, and the next
// finite one is earlier than kNoDeadline, so it schedules again.
void StreamWithTimeout::SetTimeout(uint32_t milliseconds, const Common::Error& error) {
  const int64_t now = platform::MonotonicMs();
  const int64_t deadline = milliseconds == 0 ? kNoDeadline : now + milliseconds;
  Common::CriticalSectionGuard guard(lock_);
  if (deadline < deadline_) {
    // The new number makes a check that is still pending for the old, later deadline return
    // without effect.
    const uint32_t generation = ++generation_;
    timer_.Schedule([this, generation] { TimeoutCheck(generation); }, deadline - now);
  }
  deadline_ = deadline;
  timeoutError_ = error;
}

void StreamWithTimeout::TimeoutCheck(uint32_t generation) {
  const int64_t now = platform::MonotonicMs();
  Common::Error error;
  {
    Common::CriticalSectionGuard guard(lock_);
    if (generation != generation_ || deadline_ == kNoDeadline) return;
    if (now < deadline_) {
      timer_.Schedule([this, generation] { TimeoutCheck(generation); }, deadline_ - now);
      return;
    }
    // Copied under the lock, so that tracing and cancelling run after it is released.
    error = timeoutError_;
  }
  const std::string text = Common::ErrorToText(error);
  Common::DebugTrace(LOCATION_HERE, "IO timeout expired on socket: %s", text.c_str());
  // Cancel records the reason before it shuts the stream down, so no read
  // or write in between sees the bare closed socket.
  Cancel(error);
}

void StreamWithTimeout::AfterIO(const char* direction, const Common::Error& outcome) {
  Common::Error reason;
  {
    Common::CriticalSectionGuard guard(lock_);
    reason = cancelReason_;
    cancelReason_ = Common::Error::NoError();
  }
  if (outcome.Failed()) {
    if (reason.Failed()) {
      const std::string text = Common::ErrorToText(outcome);
      Common::DebugTrace(LOCATION_HERE, "%s operation cancelled, socket error is %s", direction, text.c_str());
      throw reason;
    }
    throw outcome;
  }
  // The I/O finished before the cancel could stop it: its data is complete, so the call succeeds
  // and the reason is only traced.
  if (reason.Failed()) {
    const std::string text = Common::ErrorToText(reason);
    Common::DebugTrace(LOCATION_HERE, "%s operation succeeded after being cancelled (%s)", direction, text.c_str());
  }
}

void StreamWithTimeout::Read(void* buffer, size_t length) {
  try {
    inner_->Read(buffer, length);
  } catch (const Common::Error& e) {
    // With a failed outcome AfterIO throws, so the success call and the byte count below are
    // reached only after a complete read.
    AfterIO("Read", e);
  }
  AfterIO("Read", Common::Error::NoError());
  statistics_->AddBytesReceived(length);
}

void StreamWithTimeout::Write(const void* buffer, size_t length) {
  try {
    inner_->Write(buffer, length);
  } catch (const Common::Error& e) {
    AfterIO("Write", e);
  }
  AfterIO("Write", Common::Error::NoError());
  statistics_->AddBytesSent(length);
}

void StreamWithTimeout::WriteGathered(const void* first, size_t firstLength, const void* second,
                                      size_t secondLength) {
  try {
    inner_->WriteGathered(first, firstLength, second, secondLength);
  } catch (const Common::Error& e) {
    AfterIO("Write", e);
  }
  AfterIO("Write", Common::Error::NoError());
  statistics_->AddBytesSent(firstLength + secondLength);
}

std::shared_ptr<StreamWithTimeout> MakeStreamWithTimeout(std::shared_ptr<SimpleNetworkStream> inner,
                                                         std::shared_ptr<StatisticStorage> statistics,
                                                         std::shared_ptr<Network::Storage::TaskManager> taskManager) {
  return std::make_shared<StreamWithTimeout>(std::move(inner), std::move(statistics), std::move(taskManager));
}

void SocketCancellerObj::Cancel() {
  // Held during the interrupt, so once Disarm has returned no interrupt from this object can reach
  // the socket.
  Common::CriticalSectionGuard guard(lock_);
  if (socket_) socket_->Interrupt();
}

void SocketCancellerObj::Disarm() {
  // Declared before the guard and so destroyed after it: if this is the last reference, the socket
  // is destroyed outside the lock.
  std::shared_ptr<Network::StreamSocket> socket;
  Common::CriticalSectionGuard guard(lock_);
  socket.swap(socket_);
}

std::shared_ptr<CancellerObj> ExternallyCancellableStreamWrapperImpl::GetCanceller() {
  // Each canceller has its own armed state and keeps the socket alive until it is disarmed or
  // destroyed.
  return std::make_shared<SocketCancellerObj>(socket_);
}

std::unique_ptr<Network::StreamSocket> MakeExternallyCancellableStream(std::unique_ptr<Network::StreamSocket> socket) {
  if (dynamic_cast<ExternallyCancellableStreamWrapper*>(socket.get())) return socket;
  return std::make_unique<ExternallyCancellableStreamWrapperImpl>(std::move(socket));
}

}  // namespace Cairn
