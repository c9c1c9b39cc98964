// Temporary folders, file contents and the independent checks of the log
// tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/file/windows/windows_dir.h"
#include "testing/support/temp_folder.h"

namespace log_test {

// A fresh temporary folder that also opens as a local directory object.
class TempFolder : public test_support::TempFolder {
 public:
  TempFolder() : test_support::TempFolder("logs") {}

  // The folder as a directory object of the local file system.
  std::unique_ptr<rio_dir> Open() const {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string wide(Path().begin(), Path().end());
    return std::unique_ptr<rio_dir>(root->OpenDir(wide.c_str()));
  }
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs a shell command and returns its exit status and standard output.
inline int Run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool WellFormed(const std::string& path) {
  return Run("xmllint --noout '" + path + "' 2>&1") == 0;
}

inline std::vector<std::string> Lines(const std::string& text, const std::string& separator = "\r\n") {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return lines;
}

}  // namespace log_test
