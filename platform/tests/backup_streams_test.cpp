/*
 * Checks that BackupRead turns a file, link or folder into one stream of records and that
 * BackupWrite rebuilds the same thing from it. ReadAll collects the stream of a path, Parse cuts
 * it into records for inspection, and WriteAll feeds a stream to an open handle in slices of a
 * chosen size. Both calls keep their place in a context pointer that starts null and is released
 * by a last call with the abort argument set. Streams built by hand cover refused input, and two
 * shorter tests cover privileges and Windows features that answer ERROR_NOT_SUPPORTED.
 */
#include "platform/win/backup_streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"
#include "platform/win/security.h"
#include "platform/tests/descriptor_cases.h"
#include "testing/support/temp_folder.h"

namespace {

// Widens byte by byte, which is right for ASCII paths only.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One record of a stream: a 20-byte header with the kind at 0, attributes at 4, data size at 8 and
// name size at 16, then the name, then the data. Both sizes count bytes.
struct RecordView {
  uint32_t kind;
  uint32_t attributes;
  std::u16string name;
  std::string data;
};

// Expects whole records, since the sizes are taken from the headers as they stand. Fewer than 20
// bytes left at the end are ignored.
std::vector<RecordView> Parse(const std::string& stream) {
  std::vector<RecordView> out;
  size_t at = 0;
  while (at + 20 <= stream.size()) {
    RecordView r;
    uint64_t size;
    uint32_t name_size;
    std::memcpy(&r.kind, &stream[at], 4);
    std::memcpy(&r.attributes, &stream[at + 4], 4);
    std::memcpy(&size, &stream[at + 8], 8);
    std::memcpy(&name_size, &stream[at + 16], 4);
    at += 20;
    // name_size is in bytes and a UTF-16 unit takes two: the 16 bytes of :x:$DATA make 8 units.
    r.name.resize(name_size / 2);
    std::memcpy(r.name.data(), &stream[at], name_size);
    at += name_size;
    r.data = stream.substr(at, size);
    at += size;
    out.push_back(r);
  }
  return out;
}

// The whole backup stream of a path, read in odd-sized slices.
std::string ReadAll(const std::string& path, bool security, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS) {
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h) << path;
  std::string out;
  void* context = nullptr;
  BYTE buffer[1000];
  DWORD read = 0;
  // The end of the stream is a successful call that reads zero bytes, so the loop ends on the
  // count and not on a failure.
  do {
    EXPECT_TRUE(BackupRead(h, buffer, sizeof buffer, &read, FALSE, security, &context));
    out.append(reinterpret_cast<char*>(buffer), read);
  } while (read > 0);
  // The abort call must leave the context null; it comes before CloseHandle, while the handle is
  // still valid.
  BackupRead(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
  EXPECT_EQ(nullptr, context);
  CloseHandle(h);
  return out;
}

// Stops at the first slice that fails and returns FALSE. error is set only then, so callers give
// it a starting value.
BOOL WriteAll(HANDLE h, const std::string& stream, size_t slice, DWORD& error) {
  void* context = nullptr;
  BOOL ok = TRUE;
  for (size_t at = 0; ok && at < stream.size(); at += slice) {
    DWORD written = 0;
    // substr shortens the last slice to what is left: 20 bytes in slices of 7 go as 7, 7 and 6.
    std::string bytes = stream.substr(at, slice);
    ok = BackupWrite(h, reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), &written, FALSE, TRUE,
                     &context);
    // Read at once, because the abort call below may change the last error.
    if (!ok) error = GetLastError();
  }
  BackupWrite(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
  return ok;
}

class BackupStreams : public ::testing::Test {
 protected:
  std::string P(const std::string& name) { return folder_ / name; }
  test_support::TempFolder folder_{"bks"};
};

TEST_F(BackupStreams, FileWithHolesAttributesAndModeGoesRoundTrip) {
  const std::string source = P("source");
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::pwrite(fd, "start", 5, 0));
    // Data at 0 and at 1 MiB, then a length of 3 MiB, leaves one hole between the two pieces and
    // another at the end.
    ASSERT_EQ(3, ::pwrite(fd, "mid", 3, 1 << 20));
    ASSERT_EQ(0, ::ftruncate(fd, 3 << 20));
    ::close(fd);
  }
  ASSERT_EQ(0, ::setxattr(source.c_str(), "user.comment", "hello", 5, 0));
  ASSERT_EQ(0, ::setxattr(source.c_str(), "user.empty", "", 0, 0));
  ASSERT_EQ(0, ::chmod(source.c_str(), 0750));

  const std::string stream = ReadAll(source, true);
  const auto records = Parse(stream);
  int sparse = 0, streams = 0, security = 0;
  for (const auto& r : records) {
    if (r.kind == BACKUP_SPARSE_BLOCK) {
      ++sparse;
      EXPECT_EQ(STREAM_SPARSE_ATTRIBUTE, r.attributes);
    }
    if (r.kind == BACKUP_ALTERNATE_DATA) ++streams;
    if (r.kind == BACKUP_SECURITY_DATA) ++security;
    EXPECT_NE(BACKUP_DATA, r.kind) << "a file with holes goes as sparse blocks";
  }
  // The two written pieces lie apart and need a block each. This is only a lower bound, as the
  // file also ends in a hole.
  EXPECT_GE(sparse, 2);
  // One for each attribute set above: the empty one must get a record too.
  EXPECT_EQ(2, streams);
  EXPECT_EQ(1, security);
  EXPECT_EQ(BACKUP_SECURITY_DATA, records.back().kind) << "security last";

  const std::string target = P("target");
  HANDLE h = CreateFileW(W(target).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD error = 0;
  // The same stream is written twice to one handle. Slices of 7 split the 20-byte header over
  // three calls; the large slice then writes over the finished file, which must end up the same.
  for (size_t slice : {size_t{7}, size_t{65536}}) EXPECT_TRUE(WriteAll(h, stream, slice, error)) << error;
  CloseHandle(h);
  EXPECT_EQ(0, std::system(("cmp -s " + source + " " + target).c_str()));
  struct stat a {}, b {};
  ::stat(source.c_str(), &a);
  ::stat(target.c_str(), &b);
  EXPECT_EQ(a.st_size, b.st_size);
  EXPECT_EQ(a.st_mode, b.st_mode);
  // st_blocks counts 512-byte units, so the limit is 32 KiB, while 3 MiB written out in full would
  // take 6144.
  EXPECT_LT(b.st_blocks, 64) << "the holes stay holes";
  char value[16] = {};
  EXPECT_EQ(5, ::getxattr(target.c_str(), "user.comment", value, sizeof value));
  EXPECT_STREQ("hello", value);
  // Zero means present but empty; a missing attribute would give -1.
  EXPECT_EQ(0, ::getxattr(target.c_str(), "user.empty", value, sizeof value));
}

TEST_F(BackupStreams, PlainFileSymbolicLinkAndFolder) {
  const std::string file = P("plain");
  std::string content(100000, 'p');
  { FILE* f = std::fopen(file.c_str(), "wb"); std::fwrite(content.data(), 1, content.size(), f); std::fclose(f); }
  // Without holes, attributes or a request for security, the data record stands alone.
  auto records = Parse(ReadAll(file, false));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(BACKUP_DATA, records[0].kind);
  EXPECT_EQ(content, records[0].data);

  ASSERT_EQ(0, ::symlink("plain", P("link").c_str()));
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the stream would be that of the
  // file it points to.
  records = Parse(ReadAll(P("link"), false, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(BACKUP_REPARSE_DATA, records[0].kind);
  const std::string link_stream = ReadAll(P("link"), false, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);

  // The target starts as an ordinary new file; writing the reparse record has to turn it into a
  // link.
  HANDLE h = CreateFileW(W(P("restored-link")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD error = 0;
  EXPECT_TRUE(WriteAll(h, link_stream, 4096, error)) << error;
  CloseHandle(h);
  char target[64] = {};
  EXPECT_EQ(5, ::readlink(P("restored-link").c_str(), target, sizeof target));
  EXPECT_STREQ("plain", target);

  ::mkdir(P("dir").c_str(), 0755);
  ASSERT_EQ(0, ::setxattr(P("dir").c_str(), "user.x", "1", 1, 0));
  // A folder has no data record: one record is for the attribute, the other comes from asking for
  // security. The user. prefix is dropped, so user.x is named :x:$DATA.
  records = Parse(ReadAll(P("dir"), true));
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(u":x:$DATA", records[0].name);
}

TEST_F(BackupStreams, SeekStaysInsideTheCurrentRecord) {
  const std::string file = P("f");
  { FILE* f = std::fopen(file.c_str(), "wb"); std::fputs("0123456789", f); std::fclose(f); }
  ::setxattr(file.c_str(), "user.a", "AB", 2, 0);
  HANDLE h = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  void* context = nullptr;
  BYTE buffer[64];
  DWORD read = 0, low = 0, high = 0;
  // Exactly the header is read, so the seeks below start at the first of the ten data bytes.
  ASSERT_TRUE(BackupRead(h, buffer, 20, &read, FALSE, FALSE, &context));
  EXPECT_TRUE(BackupSeek(h, 4, 0, &low, &high, &context));
  EXPECT_EQ(4u, low);
  // Only the rest of the record: six bytes.
  EXPECT_FALSE(BackupSeek(h, 100, 0, &low, &high, &context));
  // A seek past the end fails but still moves as far as the record goes: after 4 of 10 bytes, low
  // reports the other 6.
  EXPECT_EQ(ERROR_SEEK, GetLastError());
  EXPECT_EQ(6u, low);
  // Now at the next header: nothing moves.
  EXPECT_FALSE(BackupSeek(h, 1, 0, &low, &high, &context));
  EXPECT_EQ(0u, low);
  // The failed seeks must leave the stream on the header of the next record, the one for user.a.
  ASSERT_TRUE(BackupRead(h, buffer, 20, &read, FALSE, FALSE, &context));
  uint32_t kind = 0;
  std::memcpy(&kind, buffer, 4);
  EXPECT_EQ(BACKUP_ALTERNATE_DATA, kind);
  BackupRead(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
  CloseHandle(h);
}

TEST_F(BackupStreams, MalformedRecordsAreRefused) {
  // Attributes stay zero; only the fields that the cases vary are filled in.
  auto header = [](uint32_t kind, uint64_t size, uint32_t name_size) {
    std::string h(20, '\0');
    std::memcpy(&h[0], &kind, 4);
    std::memcpy(&h[8], &size, 8);
    std::memcpy(&h[16], &name_size, 4);
    return h;
  };
  // The first three cases are bare headers, so they have to be refused before any name or data
  // arrives. The last one announces 4 bytes, too few for a descriptor's 20-byte header.
  const std::string cases[] = {
      header(BACKUP_DATA, 0, 1u << 30),                         // a name of 1 GiB
      header(BACKUP_DATA, uint64_t{1} << 63, 0),                 // a negative size
      header(BACKUP_SECURITY_DATA, uint64_t{1} << 32, 0),        // a huge descriptor
      header(BACKUP_SPARSE_BLOCK, 4, 0) + "abcd",                // no room for the offset
      header(BACKUP_ALTERNATE_DATA, 1, 4) + std::string("x\0y\0", 4) + "v",  // not :name:$DATA
      header(BACKUP_SECURITY_DATA, 4, 0) + "junk",
  };
  for (const std::string& stream : cases) {
    HANDLE h = CreateFileW(W(P("t")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD error = 0;
    // Slices of 3 spread the header over seven calls, so the check must work on a header put
    // together piece by piece.
    EXPECT_FALSE(WriteAll(h, stream, 3, error));
    EXPECT_EQ(ERROR_INVALID_DATA, error);
    CloseHandle(h);
  }
}

// Wraps a descriptor in a header with no name and no attributes, its size being the descriptor's
// full length.
std::string SecurityRecord(const std::string& descriptor) {
  std::string record(20, '\0');
  const uint32_t kind = BACKUP_SECURITY_DATA;
  const uint64_t size = descriptor.size();
  std::memcpy(&record[0], &kind, 4);
  std::memcpy(&record[8], &size, 8);
  return record + descriptor;
}

// A security record whose descriptor names parts outside the record is
// refused whole: no mode, owner or group comes from it.
TEST_F(BackupStreams, SecurityWithPartsOutsideItsRecordIsRefused) {
  const std::string path = P("secured");
  // Restores one descriptor onto a fresh file and returns the result with the permission bits
  // found afterwards.
  auto write = [&](const std::string& descriptor, DWORD& error) {
    ::unlink(path.c_str());
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    // A known starting mode, so that any change made by a refused record shows.
    EXPECT_EQ(0, ::chmod(path.c_str(), 0600));
    error = 0;
    const BOOL ok = WriteAll(h, SecurityRecord(descriptor), 5, error);
    CloseHandle(h);
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st));
    return std::make_pair(ok, st.st_mode & 07777);
  };
  DWORD error = 0;
  // The well-formed descriptor goes first: it must be applied as mode 0754, or the refusals below
  // would prove nothing.
  const auto applied = write(descriptor_cases::OwnForm().bytes, error);
  EXPECT_TRUE(applied.first) << error;
  EXPECT_EQ(descriptor_cases::kOwnFormMode, applied.second);
  for (const auto& c : descriptor_cases::MalformedCases()) {
    SCOPED_TRACE(c.what);
    // Only the first size bytes belong to the record; the cut cases are shorter than the bytes
    // they carry.
    const auto refused = write(c.bytes.substr(0, c.size), error);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(ERROR_INVALID_DATA, error);
    EXPECT_EQ(0600u, refused.second);
  }
}

TEST(Privileges, NamesAndCapabilities) {
  LUID luid{};
  EXPECT_TRUE(LookupPrivilegeValueA(nullptr, "SeBackupPrivilege", &luid));
  EXPECT_EQ(17u, luid.LowPart);
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &luid));
  EXPECT_EQ(ERROR_NO_SUCH_PRIVILEGE, GetLastError());
  HANDLE token = nullptr;
  // On Windows -2 stands for the current thread and -1 for the current process. A thread without a
  // token of its own gives ERROR_NO_TOKEN, and the process token is opened instead.
  EXPECT_FALSE(OpenThreadToken(reinterpret_cast<HANDLE>(-2), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(ERROR_NO_TOKEN, GetLastError());
  ASSERT_TRUE(OpenProcessToken(reinterpret_cast<HANDLE>(-1), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES state{1, {{{18, 0}, SE_PRIVILEGE_ENABLED}}};
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &state, sizeof state, nullptr, nullptr));
  // The call returns TRUE even if a privilege was not granted; only the last error tells, so it is
  // read before anything else can change it.
  const DWORD answer = GetLastError();
  EXPECT_TRUE(answer == ERROR_SUCCESS || answer == ERROR_NOT_ALL_ASSIGNED);
  // Root must get ERROR_SUCCESS. For other users this compares answer with itself, and the line
  // above sets the limits.
  EXPECT_EQ(::geteuid() == 0 ? ERROR_SUCCESS : answer, answer);
  CloseHandle(token);
}

TEST(NtFeatures, EncryptionAndShortNamesAreNotSupported) {
  // Starts non-null so that the check below shows the call clearing it.
  void* context = reinterpret_cast<void*>(1);
  EXPECT_EQ(ERROR_NOT_SUPPORTED, OpenEncryptedFileRawW(u"C:\\tmp", 0, &context));
  EXPECT_EQ(nullptr, context);
  EXPECT_FALSE(EncryptFileW(u"C:\\tmp"));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  EXPECT_FALSE(SetFileShortNameW(nullptr, u"A~1"));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  // On Windows a null target with this flag means deletion at the next start.
  EXPECT_FALSE(MoveFileExW(u"C:\\tmp\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
}

}  // namespace
