// libFuzzer target for the registry file reader: the input is the registry
// file. Every root is walked: each key listed below a key opens, each value
// listed reads back with the size it announced (a buffer one byte short
// answers ERROR_MORE_DATA with that size), and the value is found again by
// its name with the same type and size; no name holds a NUL.
//
// "registry_fuzz --write-seeds DIR" writes the seeds into DIR and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/backup/fuzz/allocation_guard.h"
#include "platform/win/errors.h"
#include "platform/win/registry.h"
#include "testing/support/fuzz_seeds.h"
#include "testing/support/temp_folder.h"

namespace {

[[noreturn]] void Fail(const char* what, long long value = 0) {
  std::fprintf(stderr, "registry_fuzz: %s (%lld)\n", what, value);
  std::abort();
}

const test_support::TempFolder& Folder() {
  static const test_support::TempFolder folder("registry_fuzz");
  if (folder.Path().empty()) Fail("no temporary folder");
  return folder;
}

constexpr DWORD kNameRoom = 16384;
constexpr int kMaxDepth = 8;
constexpr int kMaxKeys = 64;  // each open reads the file again

bool HasNul(const std::u16string& s) { return s.find(u'\0') != std::u16string::npos; }

void CheckValues(HKEY key) {
  for (DWORD index = 0;; ++index) {
    std::u16string name(kNameRoom, u'\0');
    DWORD name_size = kNameRoom;
    DWORD type = 0, size = 0;
    LSTATUS status = RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) return;
    if (status == ERROR_MORE_DATA) continue;  // a name longer than the buffer
    if (status != ERROR_SUCCESS) Fail("RegEnumValueW failed", status);
    if (name_size >= kNameRoom || name[name_size] != 0) Fail("a value name without its terminator", name_size);
    name.resize(name_size);
    if (HasNul(name)) Fail("a value name holds a NUL");

    // The data in a buffer of exactly the announced size, a guard byte past it.
    std::vector<BYTE> data(size + 1, 0xA5);
    DWORD got_type = 0, got = size;
    status = RegQueryValueExW(key, name.c_str(), nullptr, &got_type, data.data(), &got);
    if (status != ERROR_SUCCESS) Fail("a listed value was not found by its name", status);
    if (data[size] != 0xA5) Fail("the data ran past the announced size", size);
    // (Data given as hex(1) or hex(2) are handed out as written, as Windows
    // does: string data need not end with a terminator.)
    if (got != size || got_type != type) Fail("the value reads back with another size or type", got);
    if (got > 0) {
      DWORD short_size = got - 1;
      status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data.data(), &short_size);
      if (status != ERROR_MORE_DATA || short_size != got) Fail("a short buffer was not refused", status);
    }
  }
}

void Walk(HKEY key, int depth, int& keys) {
  CheckValues(key);
  if (depth >= kMaxDepth) return;
  for (DWORD index = 0; keys < kMaxKeys; ++index) {
    std::u16string name(kNameRoom, u'\0');
    DWORD name_size = kNameRoom;
    const LSTATUS status = RegEnumKeyExW(key, index, name.data(), &name_size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return;
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) Fail("RegEnumKeyExW failed", status);
    if (name_size >= kNameRoom || name[name_size] != 0) Fail("a key name without its terminator", name_size);
    name.resize(name_size);
    if (HasNul(name)) Fail("a key name holds a NUL");
    HKEY sub = nullptr;
    const LSTATUS opened = RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &sub);
    if (opened != ERROR_SUCCESS) Fail("a listed key does not open", opened);
    ++keys;
    Walk(sub, depth + 1, keys);
    RegCloseKey(sub);
  }
}

void WriteSeeds(const char* folder) {
  const char* seeds[][2] = {
      {"values", "Windows Registry Editor Version 5.00\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\DebugLogs]\r\n"
                 "\"cdrecord\"=dword:00000001\r\n"
                 "\"Folder\"=\"/opt/re\\\\cor\\\"der\"\r\n"
                 "\"Blob\"=hex:01,02,03,\\\r\n  04\r\n"
                 "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                 "@=\"default value\"\r\n"},
      {"tree", "; comment\n[HKEY_CURRENT_USER\\A\\B\\C]\n\"x\"=hex(7):61,00,00,00,00,00\n"
               "[hkey_current_user\\a\\b2]\n# another\n\"X\"=\"y\"\n[HKEY_USERS\\u]\n"},
  };
  for (const auto& seed : seeds) fuzz_support::WriteSeed(folder, seed[0], seed[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::WriteSeedsIfAsked(*argc, *argv, WriteSeeds);
  platform::SetRegistryFolder(Folder().Path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(Folder() / "registry.reg", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) Fail("cannot write the registry file");
  }
  fuzz_support::AllocationGuard guard(size);
  int keys = 0;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS}) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(root, u"", 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) continue;
    if (status != ERROR_SUCCESS) Fail("a root does not open", status);
    Walk(key, 0, keys);
    RegCloseKey(key);
  }
  guard.Check("the registry reader");
  return 0;
}
