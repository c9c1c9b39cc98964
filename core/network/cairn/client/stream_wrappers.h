// Control over a connection from outside the thread that uses it: a
// NetworkStream with per-request deadlines, cancellation with a reason and
// byte counters, and a socket wrapper through which a watchdog can interrupt
// a TLS handshake that outlives its deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/network/cairn/client/guarded_timer.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/cairn/client/settings.h"
#include "core/network/storage/common/task_manager.h"
#include "core/network/stream_socket.h"

namespace Cairn {

// The plain connection under a StreamWithTimeout.
class SimpleNetworkStream {
 public:
  virtual ~SimpleNetworkStream() = default;
  // Interrupts the I/O in progress (from any thread).
  virtual void Cancel() = 0;
  // Lets the connection go; later reads and writes fail with 0x2030006.
  virtual void Shutdown() = 0;
  // Exactly length bytes, or a thrown Common::Error.
  virtual void Read(void* buffer, size_t length) = 0;
  virtual void Write(const void* buffer, size_t length) = 0;
  // first, then second, as one write where the connection can.
  virtual void WriteGathered(const void* first, size_t firstLength, const void* second, size_t secondLength) {
    Write(first, firstLength);
    Write(second, secondLength);
  }
};

class StreamWithTimeout : public NetworkStream {
 public:
  StreamWithTimeout(std::shared_ptr<SimpleNetworkStream> inner, std::shared_ptr<StatisticStorage> statistics,
                    std::shared_ptr<Network::Storage::TaskManager> taskManager);
  // Stops the timer first, so no deadline check runs on a destroyed stream.
  ~StreamWithTimeout() override;

  // Records the reason, interrupts the inner stream and lets it go: a
  // cancelled connection is never handed out again.
  void Cancel(const Common::Error& reason) override;
  void Shutdown() override;
  void SetTimeout(uint32_t milliseconds, const Common::Error& error) override;
  void Read(void* buffer, size_t length) override;
  void Write(const void* buffer, size_t length) override;
  void WriteGathered(const void* first, size_t firstLength, const void* second, size_t secondLength) override;

 private:
  static constexpr int64_t kNoDeadline = INT64_MAX;

  void TimeoutCheck(uint32_t generation);
  // Throws the cancel reason (or the failure) of an I/O that ended with
  // outcome; forgets the reason either way.
  void AfterIO(const char* direction, const Common::Error& outcome);

  std::shared_ptr<SimpleNetworkStream> inner_;
  std::shared_ptr<StatisticStorage> statistics_;
  GuardedTimer timer_;
  Common::CriticalSection lock_;
  int64_t deadline_ = kNoDeadline;  // monotonic milliseconds
  uint32_t generation_ = 0;
  Common::Error timeoutError_;
  Common::Error cancelReason_;
};

std::shared_ptr<StreamWithTimeout> MakeStreamWithTimeout(std::shared_ptr<SimpleNetworkStream> inner,
                                                         std::shared_ptr<StatisticStorage> statistics,
                                                         std::shared_ptr<Network::Storage::TaskManager> taskManager);

class CancellerObj {
 public:
  virtual ~CancellerObj() = default;
  virtual void Cancel() = 0;
  virtual void Disarm() = 0;
};

// Interrupts its socket until disarmed.
class SocketCancellerObj : public CancellerObj {
 public:
  explicit SocketCancellerObj(std::shared_ptr<Network::StreamSocket> socket) : socket_(std::move(socket)) {}
  void Cancel() override;
  void Disarm() override;

 private:
  Common::CriticalSection lock_;
  std::shared_ptr<Network::StreamSocket> socket_;
};

class ExternallyCancellableStreamWrapper : public Network::StreamSocket {
 public:
  virtual std::shared_ptr<CancellerObj> GetCanceller() = 0;
};

// Forwards every operation to the socket it took over.
class ExternallyCancellableStreamWrapperImpl : public ExternallyCancellableStreamWrapper {
 public:
  explicit ExternallyCancellableStreamWrapperImpl(std::unique_ptr<Network::StreamSocket> socket)
      : socket_(std::move(socket)) {}

  bool SetNoDelay(bool on) override { return socket_->SetNoDelay(on); }
  bool SetKeepAlive() override { return socket_->SetKeepAlive(); }
  bool Send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2, const void* buffer3,
            uint32_t length3) override {
    return socket_->Send(buffer1, length1, buffer2, length2, buffer3, length3);
  }
  uint64_t Receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool any) override {
    return socket_->Receive(buffer1, length1, buffer2, length2, any);
  }
  bool Interrupt() override { return socket_->Interrupt(); }
  void Shutdown() override { socket_->Shutdown(); }
  void Detach(std::vector<uint8_t>& blob, std::unique_ptr<Network::SocketDescriptor>& descriptor) override {
    socket_->Detach(blob, descriptor);
  }
  Network::Socket* GetSocket() override { return socket_->GetSocket(); }
  uint8_t GetKind() const override { return socket_->GetKind(); }
  std::string GetHostName() const override { return socket_->GetHostName(); }

  std::shared_ptr<CancellerObj> GetCanceller() override;

 private:
  std::shared_ptr<Network::StreamSocket> socket_;
};

// A stream that already is a wrapper comes back unchanged; any other is
// wrapped.
std::unique_ptr<Network::StreamSocket> MakeExternallyCancellableStream(std::unique_ptr<Network::StreamSocket> socket);

}  // namespace Cairn
