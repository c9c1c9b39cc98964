// The command line of the real program: version, parameters of packed
// backups written by the independent fixture writer, every command-line
// fault with its text and exit code, and damaged backups.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "enterprise/backup/online/prefill/pf_tool/tests/run_tool.h"
#include "fixtures/prefill_fixture.h"
#include "testing/support/temp_folder.h"

namespace {

using namespace pf_tool_test;
namespace fx = prefill_fixture;

constexpr char kCorrupted[] = "\nThe backup is corrupted.\n";
constexpr char kNotPrefill[] =
    "\nThis is not an prefill backup. An prefill backup must be created with the Prefill option enabled.\n";
constexpr char kGeneric[] = "\nFailed to perform the operation. For the details, check the log files.\n";

class TempDir : public test_support::TempFolder {
 public:
  TempDir() : test_support::TempFolder("pf_tool_test") {}
  const std::string& path() const { return Path(); }
  std::string Sub(const std::string& name) const {
    const std::string sub = Path() + "/" + name;
    std::filesystem::create_directories(sub);
    return sub;
  }
};

fx::PackedStream Backup(const std::string& parameters) {
  fx::PackedStream s;
  s.image = fx::PatternBytes(300000, 21);
  s.journal = fx::PatternBytes(4000, 22);
  s.metadata.assign(parameters.begin(), parameters.end());
  return s;
}

// Writes the stream as a volume set into folder.
std::vector<std::string> Write(const std::string& folder, const fx::PackedStream& s, const std::string& name,
                               size_t volumes, fx::VolumeNaming naming = fx::VolumeNaming::kNumbered) {
  fx::VolumeSet set;
  set.name = name;
  set.volumes = volumes;
  set.naming = naming;
  return fx::WriteVolumeSet(folder, set, fx::BuildPackedStream(s));
}

// The 14 arguments of an upload; one may be replaced.
std::vector<std::string> UploadArgs(size_t replace = 0, const std::string& with = {}) {
  std::vector<std::string> args = {"--pf",      "--server", "localhost", "--port",  "443",
                                   "--brand",   "b",        "--account", "acc",     "--box",
                                   "box",       "--vault",  "/nonexistent"};
  if (replace) args[replace - 1] = with;
  return args;
}

std::vector<std::string> WithoutLast(std::vector<std::string> args) {
  args.pop_back();
  return args;
}

TEST(CommandLine, VersionAlone) {
  const RunResult r = RunTool({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Prefill tool version 3.1.125\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, FaultsOfTheCommandLine) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* err;
  };
  std::vector<Case> cases = {
      {"no arguments", {}, "Too few arguments.\n"},
      {"--help: the README is the usage", {"--help"}, "Too few arguments.\n"},
      {"version with more", {"--version", "x"}, "Too few arguments.\n"},
      {"parameters with a fifth argument", {"--parameters", "--vault", "/tmp", "x"}, "Too few arguments.\n"},
      {"parameters without a path", {"--parameters", "--vault"}, "Too few arguments.\n"},
      {"13 arguments", WithoutLast(UploadArgs()), "Too few arguments.\n"},
      {"unknown container kind", {"--parameters", "--folder", "/tmp"}, "Invalid operation type.\n"},
      {"--server out of place", UploadArgs(2, "--host"), "Incorrect arguments.\n"},
      {"--port out of place", UploadArgs(4, "--Port"), "Incorrect arguments.\n"},
      {"--brand out of place", UploadArgs(6, "brand"), "Incorrect arguments.\n"},
      {"--account out of place", UploadArgs(8, "--acount"), "Incorrect arguments.\n"},
      {"--box out of place", UploadArgs(10, "--vault"), "Incorrect arguments.\n"},
      {"port 0", UploadArgs(5, "0"), "Incorrect arguments.\n"},
      {"port 65536", UploadArgs(5, "65536"), "Incorrect arguments.\n"},
      {"port not a number", UploadArgs(5, "https"), "Incorrect arguments.\n"},
      {"port with trailing text", UploadArgs(5, "443x"), "Incorrect arguments.\n"},
      {"negative port", UploadArgs(5, "-1"), "Incorrect arguments.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Standard input stays open: a tool that read it would wait for ever.
    RunOptions options;
    options.input = "-----BEGIN CERTIFICATE-----\n";
    options.keep_input_open = true;
    options.time_limit_ms = 60000;
    const RunResult r = RunTool(c.args, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.unread_input, options.input);
  }
}

TEST(CommandLine, UploadReadsTheCertificateBeforeTheStorage) {
  // Standard input is read to its end; a certificate without its key ends
  // the run as an error before any network use.
  RunOptions options;
  options.input = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  const RunResult r = RunTool(UploadArgs(), options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, InterruptEndsTheToolWithinSeconds) {
  for (const int signal : kStopSignals) {
    SCOPED_TRACE(strsignal(signal));
    RunOptions options;
    options.keep_input_open = true;  // the tool waits for its certificate
    options.send_signal = signal;
    options.time_limit_ms = 60000;
    const RunResult r = RunTool(UploadArgs(), options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, signal);
  }
}

// nohup's SIGHUP and a background job's SIGINT: the tool leaves a signal
// ignored at its start ignored. The ignored one is sent once the handler is
// in place, the second once the first is taken: the second, not ignored,
// ends it; the first, had it been handled, would have ended it first.
TEST(CommandLine, SignalsIgnoredAtStartStayIgnored) {
  const struct {
    int ignored;
    int then;
  } cases[] = {{SIGHUP, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGQUIT, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.ignored));
    RunOptions options;
    options.keep_input_open = true;  // the tool waits for its certificate
    options.ignored_signals = {c.ignored};
    options.send_signal = c.ignored;
    options.second_signal = c.then;
    options.time_limit_ms = 60000;
    const RunResult r = RunTool(UploadArgs(), options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, c.then);
  }
}

class Parameters : public ::testing::Test {
 protected:
  TempDir temp_;
};

TEST_F(Parameters, PrintedFromEveryKindOfVolumeSet) {
  struct Case {
    const char* what;
    const char* name;
    size_t volumes;
    fx::VolumeNaming naming;
    const char* kind;
    const char* file;  // with --file: the volume named; empty: the folder
  };
  const Case cases[] = {
      {"disk backup, one volume, folder", "arc_D.bxa", 1, fx::VolumeNaming::kNumbered, "--vault", ""},
      {"file backup, one volume, file", "arc_F.bxa", 1, fx::VolumeNaming::kNumbered, "--file", "arc_F.bxa"},
      {"three volumes, folder", "arc_D.bxa", 3, fx::VolumeNaming::kNumbered, "--vault", ""},
      {"three volumes, middle volume named", "arc_F.bxa", 3, fx::VolumeNaming::kNumbered, "--file", "arc_F2.bxa"},
      {"three volumes, last volume named", "arc_D.bxa", 3, fx::VolumeNaming::kNumbered, "--file", "arc_D3.bxa"},
      {"first volume plain, folder", "arc_F.bxa", 4, fx::VolumeNaming::kFirstPlain, "--vault", ""},
      {"first volume plain, plain name", "arc_D.bxa", 2, fx::VolumeNaming::kFirstPlain, "--file", "arc_D.bxa"},
      {"upper-case name", "ARC_F.BXA", 1, fx::VolumeNaming::kNumbered, "--vault", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = temp_.Sub("set" + std::to_string(n++));
    const std::string parameters = std::string("Parameters of ") + c.what + "\n\xC3\xA9 line two";
    Write(folder, Backup(parameters), c.name, c.volumes, c.naming);
    const std::string path = *c.file ? folder + "/" + c.file : folder;
    const RunResult r = RunTool({"--parameters", c.kind, path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, parameters);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Parameters, TextEndsAtTheFirstZeroByte) {
  const std::string folder = temp_.Sub("zero");
  Write(folder, Backup(std::string("visible\0hidden", 14)), "arc_D.bxa", 1);
  const RunResult r = RunTool({"--parameters", "--vault", folder});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "visible");

  const std::string empty = temp_.Sub("empty");
  Write(empty, Backup(""), "arc_D.bxa", 2);
  const RunResult e = RunTool({"--parameters", "--vault", empty});
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, "");
}

// What the tool prints on standard output is what was asked for: a run
// that cannot write it fails.
TEST_F(Parameters, OutputThatCannotBeWrittenFailsTheRun) {
  const std::string folder = temp_.Sub("full");
  Write(folder, Backup("the parameters"), "arc_D.bxa", 1);
  const std::vector<std::string> commands[] = {{"--version"}, {"--parameters", "--vault", folder}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    RunOptions options;
    options.output_file = "/dev/full";
    const RunResult r = RunTool(args, options);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.err, "\nStandard output could not be written: No space left on device.\n");
  }
}

// A block without its zero byte is printed whole, piece by piece.
TEST_F(Parameters, ABlockWithoutAZeroIsPrintedWhole) {
  const std::string folder = temp_.Sub("large");
  std::string block(3u << 20, 'p');
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>('a' + (i / 4096) % 26);
  fx::PackedStream s = Backup("");
  s.metadata.assign(block.begin(), block.end());
  Write(folder, s, "arc_D.bxa", 2);
  const RunResult r = RunTool({"--parameters", "--vault", folder});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out == block);
}

TEST_F(Parameters, PathsAreUtf8) {
  const std::string folder = temp_.Sub("caf\xC3\xA9 \xE2\x82\xAC");
  Write(folder, Backup("utf-8 folder"), "b\xC3\xBC_F.bxa", 1);
  const RunResult r = RunTool({"--parameters", "--file", folder + "/b\xC3\xBC_F.bxa"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "utf-8 folder");
}

TEST_F(Parameters, DamagedAndForeignBackupsAreRefused) {
  struct Case {
    const char* what;
    void (*damage)(fx::PackedStream&);
    size_t volumes;
    const char* err;
  };
  const Case cases[] = {
      {"journal size beyond the stream", [](fx::PackedStream& s) { s.journal_size = "999999999"; }, 1, kCorrupted},
      {"negative metadata size", [](fx::PackedStream& s) { s.meta_size = "-3"; }, 2, kCorrupted},
      {"trailer length beyond the stream", [](fx::PackedStream& s) { s.trailer_length = 0x7FFFFFF0u; }, 1, kCorrupted},
      {"tail GUID damaged", [](fx::PackedStream& s) { s.damage_guid = true; }, 3, kCorrupted},
      {"another trailer root", [](fx::PackedStream& s) { s.root_name = "Backup"; }, 1, kNotPrefill},
      {"no metadata size", [](fx::PackedStream& s) { s.omit_meta_size = true; }, 1, kNotPrefill},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = temp_.Sub("damaged" + std::to_string(n++));
    fx::PackedStream s = Backup("p");
    c.damage(s);
    Write(folder, s, "arc_D.bxa", c.volumes);
    const RunResult r = RunTool({"--parameters", "--vault", folder});
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Parameters, ShortStreamIsCorrupted) {
  const std::string folder = temp_.Sub("short");
  fx::VolumeSet set;
  fx::WriteVolumeSet(folder, set, std::vector<uint8_t>(40, 0x11));
  const RunResult r = RunTool({"--parameters", "--vault", folder});
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.err, kCorrupted);
}

TEST_F(Parameters, MissingFirstVolumeIsCorrupted) {
  const std::string folder = temp_.Sub("missing");
  const auto paths = Write(folder, Backup("p"), "arc_F.bxa", 3);
  std::filesystem::remove(paths[0]);
  const RunResult r = RunTool({"--parameters", "--file", paths[1]});
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.err, kCorrupted);
}

TEST_F(Parameters, FolderProblemsGiveTheGeneralText) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::string two = temp_.Sub("two");
  Write(two, Backup("one"), "one_D.bxa", 1);
  Write(two, Backup("two"), "two_D.bxa", 2);
  const std::string none = temp_.Sub("none");
  Write(none, Backup("x"), "arc_D.bak", 1);
  const std::string kind = temp_.Sub("kind");
  Write(kind, Backup("x"), "arc_d.bxa", 1);
  const Case cases[] = {
      {"two volume sets in one folder", {"--parameters", "--vault", two}},
      {"no .bxa file", {"--parameters", "--vault", none}},
      {"named file is no .bxa", {"--parameters", "--file", none + "/arc_D.bak"}},
      {"kind letter in lower case", {"--parameters", "--vault", kind}},
      {"file missing", {"--parameters", "--file", temp_.path() + "/nowhere/arc_D.bxa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.err, kGeneric);
    EXPECT_EQ(r.out, "");
  }
}

// A folder given with --vault that is not there, or is no folder, is named
// so.
TEST_F(Parameters, AFolderThatIsNotThereIsNamedSo) {
  const std::string none = temp_.Sub("none");
  Write(none, Backup("x"), "arc_D.bak", 1);
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {temp_.path() + "/nowhere",
       "\nThe folder \"" + temp_.path() + "/nowhere\" given with --vault does not exist.\n"},
      {none + "/arc_D.bak", "\nThe folder \"" + none + "/arc_D.bak\" given with --vault is not a folder.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = RunTool({"--parameters", "--vault", c.path});
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.err, c.text);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace

namespace {

// What the tool prints when it refuses a path given with option.
std::string RefusedPath(const std::string& path, const std::string& option) {
  return "The path \"" + path + "\" given with " + option + " cannot be used: ";
}

// A path is the one Linux means, or refused with its name: a backslash, a
// character the file layer cannot carry, a name that is not UTF-8 or a path
// too long never reaches another file or a generic text.
TEST_F(Parameters, LocalPathsAreUsedAsGivenOrRefusedByName) {
  // The literal name a\b beside the folders a/b: each holds its own backup.
  const std::string root = temp_.Sub("bs");
  Write(temp_.Sub("bs/a/b"), Backup("the other backup"), "backup_D.bxa", 1);
  std::filesystem::create_directories(root + "/a\\b");
  Write(root + "/a\\b", Backup("the named backup"), "backup_D.bxa", 1);
  std::string deep = root;
  while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
  struct Case {
    const char* what;
    std::string kind;
    std::string path;
    const char* reason;  // a piece of the reason
    std::string shown;   // how the message shows the path, when not as given
  };
  std::vector<Case> cases = {
      {"backslash folder", "--vault", root + "/a\\b", "backslash", root + "/a\\x5Cb"},
      {"backslash in a file's folder", "--file", root + "/a\\b/backup_D.bxa", "backslash",
       root + "/a\\x5Cb/backup_D.bxa"},
      // A mark typed as text is never shown as the character it marks.
      {"a mark as text", "--vault", root + "/a\\x1Bb", "backslash", root + "/a\\x5Cx1Bb"},
      {"not UTF-8", "--vault", root + "/caf\xE9", "not UTF-8", root + "/caf\\xE9"},
      {"an encoded surrogate", "--vault", root + "/b\xED\xA0\x80x", "not UTF-8", root + "/b\\xED\\xA0\\x80x"},
      {"name over 255 bytes", "--vault", root + "/" + std::string(256, 'n'), "255 bytes", ""},
      {"path over PATH_MAX", "--vault", deep, "bytes long", ""},
      {"control character", "--vault", root + "/a\tb", "control character", root + "/a\\x09b"},
      {"control character", "--vault", root + "/a\xC2\x85" "b", "control character", root + "/a\\xC2\\x85b"},
  };
  for (const char c : std::string(":\"*?<>|")) {
    const std::string name = std::string("x") + c + "y";
    std::filesystem::create_directories(root + "/" + name);
    Write(root + "/" + name, Backup("odd"), "backup_D.bxa", 1);
    // A double quote inside the quoted path is marked.
    const std::string shown = c == '"' ? root + "/x\\x22y" : "";
    cases.push_back({"odd character", "--vault", root + "/" + name, "cannot carry", shown});
    cases.push_back({"odd character in the file's folder", "--file", root + "/" + name + "/backup_D.bxa",
                     "cannot carry", shown.empty() ? "" : shown + "/backup_D.bxa"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.path.substr(0, 300));
    const RunResult r = RunTool({"--parameters", c.kind, c.path});
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.out, "");
    const std::string& shown = c.shown.empty() ? c.path : c.shown;
    EXPECT_NE(r.err.find(RefusedPath(shown, c.kind)), std::string::npos) << r.err.substr(0, 600);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err.substr(0, 600);
  }

  // An upload or a recovery refuses the path before it reads its certificate.
  for (const char* operation : {"--pf", "--hbk"}) {
    SCOPED_TRACE(operation);
    std::vector<std::string> args = UploadArgs(1, operation);
    args.back() = root + "/a\\b";
    RunOptions options;
    options.input = "-----BEGIN CERTIFICATE-----\n";
    options.keep_input_open = true;
    options.time_limit_ms = 60000;
    const RunResult r = RunTool(args, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 8);
    EXPECT_NE(r.err.find(RefusedPath(root + "/a\\x5Cb", "--vault")), std::string::npos) << r.err;
    EXPECT_EQ(r.unread_input, options.input);
  }
}

// A volume whose name holds a backslash is no volume of the folder's set,
// and never stands for the file of that name in a subfolder.
TEST_F(Parameters, AVolumeNamedWithABackslashIsNotReadAsAnother) {
  const std::string root = temp_.Sub("listed");
  Write(temp_.Sub("listed/a"), Backup("the other backup"), "backup_D.bxa", 1);
  const std::vector<std::string> odd = Write(temp_.Sub("odd"), Backup("the odd backup"), "backup_D.bxa", 1);
  ASSERT_EQ(odd.size(), 1u);
  const std::string name = std::filesystem::path(odd[0]).filename();
  ASSERT_TRUE(std::filesystem::exists(root + "/a/" + name));
  std::filesystem::rename(odd[0], root + "/a\\" + name);
  const RunResult r = RunTool({"--parameters", "--vault", root});
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.out, "");
}

// ".." goes up from where Linux has the folder before it, through a link,
// not from the text before it.
TEST_F(Parameters, DotDotFollowsTheFolderLinuxReaches) {
  const std::string root = temp_.Sub("up");
  Write(temp_.Sub("up/set"), Backup("beside the link"), "backup_D.bxa", 1);
  Write(temp_.Sub("up/real/set"), Backup("beside the link's target"), "backup_D.bxa", 1);
  std::filesystem::create_directories(root + "/real/inner");
  std::filesystem::create_directory_symlink(root + "/real/inner", root + "/link");
  const RunResult r = RunTool({"--parameters", "--vault", root + "/link/../set"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "beside the link's target");

  const RunResult file = RunTool({"--parameters", "--file", root + "/link/../set/backup_D.bxa"});
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_EQ(file.out, "beside the link's target");

  const RunResult gone = RunTool({"--parameters", "--vault", root + "/missing/../set"});
  EXPECT_EQ(gone.code, 8);
  EXPECT_NE(gone.err.find(RefusedPath(root + "/missing/../set", "--vault")), std::string::npos) << gone.err;
}

}  // namespace
