/*
 * Turns the course of a run and its failures into text for the operator's console, and sorts
 * errors into those worth a new attempt and the rest. Messages, warnings and progress share one
 * lock, which guards the stream and the position of the progress line, so calls from several
 * threads do not interleave. Placeholder values become text first and are then set into a UTF-8
 * pattern. The error that ends a run is searched along its whole chain, from an explicit operator
 * text through a fixed table to a general sentence.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

#include <ctime>
#include <iostream>
#include <vector>

#include "core/common/datetime.h"
#include "core/common/noncopyable.h"
#include "core/common/sync.h"
#include "core/common/text.h"
#include "core/common/trace.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/ssl/ssl_error.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"

namespace Backup::Online {

namespace {

class OutputToDisplay : public Interaction, public Common::NonCopyable {
 public:
  explicit OutputToDisplay(std::ostream& out) : out_(out) {}

  // Resetting last_step_ to -1 makes the next Progress call start a fresh line at 0%. An empty
  // text still prints its line break, which ends an open progress line, but leaves no trace entry.
  void Message(const std::u16string& text) override {
    Common::CriticalSectionGuard guard(lock_);
    if (!text.empty()) Common::TraceMessage(Common::kTraceInfo, 0, 0, text);
    out_ << Common::WideToUtf8String(text) << '\n';
    out_.flush();
    last_step_ = -1;
  }
  void Message(const std::string& utf8_text) override { Message(Common::Utf8StringToWide(utf8_text)); }

  // Unlike Message, this keeps last_step_: progress goes on after the warning from the step
  // already reached and does not print the earlier marks again.
  void Warning(const std::u16string& text) override {
    Common::CriticalSectionGuard guard(lock_);
    if (!text.empty()) Common::TraceMessage(Common::kTraceError, 0, 0, text);
    out_ << Common::WideToUtf8String(text) << '\n';
    out_.flush();
  }
  void Warning(const std::string& utf8_text) override { Warning(Common::Utf8StringToWide(utf8_text)); }

  // Draws a line of 5% steps: a number at each quarter and a dot for each step between. A first
  // call at 30% gives step 6 and prints "0%....25%."; a following call at 50% gives step 10, adds
  // the three dots still due and then "50%". Steps already drawn are not repeated, so calls may
  // come as often as the caller likes.
  void Progress(const std::u16string& /*name*/, int64_t done, int64_t total) override {
    Common::CriticalSectionGuard guard(lock_);
    // A total of 0 counts as finished, which also avoids the division by zero: an empty file gets
    // the whole line up to 100% at once.
    int64_t percent = 100;
    if (total != 0) {
      int64_t scaled = 0;
      // The product is formed before the division to keep whole percents exact. Where done * 100
      // does not fit in 64 bits, long double takes over; the lost precision does not matter at
      // steps of 5%.
      percent = __builtin_mul_overflow(done, int64_t{100}, &scaled)
                    ? static_cast<int64_t>(static_cast<long double>(done) * 100 / static_cast<long double>(total))
                    : scaled / total;
    }
    // A lower value than before prints nothing new; a negative one counts as 0.
    if (percent < 0) percent = 0;
    const int32_t step = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(percent)) / 5u);
    for (int32_t mark = 0; mark <= 100; mark += 25) {
      const int32_t mark_step = mark / 5;
      if (step >= mark_step && last_step_ < mark_step) {
        // The mark itself stands for one step, hence the -1: from step 6 to the mark at step 10
        // there are three dots. From the starting value -1 to the mark at step 0 there are none.
        Dots(mark_step - last_step_ - 1);
        out_ << mark << '%';
        out_.flush();
        last_step_ = mark_step;
      }
    }
    // Steps past the last mark reached, such as step 6 after the 25% mark at step 5.
    if (step > last_step_) {
      Dots(step - last_step_);
      out_.flush();
      last_step_ = step;
    }
  }

 private:
  void Dots(int32_t count) {
    for (int32_t i = 0; i < count; ++i) out_ << '.';
  }

  Common::CriticalSection lock_;
  // Held by reference, so the stream must outlive this object.
  std::ostream& out_;
  // The last step drawn on the current line, -1 when nothing is drawn yet. Guarded by lock_.
  int32_t last_step_ = -1;
};

// Only the name's tail is lowered, so suffix must be given in lower case. A name that consists of
// the suffix alone matches too.
bool HasSuffix(const std::u16string& name, const std::u16string& suffix) {
  if (name.size() < suffix.size()) return false;
  std::u16string tail = name.substr(name.size() - suffix.size());
  Common::ToLowerCase(tail);
  return tail == suffix;
}

}  // namespace

std::unique_ptr<Interaction> NewOutputToDisplay() { return NewOutputToDisplay(std::cout); }

std::unique_ptr<Interaction> NewOutputToDisplay(std::ostream& out) {
  return std::make_unique<OutputToDisplay>(out);
}

std::u16string TimeStampText() {
  const Common::DateTime now = Common::DateTime::NowLocal();
  if (!now.IsValid()) return std::u16string();
  std::tm fields{};
  fields.tm_year = now.Year() - 1900;
  fields.tm_mon = now.Month() - 1;
  fields.tm_mday = now.Day();
  fields.tm_hour = now.Hour();
  fields.tm_min = now.Minute();
  fields.tm_sec = now.Second();
  fields.tm_wday = now.DayOfWeek();
  // Negative means that it is not known whether daylight saving time applies.
  fields.tm_isdst = -1;
  char text[128];
  // strftime returns 0 when the text does not fit, and the result is then empty; the length is
  // used because the buffer's content is unspecified in that case.
  const size_t length = std::strftime(text, sizeof text, "%x %X", &fields);
  return Common::Utf8StringToWide(std::string(text, length));
}

MessageArg MessageArg::Name(const std::u16string& name) { return MessageArg(Common::ShownName(name)); }
MessageArg MessageArg::Number(int64_t value) { return MessageArg(Common::Int64ToWide(value)); }
MessageArg MessageArg::Time() { return MessageArg(TimeStampText()); }

std::u16string FormatUserMessage(const char* pattern, std::initializer_list<MessageArg> args) {
  std::vector<std::u16string> values;
  values.reserve(args.size());
  for (const MessageArg& arg : args) values.push_back(arg.Text());
  return Common::FormatText(Common::Utf8ToWideString(pattern), values);
}

namespace {

// A second line for a table text that blames the local side when the
// service's refusal is behind it.
std::string ServiceRefusalLine(const Common::Error& error, int32_t code) {
  // code is the table row already chosen, while the chain is searched for the service's answer
  // behind it. Without this line an exceeded account quota would read as a full local disk.
  if (code == 0x40004 && !error.FindCode(Cairn::kServerQuotaExceeded).Empty())
    return "\nThe service refused the data: the account's storage quota is exceeded (0x98005D).";
  if (code == 0x4000E && !error.FindCode(Cairn::kServerNotSupported).Empty())
    return "\nThe service answered that it does not support the request (0x980004).";
  if (code == 0x4000E && !error.FindCode(Cairn::kServerUnknownRequest).Empty())
    return "\nThe service answered that it does not know the request (0x988072).";
  return std::string();
}

// The line below the general text when TLS failed the last connection: the
// TLS layer's text and OpenSSL's reason nearest to it (the log holds all).
std::string TlsFailureLine(const Common::Error& error) {
  const Common::Error failed = error.FindCode(Network::ssl_error::kConnect);
  if (failed.Empty()) return std::string();
  std::string text = Common::WideToUtf8String(failed.Message());
  if (text.empty()) return std::string();
  // The full stop goes because the reason may follow in brackets and the sentence gets its own:
  // "Handshake failed." with the reason "timeout" becomes "Handshake failed (timeout).".
  if (text.back() == '.') text.pop_back();
  const Common::Error reason = error.FindCode(Network::ssl_error::kOpenSsl);
  const std::string why = reason.Empty() ? std::string() : Common::WideToUtf8String(reason.Message());
  if (!why.empty()) text += " (" + why + ")";
  return "\nThe last TLS connection with the service failed: " + text + ".";
}

// The line below the general text when the service's own answer ended the
// run (a status the client's retries did not get past): its code, so the
// operator learns what the service said without the log.
std::string ServiceFailureLine(const Common::Error& error) {
  for (Common::Error link = error; !link.Empty(); link = link.GetReason()) {
    // The upper 16 bits tell a service code: 0x980410 and 0x988072 both give 0x98, while 0x2030015
    // gives 0x203. The walk starts at the head, so the outermost service code is the one shown.
    if ((static_cast<uint32_t>(link.Code()) >> 16) != 0x98) continue;
    return "\nThe service answered the request with a failure (" +
           Common::WideToUtf8String(FailureCause(link)) + ").";
  }
  return std::string();
}

}  // namespace

// The first two lookups return their text alone; only the table's texts and the general one get a
// detail line.
std::string ErrorToUserMessage(const Common::Error& error) {
  static constexpr struct {
    int32_t code;
    const char* text;
  } kTable[] = {
      {0x980410, "The user files are currently locked (probably because of an ongoing backup). Try again in 10-20 minutes."},
      {0x98041A, "The user's account already has backups with the same name as in Prefill. These backups will be skipped."},
      {0x40004, "Not enough disk space for Haulback."},
      {0x2030010, "The certificate is invalid. It might be expired or issued for another data center."},
      {0x303F0, "The certificate is malformed."},
      {0x4000D, "The backup is corrupted."},
      {0x4000E, "This is not an prefill backup. An prefill backup must be created with the Prefill option enabled."},
      {0x4000F, "The operation was canceled."},
      // Final TLS failures, told apart so the operator knows which.
      {0x2030015,
       "The server's certificate failed verification: it is issued for another host name, by an untrusted "
       "authority, or expired."},
      {0x2030016, "The server refused the TLS protocol version of this tool (TLS 1.2)."},
      {0x2030020,
       "The server does not speak TLS: what answers at that address and port is another kind of service. Check "
       "the server name and the port."},
  };
  const Common::Error explained = error.FindCode(kErrorOperatorText);
  if (!explained.Empty()) return Common::WideToUtf8String(explained.Message());
  // Its text names what the service said.
  const Common::Error contradiction = error.FindCode(Cairn::kErrorServiceContradiction);
  if (!contradiction.Empty()) return Common::WideToUtf8String(Common::ShownName(contradiction.Message()));
  // The order of the rows decides, not the depth in the chain: an error holding both 0x4000D and
  // 0x2030015 gets the text of 0x4000D, whichever lies outside. A new row has to be placed with
  // that in mind.
  for (const auto& row : kTable) {
    if (error.FindCode(row.code).Empty()) continue;
    const Common::Error detail = error.FindCode(kErrorDetailLine);
    return row.text + ServiceRefusalLine(error, row.code) +
           (detail.Empty() ? std::string() : "\n" + Common::WideToUtf8String(detail.Message()));
  }
  const Common::Error detail = error.FindCode(kErrorDetailLine);
  return "Failed to perform the operation. For the details, check the log files." + TlsFailureLine(error) +
         ServiceFailureLine(error) +
         (detail.Empty() ? std::string() : "\n" + Common::WideToUtf8String(detail.Message()));
}

// The contradiction is looked for in the whole chain, but a listed code counts only at the head:
// 0x2030002 wrapped in another code is not retried. Codes not listed, among them the final TLS
// failures 0x2030015, 0x2030016 and 0x2030020, end the attempts.
bool IsRetriableError(const Common::Error& error) {
  if (!error.FindCode(Cairn::kErrorServiceContradiction).Empty()) return false;
  switch (error.Code()) {
    case 0x9800E0:
    case 0x2030002:
    case 0x2030003:
    case 0x2030004:
    case 0x2030005:
    case 0x2030006:
    case 0x2030008:
    case 0x2030009:
    case 0x2030013:
    case 0x30412:
    case 0x3043D:
    case 0x307D4:
    case 0x40007:
      return true;
    default:
      return false;
  }
}

bool HasXmlSuffix(const std::u16string& name) { return HasSuffix(name, u".xml"); }
bool HasBxaSuffix(const std::u16string& name) { return HasSuffix(name, u".bxa"); }
bool HasMetaSuffix(const std::u16string& name) { return HasSuffix(name, u".meta"); }
bool HasJrnlSuffix(const std::u16string& name) { return HasSuffix(name, u".jrnl"); }

}  // namespace Backup::Online
