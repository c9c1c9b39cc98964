// The defaults of the file object model that are not inline, and the fixed
// texts of the file layer's error codes.
#include "core/include/file/file.h"

namespace file_error {

// The texts are string literals, so a returned pointer stays valid for the whole run and must not
// be freed. A code without a text gives null, which the caller has to check, as Make does.
const char16_t* Text(int32_t code) {
  switch (code) {
    case kRead: return u"Error occurred while reading the file.";
    case kEndOfFile: return u"The end of the file has been reached.";
    case kWrite: return u"Error occurred while writing to the file.";
    case kDiskFull: return u"The disk is full.";
    case kSeek: return u"Error occurred while searching in the file.";
    case kNoMemory: return u"Not enough memory to complete the operation.";
    case kOpen: return u"Error occurred while opening the file.";
    case kDelete: return u"Error occurred while deleting the file.";
    case kRename: return u"Error occurred while renaming the file.";
    case kCreate: return u"Error occurred while creating the file.";
    case kNotReady: return u"The drive is not ready.";
    case kReadOnly: return u"The file is read-only.";
    case kCorrupted: return u"The file is corrupted.";
    case kNotSupported: return u"The operation is not supported.";
    case kCanceled: return u"Canceled.";
    case kDeviceBusy: return u"The device is busy.";
    case kNotFound: return u"The specified file does not exist.";
    case kNotLastVolume: return u"This is not the last volume of the backup archive.";
    case kAlreadyExists: return u"The file (folder) already exists.";
    case kAccessDenied: return u"Access to the file is denied.";
    case kNetworkDisconnected: return u"Network disconnected.";
    case kLock: return u"Failed to lock the file.";
    case kRecovering: return u"Error occurred while recovering.";
    case kQuota: return u"The quotas are violated.";
    case kInvalidUsage: return u"Invalid usage.";
    case kSecurityOpenForWrite: return u"Security error occurred while opening the file for writing.";
    case kAlternateStream: return u"The alternative data stream is not supported.";
    case kInvalidHandle: return u"Invalid file handle.";
    case kFileChanged: return u"The file has changed.";
    default: return nullptr;
  }
}

// Looks the code up with Text: with a text the error carries location, code and message, without
// one only location and code. A code that has no text is therefore still reported.
Common::Error Make(Common::ErrorLocation location, int32_t code) {
  const char16_t* text = Text(code);
  // Keeps a null text away from MessageText.
  if (!text) return Common::MakeError(location, code);
  return Common::MakeErrorW(location, code, Common::MessageText(text));
}

}  // namespace file_error

file_object::~file_object() = default;

// This default refuses every request without looking at it. The method returns nothing, so the
// refusal is left in the object's stored error.
void file_object::IOCTL(ioctl_request&) {
  // An error already stored is left as it is, so this refusal does not replace the first cause.
  if (HasError()) return;
  StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
}
