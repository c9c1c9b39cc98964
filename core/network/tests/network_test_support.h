// Loopback listeners, a trace recorder and a scripted resolver for the
// network tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/system_error.h"
#include "core/common/trace.h"
#include "core/network/socket.h"
#include "platform/win/errors.h"
#include "platform/win/system.h"
#include "platform/win/winsock.h"

namespace network_test {

inline int64_t NowMs() { return platform::MonotonicMs(); }

// Takes the port in host order and stores a whole sockaddr_in as raw bytes; PortOf reads it back
// the same way.
inline Network::SocketAddress LoopbackAddress(uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Network::SocketAddress address;
  std::memcpy(address.bytes, &v4, sizeof(v4));
  address.length = sizeof(v4);
  return address;
}

// Expects the bytes to hold an IPv4 address. They are copied out, not cast, so their alignment
// does not matter.
inline uint16_t PortOf(const Network::SocketAddress& address) {
  sockaddr_in v4;
  std::memcpy(&v4, address.bytes, sizeof(v4));
  return ntohs(v4.sin_port);
}

// A listening socket on 127.0.0.1 and a free port.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    handle_ = winsock::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets bind pick a free one; getsockname then overwrites this struct
    // with the port chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(winsock::bind(handle_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(winsock::listen(handle_, backlog), 0);
    EXPECT_EQ(winsock::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (handle_ != INVALID_SOCKET) winsock::closesocket(handle_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  Network::SocketAddress Address() const { return LoopbackAddress(port_); }
  // Blocks until a connection arrives. The caller has to close the returned socket.
  SOCKET Accept() { return winsock::accept(handle_, nullptr, nullptr); }

 private:
  SOCKET handle_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

// A listener that accepts and closes every connection on a thread of its own.
class AcceptingListener {
 public:
  AcceptingListener() : thread_([this] { Run(); }) {}
  ~AcceptingListener() {
    // Set before the waking connection is made, so that the thread sees it when accept returns,
    // leaves that connection out of the count and ends its loop.
    stop_ = true;
    // Wake the accept with one last connection.
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    Network::SocketAddress address = listener_.Address();
    winsock::connect(s, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length));
    // The thread uses the listener and the counters, so it must end before the members are
    // destroyed.
    thread_.join();
    winsock::closesocket(s);
  }
  AcceptingListener(const AcceptingListener&) = delete;
  AcceptingListener& operator=(const AcceptingListener&) = delete;

  uint16_t Port() const { return listener_.Port(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Run() {
    while (!stop_) {
      SOCKET s = listener_.Accept();
      if (s == INVALID_SOCKET) break;
      if (!stop_) ++accepted_;
      winsock::closesocket(s);
    }
  }

  Listener listener_{64};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Declared last because the thread starts in the constructor's initializer and uses the members
  // above at once.
  std::thread thread_;
};

// A port where nothing listens: connections to it are refused.
inline uint16_t RefusingPort() {
  // The port number is read before the listener closes on return. Connections are refused from
  // then on, until some other socket listens on that port.
  Listener listener;
  return listener.Port();
}

// A listener whose accept queue is full: a further connect stays unanswered
// until it times out.
class FullListener {
 public:
  FullListener() : listener_(0) {
    // Connects one filler after another until one gets no answer within 30 ms. How many a backlog
    // of 0 still lets in is left to the system, so up to 8 are tried.
    for (int i = 0; i < 8; ++i) {
      SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
      ULONG on = 1;
      // Non-blocking, so that connect returns at once and the poll below decides how long to wait.
      winsock::ioctlsocket(s, FIONBIO, &on);
      Network::SocketAddress address = listener_.Address();
      winsock::connect(s, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length));
      // Stored before the poll, so the destructor also closes the filler that hangs. The fillers
      // stay open until then because they are what keeps the queue full.
      fillers_.push_back(s);
      WSAPOLLFD entry{s, POLLOUT, 0};
      if (winsock::WSAPoll(&entry, 1, 30) == 0) return;  // this one hangs: the queue is full
    }
    ADD_FAILURE() << "the accept queue never filled";
  }
  ~FullListener() {
    for (SOCKET s : fillers_) winsock::closesocket(s);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  Network::SocketAddress Address() const { return listener_.Address(); }
  uint16_t Port() const { return listener_.Port(); }

 private:
  Listener listener_;
  std::vector<SOCKET> fillers_;
};

// Records what reaches the trace dispatcher while it lives.
class TraceRecorder {
 public:
  struct Entry {
    int level;
    int module;
    int code;
    std::u16string text;
    uint32_t reason_value;  // the system value of an error's first reason, or 0
  };

  explicit TraceRecorder(int threshold = Common::kTraceDebug) : saved_threshold_(Common::GetTraceThreshold()) {
    // Set before the callbacks are registered, because they find the recorder through this one
    // pointer. For the same reason only one recorder may live at a time.
    Instance() = this;
    Common::SetTraceThreshold(threshold);
    Common::RegisterTraceCallbacks(&OnMessage, nullptr, &OnError);
  }
  ~TraceRecorder() {
    Common::UnregisterTraceCallbacks(&OnMessage);
    Common::SetTraceThreshold(saved_threshold_);
    Instance() = nullptr;
  }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Returns a copy made under the lock, so callers can walk it while other threads go on
  // recording.
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Matches any part of the text: u"DNS resolve" counts both "DNS resolve failed" and "DNS resolve
  // timed out".
  size_t CountText(const std::u16string& text) {
    size_t n = 0;
    for (const Entry& e : Entries()) n += e.text.find(text) != std::u16string::npos;
    return n;
  }
  size_t CountCode(int code) {
    size_t n = 0;
    for (const Entry& e : Entries()) n += e.code == code;
    return n;
  }

 private:
  static TraceRecorder*& Instance() {
    static TraceRecorder* instance = nullptr;
    return instance;
  }
  static void OnMessage(void*, int level, int module, int code, const char16_t* text) {
    if (TraceRecorder* self = Instance()) {
      std::lock_guard lock(self->mutex_);
      self->entries_.push_back(Entry{level, module, code, text ? text : u"", 0});
    }
  }
  static void OnError(void*, int level, const Common::Error& error) {
    if (TraceRecorder* self = Instance()) {
      const Common::Error reason = error.GetReason();
      const uint32_t value = reason.Empty() ? 0 : Common::SystemErrorRecord::Value(reason.Head());
      std::lock_guard lock(self->mutex_);
      // Errors are stored with module 0, so only entries from OnMessage carry a real module
      // number.
      self->entries_.push_back(Entry{level, 0, error.Code(), error.Message(), value});
    }
  }

  int saved_threshold_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A resolver double: every lookup answers the scripted ports on 127.0.0.1
// (or the scripted error), optionally after being held back.
class ScriptedResolver {
 public:
  // Puts the two static functions in place of the Winsock lookup calls. They reach the double
  // through Instance(), so only one may live at a time.
  ScriptedResolver()
      : get_(platform::g_winsock.GetAddrInfoW, &GetAddrInfo),
        free_(platform::g_winsock.FreeAddrInfoW, &FreeAddrInfo) {
    Instance() = this;
  }
  ~ScriptedResolver() {
    // Without this a held lookup would never leave, and the wait below would not end.
    Release();
    // A lookup given up on must leave the double before it goes.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inside_ == 0; });
    Instance() = nullptr;
  }
  ScriptedResolver(const ScriptedResolver&) = delete;
  ScriptedResolver& operator=(const ScriptedResolver&) = delete;

  // Also clears an earlier Fail. A lookup still held or delayed gets the new script too, since it
  // reads it only after waiting.
  void Answer(std::vector<uint16_t> ports) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
    error_ = 0;
  }
  void Fail(int error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  // Lookups wait until Release, or for delay_ms.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Stays in force for later lookups as well, and Release does not cut it short.
  void Delay(int delay_ms) {
    std::lock_guard lock(mutex_);
    delay_ms_ = delay_ms;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  // Counts lookups as they enter, so failed, held and abandoned ones are included.
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::u16string LastNode() {
    std::lock_guard lock(mutex_);
    return last_node_;
  }

 private:
  // The info member must stay first: FreeAddrInfo gets a pointer to it and casts that back to the
  // whole Node.
  struct Node {
    ADDRINFOW info;
    sockaddr_in address;
  };

  static ScriptedResolver*& Instance() {
    static ScriptedResolver* instance = nullptr;
    return instance;
  }

  // Ignores the service and the hints; only the script decides the answer. The waits let go of the
  // mutex, so a test can call Release or Calls meanwhile.
  static INT GetAddrInfo(const char16_t* node, const char16_t*, const ADDRINFOW*, PADDRINFOW* result) {
    ScriptedResolver* self = Instance();
    std::unique_lock lock(self->mutex_);
    ++self->inside_;
    ++self->calls_;
    self->last_node_ = node ? node : u"";
    if (self->delay_ms_ > 0) {
      // The predicate is never true, so a notification does not end the delay early.
      self->released_.wait_for(lock, std::chrono::milliseconds(self->delay_ms_), [self] { return false; });
    }
    self->released_.wait(lock, [self] { return !self->held_; });
    INT answer = self->error_;
    *result = nullptr;
    if (answer == 0) {
      // Points at the link to fill next: first *result, then the ai_next of the node just added.
      // Ports {7, 5, 9} therefore come out in that order.
      PADDRINFOW* tail = result;
      for (uint16_t port : self->ports_) {
        auto* n = new Node{};
        Network::SocketAddress address = LoopbackAddress(port);
        std::memcpy(&n->address, address.bytes, sizeof(n->address));
        n->info.ai_family = AF_INET;
        n->info.ai_socktype = SOCK_STREAM;
        n->info.ai_addrlen = sizeof(n->address);
        n->info.ai_addr = reinterpret_cast<sockaddr*>(&n->address);
        *tail = &n->info;
        tail = &n->info.ai_next;
      }
    }
    // A lookup that got a list stays inside until it frees it.
    if (answer != 0) self->Leave();
    WSASetLastError(answer);
    return answer;
  }

  static void FreeAddrInfo(PADDRINFOW info) {
    while (info) {
      PADDRINFOW next = info->ai_next;
      delete reinterpret_cast<Node*>(info);
      info = next;
    }
    ScriptedResolver* self = Instance();
    std::lock_guard lock(self->mutex_);
    // Once per list, not per node, to match the single ++inside_ of the lookup that made it.
    self->Leave();
  }

  // The caller must hold mutex_. Reaching 0 wakes the destructor.
  void Leave() {
    if (--inside_ == 0) idle_.notify_all();
  }

  platform::ApiOverride<decltype(platform::g_winsock.GetAddrInfoW)> get_;
  platform::ApiOverride<decltype(platform::g_winsock.FreeAddrInfoW)> free_;
  std::mutex mutex_;
  std::condition_variable released_, idle_;
  std::vector<uint16_t> ports_;
  int error_ = 0;
  bool held_ = false;
  int delay_ms_ = 0;
  int calls_ = 0;
  // Lookups that have entered and have neither failed nor had their list freed.
  int inside_ = 0;
  std::u16string last_node_;
};

}  // namespace network_test
