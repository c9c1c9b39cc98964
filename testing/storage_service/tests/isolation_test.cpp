// Accounts from certificates, per-account namespaces and name validation.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace svc_test {
namespace {

using namespace storage_service;
namespace st = storage_service::status;
namespace fs = std::filesystem;

// Checks what keeps accounts apart, from the inside out. The first two tests call the plain
// functions that turn a certificate subject into an identity and a name into a folder entry. The
// others run a service and connect with different client certificates: users of separate accounts,
// an administrator who writes the account into the name, and a client whose certificate names no
// account.
TEST(Identity, ReadsTheAccountFromTheSubject) {
  struct Case {
    std::string cn, unstructured;
    Identity::Kind kind;
    std::string brand, user, subaccount;
  };
  using K = Identity::Kind;
  // The brand is a number from 1 to 9999, decimal or hex, with spaces around it ignored, and comes
  // out in decimal: "0x0C" gives "12". Two spellings of a brand are thus one account. A filled
  // second field makes a consumer, whose user is the whole common name, so "12#carol" is not split
  // there. The administrator's name is matched with its exact case and wins over both.
  std::vector<Case> cases = {
      {"12#alice::box7", "", K::Enterprise, "12", "alice", "box7"},
      {"12#alice", "", K::Enterprise, "12", "alice", ""},
      {"7#bob::", "", K::Enterprise, "7", "bob", ""},
      {"0x0C#alice", "", K::Enterprise, "12", "alice", ""},
      {" 9999 #u", "", K::Enterprise, "9999", "u", ""},
      {"7#::box", "", K::None, "", "", ""},  // no user
      {"0#alice", "", K::None, "", "", ""},
      {"10000#alice", "", K::None, "", "", ""},
      {"abc#alice", "", K::None, "", "", ""},
      {"alice", "", K::None, "", "", ""},
      {"", "box", K::None, "", "", ""},
      {"carol", "home", K::Consumer, "", "carol", "home"},
      {"12#carol", "home", K::Consumer, "", "12#carol", "home"},
      {"Web access client", "", K::Administrator, "", "", ""},
      {"Web access client", "x", K::Administrator, "", "", ""},
      {"web access client", "", K::None, "", "", ""},
  };
  for (const auto& c : cases) {
    Identity id = IdentityFromSubject(c.cn, c.unstructured, "");
    EXPECT_EQ(id.kind, c.kind) << c.cn;
    EXPECT_EQ(id.brand, c.brand) << c.cn;
    EXPECT_EQ(id.user, c.user) << c.cn;
    EXPECT_EQ(id.subaccount, c.subaccount) << c.cn;
  }
}

TEST(Names, EscapeOnlyWhatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    bool valid;
    std::string entry;
  };
  // Validity and encoding are separate questions: "a::b" is refused as a name yet encodes
  // unchanged. Only a leading dot, "%", "/" and the zero byte are escaped here, so ".." becomes
  // "%2E.", which no longer means the parent folder.
  std::vector<Case> cases = {
      {"a.bxa", true, "a.bxa"},
      {".pftmp", true, "%2Epftmp"},
      {"50%", true, "50%25"},
      {"a\\b", true, "a\\b"},
      {"\xD0\xB4\xD0\xB0", true, "\xD0\xB4\xD0\xB0"},
      {"..", false, "%2E."},
      {".", false, "%2E"},
      {"a/b", false, "a%2Fb"},
      {"/abs", false, "%2Fabs"},
      {std::string("a\0b", 3), false, "a%00b"},
      {"a::b", false, "a::b"},
      {"a:b", true, "a:b"},
      {"\xFF", false, "\xFF"},
      {std::string(256, 'x'), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidComponent(c.name, false), c.valid) << c.name;
    auto e = EncodeComponent(c.name);
    // An empty entry in the table means that the name has no encoding at all, as with 256 bytes.
    if (c.entry.empty()) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, c.entry);
    // The way back gives the same name, so two names cannot end up sharing one entry.
    EXPECT_EQ(DecodeComponent(*e), c.name);
  }
  // A lone "%" can stand for the empty name because a real "%" is written "%25".
  EXPECT_EQ(EncodeComponent(""), "%");
  EXPECT_FALSE(DecodeComponent("a%2").has_value());
  // If lower-case escapes were decoded too, two entries could stand for one name.
  EXPECT_FALSE(DecodeComponent("%2e").has_value());  // not the canonical form
  EXPECT_FALSE(ValidComponent("", false));
  // The second argument decides whether an empty component is allowed.
  EXPECT_TRUE(ValidComponent("", true));
}

class IsolationTest : public ServiceTest {};

TEST_F(IsolationTest, AccountsDoNotSeeEachOthersFiles) {
  auto alice = Connect(Pki().user);
  auto bob = Connect(Pki().userOther);
  auto carol = Connect(Pki().consumer);
  ASSERT_EQ(alice->Upload(true, "secret", "box", 0, "alice's").closing, 0u);
  // The others get the answer for a file that does not exist, not a refusal, so they cannot learn
  // that the name is in use.
  for (Session* s : {bob.get(), carol.get()}) {
    EXPECT_EQ(s->GetFileSize("secret", "box", nullptr), st::kNoSuchFile);
    std::string got;
    EXPECT_EQ(s->Download("secret", "box", 0, 10, &got), st::kNoSuchFile);
    EXPECT_EQ(s->Delete("secret", "box"), st::kNoSuchFile);
    std::map<std::string, FileInfo> m;
    ASSERT_EQ(s->List("", &m), 0u);
    EXPECT_TRUE(m.empty());
  }
  // The same name in another account is another file.
  ASSERT_EQ(bob->Upload(true, "secret", "box", 0, "bob's").closing, 0u);
  std::string got;
  ASSERT_EQ(alice->Download("secret", "box", 0, 100, &got), 0u);
  // Alice's data is unchanged after the two attempts to delete it and after Bob's upload under the
  // same name.
  EXPECT_EQ(got, "alice's");
}

TEST_F(IsolationTest, NamesThatCouldEscapeAreRefusedAndNothingLeavesTheAccount) {
  auto s = Connect();
  struct Case {
    std::string name, suffix;
  };
  // Each pair is bad in its name, its suffix or both. "\xC0\xAF" is an overlong UTF-8 form of "/",
  // which a lax decoder would turn into a separator.
  std::vector<Case> bad = {
      {"..", "box"},      {"x", ".."},         {".", "box"},          {"../../etc", "box"},
      {"/etc/passwd", ""}, {"x", "/tmp"},       {"a/b", "box"},        {std::string("a\0b", 3), "box"},
      {"x", "a::b"},      {"a::b", "box"},     {"", "box"},           {"\xC0\xAF", "box"},
      {std::string(300, 'n'), "box"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(s->Upload(true, c.name, c.suffix, 0, "x").status, st::kInvalidArgument) << c.name;
    EXPECT_EQ(s->GetFileSize(c.name, c.suffix, nullptr), st::kInvalidArgument) << c.name;
    EXPECT_EQ(s->Lock(c.name, c.suffix, 0, kLockShared, nullptr), st::kInvalidArgument) << c.name;
    // "ok" was not uploaded, yet the answer is "invalid argument": the target name is checked
    // before the source is looked up.
    EXPECT_EQ(s->Rename("ok", "box", c.name, c.suffix), st::kInvalidArgument) << c.name;
  }
  // Odd but harmless names are stored inside the account.
  ASSERT_EQ(s->Upload(true, "..%2F..", ".hidden", 0, "x").closing, 0u);
  // A backslash is an ordinary character in a POSIX file name, so this does not climb out of a
  // folder.
  ASSERT_EQ(s->Upload(true, "a\\..\\b", "box", 0, "y").closing, 0u);
  std::map<std::string, FileInfo> m;
  ASSERT_EQ(s->List("", &m), 0u);
  // The client's own "%2F" is plain text and must come back as sent. By the encoding above the
  // name is stored as "%2E.%252F..", so decoding it once does not yield a slash.
  EXPECT_EQ(m.count(".hidden::..%2F.."), 1u);
  EXPECT_EQ(m.count("box::a\\..\\b"), 1u);

  // Both sides are made canonical, so that links or dots in the path of the temporary folder do
  // not spoil the comparison.
  const std::string account = fs::canonical(svc_->AccountDir("e:12#alice")).string();
  for (const auto& entry : fs::recursive_directory_iterator(dataDir_)) {
    if (!entry.is_regular_file()) continue;
    std::string p = fs::canonical(entry.path()).string();
    // The slash is part of the prefix, so a neighbouring folder whose name merely begins like the
    // account's does not pass. The walk covers the whole data folder: a regular file the service
    // kept elsewhere in it would fail here too.
    EXPECT_EQ(p.compare(0, account.size() + 1, account + "/"), 0) << p;
  }
}

TEST_F(IsolationTest, AdministratorNamesStayWithinOneAccount) {
  auto alice = Connect(Pki().user);
  ASSERT_EQ(alice->Upload(true, "f", "box", 0, "x").closing, 0u);
  auto admin = Connect(Pki().admin);
  // An administrator puts account, suffix and name into the first text and leaves the second
  // empty; filling both is an invalid argument.
  EXPECT_EQ(admin->GetFileSize("12#alice::box::f", "", nullptr), 0u);
  EXPECT_EQ(admin->GetFileSize("12#alice::box::f", "box", nullptr), st::kInvalidArgument);
  // An account part that does not parse is "access denied", while a bad component behind a good
  // account is "invalid argument".
  EXPECT_EQ(admin->GetFileSize("alice::box::f", "", nullptr), st::kAccessDenied);
  EXPECT_EQ(admin->GetFileSize("0#alice::box::f", "", nullptr), st::kAccessDenied);
  EXPECT_EQ(admin->GetFileSize("12#::box::f", "", nullptr), st::kAccessDenied);
  EXPECT_EQ(admin->GetFileSize("12#alice::box::..", "", nullptr), st::kInvalidArgument);
  // Both names are well formed; what is refused is that they lie in two accounts.
  EXPECT_EQ(admin->Rename("12#alice::box::f", "", "12#bob::box::f", ""), st::kAccessDenied);
  EXPECT_EQ(admin->Swap("12#alice::box::f", "", "12#bob::box::f", "", 0, 0), st::kAccessDenied);
}

TEST_F(IsolationTest, CertificateWithoutAnAccountGetsOnlyTheHandshake) {
  // A common name without "#" and no unstructuredName names no account.
  auto nobody = test_pki::WriteClient(PkiCa(), Pki().dir, "nobody", {"alice", "", ""});
  // Built directly, so the handshake and the refusals below all run over one connection, which
  // stays open after each refusal.
  Session s(port(), nobody);
  EXPECT_EQ(s.Handshake(), 0u);
  EXPECT_EQ(s.GetFileSize("f", "box", nullptr), st::kAccessDenied);
  EXPECT_EQ(s.List("", nullptr), st::kAccessDenied);
  EXPECT_EQ(s.Upload(true, "f", "box", 0, "x").status, st::kAccessDenied);
  EXPECT_EQ(s.Quota("", nullptr), st::kAccessDenied);
  // The log still has an entry for the refused request, with "none" in place of an account.
  EXPECT_EQ(svc_->Log(RequestType::GetFileSize).at(0).account, "none");
}

}  // namespace
}  // namespace svc_test
