// Checksums against independent references: zlib for Adler-32, published
// CRC-32C vectors and both CRC-32C paths against each other, the CRC-64
// check value, a bitwise CRC-64 and python3-crcmod.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "checksum_internal.h"
#include "rux_io.h"

namespace {

// Compares each checksum with a second way to compute it, on repeatable bytes made from a fixed
// seed. The CRC-32C tests loop over the settings from Paths() and run each one inside WithPath,
// which changes the process-wide crc32_use_sse and puts it back, so checksums must not run on
// other threads meanwhile. The CRC-64 tests set the library against the bit-by-bit model, its
// table version and an outside tool. The tests of the environment need a fresh process, because
// the path is chosen once.
std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed) {
  std::vector<unsigned char> v(n);
  for (auto& c : v) c = static_cast<unsigned char>(rux_random(&seed) >> 23);  // the high bits: long period
  return v;
}

// Runs fn with the CRC-32C path forced to use (0 tables, 1 instruction).
template <class Fn>
void WithPath(int use, Fn fn) {
  // This comes before the save, so that saved holds a decided path and not the undecided -1.
  rux_crc32(nullptr, 0);  // decide once
  int saved = crc32_use_sse;
  crc32_use_sse = use;
  fn();
  // A failed ASSERT inside fn leaves only the lambda, so the path is still restored.
  crc32_use_sse = saved;
}

std::vector<int> Paths() {
  std::vector<int> p = {0};
  // Forcing the instruction on a processor without it would end the process, so 1 is listed only
  // where it is supported.
  if (rux_is_crc32_sse_supported()) p.push_back(1);
  return p;
}

// The CRC-64 as its definition states it: a left-shifting register fed
// least significant bit first, reflected before and after.
uint64_t Reflect64(uint64_t v) {
  uint64_t r = 0;
  // Bit i moves to 63 - i: bit 0 becomes the top bit and bit 63 the lowest. Applied twice, it
  // gives the value back.
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}
uint64_t Crc64Bitwise(uint64_t crc, const unsigned char* p, size_t n) {
  // The register is not inverted at the start or the end, so the result for one piece can be
  // passed as crc for the next, and no bytes leave crc unchanged.
  uint64_t reg = Reflect64(crc);
  for (size_t i = 0; i < n; ++i)
    for (int b = 0; b < 8; ++b) {
      uint64_t bit = (p[i] >> b) & 1;
      // The top bit has to be compared before the shift drops it. From a zero register, a first
      // input bit of 1 differs from the top bit 0, so the register becomes the polynomial itself.
      bool differ = bit != (reg >> 63);
      reg <<= 1;
      if (differ) reg ^= 0xAD93D23594C935A9ull;
    }
  return Reflect64(reg);
}

}  // namespace

TEST(Crc32cTest, PublishedVectorsOnBothPaths) {
  std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<unsigned char>(i);
    down[i] = static_cast<unsigned char>(31 - i);
  }
  for (int use : Paths()) {
    WithPath(use, [&] {
      EXPECT_EQ(rux_crc32("123456789", 9), 0xE3069283u) << use;
      EXPECT_EQ(rux_crc32(zeros.data(), 32), 0x8A9136AAu) << use;
      EXPECT_EQ(rux_crc32(ones.data(), 32), 0x62A8AB43u) << use;
      EXPECT_EQ(rux_crc32(up.data(), 32), 0x46DD794Eu) << use;
      EXPECT_EQ(rux_crc32(down.data(), 32), 0x113FDB5Cu) << use;
      // With length 0 the pointer is not read, so null is allowed.
      EXPECT_EQ(rux_crc32(nullptr, 0), 0u) << use;
    });
  }
}

TEST(Crc32cTest, PathsAgreeOnLongAndOddBuffers) {
  if (!rux_is_crc32_sse_supported()) GTEST_SKIP() << "no SSE4.2";
  std::vector<unsigned char> data = RandomBytes(100001, 3);
  for (size_t start : {0, 1, 3, 7}) {
    // 768 and 24576 are tried with both neighbours, so a path that goes wrong just before or after
    // these lengths shows up.
    for (int len : {0, 1, 7, 8, 767, 768, 769, 24575, 24576, 24577, 60000, 100000}) {
      // The buffer has 100001 bytes, so length 100000 runs for starts 0 and 1 and is skipped for 3
      // and 7.
      if (start + static_cast<size_t>(len) > data.size()) continue;
      uint32_t table = 0, hw = 0;
      WithPath(0, [&] { table = rux_crc32(data.data() + start, len); });
      WithPath(1, [&] { hw = rux_crc32(data.data() + start, len); });
      EXPECT_EQ(table, hw) << start << " " << len;
    }
  }
}

TEST(Crc32cTest, ContinuesAcrossPieces) {
  std::vector<unsigned char> data = RandomBytes(70000, 9);
  for (int use : Paths()) {
    WithPath(use, [&] {
      uint32_t whole = rux_crc32(data.data(), 70000);
      // The cuts include a first piece of one byte and, at 69999, a last piece of one byte.
      for (int cut : {1, 1000, 35000, 69999}) {
        // The value passed on is the finished checksum of the first piece; no other state is
        // carried between calls.
        uint32_t first = rux_crc32up(0, data.data(), cut);
        EXPECT_EQ(rux_crc32up(first, data.data() + cut, 70000 - cut), whole) << cut;
      }
    });
  }
}

TEST(Crc32cTest, EnvironmentForcesTables) {
  // In this style the child runs the test program anew, so crc32_use_sse is -1 there even if
  // earlier tests here have already chosen a path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("HOLDFAST_NO_SSE", "", 1);
        bool ok = crc32_use_sse == -1 && rux_crc32("123456789", 9) == 0xE3069283u && crc32_use_sse == 0;
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Without the variable the choice must equal what the processor supports.
  EXPECT_EXIT(
      {
        unsetenv("HOLDFAST_NO_SSE");
        rux_crc32("1", 1);
        exit(crc32_use_sse == rux_is_crc32_sse_supported() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Crc64Test, CheckValueAndBitwiseDefinition) {
  EXPECT_EQ(rux_crc64(0, "123456789", 9), 0xE9C6D914C4B8D9CAull);
  std::vector<unsigned char> data = RandomBytes(5000, 11);
  for (size_t start : {0, 1, 5}) {
    for (size_t len : {0, 1, 8, 9, 100, 4000}) {
      // Length 0 gives seed 0 and the others give large seeds; the product wraps modulo 2^64,
      // which is well defined for unsigned values.
      uint64_t seed = len * 0x9E3779B97F4A7C15ull;
      EXPECT_EQ(rux_crc64(seed, data.data() + start, static_cast<int>(len)),
                Crc64Bitwise(seed, data.data() + start, len))
          << start << " " << len;
    }
  }
  uint64_t first = rux_crc64(0, data.data(), 1234);
  EXPECT_EQ(rux_crc64(first, data.data() + 1234, 5000 - 1234), rux_crc64(0, data.data(), 5000));
}

TEST(Crc64Test, InstructionPathMatchesTables) {
  std::vector<unsigned char> data = RandomBytes(20000, 13);
  for (size_t start : {0, 1, 7, 8, 15}) {
    // The step of 3 shares no factor with 16, so the lengths 100 to 397 meet every remainder
    // modulo 16.
    for (int len = 100; len < 400; len += 3) {
      uint64_t seed = static_cast<uint64_t>(len) * 0x9E3779B97F4A7C15ull;
      // ASSERT stops at the first mismatch, which would otherwise be reported for up to a hundred
      // lengths per start.
      ASSERT_EQ(rux_crc64(seed, data.data() + start, len), ruxi_crc64_tables(seed, data.data() + start, len))
          << start << " " << len;
    }
    EXPECT_EQ(rux_crc64(5, data.data() + start, 19000), ruxi_crc64_tables(5, data.data() + start, 19000));
  }
}

TEST(Crc64Test, AgreesWithCrcmod) {
  if (system("/usr/bin/python3 -c 'import crcmod' 2>/dev/null") != 0) GTEST_SKIP() << "python3-crcmod missing";
  std::vector<unsigned char> data = RandomBytes(10000, 21);
  // A writable array, because mkstemp replaces the X characters in place; the command below must
  // be built after that.
  char path[] = "/tmp/rux_crc64_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  // crcmod wants the polynomial with its x^64 term, hence the leading 1 before the constant used
  // in Crc64Bitwise. rev=True stands for the reflection, and the zero initCrc and xorOut for the
  // missing inversion.
  std::string cmd = std::string("/usr/bin/python3 -c \"import crcmod,sys; f=crcmod.mkCrcFun(0x1AD93D23594C935A9, "
                                "initCrc=0, rev=True, xorOut=0); print('%x' % f(open(sys.argv[1],'rb').read()))\" ") +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  ASSERT_NE(fgets(out, sizeof out, p), nullptr);
  pclose(p);
  unlink(path);
  EXPECT_EQ(strtoull(out, nullptr, 16), rux_crc64(0, data.data(), 10000));
}

TEST(Adler32Test, MatchesZlib) {
  EXPECT_EQ(fast_adler32(1, nullptr, 0), 1u);
  // Bytes of 0xFF make the sums grow fastest, so reducing them too seldom would overflow 32 bits
  // and differ from zlib.
  std::vector<unsigned char> ff(1 << 20, 0xFF);
  EXPECT_EQ(fast_adler32(1, ff.data(), static_cast<unsigned>(ff.size())),
            adler32(1, ff.data(), static_cast<uInt>(ff.size())));
  std::vector<unsigned char> data = RandomBytes(70001, 4);
  // Starts at offset 1 to be unaligned; 30000 and 40000 bytes together cover the 70000 that zlib
  // sums in one go.
  uint32_t a = fast_adler32(1, data.data() + 1, 30000);
  a = fast_adler32(a, data.data() + 30001, 40000);
  EXPECT_EQ(a, adler32(1, data.data() + 1, 70000));
  // An empty piece in the middle of a running sum changes nothing.
  EXPECT_EQ(fast_adler32(a, nullptr, 0), a);
  EXPECT_EQ(fast_adler32(a, data.data(), 0), a);
}

TEST(Lz4EstimateTest, Estimates) {
  std::vector<unsigned char> zeros(65536, 0);
  std::vector<unsigned char> noise = RandomBytes(65536, 77);
  EXPECT_EQ(lz4_compressed_size_estimate("12345678", 8), 8u);
  EXPECT_EQ(lz4_compressed_size_estimate(zeros.data(), 0), 0u);
  EXPECT_LT(lz4_compressed_size_estimate(zeros.data(), zeros.size()), 1024u);
  // Random bytes hardly shrink: the estimate must stay above 65536 * 95 / 100 = 62259.
  EXPECT_GT(lz4_compressed_size_estimate(noise.data(), noise.size()), 65536u * 95 / 100);
  std::string text;
  for (int i = 0; text.size() < 65536; ++i) text += "log line number " + std::to_string(i % 97) + " of the test\n";
  uint64_t est = lz4_compressed_size_estimate(text.data(), text.size());
  EXPECT_LT(est, text.size() / 2);
  EXPECT_LE(est, text.size());
}

TEST(Lz4EstimateTest, Compressible) {
  std::vector<unsigned char> zeros(65536, 0);
  std::vector<unsigned char> noise = RandomBytes(65536, 78);
  // The last argument is the share of the length that must be saved: noise passes at 0.0 and fails
  // at 0.2, while 1.5 asks for more than the whole length and even zeros fail.
  EXPECT_EQ(lz4_data_compressible(noise.data(), noise.size(), 0.0), 1);
  EXPECT_EQ(lz4_data_compressible(zeros.data(), zeros.size(), 0.5), 1);
  EXPECT_EQ(lz4_data_compressible(noise.data(), noise.size(), 0.2), 0);
  EXPECT_EQ(lz4_data_compressible(zeros.data(), zeros.size(), 1.5), 0);
  // Ratios that are no fraction of the length.
  EXPECT_EQ(lz4_data_compressible(noise.data(), noise.size(), -0.5), 1);
  // Multiplied by the length this is far outside any integer type, where a plain conversion would
  // be undefined.
  EXPECT_EQ(lz4_data_compressible(noise.data(), noise.size(), -1e300), 1);
  // Every ordered comparison with NaN is false, so the expected 0 depends on which way the test is
  // written.
  EXPECT_EQ(lz4_data_compressible(zeros.data(), zeros.size(), std::nan("")), 0);
  EXPECT_EQ(lz4_data_compressible(zeros.data(), zeros.size(), 1e300), 0);
  EXPECT_EQ(lz4_data_compressible(zeros.data(), zeros.size(), std::numeric_limits<double>::infinity()), 0);
}
