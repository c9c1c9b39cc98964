// Path normalisation and the name / suffix / listing rules of each account
// kind, as tables of cases.
#include <gtest/gtest.h>

#include "core/include/file/file.h"
#include "core/network/cairn/client/remote_path.h"

namespace {

using namespace Cairn::File;

// Empty brand and no admin mode: the plain account kind, where the server name is file name, "::",
// then suffix.
Cairn::ClientInfo Consumer() { return {}; }
Cairn::ClientInfo Enterprise() {
  Cairn::ClientInfo info;
  info.brand = u"12";
  return info;
}
// The brand "abc" is refused without admin mode (see Brands), so this account also shows that
// admin mode skips the brand check.
Cairn::ClientInfo Admin() {
  Cairn::ClientInfo info;
  info.adminMode = true;
  info.brand = u"abc";
  return info;
}

// Returns 0 when the work throws nothing, so comparing with 0 asserts success. An exception other
// than Common::Error passes through and fails the test.
int32_t CodeOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// Only the appended text is normalised: "/a/" plus "b" keeps its double slash. Text starting with
// a slash replaces the path, ".." stops at the root, and a backslash is an ordinary character.
TEST(RemotePath, AppendPath) {
  struct Case {
    std::u16string path;
    const char16_t* text;
    std::u16string expected;
  } cases[] = {
      {u"/a/b", u"../../..", u"/"},  {u"/a/b", u"/x//y/", u"/x/y"}, {u"/a/b", u"./z", u"/a/b/z"},
      {u"/", u"x", u"/x"},           {u"/a", u"..", u"/"},           {u"/a/", u"b", u"/a//b"},
      {u"/a", u"b\\c", u"/a/b\\c"},
  };
  for (const auto& c : cases) {
    std::u16string path = c.path;
    AppendPath(path, c.text);
    EXPECT_EQ(path, c.expected);
  }
  // The ".." removes "c", the component before it; with nothing before it, as in "../x", it is
  // dropped.
  const std::vector<std::u16string> expected{u"a", u"b", u"d"};
  EXPECT_EQ(SplitPathComponents(u"/a//b/./c/../d"), expected);
  EXPECT_EQ(SplitPathComponents(u"../x"), std::vector<std::u16string>{u"x"});
}

TEST(RemotePath, NameAndSuffix) {
  struct Case {
    Cairn::ClientInfo info;
    std::u16string path;
    // A single colon inside a component is allowed, but one at its edge is refused, since it would
    // run into a "::" separator. Admin paths have no suffix: their components are joined into one
    // name.
    bool valid;
    std::string name, suffix;
  } cases[] = {
      {Consumer(), u"/", true, "", ""},
      {Consumer(), u"/box", true, "", "box"},
      {Consumer(), u"/box/a.bxa", true, "a.bxa", "box"},
      {Enterprise(), u"/box/a:b", true, "a:b", "box"},
      {Enterprise(), u"/box/dir/file", false, "", ""},
      {Enterprise(), u"/box/:a", false, "", ""},
      {Enterprise(), u"/box/a:", false, "", ""},
      {Consumer(), u"/a::b", false, "", ""},
      {Admin(), u"/box/dir/file", true, "boxdirfile", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so a refused path must also clear both outputs.
    std::string name = "x", suffix = "y";
    EXPECT_EQ(ResolveNameAndSuffix(c.info, c.path, name, suffix), c.valid);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(suffix, c.suffix);
  }
  // An invalid product path refuses the later operations.
  auto invalid = PathProcessor::Make(Consumer(), u"/a/b/c");
  std::string prefix;
  EXPECT_EQ(CodeOf([&] { invalid->GetFileListPrefix(prefix); }), file_error::kInvalidUsage);
}

TEST(RemotePath, Brands) {
  // Numbers just outside the accepted values, then text that is no number. Here Make itself
  // throws, whereas a bad path throws only on later use.
  for (const char16_t* brand : {u"0", u"10000", u"abc"}) {
    Cairn::ClientInfo info;
    info.brand = brand;
    EXPECT_EQ(CodeOf([&] { PathProcessor::Make(info, u"/"); }), file_error::kNotSupported);
  }
  EXPECT_EQ(CodeOf([&] { PathProcessor::Make(Admin(), u"/"); }), 0);
}

TEST(RemotePath, ListPrefixes) {
  struct Case {
    Cairn::ClientInfo info;
    std::u16string path;
    // False for a path that names a file. Consumer "/d" is a folder with an empty prefix: the
    // suffix ends the server name, so a prefix cannot select it and ExtractDirEntry has to filter.
    bool folder;
    std::string prefix;
  } cases[] = {
      {Consumer(), u"/", true, ""},         {Consumer(), u"/d", true, ""},
      {Consumer(), u"/d/f", false, ""},     {Enterprise(), u"/", true, ""},
      {Enterprise(), u"/d", true, "d::"},   {Enterprise(), u"/d/f", false, ""},
      {Admin(), u"/12#a::box::", true, "12#a::box::"},
  };
  for (const auto& c : cases) {
    std::string prefix = "x";
    EXPECT_EQ(PathProcessor::Make(c.info, c.path)->GetFileListPrefix(prefix), c.folder);
    EXPECT_EQ(prefix, c.prefix);
  }
}

TEST(RemotePath, ListingEntries) {
  // The size exceeds the signed range, so the entry must report INT64_MAX instead of a negative
  // number.
  const Cairn::FileInfoData data{5000, 0xFFFFFFFFFFFFFFFFull, 4096};
  struct Case {
    Cairn::ClientInfo info;
    std::u16string dir;
    // In consumer folder "/d" the suffix only has to begin with "d": "f::dx" gives "f", while
    // "f::e" is skipped. At the root the split is at the first "::", so "a::b::c" gives "b::c".
    std::string serverName;
    std::u16string entry;  // empty: not an entry
    uint32_t type;
  } cases[] = {
      {Consumer(), u"/", "f::d", u"d", 128},
      {Consumer(), u"/", "f", u"", 0},
      {Consumer(), u"/", "f::", u"", 0},
      {Consumer(), u"/", "a::b::c", u"b::c", 128},
      {Consumer(), u"/d", "f::d", u"f", 0},
      {Consumer(), u"/d", "f::dx", u"f", 0},
      {Consumer(), u"/d", "::d", u"", 0},
      {Consumer(), u"/d", "f::e", u"", 0},
      {Enterprise(), u"/d", "f::x", u"f", 0},
      {Enterprise(), u"/", "d::f", u"d", 128},
      {Admin(), u"/x", "a.bxa", u"a.bxa", 0},
      // Names from the service never leave their folder.
      {Enterprise(), u"/d", "..", u"", 0},
      {Enterprise(), u"/d", "a/b", u"", 0},
      {Enterprise(), u"/", "a\\b::c", u"", 0},
      {Consumer(), u"/", "x::..", u"", 0},
      {Admin(), u"/x", "../etc", u"", 0},
      {Enterprise(), u"/d", std::string(2000, 'n'), u"", 0},
  };
  for (const auto& c : cases) {
    // A skipped name must clear this too.
    std::u16string name = u"stale";
    EntryInfo info;
    const bool entry = PathProcessor::Make(c.info, c.dir)->ExtractDirEntry(c.serverName, data, name, info);
    EXPECT_EQ(entry, !c.entry.empty()) << c.serverName;
    EXPECT_EQ(name, c.entry) << c.serverName;
    if (!entry) continue;
    EXPECT_EQ(info.type, c.type);
    if (c.type == 0) {
      EXPECT_EQ(info.size, INT64_MAX);
      EXPECT_EQ(info.allocatedSize, 4096);
      EXPECT_EQ(info.time, 5000);
    }
  }
  std::u16string name;
  EntryInfo info;
  // A byte that is not valid UTF-8 raises an error instead of being skipped like other unusable
  // names.
  EXPECT_EQ(CodeOf([&] { PathProcessor::Make(Consumer(), u"/d")->ExtractDirEntry("\xff::d", data, name, info); }),
            file_error::kCorrupted);
  // A file path can be constructed, but extracting entries from it throws.
  EXPECT_EQ(CodeOf([&] { PathProcessor::Make(Enterprise(), u"/d/f")->ExtractDirEntry("a", data, name, info); }),
            file_error::kInvalidUsage);
}

}  // namespace
