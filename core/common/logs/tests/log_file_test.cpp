/*
 * Writes XML event logs into a temporary folder and checks them as raw bytes, as well-formed XML
 * and as events read back by an independent parser. The fixture opens the folder and clears the
 * environment variables that feed the log's header, so a test that wants them must set them before
 * it creates its log. Most tests then log some events, destroy the log to get its footer and read
 * the file. The append tests first shape an earlier log by hand and check whether it is continued
 * or left alone with a new file beside it. Others replace the write and sync calls, attach logs to
 * the trace dispatcher or write from several threads.
 */
#include "core/common/logs/log_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "core/common/error_binary.h"
#include "core/common/logs/log_output.h"
#include "core/common/logs/startup.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/common/trace.h"
#include "core/common/xml.h"
#include "core/file/memory_file.h"
#include "core/include/file/file.h"
#include "core/common/logs/tests/log_test_support.h"
#include "platform/win/files.h"

namespace {

using Common::FileTraceImpl;
using log_test::ReadAll;
using log_test::TempFolder;

// The events of a log as an independent parser reads them: python's XML
// parser, with each <error> element decoded from base64.
struct ParsedEvent {
  std::map<std::string, std::string> attributes;  // values as UTF-8
  // Tells an event without an error element from one whose element is empty.
  bool has_error = false;
  std::vector<uint8_t> error;
};

// Turns each pair of hex digits into one byte, so "6162" becomes "ab". A single digit left over at
// the end is dropped, and a character that is no hex digit makes stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Prints one line for the root and one for each event in document order, as tab-separated
// key=value fields. Values are in hex, so tabs, line ends and equals signs inside them cannot
// break the format: id="7" comes out as id=37. The key !error cannot clash with an attribute, as
// no XML name starts with an exclamation mark. Strict base64 decoding makes the script fail on
// foreign characters.
constexpr const char* kParser = R"(
import sys, base64, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print("root\t" + "\t".join(k + "=" + v.encode("utf-8").hex() for k, v in root.attrib.items()))
for ev in root.iter("event"):
    fields = [k + "=" + v.encode("utf-8").hex() for k, v in ev.attrib.items()]
    err = ev.find("error")
    if err is not None:
        fields.append("!error=" + base64.b64decode(err.text or "", validate=True).hex())
    print("event\t" + "\t".join(fields))
)";

// Runs the script on the log and undoes its output format. Returns false when python fails, which
// includes a log that is not well-formed. Events are added to the vector, so callers pass an empty
// one.
bool ParseLog(const TempFolder& temp, const std::string& log, std::map<std::string, std::string>& root,
              std::vector<ParsedEvent>& events) {
  const std::string script = temp / "parse.py";
  log_test::WriteAll(script, kParser);
  std::string output;
  if (log_test::Run("python3 '" + script + "' '" + log + "'", &output) != 0) return false;
  for (const std::string& line : log_test::Lines(output, "\n")) {
    std::vector<std::string> fields;
    size_t start = 0;
    // The condition includes the line's end, so an empty last field is kept too: "event" followed
    // by a tab gives two fields. Each line thus yields at least one field, and fields[0] below
    // exists even for an empty line.
    while (start <= line.size()) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) tab = line.size();
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    ParsedEvent event;
    for (size_t i = 1; i < fields.size(); ++i) {
      const size_t eq = fields[i].find('=');
      // Skips the empty field that an element without attributes leaves.
      if (eq == std::string::npos) continue;
      const std::string key = fields[i].substr(0, eq);
      const std::string value = Unhex(fields[i].substr(eq + 1));
      if (key == "!error") {
        event.has_error = true;
        event.error.assign(value.begin(), value.end());
      } else {
        event.attributes[key] = value;
      }
    }
    if (fields[0] == "root") {
      root = event.attributes;
    } else {
      events.push_back(std::move(event));
    }
  }
  return true;
}

// Remembers a variable when constructed and puts it back when destroyed, so that a test's settings
// do not leak into the next one. The name is kept as a pointer and must outlive the guard; the
// fixture passes literals.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const char* name) : name_(name) {
    // The comma joins both assignments under the one condition. had_ is needed because a variable
    // set to an empty value must come back as set, not be removed.
    if (const char* value = getenv(name)) saved_ = value, had_ = true;
  }
  ~EnvironmentGuard() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void Set(const char* value) { setenv(name_, value, 1); }
  void Unset() { unsetenv(name_); }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    folder_ = temp_.Open();
    ASSERT_NE(folder_, nullptr);
    // Clears what the calling environment may hold, so that the header's contents depend on the
    // test alone.
    product_.Unset();
    process_.Unset();
    task_.Unset();
  }

  // The log may end up under another name than the one asked for; tests that care ask FileName().
  std::unique_ptr<FileTraceImpl> NewLog(const std::u16string& name = u"run.log", bool append = false) {
    return std::make_unique<FileTraceImpl>(*folder_, name, append);
  }

  // Members are destroyed in reverse order: the variables are restored and the open folder is
  // released before the temporary folder itself goes.
  TempFolder temp_;
  std::unique_ptr<rio_dir> folder_;
  EnvironmentGuard product_{"ENV_TRACE_PRODUCT_NAME"};
  EnvironmentGuard process_{"ENV_TRACE_PROCESS_GUID"};
  EnvironmentGuard task_{"ENV_TRACE_TASK_GUID"};
};

// Builds a chain of three records: the head, its reason with a function name, and the Windows
// error added to that reason. Tests count on this length, as one logged chain yields three events.
// The head's text holds quotes and markup characters to exercise the escaping.
Common::Error SampleChain() {
  Common::Error head = Common::MakeErrorW(LOCATION_HERE, 0x40003, u"Write \"failed\" <here> & there");
  Common::Error reason = Common::MakeFunctionError(LOCATION_HERE, 0x40004, u"The disk is full.", "WriteFile");
  reason.AddWindowsError(112);
  head.SetReason(reason);
  return head;
}

TEST(EscapeXmlText, FollowsTheTable) {
  struct Case {
    const char16_t* text;
    const char* escaped;
  };
  // A blank is written as a reference at either end of the text and right after a blank that was
  // written plainly. In three blanks the first is plain, the second a reference and the third
  // plain again, since its neighbour is now a reference. Tabs and line ends become references
  // because an XML parser would otherwise turn them into blanks inside an attribute. Characters
  // that XML 1.0 does not allow become U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {u"", ""},
      {u"plain words here", "plain words here"},
      {u"a  b", "a &#32;b"},
      {u"a   b", "a &#32; b"},
      {u" a ", "&#32;a&#32;"},
      {u" ", "&#32;"},
      {u"line\r\nnext\tcell", "line&#13;&#10;next&#9;cell"},
      {u"<a href=\"x\">&amp;</a>", "&lt;a href=&quot;x&quot;>&amp;amp;&lt;/a>"},
      {u"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},              // a pair: one four-byte sequence
      {u"bell\x07", "bell\xEF\xBF\xBD"},                // not an XML 1.0 character
      {u"\x0B\x0C\x1F", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {u"x\xD800y", "x\xEF\xBF\xBDy"},                  // unpaired surrogates
      {u"\xDC00", "\xEF\xBF\xBD"},
      {u"\xFFFE\xFFFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {u"\x07 b", "\xEF\xBF\xBD b"},                    // a replacement clears the blank mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(Common::EscapeXmlText(c.text), c.escaped);
  }
  EXPECT_EQ(Common::EscapeXmlText(nullptr), "");
}

TEST(MakeLogFileName, IsTheLocalTime) {
  const std::string name = Common::WideToUtf8String(Common::MakeLogFileName());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\.log)"))) << name;
}

TEST_F(LogFileTest, WritesAWellFormedLogWithEveryEvent) {
  // The variables have to be set before the log is created, because the header is written then.
  process_.Set("proc\"<&>id");
  task_.Set("task guid");
  product_.Set("Pre fill");
  const Common::Error chain = SampleChain();
  // Each text goes against one escaping rule: runs of blanks, blanks at the ends, control
  // characters, markup, and surrogates with and without a partner.
  const std::u16string texts[] = {u"first message", u"a  b", u" lead and trail ", u"ctl\x01 x\r\n",
                                  u"quote \" lt < amp & gt >", u"\U0001F600 \xD800"};
  {
    auto log = NewLog();
    ASSERT_TRUE(log->IsOpen());
    for (const std::u16string& text : texts) log->Message(nullptr, 2, 4, 17, text.c_str());
    log->Error(nullptr, 4, chain);
    log->Message(nullptr, 3, 5, 6, u"after");
  }
  const std::string path = temp_ / "run.log";
  const std::string bytes = ReadAll(path);
  // The first 44 bytes are the three of the byte order mark, the 39 of the declaration and its
  // line end.
  EXPECT_EQ(bytes.substr(0, 44), "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n");
  const auto lines = log_test::Lines(bytes);
  ASSERT_GE(lines.size(), 3u);
  // The closing angle bracket inside the uuid stays plain, as XML allows in an attribute, while
  // quotes, the opening bracket and the ampersand are escaped.
  EXPECT_EQ(lines[1],
            "<log uuid=\"proc&quot;&lt;&amp;>id\" product=\"Pre fill\" version=\"3.1\" build=\"125\" "
            "task=\"task guid\" >");
  EXPECT_EQ(lines.back(), "</log>");
  EXPECT_TRUE(lines[2].rfind("\t<event id=\"1\" level=\"2\" module=\"4\" code=\"17\" time=\"", 0) == 0) << lines[2];
  EXPECT_TRUE(log_test::WellFormed(path));

  std::map<std::string, std::string> root;
  std::vector<ParsedEvent> events;
  ASSERT_TRUE(ParseLog(temp_, path, root, events));
  EXPECT_EQ(root["uuid"], "proc\"<&>id");
  EXPECT_EQ(root["task"], "task guid");
  EXPECT_EQ(root["product"], "Pre fill");
  // Six messages, the error with its two reasons, one more message.
  ASSERT_EQ(events.size(), 10u);
  // Ids start at 1 and run on through the reasons, so the message after the error has id 10 and
  // not 8.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].attributes["id"], std::to_string(i + 1));
  // What the parser gives back equals the input, except that the control character and the
  // unpaired surrogate stay replaced.
  const std::string expected_texts[] = {"first message", "a  b", " lead and trail ", "ctl\xEF\xBF\xBD x\r\n",
                                        "quote \" lt < amp & gt >", "\xF0\x9F\x98\x80 \xEF\xBF\xBD"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(events[i].attributes["message"], expected_texts[i]);

  // The error: module and code split, parameters, line tag, its binary form.
  ParsedEvent& error = events[6];
  // The code 0x40003 is split into its upper part, module 4, and its lower 16 bits, code 3.
  EXPECT_EQ(error.attributes["module"], "4");
  EXPECT_EQ(error.attributes["code"], "3");
  EXPECT_EQ(error.attributes["level"], "4");
  EXPECT_EQ(error.attributes["message"], "Write \"failed\" <here> & there");
  EXPECT_EQ(error.attributes["_module"], "pf_tool_vsa64_125");
  EXPECT_TRUE(std::regex_match(error.attributes["line_tag"], std::regex("0x[0-9A-F]+")));
  ASSERT_TRUE(error.has_error);
  // The error element holds the whole chain in binary form and not just the head, so decoding it
  // must give back all three records.
  const Common::Error decoded = Common::DeserializeError(error.error.data(), error.error.size());
  const Common::ErrorNode* a = chain.Head();
  const Common::ErrorNode* b = decoded.Head();
  int records = 0;
  // The loop ends with the shorter chain. The checks after it, three records and both pointers
  // null, show that neither chain was longer.
  for (; a && b; a = a->next, b = b->next, ++records) {
    EXPECT_EQ(a->code, b->code);
    EXPECT_EQ(Common::GetLogText(a), Common::GetLogText(b));
  }
  EXPECT_EQ(records, 3);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);

  // The reasons: hidden, one tab deeper each, after the error's closing line.
  EXPECT_EQ(events[7].attributes["hide"], "1");
  EXPECT_EQ(events[7].attributes["function"], "WriteFile");
  EXPECT_EQ(events[7].attributes["code"], "4");
  EXPECT_EQ(events[8].attributes["hide"], "1");
  EXPECT_EQ(events[8].attributes["module"], "0");
  // The Windows error is listed under module 0 with the general code 0xFFF0, written in decimal as
  // 65520, and not under its own number 112.
  EXPECT_EQ(events[8].attributes["code"], std::to_string(0xFFF0));
  // The reasons carry no binary form of their own; the head's element already contains them.
  EXPECT_FALSE(events[7].has_error);
  size_t closing = bytes.find("\t</event>\r\n");
  ASSERT_NE(closing, std::string::npos);
  // The closing line is 11 bytes long: a tab, the eight characters of the tag and the line end.
  // The 16 bytes after it show the first reason with two tabs.
  EXPECT_EQ(bytes.substr(closing + 11, 16), "\t\t<event id=\"8\" ");
  EXPECT_NE(bytes.find("\r\n\t\t\t<event id=\"9\" "), std::string::npos);
}

// With the variables unset, the uuid is still written but empty, the product falls back to a
// default and the task attribute is left out altogether. A log without events is just the
// declaration, the opening tag and the footer.
TEST_F(LogFileTest, HeaderWithoutTaskUsesTheDefaultProduct) {
  auto log = NewLog();
  ASSERT_TRUE(log->IsOpen());
  log.reset();
  const auto lines = log_test::Lines(ReadAll(temp_ / "run.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "<log uuid=\"\" product=\"Prefill\" version=\"3.1\" build=\"125\" >");
  EXPECT_TRUE(log_test::WellFormed(temp_ / "run.log"));
}

TEST_F(LogFileTest, EachEventIsOneWriteAndNothingIsSyncedPerEvent) {
  // The counters are static because the replacements must be plain function pointers, and a lambda
  // that captures cannot become one. They are set to zero below, since static values survive a
  // repeated run of the test.
  static std::atomic<int> writes{0};
  static std::atomic<int> syncs{0};
  auto log = NewLog();
  ASSERT_TRUE(log->IsOpen());
  writes = 0;
  syncs = 0;
  {
    platform::ApiOverride write(platform::g_file_syscalls.write,
                                +[](int fd, const void* b, size_t n) -> ssize_t {
                                  ++writes;
                                  return ::write(fd, b, n);
                                });
    platform::ApiOverride sync(platform::g_file_syscalls.fsync, +[](int fd) -> int {
      ++syncs;
      return ::fsync(fd);
    });
    log->Message(nullptr, 2, 1, 1, u"one");
    log->Error(nullptr, 4, SampleChain());
    // The error puts three events into the file, yet all of them go out in one write, so two log
    // calls make two writes.
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(syncs.load(), 0);
    // The log must be closed while the replacements are still in place, or its last write and the
    // sync would not be counted.
    log.reset();  // footer, then the sync on close
    EXPECT_EQ(writes.load(), 3);
    EXPECT_EQ(syncs.load(), 1);
  }
}

TEST_F(LogFileTest, FooterCanBeLeftOut) {
  auto log = NewLog();
  log->SetWriteFooter(false);
  log->Message(nullptr, 2, 0, 0, u"x");
  log.reset();
  const std::string bytes = ReadAll(temp_ / "run.log");
  EXPECT_EQ(bytes.find("</log>"), std::string::npos);
  // The file then ends with the last event, a self-closed tag and its line end.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "/>\r\n");
}

TEST_F(LogFileTest, ASecondLogOfTheSameNameTakesAnotherName) {
  auto first = NewLog();
  first->Message(nullptr, 2, 0, 0, u"first run");
  // The earlier logs are still open here. A taken name is passed over by putting a number before
  // the extension, starting at 2.
  auto second = NewLog();
  auto third = NewLog();
  ASSERT_TRUE(second->IsOpen());
  ASSERT_TRUE(third->IsOpen());
  EXPECT_EQ(first->FileName(), u"run.log");
  EXPECT_EQ(second->FileName(), u"run-2.log");
  EXPECT_EQ(third->FileName(), u"run-3.log");
  second->Message(nullptr, 2, 0, 0, u"second run");
  first.reset();
  second.reset();
  third.reset();
  EXPECT_NE(ReadAll(temp_ / "run.log").find("first run"), std::string::npos);
  EXPECT_NE(ReadAll(temp_ / "run-2.log").find("second run"), std::string::npos);
  EXPECT_TRUE(log_test::WellFormed(temp_ / "run.log"));
  EXPECT_TRUE(log_test::WellFormed(temp_ / "run-2.log"));
}

TEST_F(LogFileTest, NeverWritesThroughALinkOrIntoAnotherEntry) {
  const std::string victim = temp_ / "victim";
  log_test::WriteAll(victim, "precious");
  // The first three candidate names are occupied by a link to a file, a link to nothing and a
  // pipe. None may be opened for writing: the links would lead elsewhere, and opening a pipe for
  // writing can block until someone reads it. That leaves run-4.log.
  ASSERT_EQ(::symlink(victim.c_str(), (temp_ / "run.log").c_str()), 0);
  ASSERT_EQ(::symlink((temp_ / "missing").c_str(), (temp_ / "run-2.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((temp_ / "run-3.log").c_str(), 0600), 0);
  auto log = NewLog();
  ASSERT_TRUE(log->IsOpen());
  EXPECT_EQ(log->FileName(), u"run-4.log");
  log.reset();
  EXPECT_EQ(ReadAll(victim), "precious");
  // Creating a file through the dangling link would have made its target.
  EXPECT_FALSE(log_test::Exists(temp_ / "missing"));
  struct stat st {};
  ASSERT_EQ(::stat((temp_ / "run-4.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // nobody else may write it
}

// The earlier log is closed and ends with its footer, so appending has to remove that footer, go
// on after id 2 and write a new one at the end. The parser would reject a closing tag left in the
// middle.
TEST_F(LogFileTest, AppendContinuesTheIdsOfAnEarlierLog) {
  {
    auto log = NewLog();
    log->Message(nullptr, 2, 0, 0, u"one");
    log->Message(nullptr, 2, 0, 0, u"two");
  }
  {
    auto log = NewLog(u"run.log", true);
    ASSERT_TRUE(log->IsOpen());
    EXPECT_EQ(log->FileName(), u"run.log");
    log->Message(nullptr, 2, 0, 0, u"three");
  }
  const std::string path = temp_ / "run.log";
  EXPECT_TRUE(log_test::WellFormed(path));
  std::map<std::string, std::string> root;
  std::vector<ParsedEvent> events;
  ASSERT_TRUE(ParseLog(temp_, path, root, events));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].attributes["id"], "3");
  EXPECT_EQ(events[2].attributes["message"], "three");

  // A log without events is not continued: a new file is made beside it.
  log_test::WriteAll(temp_ / "empty.log", "");
  auto fresh = NewLog(u"empty.log", true);
  ASSERT_TRUE(fresh->IsOpen());
  EXPECT_EQ(fresh->FileName(), u"empty-2.log");
}

TEST_F(LogFileTest, AppendTakesOffTheClosingTagWhateverLineEndFollows) {
  // Each earlier log holds one event and ends as given instead of the
  // footer this writer puts there.
  struct Case {
    const char* ending;
    bool continued;  // false: a new file is made beside it
    bool well_formed = true;  // the earlier log as given
  };
  // Line ends after the closing tag, and a blank inside the tag, do not matter. Anything else
  // after the tag prevents continuing, even a comment, which would be valid XML there.
  const Case cases[] = {
      {"</log>\r\n", true},          {"</log>", true},           {"</log>\n", true},
      {"</log>\r", true},            {"</log>\r\n\r\n", true},   {"</log >\n", true},
      {"</log>\r\n<!-- end -->\r\n", false}, {"</log>\r\nxyz", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.ending)));
    // Each case gets a file name of its own, so that one case's files never push another to a
    // numbered name.
    const std::string name = "c" + std::to_string(++n);
    const std::u16string file = Common::Utf8ToWideString((name + ".log").c_str());
    const std::string path = temp_ / (name + ".log");
    {
      auto log = NewLog(file);
      log->Message(nullptr, 2, 0, 0, u"one");
    }
    std::string earlier = ReadAll(path);
    ASSERT_EQ(earlier.substr(earlier.size() - 8), "</log>\r\n");
    // The footer is the six characters of the tag and its line end, eight bytes in all, as checked
    // just above.
    earlier.replace(earlier.size() - 8, 8, c.ending);
    log_test::WriteAll(path, earlier);
    {
      auto log = NewLog(file, true);
      ASSERT_TRUE(log->IsOpen());
      EXPECT_EQ(log->FileName(), c.continued ? file : Common::Utf8ToWideString((name + "-2.log").c_str()));
      log->Message(nullptr, 2, 0, 0, u"two");
    }
    // For a continued log this checks the joined result. For the others it checks the untouched
    // earlier file, which is malformed when plain text follows the root.
    EXPECT_EQ(log_test::WellFormed(path), c.well_formed);
    std::map<std::string, std::string> root;
    std::vector<ParsedEvent> events;
    ASSERT_EQ(ParseLog(temp_, path, root, events), c.well_formed);
    if (c.continued) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].attributes["id"], "2");
      EXPECT_EQ(events[1].attributes["message"], "two");
    } else {
      EXPECT_EQ(ReadAll(path), earlier);
      EXPECT_TRUE(log_test::WellFormed(temp_ / (name + "-2.log")));
    }
  }
}

// Only a log of this writer's own form, whole up to its last event, is
// continued; anything else stays as it is and the run's log goes beside it.
// Ids never come twice within a file.
TEST_F(LogFileTest, AppendContinuesOnlyALogWhoseTailIsItsOwn) {
  struct Case {
    const char* what;
    // Receives the complete text of a freshly closed log and returns what the file shall hold
    // before it is opened for appending.
    std::function<std::string(std::string)> earlier;  // from a closed log of one event, id 1
    bool continued;
    std::vector<std::string> ids = {};  // of the continued log
  };
  auto open = [](std::string log) { return log.substr(0, log.size() - 8); };  // without "</log>\r\n"
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  auto replaced = [](std::string log, const std::string& from, const std::string& to) {
    for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + to.size()))
      log.replace(at, from.size(), to);
    return log;
  };
  // An open log is continued when its last event is whole, and refused when the cut falls inside
  // one. Ids end at 4294967295, the largest 32-bit value: if the last event has that id, none is
  // left and a new file is made. If it has the id before, the file is continued for one more event
  // and the second message is dropped.
  const Case cases[] = {
      {"open, cut between events", open, true, {"1", "2", "3"}},
      {"open, cut inside an event", [&](std::string log) { return open(log) + "\t<event id=\"2\" level=\"2\" mod"; },
       false},
      {"open, cut inside an error", [&](std::string log) {
         // The event's opening line and its error are complete, but the closing event tag is
         // missing, so the event is not whole.
         return open(log) + "\t<event id=\"2\" level=\"2\" module=\"0\" code=\"3\" time=\"1\" message=\"x\" >\r\n"
                            "\t\t<error>AAAA</error>\r\n";
       }, false},
      {"another root", [&](std::string log) { return replaced(replaced(log, "<log ", "<other "), "</log>", "</other>"); },
       false},
      {"closed, then more text than a tail", [](std::string log) { return log + std::string(5000, 'x'); }, false},
      {"closed, then a second closing tag", [](std::string log) { return log + "</log>\r\n"; }, false},
      {"last id the largest", [&](std::string log) { return replaced(log, "id=\"1\"", "id=\"4294967295\""); }, false},
      {"one id left", [&](std::string log) { return replaced(log, "id=\"1\"", "id=\"4294967294\""); }, true,
       {"4294967294", "4294967295"}},
      {"a higher id earlier", [&](std::string log) {
         // The last event has id 3 but an earlier one has 9. Counting on from the last would reach
         // 9 again, so the new ids follow the highest one in the file: 10 and 11.
         return replaced(open(log), "id=\"1\"", "id=\"9\"") +
                "\t<event id=\"3\" level=\"2\" module=\"0\" code=\"0\" time=\"1\" message=\"x\" />\r\n</log>\r\n";
       }, true, {"9", "3", "10", "11"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "t" + std::to_string(++n);
    const std::u16string file = Common::Utf8ToWideString((name + ".log").c_str());
    const std::string path = temp_ / (name + ".log");
    {
      auto log = NewLog(file);
      log->Message(nullptr, 2, 0, 0, u"one");
    }
    const std::string earlier = c.earlier(ReadAll(path));
    log_test::WriteAll(path, earlier);
    {
      auto log = NewLog(file, true);
      // The log opens in either case; only the name tells whether the earlier file was taken.
      ASSERT_TRUE(log->IsOpen());
      EXPECT_EQ(log->FileName(), c.continued ? file : Common::Utf8ToWideString((name + "-2.log").c_str()));
      log->Message(nullptr, 2, 0, 0, u"two");
      log->Message(nullptr, 2, 0, 0, u"three");
    }
    // The two messages go to the earlier file or to the new one beside it, and that file must be
    // well-formed.
    const std::string written = c.continued ? path : temp_ / (name + "-2.log");
    EXPECT_TRUE(log_test::WellFormed(written));
    if (!c.continued) {
      EXPECT_EQ(ReadAll(path), earlier);
      continue;
    }
    std::map<std::string, std::string> root;
    std::vector<ParsedEvent> events;
    ASSERT_TRUE(ParseLog(temp_, path, root, events));
    std::vector<std::string> ids;
    for (ParsedEvent& event : events) ids.push_back(event.attributes["id"]);
    EXPECT_EQ(ids, c.ids);  // once the ids are used up, no event is written
  }
}

TEST_F(LogFileTest, AppendStartsANewFileBesideABinaryLog) {
  // A log in the binary form with an event: its bytes stay as they are.
  Common::XmlElement root("log");
  // The event is there so that the log is not passed over merely for being without events.
  auto event = std::make_unique<Common::XmlElement>("event");
  event->attributes["id"] = u"7";
  root.AddChild(1, std::move(event));
  std::unique_ptr<Common::MemoryFile> binary(Common::NewMemoryFile());
  ASSERT_TRUE(Common::SaveXmlDocument(&root, *binary, Common::kXmlBinary));
  const std::string bytes(reinterpret_cast<const char*>(binary->GetData()), binary->Size());
  const std::string path = temp_ / "bin.log";
  log_test::WriteAll(path, bytes);
  {
    auto log = NewLog(u"bin.log", true);
    ASSERT_TRUE(log->IsOpen());
    EXPECT_EQ(log->FileName(), u"bin-2.log");
    log->Message(nullptr, 2, 0, 0, u"next");
  }
  // Text added to the binary form would damage it, so the comparison covers every byte.
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_TRUE(log_test::WellFormed(temp_ / "bin-2.log"));
}

TEST_F(LogFileTest, AppendRefusesFilesItMustNotTouch) {
  {
    auto log = NewLog(u"mine.log");
    log->Message(nullptr, 2, 0, 0, u"one");
  }
  const std::string mine = temp_ / "mine.log";
  const std::string original = ReadAll(mine);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
  };
  // Both links lead to a valid log of this writer, so the refusal cannot come from the contents;
  // what counts is the kind of entry. The hard link is a regular file with a second name, and
  // writing to it would change mine.log as well.
  const Case cases[] = {
      {"link.log", [&](const std::string& p) { ASSERT_EQ(::symlink(mine.c_str(), p.c_str()), 0); }},
      {"hard.log", [&](const std::string& p) { ASSERT_EQ(::link(mine.c_str(), p.c_str()), 0); }},
      {"fifo.log", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dir.log", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(temp_ / c.name);
    Common::Error error;
    std::unique_ptr<Common::log_append_file> file(
        Common::log_append_file::OpenExisting(*folder_, Common::Utf8ToWideString(c.name), error));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error.Code(), file_error::kAccessDenied);
  }
  // Giving a file to another user needs root rights, so this part is left out for other users.
  if (::geteuid() == 0) {
    const std::string other = temp_ / "other.log";
    log_test::WriteAll(other, "theirs");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    Common::Error error;
    EXPECT_EQ(Common::log_append_file::OpenExisting(*folder_, u"other.log", error), nullptr);
    EXPECT_EQ(error.Code(), file_error::kAccessDenied);
  }
  Common::Error error;
  EXPECT_EQ(Common::log_append_file::OpenExisting(*folder_, u"none.log", error), nullptr);
  // A missing file gets its own code, so a caller can tell it from one that was refused.
  EXPECT_EQ(error.Code(), file_error::kNotFound);
  EXPECT_EQ(Common::log_append_file::OpenExisting(*folder_, u"..\\mine.log", error), nullptr);
  EXPECT_EQ(ReadAll(mine), original);
}

TEST_F(LogFileTest, AFullDiskStopsTheLogSilently) {
  static std::atomic<int> allowed{0};
  auto log = NewLog();
  log->Message(nullptr, 2, 0, 0, u"kept");
  // Read while the log is still open: the event is already in the file, since each event is
  // written at once.
  const std::string before = ReadAll(temp_ / "run.log");
  {
    platform::ApiOverride write(platform::g_file_syscalls.write,
                                +[](int, const void*, size_t) -> ssize_t {
                                  errno = ENOSPC;
                                  return -1;
                                });
    log->Message(nullptr, 2, 0, 0, u"lost");
    // A single failed write closes the log for good.
    EXPECT_FALSE(log->IsOpen());
  }
  // The real write works again by now, so it is the log's own state that drops these events. Going
  // on would leave a gap in the ids.
  log->Message(nullptr, 2, 0, 0, u"dropped although the disk has room again");
  log->Error(nullptr, 4, SampleChain());
  log.reset();
  EXPECT_EQ(ReadAll(temp_ / "run.log"), before);  // no footer either
}

TEST_F(LogFileTest, ReleasingTheLogLeavesNothingAttached) {
  // The threshold is shared by the whole program, so it is put back at the end. It is lowered to 1
  // here to let the message of level 1 through.
  const int threshold = Common::GetTraceThreshold();
  Common::SetTraceThreshold(1);
  auto log = NewLog();
  // Creating the log has already attached it once.
  EXPECT_EQ(Common::log_file_set::AttachCount(log.get()), 1u);
  log->Attach();  // as the program does after creating it
  EXPECT_EQ(Common::log_file_set::AttachCount(log.get()), 2u);
  Common::TraceMessage(1, 7, 8, u"through the dispatcher");
  Common::TraceError(4, SampleChain());
  // The address is kept only to ask for its count once the object is gone.
  const FileTraceImpl* gone = log.get();
  // Destroying the log removes both attachments at once, although Detach was never called.
  log.reset();
  EXPECT_EQ(Common::log_file_set::AttachCount(gone), 0u);
  // The whole set is empty, so logs of earlier tests have left nothing behind either.
  EXPECT_EQ(Common::log_file_set::Size(), 0u);
  // Tracing later reaches no freed log.
  Common::TraceMessage(4, 1, 1, u"after the log went away");
  Common::TraceError(4, SampleChain());
  Common::SetTraceThreshold(threshold);

  const std::string bytes = ReadAll(temp_ / "run.log");
  EXPECT_NE(bytes.find("message=\"through the dispatcher\""), std::string::npos);
  EXPECT_NE(bytes.find("<error>"), std::string::npos);
  EXPECT_EQ(bytes.find("after the log went away"), std::string::npos);
  EXPECT_TRUE(log_test::WellFormed(temp_ / "run.log"));
}

// Attachments are counted: creation makes one, Attach a second, and each Detach takes one off. The
// count stops at 0 and does not go below.
TEST_F(LogFileTest, DetachCountsDown) {
  auto log = NewLog();
  log->Attach();
  log->Detach();
  EXPECT_EQ(Common::log_file_set::AttachCount(log.get()), 1u);
  log->Detach();
  EXPECT_EQ(Common::log_file_set::AttachCount(log.get()), 0u);
  log->Detach();  // not attached: nothing happens
  EXPECT_EQ(Common::log_file_set::AttachCount(log.get()), 0u);
}

TEST_F(LogFileTest, EventsOfManyThreadsStayWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  auto log = NewLog();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        // Errors are mixed in because they write several events in one go, and another thread's
        // event must not slip in between.
        if (i % 10 == 0) {
          log->Error(nullptr, 4, SampleChain());
        } else {
          log->Message(nullptr, 2, t, i, u"a message of some length from one of the threads");
        }
      }
    });
  }
  // Every thread must be done before the log is destroyed, as they all use it through the captured
  // reference.
  for (auto& thread : threads) thread.join();
  log.reset();
  const std::string path = temp_ / "run.log";
  EXPECT_TRUE(log_test::WellFormed(path));
  std::map<std::string, std::string> root;
  std::vector<ParsedEvent> events;
  ASSERT_TRUE(ParseLog(temp_, path, root, events));
  // Each error brings its two reasons.
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * (kEach + 2 * (kEach / 10))));
  // Ids that follow the order in the file show that numbering and writing an event happen as one
  // step.
  for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].attributes["id"], std::to_string(i + 1));
}

TEST(Startup, IgnoresSigpipe) {
  size_t count = 0;
  const Common::StartupStep* steps = Common::StartupSteps(count);
  ASSERT_EQ(count, 3u);
  // The signal handling comes first among the startup steps.
  EXPECT_STREQ(steps[0].name, "signals");
  struct sigaction current {};
  // With a null new action, sigaction only reads the current one, so the check itself changes
  // nothing.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  int fds[2];
  // The reading end is closed at once, so the write below has no reader. With SIGPIPE ignored it
  // returns -1 and sets EPIPE; under the default action the signal would end the test program.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
