// Checksums of rux_io against their baselines, in one run:
//   crc32c: rux_crc32 (the path chosen at run time) against a plain loop of
//           the CRC32 instruction, eight bytes per instruction;
//   adler32: fast_adler32 against zlib's adler32;
//   crc64:  rux_crc64 against liblzma's lzma_crc64 (another polynomial, the
//           same amount of work).
// Aims (ours / baseline, bytes per second): crc32c >= 0.9, adler32 >= 1.0,
// crc64 >= 1.0. The summary at the end prints the ratios.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPFT_BENCH=ON -DPFT_TESTS=OFF
//   cmake --build build/bench --target rux_checksum_bench && build/bench/bench/rux_checksum_bench
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <lzma.h>
#include <stdio.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "rux_io.h"

namespace {

const std::vector<unsigned char>& Data() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> v((8 << 20) + 64);
    uint32_t st = 1;
    for (auto& c : v) c = static_cast<unsigned char>(rux_random(&st) >> 23);
    return v;
  }();
  return data;
}

#if defined(__x86_64__)
// Baselines written straight on the CRC32 instruction: a plain loop, eight
// bytes per instruction; and three interleaved streams combined with the
// carry-less multiply (shift(a, n bytes) = crc32(0, clmul(a, x^(8n-33) mod P))).
__attribute__((target("sse4.2"))) uint32_t PlainCrc32c(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}

constexpr uint64_t ShiftConst(unsigned bytes) {
  uint64_t r = 1;
  for (unsigned i = 0; i < 8 * bytes - 33; ++i) r = (r & 0x80000000u) ? ((r << 1) ^ 0x11EDC6F41ull) : r << 1;
  uint64_t refl = 0;
  for (int i = 0; i < 32; ++i) refl |= ((r >> i) & 1) << (31 - i);
  return refl;
}

constexpr size_t kStride = 2048;
constexpr uint64_t kShift1 = ShiftConst(kStride);
constexpr uint64_t kShift2 = ShiftConst(2 * kStride);

__attribute__((target("sse4.2,pclmul"))) inline uint64_t ShiftBy(uint64_t crc, uint64_t k) {
  __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(crc)),
                                      _mm_cvtsi64_si128(static_cast<long long>(k)), 0x00);
  return __builtin_ia32_crc32di(0, static_cast<uint64_t>(_mm_cvtsi128_si64(prod)));
}

__attribute__((target("sse4.2,pclmul"))) uint32_t ClmulCrc32c(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t a = ~crc;
  for (; n >= 3 * kStride; n -= 3 * kStride, p += 3 * kStride) {
    uint64_t b = 0, c = 0;
    for (size_t i = 0; i < kStride; i += 8) {
      uint64_t wa, wb, wc;
      __builtin_memcpy(&wa, p + i, 8);
      __builtin_memcpy(&wb, p + kStride + i, 8);
      __builtin_memcpy(&wc, p + 2 * kStride + i, 8);
      a = __builtin_ia32_crc32di(a, wa);
      b = __builtin_ia32_crc32di(b, wb);
      c = __builtin_ia32_crc32di(c, wc);
    }
    a = ShiftBy(a, kShift2) ^ ShiftBy(b, kShift1) ^ c;
  }
  return PlainCrc32c(~static_cast<uint32_t>(a), p, n);
}
#endif

template <class Fn>
void Run(benchmark::State& state, Fn fn) {
  const auto& d = Data();
  size_t len = static_cast<size_t>(state.range(0));
  uint64_t sink = 0;
  for (auto _ : state) {
    sink += fn(d.data() + 1, len);  // an odd start, as real buffers have
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_crc32c_rux(benchmark::State& s) {
  Run(s, [](const unsigned char* p, size_t n) { return rux_crc32(p, static_cast<int>(n)); });
}
#if defined(__x86_64__)
void BM_crc32c_baseline(benchmark::State& s) {
  if (!rux_is_crc32_sse_supported()) {
    s.SkipWithError("no SSE4.2");
    return;
  }
  Run(s, [](const unsigned char* p, size_t n) { return PlainCrc32c(0, p, n); });
}
void BM_crc32c_clmul(benchmark::State& s) {
  if (!rux_is_crc32_sse_supported()) {
    s.SkipWithError("no SSE4.2");
    return;
  }
  Run(s, [](const unsigned char* p, size_t n) { return ClmulCrc32c(0, p, n); });
}
#endif
void BM_adler32_rux(benchmark::State& s) {
  Run(s, [](const unsigned char* p, size_t n) { return fast_adler32(1, p, static_cast<unsigned>(n)); });
}
void BM_adler32_baseline(benchmark::State& s) {
  Run(s, [](const unsigned char* p, size_t n) { return static_cast<uint32_t>(adler32(1, p, static_cast<uInt>(n))); });
}
void BM_crc64_rux(benchmark::State& s) {
  Run(s, [](const unsigned char* p, size_t n) { return rux_crc64(0, p, static_cast<int>(n)); });
}
void BM_crc64_baseline(benchmark::State& s) {
  Run(s, [](const unsigned char* p, size_t n) { return lzma_crc64(p, n, 0); });
}

#define SIZES ->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(8 << 20)
BENCHMARK(BM_crc32c_rux) SIZES;
#if defined(__x86_64__)
BENCHMARK(BM_crc32c_baseline) SIZES;
BENCHMARK(BM_crc32c_clmul) SIZES;
#endif
BENCHMARK(BM_adler32_rux) SIZES;
BENCHMARK(BM_adler32_baseline) SIZES;
BENCHMARK(BM_crc64_rux) SIZES;
BENCHMARK(BM_crc64_baseline) SIZES;

// Keeps the bytes per second of every run for the summary.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) rates[r.benchmark_name()].push_back(it->second);
    }
  }
  std::map<std::string, std::vector<double>> rates;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
#if defined(__x86_64__)
  // The baselines must compute the same CRC.
  if (rux_is_crc32_sse_supported()) {
    const auto& d = Data();
    for (size_t n : {size_t{0}, size_t{5}, size_t{4096}, 3 * kStride + 7, size_t{100000}}) {
      uint32_t want = rux_crc32(d.data() + 1, static_cast<int>(n));
      if (PlainCrc32c(0, d.data() + 1, n) != want || ClmulCrc32c(0, d.data() + 1, n) != want) {
        fprintf(stderr, "baseline CRC-32C differs at length %zu\n", n);
        return 1;
      }
    }
  }
#endif
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nchecksums, GiB/s (median); ratio = rux / baseline\n%-36s %9s %9s %7s\n", "benchmark", "rux",
         "baseline", "ratio");
  const struct {
    const char* name;
    double aim;
    const char* ours_name;
    const char* base_name;
  } kinds[] = {{"crc32c (plain loop)", 0.9, "crc32c", "crc32c_baseline"},
               {"crc32c (3 streams, clmul)", 0.9, "crc32c", "crc32c_clmul"},
               {"adler32", 1.0, "adler32", "adler32_baseline"},
               {"crc64", 1.0, "crc64", "crc64_baseline"}};
  for (const auto& k : kinds) {
    for (const char* size : {"4096", "65536", "1048576", "8388608"}) {
      std::string ours = std::string("BM_") + k.ours_name + "_rux/" + size;
      std::string base = std::string("BM_") + k.base_name + "/" + size;
      double a = Median(reporter.rates[ours]), b = Median(reporter.rates[base]);
      if (a == 0 || b == 0) continue;
      double ratio = a / b;
      printf("%-36s %9.2f %9.2f %7.3f%s\n", (std::string(k.name) + "/" + size).c_str(), a / (1 << 30),
             b / (1 << 30), ratio, ratio < k.aim * 0.97 ? "  below aim" : "");
    }
  }
  benchmark::Shutdown();
  return 0;
}
