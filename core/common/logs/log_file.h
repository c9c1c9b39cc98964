// The XML log file of a run: every trace message and traced error that passes
// the threshold becomes one <event> element on a line of its own, an error
// with its whole chain, its parameters and its binary form in base64.
//
// Each event is built in memory and written with one system call; nothing is
// synced per event (a crash of the process loses nothing written), the file
// is synced when it is closed. The document stays well-formed XML 1.0: text
// that XML cannot carry is written as U+FFFD.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/sync.h"
#include "core/common/trace.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"

namespace Common {

// The log-file interface: a trace sink that joins the set of log files the
// dispatcher feeds.
class FileTrace : public TraceLogic {
 public:
  // Adds the log to the set of log files or counts one more attachment.
  virtual void Attach() = 0;
  // Counts one attachment less; at 0 the log leaves the set.
  virtual void Detach() = 0;
  // Whether closing writes the closing "</log>" line (initially true).
  virtual void SetWriteFooter(bool write_footer) = 0;
};

class FileTraceImpl final : public FileTrace {
 public:
  // Opens (append: continues an existing log of that name when it holds
  // events, is a text document whose root is "log" and is whole once closed
  // again, so a log cut inside an event or followed by other text is not
  // continued; it is read whole, so one over 16 MiB is not continued either)
  // or creates the log name in folder. A new file is created only
  // where no entry of that name exists: on a collision the next free name
  // "<stem>-2.log", "<stem>-3.log", ... is taken, the other file left as it
  // is. Ids never come twice within a file: a log whose last id is
  // 4,294,967,295 is not continued, and a log takes no event once its ids
  // are used up. On success the log attaches itself once.
  FileTraceImpl(rio_dir& folder, const std::u16string& name, bool append);
  // Leaves the set of log files however often it was attached, then writes
  // the footer and closes the file.
  ~FileTraceImpl() override;

  void Message(void* context, int level, int module, int code, const char16_t* text) override;
  void MessageEx(void* context, int level, int module, int code, const char16_t* text,
                 uint64_t value1, uint64_t value2) override;
  // The error and, one tab deeper each, its reasons as hidden events.
  void Error(void* context, int level, const Common::Error& error) override;
  bool AcceptsAllLevels() override { return false; }

  void Attach() override;
  void Detach() override;
  void SetWriteFooter(bool write_footer) override;

  // True when the file is open and holds no error.
  bool IsOpen();
  // The name the file was created or opened with.
  const std::u16string& FileName() const { return name_; }

 private:
  bool OpenExisting();
  bool CreateNew(const std::u16string& name, Common::Error& error);
  void WriteLocked(const std::string& bytes);
  bool IdsLeft(uint32_t count) const;

  std::unique_ptr<rio_dir> folder_;
  std::u16string name_;
  std::unique_ptr<rio_file> file_;
  bool write_footer_ = true;
  uint32_t counter_ = 0;
  CriticalSection lock_;
};

// Makes the name, opens or creates the log folder (kLogFolder in the
// program's data folder, OpenProgramDataFolder) and the log file.
// Null when the folder or the file cannot be had; the run goes on without a
// log. The caller owns the log and calls its Attach to keep it attached.
std::unique_ptr<FileTraceImpl> CreateLogFile(bool append);

// "YYYY-MM-DD-hh-mm-ss.log" in local time; a random GUID text followed by
// ".log" when the local time cannot be had.
std::u16string MakeLogFileName();

// Wide text as the UTF-8 value of an XML attribute: "<", "&" and '"' as
// entities, tab, CR and LF as character references, single blanks between
// words as blanks and every other blank (leading, trailing, the second of a
// pair) as "&#32;"; characters XML 1.0 cannot carry (other controls,
// unpaired surrogates, U+FFFE, U+FFFF) as U+FFFD. A null text gives "".
std::string EscapeXmlText(const char16_t* text);

// The folder of the log files in the program's data folder.
inline constexpr const char16_t* kLogFolder = u"Logs";

// The set of log files the dispatcher feeds.
namespace log_file_set {
// Attachments of a log; 0 when it is not in the set.
uint32_t AttachCount(const FileTraceImpl* log);
size_t Size();
// At process exit: the dispatcher stops feeding the set (waiting for
// messages in progress). Attaching again feeds it anew.
void Shutdown();
}  // namespace log_file_set

}  // namespace Common
