// Security identifiers, access tokens, ACLs and security descriptors over
// Linux users and file modes.
//
// SIDs: the process's user is S-1-22-1-<uid> and its group S-1-22-2-<gid>;
// the well-known SIDs keep their Windows texts. A token is the process's
// identity; threads never impersonate here. A file's security descriptor
// carries the owner and group of the file and a DACL derived from its mode;
// a DACL given to a create or to SetFileSecurityW becomes a file mode (see
// ModeFromSecurityDescriptor).
#pragma once

#include <sys/types.h>

#include "platform/win/api.h"
#include "platform/win/types.h"

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

// The fixed head of a SID; SubAuthorityCount 32-bit values follow it.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_OWNER {
  PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};

// Token information classes served.
inline constexpr int TokenUser = 1;
inline constexpr int TokenOwner = 4;
inline constexpr int TokenPrimaryGroup = 5;

// ACLs: a header and its ACEs, as Windows lays them out.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
// The SID starts at SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};

inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x8;

// SetEntriesInAclW.
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS };
inline constexpr int TRUSTEE_IS_SID = 0;
inline constexpr int TRUSTEE_IS_UNKNOWN = 0;
inline constexpr int NO_MULTIPLE_TRUSTEE = 0;

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  int MultipleTrusteeOperation;
  int TrusteeForm;
  int TrusteeType;
  LPWSTR ptstrName;  // with TRUSTEE_IS_SID: the SID
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};

// Security descriptors: the absolute form, and the self-relative form that
// GetFileSecurityW answers (SE_SELF_RELATIVE; offsets instead of pointers).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
using PSECURITY_DESCRIPTOR = void*;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr size_t SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;

inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;

inline constexpr DWORD LMEM_FIXED = 0x0000;
inline constexpr DWORD LMEM_ZEROINIT = 0x0040;
inline constexpr DWORD LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Not replaceable: plain reads of a SID's layout.
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);
BYTE* GetSidSubAuthorityCount(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
BOOL EqualSid(PSID a, PSID b);

#define PLATFORM_SECURITY_API(X)                                                                 \
  /* Memory that LocalFree releases. */                                                          \
  X(HLOCAL, LocalAlloc, (DWORD flags, SIZE_T bytes), (flags, bytes))                             \
  X(BOOL, AllocateAndInitializeSid,                                                              \
    (SID_IDENTIFIER_AUTHORITY * authority, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,   \
     DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID * sid),                                        \
    (authority, count, s0, s1, s2, s3, s4, s5, s6, s7, sid))                                     \
  X(PSID, FreeSid, (PSID sid), (sid))                                                            \
  /* The process's own identity; any access is granted. */                                       \
  X(BOOL, OpenProcessToken, (HANDLE process, DWORD access, HANDLE * token), (process, access, token)) \
  /* TokenUser, TokenOwner and TokenPrimaryGroup; other classes ERROR_NOT_SUPPORTED. */          \
  X(BOOL, GetTokenInformation,                                                                   \
    (HANDLE token, int information_class, LPVOID buffer, DWORD length, DWORD * return_length),   \
    (token, information_class, buffer, length, return_length))                                   \
  /* Builds a new ACL (LocalFree) of ACCESS_ALLOWED (GRANT/SET) and ACCESS_DENIED */             \
  /* (DENY) entries for SID trustees, in the order given; an old ACL is not merged. */           \
  X(DWORD, SetEntriesInAclW,                                                                     \
    (ULONG count, EXPLICIT_ACCESS_W * entries, PACL old_acl, PACL * new_acl),                     \
    (count, entries, old_acl, new_acl))                                                           \
  X(BOOL, InitializeSecurityDescriptor, (PSECURITY_DESCRIPTOR descriptor, DWORD revision),       \
    (descriptor, revision))                                                                      \
  X(BOOL, SetSecurityDescriptorDacl,                                                             \
    (PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl, BOOL defaulted),                    \
    (descriptor, present, acl, defaulted))                                                       \
  X(BOOL, GetSecurityDescriptorOwner,                                                            \
    (PSECURITY_DESCRIPTOR descriptor, PSID * owner, BOOL * defaulted), (descriptor, owner, defaulted)) \
  /* Owner, group and a DACL read from the entry's mode (links are described themselves). */    \
  X(BOOL, GetFileSecurityW,                                                                      \
    (LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor, DWORD length,             \
     DWORD * needed),                                                                            \
    (path, information, descriptor, length, needed))                                             \
  /* Only the DACL is applied, as a new mode; owner and group cannot be given away here. */      \
  X(BOOL, SetFileSecurityW,                                                                      \
    (LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor), (path, information, descriptor))

PLATFORM_DECLARE_API(security, PLATFORM_SECURITY_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_security.name args; }
PLATFORM_SECURITY_API(PLATFORM_X)
#undef PLATFORM_X

namespace platform {

// The Linux mode that a security descriptor's DACL gives a new or existing
// entry. ACEs that apply to the entry itself (not inherit-only) are read in
// order, the first one that names a right deciding it, with these SIDs: the process's user S-1-22-1-<euid> and CREATOR OWNER (S-1-3-0) for
// the owner class; the process's group S-1-22-2-<egid> for the group class;
// Everyone (S-1-1-0), Authenticated Users (S-1-5-11), Users (S-1-5-32-545) and
// Power Users (S-1-5-32-547) for every class. LocalSystem, Administrators and
// Backup Operators are root here and need no bit. Read, write and execute
// rights become r, w and x; regular files get no x bits. A directory that
// others may write gets the sticky bit (a shared folder: each user may remove
// only his own entries); a file is never writable by others.
// False when the descriptor carries no DACL (the default mode applies); a
// present null DACL grants everyone everything (0777 with the rules above).
// This form reads a descriptor the program built in its own memory (either
// form; each ACL is bounded by its AclSize), as the calls that take one
// without a size do.
bool ModeFromSecurityDescriptor(const void* descriptor, bool directory, mode_t& mode);
// The same for a self-relative descriptor of size bytes from outside (a
// backup record, a stored blob): nothing outside those bytes is read, and a
// DACL that does not lie whole inside them gives false too.
bool ModeFromSecurityDescriptor(const void* descriptor, size_t size, bool directory, mode_t& mode);

// Whether size bytes hold a whole self-relative descriptor: each part it
// names (owner and group SIDs, SACL and DACL) lies inside them, past the
// header; each ACL's AclSize does, each of its AceCount ACEs lies inside the
// ACL, and the SID of each allowed or denied ACE inside its ACE; no SID has
// more than SID_MAX_SUB_AUTHORITIES sub-authorities. Descriptors from
// outside are checked with it before they are applied.
bool SecurityDescriptorFits(const void* descriptor, size_t size);

// The mode a descriptor of the form GetFileSecurityW writes gives back, ACE
// by ACE for its owner, its group and Everyone; false for any other form
// (and for one that does not fit its size bytes).
bool ModeFromOwnDacl(const void* descriptor, size_t size, mode_t& mode);

// The default mode of a new entry without a descriptor: 0777 (directories) or
// 0666 (files) less the process umask and, whatever the umask says, less
// write access for others.
mode_t DefaultCreationMode(bool directory);

}  // namespace platform
