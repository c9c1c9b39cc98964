/*
 * Checks how Windows-style security calls map onto Linux owners, groups and mode bits. The tests
 * build binary SIDs by hand, turn them into ACLs and descriptors through the Win32-style calls,
 * and read the resulting mode back with platform::ModeFromSecurityDescriptor. The token test
 * compares SIDs with the effective user and group of the process. Two tests go through real files
 * under /tmp, and one feeds in byte records whose declared size or inner offsets cannot be relied
 * on. The current user appears throughout as authority 22 with sub-authorities 1 and the uid.
 */
#include "platform/win/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"
#include "platform/tests/descriptor_cases.h"

namespace {

// Lays out a binary SID: revision, sub-authority count, a six-byte authority and then four bytes
// for each sub-authority. Sid(5, {32, 544}) is 8 + 2 * 4 = 16 bytes long, with sid[1] = 2 and
// sid[7] = 5.
std::vector<BYTE> Sid(uint64_t authority, std::vector<DWORD> subs) {
  std::vector<BYTE> sid(8 + 4 * subs.size());
  sid[0] = 1;
  sid[1] = static_cast<BYTE>(subs.size());
  // The authority is stored big-endian, unlike the sub-authorities, so the loop fills from the
  // last byte backwards. An authority of 22 lands in sid[7] and leaves sid[2] to sid[6] zero.
  for (int i = 5; i >= 0; --i, authority >>= 8) sid[2 + i] = static_cast<BYTE>(authority);
  std::memcpy(sid.data() + 8, subs.data(), 4 * subs.size());
  return sid;
}

TEST(Token, ProcessTokenNamesTheLinuxUser) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(platform::kCurrentProcessPseudoHandle, TOKEN_QUERY, &token));
  DWORD needed = 0;
  // The call without a buffer is a size probe: it fails but stores the required length, which then
  // sizes the real call.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
  TOKEN_USER user;
  // Copying the struct out avoids reading a byte buffer through a TOKEN_USER pointer. The copy
  // still holds the SID pointer the call stored, so the buffer stays untouched until the SID has
  // been compared.
  std::memcpy(&user, buffer.data(), sizeof user);
  const std::vector<BYTE> expected = Sid(22, {1, static_cast<DWORD>(::geteuid())});
  ASSERT_TRUE(IsValidSid(user.User.Sid));
  EXPECT_TRUE(EqualSid(user.User.Sid, const_cast<BYTE*>(expected.data())));

  ASSERT_FALSE(GetTokenInformation(token, TokenPrimaryGroup, nullptr, 0, &needed));
  // Resizing may move the buffer, so the user SID has to be finished with by now.
  buffer.resize(needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenPrimaryGroup, buffer.data(), needed, &needed));
  TOKEN_PRIMARY_GROUP group;
  std::memcpy(&group, buffer.data(), sizeof group);
  // Index 1 holds the group number, just as it holds the uid in a user SID.
  EXPECT_EQ(*GetSidSubAuthority(group.PrimaryGroup, 1), static_cast<DWORD>(::getegid()));
  // An information class that is not provided must report that, not ask for a larger buffer.
  EXPECT_FALSE(GetTokenInformation(token, 2, buffer.data(), needed, &needed));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(token);
}

// A descriptor with one ACE per (SID, mask, flags).
struct Ace {
  // ModeOf passes a pointer to these bytes, so the Ace has to outlive the building of the ACL.
  std::vector<BYTE> sid;
  DWORD mask;
  BYTE flags;
  // The default lets three-value initialisers describe allowing entries; a denying entry names its
  // mode.
  ACCESS_MODE mode = SET_ACCESS;
};

// Builds an ACL from the entries in their given order, wraps it in a descriptor and returns the
// mode derived from it. The checks inside are EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value.
mode_t ModeOf(const std::vector<Ace>& aces, bool directory) {
  std::vector<EXPLICIT_ACCESS_W> entries(aces.size());
  for (size_t i = 0; i < aces.size(); ++i) {
    entries[i] = {};
    entries[i].grfAccessPermissions = aces[i].mask;
    entries[i].grfAccessMode = aces[i].mode;
    entries[i].grfInheritance = aces[i].flags;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With TRUSTEE_IS_SID the name field carries a SID pointer instead of text, hence the cast.
    entries[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(aces[i].sid.data()));
  }
  PACL acl = nullptr;
  EXPECT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl), ERROR_SUCCESS);
  // An absolute descriptor holds pointers, so the raw bytes need pointer alignment.
  alignas(8) BYTE descriptor[SECURITY_DESCRIPTOR_MIN_LENGTH];
  InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
  // The descriptor refers to the ACL by pointer, so the ACL may be freed only after the mode has
  // been read.
  SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
  mode_t mode = 0;
  EXPECT_TRUE(platform::ModeFromSecurityDescriptor(descriptor, directory, mode));
  LocalFree(acl);
  return mode;
}

TEST(Modes, PresetShapesBecomeModes) {
  const auto me = Sid(22, {1, static_cast<DWORD>(::geteuid())});
  const auto system = Sid(5, {18});
  const auto admins = Sid(5, {32, 544});
  const auto users = Sid(5, {32, 545});
  const auto power = Sid(5, {32, 547});
  const auto backup = Sid(5, {32, 551});
  const auto creator = Sid(3, {0});
  const auto everyone = Sid(1, {0});
  // The masks nest: kModify contains the bits of kRead and kWrite, and kFull contains those of the
  // other three.
  constexpr DWORD kFull = 0x1F01FF, kRead = 0x1200A9, kWrite = 0x100116, kModify = 0x1301BF;

  // The shared log folder: users create, each keeps his own.
  const std::vector<Ace> shared = {{me, kFull, 0},      {creator, kFull, 11}, {system, kFull, 3},
                                   {admins, kFull, 3},  {users, kRead, 3},    {users, kWrite, 2},
                                   {power, kModify, 3}, {backup, kFull, 3}};
  // Flags 11 = 8 + 2 + 1 include the inherit-only bit 8, so the creator entry does not count here.
  // The two entries for users combine into rwx for others, and the sticky bit keeps users from
  // deleting each other's files.
  EXPECT_EQ(ModeOf(shared, true), 01777u);
  // A file of the current user and the administrators.
  const std::vector<Ace> mine = {{me, kFull, 0}, {system, kFull, 0}, {admins, kFull, 0}, {backup, kFull, 0}};
  // Full access for system, administrators and backup leaves no trace in the group or other bits,
  // and a plain file gets no execute bit. The same list read as a directory gives 0700.
  EXPECT_EQ(ModeOf(mine, false), 0600u);
  EXPECT_EQ(ModeOf(mine, true), 0700u);
  EXPECT_EQ(ModeOf({{creator, kFull, 0}}, true), 0700u);
  // Everyone full: a file is still not writable by others.
  EXPECT_EQ(ModeOf({{everyone, kFull, 0}}, false), 0664u);
  EXPECT_EQ(ModeOf({{everyone, kRead, 0}}, true), 0555u);
  // The first ACE that names a right decides it.
  EXPECT_EQ(ModeOf({{everyone, kWrite, 0, DENY_ACCESS}, {everyone, kFull, 0}}, true), 0555u);
  // Inherit-only entries do not touch the folder itself.
  EXPECT_EQ(ModeOf({{me, kFull, 0}, {everyone, kFull, 11}}, true), 0700u);
}

TEST(Modes, NewFileIsCreatedWithItsDescriptorsMode) {
  char folder[] = "/tmp/security_test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/private";
  // Widening char by char is enough because the path is plain ASCII.
  std::u16string wide(path.begin(), path.end());

  EXPLICIT_ACCESS_W entry = {};
  const auto me = Sid(22, {1, static_cast<DWORD>(::geteuid())});
  entry.grfAccessPermissions = 0x1F01FF;
  entry.grfAccessMode = SET_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(me.data()));
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), ERROR_SUCCESS);
  alignas(8) BYTE descriptor[SECURITY_DESCRIPTOR_MIN_LENGTH];
  InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};

  // Umask 0 would let a default mode through unchanged: the file's first mode must
  // already be the owner-only one.
  const mode_t saved = ::umask(0);
  // CREATE_NEW in a fresh folder means the mode seen below comes from this creation and not from
  // an older file.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
  ::umask(saved);
  // The umask belongs to the whole process, so it is put back before this assertion can leave the
  // test.
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  CloseHandle(file);
  LocalFree(acl);
  ::unlink(path.c_str());
  ::rmdir(folder);
}

TEST(Modes, DescriptorWithoutDaclKeepsTheDefault) {
  alignas(8) BYTE descriptor[SECURITY_DESCRIPTOR_MIN_LENGTH];
  InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
  mode_t mode = 0;
  // No DACL was set, so there is nothing to derive and the caller keeps its default. A DACL that
  // is present but null is a different case: it grants everything to everyone.
  EXPECT_FALSE(platform::ModeFromSecurityDescriptor(descriptor, false, mode));
  SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE);
  EXPECT_TRUE(platform::ModeFromSecurityDescriptor(descriptor, true, mode));
  EXPECT_EQ(mode, 01777u);
  EXPECT_EQ(platform::DefaultCreationMode(true) & S_IWOTH, 0u);
}

// A descriptor from outside is read within its size: each part it names
// must lie inside, and a walker never reaches the bytes that follow (which
// here continue the well-formed descriptor, so a read past the record would
// show in the result).
TEST(Modes, DescriptorsFromOutsideAreReadWithinTheirSize) {
  const descriptor_cases::Layout own = descriptor_cases::OwnForm();
  mode_t mode = 0;
  ASSERT_TRUE(platform::SecurityDescriptorFits(own.bytes.data(), own.bytes.size()));
  ASSERT_TRUE(platform::ModeFromOwnDacl(own.bytes.data(), own.bytes.size(), mode));
  EXPECT_EQ(mode, descriptor_cases::kOwnFormMode);
  ASSERT_TRUE(platform::ModeFromSecurityDescriptor(own.bytes.data(), own.bytes.size(), true, mode));
  EXPECT_EQ(mode, descriptor_cases::kOwnFormMode);

  // A present DACL at offset 0 is a null DACL: everyone everything.
  std::string null_dacl = own.bytes;
  // Zeroes just the four-byte DACL offset in a copy; the rest of the record keeps its values.
  descriptor_cases::Put(null_dacl, descriptor_cases::kDacl, 0, 4);
  EXPECT_TRUE(platform::SecurityDescriptorFits(null_dacl.data(), null_dacl.size()));
  ASSERT_TRUE(platform::ModeFromSecurityDescriptor(null_dacl.data(), null_dacl.size(), true, mode));
  EXPECT_EQ(mode, 01777u);

  for (const auto& c : descriptor_cases::MalformedCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(platform::SecurityDescriptorFits(c.bytes.data(), c.size));
    EXPECT_FALSE(platform::ModeFromOwnDacl(c.bytes.data(), c.size, mode));
    // Clearing the mode keeps a result of an earlier case from passing as this one's.
    mode = 0;
    const bool from_dacl = platform::ModeFromSecurityDescriptor(c.bytes.data(), c.size, true, mode);
    // When the damage lies outside the DACL, the lenient reader still yields the right mode, while
    // the two strict functions above refuse the whole record.
    if (c.dacl_broken)
      EXPECT_FALSE(from_dacl);
    else
      EXPECT_TRUE(from_dacl && mode == descriptor_cases::kOwnFormMode) << std::oct << mode;
  }
  // An absolute descriptor holds pointers: never one from outside.
  alignas(8) BYTE absolute[SECURITY_DESCRIPTOR_MIN_LENGTH];
  InitializeSecurityDescriptor(absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(absolute, TRUE, nullptr, FALSE);
  // The size given is the true one, so the refusal comes from the absolute form and not from a
  // short buffer.
  EXPECT_FALSE(platform::SecurityDescriptorFits(absolute, sizeof absolute));
  EXPECT_FALSE(platform::ModeFromSecurityDescriptor(absolute, sizeof absolute, true, mode));
}

TEST(FileSecurity, OwnerAndDaclFollowTheMode) {
  char pattern[] = "/tmp/h11_sec_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/f";
  std::ofstream(file) << "x";
  // An explicit chmod makes the mode independent of the umask under which the stream created the
  // file.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Turns /tmp/x/f into C:\tmp\x\f, so the calls below also have to map a drive path back to the
  // Linux one.
  std::u16string win = u"C:";
  for (char c : file) win.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));

  DWORD needed = 0;
  const DWORD info = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  EXPECT_FALSE(GetFileSecurityW(win.c_str(), info, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> descriptor(needed);
  ASSERT_TRUE(GetFileSecurityW(win.c_str(), info, descriptor.data(), needed, &needed));
  PSID owner = nullptr;
  // Starts as TRUE so that the check for FALSE proves the call wrote it.
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted));
  EXPECT_FALSE(defaulted);
  ASSERT_TRUE(IsValidSid(owner));
  EXPECT_EQ(GetSidIdentifierAuthority(owner)->Value[5], 22);
  EXPECT_EQ(*GetSidSubAuthority(owner, 0), 1u);
  EXPECT_EQ(*GetSidSubAuthority(owner, 1), static_cast<DWORD>(::getuid()));
  mode_t mode = 0;
  // Completes the round trip: the DACL made from 0640 must convert back to 0640, group read
  // included.
  ASSERT_TRUE(platform::ModeFromSecurityDescriptor(descriptor.data(), false, mode));
  EXPECT_EQ(mode, 0640u);

  // SetFileSecurityW writes a DACL back as a mode.
  descriptor.clear();
  alignas(8) BYTE absolute[SECURITY_DESCRIPTOR_MIN_LENGTH];
  InitializeSecurityDescriptor(absolute, SECURITY_DESCRIPTOR_REVISION);
  const auto me = Sid(22, {1, static_cast<DWORD>(::geteuid())});
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = 0x1F01FF;
  entry.grfAccessMode = SET_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(me.data()));
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), ERROR_SUCCESS);
  SetSecurityDescriptorDacl(absolute, TRUE, acl, FALSE);
  // Only the DACL is named, so owner and group are not part of the request. The single entry for
  // the current user turns 0640 into 0600.
  ASSERT_TRUE(SetFileSecurityW(win.c_str(), DACL_SECURITY_INFORMATION, absolute));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  LocalFree(acl);
  std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

}  // namespace
