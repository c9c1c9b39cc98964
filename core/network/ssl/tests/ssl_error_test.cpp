#include <cstring>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "core/common/trace.h"
#include "core/network/ssl/bio.h"
#include "core/network/ssl/certificate.h"
#include "core/network/ssl/ssl_error.h"
#include "core/network/ssl/tests/test_support.h"

namespace Network {
namespace {

std::mutex g_traced_lock;
std::vector<Common::Error> g_traced;

void IgnoreMessage(void*, int, int, int, const char16_t*) {}
void KeepError(void*, int, const Common::Error& error) {
  std::lock_guard lock(g_traced_lock);
  g_traced.push_back(error);
}

class TracedErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Common::GetTraceThreshold();
    Common::SetTraceThreshold(Common::kTraceDebug);
    Common::RegisterTraceCallbacks(IgnoreMessage, nullptr, KeepError);
    ERR_clear_error();
  }
  void TearDown() override {
    Common::UnregisterTraceCallbacks(IgnoreMessage);
    Common::SetTraceThreshold(saved_);
    std::lock_guard lock(g_traced_lock);
    g_traced.clear();
  }
  int saved_ = 2;
};

void QueueError(int library, int reason, const char* data) {
  ERR_new();
  ERR_set_debug("queued.c", 77, "QueueError");
  if (data) {
    ERR_set_error(library, reason, "%s", data);
  } else {
    ERR_set_error(library, reason, nullptr);
  }
}

TEST_F(TracedErrors, EmptyQueueGivesTheErrorItselfAndTracesIt) {
  Common::Error given = Common::MakeError(LOCATION_HERE, 0x30412);
  Common::Error raised = RaiseSslError(given);
  EXPECT_EQ(raised.Head(), given.Head());
  std::lock_guard lock(g_traced_lock);
  ASSERT_EQ(g_traced.size(), 1u);
  EXPECT_EQ(g_traced[0].Head(), given.Head());
}

TEST_F(TracedErrors, QueuedErrorsStackNewestFirst) {
  QueueError(ERR_LIB_SSL, SSL_R_TLSV1_ALERT_UNKNOWN_CA, nullptr);  // older
  QueueError(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "extra data");
  Common::Error given = Common::MakeErrorW(LOCATION_HERE, 0x30412, u"SSL connection has failed.");
  const std::vector<Common::Error> chain = testing::ChainOf(RaiseSslError(given));
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(ERR_peek_error(), 0u);

  const Common::ErrorNode* newest = chain[0].Head();
  EXPECT_EQ(newest->code, ssl_error::kOpenSsl);
  EXPECT_EQ(newest->type->GetNumber(newest, "SSLErrorCode"),
            (uint64_t{ERR_LIB_X509} << 24) | X509_R_CERT_ALREADY_IN_HASH_TABLE);
  EXPECT_STREQ(newest->type->GetString(newest, "Data"), "extra data");
  EXPECT_STREQ(newest->type->GetString(newest, "File"), "queued.c");
  EXPECT_EQ(newest->type->GetNumber(newest, "Line"), 77u);
  EXPECT_EQ(newest->type->GetNumber(newest, "Data"), 0u);
  EXPECT_STREQ(newest->type->GetNames(newest), "SSLErrorCode,ErrorString,File,Line,Data,$module");
  EXPECT_STREQ(newest->type->GetString(newest, "$module"), Common::kModuleName);
  EXPECT_EQ(chain[0].Message(), u"cert already in hash table");

  // The storage client reads library 20 and reason 1048 from this record.
  const Common::ErrorNode* older = chain[1].Head();
  const uint64_t packed = older->type->GetNumber(older, "SSLErrorCode");
  EXPECT_EQ(packed >> 24, 20u);
  EXPECT_EQ((packed >> 12) & 0xFFF, 0u);
  EXPECT_EQ(packed & 0xFFF, 1048u);
  EXPECT_STREQ(older->type->GetString(older, "Data"), "");
  EXPECT_NE(std::strstr(older->type->GetString(older, "ErrorString"), "unknown ca"), nullptr);

  EXPECT_EQ(chain[2].Head(), given.Head());
  // A copy of a record keeps its texts.
  Common::ErrorNode* copy = newest->type->Clone(newest);
  EXPECT_STREQ(copy->type->GetString(copy, "Data"), "extra data");
  copy->type->Free(copy);
}

TEST_F(TracedErrors, GetSslErrorsListsTheQueue) {
  EXPECT_TRUE(GetSslErrors("nothing").Empty());
  QueueError(ERR_LIB_SSL, SSL_R_TLSV1_ALERT_UNKNOWN_CA, nullptr);
  Common::Error error = GetSslErrors("Failed");
  EXPECT_EQ(error.Code(), ssl_error::kOpenSsl);
  const std::u16string message = error.Message();
  EXPECT_EQ(message.rfind(u"Failed: \nerror:0A000418:", 0), 0u) << std::string(message.begin(), message.end());
  EXPECT_EQ(message.back(), u'\n');
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(KeyTypes, MapBothWaysAndRefuseOthers) {
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_RSA), 1u);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_DSA), 3u);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_DH), 5u);
  EXPECT_EQ(EVP2KeyType(408), 6u);
  EXPECT_EQ(KeyType2EVP(2), EVP_PKEY_RSA);
  EXPECT_EQ(KeyType2EVP(4), EVP_PKEY_DSA);
  EXPECT_EQ(KeyType2EVP(5), EVP_PKEY_DH);
  EXPECT_EQ(KeyType2EVP(6), EVP_PKEY_EC);
  for (uint32_t bad : {0u, 7u, 0xFFFFFFFFu}) {
    try {
      KeyType2EVP(bad);
      ADD_FAILURE() << bad;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), ssl_error::kKeyType);
    }
  }
  EXPECT_THROW(EVP2KeyType(EVP_PKEY_ED25519), Common::Error);
}

TEST(HexText, UpperCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x9F};
  char out[7];
  std::memset(out, 'x', sizeof out);
  BytesToHexUpper(bytes, 3, out);
  EXPECT_STREQ(out, "00AB9F");
}

TEST(KeyBlob, DecodesTheKeyBehindItsType) {
  EvpKeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key.get(), &der);
  std::vector<uint8_t> blob = {6, 0, 0, 0};
  blob.insert(blob.end(), der, der + length);
  OPENSSL_free(der);
  EvpKeyPtr decoded(KeyFromBlob(blob.data(), blob.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(EVP_PKEY_eq(decoded.get(), key.get()), 1);
  EXPECT_EQ(KeyFromBlob(blob.data(), 3), nullptr);
  blob[0] = 1;  // claimed RSA
  EXPECT_EQ(KeyFromBlob(blob.data(), blob.size()), nullptr);
  ERR_clear_error();
}

// Lines of a file through the "ri_file" BIO.
TEST(FileBio, GetsReadsOneLineAndLeavesTheFileAtTheNext) {
  auto file = std::make_unique<testing::TextFile>();
  file->Write("ab\ncd", 5);
  file->Seek(0);
  std::shared_ptr<BIO> bio = MakeStreamBio(file.get());
  ASSERT_TRUE(bio);
  char line[10];
  EXPECT_EQ(BIO_gets(bio.get(), line, sizeof line), 3);
  EXPECT_STREQ(line, "ab\n");
  EXPECT_EQ(file->SeekRel(0), 3u);
  EXPECT_EQ(BIO_gets(bio.get(), line, sizeof line), 2);
  EXPECT_STREQ(line, "cd");
  EXPECT_EQ(BIO_gets(bio.get(), line, sizeof line), 0);
}

TEST(FileBio, NulBytesEndTheText) {
  auto file = std::make_unique<testing::TextFile>();
  file->Write("ab\0cd\n", 6);
  file->Seek(0);
  std::shared_ptr<BIO> bio = MakeStreamBio(file.get());
  char line[10];
  EXPECT_EQ(BIO_gets(bio.get(), line, sizeof line), 2);
  EXPECT_EQ(file->SeekRel(0), 2u);
  EXPECT_EQ(BIO_gets(bio.get(), line, sizeof line), 0);  // begins with NUL
}

TEST(FileBio, WritesThroughToAFile) {
  auto file = std::make_unique<testing::TextFile>();
  BIO* bio = MakeOutputFileBio(file.get());
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(BIO_write(bio, "pem text", 8), 8);
  BIO_free(bio);  // the file stays
  EXPECT_EQ(file->Text(), "pem text");
}

// A stream that hands out a fixed number of bytes, then reports the close.
class ShortStream : public testing::FdStream {
 public:
  ShortStream() : FdStream(-1, "") {}
  uint64_t Receive(void* b1, uint32_t l1, void*, uint32_t, bool any) override {
    if (any || l1 <= 2) {
      std::memset(b1, 'x', l1);
      return l1;
    }
    return 0;  // the peer closed after a part
  }
  bool Send(const void*, uint32_t l1, const void*, uint32_t, const void*, uint32_t) override {
    sent_ += l1;
    return l1 != 13;
  }
  uint32_t sent_ = 0;
};

TEST(SocketBio, ReadsWholeOrNothingAndWritesThrough) {
  ShortStream stream;
  BIO* bio = MakeSocketBio(&stream);
  ASSERT_NE(bio, nullptr);
  char buffer[16];
  EXPECT_EQ(BIO_read(bio, buffer, 2), 2);
  EXPECT_EQ(BIO_read(bio, buffer, 16), 0);
  EXPECT_FALSE(BIO_should_retry(bio));
  EXPECT_EQ(BIO_write(bio, "hello", 5), 5);
  EXPECT_EQ(BIO_write(bio, "thirteen byte", 13), -1);
  EXPECT_EQ(BIO_flush(bio), 1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr), 0);
  BIO_set_close(bio, BIO_NOCLOSE);
  EXPECT_EQ(BIO_get_close(bio), BIO_NOCLOSE);
  BIO_free(bio);  // the stream stays
  EXPECT_EQ(stream.sent_, 18u);
}

}  // namespace
}  // namespace Network
