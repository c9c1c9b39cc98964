/*
 * Checks what the tool tells its user, down to the byte: the progress line and messages written to
 * a stream, texts filled with names and numbers, and the final text made from an error chain. The
 * display tests replay calls on a display over a string stream and compare the whole output. The
 * error tests build a chain, with Chain or by hand, and pass on its head. Two readings of a chain
 * differ: the final text also depends on records below the head, while a retry depends on the head
 * alone.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/common/text.h"
#include "core/include/file/file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace {

using namespace Backup::Online;

// One call on the interaction.
struct Step {
  // The kind says which fields count: kProgress uses done and total, the other two use text alone.
  enum Kind { kProgress, kMessage, kWarning } kind;
  int64_t done = 0;
  int64_t total = 0;
  std::u16string text;
};

Step P(int64_t done, int64_t total) { return {Step::kProgress, done, total, {}}; }
Step M(std::u16string text) { return {Step::kMessage, 0, 0, std::move(text)}; }
Step W(std::u16string text) { return {Step::kWarning, 0, 0, std::move(text)}; }

// A mark is due at each 5 percent: a number at multiples of 25, a dot between them. For 30 of 100
// the marks from 0 to 30 are due, hence "0%....25%.". Marks already written are not repeated, so
// 55 after 50 adds one dot. A message makes the next progress start again at 0%; after a warning
// the marks go on from where they stood.
TEST(OutputToDisplay, ProgressLineShowsOnlyWhatIsNew) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string output;
  };
  // In the last case done is 2^62 and total 2^63 - 1, just above one half. Multiplying done by 100
  // would overflow int64_t, and without the + 1 the share would fall just below the 50 percent
  // mark.
  const Case cases[] = {
      {"0, 30 and 100 percent", {P(0, 100), P(30, 100), P(100, 100)}, "0%....25%....50%....75%....100%"},
      {"pieces arrive", {P(0, 100), P(30, 100)}, "0%....25%."},
      {"a total of 0 is 100 percent", {P(0, 0)}, "0%....25%....50%....75%....100%"},
      {"past 100 percent", {P(110, 100)}, "0%....25%....50%....75%....100%.."},
      {"repeated value adds nothing", {P(50, 100), P(50, 100)}, "0%....25%....50%"},
      {"lower value adds nothing", {P(50, 100), P(10, 100), P(55, 100)}, "0%....25%....50%."},
      {"negative counts as 0", {P(-5, 100)}, "0%"},
      {"warning does not restart the line", {P(50, 100), W(u"w"), P(75, 100)}, "0%....25%....50%w\n....75%"},
      {"message restarts it", {P(50, 100), M(u""), P(0, 100)}, "0%....25%....50%\n0%"},
      {"huge byte counts", {P(INT64_MAX / 2 + 1, INT64_MAX)}, "0%....25%....50%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    // Each case needs its own display, as the marks already written carry over between calls.
    auto display = NewOutputToDisplay(out);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kProgress:
          display->Progress(u"name", step.done, step.total);
          break;
        case Step::kMessage:
          display->Message(step.text);
          break;
        case Step::kWarning:
          display->Warning(step.text);
          break;
      }
    }
    EXPECT_EQ(out.str(), c.output);
  }
}

TEST(OutputToDisplay, MessagesAreUtf8Lines) {
  std::ostringstream out;
  auto display = NewOutputToDisplay(out);
  display->Message(u"r\u00e9sum\u00e9 \U0001F600");
  display->Message(std::string("narrow \xC3\xA9"));
  display->Warning(std::string("careful"));
  // The newline is added even to a text that is itself a newline, so this call leaves two.
  display->Message(std::string("\n"));
  EXPECT_EQ(out.str(), "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80\nnarrow \xC3\xA9\ncareful\n\n\n");
}

// Each UTF-8 byte of a control character in a name becomes \x and two hex digits: U+0085 is C2 85,
// hence \xC2\x85. Printable characters after an escape character stay, as in \x1B[2J.
TEST(UserMessages, PlaceholdersAreFilledAndNamesCleaned) {
  EXPECT_EQ(FormatUserMessage(texts::kFileUploaded, {MessageArg::Name(u"arc_D.bxa")}),
            u"File arc_D.bxa uploaded successfuly.");
  EXPECT_EQ(FormatUserMessage(texts::kAttemptsLeft, {MessageArg::Number(41), MessageArg::Name(u"t")}),
            u"41 attempt(s) left [t]");
  // Control characters of a name cannot reach the console, nor go unseen.
  EXPECT_EQ(FormatUserMessage(texts::kFileDownloaded, {MessageArg::Name(u"a\nb\x1b[2Jc\u0085\u009bd\x7f\t.bxa")}),
            u"File a\\x0Ab\\x1B[2Jc\\xC2\\x85\\xC2\\x9Bd\\x7F\\x09.bxa downloaded successfuly.");
  // Other texts keep their characters.
  EXPECT_EQ(Common::ShownName(u"\u00e9\u20ac\U0001F600"), u"\u00e9\u20ac\U0001F600");

  const std::u16string stamped = FormatUserMessage(
      texts::kAppendFrom, {MessageArg::Name(u"box/arc"), MessageArg::Number(1048576), MessageArg::Time()});
  const std::u16string head = u"Existed target file box/arc validated, will be appended from offset 1048576 [";
  // At least one character must stand between the bracket ending head and the closing one. The
  // time differs between runs, so only the text around it is compared.
  ASSERT_GT(stamped.size(), head.size() + 1);
  EXPECT_EQ(stamped.substr(0, head.size()), head);
  EXPECT_EQ(stamped.back(), u']');
  EXPECT_FALSE(TimeStampText().empty());
}

// Takes the codes outermost first and returns the head. For three codes the loop runs with i = 2,
// then 1, so the second record has its reason before it becomes the reason of the first. An empty
// list gives a default error.
Common::Error Chain(std::initializer_list<int32_t> codes) {
  std::vector<Common::Error> records;
  for (int32_t code : codes) records.push_back(Common::MakeError(LOCATION_HERE, code));
  // From the end, so that each record becomes the reason of the one before.
  for (size_t i = records.size(); i-- > 1;) records[i - 1].SetReason(records[i]);
  return records.empty() ? Common::Error() : records.front();
}

// The head has no precedence over its reasons: {0x4000E, 0x4000D} gives the corrupted text
// although 0x4000E alone has its own. Some service codes add a second line and leave the first as
// it is.
TEST(UserMessages, TheWholeChainDecidesTheFinalText) {
  struct Case {
    // The arrays behind these lists live as long as cases because the braces initialize the
    // aggregates directly. In a std::vector<Case> the copied lists would dangle.
    std::initializer_list<int32_t> chain;
    const char* text;
  };
  const Case cases[] = {
      {{0x980410}, "The user files are currently locked (probably because of an ongoing backup). Try again in 10-20 minutes."},
      {{0x40017, 0x980410}, "The user files are currently locked (probably because of an ongoing backup). Try again in 10-20 minutes."},
      {{0x98041A}, "The user's account already has backups with the same name as in Prefill. These backups will be skipped."},
      {{0x40003, 0x40004}, "Not enough disk space for Haulback."},
      // The service's refusal behind a text that blames the local side is named too.
      {{0x40003, 0x40004, 0x98005D},
       "Not enough disk space for Haulback.\nThe service refused the data: the account's storage quota is exceeded "
       "(0x98005D)."},
      {{0x4000E, 0x980004},
       "This is not an prefill backup. An prefill backup must be created with the Prefill option enabled.\nThe "
       "service answered that it does not support the request (0x980004)."},
      {{0x4000E, 0x988072},
       "This is not an prefill backup. An prefill backup must be created with the Prefill option enabled.\nThe "
       "service answered that it does not know the request (0x988072)."},
      {{0x2030010}, "The certificate is invalid. It might be expired or issued for another data center."},
      {{0x303F0}, "The certificate is malformed."},
      {{0x40011, 0x4000D}, "The backup is corrupted."},
      {{0x4000E, 0x4000D}, "The backup is corrupted."},
      {{0x4000E}, "This is not an prefill backup. An prefill backup must be created with the Prefill option enabled."},
      {{0x4000F}, "The operation was canceled."},
      {{0x4000F, 0x980410}, "The user files are currently locked (probably because of an ongoing backup). Try again in 10-20 minutes."},
      {{1}, "Failed to perform the operation. For the details, check the log files."},
      {{0x303EB}, "Failed to perform the operation. For the details, check the log files."},
      {{}, "Failed to perform the operation. For the details, check the log files."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorToUserMessage(Chain(c.chain)), c.text);
  }

  // A detail line in the chain follows the table's text.
  Common::Error named = Common::MakeError(LOCATION_HERE, 0x98041A);
  named.SetReason(Common::MakeErrorW(LOCATION_HERE, kErrorDetailLine, u"\"box/a.bxa\" is not this backup's."));
  EXPECT_EQ(ErrorToUserMessage(named),
            "The user's account already has backups with the same name as in Prefill. These backups will be "
            "skipped.\n\"box/a.bxa\" is not this backup's.");
}

// A run that gave up on TLS failures: the general text, and below it the
// TLS layer's line with OpenSSL's reason nearest to it, as the layer chains
// them (the reason that failed the read over the library's earlier ones).
TEST(UserMessages, ATlsFailureIsNamedBelowTheGeneralText) {
  Common::Error refused = Common::MakeErrorW(LOCATION_HERE, 0x30412, u"TLS refused the data the peer sent.");
  Common::Error cipher = Common::MakeErrorW(LOCATION_HERE, 0x30411, u"cipher operation failed");
  // Linked from the innermost record outward, giving ended, mac, cipher, refused. Of the two
  // 0x30411 records the outer one, mac, is quoted in the brackets, and the final period of the
  // refused text moves behind them.
  cipher.SetReason(refused);
  Common::Error mac = Common::MakeErrorW(LOCATION_HERE, 0x30411, u"decryption failed or bad record mac");
  mac.SetReason(cipher);
  Common::Error ended = Common::MakeErrorW(LOCATION_HERE, 0x2030003, u"Unexpected end of stream");
  ended.SetReason(mac);
  EXPECT_EQ(ErrorToUserMessage(ended),
            "Failed to perform the operation. For the details, check the log files.\n"
            "The last TLS connection with the service failed: TLS refused the data the peer sent (decryption "
            "failed or bad record mac).");
  // Without a reason of the library, the layer's line alone; a table text
  // stays as it is.
  EXPECT_EQ(ErrorToUserMessage(Common::MakeErrorW(LOCATION_HERE, 0x30412, u"SSL connection has failed.")),
            "Failed to perform the operation. For the details, check the log files.\n"
            "The last TLS connection with the service failed: SSL connection has failed.");
  // The same TLS record adds no line here, because 0x40004 has a text of its own.
  Common::Error full = Common::MakeError(LOCATION_HERE, 0x40004);
  full.SetReason(refused);
  EXPECT_EQ(ErrorToUserMessage(full), "Not enough disk space for Haulback.");
}

TEST(UserMessages, OnlyTheHeadDecidesARetry) {
  for (int32_t code : {0x9800E0, 0x2030002, 0x2030003, 0x2030004, 0x2030005, 0x2030006, 0x2030008, 0x2030009,
                       0x2030013, 0x30412, 0x3043D, 0x307D4, 0x40007}) {
    EXPECT_TRUE(IsRetriableError(Chain({code}))) << std::hex << code;
  }
  for (int32_t code : {0, 1, 0x2030007, 0x2030010, 0x40001, 0x980410, 0x4000D}) {
    EXPECT_FALSE(IsRetriableError(Chain({code}))) << std::hex << code;
  }
  // 0x2030002 is retriable as a head, as the first loop shows, but not as a reason below 0x40017.
  EXPECT_FALSE(IsRetriableError(Chain({0x40017, 0x2030002})));
  EXPECT_FALSE(IsRetriableError(Common::Error()));
}

// The dot belongs to the suffix, and only the end of the name counts: ".jrnl" alone matches,
// "jrnl" does not, and "arc.bxa.meta" is no .bxa name.
TEST(UserMessages, SuffixTestsIgnoreCase) {
  EXPECT_TRUE(HasXmlSuffix(u"backup.XML"));
  EXPECT_TRUE(HasBxaSuffix(u"ARC_F.BXA"));
  EXPECT_TRUE(HasBxaSuffix(u"arc.bXa"));
  EXPECT_TRUE(HasMetaSuffix(u"arc_F.bxa.Meta"));
  EXPECT_TRUE(HasJrnlSuffix(u".jrnl"));
  EXPECT_FALSE(HasJrnlSuffix(u"jrnl"));
  EXPECT_FALSE(HasXmlSuffix(u"xml"));
  EXPECT_FALSE(HasBxaSuffix(u"arc.bxa.meta"));
  EXPECT_FALSE(HasMetaSuffix(u""));
}

}  // namespace
