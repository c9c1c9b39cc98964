/*
 * Runs requests over connections, repeats failed tries after a pause, and hands each request's
 * result to its completion callback. ExecuteAsync wraps a request in an ExecutingRequest and
 * schedules it; a task then calls ExecuteWithRetries, which makes one try through Execute and
 * either completes the request or schedules the next try. Execute blocks on the same path. The
 * stop flag and the table of pausing requests are shared by the whole process: StopAllRequests
 * sets the flag first, then cuts the pauses short so that waiting requests meet it at once.
 */
#include "core/network/cairn/client/request_manager.h"

#include <atomic>
#include <cinttypes>
#include <map>
#include <new>
#include <vector>

#include "core/common/debug_trace.h"
#include "core/include/file/file.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/server_error.h"

namespace Cairn {
namespace {

// Written by the console control handler's thread, read by every try.
std::atomic<bool> g_requests_stopped{false};

// The requests that may be in a retry pause, for the stop to end the pauses.
struct PausingRequests {
  // Taken while a request's own lock_ is held (in Schedule), so lock_ must never be taken under
  // it.
  Common::CriticalSection lock;
  // Weak references, so that the table doesn't keep a request alive; the raw pointer as key lets
  // the destructor erase its entry when the weak one has already expired.
  std::map<const ExecutingRequest*, std::weak_ptr<ExecutingRequest>> requests;
};
PausingRequests& Pausing() {
  static PausingRequests* pausing = new PausingRequests;  // used until the process ends
  return *pausing;
}
void ForgetPause(const ExecutingRequest* request) {
  PausingRequests& pausing = Pausing();
  Common::CriticalSectionGuard guard(pausing.lock);
  pausing.requests.erase(request);
}

class RequestManagerImpl : public RequestManager {
 public:
  RequestManagerImpl(std::shared_ptr<ConnectionManager> connectionManager,
                     std::shared_ptr<Network::Storage::TaskManager> taskManager, SettingsGetter settingsGetter,
                     std::shared_ptr<StatisticStorage> statistics, RetryObserver onRetry)
      : connectionManager_(std::move(connectionManager)),
        taskManager_(std::move(taskManager)),
        settingsGetter_(std::move(settingsGetter)),
        statistics_(std::move(statistics)),
        onRetry_(std::move(onRetry)) {}

  // Blocks the calling thread through all tries and the pauses between them.
  Common::Error Execute(const std::shared_ptr<Request>& request) override {
    struct Result {
      Common::Event done{false, false};
      Common::Error error;
    };
    // Shared with the callback, because the waiter may wake and return while the worker is still
    // inside Set.
    auto result = std::make_shared<Result>();
    ExecuteAsync(request, [result](const Common::Error& error) {
      result->error = error;
      result->done.Set();
    });
    result->done.Wait();
    return result->error;
  }

  void ExecuteAsync(const std::shared_ptr<Request>& request, RequestCompletion completion) override {
    // The settings getter is called once per request, not once per try. After this function
    // returns, the scheduled task holds the reference that keeps the object alive.
    auto executing = std::make_shared<ExecutingRequest>(connectionManager_, taskManager_, request, settingsGetter_(),
                                                        statistics_, std::move(completion), onRetry_);
    executing->Schedule(0);
  }

  std::shared_ptr<Network::Storage::TaskManager> GetTaskManager() override { return taskManager_; }

 private:
  std::shared_ptr<ConnectionManager> connectionManager_;
  std::shared_ptr<Network::Storage::TaskManager> taskManager_;
  SettingsGetter settingsGetter_;
  std::shared_ptr<StatisticStorage> statistics_;
  RetryObserver onRetry_;
};

bool IsUpload(const Request& request) {
  return request.GetTypeId() == FesClient::kAppendFileTypeId || request.GetTypeId() == FesClient::kReplaceFileTypeId;
}

}  // namespace

void StopAllRequests() {
  g_requests_stopped.store(true);
  // Strong references are collected under the table's lock and used after its release, since
  // EndPause takes each request's lock_, the opposite order to Schedule.
  std::vector<std::shared_ptr<ExecutingRequest>> pausing;
  {
    PausingRequests& all = Pausing();
    Common::CriticalSectionGuard guard(all.lock);
    for (const auto& entry : all.requests) {
      if (std::shared_ptr<ExecutingRequest> request = entry.second.lock()) pausing.push_back(std::move(request));
    }
  }
  for (const std::shared_ptr<ExecutingRequest>& request : pausing) request->EndPause();
}

bool AllRequestsStopped() { return g_requests_stopped.load(); }

void ClearRequestStopForTests() { g_requests_stopped.store(false); }

// An error answered by the service is returned, while connection and protocol failures are thrown;
// Execute relies on this to consider a certificate renewal for answered errors only.
Common::Error RequestManager::ExecuteRequestInConnection(const std::shared_ptr<NetworkStream>& connection,
                                                         Request& request, ConnectionManager* connectionManager,
                                                         const Settings& settings) {
  connection->SetTimeout(settings.requestTimeoutMs,
                         Common::MakeErrorA(LOCATION_HERE, kErrorRequestTimeout, "Request timeout"));
  SendRequest(request, *connection);
  Common::Error status = ReceiveReplyStatus(*connection, request);
  if (status.Failed()) return status;
  // Reached only after a good status, and skipped when the caller passes no connection manager.
  if (connectionManager && IsUpload(request)) {
    connectionManager->ConfirmCertificate(connection, RenewReason::CertificateQuotaExceeded);
  }
  request.ProcessReply(connection);
  // A stream request keeps the timeout, as its samples may still be travelling on the connection
  // after ProcessReply returns.
  if (!request.IsStream()) connection->SetTimeout(0, Common::Error::NoError());
  return Common::Error::NoError();
}

std::shared_ptr<RequestManager> MakeRequestManager(std::shared_ptr<ConnectionManager> connectionManager,
                                                   std::shared_ptr<Network::Storage::TaskManager> taskManager,
                                                   SettingsGetter settingsGetter,
                                                   std::shared_ptr<StatisticStorage> statistics,
                                                   RetryObserver onRetry) {
  return std::make_shared<RequestManagerImpl>(std::move(connectionManager), std::move(taskManager),
                                              std::move(settingsGetter), std::move(statistics), std::move(onRetry));
}

ExecutingRequest::ExecutingRequest(std::shared_ptr<ConnectionManager> connectionManager,
                                   std::shared_ptr<Network::Storage::TaskManager> taskManager,
                                   std::shared_ptr<Request> request, const Settings& settings,
                                   std::shared_ptr<StatisticStorage> statistics, RequestCompletion completion,
                                   RetryObserver onRetry)
    : connectionManager_(std::move(connectionManager)),
      taskManager_(std::move(taskManager)),
      request_(std::move(request)),
      settings_(settings),
      statistics_(std::move(statistics)),
      onRetry_(std::move(onRetry)),
      completion_(std::move(completion)) {}

// Without this, a stale entry would stay under an address that a later request may reuse.
ExecutingRequest::~ExecutingRequest() { ForgetPause(this); }

void ExecutingRequest::Schedule(int64_t delayMs) {
  std::shared_ptr<ExecutingRequest> self = shared_from_this();
  try {
    // Known as pausing before its task exists: a stop from now on finds it.
    Common::CriticalSectionGuard guard(lock_);
    if (delayMs > 0) {
      PausingRequests& pausing = Pausing();
      Common::CriticalSectionGuard pausingGuard(pausing.lock);
      pausing.requests.insert_or_assign(this, self);
    }
    // Assigned under lock_: a task that starts at once waits for the lock in ExecuteWithRetries,
    // so its reset to 0 can't be overwritten by this id.
    pauseTask_ = taskManager_->Schedule([self] { self->ExecuteWithRetries(); }, delayMs, nullptr);
  } catch (const Common::Error& e) {
    // The guard has been released by unwinding, so Complete can take lock_ again.
    Complete(e);
    return;
  }
  // A stop that came before the request was known as pausing.
  if (delayMs > 0 && AllRequestsStopped()) EndPause();
}

void ExecutingRequest::EndPause() {
  uint64_t task = 0;
  std::shared_ptr<Network::Storage::TaskManager> tasks;
  {
    // Outside a pause the managers may be let go on the worker at any time.
    Common::CriticalSectionGuard guard(lock_);
    if (pauseTask_ == 0) return;
    // Taking the id out under the lock lets just one of several concurrent callers cancel and
    // reschedule the task.
    std::swap(task, pauseTask_);
    tasks = taskManager_;
  }
  // A task no longer scheduled has started: that try sees the stop itself.
  if (!tasks || tasks->Cancel({task}) == 0) return;
  // The immediate try finds the stop flag in Execute and completes with the cancellation. A delay
  // of 0 also skips the stop check in Schedule, so this doesn't come back here.
  Schedule(0);
}

void ExecutingRequest::ExecuteWithRetries() {
  {
    Common::CriticalSectionGuard guard(lock_);
    pauseTask_ = 0;
  }
  ForgetPause(this);
  Common::Error failure;
  try {
    Execute();
    Complete(Common::Error::NoError());
    return;
  } catch (const Common::Error& e) {
    failure = e;
  } catch (const std::bad_alloc&) {
    // Would otherwise leave the request without a result for good.
    failure = Common::MakeError(LOCATION_HERE, Common::kErrorOutOfMemory);
  }
  {
    Common::CriticalSectionGuard guard(lock_);
    // An empty completion means Complete has already run and the callback itself threw. The
    // managers are gone by then, so a retry is impossible.
    if (!completion_) {
      const std::string text = Common::ErrorToText(failure);
      Common::DebugTrace(LOCATION_HERE, "Another error after result for request 0x%" PRIx64 " is already reported: %s",
                         request_->GetTypeId(), text.c_str());
      return;
    }
  }
  if (IsFatalError(failure) || AllRequestsStopped()) {
    Complete(failure);
    return;
  }
  // With maxRetries 2 there are up to three tries: the third failure raises retries_ to 3 and ends
  // the request. With 0 the first failure does.
  if (++retries_ > settings_.maxRetries) {
    Complete(failure);
    return;
  }
  const std::string text = Common::ErrorToText(failure);
  Common::DebugTrace(LOCATION_HERE, "Will retry request 0x%" PRIx64 " due to %s", request_->GetTypeId(),
                     text.c_str());
  // Counted once per request, however many retries follow; Complete reports the matching end.
  if (retries_ == 1) statistics_->RetryStarted();
  if (onRetry_) {
    // Whatever the observer meets, the request still gets its retry.
    try {
      onRetry_(failure);
    } catch (...) {
      Common::DebugTrace(LOCATION_HERE, "The retry observer failed for request 0x%" PRIx64, request_->GetTypeId());
    }
  }
  Schedule(settings_.retryPauseMs);
}

// Makes one try, returning on success and throwing on failure. The same request object is sent
// each time, so a short request keeps its invoke id across tries.
void ExecutingRequest::Execute() {
  bool renewed = false;
  for (;;) {
    if (AllRequestsStopped()) throw file_error::Make(LOCATION_HERE, file_error::kCanceled);
    std::shared_ptr<NetworkStream> connection = connectionManager_->GetConnection(request_->IsStream());
    Common::Error error =
        RequestManager::ExecuteRequestInConnection(connection, *request_, connectionManager_.get(), settings_);
    if (!error.Failed()) return;
    // One renewal per try: a service that refuses the renewed certificate
    // for quota as well gets its answer passed on.
    if (error.Code() == file_error::kDiskFull && !renewed) {
      try {
        connectionManager_->RenewCertificate(connection, RenewReason::CertificateQuotaExceeded, error);
      } catch (const Common::Error& r) {
        // The caller still sees the disk-full code, with the failed renewal as its reason.
        Common::Error full = file_error::Make(LOCATION_HERE, file_error::kDiskFull);
        full.SetReason(r);
        throw full;
      }
      renewed = true;
      // Sends again on a connection asked for anew, without a pause and without counting as a
      // retry.
      continue;
    }
    const std::string text = Common::ErrorToText(error);
    Common::DebugTrace(LOCATION_HERE, "%p RECV %s", static_cast<void*>(request_.get()), text.c_str());
    throw error;
  }
}

void ExecutingRequest::Complete(const Common::Error& error) {
  RequestCompletion completion;
  {
    Common::CriticalSectionGuard guard(lock_);
    // Swapping under the lock makes a second call find nothing and return, and lets the callback
    // run with no lock held.
    completion.swap(completion_);
  }
  if (!completion) return;
  statistics_->RequestFinished(request_->IsStream(), error);
  // With maxRetries 0 a failure leaves retries_ at 1 although no retry was started, hence the
  // first condition.
  if (settings_.maxRetries != 0 && retries_ != 0) statistics_->RetryEnded();
  // Nothing is scheduled any more: let the managers go before the caller
  // hears of the result, so that their last reference is never dropped on a
  // worker of the task manager while the caller tears the client down.
  taskManager_.reset();
  connectionManager_.reset();
  completion(error);
}

}  // namespace Cairn
