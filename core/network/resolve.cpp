#include "core/network/resolve.h"

#include <memory>

#include "core/common/sync.h"
#include "core/common/thread_pool.h"
#include "core/common/trace.h"
#include "platform/win/winsock.h"

namespace Network {
namespace {

constexpr int kNetworkModule = 3;

// One lookup, shared by the caller and the lookup thread; the last of the two
// to let go frees it.
struct ResolveArgs {
  ResolveArgs(const std::string& host_text, uint32_t port_number) : host(host_text), port(port_number) {}

  const std::string host;
  const uint32_t port;
  bool succeeded = false;     // written before done is set
  SocketAddressList addresses;
  Common::Event done{false, false};
};

uint32_t ResolveThread(void* argument) {
  std::unique_ptr<std::shared_ptr<ResolveArgs>> reference(
      static_cast<std::shared_ptr<ResolveArgs>*>(argument));
  ResolveArgs& args = **reference;
  args.succeeded = ResolveAddressList(args.addresses, args.host, AF_UNSPEC, SOCK_STREAM, 0, args.port);
  args.done.Set();
  return 0;
}

}  // namespace

bool ResolveHostWithTimeout(SocketAddressList& list, uint32_t timeout_ms, const std::string& host,
                            uint32_t port) {
  auto args = std::make_shared<ResolveArgs>(host, port);
  // The thread's reference is its own from the moment the thread exists.
  auto* thread_reference = new std::shared_ptr<ResolveArgs>(args);
  try {
    // Nobody joins the lookup: its accessor goes at once.
    Common::ThreadPool::CreateThread(&ResolveThread, thread_reference, Common::kPriorityNormal);
  } catch (...) {
    delete thread_reference;
    throw;
  }
  if (!args->done.WaitFor(timeout_ms)) {
    Common::TraceMessage(Common::kTraceError, kNetworkModule, 0, u"DNS resolve timed out");
    return false;
  }
  if (!args->succeeded) {
    Common::TraceMessage(Common::kTraceError, kNetworkModule, 0, u"DNS resolve failed");
    return false;
  }
  list = args->addresses;
  return true;
}

}  // namespace Network
