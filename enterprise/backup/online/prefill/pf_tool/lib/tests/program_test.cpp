// The pieces of the program that need neither files nor the network; the
// command line as a whole is exercised through the real program in
// pf_tool/tests.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"

namespace {

using namespace Backup::Online;

// An administrator's certificate needs the full form, brand#account:: before the folder and ::
// after it; a user's takes the bare folder with a slash. Brand comes before account in the
// arguments, so b, a, x gives b#a::x::. The temporary folder .pftmp takes the same form as the
// final one.
TEST(Program, RemoteFolderNamesFollowTheCertificatesKind) {
  const RemoteFolderNames admin = BuildRemoteFolderNames(true, u"b", u"a", u"x");
  EXPECT_EQ(admin.final, u"b#a::x::");
  EXPECT_EQ(admin.temporary, u"b#a::.pftmp::");
  const RemoteFolderNames user = BuildRemoteFolderNames(false, u"b", u"a", u"x");
  EXPECT_EQ(user.final, u"x/");
  EXPECT_EQ(user.temporary, u".pftmp/");
  EXPECT_EQ(BuildAdminPrefix(u"brand", u"acc"), u"brand#acc::");
}

// Only decimal digits are accepted, with no sign, space or trailing text. Leading zeros are
// allowed, so 00443 is 443. The twenty-digit case must be refused rather than wrap round into the
// range.
TEST(Program, PortArgumentIsOneTo65535) {
  struct Case {
    const char* text;
    bool valid;
    uint16_t port;
  };
  const Case cases[] = {
      {"21", true, 21},     {"1", true, 1},       {"65535", true, 65535}, {"00443", true, 443},
      {"0", false, 0},      {"65536", false, 0},  {"", false, 0},         {"abc", false, 0},
      {"21x", false, 0},    {" 21", false, 0},    {"-1", false, 0},       {"+21", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at 7, which no valid case expects, so a parser that returns true without storing the
    // port is caught. What the variable holds after a refusal is not checked.
    uint16_t port = 7;
    EXPECT_EQ(ParsePortArgument(c.text, port), c.valid);
    if (c.valid) {
      EXPECT_EQ(port, c.port);
    }
  }
  uint16_t port = 0;
  EXPECT_FALSE(ParsePortArgument(nullptr, port));
}

TEST(Program, ArgumentsAreUtf8) {
  // C3 A9 decodes to U+00E9 and E2 82 AC to U+20AC, so five bytes become two UTF-16 units.
  EXPECT_EQ(ArgumentText("caf\xC3\xA9/\xE2\x82\xAC"), u"caf\u00e9/\u20ac");
  EXPECT_EQ(ArgumentText(nullptr), u"");
}

// A last line without a line feed gets one: the 7 bytes of "one\ntwo" are stored as 8. A carriage
// return is kept as part of its line, and empty input gives an empty file, not a null pointer.
TEST(Program, StandardInputIsReadLineByLine) {
  struct Case {
    std::string input;
    std::string stored;
  };
  const Case cases[] = {
      {"", ""},
      {"one\ntwo\n", "one\ntwo\n"},
      {"one\ntwo", "one\ntwo\n"},
      {"\n\n", "\n\n"},
      {"crlf\r\n", "crlf\r\n"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    auto file = ReadCertificateFrom(in);
    ASSERT_TRUE(file);
    // The file comes back rewound, so the caller can read it from the start without seeking.
    EXPECT_EQ(file->SeekRel(0), 0u);
    const uint64_t size = file->Size();
    std::string stored(size, '\0');
    if (size) file->Read(stored.data(), size);
    EXPECT_EQ(stored, c.stored);
  }
}

// Standard input is read in pieces and no further than 1 MiB: a line of
// gigabytes without a line feed never lands in memory whole.
TEST(Program, StandardInputBeyondAnyCertificateIsMalformed) {
  {
    // Exactly 1 MiB is still accepted; the limit counts the input, not the line feed added in
    // storage.
    std::istringstream in(std::string(1024 * 1024, 'A'));
    auto file = ReadCertificateFrom(in);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Size(), 1024u * 1024 + 1);  // the line feed of the last line
  }
  // The first input is one byte over the limit in a single line; the second is 3 MiB of empty
  // lines, so the limit holds for the total and not just for the length of a line.
  for (const std::string& input : {std::string(1024 * 1024 + 1, 'A'), std::string(3 * 1024 * 1024, '\n')}) {
    std::istringstream in(input);
    try {
      ReadCertificateFrom(in);
      ADD_FAILURE() << "read";
    } catch (const Common::Error& error) {
      EXPECT_EQ(ErrorToUserMessage(error), "The certificate is malformed.");
    }
    // Not read on past the limit.
    EXPECT_LT(in.tellg(), 2 * 1024 * 1024);
  }
}

// Runs the command line and expects "Incorrect arguments." (before standard
// input is read).
void ExpectIncorrectArguments(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is taken by value so that they are writable
  // and outlive the call. The closing null follows the convention of main and is not counted in
  // argc.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  try {
    RunCommand(static_cast<int>(args.size()), argv.data());
    ADD_FAILURE() << "ran";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Incorrect arguments.");
  } catch (...) {
    ADD_FAILURE() << "another failure";
  }
}

// A brand or account that is no UTF-8 would name another folder once
// decoded: refused like a bad box.
TEST(Program, ServerBrandAndAccountAreUtf8) {
  // FF never occurs in UTF-8, ED A0 80 encodes the surrogate U+D800, and C0 AF is an overlong form
  // of the slash.
  for (const char* bad : {"\xFF", "b\xED\xA0\x80x", "\xC0\xAF"}) {
    SCOPED_TRACE(bad);
    ExpectIncorrectArguments({"pf_tool", "--pf", "--server", bad, "--port", "1", "--brand", "12", "--account",
                              "alice", "--box", "b", "--vault", "/nonexistent"});
    ExpectIncorrectArguments({"pf_tool", "--hbk", "--server", "127.0.0.1", "--port", "1", "--brand", bad,
                              "--account", "alice", "--box", "b", "--vault", "/nonexistent"});
    ExpectIncorrectArguments({"pf_tool", "--pf", "--server", "127.0.0.1", "--port", "1", "--brand", "12",
                              "--account", bad, "--box", "b", "--vault", "/nonexistent"});
  }
}

// A box that cannot name a folder on the service ends the run with
// "Incorrect arguments." before standard input is read.
TEST(Program, BoxIsChecked) {
  // The slash and the double colon are refused because they delimit folders in the names built for
  // users and administrators. C2 85 and C2 9B are well-formed UTF-8 but decode to the control
  // characters U+0085 and U+009B. The rest from C3 on is malformed: a cut sequence, bytes that
  // cannot start one, an overlong slash, the surrogates U+D800 and U+DC00, and F4 90 80 80, which
  // would be U+110000, past the last code point.
  const char* const bad[] = {"", "a/b", "/", "a::b", "::", ".", "..", "tab\there", "nl\n", "del\x7F",
                             "nel\xC2\x85", "csi\xC2\x9B", "\xC3", "\xFF\xFE", "\xC0\xAF",
                             "b\xED\xA0\x80x", "\xED\xB0\x80", "\xF4\x90\x80\x80"};
  for (const char* operation : {"--pf", "--hbk"}) {
    for (const char* box : bad) {
      SCOPED_TRACE(std::string(operation) + " " + box);
      ExpectIncorrectArguments({"pf_tool", operation, "--server", "127.0.0.1", "--port", "1", "--brand", "12",
                                "--account", "alice", "--box", box, "--vault", "/nonexistent"});
    }
  }
}

// The time is given in milliseconds and cut to whole seconds, and the speed is worked out from
// those: 1048576 bytes are 8192 Kbit of 1024 bits, and 2500 ms count as 2 seconds, which gives
// 4096. Below one second the speed is 0, as there is nothing to divide by.
TEST(Program, TotalsLine) {
  EXPECT_EQ(FormatTotalsLine(0, 0), u"Totally copied 0 bytes in 0 seconds with average speed of 0 Kbps.\n");
  EXPECT_EQ(FormatTotalsLine(5000, 999), u"Totally copied 5000 bytes in 0 seconds with average speed of 0 Kbps.\n");
  EXPECT_EQ(FormatTotalsLine(1048576, 2500),
            u"Totally copied 1048576 bytes in 2 seconds with average speed of 4096 Kbps.\n");
}

// The letter just before the extension decides: D adds .jrnl and F adds .meta to the unchanged
// archive name. The extension may be in capitals, but a small d is refused. D.bxa is too short
// although its letter fits, while xD.bxa passes, so no underscore is needed.
TEST(Program, SatelliteNameFollowsTheBackupKind) {
  struct Case {
    const char16_t* archive;
    const char16_t* satellite;  // null: refused
    const char* message;
  };
  const Case cases[] = {
      {u"arc_D.bxa", u"arc_D.bxa.jrnl", nullptr},
      {u"ARC_F.BXA", u"ARC_F.BXA.meta", nullptr},
      {u"D.bxa", nullptr, "Invalid file name.\n"},
      {u"xD.bxa", u"xD.bxa.jrnl", nullptr},
      {u"arc_d.bxa", nullptr, "Cannot determine whether the backup is a disk backup or a file backup."},
      {u"arc_X.bxa", nullptr, "Cannot determine whether the backup is a disk backup or a file backup."},
  };
  for (const Case& c : cases) {
    std::u16string satellite;
    const Common::Error error = GetSatelliteFileName(c.archive, satellite);
    if (c.satellite) {
      EXPECT_FALSE(error.Failed());
      EXPECT_EQ(satellite, c.satellite);
    } else {
      // Both kinds of refusal carry code 1, so only the message tells them apart.
      EXPECT_EQ(error.Code(), 1);
      // Widens the message char by char to UTF-16, which is right only while the expected texts
      // are ASCII.
      std::u16string expected(c.message, c.message + std::char_traits<char>::length(c.message));
      EXPECT_EQ(error.Message(), expected);
    }
  }
}

}  // namespace
