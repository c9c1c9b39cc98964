/*
 * Checks how location texts are split into parts, given back as text, cloned and turned into local
 * paths. Tables of inputs and expected values drive the splitting and local path tests through
 * MakeUri, while the refusal of a malformed text and the removal of a fragment have tests of their
 * own. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/network/ssl/ssl_error.h"
#include "core/network/ssl/uri.h"

namespace Network {
namespace {

struct UriCase {
  const char16_t* text;
  const char16_t* scheme;
  const char16_t* authority;
  const char16_t* path;
  const char16_t* query;
  const char16_t* fragment;
};

TEST(Uri, SplitsIntoItsParts) {
  const UriCase cases[] = {
      {u"C:\\certs\\a.pem", u"file", u"", u"C:\\certs\\a.pem", u"", u""},
      {u"certs/a.pem", u"file", u"", u"certs/a.pem", u"", u""},
      {u"/etc/x.pem", u"file", u"", u"/etc/x.pem", u"", u""},
      {u"", u"file", u"", u"", u"", u""},
      {u"store:///LM?My#0123", u"store", u"", u"LM", u"My", u"0123"},
      {u"store://LM/My", u"store", u"LM", u"My", u"", u""},
      {u"store://CU", u"store", u"CU", u"", u"", u""},
      {u"file:///C:/certs/a.pem?x#y", u"file", u"", u"C:/certs/a.pem", u"x", u"y"},
      {u"file:///C:/a#b?c", u"file", u"", u"C:/a#b", u"c", u""},
      {u"file:///etc/x.pem#AB", u"file", u"", u"etc/x.pem", u"", u"AB"},
  };
  for (const UriCase& c : cases) {
    std::unique_ptr<Uri> uri = MakeUri(c.text);
    // Narrowing each char16_t to char is enough for a trace label, since the table holds only
    // ASCII.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    EXPECT_EQ(uri->GetScheme(), c.scheme);
    EXPECT_EQ(uri->GetAuthority(), c.authority);
    EXPECT_EQ(uri->GetPath(), c.path);
    EXPECT_EQ(uri->GetQuery(), c.query);
    EXPECT_EQ(uri->GetFragment(), c.fragment);
    EXPECT_EQ(uri->ToString(), c.text);
    std::unique_ptr<Uri> copy = uri->Clone();
    EXPECT_EQ(copy->GetPath(), c.path);
    EXPECT_EQ(copy->ToString(), c.text);
  }
}

TEST(Uri, SchemeWithoutSlashesIsRefused) {
  // The error is caught by hand because its code and message are checked too; FAIL ends the test
  // when nothing is thrown.
  try {
    MakeUri(u"store:LM?My");
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kLocation);
    EXPECT_EQ(error.Message(), u"store:LM?My");
  }
}

TEST(Uri, RemoveFragmentCutsTheText) {
  std::unique_ptr<Uri> uri = MakeUri(u"file:///C:/a.pem#ABC");
  uri->RemoveFragment();
  EXPECT_EQ(uri->ToString(), u"file:///C:/a.pem");
  EXPECT_EQ(uri->GetFragment(), u"");
  // Without a fragment the text must stay as it was.
  std::unique_ptr<Uri> plain = MakeUri(u"store:///CU?My");
  plain->RemoveFragment();
  EXPECT_EQ(plain->ToString(), u"store:///CU?My");
}

TEST(Uri, LocalPathsOfFileLocations) {
  const struct {
    const char16_t* text;
    const char* path;
  } cases[] = {
      {u"file:///etc/x.pem", "/etc/x.pem"},
      {u"/etc/x.pem", "/etc/x.pem"},
      {u"file:///C:/certs/a.pem", "/certs/a.pem"},
      {u"C:\\certs\\a.pem", "/certs/a.pem"},
      {u"c:/certs", "/certs"},
      {u"certs/a.pem", "certs/a.pem"},
      {u"D:\\certs\\a.pem", ""},
      {u"file:///D:/a.pem", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalPathOf(*MakeUri(c.text)), c.path);
  }
}

}  // namespace
}  // namespace Network
