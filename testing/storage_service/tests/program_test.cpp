// The pf_test_service program as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_client.h"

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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_FALSE(line.empty());
  auto port = static_cast<uint16_t>(std::stoul(line));

  {
    Session s(port, pki.user);
    HandshakeResult h;
    ASSERT_EQ(s.Handshake(&h), 0u);
    EXPECT_EQ(h.serverName, "child");
    EXPECT_EQ(s.Quota("", nullptr), status::kQuotaExceeded);
    EXPECT_EQ(s.Quota("", nullptr), 0u);
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);

  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Handshake"), std::string::npos);
  EXPECT_NE(text.str().find("GetQuota"), std::string::npos);
  EXPECT_NE(text.str().find("status=0x98005d"), std::string::npos);
  std::filesystem::remove_all(data);
}

TEST(Program, RefusesMissingOptions) {
  std::string cmd = std::string(PF_TEST_SERVICE_PROGRAM) + " --port 0 >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2);
}

}  // namespace
}  // namespace svc_test
