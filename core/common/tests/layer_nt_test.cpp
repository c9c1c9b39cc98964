/*
 * Checks how calls made through g_layer_nt reach the platform's functions, and what they answer
 * when there is no function to reach. One table test swaps the platform's function pointers for
 * fakes that leave their name, and often one argument, in the shared g_called, then compares that
 * text and the result row by row. A second table covers operations without a function, which have
 * to return a fixed failure value and set the last error. Other tests use temporary folders and a
 * small registry file, or follow a fallback from a missing function to an older one.
 */
#include "core/common/layer_nt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Windows::g_layer_nt;

// The name of the last platform function a fake answered for.
std::string g_called;

// The handle is an arbitrary non-zero number that nobody dereferences; the row compares it as an
// integer to see that it came back unchanged.
HANDLE FakeCreateFile(LPCWSTR, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  // With the access value in the text, a layer that mixed up its arguments would fail the row even
  // though it called the right function.
  g_called = "CreateFileW " + std::to_string(access);
  return reinterpret_cast<HANDLE>(uintptr_t{0x1234});
}
BOOL FakeSetCurrentDirectory(LPCWSTR) {
  g_called = "SetCurrentDirectoryW";
  return TRUE;
}
BOOL FakeMoveFile(LPCWSTR, LPCWSTR) {
  g_called = "MoveFileW";
  return TRUE;
}
DWORD FakeGetFileAttributes(LPCWSTR) {
  g_called = "GetFileAttributesW";
  return 0x20;
}
// The status is a plain marker, 77 here and 78 in the next fake, so a row can tell a status passed
// through from one the layer made up.
LSTATUS FakeRegDeleteKey(HKEY, LPCWSTR) {
  g_called = "RegDeleteKeyW";
  return 77;
}
LSTATUS FakeRegSetValue(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD size) {
  g_called = "RegSetValueExW " + std::to_string(size);
  return 78;
}
// Writes neither the name nor its size; the row looks at the call and the result alone.
BOOL FakeGetUserName(LPWSTR, DWORD*) {
  g_called = "GetUserNameW";
  return TRUE;
}
BOOL FakeGetComputerName(LPWSTR, DWORD*) {
  g_called = "GetComputerNameW";
  return TRUE;
}
// Claims nine characters but leaves the buffer as it was, so a test must not read the buffer after
// this call.
DWORD FakeGetModuleFileName(HMODULE, LPWSTR, DWORD size) {
  g_called = "GetModuleFileNameW " + std::to_string(size);
  return 9;
}
DWORD FakeGetEnvironmentVariable(LPCWSTR, LPWSTR, DWORD size) {
  g_called = "GetEnvironmentVariableW " + std::to_string(size);
  return 5;
}
DWORD FakeGetTempPath(DWORD size, LPWSTR) {
  g_called = "GetTempPathW " + std::to_string(size);
  return 6;
}
int FakeGetLocaleInfo(LCID, LCTYPE type, LPWSTR, int) {
  // to_string prints decimal, so the type 0x1009 passed by the row appears as 4105.
  g_called = "GetLocaleInfoW " + std::to_string(type);
  return 3;
}
UINT FakeGetTempFileName(LPCWSTR, LPCWSTR, UINT unique, LPWSTR) {
  g_called = "GetTempFileNameW " + std::to_string(unique);
  return 41;
}
DWORD FakeGetLogicalDriveStrings(DWORD size, LPWSTR) {
  g_called = "GetLogicalDriveStringsW " + std::to_string(size);
  return 4;
}
DWORD FakeGetShortPathName(LPCWSTR, LPWSTR, DWORD size) {
  g_called = "GetShortPathNameW " + std::to_string(size);
  return 11;
}
BOOL FakeCopyFile(LPCWSTR, LPCWSTR, BOOL fail_if_exists) {
  // BOOL is an integer type, so TRUE is printed as 1.
  g_called = "CopyFileW " + std::to_string(fail_if_exists);
  return TRUE;
}
// There is no result to compare, which leaves the recorded name as the sole trace of the call.
void FakeOutputDebugString(LPCWSTR) { g_called = "OutputDebugStringW"; }
// Answers with an error status, because the end of an enumeration has to reach the caller as it is
// and not as success or a general failure.
LSTATUS FakeRegEnumKey(HKEY, DWORD index, LPWSTR, DWORD*, DWORD*, LPWSTR, DWORD*, FILETIME*) {
  g_called = "RegEnumKeyExW " + std::to_string(index);
  return ERROR_NO_MORE_ITEMS;
}
LSTATUS FakeRegEnumValue(HKEY, DWORD index, LPWSTR, DWORD*, DWORD*, DWORD*, BYTE*, DWORD*) {
  g_called = "RegEnumValueW " + std::to_string(index);
  return ERROR_MORE_DATA;
}
DWORD FakeExpandEnvironmentStrings(LPCWSTR, LPWSTR, DWORD size) {
  g_called = "ExpandEnvironmentStringsW " + std::to_string(size);
  return 13;
}
// This handle differs by one from that of the plain LoadLibraryW below, so a layer that served one
// operation through the other would be noticed.
HMODULE FakeLoadLibraryEx(LPCWSTR, HANDLE, DWORD flags) {
  g_called = "LoadLibraryExW " + std::to_string(flags);
  return reinterpret_cast<HMODULE>(uintptr_t{0x4321});
}
HMODULE FakeLoadLibrary(LPCWSTR) {
  g_called = "LoadLibraryW";
  return reinterpret_cast<HMODULE>(uintptr_t{0x4322});
}
// Returns nothing, so it marks the caller's structure instead; reading cb back as 104 proves that
// the pointer itself was handed on.
void FakeGetStartupInfo(STARTUPINFOW* startup) {
  g_called = "GetStartupInfoW";
  startup->cb = 104;
}
int FakeGetNumberFormat(LCID, DWORD, LPCWSTR, const NUMBERFMTW*, LPWSTR, int size) {
  g_called = "GetNumberFormatW " + std::to_string(size);
  return 14;
}
BOOL FakeWriteConsole(HANDLE, const void*, DWORD count, DWORD*, void*) {
  g_called = "WriteConsoleW " + std::to_string(count);
  return TRUE;
}
// Sets one field and leaves the rest of the structure alone. The odd page size cannot be mistaken
// for the machine's real one.
void FakeGetSystemInfo(SYSTEM_INFO* info) {
  g_called = "GetSystemInfo";
  info->dwPageSize = 12345;
}

// Operations that reach the platform layer: the arguments go through, the
// result comes back.
TEST(LayerNT, OperationsTheLayerServesCallThePlatform) {
  // One operation with the text that g_called must hold afterwards. Results are widened to
  // int64_t, so that handles, counts, statuses and BOOLs share one column.
  struct Row {
    std::function<int64_t()> call;
    std::string called;
    int64_t result;
  };
  // The fakes are named locals, installed before the loop at the end runs the rows; building the
  // table itself calls no operation.
  platform::ApiOverride create(platform::g_files.CreateFileW, &FakeCreateFile);
  platform::ApiOverride cd(platform::g_dirs.SetCurrentDirectoryW, &FakeSetCurrentDirectory);
  platform::ApiOverride move(platform::g_dirs.MoveFileW, &FakeMoveFile);
  platform::ApiOverride attributes(platform::g_dirs.GetFileAttributesW, &FakeGetFileAttributes);
  platform::ApiOverride temp(platform::g_dirs.GetTempPathW, &FakeGetTempPath);
  platform::ApiOverride del(platform::g_registry.RegDeleteKeyW, &FakeRegDeleteKey);
  platform::ApiOverride set(platform::g_registry.RegSetValueExW, &FakeRegSetValue);
  platform::ApiOverride user(platform::g_system.GetUserNameW, &FakeGetUserName);
  platform::ApiOverride computer(platform::g_system.GetComputerNameW, &FakeGetComputerName);
  platform::ApiOverride module(platform::g_system.GetModuleFileNameW, &FakeGetModuleFileName);
  platform::ApiOverride environment(platform::g_system.GetEnvironmentVariableW, &FakeGetEnvironmentVariable);
  platform::ApiOverride locale(platform::g_locale.GetLocaleInfoW, &FakeGetLocaleInfo);
  platform::ApiOverride temp_name(platform::g_dirs.GetTempFileNameW, &FakeGetTempFileName);
  platform::ApiOverride drives(platform::g_dirs.GetLogicalDriveStringsW, &FakeGetLogicalDriveStrings);
  platform::ApiOverride short_name(platform::g_dirs.GetShortPathNameW, &FakeGetShortPathName);
  platform::ApiOverride copy(platform::g_dirs.CopyFileW, &FakeCopyFile);
  platform::ApiOverride debug(platform::g_system.OutputDebugStringW, &FakeOutputDebugString);
  platform::ApiOverride enum_key(platform::g_registry.RegEnumKeyExW, &FakeRegEnumKey);
  platform::ApiOverride enum_value(platform::g_registry.RegEnumValueW, &FakeRegEnumValue);
  platform::ApiOverride expand(platform::g_system.ExpandEnvironmentStringsW, &FakeExpandEnvironmentStrings);
  platform::ApiOverride load_ex(platform::g_errors.LoadLibraryExW, &FakeLoadLibraryEx);
  platform::ApiOverride load(platform::g_errors.LoadLibraryW, &FakeLoadLibrary);
  platform::ApiOverride startup(platform::g_system.GetStartupInfoW, &FakeGetStartupInfo);
  platform::ApiOverride number(platform::g_locale.GetNumberFormatW, &FakeGetNumberFormat);
  platform::ApiOverride console(platform::g_files.WriteConsoleW, &FakeWriteConsole);
  // Passed as an output buffer, but none of the fakes writes to it. What counts is its length, 16,
  // which several of them record.
  char16_t buffer[16];
  DWORD size = 16;
  // Zeroed, so that the 104 read back later has to come from the fake.
  STARTUPINFOW startup_info{};
  // Lambdas that need the locals above capture them by reference, which holds because the table is
  // used up within this function.
  const Row rows[] = {
      {[] { return reinterpret_cast<intptr_t>(g_layer_nt->CreateFileW(u"x", 7, 0, nullptr, 3, 0, nullptr)); },
       "CreateFileW 7", 0x1234},
      {[] { return g_layer_nt->SetCurrentDirectoryW(u"C:\\"); }, "SetCurrentDirectoryW", TRUE},
      {[] { return g_layer_nt->MoveFileW(u"a", u"b"); }, "MoveFileW", TRUE},
      {[] { return g_layer_nt->GetFileAttributesW(u"a"); }, "GetFileAttributesW", 0x20},
      {[&] { return g_layer_nt->GetTempPathW(16, buffer); }, "GetTempPathW 16", 6},
      {[] { return g_layer_nt->RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"k"); }, "RegDeleteKeyW", 77},
      {[] { return g_layer_nt->RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, REG_SZ, nullptr, 4); },
       "RegSetValueExW 4", 78},
      {[&] { return g_layer_nt->GetUserNameW(buffer, &size); }, "GetUserNameW", TRUE},
      {[&] { return g_layer_nt->GetComputerNameW(buffer, &size); }, "GetComputerNameW", TRUE},
      {[&] { return g_layer_nt->GetModuleFileNameW(nullptr, buffer, 16); }, "GetModuleFileNameW 16", 9},
      {[&] { return g_layer_nt->GetEnvironmentVariableW(u"HOME", buffer, 16); }, "GetEnvironmentVariableW 16", 5},
      {[&] { return g_layer_nt->GetLocaleInfoW(0, 0x1009, buffer, 16); }, "GetLocaleInfoW 4105", 3},
      {[&] { return g_layer_nt->GetTempFileNameW(u"C:\\tmp", u"p", 3, buffer); }, "GetTempFileNameW 3", 41},
      {[&] { return g_layer_nt->GetLogicalDriveStringsW(16, buffer); }, "GetLogicalDriveStringsW 16", 4},
      {[&] { return g_layer_nt->GetShortPathNameW(u"a", buffer, 16); }, "GetShortPathNameW 16", 11},
      {[] { return g_layer_nt->CopyFileW(u"a", u"b", TRUE); }, "CopyFileW 1", TRUE},
      {[] {
         // A void operation gets a made-up result of 0 to fit the table, so its row really rests
         // on the recorded name.
         g_layer_nt->OutputDebugStringW(u"text");
         return 0;
       },
       "OutputDebugStringW", 0},
      {[&] { return g_layer_nt->RegEnumKeyExW(HKEY_LOCAL_MACHINE, 2, buffer, &size, nullptr, nullptr, nullptr, nullptr); },
       "RegEnumKeyExW 2", ERROR_NO_MORE_ITEMS},
      {[&] { return g_layer_nt->RegEnumValueW(HKEY_LOCAL_MACHINE, 1, buffer, &size, nullptr, nullptr, nullptr, nullptr); },
       "RegEnumValueW 1", ERROR_MORE_DATA},
      {[&] { return g_layer_nt->ExpandEnvironmentStringsW(u"%A%", buffer, 16); }, "ExpandEnvironmentStringsW 16", 13},
      {[] { return reinterpret_cast<intptr_t>(g_layer_nt->LoadLibraryExW(u"x", nullptr, 8)); }, "LoadLibraryExW 8",
       0x4321},
      {[] { return reinterpret_cast<intptr_t>(g_layer_nt->LoadLibraryW(u"x")); }, "LoadLibraryW", 0x4322},
      {[&] {
         // The lambda returns a field of the filled structure in place of the result that the
         // operation does not have.
         g_layer_nt->GetStartupInfoW(&startup_info);
         return startup_info.cb;
       },
       "GetStartupInfoW", 104},
      {[&] { return g_layer_nt->GetNumberFormatW(0, 0, u"1", nullptr, buffer, 16); }, "GetNumberFormatW 16", 14},
      {[] { return g_layer_nt->WriteConsoleW(nullptr, u"abc", 3, nullptr, nullptr); }, "WriteConsoleW 3", TRUE},
  };
  for (const Row& row : rows) {
    // Without this a call that reached no fake could pass on the text left by an earlier call.
    g_called.clear();
    EXPECT_EQ(row.call(), row.result) << row.called;
    EXPECT_EQ(g_called, row.called);
  }
}

// Operations whose function does not exist here answer its failure value
// and ERROR_CALL_NOT_IMPLEMENTED.
TEST(LayerNT, AbsentOperationsAnswerTheFailureValue) {
  Windows::LayerNT& l = *g_layer_nt;
  // The first character is looked at again after the loop, to see whether a failed call wrote into
  // the buffer.
  char16_t text[8] = u"x";
  DWORD size = 8;
  void* out = nullptr;
  // The name serves failure messages only; what is checked is the value the call returns and the
  // last error it leaves.
  struct Row {
    const char* name;
    std::function<int64_t()> call;
    int64_t failure;
  };
  // Zero stands for FALSE, a null handle or an empty count, depending on the operation. VkKeyScanW
  // is the exception with -1, the value Windows gives for a character that no key produces.
  const Row rows[] = {
      {"RegisterClassExW", [&] { return l.RegisterClassExW(nullptr); }, 0},
      {"DefWindowProcW", [&] { return l.DefWindowProcW(nullptr, 1, 2, 3); }, 0},
      {"SendMessageW", [&] { return l.SendMessageW(nullptr, 1, 2, 3); }, 0},
      {"PostMessageW", [&] { return l.PostMessageW(nullptr, 1, 2, 3); }, 0},
      {"CreateDialogIndirectParamW",
       [&] { return reinterpret_cast<intptr_t>(l.CreateDialogIndirectParamW(nullptr, nullptr, nullptr, nullptr, 0)); },
       0},
      {"PeekMessageW", [&] { return l.PeekMessageW(nullptr, nullptr, 0, 0, 0); }, 0},
      {"RegisterClipboardFormatW", [&] { return l.RegisterClipboardFormatW(u"f"); }, 0},
      {"GetClipboardFormatNameW", [&] { return l.GetClipboardFormatNameW(1, text, 8); }, 0},
      {"AppendMenuW", [&] { return l.AppendMenuW(nullptr, 0, 1, u"m"); }, 0},
      {"SetWindowTextW", [&] { return l.SetWindowTextW(nullptr, u"t"); }, 0},
      {"CreateFontIndirectW", [&] { return reinterpret_cast<intptr_t>(l.CreateFontIndirectW(nullptr)); }, 0},
      {"GetOpenFileNameW", [&] { return l.GetOpenFileNameW(nullptr); }, 0},
      {"VkKeyScanW", [&] { return l.VkKeyScanW(u'a'); }, -1},
      {"ShellExecuteW",
       [&] { return reinterpret_cast<intptr_t>(l.ShellExecuteW(nullptr, u"open", u"f", nullptr, nullptr, 1)); }, 0},
      {"SHGetFileInfoW", [&] { return static_cast<int64_t>(l.SHGetFileInfoW(u"f", 0, nullptr, 0, 0)); }, 0},
      {"SHGetPathFromIDListW", [&] { return l.SHGetPathFromIDListW(nullptr, text); }, 0},
      {"Process32FirstW", [&] { return l.Process32FirstW(nullptr, nullptr); }, 0},
      {"Module32FirstW", [&] { return l.Module32FirstW(nullptr, nullptr); }, 0},
      {"GetFileVersionInfoSizeW", [&] { return l.GetFileVersionInfoSizeW(u"f", &size); }, 0},
      {"VerQueryValueW", [&] { return l.VerQueryValueW(text, u"\\", &out, nullptr); }, 0},
      {"CredReadW", [&] { return l.CredReadW(u"t", 1, 0, nullptr); }, 0},
      {"CredWriteW", [&] { return l.CredWriteW(nullptr, 0); }, 0},
      {"CredEnumerateW", [&] { return l.CredEnumerateW(nullptr, 0, &size, nullptr); }, 0},
      {"GetSystemDirectoryW", [&] { return l.GetSystemDirectoryW(text, 8); }, 0},
      {"GetWindowsDirectoryW", [&] { return l.GetWindowsDirectoryW(text, 8); }, 0},
      {"CreateProcessW",
       [&] { return l.CreateProcessW(u"C:\\bin\\true", nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                     nullptr); },
       0},
      {"SetComputerNameW", [&] { return l.SetComputerNameW(u"other"); }, 0},
  };
  // The last error is cleared for each row, so the code read afterwards must come from this call
  // and not from the row before.
  for (const Row& row : rows) {
    ::SetLastError(0);
    EXPECT_EQ(row.call(), row.failure) << row.name;
    EXPECT_EQ(::GetLastError(), ERROR_CALL_NOT_IMPLEMENTED) << row.name;
  }
  EXPECT_EQ(u'x', text[0]) << "nothing was written";
  l.CredFree(nullptr);  // nothing to free, nothing called
}

// A layer that records what the fallback of a key deletion calls.
class RecordingLayer : public Windows::LayerNT {
 public:
  // The fallback in the base class arrives here through virtual dispatch on the same object. The
  // arguments are noted first, and the base class still decides the status, so recording does not
  // change the outcome.
  LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey) override {
    deleted_key = key;
    deleted_subkey = subkey;
    return LayerNT::RegDeleteKeyW(key, subkey);
  }
  // Starts as null, so a fallback that was skipped cannot be taken for one that passed
  // HKEY_LOCAL_MACHINE.
  HKEY deleted_key = nullptr;
  // Holds a copy of the text, so the test may read it after the caller's pointer has lost its
  // meaning.
  std::u16string deleted_subkey;
};

// Gives each test a registry of its own: a fresh temporary folder with a registry.reg that names
// one key, Kept, holding one value.
class LayerRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/layer_reg_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    platform::SetRegistryFolder(folder_);
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the test body opens a key.
    std::ofstream(folder_ + "/registry.reg") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Kept]\n\"v\"=dword:1\n";
  }
  void TearDown() override {
    // The platform is turned away from the folder first, so that it does not keep pointing to a
    // path that is about to vanish.
    platform::SetRegistryFolder("");
    // The quotes keep the path a single word for the shell.
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  std::string folder_;
};

// Without RegDeleteKeyExW the view's deletion is RegDeleteKeyW of the key and
// subkey; the read-only registry refuses an existing key and misses a missing one.
TEST_F(LayerRegistry, DeletingAKeyOfAViewFallsBackToRegDeleteKey) {
  // The operation is called on this object directly, so the global layer needs no swapping.
  RecordingLayer layer;
  EXPECT_EQ(layer.RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker\\Kept", KEY_WOW64_64KEY, 0),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(layer.deleted_key, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(layer.deleted_subkey, u"SOFTWARE\\Maker\\Kept");
  // Asks for the other view and gets another status, so the layer has to return what the plain
  // deletion answered and not one fixed error.
  EXPECT_EQ(layer.RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker\\Gone", KEY_WOW64_32KEY, 0),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  HKEY key = nullptr;
  // The key still opens, which shows that the refused deletion removed nothing.
  EXPECT_EQ(layer.RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
  ::RegCloseKey(key);
}

TEST_F(LayerRegistry, EnumerationReachesTheEnd) {
  HKEY key = nullptr;
  // The file has no section for Maker; the key exists just as the parent of Kept.
  ASSERT_EQ(g_layer_nt->RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Maker", 0, KEY_READ, &key), ERROR_SUCCESS);
  char16_t name[16];
  DWORD size = 16;
  ASSERT_EQ(g_layer_nt->RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Kept");
  // The size is input and output: the capacity on entry, the length of the name after success. The
  // call above may have left 4 here for Kept, so the capacity is set again.
  size = 16;
  EXPECT_EQ(g_layer_nt->RegEnumKeyExW(key, 1, name, &size, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  size = 16;
  // The value v belongs to Kept and not to Maker, so index 0 is already past the end.
  EXPECT_EQ(g_layer_nt->RegEnumValueW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  ::RegCloseKey(key);
}

// The file operations the layer now serves, on a real folder.
TEST(LayerNT, TemporaryNamesCopiesAndShortNamesOnRealFiles) {
  char pattern[] = "/tmp/layer_files_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // The platform maps drive C: to the root, so a folder /tmp/x is addressed as C:\tmp\x.
  std::u16string windows_folder = u"C:";
  // Widening one char at a time is enough because the path is plain ASCII.
  for (char c : folder) windows_folder.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  char16_t name[MAX_PATH];
  // With 0 as the unique number the function looks for a free name and also creates the file,
  // which gives the copy below its source.
  ASSERT_NE(g_layer_nt->GetTempFileNameW(windows_folder.c_str(), u"lay", 0, name), 0u);
  // The buffer is reused by later calls, so the path is copied out first.
  const std::u16string temp(name);
  const std::u16string copy = windows_folder + u"\\copy.TMP";
  EXPECT_TRUE(g_layer_nt->CopyFileW(temp.c_str(), copy.c_str(), TRUE));
  // The target now exists from the first copy, and the TRUE at the end forbids replacing it.
  EXPECT_FALSE(g_layer_nt->CopyFileW(temp.c_str(), copy.c_str(), TRUE));
  EXPECT_EQ(::GetLastError(), ERROR_FILE_EXISTS);
  // Files have no separate short name here, so the path comes back as it was. The result counts
  // its characters without the terminator.
  EXPECT_EQ(g_layer_nt->GetShortPathNameW(copy.c_str(), name, MAX_PATH), copy.size());
  EXPECT_EQ(std::u16string(name), copy);
  ::setenv("LAYER_NT_TEST", "v", 1);
  // This count does include the terminator: <v> has three characters, and the null makes four.
  EXPECT_EQ(g_layer_nt->ExpandEnvironmentStringsW(u"<%LAYER_NT_TEST%>", name, MAX_PATH), 4u);
  EXPECT_EQ(std::u16string(name), u"<v>");
  ::unsetenv("LAYER_NT_TEST");
  std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(LayerNT, WithoutRedirectionFunctionsNothingChanges) {
  // A marker that is compared but never dereferenced; a call that stored a previous state would
  // overwrite it.
  void* old_value = reinterpret_cast<void*>(uintptr_t{0x55});
  ::SetLastError(1234);
  EXPECT_EQ(g_layer_nt->Wow64DisableWow64FsRedirection(&old_value), 0);
  EXPECT_EQ(old_value, reinterpret_cast<void*>(uintptr_t{0x55}));
  EXPECT_EQ(g_layer_nt->Wow64RevertWow64FsRedirection(old_value), 0);
  // Unlike the operations in the failure table, these two answer 0 and leave the last error as it
  // was.
  EXPECT_EQ(::GetLastError(), 1234u);
}

TEST(LayerNT, NativeSystemInformationFallsBackToGetSystemInfo) {
  SYSTEM_INFO native{};
  // First run with the real function behind it, so the values have to agree with what sysconf
  // reports for this machine.
  g_layer_nt->GetNativeSystemInfo(&native);
  EXPECT_EQ(native.dwPageSize, static_cast<DWORD>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(native.dwNumberOfProcessors, static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_NE(native.dwActiveProcessorMask, 0u);
  // Second run with the fake, which proves the route: a page size of 12345 can come from nowhere
  // else.
  platform::ApiOverride fake(platform::g_system.GetSystemInfo, &FakeGetSystemInfo);
  g_called.clear();
  g_layer_nt->GetNativeSystemInfo(&native);
  EXPECT_EQ(g_called, "GetSystemInfo");
  EXPECT_EQ(native.dwPageSize, 12345u);
}

}  // namespace
