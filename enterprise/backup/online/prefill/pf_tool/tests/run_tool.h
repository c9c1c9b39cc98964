// Runs the real pf_tool as a child process with a scripted standard input
// and collects its exit, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/support/signal_state.h"
#include "testing/support/temp_folder.h"

namespace pf_tool_test {

// The special folders of every child run (and so its XML log files) live
// under one temporary root of this test process.
inline const std::string& SpecialFolderRoot() {
  static const test_support::TempFolder root("pf_tool_special");
  return root.Path();
}

// The folder of the tool's XML log files under that root.
inline std::string LogFolder() { return SpecialFolderRoot() + "/var/lib/Veltrane/PrefillTool/Logs"; }

struct RunResult {
  bool exited = false;   // ended through exit (else by a signal or the time limit)
  int code = -1;         // exit code
  int signal = 0;        // the signal that ended it
  bool timed_out = false;
  int64_t ms_after_signal = -1;  // from the signal to the end (when one was sent)
  std::string out;
  std::string err;
  std::string unread_input;  // what was left in standard input (keep_input_open only)
};

// The signals the tool turns into console control events.
inline constexpr int kStopSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

struct RunOptions {
  std::string input;              // written to standard input
  bool keep_input_open = false;   // the tool never sees the end of its input
  std::string output_file;        // standard output goes there instead of into out
  // Sent once the tool's handler is in place (it handles every stop signal
  // not ignored), or when signal_when turns true.
  int send_signal = 0;
  std::function<bool()> signal_when;
  int second_signal = 0;          // sent once the first is taken (no longer pending)
  std::vector<int> ignored_signals;  // ignored when the tool starts, as nohup does
  uint64_t file_size_limit = 0;      // RLIMIT_FSIZE of the tool, when not 0

  // Only ends a hung run: a loaded machine may take many times the quiet time.
  int time_limit_ms = 120000;
};

inline RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  RunResult result;
  const std::string& special_root = SpecialFolderRoot();
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    if (!options.output_file.empty()) {
      const int file = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (file < 0) _exit(127);
      dup2(file, out[1]);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    setenv("PFT_SPECIAL_FOLDER_ROOT", special_root.c_str(), 1);
    // Whatever this process has: no signal blocked, the stop signals at
    // their defaults but those the run ignores.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int stop : kStopSignals) signal(stop, SIG_DFL);
    for (int ignored : options.ignored_signals) signal(ignored, SIG_IGN);
    if (options.file_size_limit) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PF_TOOL_PROGRAM));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PF_TOOL_PROGRAM, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (!options.input.empty()) {
    // Small inputs fit the pipe's buffer whether or not the tool reads them.
    (void)!write(in[1], options.input.data(), options.input.size());
  }
  if (!options.keep_input_open) {
    close(in[0]);
    close(in[1]);
  }
  // The tool's handler is in place: the child runs the tool (before its
  // exec the state read is this process's copy) and handles every stop
  // signal it was not told to ignore.
  std::error_code ignored_error;
  const std::filesystem::path tool = std::filesystem::canonical(PF_TOOL_PROGRAM, ignored_error);
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto handler_in_place = [&] {
    test_support::SignalState state;
    if (std::filesystem::read_symlink(exe, ignored_error) != tool) return false;
    if (!test_support::ReadSignalState(pid, state)) return false;
    for (int stop : kStopSignals) {
      const bool ignored =
          std::find(options.ignored_signals.begin(), options.ignored_signals.end(), stop) != options.ignored_signals.end();
      if (!ignored && !state.Handled(stop)) return false;
    }
    return true;
  };
  const auto taken = [&](int signal) {
    test_support::SignalState state;
    return !test_support::ReadSignalState(pid, state) || !state.Pending(signal);
  };
  const auto start = std::chrono::steady_clock::now();
  auto signalled_at = start;
  bool signalled = false;
  bool second_sent = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (options.send_signal && !signalled && (options.signal_when ? options.signal_when() : handler_in_place())) {
      kill(pid, options.send_signal);
      signalled = true;
      signalled_at = std::chrono::steady_clock::now();
    }
    if (options.second_signal && signalled && !second_sent && taken(options.send_signal)) {
      kill(pid, options.second_signal);
      second_sent = true;
    }
    if (elapsed >= options.time_limit_ms) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const bool waiting = options.send_signal && (!signalled || (options.second_signal && !second_sent));
    if (poll(fds, 2, waiting ? 5 : 50) <= 0) continue;
    for (auto& fd : fds) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fd.fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fd.fd);
        fd.fd = -1;
        --open_pipes;
      } else {
        (fd.fd == out[0] ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (signalled) {
    result.ms_after_signal =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled_at).count();
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (options.keep_input_open) {
    close(in[1]);
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = read(in[0], buffer, sizeof buffer)) > 0) result.unread_input.append(buffer, static_cast<size_t>(n));
    close(in[0]);
  }
  return result;
}

}  // namespace pf_tool_test
