// The pf_test_service program as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_client.h"

// Runs the built program, whose path comes from PF_TEST_SERVICE_PROGRAM, and judges it from the
// outside. One test spawns it with a pipe on its standard output, reads the port from there, talks
// to it as a client and ends it with a signal. The others run it through the shell and look at the
// exit code, and RunWith collects the output as well. The codes checked are 0 after SIGTERM, 1 for
// a start that failed and 2 for a refused command line.
extern char** environ;

namespace svc_test {
namespace {

using namespace storage_service;

TEST(Program, PrintsItsPortServesAndStopsOnSigterm) {
  const auto& pki = Pki();
  std::string data = test_pki::MakeTempDir("svc-prog");
  std::string logFile = data + "/requests.log";
  std::vector<std::string> args = {PF_TEST_SERVICE_PROGRAM,
                                   "--data", data + "/store",
                                   "--ca", pki.caCert,
                                   "--cert", pki.serverCert,
                                   "--key", pki.serverKey,
                                   "--bind", "127.0.0.1",
                                   "--server-name", "child",
                                   "--fail", "GetQuota:0x98005D:1",
                                   "--log", logFile};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null pointer at the end marks where the list stops.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child gives up the read
  // end, which belongs to the test.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has closed its own write end by now; while it held one, a child that died without a
  // word would leave this read waiting instead of ending it.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_FALSE(line.empty());
  // No port was asked for, so the first line printed is the only way to learn it.
  auto port = static_cast<uint16_t>(std::stoul(line));

  {
    Session s(port, pki.user);
    HandshakeResult h;
    ASSERT_EQ(s.Handshake(&h), 0u);
    EXPECT_EQ(h.serverName, "child");
    // The --fail option spoils one GetQuota: the first call gets its status, the second is
    // answered normally.
    EXPECT_EQ(s.Quota("", nullptr), status::kQuotaExceeded);
    EXPECT_EQ(s.Quota("", nullptr), 0u);
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int wstatus = 0;
  // Waiting comes before reading the log, since the file is sure to be finished only once the
  // process has ended.
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);

  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Handshake"), std::string::npos);
  EXPECT_NE(text.str().find("GetQuota"), std::string::npos);
  // The log writes the status in lower-case hex, whatever case the option used.
  EXPECT_NE(text.str().find("status=0x98005d"), std::string::npos);
  std::filesystem::remove_all(data);
}

TEST(Program, RefusesMissingOptions) {
  std::string cmd = std::string(PF_TEST_SERVICE_PROGRAM) + " --port 0 >/dev/null 2>&1";
  // std::system returns a wait status here, so the exit code has to be taken out with the macros.
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2);
}

// The program run to its end with words after the required options, which
// name a data folder that cannot exist: a command line it takes ends in
// "cannot start" (1), never in a listening service.
struct Outcome {
  // Stays -1 when the program could not be run or did not exit by itself, which matches neither of
  // the codes expected below.
  int code = -1;
  std::string output;  // standard error and output
};
Outcome RunWith(const std::vector<std::string>& words) {
  std::string cmd = std::string(PF_TEST_SERVICE_PROGRAM) +
                    " --data /dev/null/store --ca /dev/null --cert /dev/null --key /dev/null";
  // The quotes keep an empty word and a leading space intact for the program; a word must not
  // contain a single quote itself.
  for (const auto& w : words) cmd += " '" + w + "'";
  cmd += " 2>&1 </dev/null";
  Outcome o;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return o;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) o.output.append(buffer, n);
  const int status = ::pclose(pipe);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Every number (and address) of the command line is refused with exit code 2
// and a message when it does not parse or does not fit, instead of being
// wrapped or cut into another value or failing the start.
TEST(Program, RefusesNumbersThatDoNotParseOrFit) {
  struct Case {
    std::vector<std::string> words;
    const char* message;  // a piece of it
  };
  // Many values lie just past a limit, where a narrower type would quietly give another number:
  // 70000 cut to 16 bits is 4464, and 4294967297 cut to 32 bits is 1. Where negative numbers are
  // allowed, as for --redirect-count, the lower limit is reported by its size: -2147483649 gets
  // "at most 2147483648". For a port the minus sign itself is refused.
  const Case refused[] = {
      {{"--port", "70000"}, "70000 is too large (at most 65535)"},
      {{"--port", "65536"}, "at most 65535"},
      {{"--port", "-1"}, "not a number: -1"},
      {{"--port", "+1"}, "not a number: +1"},
      {{"--port", " 1"}, "not a number:  1"},
      {{"--port", ""}, "not a number: "},
      {{"--port", "12x"}, "not a number: 12x"},
      {{"--port", "0x"}, "not a number: 0x"},
      {{"--port", "0x1g"}, "not a number: 0x1g"},
      {{"--upload-sample-size", "4294967297"}, "at most 2147483647"},
      {{"--upload-sample-size", "0"}, "0 is too small (at least 1)"},
      {{"--upload-sample-size", "2147483648"}, "at most 2147483647"},
      {{"--download-sample-size", "0x100000000"}, "at most 67108864"},
      {{"--download-sample-size", "0"}, "too small (at least 1)"},
      {{"--download-sample-size", "67108865"}, "at most 67108864"},
      {{"--bind", "999.1.1.1"}, "not an IPv4 or IPv6 address: 999.1.1.1"},
      {{"--bind", "localhost"}, "not an IPv4 or IPv6 address: localhost"},
      {{"--bind", ""}, "not an IPv4 or IPv6 address: "},
      {{"--caps", "1,,2"}, "bad --caps 1,,2"},
      {{"--caps", "1,"}, "bad --caps 1,"},
      {{"--lock-ttl", "99999999999999999999"}, "is too large"},
      {{"--lock-ttl", "4294967296"}, "at most 4294967295"},
      {{"--server-version", "1.2.4294967296"}, "at most 4294967295"},
      {{"--server-version", "1.-2.3"}, "not a number: -2"},
      {{"--caps", "1,4294967296"}, "at most 4294967295"},
      {{"--redirect-count", "2147483648"}, "at most 2147483647"},
      {{"--redirect-count", "-2147483649"}, "at most 2147483648"},
      {{"--fail", "ReadFile:0x100000000"}, "at most 4294967295"},
      {{"--fail", "ReadFile:5:1.5"}, "not a number: 1.5"},
      {{"--stall", "Any:4294967296"}, "at most 4294967295"},
      {{"--drop-reply", "Any:2147483648"}, "at most 2147483647"},
      {{"--cut", "ReadFile:18446744073709551616"}, "is too large"},
      {{"--slow-intake", "AppendFile:1:4294967296"}, "at most 4294967295"},
      {{"--oversize-sample", "1e3"}, "not a number: 1e3"},
      {{"--fail", "ReadFile"}, "bad knob"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    const Outcome o = RunWith(c.words);
    EXPECT_EQ(o.code, 2) << o.output;
    // rfind from position 0 can match only at the start, so the message must be the very first
    // thing printed.
    EXPECT_EQ(o.output.rfind("pf_test_service: ", 0), 0u) << o.output;
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
  }
  // The largest values, hex and every-request counts are taken.
  const std::vector<std::string> taken[] = {
      {"--port", "65535"},
      {"--port", "0xFFFF"},
      {"--port", "010"},
      {"--upload-sample-size", "2147483647"},
      {"--download-sample-size", "0x4000000"},
      {"--bind", "::1"},
      {"--caps", ""},
      {"--lock-ttl", "0xffffffff"},
      {"--redirect-count", "-1"},
      {"--fail", "Any:0xFFFFFFFF:-1"},
      {"--drop-reply", "ReadFile:2147483647:-2147483648"},
      {"--cut", "ReadFile:18446744073709551615:2147483647"},
      {"--caps", "0,4294967295"},
  };
  // Each list holds values at the edge of what is allowed, such as 0x4000000, which is the
  // 67108864 named as the limit above.
  for (const auto& words : taken) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    const Outcome o = RunWith(words);
    // Code 1 with the data folder message shows that the options were accepted: a refused one
    // would have ended in 2 before the folder was tried.
    EXPECT_EQ(o.code, 1) << o.output;
    EXPECT_NE(o.output.find("cannot use the data folder"), std::string::npos) << o.output;
  }
}

}  // namespace
}  // namespace svc_test
