// Tokens, SID texts, security descriptor builds, the preset table and the
// registry settings reader.
#include "core/common/security.h"

#include <cstring>
#include <new>

#include "core/common/layer_nt.h"
#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"

namespace Common {
namespace {

constexpr DWORD kErrorInvalidSid = 1337;
constexpr DWORD kErrorInvalidSecurityDescriptor = 1338;

// A step that failed without saying why still fails.
DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = ::GetLastError();
  return error ? error : fallback;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

// 99 is above every base in use, so any other character, the terminator included, ends a number.
int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 99;
}

// One number the way "%I64i" reads it: blanks, a sign, then decimal, "0x"
// hexadecimal or 0-octal. Values wrap modulo 2^64.
bool ScanNumber(const char16_t*& p, uint64_t& value) {
  // Works on a copy: when no number is found, p and value stay as they were.
  const char16_t* q = p;
  while (IsSpace(*q)) ++q;
  bool negative = false;
  if (*q == u'+' || *q == u'-') negative = *q++ == u'-';
  unsigned base = 10;
  // "0x" is a prefix only with a hexadecimal digit after it: "0x20" gives 32, while "0xg" takes
  // the octal branch and reads just the 0.
  if (q[0] == u'0' && (q[1] == u'x' || q[1] == u'X') && DigitValue(q[2]) < 16) {
    base = 16;
    q += 2;
  } else if (q[0] == u'0') {
    // The leading 0 is left in place as a digit, so a plain "0" still yields a number; "010" gives
    // 8.
    base = 8;
  }
  if (DigitValue(*q) >= static_cast<int>(base)) return false;
  uint64_t v = 0;
  while (DigitValue(*q) < static_cast<int>(base)) v = v * base + static_cast<uint64_t>(DigitValue(*q++));
  value = negative ? 0 - v : v;
  p = q;
  return true;
}

bool EqualsNoCase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
    if (x != y) return false;
    if (!x) return true;
  }
}

void AppendDecimal(std::u16string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits. They come out last first and are copied back in
  // reverse; the do loop writes one digit even for zero.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) out.push_back(static_cast<char16_t>(digits[--n]));
}

// The text of a valid SID.
std::u16string FormatSid(PSID sid) {
  std::u16string text = u"S-1-";
  const BYTE* authority = ::GetSidIdentifierAuthority(sid)->Value;
  // The authority is six bytes, highest first. With the top two zero it fits 32 bits and is
  // written in decimal, 0 0 0 0 0 5 as "5"; otherwise all 12 hexadecimal digits are written,
  // leading zeros included.
  if (authority[0] || authority[1]) {
    static const char kHex[] = "0123456789abcdef";
    text += u"0x";
    for (int i = 0; i < 6; ++i) {
      text.push_back(static_cast<char16_t>(kHex[authority[i] >> 4]));
      text.push_back(static_cast<char16_t>(kHex[authority[i] & 15]));
    }
  } else {
    const uint32_t value = static_cast<uint32_t>(authority[2]) << 24 | static_cast<uint32_t>(authority[3]) << 16 |
                           static_cast<uint32_t>(authority[4]) << 8 | authority[5];
    AppendDecimal(text, value);
  }
  const BYTE count = *::GetSidSubAuthorityCount(sid);
  for (DWORD i = 0; i < count; ++i) {
    text.push_back(u'-');
    AppendDecimal(text, *::GetSidSubAuthority(sid, i));
  }
  return text;
}

// Windows 9x has no security descriptors: the high bit of the version.
bool IsWindows9x() { return (::GetVersion() & 0x80000000u) != 0; }

// XP (5.1) or later knows registry views; asked once per process.
bool HasRegistryViews() {
  static const bool has = [] {
    const DWORD version = ::GetVersion();
    const DWORD major = version & 0xFF;
    const DWORD minor = (version >> 8) & 0xFF;
    return major > 5 || (major == 5 && minor >= 1);
  }();
  return has;
}

// Works because attributes is the holder's first member, so both share one address. The pointer
// must come from a holder, not from a SECURITY_ATTRIBUTES made elsewhere.
SecurityAttributesHolder* HolderOf(const SECURITY_ATTRIBUTES* attributes) {
  return reinterpret_cast<SecurityAttributesHolder*>(const_cast<SECURITY_ATTRIBUTES*>(attributes));
}

// Builds fresh attributes from a fixed entry list on each call and hides the holder behind its
// first member. The list is kept by pointer, so it must outlive the preset.
class ListedPreset final : public SecurityPreset {
 public:
  ListedPreset(uint64_t preset_id, const SecurityEntry* entries) : SecurityPreset(preset_id), entries_(entries) {}

  SECURITY_ATTRIBUTES* GetSecurityAttributes() const override {
    auto* holder = new (std::nothrow) SecurityAttributesHolder;
    if (!holder) return nullptr;
    // A failed build still returns attributes, without a descriptor. Callers have to ask GetError,
    // since a null descriptor alone would also mean default security.
    BuildSecurityDescriptor(*holder, entries_);
    return &holder->attributes;
  }
  uint32_t GetError(const SECURITY_ATTRIBUTES* attributes) const override {
    return attributes ? HolderOf(attributes)->error : ERROR_NOT_ENOUGH_MEMORY;
  }
  void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) const override {
    if (!attributes) return;
    SecurityAttributesHolder* holder = HolderOf(attributes);
    FreeSecurityDescriptor(*holder);
    delete holder;
  }

 private:
  const SecurityEntry* entries_;
};

// Not a SID text: BuildSecurityDescriptor matches it by name and takes the SID from the token. The
// others are parsed by StringToSid, whose hexadecimal form makes S-1-5-0x20-0x220 the same SID as
// S-1-5-32-544.
constexpr const char16_t* kCurrentUser = u"!CurUser";
constexpr const char16_t* kCreatorOwner = u"S-1-3-0";
constexpr const char16_t* kLocalSystem = u"S-1-5-18";
constexpr const char16_t* kAdministrators = u"S-1-5-0x20-0x220";
constexpr const char16_t* kUsers = u"S-1-5-0x20-0x221";
constexpr const char16_t* kPowerUsers = u"S-1-5-0x20-0x223";
constexpr const char16_t* kBackupOperators = u"S-1-5-0x20-0x227";
constexpr const char16_t* kEveryone = u"S-1-1-0";

// The current user's entry covers the folder itself, while the inherit-only entry for the creator
// owner is meant for what is made below it. The null sid at the end is what stops the count in
// BuildSecurityDescriptor.
constexpr SecurityEntry kSharedFolder[] = {
    {kCurrentUser, kAccessFull, kInheritNone},
    {kCreatorOwner, kAccessFull, kInheritOnly},
    {kLocalSystem, kAccessFull, kInheritObjectsAndContainers},
    {kAdministrators, kAccessFull, kInheritObjectsAndContainers},
    {kUsers, kAccessReadExecute, kInheritObjectsAndContainers},
    {kUsers, kAccessWrite, kInheritContainersOnly},
    {kPowerUsers, kAccessModify, kInheritObjectsAndContainers},
    {kBackupOperators, kAccessFull, kInheritObjectsAndContainers},
    {nullptr, 0, 0},
};
constexpr SecurityEntry kUserAndAdministrators[] = {
    {kCurrentUser, kAccessFull, kInheritNone},
    {kLocalSystem, kAccessFull, kInheritNone},
    {kAdministrators, kAccessFull, kInheritNone},
    {kBackupOperators, kAccessFull, kInheritNone},
    {nullptr, 0, 0},
};
constexpr SecurityEntry kCreatorOwnerOnly[] = {{kCreatorOwner, kAccessFull, kInheritNone}, {nullptr, 0, 0}};
constexpr SecurityEntry kUsersFull[] = {{kUsers, kAccessFull, kInheritNone}, {nullptr, 0, 0}};
constexpr SecurityEntry kUsersFullInherited[] = {{kUsers, kAccessFull, kInheritObjectsAndContainers},
                                                 {nullptr, 0, 0}};
constexpr SecurityEntry kEveryoneFull[] = {{kEveryone, kAccessFull, kInheritNone}, {nullptr, 0, 0}};
constexpr SecurityEntry kEveryoneFullInherited[] = {{kEveryone, kAccessFull, kInheritObjectsAndContainers},
                                                    {nullptr, 0, 0}};

}  // namespace

// Only a thread without a token falls back to the process. Any other failure is returned, so an
// impersonating thread does not silently act as the process. The caller closes the handle.
HANDLE OpenCurrentToken(DWORD access, BOOL open_as_self) {
  HANDLE token = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), access, open_as_self, &token)) return token;
  if (::GetLastError() == ERROR_NO_TOKEN && ::OpenProcessToken(platform::kCurrentProcessPseudoHandle, access, &token))
    return token;
  return INVALID_HANDLE_VALUE;
}

uint8_t* GetTokenInformationBuffer(int information_class, HANDLE token) {
  const bool opened_here = token == nullptr;
  if (opened_here) {
    // TRUE has the thread token opened with the process's rights, as the impersonated user may
    // lack access to it.
    token = OpenCurrentToken(TOKEN_QUERY, TRUE);
    if (token == INVALID_HANDLE_VALUE) return nullptr;
  }
  uint8_t* buffer = nullptr;
  DWORD size = 0;
  // The first call, without a buffer, is expected to fail and only reports the size needed. Any
  // other error is left for the caller, with a null result.
  if (!::GetTokenInformation(token, information_class, nullptr, 0, &size) &&
      ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    ::SetLastError(ERROR_SUCCESS);
    buffer = new (std::nothrow) uint8_t[size ? size : 1];
    if (!buffer) {
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else if (!::GetTokenInformation(token, information_class, buffer, size, &size)) {
      delete[] buffer;
      buffer = nullptr;
    }
  }
  if (opened_here) {
    // CloseHandle may change the last error, which belongs to the failing call above.
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    ::SetLastError(error);
  }
  return buffer;
}

bool SidToString(char16_t* buffer, size_t capacity, PSID sid) {
  if (!buffer || !sid || !::IsValidSid(sid)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::u16string text;
  // FormatSid allocates; here that failure becomes a last error, while SidToText lets the
  // exception out.
  try {
    text = FormatSid(sid);
  } catch (const std::bad_alloc&) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (text.size() + 1 > capacity) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return true;
}

std::u16string SidToText(PSID sid) {
  if (!sid || !::IsValidSid(sid)) return {};
  return FormatSid(sid);
}

// Reads the revision, the authority and up to eight subauthorities, as many as
// AllocateAndInitializeSid takes. The last error is set in advance, so the early returns need not
// set it.
PSID StringToSid(const char16_t* text) {
  ::SetLastError(ERROR_INVALID_PARAMETER);
  if (!text || text[0] != u'S' || text[1] != u'-') return nullptr;
  const char16_t* p = text + 2;
  uint64_t numbers[10];
  int count = 0;
  while (count < 10) {
    if (count > 0) {
      if (*p != u'-') break;
      ++p;
    }
    if (!ScanNumber(p, numbers[count])) break;
    ++count;
  }
  if (count < 2 || numbers[0] != 1) return nullptr;
  SID_IDENTIFIER_AUTHORITY authority;
  uint64_t value = numbers[1];
  // Filled from the last byte up, since the highest byte comes first: 5 becomes 0 0 0 0 0 5. Bits
  // above the 48th are dropped.
  for (int i = 5; i >= 0; --i) {
    authority.Value[i] = static_cast<BYTE>(value);
    value >>= 8;
  }
  DWORD subs[8] = {};
  const int sub_count = count - 2;
  for (int i = 0; i < sub_count; ++i) subs[i] = static_cast<DWORD>(numbers[2 + i]);
  PSID sid = nullptr;
  if (!::AllocateAndInitializeSid(&authority, static_cast<BYTE>(sub_count), subs[0], subs[1], subs[2], subs[3],
                                  subs[4], subs[5], subs[6], subs[7], &sid))
    return nullptr;
  return sid;
}

// Turns each entry into a SID, merges them all into one ACL and hangs that on a new descriptor.
// The access records only point to the SIDs, so the SIDs and token buffers are kept until the ACL
// is made. Whatever the holder held is overwritten, not freed; a reused one has to go through
// FreeSecurityDescriptor first.
void BuildSecurityDescriptor(SecurityAttributesHolder& holder, const SecurityEntry* entries) {
  holder.attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  holder.attributes.lpSecurityDescriptor = nullptr;
  holder.attributes.bInheritHandle = FALSE;
  holder.error = 0;
  holder.acl = nullptr;
  holder.acl_owned = false;

  size_t count = 0;
  while (entries && entries[count].sid) ++count;
  if (IsWindows9x() || count == 0) return;

  auto* access = new (std::nothrow) EXPLICIT_ACCESS_W[count];
  auto* sids = new (std::nothrow) PSID[count];
  auto* token_buffers = new (std::nothrow) uint8_t*[count];
  if (!access || !sids || !token_buffers) {
    holder.error = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    std::memset(access, 0, sizeof(EXPLICIT_ACCESS_W) * count);
    for (size_t i = 0; i < count; ++i) {
      sids[i] = nullptr;
      token_buffers[i] = nullptr;
    }
    for (size_t i = 0; i < count && holder.error == 0; ++i) {
      const SecurityEntry& entry = entries[i];
      PSID sid = nullptr;
      if (EqualsNoCase(entry.sid, kCurrentUser)) {
        token_buffers[i] = GetTokenInformationBuffer(TokenUser, nullptr);
        // This SID lies inside the token buffer, so it is not put in sids, whose members go to
        // FreeSid.
        if (token_buffers[i]) sid = reinterpret_cast<TOKEN_USER*>(token_buffers[i])->User.Sid;
      } else {
        sid = sids[i] = StringToSid(entry.sid);
      }
      if (!sid) {
        holder.error = LastErrorOr(kErrorInvalidSid);
        break;
      }
      access[i].grfAccessPermissions = entry.mask;
      access[i].grfAccessMode = SET_ACCESS;
      access[i].grfInheritance = entry.inheritance;
      access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      access[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
      access[i].Trustee.ptstrName = static_cast<LPWSTR>(sid);
    }
    if (holder.error == 0) {
      PACL acl = nullptr;
      // The error is the return value here, not the last error. With no old ACL passed, the new
      // one holds nothing but these entries.
      holder.error = ::SetEntriesInAclW(static_cast<ULONG>(count), access, nullptr, &acl);
      if (holder.error == 0) {
        holder.acl = acl;
        // Recorded before the next step, so a failure below lets the common cleanup free the ACL.
        holder.acl_owned = true;
        void* descriptor = ::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
        if (!descriptor) {
          holder.error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
          // The descriptor refers to the ACL without copying it, so both must live until
          // FreeSecurityDescriptor.
          holder.attributes.lpSecurityDescriptor = descriptor;
          if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
              !::SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE))
            holder.error = LastErrorOr(kErrorInvalidSecurityDescriptor);
        }
      }
    }
  }
  if (sids)
    for (size_t i = 0; i < count; ++i)
      if (sids[i]) ::FreeSid(sids[i]);
  if (token_buffers)
    for (size_t i = 0; i < count; ++i) delete[] token_buffers[i];
  delete[] access;
  delete[] sids;
  delete[] token_buffers;
  if (holder.error != 0) {
    if (holder.acl_owned) ::LocalFree(holder.acl);
    holder.acl = nullptr;
    holder.acl_owned = false;
    if (holder.attributes.lpSecurityDescriptor) ::LocalFree(holder.attributes.lpSecurityDescriptor);
    holder.attributes.lpSecurityDescriptor = nullptr;
  }
}

// Clears what it frees, so a second call does nothing. The error field is left as it was.
void FreeSecurityDescriptor(SecurityAttributesHolder& holder) {
  if (holder.acl_owned) {
    ::LocalFree(holder.acl);
    holder.acl = nullptr;
    holder.acl_owned = false;
  }
  if (holder.attributes.lpSecurityDescriptor) {
    ::LocalFree(holder.attributes.lpSecurityDescriptor);
    holder.attributes.lpSecurityDescriptor = nullptr;
  }
}

const SecurityPreset* GetSecurityPreset(int entry) {
  // Made on the first call and shared by all callers, who must not delete them. The id does not
  // always tell presets apart: entries 5 to 8 have 0, and entries 3 and 4 differ in id but share
  // one list.
  static const ListedPreset kPresets[] = {
      ListedPreset(1, kSharedFolder),      ListedPreset(2, kUserAndAdministrators),
      ListedPreset(3, kCreatorOwnerOnly),  ListedPreset(4, kCreatorOwnerOnly),
      ListedPreset(0, kUsersFull),         ListedPreset(0, kUsersFullInherited),
      ListedPreset(0, kEveryoneFull),      ListedPreset(0, kEveryoneFullInherited),
  };
  if (entry < 1 || entry > 8) return nullptr;
  return &kPresets[entry - 1];
}

RegistrySettings::RegistrySettings(const char16_t* product, const char16_t* vendor, int view_kind)
    : root_(HKEY_LOCAL_MACHINE), view_(0) {
  path_ = u"SOFTWARE\\";
  if (vendor) path_ += vendor;
  path_ += u"\\";
  if (product) path_ += product;
  if (HasRegistryViews()) {
    if (view_kind == 1 || view_kind == 2) view_ = KEY_WOW64_64KEY;
    if (view_kind == 3) view_ = KEY_WOW64_32KEY;
  }
}

// A null or empty subkey opens the product's own key; otherwise the subkey is appended to path_
// after a backslash. On success the caller closes the key.
bool RegistrySettings::OpenKey(const char16_t* subkey, HKEY& key) const {
  std::u16string name;
  if (!subkey || !*subkey)
    name = path_;
  else if (path_.empty())
    name = subkey;
  else
    name = path_ + u"\\" + subkey;
  key = nullptr;
  return Windows::g_layer_nt->RegOpenKeyExW(root_, name.c_str(), 0, KEY_READ | view_, &key) == ERROR_SUCCESS;
}

bool RegistrySettings::QueryValueInfo(const char16_t* subkey, const char16_t* value_name, DWORD* size, DWORD* type,
                                      bool* missing) const {
  HKEY key;
  if (!OpenKey(subkey, key)) return false;
  const LSTATUS result = Windows::g_layer_nt->RegQueryValueExW(key, value_name, nullptr, type, nullptr, size);
  ::RegCloseKey(key);
  // Set only once the key has opened; when OpenKey fails it is not written, so the caller gives it
  // a value beforehand.
  if (missing) *missing = result == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  return result == ERROR_SUCCESS;
}

// size goes in as the buffer's capacity and comes back as the value's length; a value that does
// not fit gives false.
bool RegistrySettings::ReadValue(const char16_t* subkey, const char16_t* value_name, void* buffer, DWORD* size,
                                 DWORD* type) const {
  HKEY key;
  if (!OpenKey(subkey, key)) return false;
  const LSTATUS result =
      Windows::g_layer_nt->RegQueryValueExW(key, value_name, nullptr, type, static_cast<BYTE*>(buffer), size);
  ::RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

uint32_t RegistrySettings::GetDword(const char16_t* subkey, const char16_t* value_name,
                                    uint32_t default_value) const {
  DWORD size = 0;
  DWORD type = 0;
  bool missing = false;
  // The size is checked before reading, so longer values such as strings give the default.
  if (!QueryValueInfo(subkey, value_name, &size, &type, &missing) || size != 4) return default_value;
  uint32_t value = default_value;
  // The value may change between the two calls. The capacity of 4 makes a value that has grown
  // fail and give the default.
  DWORD read_size = 4;
  if (!ReadValue(subkey, value_name, &value, &read_size, &type)) return default_value;
  return value;
}

}  // namespace Common
