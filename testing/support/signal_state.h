// Another process's signals as /proc tells them: which it catches, ignores,
// blocks and has pending. A test that signals a child acts on this state
// (the handler in place, the signal taken), never after a fixed delay.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace test_support {

struct SignalState {
  uint64_t caught = 0;    // bit n-1 stands for signal n
  uint64_t ignored = 0;
  uint64_t blocked = 0;   // by its main thread
  uint64_t pending = 0;   // for the process or its main thread

  static bool Has(uint64_t set, int signal) { return signal > 0 && signal <= 64 && ((set >> (signal - 1)) & 1); }
  bool Caught(int signal) const { return Has(caught, signal); }
  bool Pending(int signal) const { return Has(pending, signal); }
  // A handler is in place: caught, or blocked for a thread that waits for it.
  bool Handled(int signal) const { return Caught(signal) || Has(blocked, signal); }
};

// The state of process pid; false when it cannot be read (it is gone).
inline bool ReadSignalState(pid_t pid, SignalState& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  state = SignalState();
  bool read = false;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = line.substr(colon + 1);
    const auto mask = [&] { return std::stoull(value, nullptr, 16); };
    if (key == "SigCgt") {
      state.caught = mask();
      read = true;
    } else if (key == "SigIgn") {
      state.ignored = mask();
    } else if (key == "SigBlk") {
      state.blocked = mask();
    } else if (key == "SigPnd" || key == "ShdPnd") {
      state.pending |= mask();
    }
  }
  return read;
}

}  // namespace test_support
