// Internals shared by the service and its connection threads.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "storage_service/service.h"

namespace storage_service {

// Faults that apply to one request, taken from the knobs when it arrives.
struct RequestFaults {
  std::optional<std::chrono::milliseconds> stall;
  std::optional<uint32_t> fail;
  bool wrongEcho = false;
  bool dropReply = false;
};

// Faults that apply to one stream, taken when its samples start.
struct StreamFaults {
  std::optional<uint64_t> cutAfter;
  std::optional<uint64_t> stallAfter;
  std::chrono::milliseconds stallFor{0};
  std::optional<uint64_t> oversizeAfter;  // downloads: an oversize sample header from here on
  std::optional<uint64_t> slowPiece;  // uploads: read at most this much, then pause
  std::chrono::milliseconds slowPause{0};
  std::optional<uint64_t> emptySamples;  // downloads: this many empty samples, then the cut
  std::chrono::milliseconds emptyPause{0};
  bool lateIfBroken = false;  // uploads: held data lands after the next upload of the file is answered
};

struct Service::Impl {
  explicit Impl(Options o);

  struct Knob {
    enum Kind { Fail, WrongEcho, Stall, Cut, StreamStall, Oversize, SlowIntake, EmptySamples, DropReply, LateBroken } kind;
    RequestType type;
    int count;
    uint32_t status = 0;
    uint64_t bytes = 0;
    std::chrono::milliseconds delay{0};
    int skip = 0;  // requests of the type let through first
  };

  struct Conn {
    uint64_t id = 0;
    int fd = -1;  // guarded by mu; -1 once the thread closed it
    std::thread thread;
    std::atomic<bool> done{false};
  };

  RequestFaults TakeRequestFaults(RequestType type);
  StreamFaults TakeStreamFaults(RequestType type);
  HandshakeReply CurrentHandshake();
  void Append(LogEntry entry);
  // Waits up to delay; false when the service is stopping.
  bool Sleep(std::chrono::milliseconds delay);
  std::atomic<int> sleeping{0};  // requests held in Sleep now
  void AcceptLoop();
  void Serve(Conn& conn);
  void ReapLocked();

  Options options;
  Store store;
  SSL_CTX* ctx = nullptr;
  std::vector<int> listeners;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  uint16_t port = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> nextConn{1};

  mutable std::mutex mu;  // knobs, handshake, redirect, connections
  std::vector<Knob> knobs;
  HandshakeReply handshake;
  std::string redirectAddress;
  int redirectCount = 0;
  std::list<Conn> conns;
  // Data of broken uploads still to land, by file (account, suffix, name).
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<char>> lateData;

  std::mutex sleepMu;
  std::condition_variable sleepCv;

  mutable std::mutex logMu;
  mutable std::condition_variable logCv;
  std::vector<LogEntry> log;
  uint64_t logSequence = 0;
  FILE* logFile = nullptr;
};

}  // namespace storage_service
