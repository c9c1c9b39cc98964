/*
 * Checks a read-only registry backed by a text file in the .reg export format. Each test gets its
 * own temporary folder, writes registry.reg there and then opens, queries and enumerates keys
 * through the Windows calls. Sizes are in/out parameters: the caller passes the room it has and
 * gets back the size used or needed, so they must be reset before each call. Value data is counted
 * in bytes, and strings are UTF-16 with their terminator included, while names are counted in
 * units. Calls that would change the registry are expected to fail and leave the file's values as
 * they were.
 */
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/errors.h"

namespace {

// Owns the temporary folder that stands behind the registry for one test.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/h11_reg_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    platform::SetRegistryFolder(folder_);
  }
  void TearDown() override {
    // The layer is pointed away from the folder before the folder is deleted.
    platform::SetRegistryFolder("");
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  // Writes the whole string by its length, so embedded NUL bytes reach the file. The temporary
  // stream closes at the end of the statement, so the text is on disk before the next registry
  // call.
  void Write(const std::string& text) { std::ofstream(folder_ + "/registry.reg", std::ios::binary) << text; }

  std::string folder_;
};

TEST_F(Registry, ReadsValuesOfEveryForm) {
  // Covers a byte order mark, CRLF line ends, a comment, escaped quotes and backslashes, and a hex
  // value continued over a line break. "cdrecord" appears twice in the first section, and the
  // later 7 replaces 0x2a; the 0x99 belongs to another key and must not leak in.
  Write(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\DebugLogs]\r\n"
      "\"cdrecord\"=dword:0000002a\r\n"
      "\"Folder\"=\"C:\\\\opt \\\"x\\\"\"\r\n"
      "\"Blob\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "@=\"default\"\r\n"
      "\"broken\"=dword:xyz\r\n"
      "\"cdrecord\"=dword:00000007\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
      "\"cdrecord\"=dword:00000099\r\n");
  HKEY key = nullptr;
  // Key paths match without regard to case, and KEY_WOW64_64KEY is accepted beside KEY_READ.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\VELTRANE\\DebugLogs", 0, KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);

  struct Row {
    const char16_t* name;
    DWORD type;
    // Raw bytes as the query returns them, with numbers in little-endian order. They are built
    // with explicit lengths because a plain literal would end at the first NUL. The folder text
    // has 10 characters, so with its terminator it takes 11 * 2 = 22 bytes. The null name reads
    // the "@" value.
    std::string bytes;
  } rows[] = {
      {u"CDRECORD", REG_DWORD, std::string("\x07\0\0\0", 4)},
      {u"Folder", REG_SZ, std::string("C\0:\0\\\0o\0p\0t\0 \0\"\0x\0\"\0\0\0", 22)},
      {u"Blob", REG_BINARY, "\x01\x02\x03\x04"},
      {u"Big", REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {nullptr, REG_SZ, std::string("d\0e\0f\0a\0u\0l\0t\0\0\0", 16)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key, row.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, row.type);
    ASSERT_EQ(size, row.bytes.size());
    std::string data(size, '\0');
    // One byte too few must give ERROR_MORE_DATA and write the needed size back, which the next
    // check compares.
    DWORD small = size - 1;
    EXPECT_EQ(RegQueryValueExW(key, row.name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &small),
              ERROR_MORE_DATA);
    EXPECT_EQ(small, size);
    EXPECT_EQ(RegQueryValueExW(key, row.name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(data, row.bytes);
  }
  DWORD size = 0;
  // The malformed dword line is passed over without spoiling its neighbours, so its name looks the
  // same as an absent one.
  EXPECT_EQ(RegQueryValueExW(key, u"broken", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, u"absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A closed handle is no longer recognised, so a second close is reported as an error.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, KeysExistThroughTheirSubkeysAndRefuseWriting) {
  // Only the deepest key has a section; its parent must open all the same.
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\CDRecord2]\n\"Path\"=\"/opt\"\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", 0, KEY_READ, &key), ERROR_SUCCESS);
  HKEY sub = nullptr;
  // Opens relative to an already open key, not from a root.
  ASSERT_EQ(RegOpenKeyExW(key, u"cdrecord2", 0, KEY_READ, &sub), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(sub, u"path", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // "/opt" is 4 characters plus a terminator, at 2 bytes each.
  EXPECT_EQ(size, 10u);
  RegCloseKey(sub);
  RegCloseKey(key);

  // A path has to match whole components: "Veltr" is merely the start of an existing name. The
  // next line shows that the same path under another root is a different key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltr", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Veltrane", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Any request beyond reading is refused when the key is opened, even though the key exists.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", 0, KEY_READ | 0x0002, &key),
            ERROR_ACCESS_DENIED);
}

TEST_F(Registry, MissingOrOversizedFile) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // One byte over the limit. The exact error is left open, but the open must fail and the key must
  // stay null.
  Write(std::string(platform::kMaxRegistryFileBytes + 1, ';'));
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, NothingWritesTheRegistry) {
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker]\n\"v\"=dword:00000001\n");
  HKEY key = nullptr;
  // A non-zero start value makes it visible that the refused call resets it to 0.
  DWORD disposition = 7;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &key,
                            &disposition),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(disposition, 0u);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker", 0, KEY_READ, &key), ERROR_SUCCESS);
  const BYTE data[4] = {2, 0, 0, 0};
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, data, 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The handle is checked before the access, so after closing the same call fails with
  // ERROR_INVALID_HANDLE instead of ERROR_ACCESS_DENIED.
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, data, 4), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker"), ERROR_ACCESS_DENIED);
  // Existence is checked before access too: a missing key is not found, while an existing one is
  // denied.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other"), ERROR_FILE_NOT_FOUND);
  // Reads the value again through a fresh handle to show that neither the set nor the delete took
  // effect.
  DWORD value = 0, size = sizeof value;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  RegCloseKey(key);
}

TEST_F(Registry, EnumeratesKeysAndValuesToTheEnd) {
  // "beta" is first seen as the parent of Deep and comes again as BETA, yet counts as one key
  // spelled as first written. Deep is a grandchild and VeltraneX only shares a prefix, so neither
  // may be listed under Veltrane.
  Write(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane]\n"
      "\"Zeta\"=dword:00000001\n"
      "@=\"default\"\n"
      "\"Alpha\"=\"text\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\beta\\Deep]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Gamma]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\BETA]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\alpha]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VeltraneX]\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", 0, KEY_READ, &key), ERROR_SUCCESS);

  // Keys once each, in case-blind order, as first written; then the end.
  const char16_t* keys[] = {u"alpha", u"beta", u"Gamma"};
  char16_t name[32];
  for (DWORD i = 0; i < 3; ++i) {
    // The class and time outputs start with non-zero values, so the checks below prove that the
    // call clears them. The size goes in as room with the terminator and comes back as length
    // without it.
    DWORD size = 32, class_size = 5;
    char16_t key_class[5] = {u'x'};
    FILETIME written{1, 1};
    ASSERT_EQ(RegEnumKeyExW(key, i, name, &size, nullptr, key_class, &class_size, &written), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), keys[i]);
    EXPECT_EQ(size, std::u16string(keys[i]).size());
    EXPECT_EQ(class_size, 0u);
    EXPECT_EQ(key_class[0], 0);
    EXPECT_EQ(written.dwLowDateTime, 0u);
  }
  DWORD size = 32;
  EXPECT_EQ(RegEnumKeyExW(key, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  size = 5;  // "Gamma" needs six with its terminator
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  // Values in the file's order, the unnamed one with the empty name.
  struct Row {
    const char16_t* name;
    DWORD type;
    DWORD size;
  } rows[] = {{u"Zeta", REG_DWORD, 4}, {u"", REG_SZ, 16}, {u"Alpha", REG_SZ, 10}};
  for (DWORD i = 0; i < 3; ++i) {
    DWORD type = 0, data_size = 0;
    size = 32;
    // With a null data buffer the call still succeeds and reports the type and the byte count.
    ASSERT_EQ(RegEnumValueW(key, i, name, &size, nullptr, &type, nullptr, &data_size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), rows[i].name);
    EXPECT_EQ(type, rows[i].type);
    EXPECT_EQ(data_size, rows[i].size);
  }
  BYTE data[16];
  // "text" needs 10 bytes, so 4 give ERROR_MORE_DATA together with the needed count.
  DWORD data_size = 4;
  size = 32;
  EXPECT_EQ(RegEnumValueW(key, 2, name, &size, nullptr, nullptr, data, &data_size), ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 10u);
  data_size = sizeof data;
  size = 32;
  ASSERT_EQ(RegEnumValueW(key, 2, name, &size, nullptr, nullptr, data, &data_size), ERROR_SUCCESS);
  // Ten bytes cover the terminator as well as the four letters.
  EXPECT_EQ(std::memcmp(data, u"text", 10), 0);
  size = 32;
  EXPECT_EQ(RegEnumValueW(key, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // A root key enumerates too; one the file does not name is empty.
  size = 32;
  ASSERT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"SOFTWARE");
  size = 32;
  // An empty root is still a valid handle, so the answer is the end of the list, not an invalid
  // handle.
  EXPECT_EQ(RegEnumKeyExW(HKEY_USERS, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  size = 32;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
}

// Every key and value listed opens or reads again by the name it is listed
// under: a section or value whose name is not UTF-8, or holds a NUL, is
// passed over instead of being listed under a name that leads nowhere.
TEST_F(Registry, NamesThatCannotBeGivenBackAreNotListed) {
  // The NUL is added as a separate char, since inside a literal it would end the text early. The
  // byte FF cannot occur in UTF-8, and C3 needs a continuation byte but is followed by a quote.
  Write(std::string("[HKEY_LOCAL_MACHINE\\Top\\Bad\xFFName]\n"
                    "[HKEY_LOCAL_MACHINE\\Top\\Nul") + '\0' + "Name]\n"
        "[HKEY_LOCAL_MACHINE\\Top\\Good]\n"
        "[HKEY_LOCAL_MACHINE\\Top]\n"
        "\"bad\xC3\"=dword:00000001\n" + std::string("\"nul") + '\0' + "x\"=dword:00000002\n"
        "\"fine\"=dword:00000003\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Top", 0, KEY_READ, &key), ERROR_SUCCESS);
  std::vector<std::u16string> keys, values;
  char16_t name[64];
  // Runs until the first status other than success, so a skipped name must leave no gap in the
  // indexes. Each listed name is opened straight from the buffer, which relies on its terminator.
  for (DWORD i = 0;; ++i) {
    DWORD size = 64;
    const LSTATUS status = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) break;
    keys.emplace_back(name, size);
    HKEY sub = nullptr;
    EXPECT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
  }
  for (DWORD i = 0;; ++i) {
    DWORD size = 64;
    if (RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    values.emplace_back(name, size);
    // With all outputs null, the query only tells whether the value exists.
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  }
  EXPECT_EQ(keys, std::vector<std::u16string>{u"Good"});
  EXPECT_EQ(values, std::vector<std::u16string>{u"fine"});
  RegCloseKey(key);
}

}  // namespace
