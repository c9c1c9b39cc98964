#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "rux_io.h"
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
      {"-1", 1, false, -29, 0},   {"-1", 8, false, -29, 0},   {" -5", 4, false, -29, 0},
      {"4294967295", 4, false, 0, 4294967295LL}, {"4294967296", 4, false, -29, 0},
  };
  for (const Case& c : cases) {
    rux_config* cfg = rux_create_config();
    rux_config_setstr(cfg, "k", c.value);
    int64_t out = 0x55;
    int rc = c.is_signed ? rux_config_getint(cfg, "k", &out, c.size) : rux_config_getuint(cfg, "k", &out, c.size);
    EXPECT_EQ(c.rc, rc) << c.value;
    if (rc == 0) {
      int64_t got = c.size == 1   ? (c.is_signed ? *reinterpret_cast<int8_t*>(&out) : *reinterpret_cast<uint8_t*>(&out))
                    : c.size == 2 ? *reinterpret_cast<int16_t*>(&out)
                    : c.size == 4 ? (c.is_signed ? *reinterpret_cast<int32_t*>(&out) : *reinterpret_cast<uint32_t*>(&out))
                                  : out;
      EXPECT_EQ(c.want, got) << c.value;
    } else {
      EXPECT_EQ(0x55, out) << c.value;  // untouched on failure
    }
    EXPECT_EQ(-8, rux_config_getint(cfg, "missing", &out, 8));
    rux_free_config(cfg);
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
  rux_config* back = rux_read_config(p.c_str());
  ASSERT_NE(nullptr, back);
  char* a = rux_write_config_mem(cfg);
  char* b = rux_write_config_mem(back);
  EXPECT_STREQ(a, b);
  __rux_free(a);
  __rux_free(b);
  rux_free_config(back);

  // A write that cannot finish leaves the old file as it was.
  if (geteuid() != 0) {
    chmod(dir.Path().c_str(), 0500);
    rux_config_setint(cfg, "n", 43);
    EXPECT_EQ(6, rux_write_config(cfg, p.c_str()));
    chmod(dir.Path().c_str(), 0700);
    back = rux_read_config(p.c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ("42", Get(back, "n"));
    rux_free_config(back);
  }
  rux_free_config(cfg);
  EXPECT_EQ(nullptr, rux_read_config((dir / "missing").c_str()));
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

}  // namespace
