// The defaults of the directory interfaces that are not inline. Every
// directory operation leaves its own outcome as the stored error.
#include "core/include/file/dir.h"

namespace {

// Only builds the error; each caller stores it with ReplaceError. LOCATION_HERE is written at the
// call so that the error carries the refusing method's place and not this helper's.
Common::Error NotSupported(Common::ErrorLocation location) {
  return file_error::Make(location, file_error::kNotSupported);
}

}  // namespace

ri_file* i_dir::OpenINoFollow(const char16_t*, bool) {
  ReplaceError(NotSupported(LOCATION_HERE));
  return nullptr;
}

// Null without an error: callers must test the pointer, since HasError tells them nothing here.
// OpenSpecialDir differs, as its null comes with kNotSupported.
i_dir* i_dir::OpenSelf() {
  ClearError();
  return nullptr;
}

i_dir* i_dir::OpenSpecialDir(uint32_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
  return nullptr;
}

// Each pointer may be null. Those given are zeroed before the error is stored, so a caller that
// overlooks the error reads 0 and not an uninitialised value.
void i_dir::GetDriveSize(uint64_t* total, uint64_t* free_bytes, uint64_t* available) {
  if (total) *total = 0;
  if (free_bytes) *free_bytes = 0;
  if (available) *available = 0;
  ReplaceError(NotSupported(LOCATION_HERE));
}

void i_dir::GetVolumeLabel(char16_t* buffer, uint32_t capacity) {
  // Even the terminator needs one unit of room, so a capacity of 0 leaves the buffer untouched.
  if (buffer && capacity != 0) buffer[0] = u'\0';
  ReplaceError(NotSupported(LOCATION_HERE));
}

void i_dir::EnableNotification(notification_callback*) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

// Without links to follow, an entry is where it is: this directory again and
// a copy of the identifier.
dir_entry_pair i_dir::ResolveSymLinks(const file_identifier* id, uint32_t) {
  dir_entry_pair result;
  result.dir = OpenDir(u".");
  // With a null id the pair carries the directory alone; when OpenDir failed, its error stays
  // stored as the outcome.
  if (!id || !result.dir || HasError()) return result;
  result.id = id->Clone();
  // A failed copy gives back neither half: the directory is deleted here, and its pointer cleared
  // so that the caller cannot use or free it again.
  if (!result.id) {
    delete result.dir;
    result.dir = nullptr;
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
  }
  return result;
}

// An empty pair with no error stored.
dir_entry_pair i_dir::ParseDisplayName(const char16_t*) {
  ClearError();
  return {};
}

void i_dir::IOCTL(ioctl_request&) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

si_dir* si_dir::OpenSelf() {
  ClearError();
  return nullptr;
}

si_dir* si_dir::OpenSpecialDir(uint32_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
  return nullptr;
}

ri_dir* ri_dir::OpenSelf() {
  ClearError();
  return nullptr;
}

ri_dir* ri_dir::OpenSpecialDir(uint32_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
  return nullptr;
}

rio_dir* rio_dir::OpenSpecialDir(uint32_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
  return nullptr;
}

ro_file* o_dir::CreateNewO(const char16_t*, bool, const Common::SecurityPreset*) {
  ReplaceError(NotSupported(LOCATION_HERE));
  return nullptr;
}

// This and the void operations below report only through the stored error, so callers must look at
// it after the call.
void o_dir::CreateHardLink(const char16_t*, const char16_t*) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

void o_dir::CreateSymLink(const char16_t*, const char16_t*) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

void o_dir::SetAccessRights(const char16_t*, const Common::SecurityPreset*) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

void o_dir::SetDOSAttributes(const char16_t*, uint32_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

void o_dir::SetUnixPermissions(const char16_t*, uint32_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

void o_dir::SetUnixOwner(const char16_t*, uint32_t, uint32_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

void o_dir::CreateDeviceNode(const char16_t*, uint32_t, uint64_t) {
  ReplaceError(NotSupported(LOCATION_HERE));
}

void o_dir::IOCTL(ioctl_request&) {
  ReplaceError(NotSupported(LOCATION_HERE));
}
