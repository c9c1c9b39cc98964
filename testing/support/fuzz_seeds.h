// Seeds a fuzz target writes for itself: "TARGET --write-seeds DIR" writes
// them into DIR and ends the process, so a campaign starts from inputs the
// code under test took (or refused) for a known reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace fuzz_support {

// Writes bytes as folder/name; a seed that cannot be written ends the process.
inline void WriteSeed(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write the seed %s/%s\n", folder.c_str(), name.c_str());
    std::abort();
  }
}

inline void WriteSeed(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  WriteSeed(folder, name, std::string(bytes.begin(), bytes.end()));
}

// With "--write-seeds DIR" among the arguments: write(DIR), then exit.
inline void WriteSeedsIfAsked(int argc, char** argv, void (*write)(const char* folder)) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--write-seeds") == 0) {
      write(argv[i + 1]);
      std::exit(0);
    }
  }
}

}  // namespace fuzz_support

// libFuzzer's start-up hook of a target that writes its own seeds.
#define FUZZ_WRITES_SEEDS(write)                                   \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {   \
    ::fuzz_support::WriteSeedsIfAsked(*argc, *argv, write);         \
    return 0;                                                       \
  }
