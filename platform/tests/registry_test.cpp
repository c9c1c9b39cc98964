#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/win/errors.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/h11_reg_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    platform::SetRegistryFolder(folder_);
  }
  void TearDown() override {
    platform::SetRegistryFolder("");
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  void Write(const std::string& text) { std::ofstream(folder_ + "/registry.reg", std::ios::binary) << text; }

  std::string folder_;
};

TEST_F(Registry, ReadsValuesOfEveryForm) {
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
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\VELTRANE\\DebugLogs", 0, KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);

  struct Row {
    const char16_t* name;
    DWORD type;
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
    DWORD small = size - 1;
    EXPECT_EQ(RegQueryValueExW(key, row.name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &small),
              ERROR_MORE_DATA);
    EXPECT_EQ(small, size);
    EXPECT_EQ(RegQueryValueExW(key, row.name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(data, row.bytes);
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"broken", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, u"absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, KeysExistThroughTheirSubkeysAndRefuseWriting) {
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\CDRecord2]\n\"Path\"=\"/opt\"\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", 0, KEY_READ, &key), ERROR_SUCCESS);
  HKEY sub = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key, u"cdrecord2", 0, KEY_READ, &sub), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(sub, u"path", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  RegCloseKey(sub);
  RegCloseKey(key);

  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltr", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Veltrane", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", 0, KEY_READ | 0x0002, &key),
            ERROR_ACCESS_DENIED);
}

TEST_F(Registry, MissingOrOversizedFile) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  Write(std::string(platform::kMaxRegistryFileBytes + 1, ';'));
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, NothingWritesTheRegistry) {
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker]\n\"v\"=dword:00000001\n");
  HKEY key = nullptr;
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
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, data, 4), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other"), ERROR_FILE_NOT_FOUND);
  DWORD value = 0, size = sizeof value;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  RegCloseKey(key);
}

}  // namespace
