/*
 * Checks an output file that writes through to another file and draws a progress line as its
 * position moves. Each table case fills a memory file, wraps it, runs one action, then compares
 * console text, stored error and target size.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/progress_output.h"

namespace {

using namespace Backup::Online;

// Members are built in declared order, so out must stay above display, which is made from it. The
// target is not rewound after the fill, so the wrapper starts at its end, like a resumed file.
struct Wrapped {
  Wrapped(uint64_t existing, uint64_t total, uint64_t limit) : display(NewOutputToDisplay(out)) {
    target.reset(Common::NewMemoryFile(limit));
    const std::string bytes(existing, 'e');
    target->Write(bytes.data(), bytes.size());
    file = NewWritingProgressOutput(*target, u"name", total, *display);
  }
  std::ostringstream out;
  std::unique_ptr<Interaction> display;
  std::unique_ptr<Common::MemoryFile> target;
  std::unique_ptr<ro_file> file;
};

TEST(WritingProgressOutput, LinesAndAnswers) {
  struct Case {
    const char* what;
    uint64_t existing;
    uint64_t total;
    void (*act)(ro_file&);
    std::string line;
    int32_t error;
    uint64_t target_size;
    uint64_t target_limit = Common::kMemoryFileSizeLimit;
  };
  // One dot stands for 5%. In the last case 3 of 10 bytes fit, which is 30%: one dot past 25%.
  const Case cases[] = {
      {"made over a resumed file prints nothing", 1000, 4000, [](ro_file&) {}, "", 0, 1000},
      {"a write reports the position it reaches", 1000, 4000,
       [](ro_file& f) { f.Write(std::string(1000, 'w').data(), 1000); }, "0%....25%....50%", 0, 2000},
      {"a write of nothing reports nothing", 0, 100,
       [](ro_file& f) {
         // Starts nonzero so that a Write leaving count untouched would show.
         uint64_t count = 5;
         f.Write("", 0, count);
         EXPECT_EQ(count, 0u);
       },
       "", 0, 0},
      {"Seek to the current place reports it again", 2000, 4000, [](ro_file& f) { EXPECT_EQ(f.Seek(2000), 2000u); },
       "0%....25%....50%", 0, 2000},
      {"a forward relative seek moves the line", 0, 100, [](ro_file& f) { EXPECT_EQ(f.SeekRel(75), 75u); },
       "0%....25%....50%....75%", 0, 0},
      {"SeekEnd refused", 10, 100, [](ro_file& f) { EXPECT_EQ(f.SeekEnd(0), 10u); }, "", file_error::kNotSupported,
       10},
      {"Rewind refused",
       10, 100,
       [](ro_file& f) {
         f.Rewind();
         // A relative seek by zero tells the position, here unchanged by the refused Rewind.
         EXPECT_EQ(f.SeekRel(0), 10u);
       },
       "", file_error::kNotSupported, 10},
      {"a short write still reports what got through", 0, 10, [](ro_file& f) { f.Write("abcde", 5); },
       "0%....25%.", file_error::kDiskFull, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Wrapped w(c.existing, c.total, c.target_limit);
    c.act(*w.file);
    EXPECT_EQ(w.out.str(), c.line);
    EXPECT_EQ(w.file->PeekError().Code(), c.error);
    EXPECT_EQ(w.target->Size(), c.target_size);
  }
}

}  // namespace
