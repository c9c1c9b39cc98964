// Runs the requests of one client on the connections of its connection
// manager: each try takes a connection, arms the request time-out, sends the
// request and reads its reply; failed tries are retried after a pause unless
// the error is fatal or the retries are used up, and a refusal for quota
// first renews the client certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/cairn/client/request.h"
#include "core/network/cairn/client/settings.h"
#include "core/network/storage/common/task_manager.h"

namespace Cairn {

using RequestCompletion = std::function<void(const Common::Error&)>;

// The run's stop, one process-wide flag that only goes from clear to set:
// once the operator interrupted the run nothing new may reach the service,
// so no try starts (no new connection, request or resend) and no failed try
// is repeated. Requests then end with 0x4000F "Canceled."; one in its retry
// pause ends it at once.
void StopAllRequests();
bool AllRequestsStopped();
// Tests that set the stop clear it again with this; nothing else does.
void ClearRequestStopForTests();

class RequestManager {
 public:
  // Runs the request and waits for its result (returned, not thrown). Never
  // to be called from a worker of the manager's own task manager.
  virtual Common::Error Execute(const std::shared_ptr<Request>& request) = 0;
  // Starts the request; completion is called once with the result, on the
  // worker that finished it.
  virtual void ExecuteAsync(const std::shared_ptr<Request>& request, RequestCompletion completion) = 0;
  virtual std::shared_ptr<Network::Storage::TaskManager> GetTaskManager() = 0;
  virtual ~RequestManager() = default;

  // One try on a given connection: arms the request time-out, sends the
  // request, reads the status and lets the request read its reply. The
  // service's error is returned; everything else is thrown.
  static Common::Error ExecuteRequestInConnection(const std::shared_ptr<NetworkStream>& connection,
                                                  Request& request, ConnectionManager* connectionManager,
                                                  const Settings& settings);
};

std::shared_ptr<RequestManager> MakeRequestManager(std::shared_ptr<ConnectionManager> connectionManager,
                                                   std::shared_ptr<Network::Storage::TaskManager> taskManager,
                                                   SettingsGetter settingsGetter,
                                                   std::shared_ptr<StatisticStorage> statistics,
                                                   RetryObserver onRetry = {});

// One request in flight, shared with the task that runs its next try.
class ExecutingRequest : public std::enable_shared_from_this<ExecutingRequest> {
 public:
  ExecutingRequest(std::shared_ptr<ConnectionManager> connectionManager,
                   std::shared_ptr<Network::Storage::TaskManager> taskManager, std::shared_ptr<Request> request,
                   const Settings& settings, std::shared_ptr<StatisticStorage> statistics,
                   RequestCompletion completion, RetryObserver onRetry = {});
  ~ExecutingRequest();

  void Schedule(int64_t delayMs);
  // Ends the retry pause now when the request is in one: its next try is
  // posted at once. No try is under way in the pause, so nothing of the
  // request is left running when the try ends it.
  void EndPause();

 private:
  void ExecuteWithRetries();
  // One try, repeated once for a renewal after a refusal for quota.
  void Execute();
  void Complete(const Common::Error& error);

  std::shared_ptr<ConnectionManager> connectionManager_;
  std::shared_ptr<Network::Storage::TaskManager> taskManager_;
  std::shared_ptr<Request> request_;
  const Settings settings_;
  std::shared_ptr<StatisticStorage> statistics_;
  const RetryObserver onRetry_;
  uint32_t retries_ = 0;
  Common::CriticalSection lock_;
  RequestCompletion completion_;
  // The delayed task of the retry pause under way; 0 outside a pause.
  uint64_t pauseTask_ = 0;
};

}  // namespace Cairn
