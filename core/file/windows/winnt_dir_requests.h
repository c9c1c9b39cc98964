// The request records the NT directory and its iterator answer through
// IOCTL (besides those of win32_dir). Names are resolved against the
// directory like every name it is given.
#pragma once

#include <cstdint>

#include "core/file/windows/winnt_backup.h"
#include "core/include/file/file.h"

// "STME": an entry's times, milliseconds since 1970-01-01 UTC; 0 leaves one.
struct winnt_times_request : ioctl_request {
  const char16_t* name = nullptr;
  int64_t last_write = 0;
  int64_t creation = 0;
  int64_t last_access = 0;
};
// "SSFN": a short name (they do not exist here: not supported).
struct winnt_short_name_request : ioctl_request {
  const char16_t* name = nullptr;
  const char16_t* short_name = nullptr;
};
// "PDRN": a rename (null target: a deletion) at the next restart; not
// supported here.
struct winnt_restart_rename_request : ioctl_request {
  const char16_t* source = nullptr;
  const char16_t* target = nullptr;
};
// "CRPT": encrypt or decrypt an entry; not supported here.
struct winnt_encrypt_request : ioctl_request {
  const char16_t* name = nullptr;
  bool encrypt = false;
};
// "CMPR": compression of the folder itself.
struct winnt_compress_request : ioctl_request {
  bool compress = false;
};
// "GFST": the file-system name of the folder's volume.
struct winnt_fs_name_request : ioctl_request {
  char16_t name[64] = {};
};
// "GWST": the folder's logon-token holder object (null for the local disk);
// no reference is added.
struct winnt_token_request : ioctl_request {
  void* token = nullptr;
};
// "SRSQ": apply a security blob (four descriptors) to an entry.
struct winnt_set_security_request : ioctl_request {
  const char16_t* name = nullptr;
  const uint8_t* blob = nullptr;
  uint32_t length = 0;
};
// "GRSQ" (iterator): the current entry's security blob, owned by the caller
// (delete[]).
struct winnt_get_security_request : ioctl_request {
  uint8_t* blob = nullptr;
  uint32_t length = 0;
};
