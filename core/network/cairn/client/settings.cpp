/*
 * Holds the state that a client's requests and connections share: the current settings, the
 * running counters and the capabilities agreed with the service. Each of the three classes guards
 * its data with its own lock and hands settings and counters out as copies, so callers work on a
 * snapshot without holding the lock.
 */
#include "core/network/cairn/client/settings.h"

#include <algorithm>
#include <iterator>

#include "core/common/debug_trace.h"
#include "core/network/cairn/client/errors.h"

namespace Cairn {

Settings SettingsStorage::Get() const {
  Common::CriticalSectionGuard guard(lock_);
  return settings_;
}

void SettingsStorage::Set(const Settings& settings) {
  Common::CriticalSectionGuard guard(lock_);
  settings_ = settings;
}

// The getter shares ownership of the storage and copies anew on each call, so a later Set shows in
// the next call but not in copies already taken.
SettingsGetter MakeSettingsGetter(std::shared_ptr<SettingsStorage> storage) {
  return [storage = std::move(storage)] { return storage->Get(); };
}

void StatisticStorage::AddBytesReceived(uint64_t count) {
  Common::CriticalSectionGuard guard(lock_);
  statistics_.bytesReceived += count;
}

void StatisticStorage::AddBytesSent(uint64_t count) {
  Common::CriticalSectionGuard guard(lock_);
  statistics_.bytesSent += count;
}

void StatisticStorage::RequestFinished(bool isStream, const Common::Error& error) {
  Common::CriticalSectionGuard guard(lock_);
  if (error.Failed()) {
    ++(isStream ? statistics_.streamRequestsFailed : statistics_.shortRequestsFailed);
  } else {
    ++(isStream ? statistics_.streamRequestsSucceeded : statistics_.shortRequestsSucceeded);
  }
}

void StatisticStorage::ConnectionFinished(const Common::Error& error) {
  Common::CriticalSectionGuard guard(lock_);
  ++(error.Failed() ? statistics_.connectionsFailed : statistics_.connectionsEstablished);
}

void StatisticStorage::RetryStarted() {
  Common::CriticalSectionGuard guard(lock_);
  ++retrying_;
}

void StatisticStorage::RetryEnded() {
  Common::CriticalSectionGuard guard(lock_);
  --retrying_;
}

// Reading and clearing under one lock keeps a count from being lost or reported twice. retrying_
// is not cleared, as it tells how many retries are under way now.
Statistics StatisticStorage::TakeStatistics() {
  Common::CriticalSectionGuard guard(lock_);
  Statistics taken = statistics_;
  statistics_ = Statistics{};
  return taken;
}

uint32_t StatisticStorage::RetryingRequests() const {
  Common::CriticalSectionGuard guard(lock_);
  return retrying_;
}

// The required check comes first, so a reply that fails it throws before it can become the kept_
// set.
void CapabilityChecker::OnHandshake(const FesClient::HandshakeRequest::HandshakeReply& reply) {
  Common::CriticalSectionGuard guard(lock_);
  CheckRequiredServerCaps(reply.serverCaps);
  CheckNegotiatedServerCaps(reply.serverCaps);
}

void CapabilityChecker::CheckRequiredServerCaps(const std::vector<uint32_t>& caps) {
  std::vector<uint32_t> missing;
  // Both lists must be sorted in ascending order. Required {1, 3, 5} against {1, 5} leaves {3}
  // missing.
  std::set_difference(required_.begin(), required_.end(), caps.begin(), caps.end(), std::back_inserter(missing));
  if (missing.empty()) return;
  std::string text = "Server is missing the following required capabilities: [";
  for (uint32_t n : missing) text += std::to_string(n) + ", ";
  text += "]";
  Common::DebugTrace(LOCATION_HERE, "%s", text.c_str());
  throw Common::MakeErrorA(LOCATION_HERE, kErrorHandshake, text.c_str());
}

void CapabilityChecker::CheckNegotiatedServerCaps(const std::vector<uint32_t>& caps) {
  // The first accepted reply sets the standard for later ones. With {1, 3} kept, {1, 3, 7} passes
  // without adding 7 to kept_, and {1, 7} is refused.
  if (kept_.empty()) {
    kept_ = caps;
    return;
  }
  if (!std::includes(caps.begin(), caps.end(), kept_.begin(), kept_.end())) {
    static constexpr const char* kText =
        "Picked a gw server that has fewer capabilities than a previously selected one; refusing the connection";
    Common::DebugTrace(LOCATION_HERE, "%s", kText);
    throw Common::MakeErrorA(LOCATION_HERE, kErrorHandshake, kText);
  }
}

}  // namespace Cairn
