// When protocol violations in a row end the tries, and the text that ends
// them.
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/error.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/connection.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {
namespace {

// One try's outcome: s success, v and w protocol violations with different
// texts, r a violation that is the reason of another error, n a network
// fault.
Common::Error Outcome(char kind) {
  switch (kind) {
    case 'v':
      return Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorProtocol, "Unexpected invoke id");
    case 'w':
      return Common::MakeErrorA(LOCATION_HERE, Cairn::kErrorProtocol, "Invalid sample length");
    case 'r': {
      Common::Error error = Common::MakeErrorA(LOCATION_HERE, Network::kErrorConnectFailed, "wrapped");
      error.SetReason(Outcome('v'));
      return error;
    }
    case 'n':
      return Common::MakeErrorA(LOCATION_HERE, Network::kErrorConnectFailed, "refused");
    default:
      return Common::Error();
  }
}

TEST(ProtocolViolationRow, OnlyASuccessStartsTheRowAgain) {
  static_assert(kProtocolViolationRepeats == 3, "the rows count three");
  const struct {
    const char* what;
    std::string outcomes;
    std::string ends;  // per try: E when it ends the tries
  } cases[] = {
      {"three violations", "vvv", "..E"},
      {"tries after the end end too", "vvvv", "..EE"},
      {"successes", "ssss", "...."},
      {"a service that is down", std::string(50, 'n'), std::string(50, '.')},
      {"network faults neither count nor break the row", "vnvnnnv", "......E"},
      {"network faults first", "nnvvv", "....E"},
      {"a success starts the row again", "vvsvv", "....."},
      {"a success then three", "vvsvvv", ".....E"},
      {"any violation counts, whatever its text", "vwv", "..E"},
      {"a violation found as a reason", "rrr", "..E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProtocolViolationRow row;
    std::string ends;
    for (char kind : c.outcomes) ends += row.Ends(Outcome(kind)) ? 'E' : '.';
    EXPECT_EQ(ends, c.ends);
  }
}

TEST(ProtocolViolationRow, TheEndingErrorSaysWhatFailedAndKeepsTheLastAsReason) {
  const Common::Error last = Outcome('r');
  const Common::Error error = RepeatedViolationError(last, u"opening the file o.bxa", u"the file cannot be read");
  EXPECT_EQ(error.Code(), kErrorOperatorText);
  EXPECT_FALSE(IsRetriableError(error));
  EXPECT_EQ(ErrorToUserMessage(error),
            "The service broke the protocol 3 times in a row opening the file o.bxa (Unexpected invoke id), so the "
            "file cannot be read.");
  EXPECT_FALSE(error.FindCode(Cairn::kErrorProtocol).Empty());
}

}  // namespace
}  // namespace Backup::Online
