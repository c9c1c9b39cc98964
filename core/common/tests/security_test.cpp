/*
 * Covers SIDs and their text form, the token's user, security descriptors, numbered presets and
 * settings read from the registry. SID texts are parsed and printed again, so a row shows both
 * what is accepted and how it is normalised. Descriptors are checked by decoding the finished
 * DACL, and single platform calls are replaced to see how a build reacts to a failing step. The
 * settings tests write a registry file to a temporary folder, and one of them swaps the global
 * g_layer_nt for a recorder, which has to be put back before that test ends.
 */
#include "core/common/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/common/layer_nt.h"
#include "platform/win/api.h"
#include "platform/win/errors.h"

namespace {

// Converts unit by unit, which keeps the meaning for ASCII text alone; the SIDs and key names here
// are ASCII.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

struct SidRow {
  const char16_t* text;
  const char* expected;  // null: no SID
};

TEST(SidText, TableOfForms) {
  // Numbers are read by C rules, so 0x20 and 040 both mean 32. In print, an authority that fits 32
  // bits is decimal and a larger one is hex with twelve digits. No more than eight sub-authorities
  // are kept, so the row with ten loses its 9 and 10.
  const SidRow rows[] = {
      {u"S-1-5-0x20-0x220", "S-1-5-32-544"},
      {u"S-1-5-32-544", "S-1-5-32-544"},
      {u"S-1-05-040-01040", "S-1-5-32-544"},  // octal
      {u"S-1-5", "S-1-5"},                    // authority only
      {u"S-1-0x100000000000-5", "S-1-0x100000000000-5"},
      {u"S-1-0xFFFFFFFFFFFF", "S-1-0xffffffffffff"},
      {u"S-1-281474976710655", "S-1-0xffffffffffff"},  // 48 bits in decimal
      {u"S-1-4294967295-1", "S-1-4294967295-1"},        // fits 32 bits: decimal
      {u"S-1-4294967296", "S-1-0x000100000000"},
      {u"S-1-0x1000000000005-7", "S-1-5-7"},  // the authority keeps its low 48 bits
      {u"S-1-5-0x100000001", "S-1-5-1"},      // a sub-authority its low 32
      {u"S-1-5-1-2-3-4-5-6-7-8-9-10", "S-1-5-1-2-3-4-5-6-7-8"},
      {u"S-1-5-21-7abc", "S-1-5-21-7"},  // stops at what does not scan
      {u"S-2-5-32", nullptr},
      {u"S-1", nullptr},
      {u"X-1-5", nullptr},
      {u"s-1-5", nullptr},
      {u"", nullptr},
  };
  for (const SidRow& row : rows) {
    SCOPED_TRACE(Narrow(row.text));
    // Cleared so that the error checked for a refused text comes from this very call.
    SetLastError(0);
    PSID sid = Common::StringToSid(row.text);
    if (!row.expected) {
      EXPECT_EQ(sid, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      continue;
    }
    ASSERT_NE(sid, nullptr);
    // The constant leaves out the terminator, hence the extra place.
    char16_t buffer[Common::kMaxSidTextLength + 1];
    ASSERT_TRUE(Common::SidToString(buffer, sizeof buffer / sizeof buffer[0], sid));
    EXPECT_EQ(Narrow(buffer), row.expected);
    FreeSid(sid);
  }
  EXPECT_EQ(Common::StringToSid(nullptr), nullptr);
}

TEST(SidText, NeverWritesPastTheBuffer) {
  PSID sid = Common::StringToSid(u"S-1-5-32-544");
  ASSERT_NE(sid, nullptr);
  const std::u16string text = u"S-1-5-32-544";
  char16_t buffer[32];
  // The text has 12 characters and needs a thirteenth place for the terminator, so of the
  // capacities 0 to 13 just the last one fits.
  for (size_t capacity = 0; capacity <= text.size() + 1; ++capacity) {
    // Filled anew each round, so a write at or behind the capacity shows up as a lost mark.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    const bool fits = capacity == text.size() + 1;
    EXPECT_EQ(Common::SidToString(buffer, capacity, sid), fits);
    for (size_t i = capacity; i < 32; ++i) ASSERT_EQ(buffer[i], u'#') << capacity;
    if (!fits) {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
  }
  // The round that fits comes last, so its text is still in the buffer.
  EXPECT_EQ(Narrow(buffer), "S-1-5-32-544");

  // The longest text fits the advertised size.
  PSID longest = nullptr;
  // The longest text has a hex authority and eight sub-authorities of ten digits: 4 for S-1-, 14
  // for the authority and 8 times 11 for the rest make 106 characters.
  SID_IDENTIFIER_AUTHORITY authority{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  ASSERT_TRUE(AllocateAndInitializeSid(&authority, 8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                       0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, &longest));
  char16_t big[Common::kMaxSidTextLength + 1];
  EXPECT_TRUE(Common::SidToString(big, sizeof big / sizeof big[0], longest));
  FreeSid(longest);

  SetLastError(0);
  EXPECT_FALSE(Common::SidToString(nullptr, 10, sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Common::SidToString(buffer, 32, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  FreeSid(sid);
}

TEST(Token, UserOfTheCurrentToken) {
  // A leftover error that the successful call below has to reset to 0.
  SetLastError(77);
  uint8_t* buffer = Common::GetTokenInformationBuffer(TokenUser, nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  TOKEN_USER user;
  // The buffer is raw bytes, so the structure is copied out. The copy holds a mere pointer to the
  // SID, which is why the buffer is released only after the text has been made.
  std::memcpy(&user, buffer, sizeof user);
  // The SID is a fixed prefix plus the effective user id, so uid 1000 gives S-1-22-1-1000.
  EXPECT_EQ(Narrow(Common::SidToText(user.User.Sid)), "S-1-22-1-" + std::to_string(::geteuid()));
  delete[] buffer;
  EXPECT_EQ(Common::GetTokenInformationBuffer(2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// The DACL of a built descriptor, as texts "SID mask flags".
std::vector<std::string> AclOf(const Common::SecurityAttributesHolder& holder) {
  std::vector<std::string> out;
  const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(holder.attributes.lpSecurityDescriptor);
  // A missing descriptor and a missing DACL both give an empty list, so a caller cannot tell them
  // apart here.
  if (!descriptor || !descriptor->Dacl) return out;
  const auto* acl = reinterpret_cast<const uint8_t*>(descriptor->Dacl);
  ACL head;
  std::memcpy(&head, acl, sizeof head);
  // Entries follow the header back to back and differ in length with their SIDs, so each is found
  // by adding the size of the one before.
  size_t at = sizeof(ACL);
  for (int i = 0; i < head.AceCount; ++i) {
    ACE_HEADER ace;
    std::memcpy(&ace, acl + at, sizeof ace);
    DWORD mask;
    // The mask follows the four-byte entry header, and the SID starts right behind the mask at
    // offset 8.
    std::memcpy(&mask, acl + at + 4, 4);
    char text[64];
    std::snprintf(text, sizeof text, " %x %d", mask, ace.AceFlags);
    out.push_back(Narrow(Common::SidToText(const_cast<uint8_t*>(acl + at + 8))) + text);
    at += ace.AceSize;
  }
  return out;
}

TEST(SecurityDescriptor, BuildsTheEntriesInOrder) {
  // The entry with a null text ends the list. The name !cURuSER is replaced by the SID of the
  // current user, as the expected list below shows.
  const Common::SecurityEntry entries[] = {
      {u"!cURuSER", Common::kAccessFull, Common::kInheritNone},
      {u"S-1-5-0x20-0x221", Common::kAccessWrite, Common::kInheritContainersOnly},
      {nullptr, 0, 0},
  };
  Common::SecurityAttributesHolder holder;
  Common::BuildSecurityDescriptor(holder, entries);
  EXPECT_EQ(holder.error, 0u);
  // With 64-bit pointers the structure takes 4 bytes and 4 of padding, 8 for the pointer, then 4
  // and 4 of padding.
  EXPECT_EQ(holder.attributes.nLength, 24u);
  EXPECT_EQ(holder.attributes.bInheritHandle, FALSE);
  EXPECT_TRUE(holder.acl_owned);
  // Each text is the SID, the mask in hex and the flags in decimal; 0x221 from the second entry
  // comes back as 545.
  const std::vector<std::string> expected = {"S-1-22-1-" + std::to_string(::geteuid()) + " 1f01ff 0",
                                             "S-1-5-32-545 100116 2"};
  EXPECT_EQ(AclOf(holder), expected);
  Common::FreeSecurityDescriptor(holder);
  EXPECT_EQ(holder.attributes.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(holder.acl, nullptr);

  // A list without entries counts as success but yields no descriptor, and a null list below does
  // the same.
  const Common::SecurityEntry none[] = {{nullptr, 0, 0}};
  Common::BuildSecurityDescriptor(holder, none);
  EXPECT_EQ(holder.error, 0u);
  EXPECT_EQ(holder.attributes.lpSecurityDescriptor, nullptr);
  Common::BuildSecurityDescriptor(holder, nullptr);
  EXPECT_EQ(holder.attributes.lpSecurityDescriptor, nullptr);
}

// Fails while the last error says 0, so a builder that relied on that code alone would report
// success.
BOOL FailSilently(SID_IDENTIFIER_AUTHORITY*, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, PSID*) {
  SetLastError(0);
  return FALSE;
}
// Hands its error back as the result and leaves the last error alone, so the builder has to use
// the returned value.
DWORD AclProcMissing(ULONG, EXPLICIT_ACCESS_W*, PACL, PACL*) { return ERROR_PROC_NOT_FOUND; }
HLOCAL NoMemory(DWORD, SIZE_T) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST(SecurityDescriptor, AFailingStepAlwaysFails) {
  const Common::SecurityEntry entries[] = {{u"S-1-1-0", Common::kAccessFull, 0}, {nullptr, 0, 0}};
  // One holder serves all the cases, so each build has to replace the outcome of the one before.
  Common::SecurityAttributesHolder holder;
  {
    // A step that fails without saying why still fails the build.
    platform::ApiOverride o(platform::g_security.AllocateAndInitializeSid, &FailSilently);
    Common::BuildSecurityDescriptor(holder, entries);
    EXPECT_NE(holder.error, 0u);
    EXPECT_EQ(holder.attributes.lpSecurityDescriptor, nullptr);
    EXPECT_EQ(holder.acl, nullptr);
  }
  {
    platform::ApiOverride o(platform::g_security.SetEntriesInAclW, &AclProcMissing);
    Common::BuildSecurityDescriptor(holder, entries);
    EXPECT_EQ(holder.error, ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(holder.attributes.lpSecurityDescriptor, nullptr);
  }
  {
    platform::ApiOverride o(platform::g_security.LocalAlloc, &NoMemory);
    Common::BuildSecurityDescriptor(holder, entries);
    EXPECT_EQ(holder.error, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(holder.attributes.lpSecurityDescriptor, nullptr);
    // Without a descriptor to carry it, the ACL must not stay behind in the holder, nor may the
    // flag that marks it as owned.
    EXPECT_EQ(holder.acl, nullptr);
    EXPECT_FALSE(holder.acl_owned);
  }
  // A good entry comes first: one unreadable SID has to fail the whole list and not just drop out
  // of it.
  const Common::SecurityEntry bad[] = {{u"S-1-1-0", 1, 0}, {u"not a sid", 1, 0}, {nullptr, 0, 0}};
  Common::BuildSecurityDescriptor(holder, bad);
  EXPECT_EQ(holder.error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(holder.attributes.lpSecurityDescriptor, nullptr);
}

TEST(SecurityPresets, TableAndModes) {
  // Presets are numbered from 1 to 8, so both neighbours of that range give null.
  EXPECT_EQ(Common::GetSecurityPreset(0), nullptr);
  EXPECT_EQ(Common::GetSecurityPreset(9), nullptr);
  // Entries 5 to 8 share the id 0, so an id does not identify a preset; the entry number does.
  const uint64_t ids[] = {1, 2, 3, 4, 0, 0, 0, 0};
  for (int entry = 1; entry <= 8; ++entry) {
    const Common::SecurityPreset* preset = Common::GetSecurityPreset(entry);
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(preset->id, ids[entry - 1]);
    SECURITY_ATTRIBUTES* attributes = preset->GetSecurityAttributes();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(preset->GetError(attributes), 0u);
    EXPECT_NE(attributes->lpSecurityDescriptor, nullptr);
    // Attributes go back to the preset they came from, also in the loop below.
    preset->FreeSecurityAttributes(attributes);
  }
  Common::GetSecurityPreset(1)->FreeSecurityAttributes(nullptr);

  // The modes are octal, and the leading 1 in 01777 is the sticky bit: everyone may create files
  // in the folder, but ordinary users cannot delete those of others.
  struct Row {
    int entry;
    bool directory;
    mode_t mode;
  } rows[] = {
      {1, true, 01777},   // the shared log folder
      {2, false, 0600},   // a log file
      {3, true, 0700},
      {7, false, 0664},   // never writable by others
      {8, true, 01777},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const Common::SecurityPreset* preset = Common::GetSecurityPreset(row.entry);
    SECURITY_ATTRIBUTES* attributes = preset->GetSecurityAttributes();
    mode_t mode = 0;
    ASSERT_TRUE(platform::ModeFromSecurityDescriptor(attributes->lpSecurityDescriptor, row.directory, mode));
    EXPECT_EQ(mode, row.mode);
    preset->FreeSecurityAttributes(attributes);
  }
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/h11_settings_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    platform::SetRegistryFolder(folder_);
    // The values differ in type and size: binary holds four bytes without being a DWORD, and wide
    // holds eight.
    std::ofstream(folder_ + "/registry.reg") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\DebugLogs]\n"
                                                "\"on\"=dword:00000001\n"
                                                "\"zero\"=dword:00000000\n"
                                                "\"binary\"=hex:2a,00,00,00\n"
                                                "\"wide\"=hex(b):01,00,00,00,00,00,00,00\n"
                                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\DebugLogs\\Sub]\n"
                                                "\"deep\"=dword:00000005\n";
  }
  void TearDown() override {
    platform::SetRegistryFolder("");
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  std::string folder_;
};

TEST_F(Settings, DwordsOfFourBytesOnly) {
  const Common::RegistrySettings settings(u"DebugLogs", u"Veltrane", 1);
  // The second constructor argument comes before the first in the path.
  EXPECT_EQ(Narrow(settings.KeyPath()), "SOFTWARE\\Veltrane\\DebugLogs");
  // 99 is the default that marks a value as unusable. The bytes 2a 00 00 00 are read little-endian
  // as 42, while wide gives the default although its number, 1, would fit. A null and an empty
  // subkey both mean the key itself.
  struct Row {
    const char16_t* subkey;
    const char16_t* name;
    uint32_t expected;
  } rows[] = {
      {nullptr, u"on", 1},      {u"", u"zero", 0},   {nullptr, u"binary", 42}, {nullptr, u"wide", 99},
      {nullptr, u"absent", 99}, {u"Sub", u"deep", 5}, {u"Missing", u"deep", 99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.name));
    EXPECT_EQ(settings.GetDword(row.subkey, row.name, 99), row.expected);
  }
  DWORD size = 0, type = 0;
  bool missing = false;
  // The last argument tells an absent value from other failures, and the successful query below
  // sets it back to false.
  EXPECT_FALSE(settings.QueryValueInfo(nullptr, u"absent", &size, &type, &missing));
  EXPECT_TRUE(missing);
  EXPECT_TRUE(settings.QueryValueInfo(nullptr, u"wide", &size, &type, &missing));
  EXPECT_FALSE(missing);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_QWORD);
  const Common::RegistrySettings other(u"Nothing", u"Veltrane", 3);
  EXPECT_EQ(other.GetDword(nullptr, u"on", 7), 7u);
}

// A layer that records the registry access of the reader.
class RecordingLayer : public Windows::LayerNT {
 public:
  LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result) override {
    last_access = access;
    // A string cannot be built from a null pointer, so a null subkey is recorded as empty text.
    last_key = subkey ? std::u16string(subkey) : std::u16string();
    return LayerNT::RegOpenKeyExW(key, subkey, options, access, result);
  }
  REGSAM last_access = 0;
  std::u16string last_key;
};

TEST_F(Settings, GoesThroughTheLayerWithTheView) {
  ASSERT_NE(Windows::g_layer_nt, nullptr);
  RecordingLayer layer;
  Windows::LayerNT* saved = Windows::g_layer_nt;
  // The settings reader uses the global pointer, so the recorder goes there. It is a local object,
  // and the pointer must not outlive it. The checks up to the reset are EXPECTs, because a failing
  // ASSERT would leave the function early and skip it.
  Windows::g_layer_nt = &layer;
  // The last constructor argument selects the view: 1 adds the 64-bit flag, 3 the 32-bit flag, and
  // 0 adds neither.
  EXPECT_EQ(Common::RegistrySettings(u"DebugLogs", u"Veltrane", 1).GetDword(u"Sub", u"deep", 0), 5u);
  EXPECT_EQ(layer.last_access, KEY_READ | KEY_WOW64_64KEY);
  EXPECT_EQ(Narrow(layer.last_key), "SOFTWARE\\Veltrane\\DebugLogs\\Sub");
  Common::RegistrySettings(u"DebugLogs", u"Veltrane", 3).GetDword(nullptr, u"on", 0);
  EXPECT_EQ(layer.last_access, KEY_READ | KEY_WOW64_32KEY);
  Common::RegistrySettings(u"DebugLogs", u"Veltrane", 0).GetDword(nullptr, u"on", 0);
  EXPECT_EQ(layer.last_access, KEY_READ);
  Windows::g_layer_nt = saved;
}

TEST(LayerNT, UnboundFunctionsAnswerZero) {
  ASSERT_NE(Windows::g_layer_nt, nullptr);
  void* old = nullptr;
  EXPECT_EQ(Windows::g_layer_nt->Wow64DisableWow64FsRedirection(&old), 0);
  EXPECT_EQ(Windows::g_layer_nt->Wow64RevertWow64FsRedirection(old), 0);
}

}  // namespace
