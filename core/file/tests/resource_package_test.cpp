/*
 * Follows localised texts from the locale variables to the string a program gets. The first tests
 * turn locale names into package languages through pure functions. The fixture then zips a small
 * set of XML files, and its tests open that package, create string sets from it and look names up.
 * Because the language list is kept for the whole process, the test that depends on the user's
 * language runs each case in a child process. The last test covers a program that carries no
 * package.
 */
#include "core/file/resource_package.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace {

// Each byte becomes one UTF-16 unit, which is right for the ASCII paths used here but not for
// other UTF-8 text.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Null gives an empty string, so a failed lookup shows up as a wrong text instead of a crash.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}
int Shell(const std::string& command) { return std::system(command.c_str()); }

TEST(ResourceLanguages, LocaleNamesMapToPackageLanguages) {
  // The codeset after a dot and the modifier after "@" are cut off. A region stays only where it
  // has a language of its own: es_ES is kept, es_MX falls back to es, and zh_HK goes to zh_TW.
  // Names that give no language answer an empty string.
  const std::map<std::string, std::string> cases = {
      {"es_MX.UTF-8", "es"}, {"es_ES.UTF-8", "es_ES"}, {"zh_HK", "zh_TW"},  {"zh_Hant_TW", "zh_TW"},
      {"en_UK", "en_GB"},    {"en_GB@euro", "en_GB"},  {"pt_BR", "pt_BR"},  {"pt_PT", "pt"},
      {"de", "de"},          {"C", ""},                {"POSIX", ""},       {"C.UTF-8", ""},
      {"x", ""},             {"", ""},
  };
  for (const auto& [name, language] : cases) EXPECT_EQ(language, PackageLanguageOf(name)) << name;
}

TEST(ResourceLanguages, ListComesFromTheLocaleVariablesWithAliases) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  // LANGUAGE holds a list separated by colons, and the other variables hold one name. In these
  // cases LC_ALL and LC_MESSAGES both win over LANG. Repeats are dropped, so "de:de_AT" gives de
  // once, and English is the answer when nothing usable is set.
  const Case cases[] = {
      {{{"LANGUAGE", "es_MX:en"}}, {"es", "es_ES", "en"}},
      {{{"LANG", "zh_HK.UTF-8"}}, {"zh_TW", "zh"}},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"pt_BR", "pt"}},
      {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, {"fr"}},
      {{{"LANGUAGE", "de:de_AT"}, {"LANG", "de_DE"}}, {"de"}},
      {{{"LANG", "C.UTF-8"}}, {"en"}},
      {{}, {"en"}},
  };
  for (const Case& c : cases) {
    // Answers null for an unset variable, like getenv. The pointers lead into the case's own map,
    // which outlives the call.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(c.expected, ResourceLanguagesFrom(lookup));
  }
}

class ResourcePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slash binds tighter than the plus, so the folder and the name are joined to a path
    // before the command is put together.
    Shell("mkdir -p " + folder_ / "src/es");
    // The file holds the awkward cases on purpose: a string without a name, another element that
    // uses the name Bye, a second Hello, and a text split by an empty element.
    WriteText(folder_ / "src/resource.xml",
              "<?xml version=\"1.0\"?>\n<resources>\n"
              "  <string>no name</string>\n"
              "  <string name=\"Hello\">Hello</string>\n"
              "  <other name=\"Bye\">not a string</other>\n"
              "  <string name=\"Bye\">Goodbye</string>\n"
              "  <string name=\"Hello\">second</string>\n"
              "  <string name=\"Joined\">Good<b/>bye</string>\n"
              "</resources>\n");
    // The Spanish file has no Bye, which later shows what happens to a string the translation
    // lacks.
    WriteText(folder_ / "src/es/resource.xml",
              "<?xml version=\"1.0\"?><resources><string name=\"Hello\">Hola</string>"
              "<string name=\"Joined\">Good<b/>bye</string></resources>");
    // Zipping from inside src gives the entries the names resource.xml and es/resource.xml,
    // without a leading folder.
    ASSERT_EQ(0, Shell("cd " + folder_ / "src" + " && zip -q -r ../package.zip resource.xml es"));
  }
  test_support::TempFolder folder_{"res"};
};

TEST_F(ResourcePackage, ReadFromTheDatFileBesideTheProgramElseFromTheProgram) {
  // A zip keeps its directory at the end, so the package can still be found after the program's
  // own bytes.
  ASSERT_EQ(0, Shell("cat /bin/true " + folder_ / "package.zip" + " > " + folder_ / "tool.exe"));
  ASSERT_EQ(0, Shell("cp /bin/true " + folder_ / "plain"));
  ASSERT_EQ(0, Shell("cp " + folder_ / "package.zip " + folder_ / "plain.dat"));

  for (const char* program : {"tool.exe", "plain"}) {
    zip_file_impl* package = OpenResourcePackage(Wide(folder_ / program).c_str());
    ASSERT_TRUE(package) << program;
    resource_string_set* set = CreateResourceSet(package, "resource.xml");
    ASSERT_TRUE(set);
    DestroyResourceSet(set);
    CloseResourcePackage(package);
  }
  EXPECT_EQ(nullptr, OpenResourcePackage(nullptr));
  // This program has neither a package attached nor a .dat file beside it.
  EXPECT_EQ(nullptr, OpenResourcePackage(u"/bin/true"));
  CloseResourcePackage(nullptr);
}

TEST_F(ResourcePackage, LooksStringsUpByName) {
  zip_file_impl* package = OpenResourcePackage(Wide(folder_ / "package.zip").c_str());
  ASSERT_TRUE(package);
  resource_string_set* set = CreateResourceSet(package, "resource.xml");
  ASSERT_TRUE(set);
  // The first of two elements wins; case matters; other elements do not count.
  const std::string hello = Narrow(LookupResourceString(set, "Hello"));
  // The environment of the test run decides the language, so both texts are accepted. The later
  // duplicate, "second", is not.
  EXPECT_TRUE(hello == "Hello" || hello == "Hola") << hello;
  EXPECT_EQ(nullptr, LookupResourceString(set, "hello"));
  EXPECT_EQ(nullptr, LookupResourceString(nullptr, "Hello"));
  // A text in several runs (split by an element) is joined once: every lookup answers the same kept text.
  const char16_t* joined = LookupResourceString(set, "Joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ("Goodbye", Narrow(joined));
  // This compares addresses, not characters: the joined text must not be built anew on each
  // lookup.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(joined, LookupResourceString(set, "Joined"));
  EXPECT_EQ(nullptr, CreateResourceSet(package, "missing.xml"));
  DestroyResourceSet(set);

  // One language, or the top of the package for English.
  std::unique_ptr<ri_file> spanish(OpenForLanguage(package, "resource.xml", "es"));
  EXPECT_TRUE(spanish);
  std::unique_ptr<ri_file> english(OpenForLanguage(package, "resource.xml", "en"));
  EXPECT_TRUE(english);
  // German has no folder in the package, and asking for one language does not fall back to the
  // English file.
  EXPECT_EQ(nullptr, OpenForLanguage(package, "resource.xml", "de"));
  EXPECT_EQ(nullptr, OpenForLanguage(package, "resource.xml", ""));
  // Two letters and the terminator fill the array exactly, and the size passed along tells the
  // call how much room it has.
  char language[3] = "xx";
  std::unique_ptr<ri_file> localised(OpenLocalised(package, "resource.xml", language, sizeof language));
  EXPECT_TRUE(localised);
  CloseResourcePackage(package);
}


// The user's languages are read once per process, so each case runs in a
// fresh child started with the environment set here.
TEST_F(ResourcePackage, TextsInTheUsersLanguageElseEnglish) {
  struct Case {
    const char* language;  // LANGUAGE, null for unset
    const char* lang;      // LANG
    std::vector<std::string> languages;
    const char* hello;
    const char* bye;  // null: the translation lacks it
  };
  // A language without a file falls back to the English one as a whole. Once the Spanish file is
  // chosen, a string it lacks is not filled in from English, so Bye is null in the last case.
  const Case cases[] = {
      {nullptr, "en_US.UTF-8", {"en"}, "Hello", "Goodbye"},
      {nullptr, "C", {"en"}, "Hello", "Goodbye"},
      {"de", "de_DE.UTF-8", {"de"}, "Hello", "Goodbye"},  // no German texts in the package
      {"es_MX:en", "en_US.UTF-8", {"es", "es_ES", "en"}, "Hola", nullptr},
  };
  // The flag belongs to the whole process, so its old value is kept here and put back after the
  // loop.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    test_support::ScopedEnv language("LANGUAGE", c.language);
    // These two are cleared because a value from the surrounding environment could take precedence
    // over LANG.
    test_support::ScopedEnv all("LC_ALL", nullptr);
    test_support::ScopedEnv messages("LC_MESSAGES", nullptr);
    test_support::ScopedEnv lang("LANG", c.lang);
    // In the threadsafe style the child starts the test program again, with its own fixture and
    // its own folder. It leaves through _exit, which runs no destructors, so it has to remove that
    // folder itself. Its exit code is the only result that comes back.
    EXPECT_EXIT(
        {
          zip_file_impl* package = OpenResourcePackage(Wide(folder_ / "package.zip").c_str());
          resource_string_set* set = package ? CreateResourceSet(package, "resource.xml") : nullptr;
          const char16_t* bye = set ? LookupResourceString(set, "Bye") : nullptr;
          const bool ok = set && ResourceLanguages() == c.languages &&
                          Narrow(LookupResourceString(set, "Hello")) == c.hello &&
                          (c.bye ? bye && Narrow(bye) == c.bye : !bye);
          DestroyResourceSet(set);
          CloseResourcePackage(package);
          std::error_code ignored;
          std::filesystem::remove_all(folder_.Path(), ignored);  // the child's own copy
          _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.language ? c.language : "(unset)") << " " << c.lang;
  }
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(ResourceText, ProgramWithoutAPackageHasNoTexts) {
  EXPECT_FALSE(GetModuleFilePath().empty());
  // The path is given in Windows form, beginning with the drive letter.
  EXPECT_EQ(u'C', GetModuleFilePath()[0]);
  EXPECT_EQ(nullptr, GetLocalizedText("Anything"));
}

}  // namespace
