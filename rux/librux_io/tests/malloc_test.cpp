// Debug mode is switched on once per process, so its cases run in child
// processes (death-test machinery) that start from scratch.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "rux_io.h"

namespace {

// Each death test starts a fresh program, so debug mode switched on in a child never reaches the
// parent, where the normal-mode test needs it off.
class MallocTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Wider than kAsan: a failed allocation is a problem under either sanitizer's heap, while reading
// a freed block's header is one only under AddressSanitizer.
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif

// For code in a child process, where the parent sees only the exit status and standard error. A
// different code for each check tells which one failed. The do/while makes it a single statement,
// so it needs its semicolon and fits after an if.
#define CHECK_OR_EXIT(cond, code) \
  do {                            \
    if (!(cond)) {                \
      fprintf(stderr, "failed: %s\n", #cond); \
      exit(code);                 \
    }                             \
  } while (0)

}  // namespace

TEST_F(MallocTest, NormalModeHasNoStatistics) {
  uint64_t bytes = 0, blocks = 0;
  EXPECT_EQ(rux_malloc_stats(&bytes, &blocks), -1);
  EXPECT_EQ(rux_malloc_for_each_item([](rux_malloc_item*) {}), -1);
  // Starts from a junk value that is not null, so the check after the call proves that the pointer
  // was written.
  rux_malloc_item* item = reinterpret_cast<rux_malloc_item*>(1);
  rux_malloc_item_init(&item, RUX_HERE);
  EXPECT_EQ(item, nullptr);
  // Copies 3 of the 6 characters and ends them with a zero.
  char* s = __rux_strndup(nullptr, RUX_HERE, 1, "abcdef", 3);
  EXPECT_STREQ(s, "abc");
  char* f = rux_asprintf("%d-%s", 12, "x");
  EXPECT_STREQ(f, "12-x");
  void* z = rux_zmalloc(64);
  EXPECT_EQ(memcmp(z, std::string(64, '\0').data(), 64), 0);
  z = rux_realloc(z, 128);
  EXPECT_NE(z, nullptr);
  rux_free(z);
  rux_free(s);
  rux_free(f);
  rux_free(nullptr);
  testing::internal::CaptureStderr();
  rux_malloc_dump(0);
  std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_NE(dump.find("malloc debug is not enabled"), std::string::npos);
}

// Follows one allocation site through its whole life; the checks build on each other, so their
// order matters. It has to end in exit(0), because EXPECT_EXIT counts a plain return as a failure.
void DebugScenario() {
  rux_malloc_debug_enable();
  static const char site[] = "site.c:10";
  void* a = __rux_malloc(nullptr, site, 1, 10);
  void* b = __rux_malloc(nullptr, site, 1, 30);
  // Whatever debug mode keeps in front of a block, the address handed out must stay a multiple of
  // 16.
  CHECK_OR_EXIT(reinterpret_cast<uintptr_t>(a) % 16 == 0, 2);
  __rux_free(a);
  rux_malloc_item* item = nullptr;
  rux_malloc_item_init(&item, site);
  CHECK_OR_EXIT(item != nullptr && item->location == site, 3);
  CHECK_OR_EXIT(item->bytes == 30 && item->alloc_cnt == 2 && item->free_cnt == 1, 4);
  // Both blocks lived at once, 10 + 30 = 40 bytes, and the larger was 30. The peaks stay after the
  // first block is freed.
  CHECK_OR_EXIT(item->max_size == 30 && item->max_alloc == 40, 5);
  // A resize is charged to the block's own site.
  b = __rux_realloc(nullptr, "other.c:1", 1, b, 50);
  // The 50 replaces the 30 in the site's bytes, and neither count moves.
  CHECK_OR_EXIT(item->bytes == 50 && item->alloc_cnt == 2 && item->free_cnt == 1, 6);
  // The charge makes the block count as 1050 bytes. Taking it back lowers the bytes, but both
  // peaks stay at 1050, as the dump shows.
  __rux_alloc_account(b, 1000);
  CHECK_OR_EXIT(item->bytes == 1050, 7);
  __rux_alloc_account(b, -1000);
  uint64_t bytes = 0, blocks = 0;
  CHECK_OR_EXIT(rux_malloc_stats(&bytes, &blocks) == 0 && bytes == 50, 8);
  // Resizing to 0 frees the block and returns null, which makes the second free in the dump.
  CHECK_OR_EXIT(__rux_realloc(nullptr, site, 1, b, 0) == nullptr && item->bytes == 0, 9);
  // Static, because the callback is a plain function pointer and its lambda cannot capture.
  static int items = 0;
  CHECK_OR_EXIT(rux_malloc_for_each_item([](rux_malloc_item*) { ++items; }) == 0 && items >= 1, 10);
  rux_malloc_dump(0);
  exit(0);
}

TEST_F(MallocTest, DebugModeCountsPerSite) {
  // The site's row reads: 0 bytes live, 2 allocations, 2 frees, then both peaks at 1050, from 50
  // bytes plus the charge of 1000.
  EXPECT_EXIT(DebugScenario(), testing::ExitedWithCode(0),
      "---====== RUX MALLOC DUMP ======---\n.*  bytes alloc_cnt free_cnt max_size max_alloc file:line\n"
      ".*      0       2       2    1050       1050 site.c:10\n.*total 0 bytes allocated\n.*---====== MALLOC DUMP END");
}

// A resize or a charge changes the bytes of a block, never the count of blocks: whatever happens
// to them in between, once every block is freed the live blocks and bytes are back where they
// started.
void ResizeScenario() {
  rux_malloc_debug_enable();
  struct Case {
    size_t to;        // the size each block is resized to
    int64_t charge;   // then charged with, and discharged
  } cases[] = {{10, 0}, {1000, 0}, {5000, 0}, {1, 4096}, {3000, 100}};
  static const char site[] = "resize.c:1";
  // Later totals are compared with this starting point, so blocks already counted do not disturb
  // them.
  uint64_t bytes0 = 0, blocks0 = 0;
  CHECK_OR_EXIT(rux_malloc_stats(&bytes0, &blocks0) == 0, 2);
  // Each case uses three codes. Exit code 17 is 10 + 2 * 3 + 1: the third case, {5000, 0}, at its
  // second check.
  int code = 10;
  for (const Case& c : cases) {
    void* blocks[100];
    for (void*& b : blocks) b = __rux_malloc(nullptr, site, 1, 1000);
    for (void*& b : blocks) b = __rux_realloc(nullptr, site, 1, b, c.to);
    uint64_t bytes = 0, n = 0;
    // For {3000, 100} the blocks add 300000 bytes here and 310000 once they are charged.
    CHECK_OR_EXIT(rux_malloc_stats(&bytes, &n) == 0 && n == blocks0 + 100 && bytes == bytes0 + 100 * c.to, code);
    for (void* b : blocks) __rux_alloc_account(b, c.charge);
    CHECK_OR_EXIT(rux_malloc_stats(&bytes, &n) == 0 && n == blocks0 + 100 &&
                      bytes == bytes0 + 100 * (c.to + static_cast<uint64_t>(c.charge)), code + 1);
    // In the case {1, 4096} this takes back 2048, so freeing a block must remove its 1 byte and
    // the remaining 2048.
    for (void* b : blocks) __rux_alloc_account(b, -c.charge / 2);  // the rest goes with the block
    for (void* b : blocks) __rux_free(b);
    CHECK_OR_EXIT(rux_malloc_stats(&bytes, &n) == 0 && n == blocks0 && bytes == bytes0, code + 2);
    code += 3;
  }
  rux_malloc_item* item = nullptr;
  rux_malloc_item_init(&item, site);
  // Five cases of 100 blocks each; the resizes add nothing to either count.
  CHECK_OR_EXIT(item->alloc_cnt == 500 && item->free_cnt == 500 && item->bytes == 0, 3);
  // Charges count towards the peak too, but 1 + 4096 and 3000 + 100 both stay below the plain
  // 5000.
  CHECK_OR_EXIT(item->max_size == 5000, 4);
  exit(0);
}

TEST_F(MallocTest, ResizesAndChargesLeaveTheBlockCountAlone) {
  EXPECT_EXIT(ResizeScenario(), testing::ExitedWithCode(0), "");
  // A charge that would take a block below nothing or past the counters' range.
  for (int64_t delta : {INT64_MIN, int64_t{-17}, INT64_MAX}) {
    // The block has 16 bytes: -17 would leave it at -1, and INT64_MAX on top of 16 does not fit
    // the signed range.
    SCOPED_TRACE(delta);
    EXPECT_DEATH(
        {
          rux_malloc_debug_enable();
          void* b = __rux_malloc(nullptr, "charge.c:1", 1, 16);
          __rux_alloc_account(b, delta);
        },
        "BUG at");
  }
}

TEST_F(MallocTest, DoubleFreeAndForeignPointerAreCaught) {
  if (kAsan) GTEST_SKIP() << "the header of a freed block cannot be read under AddressSanitizer";
  EXPECT_DEATH(
      {
        rux_malloc_debug_enable();
        void* p = rux_malloc(16);
        rux_free(p);
        rux_free(p);
      },
      "Fatal: double free of 0x[0-9a-f]+\n(.|\n)*BUG at");
  // The pointer lies 32 bytes into zeroed memory, so what comes before it can be read but holds no
  // magic.
  EXPECT_DEATH(
      {
        rux_malloc_debug_enable();
        char* raw = static_cast<char*>(calloc(1, 64));
        rux_free(raw + 32);
      },
      "Fatal: corrupted memory on free - no magic");
}

TEST_F(MallocTest, ForeignPointerIsCaught) {
  // Static storage instead of the heap, so this case runs under AddressSanitizer as well. The
  // pattern also expects two addresses in the report.
  EXPECT_DEATH(
      {
        rux_malloc_debug_enable();
        static char raw[64] = {};
        rux_free(raw + 32);
      },
      "Fatal: corrupted memory on free - no magic \\(0x[0-9a-f]+, 0x[0-9a-f]+\\)\n(.|\n)*BUG at");
}

TEST_F(MallocTest, FailedAllocation) {
  if (kSanitizerHeap) GTEST_SKIP() << "the sanitizer's heap ends the process on a failed allocation";
  // Beyond what the heap will give: non-fatal returns null, fatal reports.
  const size_t huge = SIZE_MAX / 2;
  // With 0 as the third argument the failure comes back as null and the child leaves normally;
  // with 1, as below, the process ends and names the site it was given.
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(__rux_malloc(nullptr, RUX_HERE, 0, huge) == nullptr, 2);
        exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_DEATH(__rux_malloc(nullptr, "huge.c:5", 1, huge), "Fatal: failed to allocate memory at huge.c:5");
}
