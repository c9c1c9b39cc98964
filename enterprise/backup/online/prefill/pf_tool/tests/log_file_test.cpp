// Each run of the tool keeps an XML log file in its folder under the common
// application-data folder; a failed run logs its error chain there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "enterprise/backup/online/prefill/pf_tool/tests/run_tool.h"

namespace {

using namespace pf_tool_test;

std::set<std::string> LogFiles() {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), ignored)) {
    names.insert(entry.path().string());
  }
  return names;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ToolLog, EveryRunWritesAWellFormedLogOfItsOwn) {
  const std::set<std::string> before = LogFiles();
  // Two runs within one second must not share (or wipe) one file.
  RunResult ok = RunTool({"--version"});
  RunResult failed = RunTool({"--parameters", "--file", "/nonexistent/backup.bxa"});
  ASSERT_EQ(ok.code, 0);
  ASSERT_EQ(failed.code, 8);

  std::set<std::string> added;
  for (const std::string& name : LogFiles()) {
    if (!before.count(name)) added.insert(name);
  }
  ASSERT_EQ(added.size(), 2u);
  bool saw_error = false;
  for (const std::string& name : added) {
    EXPECT_EQ(std::system(("xmllint --noout '" + name + "'").c_str()), 0) << name;
    const std::string text = ReadAll(name);
    EXPECT_NE(text.find("<log "), std::string::npos);
    EXPECT_NE(text.find("</log>"), std::string::npos);
    if (text.find("level=\"4\"") != std::string::npos && text.find("<error>") != std::string::npos) {
      saw_error = true;
    }
  }
  EXPECT_TRUE(saw_error) << "the failed run logs its error chain";
}

}  // namespace
