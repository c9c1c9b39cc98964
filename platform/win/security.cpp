// SIDs, the process token, ACLs and file security descriptors over Linux
// users and modes.
#include "platform/win/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"

// Maps Windows SIDs, ACLs and security descriptors to Linux uids, gids and mode bits and back.
// Reading a file's security turns its owner, group and mode into a self-relative descriptor with
// up to three parts; setting it finds the DACL, folds its ACEs into rwx bits for owner, group and
// other, and applies them with chmod. Descriptors of known size are bounds-checked before their
// offsets are followed, while those built in the program's memory are read through their own
// pointers and sizes. Apart from token objects nothing is kept between calls.
PLATFORM_DEFINE_API(security, PLATFORM_SECURITY_API)

namespace {

constexpr size_t kSidHead = 8;  // revision, count, authority

size_t SidBytes(BYTE count) { return kSidHead + 4u * count; }

const BYTE* SidBytesOf(PSID sid) { return static_cast<const BYTE*>(sid); }

// Reads the 48-bit authority.
uint64_t AuthorityOf(const BYTE* sid) {
  uint64_t value = 0;
  // The authority is stored with its high byte first, unlike the sub-authorities, which are read
  // in host order: 0,0,0,0,0,5 gives 5.
  for (int i = 0; i < 6; ++i) value = value << 8 | sid[2 + i];
  return value;
}

DWORD SubAuthorityAt(const BYTE* sid, size_t index) {
  DWORD value;
  // A SID inside an ACE or a descriptor need not be aligned, so the value is copied out. The
  // caller has to check that index is below the count.
  std::memcpy(&value, sid + kSidHead + 4 * index, 4);
  return value;
}

// A SID of this layer written into out (room for 2 sub-authorities is enough
// for every SID built here).
size_t WriteSid(BYTE* out, uint64_t authority, std::initializer_list<DWORD> subs) {
  out[0] = SID_REVISION;
  out[1] = static_cast<BYTE>(subs.size());
  for (int i = 5; i >= 0; --i) {
    out[2 + i] = static_cast<BYTE>(authority);
    authority >>= 8;
  }
  size_t at = kSidHead;
  for (DWORD s : subs) {
    std::memcpy(out + at, &s, 4);
    at += 4;
  }
  return at;
}

struct SidBuffer {
  BYTE bytes[kSidHead + 4 * 2];
  size_t size;
};

SidBuffer UserSid(uid_t uid) {
  SidBuffer b{};
  // Uid 1000 becomes S-1-22-1-1000; ClassesOf recognises the same form when a descriptor comes
  // back.
  b.size = WriteSid(b.bytes, 22, {1u, static_cast<DWORD>(uid)});
  return b;
}
SidBuffer GroupSid(gid_t gid) {
  SidBuffer b{};
  b.size = WriteSid(b.bytes, 22, {2u, static_cast<DWORD>(gid)});
  return b;
}
SidBuffer EveryoneSid() {
  SidBuffer b{};
  b.size = WriteSid(b.bytes, 1, {0u});
  return b;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The process identity behind a token handle.
class TokenObject final : public platform::KernelObject {
 public:
  TokenObject(uid_t u, gid_t g) : KernelObject(platform::ObjectKind::kOther), uid(u), gid(g) {}
  // Set when the token is opened and const, so later changes of the process ids do not show
  // through an open handle.
  const uid_t uid;
  const gid_t gid;
};

// Which mode classes a SID stands for.
enum : unsigned { kOwnerClass = 1, kGroupClass = 2, kOtherClass = 4 };

// Returns a set of classes, since a broad SID such as Everyone covers all three. An unknown or
// malformed SID gives 0, and its ACE then neither grants nor denies. size is the room in the ACE
// and must cover the sub-authorities before they are read.
unsigned ClassesOf(const BYTE* sid, size_t size) {
  if (size < kSidHead) return 0;
  const BYTE count = sid[1];
  if (sid[0] != SID_REVISION || size < SidBytes(count)) return 0;
  const uint64_t authority = AuthorityOf(sid);
  auto sub = [&](size_t i) { return SubAuthorityAt(sid, i); };
  if (authority == 1 && count == 1 && sub(0) == 0) return kOwnerClass | kGroupClass | kOtherClass;  // Everyone
  if (authority == 3 && count == 1 && sub(0) == 0) return kOwnerClass;  // CREATOR OWNER
  if (authority == 5 && count == 1 && sub(0) == 11) return kOwnerClass | kGroupClass | kOtherClass;
  if (authority == 5 && count == 2 && sub(0) == 32 && (sub(1) == 545 || sub(1) == 547))
    return kOwnerClass | kGroupClass | kOtherClass;  // Users, Power Users
  // User and group SIDs are matched against the process's effective ids, not against the owner of
  // a particular file.
  if (authority == 22 && count == 2 && sub(0) == 1 && sub(1) == static_cast<DWORD>(::geteuid()))
    return kOwnerClass;
  if (authority == 22 && count == 2 && sub(0) == 2 && sub(1) == static_cast<DWORD>(::getegid()))
    return kGroupClass;
  return 0;
}

// rwx bits (4, 2, 1) of an access mask.
unsigned BitsOf(DWORD mask) {
  constexpr DWORD kGenericAll = 0x10000000;
  unsigned bits = 0;
  // One right out of each set is enough for the whole bit; append (0x0004) alone already gives w.
  // A generic-all mask passes all three tests and gives 7.
  if (mask & (0x0001 | 0x80000000 | kGenericAll)) bits |= 4;
  if (mask & (0x0002 | 0x0004 | 0x40000000 | kGenericAll)) bits |= 2;
  if (mask & (0x0020 | 0x20000000 | kGenericAll)) bits |= 1;
  return bits;
}

// An access mask for rwx bits, as a DACL read from a mode shows them.
DWORD MaskOf(unsigned bits, bool owner) {
  if (bits == 7) return 0x1F01FF;
  // For an owner with rw (6) the parts add up to 0x0016019F, and BitsOf turns that back into 6.
  DWORD mask = 0x00120000;  // READ_CONTROL | SYNCHRONIZE
  if (bits & 4) mask |= 0x0089;  // read data, read EA, read attributes
  if (bits & 2) mask |= 0x0116;  // write data, append, write EA, write attributes
  if (bits & 1) mask |= 0x0020;  // execute
  if (owner) mask |= 0x00040000;  // WRITE_DAC: the owner may change the mode
  return mask;
}

// Where a descriptor's parts may lie: size bytes from its start, or
// kInMemory for one the program built itself (an absolute descriptor points
// to its ACL; each ACL is then bounded by its own AclSize).
constexpr size_t kInMemory = SIZE_MAX;
constexpr WORD kSaclPresent = 0x0010;
constexpr size_t kRelativeHead = sizeof(SECURITY_DESCRIPTOR_RELATIVE);

DWORD Le32(const BYTE* at) {
  DWORD value;
  std::memcpy(&value, at, 4);
  return value;
}
WORD Le16(const BYTE* at) {
  WORD value;
  std::memcpy(&value, at, 2);
  return value;
}

// The bytes of the SID at offset of a descriptor of size bytes; 0 when it
// does not lie whole inside (or has more sub-authorities than a SID may).
size_t SidFits(const BYTE* descriptor, size_t size, size_t offset) {
  // offset > size is tested before the subtraction, which would otherwise wrap around. With size
  // 100 and offset 96 just 4 bytes are left, fewer than the 8 of a SID head, so the result is 0.
  if (offset < kRelativeHead || offset > size || size - offset < kSidHead) return 0;
  const BYTE count = descriptor[offset + 1];
  if (count > SID_MAX_SUB_AUTHORITIES || size - offset < SidBytes(count)) return 0;
  return SidBytes(count);
}

// Whether the ACL at offset lies inside the descriptor, with each of its
// ACEs inside it and the SID of each allowed or denied ACE inside its ACE.
bool AclFits(const BYTE* descriptor, size_t size, size_t offset) {
  if (offset < kRelativeHead || offset > size || size - offset < sizeof(ACL)) return false;
  const BYTE* acl = descriptor + offset;
  const size_t acl_size = Le16(acl + 2);
  if (acl_size < sizeof(ACL) || acl_size > size - offset) return false;
  const size_t count = Le16(acl + 4);
  size_t at = sizeof(ACL);
  for (size_t i = 0; i < count; ++i) {
    if (acl_size - at < sizeof(ACE_HEADER)) return false;
    const BYTE* ace = acl + at;
    const size_t ace_size = Le16(ace + 2);
    // The lower bound makes every step move forward, and the upper one keeps at <= acl_size, so
    // the subtraction at the top of the loop cannot wrap.
    if (ace_size < sizeof(ACE_HEADER) || ace_size > acl_size - at) return false;
    if (ace[0] == ACCESS_ALLOWED_ACE_TYPE || ace[0] == ACCESS_DENIED_ACE_TYPE) {
      // The SID starts at byte 8, after the header and the mask, so ace[9] is its sub-authority
      // count. With a count of 2 the ACE must have at least 8 + 16 = 24 bytes.
      if (ace_size < 8 + kSidHead) return false;
      const BYTE sub_count = ace[9];
      if (sub_count > SID_MAX_SUB_AUTHORITIES || ace_size - 8 < SidBytes(sub_count)) return false;
    }
    at += ace_size;
  }
  return true;
}

// The DACL of a descriptor in either form: present false when it has none,
// acl null for a null DACL, acl_size the bytes of the ACL that may be read.
// False when the descriptor is none, or a part of it lies outside size.
bool FindDacl(const void* descriptor, size_t size, bool& present, const BYTE*& acl, size_t& acl_size) {
  present = false;
  acl = nullptr;
  acl_size = 0;
  if (!descriptor || size < 4) return false;
  const auto* head = static_cast<const BYTE*>(descriptor);
  if (head[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  const WORD control = Le16(head + 2);
  if (control & SE_SELF_RELATIVE) {
    if (size < kRelativeHead) return false;
    if (!(control & SE_DACL_PRESENT)) return true;
    present = true;
    const DWORD offset = Le32(head + 16);
    // Present with offset 0 is the null DACL, which ModeFromDescriptor reads as full access,
    // unlike a DACL that is absent.
    if (offset == 0) return true;
    if (size == kInMemory) {
      acl = head + offset;
      // The walk in ModeFromDescriptor starts at sizeof(ACL) and subtracts that from acl_size;
      // raising a smaller AclSize keeps the difference from wrapping.
      acl_size = std::max<size_t>(Le16(acl + 2), sizeof(ACL));  // too short to hold an ACE: none
      return true;
    }
    if (!AclFits(head, size, offset)) return false;
    acl = head + offset;
    acl_size = Le16(acl + 2);
    return true;
  }
  // Pointers belong to the program's own memory only.
  if (size != kInMemory) return false;
  SECURITY_DESCRIPTOR abs;
  std::memcpy(&abs, descriptor, sizeof abs);
  if (!(control & SE_DACL_PRESENT)) return true;
  present = true;
  acl = reinterpret_cast<const BYTE*>(abs.Dacl);
  if (!acl) return true;
  acl_size = std::max<size_t>(Le16(acl + 2), sizeof(ACL));
  return true;
}

// Replays the DACL for the three mode classes. False, with mode untouched, means there is no DACL
// to follow. Example for a directory: deny write to Everyone, then allow all to the owner. The
// first ACE marks bit 2 as decided in each class, the second adds 7 & ~2 = 5 for the owner, and
// the mode is 0500.
bool ModeFromDescriptor(const void* descriptor, size_t size, bool directory, mode_t& mode) {
  bool present;
  const BYTE* acl;
  size_t acl_size;
  if (!FindDacl(descriptor, size, present, acl, acl_size) || !present) return false;

  unsigned allowed[3] = {0, 0, 0};  // owner, group, other
  // A null DACL grants everything: a directory ends up as 01777, a file as 0664 after the cuts
  // below.
  if (!acl) {
    allowed[0] = allowed[1] = allowed[2] = 7;
  } else {
    const WORD count = Le16(acl + 4);
    unsigned decided[3] = {0, 0, 0};
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < count; ++i) {
      if (acl_size - at < sizeof(ACE_HEADER)) break;
      ACE_HEADER ace;
      std::memcpy(&ace, acl + at, sizeof ace);
      // A size below 8 has no room for the mask, and 0 would keep the walk in place. It stops
      // there, and what was decided so far counts.
      if (ace.AceSize < 8 || ace.AceSize > acl_size - at) break;
      const bool known = ace.AceType == ACCESS_ALLOWED_ACE_TYPE || ace.AceType == ACCESS_DENIED_ACE_TYPE;
      // Inherit-only ACEs concern future children and not this object, so they are passed over, as
      // are other ACE types.
      if (known && !(ace.AceFlags & INHERIT_ONLY_ACE) && ace.AceSize >= 8 + kSidHead) {
        const DWORD mask = Le32(acl + at + 4);
        const unsigned classes = ClassesOf(acl + at + 8, ace.AceSize - 8);
        const unsigned bits = BitsOf(mask);
        for (int c = 0; c < 3; ++c) {
          if (!(classes & (1u << c))) continue;
          // Windows reads ACEs in order: the first one that names a right decides it.
          const unsigned fresh = bits & ~decided[c];
          if (ace.AceType == ACCESS_ALLOWED_ACE_TYPE) allowed[c] |= fresh;
          decided[c] |= fresh;
        }
      }
      at += ace.AceSize;
    }
  }
  if (!directory) {
    // A file gets no execute bit and, on the next line, no write bit for others, whatever the DACL
    // grants.
    for (unsigned& bits : allowed) bits &= ~1u;
    allowed[2] &= ~2u;
  }
  mode = static_cast<mode_t>(allowed[0] << 6 | allowed[1] << 3 | allowed[2]);
  // The sticky bit keeps users from removing one another's entries in a directory that all may
  // write.
  if (directory && (allowed[2] & 2)) mode |= S_ISVTX;
  return true;
}

// Each room is the number of bytes that may be read. The length comes from the count byte, so it
// is tested against both rooms before the compare.
bool SameSid(const BYTE* a, size_t a_room, const BYTE* b, size_t b_room) {
  if (a_room < kSidHead || b_room < kSidHead) return false;
  const size_t la = SidBytes(a[1]), lb = SidBytes(b[1]);
  return la <= a_room && la == lb && lb <= b_room && std::memcmp(a, b, la) == 0;
}

// umask() can report the mask only by replacing it, which would affect other threads for a moment,
// so the value is read from /proc. Without the file or its Umask line, 022 is assumed.
mode_t ReadUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (!status) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    unsigned value;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace

// ---------------------------------------------------------------------------
// Not replaceable

BOOL IsValidSid(PSID sid) {
  if (!sid) return FALSE;
  const BYTE* b = SidBytesOf(sid);
  // Looks at the first two bytes alone; whether the memory really holds that many sub-authorities
  // is up to the caller.
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) { return IsValidSid(sid) ? static_cast<DWORD>(SidBytes(SidBytesOf(sid)[1])) : 0; }

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) {
  return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(static_cast<BYTE*>(sid) + 2);
}

BYTE* GetSidSubAuthorityCount(PSID sid) { return static_cast<BYTE*>(sid) + 1; }

DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
  // Points into the SID itself, so writing through it changes the SID. index is not checked and
  // must be below the count.
  return reinterpret_cast<DWORD*>(static_cast<BYTE*>(sid) + kSidHead + 4 * index);
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
  const DWORD length = GetLengthSid(a);
  return length == GetLengthSid(b) && std::memcmp(a, b, length) == 0;
}

namespace platform {

bool SecurityDescriptorFits(const void* descriptor, size_t size) {
  if (!descriptor || size < kRelativeHead || size == kInMemory) return false;
  const auto* head = static_cast<const BYTE*>(descriptor);
  const WORD control = Le16(head + 2);
  if (head[0] != SECURITY_DESCRIPTOR_REVISION || !(control & SE_SELF_RELATIVE)) return false;
  for (size_t field : {size_t{4}, size_t{8}}) {
    const DWORD offset = Le32(head + field);
    if (offset != 0 && !SidFits(head, size, offset)) return false;
  }
  const DWORD sacl = Le32(head + 12), dacl = Le32(head + 16);
  if ((control & kSaclPresent) && sacl != 0 && !AclFits(head, size, sacl)) return false;
  if ((control & SE_DACL_PRESENT) && dacl != 0 && !AclFits(head, size, dacl)) return false;
  return true;
}

bool ModeFromSecurityDescriptor(const void* descriptor, size_t size, bool directory, mode_t& mode) {
  // Refuses the special size, so a caller of this overload cannot slip into the unbounded reading
  // meant for descriptors in memory.
  return size != kInMemory && ModeFromDescriptor(descriptor, size, directory, mode);
}

bool ModeFromSecurityDescriptor(const void* descriptor, bool directory, mode_t& mode) {
  return ModeFromDescriptor(descriptor, kInMemory, directory, mode);
}

// The strict counterpart of ModeFromDescriptor: SIDs are compared with the descriptor's own owner
// and group, and a deny, an inherit-only ACE or an unrelated SID gives false. mode may be partly
// filled by then and counts only on true. A descriptor from GetFileSecurityW with all three parts
// for mode 0640 yields bits 6, 4 and 0, so 0640 again.
bool ModeFromOwnDacl(const void* descriptor, size_t size, mode_t& mode) {
  if (!SecurityDescriptorFits(descriptor, size)) return false;
  const auto* sd = static_cast<const BYTE*>(descriptor);
  const DWORD owner_at = Le32(sd + 4), group_at = Le32(sd + 8), dacl_at = Le32(sd + 16);
  if (!(Le16(sd + 2) & SE_DACL_PRESENT) || dacl_at == 0) return false;
  const BYTE* owner = owner_at ? sd + owner_at : nullptr;
  const BYTE* group = group_at ? sd + group_at : nullptr;
  const BYTE* acl = sd + dacl_at;
  const size_t count = Le16(acl + 4);
  static const BYTE kEveryone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  mode = 0;
  size_t at = sizeof(ACL);
  for (size_t i = 0; i < count; ++i) {
    // The walk stays inside the ACL: SecurityDescriptorFits checked every ACE.
    const BYTE* ace = acl + at;
    const size_t ace_size = Le16(ace + 2);
    if (ace[0] != ACCESS_ALLOWED_ACE_TYPE || (ace[1] & INHERIT_ONLY_ACE)) return false;
    const DWORD mask = Le32(ace + 4);
    unsigned bits = 0;
    if (mask & (0x0001 | GENERIC_READ | GENERIC_ALL)) bits |= 4;
    if (mask & (0x0002 | GENERIC_WRITE | GENERIC_ALL)) bits |= 2;
    if (mask & (0x0020 | GENERIC_EXECUTE | GENERIC_ALL)) bits |= 1;
    const BYTE* sid = ace + 8;
    // AclFits made sure that an allow ACE has at least 16 bytes, so neither the mask nor this
    // subtraction can leave the ACE.
    const size_t sid_room = ace_size - 8;
    if (owner && SameSid(sid, sid_room, owner, size - owner_at))
      mode |= bits << 6;
    else if (group && SameSid(sid, sid_room, group, size - group_at))
      mode |= bits << 3;
    else if (SameSid(sid, sid_room, kEveryone, sizeof kEveryone))
      mode |= bits;
    else
      return false;
    at += ace_size;
  }
  return true;
}

mode_t DefaultCreationMode(bool directory) {
  const mode_t base = directory ? 0777 : 0666;
  // Others never get write, even with an umask of 0: files then get 0664 and directories 0775.
  return base & ~ReadUmask() & ~static_cast<mode_t>(S_IWOTH);
}

namespace security_impl {

HLOCAL LocalAlloc(DWORD flags, SIZE_T bytes) {
  // A request for 0 bytes asks for 1, since malloc(0) may return null and would look like a
  // failure.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count > 8) return Fail(ERROR_INVALID_PARAMETER);
  *sid = nullptr;
  auto* out = static_cast<BYTE*>(std::calloc(1, SidBytes(count)));
  if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  out[0] = SID_REVISION;
  out[1] = count;
  std::memcpy(out + 2, authority->Value, 6);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::memcpy(out + kSidHead, subs, 4u * count);
  *sid = out;
  return TRUE;
}

PSID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  if (process != kCurrentProcessPseudoHandle) return Fail(ERROR_INVALID_HANDLE);
  std::shared_ptr<TokenObject> object;
  try {
    object = std::make_shared<TokenObject>(::geteuid(), ::getegid());
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  HANDLE handle = RegisterObject(std::move(object));
  if (!handle) return FALSE;
  *token = handle;
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, int information_class, LPVOID buffer, DWORD length, DWORD* return_length) {
  ObjectRef object = LookupObject(token);
  // Registry keys and tokens share one object kind, so the cast decides. object has to stay in
  // scope as long as identity is used.
  auto* identity = dynamic_cast<TokenObject*>(object.get());
  if (!identity) return Fail(ERROR_INVALID_HANDLE);
  if (!return_length) return Fail(ERROR_INVALID_PARAMETER);

  SidBuffer sid;
  size_t head;
  if (information_class == TokenUser) {
    sid = UserSid(identity->uid);
    head = sizeof(TOKEN_USER);
  } else if (information_class == TokenOwner) {
    sid = UserSid(identity->uid);
    head = sizeof(TOKEN_OWNER);
  } else if (information_class == TokenPrimaryGroup) {
    sid = GroupSid(identity->gid);
    head = sizeof(TOKEN_PRIMARY_GROUP);
  } else {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  const DWORD needed = static_cast<DWORD>(head + sid.size);
  *return_length = needed;
  // The needed size is already out, so a first call with a null buffer can ask for it.
  if (!buffer || length < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = static_cast<BYTE*>(buffer);
  std::memset(out, 0, head);
  std::memcpy(out + head, sid.bytes, sid.size);
  // Points into the caller's own buffer, so a copy of the buffer elsewhere still refers to this
  // one.
  PSID where = out + head;
  // The SID pointer is the first field of all three records.
  std::memcpy(out, &where, sizeof where);
  return TRUE;
}

// Works in two passes: the first checks each entry and adds up the size, so the second can write
// without a failure halfway. The result holds just the given entries in their order, which matters
// because ModeFromDescriptor lets the first ACE win.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL, PACL* new_acl) {
  if (!new_acl || (count && !entries)) return ERROR_INVALID_PARAMETER;
  *new_acl = nullptr;
  size_t size = sizeof(ACL);
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID || !IsValidSid(e.Trustee.ptstrName)) return ERROR_INVALID_PARAMETER;
    if (e.grfAccessMode != GRANT_ACCESS && e.grfAccessMode != SET_ACCESS && e.grfAccessMode != DENY_ACCESS)
      return ERROR_INVALID_PARAMETER;
    if (e.grfInheritance & ~0xFu) return ERROR_INVALID_PARAMETER;
    size += 8 + GetLengthSid(e.Trustee.ptstrName);
  }
  // AclSize is a WORD. Since each ACE takes at least 16 bytes, this limit also keeps count within
  // the WORD of AceCount.
  if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;
  auto* out = static_cast<BYTE*>(std::calloc(1, size));
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  ACL head{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(count), 0};
  std::memcpy(out, &head, sizeof head);
  size_t at = sizeof(ACL);
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    const DWORD sid_length = GetLengthSid(e.Trustee.ptstrName);
    ACE_HEADER ace{e.grfAccessMode == DENY_ACCESS ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE,
                   static_cast<BYTE>(e.grfInheritance), static_cast<WORD>(8 + sid_length)};
    std::memcpy(out + at, &ace, sizeof ace);
    std::memcpy(out + at + 4, &e.grfAccessPermissions, 4);
    std::memcpy(out + at + 8, e.Trustee.ptstrName, sid_length);
    at += 8 + sid_length;
  }
  *new_acl = reinterpret_cast<PACL>(out);
  return ERROR_SUCCESS;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(1305 /* ERROR_UNKNOWN_REVISION */);
  SECURITY_DESCRIPTOR sd{};
  sd.Revision = SECURITY_DESCRIPTOR_REVISION;
  std::memcpy(descriptor, &sd, sizeof sd);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl, BOOL defaulted) {
  if (!descriptor) return Fail(ERROR_INVALID_PARAMETER);
  SECURITY_DESCRIPTOR sd;
  std::memcpy(&sd, descriptor, sizeof sd);
  if (sd.Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(1305);
  // The self-relative form stores offsets, so a pointer cannot be put into it.
  if (sd.Control & SE_SELF_RELATIVE) return Fail(1340 /* ERROR_BAD_DESCRIPTOR_FORMAT */);
  sd.Control = static_cast<WORD>(sd.Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    sd.Control |= SE_DACL_PRESENT;
    if (defaulted) sd.Control |= SE_DACL_DEFAULTED;
    // Only the pointer is stored, so the ACL must outlive the descriptor's use. Present with a
    // null acl is a null DACL and means full access, while present FALSE means there is no DACL.
    sd.Dacl = acl;
  } else {
    sd.Dacl = nullptr;
  }
  std::memcpy(descriptor, &sd, sizeof sd);
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted) {
  if (!descriptor || !owner || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
  auto* head = static_cast<BYTE*>(descriptor);
  if (head[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(1305);
  WORD control;
  std::memcpy(&control, head + 2, 2);
  *defaulted = (control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  // *owner is no copy: it points into the descriptor or is the pointer stored there. It is null
  // when no owner is set, and the call still returns TRUE.
  if (control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE rel;
    std::memcpy(&rel, descriptor, sizeof rel);
    *owner = rel.Owner ? head + rel.Owner : nullptr;
  } else {
    SECURITY_DESCRIPTOR abs;
    std::memcpy(&abs, descriptor, sizeof abs);
    *owner = abs.Owner;
  }
  return TRUE;
}

BOOL GetFileSecurityW(LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      DWORD* needed) {
  if (!needed) return Fail(ERROR_INVALID_PARAMETER);
  std::string linux_path;
  if (DWORD error = WindowsPathToLinux(path, linux_path)) return Fail(error);
  struct stat st {};
  if (::lstat(linux_path.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
  }

  const SidBuffer owner = UserSid(st.st_uid);
  const SidBuffer group = GroupSid(st.st_gid);
  const SidBuffer everyone = EveryoneSid();
  const bool with_owner = information & OWNER_SECURITY_INFORMATION;
  const bool with_group = information & GROUP_SECURITY_INFORMATION;
  const bool with_dacl = information & DACL_SECURITY_INFORMATION;
  const size_t acl_size =
      sizeof(ACL) + (8 + owner.size) + (8 + group.size) + (8 + everyone.size);
  // Lays out header, owner, group and DACL in that order, counting only the parts asked for. With
  // all three that is 20 + 16 + 16 + (8 + 24 + 24 + 20) = 128 bytes, with the owner at 20, the
  // group at 36 and the DACL at 52.
  size_t total = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  const size_t owner_at = total;
  if (with_owner) total += owner.size;
  const size_t group_at = total;
  if (with_group) total += group.size;
  const size_t dacl_at = total;
  if (with_dacl) total += acl_size;
  *needed = static_cast<DWORD>(total);
  if (!descriptor || length < total) return Fail(ERROR_INSUFFICIENT_BUFFER);

  auto* out = static_cast<BYTE*>(descriptor);
  std::memset(out, 0, total);
  SECURITY_DESCRIPTOR_RELATIVE rel{};
  rel.Revision = SECURITY_DESCRIPTOR_REVISION;
  rel.Control = SE_SELF_RELATIVE;
  if (with_owner) {
    rel.Owner = static_cast<DWORD>(owner_at);
    std::memcpy(out + owner_at, owner.bytes, owner.size);
  }
  if (with_group) {
    rel.Group = static_cast<DWORD>(group_at);
    std::memcpy(out + group_at, group.bytes, group.size);
  }
  if (with_dacl) {
    rel.Control |= SE_DACL_PRESENT;
    rel.Dacl = static_cast<DWORD>(dacl_at);
    BYTE* acl = out + dacl_at;
    ACL head{ACL_REVISION, 0, static_cast<WORD>(acl_size), 3, 0};
    std::memcpy(acl, &head, sizeof head);
    size_t at = sizeof(ACL);
    auto put = [&](const SidBuffer& sid, unsigned bits, bool is_owner) {
      ACE_HEADER ace{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(8 + sid.size)};
      const DWORD mask = MaskOf(bits, is_owner);
      std::memcpy(acl + at, &ace, sizeof ace);
      std::memcpy(acl + at + 4, &mask, 4);
      std::memcpy(acl + at + 8, sid.bytes, sid.size);
      at += 8 + sid.size;
    };
    // Mode 0640 gives bits 6, 4 and 0. A class without rights still gets its ACE, with little more
    // than READ_CONTROL and SYNCHRONIZE in the mask.
    put(owner, (st.st_mode >> 6) & 7, true);
    put(group, (st.st_mode >> 3) & 7, false);
    put(everyone, st.st_mode & 7, false);
  }
  std::memcpy(out, &rel, sizeof rel);
  return TRUE;
}

BOOL SetFileSecurityW(LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor) {
  if (!descriptor) return Fail(ERROR_INVALID_PARAMETER);
  std::string linux_path;
  if (DWORD error = WindowsPathToLinux(path, linux_path)) return Fail(error);
  if (!(information & DACL_SECURITY_INFORMATION)) return TRUE;
  struct stat st {};
  // The type is needed because files lose execute and directories keep it. stat and chmod both
  // follow a symbolic link, so they concern the same target.
  if (::stat(linux_path.c_str(), &st) != 0) return Fail(WinErrorFromErrno(errno));
  mode_t mode;
  // Without a DACL that yields a mode, the file stays as it is and the call succeeds.
  if (!ModeFromSecurityDescriptor(descriptor, S_ISDIR(st.st_mode), mode)) return TRUE;
  if (::chmod(linux_path.c_str(), mode) != 0) return Fail(WinErrorFromErrno(errno));
  return TRUE;
}

}  // namespace security_impl
}  // namespace platform
