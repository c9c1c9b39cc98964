// What every connection, request and remote file of one client shares: the
// settings record and its storage, the statistics counters, and the check
// of the capabilities each server offers in its handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/network/cairn/client/fes_requests.h"

namespace Cairn {

// Eleven 32-bit values and one 64-bit value, copied whole wherever read.
struct Settings {
  uint32_t requestTimeoutMs = 0;    // 0: time-out of one request try
  uint32_t reserved1 = 0;           // 1: carried with the record
  uint32_t connectTimeoutMs = 0;    // 2: opening one connection, TCP and TLS
  uint32_t sampleTimeoutMs = 0;     // 3: one sample of an upload or download
  uint32_t poolIdleMs = 0;          // 4: life of a pooled idle connection
  uint32_t poolMaxIdle = 0;         // 5: idle connections per pool, 0 no limit
  uint32_t maxRetries = 0;          // 6: retries of one request
  uint32_t retryPauseMs = 0;        // 7: pause before a retry
  uint32_t reserved8 = 0;           // 8: carried with the record
  uint32_t lockRefreshMs = 0;       // 9: refresh period of a held lock
  uint32_t flushPeriodMs = 0;       // 10: period of an append file's flush
  uint64_t appendBufferLimit = 0;   // bytes of unconfirmed appended data kept
};

using SettingsGetter = std::function<Settings()>;

// Told of each failed try that a request repeats after the retry pause, with
// the try's failure, on a worker of the client's task manager, before the
// pause begins.
using RetryObserver = std::function<void(const Common::Error& cause)>;

class SettingsStorage {
 public:
  explicit SettingsStorage(const Settings& settings) : settings_(settings) {}
  Settings Get() const;
  void Set(const Settings& settings);

 private:
  mutable Common::CriticalSection lock_;
  Settings settings_;
};

// A getter bound to a storage: every read sees the latest Set.
SettingsGetter MakeSettingsGetter(std::shared_ptr<SettingsStorage> storage);

struct Statistics {
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint32_t shortRequestsSucceeded = 0;
  uint32_t streamRequestsSucceeded = 0;
  uint32_t shortRequestsFailed = 0;
  uint32_t streamRequestsFailed = 0;
  uint32_t connectionsEstablished = 0;
  uint32_t connectionsFailed = 0;
};

class StatisticStorage {
 public:
  void AddBytesReceived(uint64_t count);
  void AddBytesSent(uint64_t count);
  void RequestFinished(bool isStream, const Common::Error& error);
  void ConnectionFinished(const Common::Error& error);
  void RetryStarted();
  void RetryEnded();
  // The counters, reset to zero in the same step; the retrying requests stay.
  Statistics TakeStatistics();
  uint32_t RetryingRequests() const;

 private:
  mutable Common::CriticalSection lock_;
  Statistics statistics_;
  uint32_t retrying_ = 0;
};

// Holds every server to the capabilities the client requires and to those
// of the first server that passed.
class CapabilityChecker {
 public:
  // required: increasing capability numbers.
  explicit CapabilityChecker(std::vector<uint32_t> required = {}) : required_(std::move(required)) {}

  // Throws 0x2030013 for a server that lacks a capability.
  void OnHandshake(const FesClient::HandshakeRequest::HandshakeReply& reply);

 private:
  void CheckRequiredServerCaps(const std::vector<uint32_t>& caps);
  void CheckNegotiatedServerCaps(const std::vector<uint32_t>& caps);

  const std::vector<uint32_t> required_;
  Common::CriticalSection lock_;
  std::vector<uint32_t> kept_;
};

}  // namespace Cairn
