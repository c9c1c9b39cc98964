// Self-relative security descriptors for the tests and fuzz seeds: one of
// the form GetFileSecurityW writes, and malformed ones whose parts lie
// outside the record.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace descriptor_cases {

inline void Put(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline std::string Sid(uint8_t authority, std::vector<uint32_t> subs) {
  std::string sid(8 + 4 * subs.size(), '\0');
  sid[0] = 1;
  sid[1] = static_cast<char>(subs.size());
  sid[7] = static_cast<char>(authority);
  for (size_t i = 0; i < subs.size(); ++i) Put(sid, 8 + 4 * i, subs[i], 4);
  return sid;
}

inline std::string Ace(uint8_t type, uint32_t mask, const std::string& sid) {
  std::string ace(8, '\0');
  ace[0] = static_cast<char>(type);
  Put(ace, 2, 8 + sid.size(), 2);
  Put(ace, 4, mask, 4);
  return ace + sid;
}

// Field offsets of the header.
inline constexpr size_t kControl = 2, kOwner = 4, kGroup = 8, kSacl = 12, kDacl = 16;
inline constexpr uint16_t kSelfRelative = 0x8000, kDaclPresent = 0x0004, kSaclPresent = 0x0010;

// Header, owner, group, then a DACL granting the owner rwx, the group r-x
// and Everyone r-- (mode 0754), as GetFileSecurityW lays them out.
struct Layout {
  std::string bytes;
  size_t owner_at, group_at, dacl_at;
};

inline Layout OwnForm() {
  const std::string owner = Sid(22, {1, static_cast<uint32_t>(::geteuid())});
  const std::string group = Sid(22, {2, static_cast<uint32_t>(::getegid())});
  const std::string everyone = Sid(1, {0});
  const std::string aces = Ace(0, 0x1F01FF, owner) + Ace(0, 0x1200A9, group) + Ace(0, 0x120089, everyone);
  std::string acl(8, '\0');
  acl[0] = 2;
  Put(acl, 2, 8 + aces.size(), 2);
  Put(acl, 4, 3, 2);
  Layout l;
  l.owner_at = 20;
  l.group_at = l.owner_at + owner.size();
  l.dacl_at = l.group_at + group.size();
  l.bytes.assign(20, '\0');
  l.bytes[0] = 1;
  Put(l.bytes, kControl, kSelfRelative | kDaclPresent, 2);
  Put(l.bytes, kOwner, l.owner_at, 4);
  Put(l.bytes, kGroup, l.group_at, 4);
  Put(l.bytes, kDacl, l.dacl_at, 4);
  l.bytes += owner + group + acl + aces;
  return l;
}
inline constexpr unsigned kOwnFormMode = 0754;

struct Malformed {
  const char* what;
  std::string bytes;  // the descriptor, possibly followed by bytes past its record
  size_t size;        // the record's size
  bool dacl_broken;   // the DACL itself (not only another part) lies outside
};

// Each case's bytes past size continue the well-formed descriptor, so a
// walker that reads past the record finds plausible data there.
inline std::vector<Malformed> MalformedCases() {
  const Layout own = OwnForm();
  const size_t n = own.bytes.size();
  std::vector<Malformed> cases;
  auto edit = [&](const char* what, size_t at, uint64_t value, int width, bool dacl_broken) {
    Malformed m{what, own.bytes, n, dacl_broken};
    Put(m.bytes, at, value, width);
    cases.push_back(m);
  };
  auto cut = [&](const char* what, size_t size, bool dacl_broken) { cases.push_back({what, own.bytes, size, dacl_broken}); };
  const size_t acl = own.dacl_at, first_ace = acl + 8;
  edit("DACL offset far outside", kDacl, 0x40000000, 4, true);
  edit("DACL offset at the end", kDacl, n, 4, true);
  edit("DACL head cut by the end", kDacl, n - 4, 4, true);
  edit("DACL inside the header", kDacl, 8, 4, true);
  edit("AclSize past the record", acl + 2, 0xFFFF, 2, true);
  edit("AclSize below the ACL head", acl + 2, 4, 2, true);
  edit("AclSize of zero", acl + 2, 0, 2, true);
  edit("AceCount past the ACEs", acl + 4, 4, 2, true);
  edit("AceCount of 65535", acl + 4, 0xFFFF, 2, true);
  edit("AceSize of zero", first_ace + 2, 0, 2, true);
  edit("AceSize below its header", first_ace + 2, 2, 2, true);
  edit("AceSize past the ACL", first_ace + 2, 0xFFF0, 2, true);
  edit("ACE SID past its ACE", first_ace + 9, 15, 1, true);
  edit("owner offset far outside", kOwner, 0x40000000, 4, false);
  edit("owner offset at the end", kOwner, n, 4, false);
  edit("owner SID past the record", kOwner, n - 4, 4, false);
  edit("owner SID of 200 sub-authorities", own.owner_at + 1, 200, 1, false);
  edit("group offset far outside", kGroup, 0xFFFFFFFF, 4, false);
  {
    Malformed m{"SACL offset outside", own.bytes, n, false};
    Put(m.bytes, kControl, kSelfRelative | kDaclPresent | kSaclPresent, 2);
    Put(m.bytes, kSacl, 0x40000000, 4);
    cases.push_back(m);
  }
  cut("record cut inside the last ACE", n - 1, true);
  cut("record cut inside the ACL head", acl + 4, true);
  cut("record cut after the header", 20, true);
  cut("record shorter than the header", 12, true);
  return cases;
}

}  // namespace descriptor_cases
