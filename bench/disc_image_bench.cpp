// Disc image building speed and memory: make_disc_image beside
// "xorriso -as mkisofs -J" on the same trees in the same run. Each
// iteration runs one program as a child process and takes its wall time and
// its peak resident memory (wait4). Trees, made once per run under $TMPDIR:
// 10,000 files of 1 to 8 KiB in 100 folders, and one 2 GiB file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Runs outside image builders as child processes over two generated source trees and reports time,
// peak memory and image size for each. BM_DiscImage gets the trees from GetTrees, picks a command
// line from its two arguments and hands it to RunChild, whose wall time becomes the iteration's
// manual time. Every run writes the same out.iso under the trees' root, so runs must follow one
// another, and each removes the image when it is done.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Trees {
  std::string root;
  std::string small;  // 10,000 small files
  std::string big;    // one 2 GiB file

  Trees() {
    const char* tmp = std::getenv("TMPDIR");
    // A relative or unset TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/disc_image_bench.XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable buffer
    // with a terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) std::abort();
    root = buffer.data();
    small = root + "/small";
    big = root + "/big";
    std::vector<char> data(8192);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    for (int d = 0; d < 100; ++d) {
      const std::string folder = small + "/folder" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(folder + "/file" + std::to_string(f) + ".dat", std::ios::binary);
        // Sizes go from 1024 to 8191 bytes and stay inside the 8192-byte buffer: folder 71, file
        // 67 gives 1024 + 7167 = 8191, and the next file wraps to 1024.
        out.write(data.data(), 1024 + (d * 100 + f) % 7168);
      }
    }
    fs::create_directories(big);
    std::ofstream out(big + "/large.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 3);
    for (int i = 0; i < 2048; ++i) {
      // Neighbouring 1 MiB blocks differ in their first byte, which repeats after 256 blocks.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~Trees() {
    std::error_code ignored;
    // The error_code form reports failure without throwing a filesystem error out of the
    // destructor.
    fs::remove_all(root, ignored);
  }
};

Trees& GetTrees() {
  static Trees trees;
  return trees;
}

// Runs argv; wall seconds and peak resident KiB; false when it failed.
bool RunChild(const std::vector<std::string>& arguments, double& seconds, long& peak_kib) {
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which must stay unchanged until the spawn returns.
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn and stops after the wait, so process start and exit count
  // too.
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage(RUSAGE_CHILDREN) would keep the
  // largest peak of all earlier children.
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum Tool { kOurs = 0, kOursUdf = 1, kXorriso = 2 };

void BM_DiscImage(benchmark::State& state) {
  // The first call builds the trees, ahead of the loop and outside the measured time.
  Trees& trees = GetTrees();
  const bool big = state.range(0) == 1;
  const auto tool = static_cast<Tool>(state.range(1));
  const std::string tree = big ? trees.big : trees.small;
  const std::string out = trees.root + "/out.iso";
  std::vector<std::string> arguments;
  switch (tool) {
    case kOurs:
      arguments = {MAKE_DISC_IMAGE, "--out", out, tree};
      break;
    case kOursUdf:
      arguments = {MAKE_DISC_IMAGE, "--udf", "--out", out, tree};
      break;
    case kXorriso:
      arguments = {"xorriso", "-as", "mkisofs", "-J", "-o", out, tree};
      break;
  }
  long peak = 0;
  for (auto _ : state) {
    std::error_code ignored;
    // Each build starts with no image at the path, and the removal is not timed.
    fs::remove(out, ignored);
    double seconds = 0;
    long run_peak = 0;
    if (!RunChild(arguments, seconds, run_peak)) {
      state.SkipWithError((arguments[0] + " failed").c_str());
      break;
    }
    state.SetIterationTime(seconds);
    peak = std::max(peak, run_peak);
  }
  std::error_code ignored;
  // The size comes from the last iteration's image, while peak is the highest of all iterations.
  const uint64_t image_bytes = fs::file_size(out, ignored);
  fs::remove(out, ignored);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["image_MiB"] = static_cast<double>(image_bytes) / (1 << 20);
  state.SetLabel(std::string(big ? "one 2 GiB file" : "10,000 small files") + ", " +
                 (tool == kOurs ? "ours ISO+Joliet" : tool == kOursUdf ? "ours ISO+Joliet+UDF" : "xorriso -J"));
}

BENCHMARK(BM_DiscImage)
    ->ArgNames({"big", "tool"})
    ->ArgsProduct({{0, 1}, {kOurs, kOursUdf, kXorriso}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
