// What the operator sees: the console interaction (messages, warnings and the
// progress line), the fixed texts of the operations and how their
// placeholders are filled, the final message for the error that ends a run,
// which errors repeat an attempt, and the file-name suffix tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/common/error.h"

namespace Backup::Online {

// The console's calls may come from several threads (a storage client's
// worker tells of its retries).
class Interaction {
 public:
  virtual ~Interaction() = default;
  virtual void Message(const std::u16string& text) = 0;
  virtual void Message(const std::string& utf8_text) = 0;
  virtual void Warning(const std::u16string& text) = 0;
  virtual void Warning(const std::string& utf8_text) = 0;
  // Extends the progress line; the name is not printed.
  virtual void Progress(const std::u16string& name, int64_t done, int64_t total) = 0;
};

// The console implementation, writing to out (standard output by default).
std::unique_ptr<Interaction> NewOutputToDisplay();
std::unique_ptr<Interaction> NewOutputToDisplay(std::ostream& out);

// The fixed texts of the operations; "M" messages, "W" warnings.
namespace texts {
inline constexpr char kUploadingFile[] = "Uploading file {0} [{1}]";                                      // M name, time
inline constexpr char kFileUploaded[] = "File {0} uploaded successfuly.";                                  // M name
inline constexpr char kTransmitted[] = "Transmitted {0} bytes [{1}]";                                      // M bytes, time
inline constexpr char kDownloadingFile[] = "Downloading file {0} [{1}]";                                   // M name, time
inline constexpr char kFileDownloaded[] = "File {0} downloaded successfuly.";                              // M name
inline constexpr char kFileLocked[] = "File {0} is locked. Waiting for it to be released [{1}]";          // W name, time
inline constexpr char kAttemptsLeft[] = "{0} attempt(s) left [{1}]";                                       // W count, time
inline constexpr char kServiceRetry[] =
    "A request to the service failed ({0}). The tool tries again every 10 seconds [{1}]";                 // W cause, time
inline constexpr char kUploadRetry[] = "The upload attempt failed ({0}). Trying again in 10 minutes [{1}]";  // W cause, time
inline constexpr char kAlreadyUploaded[] = "Target file {0} already uploaded to the storage [{1}]";        // M name, time
inline constexpr char kStartFromBeginning[] =
    "Target file {0} is not existed or empty, will be started from beggining [{1}]";                      // M name, time
inline constexpr char kInconsistent[] = "Target file {0} existed, but inconsistent [{1}]";                 // M name, time
inline constexpr char kAppendFrom[] = "Existed target file {0} validated, will be appended from offset {1} [{2}]";  // M name, offset, time
inline constexpr char kMakingAvailable[] = "Making the Prefill backup available for the user... [{0}]";    // M time
inline constexpr char kFilesMoved[] = "Files moved successfully [{0}]";                                    // M time
}  // namespace texts

// One placeholder value of a fixed text.
class MessageArg {
 public:
  // A file name; control characters are left out so that a name cannot
  // move the cursor or end the line on the operator's console.
  static MessageArg Name(const std::u16string& name);
  static MessageArg Number(int64_t value);
  // The current local time as the time stamp text.
  static MessageArg Time();

  const std::u16string& Text() const { return text_; }

 private:
  explicit MessageArg(std::u16string text) : text_(std::move(text)) {}
  std::u16string text_;
};

// The UTF-8 pattern with "{0}", "{1}", ... filled in order.
std::u16string FormatUserMessage(const char* pattern, std::initializer_list<MessageArg> args);

// The local time as "short date, time" in the user's time locale; empty for
// an invalid time.
std::u16string TimeStampText();

// An error of this code carries, as its message, the line the operator is
// shown for it (input the tool refuses before it acts on it).
inline constexpr int32_t kErrorOperatorText = 0x7E0001;
// An error of this code in the chain carries a line shown below the table's
// text (which file, and why).
inline constexpr int32_t kErrorDetailLine = 0x7E0002;

// The operator's text for the error that ends a run (the whole chain counts).
std::string ErrorToUserMessage(const Common::Error& error);
// Whether the failure may pass on a new attempt: by the head's code, never
// when the service contradicted itself (anywhere in the chain).
bool IsRetriableError(const Common::Error& error);

// Case-blind file-name suffix tests.
bool HasXmlSuffix(const std::u16string& name);
bool HasBxaSuffix(const std::u16string& name);
bool HasMetaSuffix(const std::u16string& name);
bool HasJrnlSuffix(const std::u16string& name);

}  // namespace Backup::Online
