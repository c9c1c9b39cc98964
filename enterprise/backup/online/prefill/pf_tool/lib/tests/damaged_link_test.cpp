// The upload through a link that damages one byte of the service's stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/sleep.h"
#include "core/common/text.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/tests/service_suite.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_operation.h"
#include "fixtures/prefill_fixture.h"
#include "testing/support/damaging_relay.h"
#include "testing/support/temp_folder.h"

namespace Backup::Online {
namespace {

namespace fx = prefill_fixture;
using storage_service::RequestType;
using test_support::DamagingRelay;

std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

class DamagedLink : public ServiceSuite {
 protected:
  void SetUp() override {
    service_ = cairn_tls_test::StartService(*pki_, "damaged-link");
    dir_ = temp_.Path();
    ASSERT_FALSE(dir_.empty());
    stream_.image = fx::PatternBytes(3 << 20, 41);
    stream_.journal = fx::PatternBytes(4321, 42);
    stream_.metadata = {'p', 'f'};
    fx::VolumeSet set;
    set.name = "arc_D.bxa";
    set.volumes = 2;
    fx::WriteVolumeSet(dir_, set, fx::BuildPackedStream(stream_));
    args_.assign(14, "x");
    args_[12] = "--vault";
    args_[13] = dir_;
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
  }
  void TearDown() override { service_->Stop(); }

  // One run of the upload through the relay; the error text when it failed.
  std::string Upload(const DamagingRelay& relay) { return Upload(relay.Port()); }
  std::string Upload(uint16_t port) {
    for (const char* folder : {"/%2Epftmp", "/box"}) {
      std::filesystem::remove_all(service_->AccountDir("e:12#alice") + folder);
    }
    service_->ExpireLocks();
    service_->ClearLog();
    std::ostringstream out;
    try {
      StorageSession session = ConnectWithBundle(pki_->files().user.bundle, port);
      std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out);
      const int64_t total = RunPrefillUpload(argv_.data(), session.root.get(), u".pftmp/", u"box/", *interaction);
      EXPECT_EQ(total, static_cast<int64_t>(stream_.image.size() + stream_.journal.size()));
    } catch (const Common::Error& error) {
      return ErrorToUserMessage(error) + " " + Common::ErrorToText(error);
    }
    return {};
  }

  // The start of the service's stream on the first connection of a clean
  // upload, and where its handshake messages and records lie.
  void CleanServiceStream(std::string& clean, test_support::TlsServerLayout& layout) {
    DamagingRelay relay(service_->port(), {});
    ASSERT_NE(relay.Port(), 0);
    ASSERT_EQ(Upload(relay), "");
    clean = relay.Connections().at(0).fromService;
    layout = test_support::ParseTlsServerStream(clean);
    ASSERT_GT(layout.certificateLength, 100u);
  }

  std::vector<uint8_t> Stored(const std::string& name) {
    std::ifstream in(service_->AccountDir("e:12#alice") + "/box/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Request retries and the pauses between attempts come at once.
  const ScopedTaskManagerFactory quick_retries_{&QuickRetries};
  Common::ScopedSleeper sleeper_{&RecordSleep};
  std::unique_ptr<storage_service::Service> service_;
  test_support::TempFolder temp_{"damaged_link_test"};
  std::string dir_;
  fx::PackedStream stream_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

// One byte flipped in the first connection: in the server's certificate, or
// in its first answer after the handshake. The upload completes at once with
// the backup's bytes, and every later connection says hello before its
// requests.
TEST_F(DamagedLink, OneDamagedRecordCostsOnlyItsConnection) {
  std::string clean;
  test_support::TlsServerLayout layout;
  ASSERT_NO_FATAL_FAILURE(CleanServiceStream(clean, layout));
  ASSERT_FALSE(layout.applicationRecords.empty());
  const auto& first = layout.applicationRecords.front();
  const struct {
    const char* what;
    uint64_t offset;
    bool inHandshake;
  } cases[] = {
      {"in the certificate", layout.certificate + layout.certificateLength / 4, true},
      {"in the first answer", first.first + first.second / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_sleeps.clear();
    DamagingRelay relay(service_->port(), {{0, c.offset, 0x01}});
    EXPECT_EQ(Upload(relay), "");
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_TRUE(Stored("arc_D.bxa") == stream_.image);
    EXPECT_TRUE(Stored("arc_D.bxa.jrnl") == stream_.journal);
    const std::vector<DamagingRelay::Traffic> connections = relay.Connections();
    ASSERT_FALSE(connections.empty());
    EXPECT_TRUE(connections[0].damaged);
    EXPECT_EQ(service_->Log(RequestType::Handshake).size(), connections.size() - (c.inHandshake ? 1 : 0));
  }
}

// Every handshake damaged at the same place: in the signature of the
// server's key exchange, or in its certificate. The run gives up, and the
// operator's text names the TLS failure (below the general line where no
// text of its own tells it). A damaged first answer after every handshake
// costs all attempts of the run; its line is checked in the interaction's
// tests.
TEST_F(DamagedLink, ALinkThatDamagesEveryConnectionNamesTheTlsFailure) {
  std::string clean;
  test_support::TlsServerLayout layout;
  ASSERT_NO_FATAL_FAILURE(CleanServiceStream(clean, layout));
  // The server's key exchange message, whose end is its signature.
  uint64_t key_exchange_end = 0;
  for (size_t at = 0; at + 5 <= clean.size();) {
    const uint32_t length = test_support::BigEndianAt(clean, at + 3, 2);
    if (static_cast<uint8_t>(clean[at]) == 22) {
      for (size_t m = at + 5; m + 4 <= at + 5 + length;) {
        const uint32_t size = test_support::BigEndianAt(clean, m + 1, 3);
        if (static_cast<uint8_t>(clean[m]) == 12) key_exchange_end = m + 4 + size;
        m += 4 + size;
      }
    }
    if (static_cast<uint8_t>(clean[at]) == 20) break;
    at += 5 + length;
  }
  ASSERT_NE(key_exchange_end, 0u);
  const std::string general = "Failed to perform the operation. For the details, check the log files.\n";
  const struct {
    const char* what;
    uint64_t offset;
    std::string message;
  } cases[] = {
      {"in the key exchange's signature", key_exchange_end - 8,
       general + "The last TLS connection with the service failed: SSL connection has failed (bad signature)."},
      // Told so already: the failure is final.
      {"in the certificate", layout.certificate + layout.certificateLength / 4,
       "The server's certificate failed verification: it is issued for another host name, by an untrusted "
       "authority, or expired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DamagingRelay::Damage> damages;
    for (int n = 0; n < 400; ++n) damages.push_back({n, c.offset, 0x01});
    DamagingRelay relay(service_->port(), damages);
    const std::string message = Upload(relay);
    EXPECT_EQ(message.substr(0, message.find(" Error: 0x")), c.message);
  }
}

// A service that announces capabilities, a link that breaks the first
// connection after the handshake and then the answer to the handshake on the
// next two connections: the ends are cuts, not an old gateway's answer, so
// the upload goes on at once on the next connection, and completes.
TEST_F(DamagedLink, HandshakesCutAfterOneWasAnsweredDoNotStopTheRun) {
  storage_service::HandshakeReply capable;
  capable.capabilities = {0, 3, 9};
  service_->SetHandshake(capable);
  std::string clean;
  test_support::TlsServerLayout layout;
  ASSERT_NO_FATAL_FAILURE(CleanServiceStream(clean, layout));
  ASSERT_GE(layout.applicationRecords.size(), 2u);
  // Inside a record: the same cut whatever a signature's length.
  const auto middle = [&](size_t record) {
    return layout.applicationRecords[record].first + layout.applicationRecords[record].second / 2;
  };
  g_sleeps.clear();
  DamagingRelay relay(service_->port(), {{0, middle(1), 0, true}, {1, middle(0), 0, true}, {2, middle(0), 0, true}});
  EXPECT_EQ(Upload(relay), "");
  EXPECT_TRUE(g_sleeps.empty());  // no pause between upload attempts
  EXPECT_TRUE(Stored("arc_D.bxa") == stream_.image);
  EXPECT_TRUE(Stored("arc_D.bxa.jrnl") == stream_.journal);
  // Every connection after the cut ones said hello and was answered.
  const std::vector<DamagingRelay::Traffic> connections = relay.Connections();
  ASSERT_GT(connections.size(), 3u);
  EXPECT_EQ(service_->Log(RequestType::Handshake).size(), connections.size());
}

// A service whose every upload stream breaks after 300000 bytes (a link
// that breaks often): the service
// keeps what arrived, each resend is committed at the file's aligned
// offsets, and the upload completes in its first attempt, no pause.
TEST_F(DamagedLink, AnUploadOverALinkThatBreaksOftenKeepsWhatArrived) {
  g_sleeps.clear();
  for (const RequestType type : {RequestType::ReplaceFile, RequestType::AppendFile}) {
    service_->CutStreamAfter(type, 300000, 1000);
  }
  EXPECT_EQ(Upload(service_->port()), "");
  service_->ClearFaults();
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_TRUE(Stored("arc_D.bxa") == stream_.image);
  EXPECT_TRUE(Stored("arc_D.bxa.jrnl") == stream_.journal);
}

// A link must carry more than one 240 KiB piece of the file on a
// connection: the piece and then its commit. One that carries exactly the
// piece's bytes never commits and the upload gives up saying so; one byte
// more and the upload completes.
TEST_F(DamagedLink, AnUploadNeedsALinkThatCarriesMoreThanOnePiece) {
  constexpr uint64_t kPiece = Cairn::File::kAppendAlignment;
  constexpr int kEarlier = kUploadAttempts - 1;
  for (const uint64_t carried : {kPiece, kPiece + 1}) {
    SCOPED_TRACE(carried);
    g_sleeps.clear();
    if (carried == kPiece) {
      // The earlier attempts end cheaply; the last one meets the link.
      service_->FailNext(RequestType::GetFileInfo, static_cast<uint32_t>(file_error::kOpen), kEarlier);
      service_->DropReplyNext(RequestType::GetFileInfo, -1, kEarlier);
    }
    for (const RequestType type : {RequestType::ReplaceFile, RequestType::AppendFile}) {
      service_->CutStreamAfter(type, carried, 1000);
    }
    const std::string failure = Upload(service_->port());
    service_->ClearFaults();
    if (carried == kPiece) {
      EXPECT_NE(failure.find("An upload needs a link that carries more than 240 KiB to the service on one "
                             "connection."),
                std::string::npos)
          << failure;
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(g_sleeps.empty());
      EXPECT_TRUE(Stored("arc_D.bxa") == stream_.image);
    }
  }
}

// The last attempt of an upload ends at a connection that broke on every
// try: the final message names the breaks and the link an upload needs, not
// only the generic line. (Earlier attempts end at a cheaper retriable
// failure: the attempts are all made, with a pause between.)
TEST_F(DamagedLink, AnUploadWhoseLastAttemptBreaksSaysSo) {
  g_sleeps.clear();
  constexpr int kEarlier = kUploadAttempts - 1;
  service_->FailNext(RequestType::GetFileInfo, static_cast<uint32_t>(file_error::kOpen), kEarlier);
  service_->DropReplyNext(RequestType::GetFileInfo, -1, kEarlier);
  const std::string failure = Upload(service_->port());
  service_->ClearFaults();
  EXPECT_EQ(g_sleeps.size(), static_cast<size_t>(kEarlier));
  EXPECT_EQ(failure.rfind("The connection to the service broke again and again: the upload gave up after its 20 "
                          "attempts, the last of which ended at a break (Unexpected end of stream). An upload "
                          "needs a link that carries more than 240 KiB to the service on one connection.",
                          0),
            0u)
      << failure;
}

}  // namespace
}  // namespace Backup::Online
