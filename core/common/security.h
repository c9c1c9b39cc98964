// Small security and registry services: the caller's token, SID texts,
// security attributes built from (SID text, access mask, inheritance)
// entries, the ready-made presets the file layer's create operations take,
// and numeric settings under a product's machine-wide software key.
//
// These report through their result and the Windows last error (or the
// holder's error field); they make no Common::Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/registry.h"
#include "platform/win/security.h"
#include "platform/win/types.h"

namespace Common {

// The current thread's impersonation token, else the process token;
// INVALID_HANDLE_VALUE when neither opens.
HANDLE OpenCurrentToken(DWORD access, BOOL open_as_self);

// A new byte array (delete[]) holding the token information, or null with
// the last error of the failing call. A null token means the current one.
uint8_t* GetTokenInformationBuffer(int information_class, HANDLE token);

// The longest SID text: "S-1-" + "0x" and 12 digits + 15 × ("-" and 10 digits).
inline constexpr size_t kMaxSidTextLength = 4 + 14 + 15 * 11;

// Writes the SID's text form ("S-1-5-32-544"; an authority above 32 bits in
// hexadecimal) with its terminator into buffer of capacity characters.
// False with ERROR_INVALID_PARAMETER for a null buffer, a null or invalid SID,
// and ERROR_INSUFFICIENT_BUFFER when the text does not fit: nothing is
// written past the buffer.
bool SidToString(char16_t* buffer, size_t capacity, PSID sid);
std::u16string SidToText(PSID sid);  // empty when the SID is invalid

// A SID from its text (numbers decimal, 0x hexadecimal or 0-octal), to be
// freed with FreeSid; null with ERROR_INVALID_PARAMETER.
PSID StringToSid(const char16_t* text);

// One entry of a security descriptor build; a null sid ends a list.
// "!CurUser" (any case) names the user of the current token.
struct SecurityEntry {
  const char16_t* sid;
  uint32_t mask;
  uint32_t inheritance;
};

inline constexpr uint32_t kAccessFull = 0x1F01FF;
inline constexpr uint32_t kAccessReadExecute = 0x1200A9;
inline constexpr uint32_t kAccessWrite = 0x100116;
inline constexpr uint32_t kAccessModify = 0x1301BF;
inline constexpr uint32_t kInheritNone = 0;
inline constexpr uint32_t kInheritObjectsAndContainers = 3;
inline constexpr uint32_t kInheritContainersOnly = 2;
inline constexpr uint32_t kInheritOnly = 11;

// The security attributes of a create: the Windows record first, then the
// build's error and the DACL it owns.
struct SecurityAttributesHolder {
  SECURITY_ATTRIBUTES attributes;  // length 24, descriptor (null when none), inherit false
  uint32_t error;                  // 0, or the Windows error that stopped the build
  PACL acl;
  bool acl_owned;
};

// Builds a descriptor whose DACL holds the entries (ended by a null sid;
// entries null is the empty list). An empty list gives no descriptor and
// error 0; a failing step leaves its Windows error (never 0) and no
// descriptor.
void BuildSecurityDescriptor(SecurityAttributesHolder& holder, const SecurityEntry* entries);
void FreeSecurityDescriptor(SecurityAttributesHolder& holder);

// The optional security source of the file layer's create operations.
struct SecurityPreset {
  explicit SecurityPreset(uint64_t preset_id) : id(preset_id) {}
  virtual ~SecurityPreset() = default;
  SecurityPreset(const SecurityPreset&) = delete;
  SecurityPreset& operator=(const SecurityPreset&) = delete;

  // New attributes to create with, or null when memory runs out.
  virtual SECURITY_ATTRIBUTES* GetSecurityAttributes() const = 0;
  // 0, or the Windows error that stopped building them.
  virtual uint32_t GetError(const SECURITY_ATTRIBUTES* attributes) const = 0;
  // Frees attributes made by GetSecurityAttributes; null is allowed.
  virtual void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) const = 0;

  const uint64_t id;
};

// The ready-made presets, entries 1 to 8 (null for any other number). Entry 1
// makes a shared machine folder (the debug-log folder), entry 2 a file for
// the current user and the machine's administrators.
const SecurityPreset* GetSecurityPreset(int entry);

// Numeric settings under HKEY_LOCAL_MACHINE\SOFTWARE\<vendor>\<product>.
class RegistrySettings {
 public:
  // view_kind: 1 and 2 the 64-bit view, 3 the 32-bit view, others none.
  RegistrySettings(const char16_t* product, const char16_t* vendor, int view_kind);

  bool QueryValueInfo(const char16_t* subkey, const char16_t* value_name, DWORD* size, DWORD* type,
                      bool* missing) const;
  bool ReadValue(const char16_t* subkey, const char16_t* value_name, void* buffer, DWORD* size,
                 DWORD* type) const;
  // The value when it is exactly 4 bytes long (of any registry type), else
  // the default.
  uint32_t GetDword(const char16_t* subkey, const char16_t* value_name, uint32_t default_value) const;

  const std::u16string& KeyPath() const { return path_; }

 private:
  bool OpenKey(const char16_t* subkey, HKEY& key) const;

  std::u16string path_;
  HKEY root_;
  REGSAM view_;
};

}  // namespace Common
