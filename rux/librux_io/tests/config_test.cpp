#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rux_io.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace {

using test_support::TempFolder;

struct Cfg {
  explicit Cfg(const char* text) {
    std::string s(text);
    cfg = rux_read_config_mem(s.data());
  }
  ~Cfg() { rux_free_config(cfg); }
  rux_config* cfg;
};

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// The file at path reads back as the entries of cfg.
void ExpectFileHolds(const std::string& path, rux_config* cfg) {
  rux_config* back = rux_read_config(path.c_str());
  ASSERT_NE(nullptr, back);
  char* a = rux_write_config_mem(cfg);
  char* b = rux_write_config_mem(back);
  EXPECT_STREQ(a, b);
  __rux_free(a);
  __rux_free(b);
  rux_free_config(back);
}

std::string Get(rux_config* cfg, const char* key) {
  const char* v = nullptr;
  return rux_config_getstr(cfg, key, &v) == 0 ? v : "<missing>";
}

TEST(Config, ParsesLinesAndRejectsBadOnes) {
  Cfg c("  a =  1  \n# note\n\nb=0x10\nb=0x11\n");
  ASSERT_NE(nullptr, c.cfg);
  EXPECT_EQ("1", Get(c.cfg, "a"));
  EXPECT_EQ("0x11", Get(c.cfg, "b"));
  int8_t v = 0;
  EXPECT_EQ(0, rux_config_getint(c.cfg, "b", &v, 1));
  EXPECT_EQ(17, v);
  for (const char* bad : {"c=\n", "=5\n", "no equals\n"}) EXPECT_EQ(nullptr, Cfg(bad).cfg) << bad;
  rux_config* cfg = rux_create_config();
  char line[] = "  k = v = w ";
  EXPECT_EQ(0, rux_parse_config_line(cfg, line));
  EXPECT_EQ("v = w", Get(cfg, "k"));
  rux_free_config(cfg);
}

TEST(Config, TypedGettersCheckRangeAndSign) {
  struct Case {
    const char* value;
    int size;
    bool is_signed;
    int rc;
    int64_t want;
  } cases[] = {
      {"200", 1, true, -29, 0},   {"-128", 1, true, 0, -128}, {"12abc", 4, true, -29, 0},
      {"9223372036854775808", 8, true, -29, 0},
      {"017", 2, true, 0, 15},    {"256", 1, false, -29, 0},  {"255", 1, false, 0, 255},
      {"-1", 1, false, -29, 0},   {"-1", 8, false, -29, 0},   {"-5", 4, false, -29, 0},
      {"4294967295", 4, false, 0, 4294967295LL}, {"4294967296", 4, false, -29, 0},
  };
  for (const Case& c : cases) {
    rux_config* cfg = rux_create_config();
    rux_config_setstr(cfg, "k", c.value);
    int64_t out = 0x55;
    int rc = c.is_signed ? rux_config_getint(cfg, "k", &out, c.size) : rux_config_getuint(cfg, "k", &out, c.size);
    EXPECT_EQ(c.rc, rc) << c.value;
    if (rc == 0) {
      // The getters store c.size bytes at the start of out.
      auto first = [&out](auto v) {
        std::memcpy(&v, &out, sizeof v);
        return static_cast<int64_t>(v);
      };
      int64_t got = c.size == 1   ? (c.is_signed ? first(int8_t{}) : first(uint8_t{}))
                    : c.size == 2 ? first(int16_t{})
                    : c.size == 4 ? (c.is_signed ? first(int32_t{}) : first(uint32_t{}))
                                  : out;
      EXPECT_EQ(c.want, got) << c.value;
    } else {
      EXPECT_EQ(0x55, out) << c.value;  // untouched on failure
    }
    EXPECT_EQ(-8, rux_config_getint(cfg, "missing", &out, 8));
    rux_free_config(cfg);
  }
}

// Sizes the getters cannot store are misuse, found before anything is looked up or shifted by
// (a negative size was a shift by a negative count).
TEST(Config, TypedGettersTakeOnlySizesTheyCanStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int size : {0, 3, -1, 16, INT_MIN}) {
    for (bool is_signed : {true, false}) {
      for (const char* key : {"k", "missing"}) {
        SCOPED_TRACE(std::to_string(size) + (is_signed ? " signed " : " unsigned ") + key);
        EXPECT_DEATH(
            {
              rux_config* cfg = rux_create_config();
              rux_config_setstr(cfg, "k", "1");
              int64_t out = 0;
              if (is_signed)
                rux_config_getint(cfg, key, &out, size);
              else
                rux_config_getuint(cfg, key, &out, size);
            },
            "BUG");
      }
    }
  }
}

TEST(Config, ExpandsReferencesAndStopsOnCycles) {
  Cfg c("dir=/data\nlog=$dir/log\nx=\\$dir\nm=$nothere/y\nself=a$self\np=$q\nq=$p\n");
  ASSERT_NE(nullptr, c.cfg);
  const char* v = nullptr;
  ASSERT_EQ(0, rux_config_getstr_expand(c.cfg, "log", &v));
  EXPECT_STREQ("/data/log", v);
  ASSERT_EQ(0, rux_config_getstr_expand(c.cfg, "x", &v));
  EXPECT_STREQ("\\$dir", v);
  ASSERT_EQ(0, rux_config_getstr_expand(c.cfg, "m", &v));
  EXPECT_STREQ("$nothere/y", v);
  EXPECT_EQ(-29, rux_config_getstr_expand(c.cfg, "self", &v));
  EXPECT_EQ(-29, rux_config_getstr_expand(c.cfg, "p", &v));
  EXPECT_EQ(-8, rux_config_getstr_expand(c.cfg, "none", &v));
}

// One pass: a referenced value expands in turn, but the text before a
// reference is final, so a name never runs on into the text that replaced
// the reference after it.
TEST(Config, ExpansionScansEachCharacterOnce) {
  std::string refs;
  for (int i = 0; i < 250; ++i) refs += "$a";
  std::string text = "a=bc\n" "dir=/data\nlog=$dir/log\ndeep=[$log]\nzb=WRONG\nb=b\nv=$z$b\nw=$$b\nbs=x\\\n" "e=$bs$dir\n" "many=" + refs + "\n";
  Cfg c(text.c_str());
  ASSERT_NE(nullptr, c.cfg);
  struct {
    const char* key;
    std::string want;
  } cases[] = {
      {"deep", "[/data/log]"}, {"v", "$zb"}, {"w", "$b"}, {"e", "x\\$dir"},
  };
  std::string many;
  for (int i = 0; i < 250; ++i) many += "bc";
  for (const auto& k : cases) {
    const char* v = nullptr;
    ASSERT_EQ(0, rux_config_getstr_expand(c.cfg, k.key, &v)) << k.key;
    EXPECT_EQ(k.want, v) << k.key;
  }
  const char* v = nullptr;
  ASSERT_EQ(0, rux_config_getstr_expand(c.cfg, "many", &v));
  EXPECT_EQ(many, v);
}

TEST(Config, SettersViewAndUnset) {
  rux_config* cfg = rux_create_config();
  rux_config_setint(cfg, "a", static_cast<uint64_t>(-1));
  rux_config_setint_hex(cfg, "B", 0x1f);
  rux_config_setint_hex(cfg, "z", 0);
  rux_netaddr addr;
  ASSERT_EQ(0, rux_parse_netaddr("[::1]:8080", &addr));
  rux_config_setnetaddr(cfg, "n", &addr);
  EXPECT_EQ("18446744073709551615", Get(cfg, "a"));
  EXPECT_EQ("0x1f", Get(cfg, "B"));
  EXPECT_EQ("0", Get(cfg, "z"));
  EXPECT_EQ("[::1]:8080", Get(cfg, "n"));
  rux_netaddr back;
  EXPECT_EQ(0, rux_config_getnetaddr(cfg, "n", nullptr, &back));
  EXPECT_EQ(0, rux_netaddr_cmp(&addr, &back));
  EXPECT_EQ(-29, rux_config_getnetaddr(cfg, "B", nullptr, &back));
  std::vector<std::string> keys;
  rux_config_get_view(cfg, [](void* arg, const char* k, const char*) {
    static_cast<std::vector<std::string>*>(arg)->push_back(k);
  }, &keys);
  EXPECT_EQ((std::vector<std::string>{"B", "a", "n", "z"}), keys);
  EXPECT_EQ(1, rux_config_unset(cfg, "a"));
  EXPECT_EQ(0, rux_config_unset(cfg, "a"));
  char* mem = rux_write_config_mem(cfg);
  EXPECT_STREQ("B=0x1f\nn=[::1]:8080\nz=0\n", mem);
  __rux_free(mem);
  rux_free_config(cfg);
}

TEST(Config, FileRoundTripAndSafeReplacement) {
  TempFolder dir;
  std::string p = dir / "app.conf";
  rux_config* cfg = rux_create_config();
  rux_config_setstr(cfg, "name", "value with spaces");
  rux_config_setint(cfg, "n", 42);
  EXPECT_EQ(30, rux_write_config(nullptr, p.c_str()));
  EXPECT_EQ(30, rux_write_config(cfg, nullptr));
  ASSERT_EQ(0, rux_write_config(cfg, p.c_str()));
  ExpectFileHolds(p, cfg);

  // A write that cannot finish leaves the old file as it was, and no
  // temporary file. The file size limit fails the write for root too.
  rux_config_setint(cfg, "n", 43);
  rux_config_setstr(cfg, "pad", std::string(400, 'p').c_str());
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 64;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  int rc = rux_write_config(cfg, p.c_str());
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(6, rc);
  rux_config* back = rux_read_config(p.c_str());
  ASSERT_NE(nullptr, back);
  EXPECT_EQ("42", Get(back, "n"));
  rux_free_config(back);
  EXPECT_EQ(std::vector<std::string>{"app.conf"}, Names(dir.Path()));
  rux_free_config(cfg);
  EXPECT_EQ(nullptr, rux_read_config((dir / "missing").c_str()));
  // A folder, or a file that cannot be read, is no empty configuration.
  EXPECT_EQ(nullptr, rux_read_config(dir.Path().c_str()));
}

TEST(Config, WritingKeepsModeOwnerAndLinks) {
  TempFolder dir;
  std::string p = dir / "app.conf";
  rux_config* cfg = rux_create_config();
  rux_config_setstr(cfg, "secret", "s3");
  // A replaced file keeps its mode (and owner where permitted).
  std::ofstream(p) << "secret=old\n";
  ASSERT_EQ(0, chmod(p.c_str(), 0600));
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(p.c_str(), 4321, 4322));
  }
  ASSERT_EQ(0, rux_write_config(cfg, p.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(p.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(4322u, st.st_gid);
  }
  // A new file gets 0666 less the umask, which stays as it was.
  {
    const test_support::ScopedUmask mask(027);
    ASSERT_EQ(0, rux_write_config(cfg, (dir / "new.conf").c_str()));
    EXPECT_EQ(027u, umask(027));
  }
  ASSERT_EQ(0, stat((dir / "new.conf").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  // A link is written through to its target (relative, absolute, or not
  // there yet) and stays a link.
  ASSERT_EQ(0, mkdir((dir / "real").c_str(), 0700));
  std::ofstream(dir / "real/target.conf") << "secret=old\n";
  struct Link {
    const char* name;
    std::string target;
    std::string file;
  } links[] = {
      {"rel.conf", "real/target.conf", dir / "real/target.conf"},
      {"abs.conf", dir / "real/target.conf", dir / "real/target.conf"},
      {"dangling.conf", "real/later.conf", dir / "real/later.conf"},
      {"chain.conf", "rel.conf", dir / "real/target.conf"},
  };
  for (const Link& l : links) {
    ASSERT_EQ(0, symlink(l.target.c_str(), (dir / l.name).c_str())) << l.name;
    rux_config_setstr(cfg, "secret", l.name);
    ASSERT_EQ(0, rux_write_config(cfg, (dir / l.name).c_str())) << l.name;
    ASSERT_EQ(0, lstat((dir / l.name).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.name;
    rux_config* back = rux_read_config(l.file.c_str());
    ASSERT_NE(nullptr, back) << l.name;
    EXPECT_EQ(l.name, Get(back, "secret"));
    rux_free_config(back);
  }
  ASSERT_EQ(0, symlink("loop.conf", (dir / "loop.conf").c_str()));
  EXPECT_EQ(6, rux_write_config(cfg, (dir / "loop.conf").c_str()));
  rux_free_config(cfg);
}

// What a setter stores reads back from a written file as it was set;
// anything else is refused and nothing is stored.
TEST(Config, SettersRefuseWhatWouldNotReadBack) {
  struct Case {
    std::string key, value;
  } refused[] = {
      {"user", "bob\nadmin=1"}, {"user", "bob\r"}, {"a\nb", "1"}, {"a=b", "1"}, {"#a", "1"},
      {" a", "1"},              {"a ", "1"},       {"a\t", "1"}, {"a", " 1"},  {"a", "1 "},
      {"a", std::string(510, 'v')}, {"\xEF\xBB\xBF" "a", "1"},
  };
  rux_config* cfg = rux_create_config();
  for (const Case& c : refused)
    EXPECT_EQ(-29, rux_config_setstr(cfg, c.key.c_str(), c.value.c_str())) << c.key << "=" << c.value;
  for (const char* key : {"a\nb", "a=b", "#a", " a"}) {
    EXPECT_EQ(-29, rux_config_setint(cfg, key, 1)) << key;
    EXPECT_EQ(-29, rux_config_setint_hex(cfg, key, 1)) << key;
  }
  char* mem = rux_write_config_mem(cfg);
  EXPECT_STREQ("", mem);
  __rux_free(mem);
  // A CR inside a key or value is no line break for the readers, which keep it: taken too.
  Case taken[] = {{"a#", "x=y # z"}, {"k e y", "v a l"}, {"a", std::string(509, 'v')}, {"u", "$a\\"},
                  {"cr", "b\rc"}, {"c\rr", "1"}};
  for (const Case& t : taken) EXPECT_EQ(0, rux_config_setstr(cfg, t.key.c_str(), t.value.c_str())) << t.key;
  EXPECT_EQ(0, rux_config_setint(cfg, "n", 5));
  EXPECT_EQ(0, rux_config_setint_hex(cfg, "h", 5));
  TempFolder dir;
  ASSERT_EQ(0, rux_write_config(cfg, (dir / "c.conf").c_str()));
  ExpectFileHolds(dir / "c.conf", cfg);
  rux_free_config(cfg);
}

TEST(Config, OverLongLineIsBadNotASecondKey) {
  TempFolder dir;
  std::string p = dir / "long.conf";
  // Its tail past 511 characters would read as "evil=1" if taken as a line.
  std::ofstream(p) << "a=1\nkey=" << std::string(511 - 4, 'v') << "evil=1\nb=2\n";
  EXPECT_EQ(nullptr, rux_read_config(p.c_str()));
  rux_config* cfg = rux_create_config();
  FILE* f = fopen(p.c_str(), "r");
  EXPECT_EQ(-1, rux_parse_config_file(cfg, f));
  fclose(f);
  EXPECT_EQ("1", Get(cfg, "a"));
  EXPECT_EQ("<missing>", Get(cfg, "evil"));
  rux_free_config(cfg);
  std::ofstream(p) << "k=" << std::string(509, 'v') << "\n";  // exactly 511 characters
  rux_config* ok = rux_read_config(p.c_str());
  ASSERT_NE(nullptr, ok);
  rux_free_config(ok);
}

// A file from another editor: a UTF-8 byte-order mark before the first key,
// CR LF line ends; the CR is no character of the line.
TEST(Config, ByteOrderMarkAndCrLfLinesReadAsPlainOnes) {
  TempFolder dir;
  std::string p = dir / "win.conf";
  std::string longest = std::string(509, 'v');
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"mark, LF", "\xEF\xBB\xBF" "first=1\nk=" + longest + "\n", true},
      {"mark, CR LF", "\xEF\xBB\xBF" "first=1\r\nk=" + longest + "\r\n", true},
      {"mark, longest first line", "\xEF\xBB\xBF" "k=" + longest + "\r\nfirst=1\r\n", true},
      {"CR LF, last line without LF", "first=1\r\nk=" + longest + "\r", true},
      {"CR LF, 512 characters", "first=1\r\nk=" + longest + "v\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.text;
    rux_config* cfg = rux_read_config(p.c_str());
    if (!c.ok) {
      EXPECT_EQ(nullptr, cfg);
      continue;
    }
    ASSERT_NE(nullptr, cfg);
    EXPECT_EQ("1", Get(cfg, "first"));
    EXPECT_EQ(longest, Get(cfg, "k"));
    rux_free_config(cfg);
  }
  // A mark anywhere but at the start is no part of a key: the key could not
  // be written back (written first, its mark would be skipped).
  for (std::string later : {std::string("first=1\n\xEF\xBB\xBF" "k=v\n"), std::string("first=1\n  \xEF\xBB\xBF" "k=v\n")}) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << later;
    EXPECT_EQ(nullptr, rux_read_config(p.c_str()));
    EXPECT_EQ(nullptr, rux_read_config_mem(later.data()));
  }
  // The same text in memory.
  std::string text = "\xEF\xBB\xBF" "first=1\nsecond=2\n";
  rux_config* mem = rux_read_config_mem(text.data());
  ASSERT_NE(nullptr, mem);
  EXPECT_EQ("1", Get(mem, "first"));
  rux_free_config(mem);
}

// The memory reader and the file reader agree on what a bad line is: one
// longer than 511 characters, and (in a file) one holding a NUL byte, whose
// rest would otherwise read as a line of its own.
TEST(Config, BothReadersRefuseTheSameLines) {
  TempFolder dir;
  const std::string p = dir / "c.conf";
  const std::string long_line = "key=" + std::string(600, 'v');
  for (const std::string& text : {long_line + "\n", "a=1\n" + long_line, "a=1\n" + long_line + "\nb=2\n"}) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(nullptr, rux_read_config(p.c_str()));
    std::string copy = text;
    EXPECT_EQ(nullptr, rux_read_config_mem(copy.data())) << text.size();
  }
  const std::string exact = "k=" + std::string(509, 'v');  // 511 characters
  std::string copy = exact;
  rux_config* ok = rux_read_config_mem(copy.data());
  ASSERT_NE(nullptr, ok);
  rux_free_config(ok);

  // A NUL inside a line: the rest past 512 bytes would read as "evil=1".
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      << "a=1\nkey=x" << std::string(1, '\0') << std::string(600, 'v') << "evil=1\nb=2\n";
  EXPECT_EQ(nullptr, rux_read_config(p.c_str()));
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "a=1\n" << std::string(1, '\0') << "b=2\n";
  EXPECT_EQ(nullptr, rux_read_config(p.c_str()));
}

}  // namespace
