/*
 * Backs up entries of one real folder into chunks in memory, restores them into another, and then
 * looks at the result with Linux calls and shell commands. The fixture opens both folders through
 * the Windows directory layer; a backup request fills a target with numbered chunks, and a restore
 * request reads them back from a source, so a test can cut, damage or swap chunks in between.
 * IOCTL itself returns no error here: it is taken from the directory object afterwards. Failures
 * are produced by replacing single platform functions for the life of an override object, and the
 * replacements pass what they do not script to the default functions. Their scripts live in
 * globals, which a test must set before the call that uses them.
 */
#include "core/file/windows/winnt_backup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/file/memory_file.h"
#include "core/file/windows/the_identifier.h"
#include "core/file/windows/windows_dir.h"
#include "core/file/windows/winnt_dir.h"
#include "core/file/windows/winnt_dir_requests.h"
#include "platform/win/backup_streams.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "testing/support/temp_folder.h"

namespace {

// Widens byte by byte without decoding UTF-8, so it is right only for ASCII paths.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Returns what the command printed, with its final newline, which is why the listings below are
// compared with texts such as "photo\n". The exit status is dropped, and a pipe that cannot be
// opened gives an empty string.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Chunks kept in memory, in order.
using Chunks = std::vector<std::pair<uint8_t, std::string>>;

// Every MakeSink call starts a new chunk, so a backup that opened the same chunk twice would show
// a repeated digit in Kinds().
class MemoryTarget : public BackupTarget {
 public:
  // Keeps the vector and an index instead of a reference to its chunk: a later emplace_back may
  // move the elements, and a reference would then dangle.
  class Sink : public file_backup_stream {
   public:
    Sink(Chunks& chunks, size_t index) : chunks_(chunks), index_(index) {}
    void Write(std::unique_ptr<raw_data> data) override {
      // Once an error is stored the remaining blocks are dropped, so the chunk holds only what
      // arrived before it.
      if (HasError()) return;
      // The payload starts at offset within the block, not at its first byte.
      chunks_[index_].second.append(reinterpret_cast<const char*>(data->data + data->offset), data->length);
    }

   private:
    Chunks& chunks_;
    size_t index_;
  };
  file_backup_stream* MakeSink(uint8_t kind) override {
    chunks.emplace_back(kind, std::string());
    // The target keeps no pointer to the sink; it belongs to the caller. The target must outlive
    // it, because the sink writes into the target's vector.
    return new Sink(chunks, chunks.size() - 1);
  }
  // One digit per chunk in order of creation: "125" is a chunk of kind 1, then 2, then 5. This is
  // readable only while kinds stay below 10.
  std::string Kinds() const {
    std::string kinds;
    for (const auto& chunk : chunks) kinds += static_cast<char>('0' + chunk.first);
    return kinds;
  }
  const std::string& Chunk(uint8_t kind) const {
    for (const auto& chunk : chunks)
      if (chunk.first == kind) return chunk.second;
    // Static, so the returned reference stays valid when no chunk matches. A missing chunk
    // therefore looks like an empty one, and Kinds() tells them apart.
    static const std::string none;
    return none;
  }
  Chunks chunks;
};

class MemorySource : public RestoreSource {
 public:
  explicit MemorySource(Chunks chunks) : chunks_(std::move(chunks)) {}
  i_file* NextChunk(uint8_t& kind) override {
    if (next_ >= chunks_.size()) {
      // The end of the source is a null chunk together with a stored end-of-file error, which the
      // restore can pass on as its reason.
      StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
      return nullptr;
    }
    kind = chunks_[next_].first;
    Common::MemoryFile* file = Common::NewMemoryFile();
    file->Write(chunks_[next_].second.data(), chunks_[next_].second.size());
    // Writing leaves the position at the end, so without this the restore would read an empty
    // chunk.
    file->Seek(0);
    ++next_;
    return file;
  }

 private:
  Chunks chunks_;
  size_t next_ = 0;
};

class ScriptedCallback : public BackupCallback {
 public:
  void Progress(uint64_t total) override { last_total = total; }
  bool IsCancelled() override { return false; }
  // Notes the error and the path, lets the test act, then answers from the queue. An empty queue
  // answers cancel, so a backup that keeps failing cannot ask for ever.
  int32_t Ask(const Common::Error& error, const char16_t* path) override {
    asked.push_back(error.Code());
    asked_path = path ? path : u"";
    // Runs before the answer is given, so a test can change the file between a failed attempt and
    // its repetition.
    if (on_ask) on_ask();
    if (answers.empty()) return kAnswerCancel;
    const int32_t answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<int32_t> answers;
  std::vector<int32_t> asked;
  std::function<void()> on_ask;
  std::u16string asked_path;
  uint64_t last_total = 0;
};

class NtBackup : public ::testing::Test {
 protected:
  // The root directory object exists only for this method; the two folders opened from it are used
  // after it is gone. If a folder could not be opened, or is not a winnt_dir, the pointer is null
  // and the assertion stops the test.
  void SetUp() override {
    ::mkdir((folder_ / "from").c_str(), 0755);
    ::mkdir((folder_ / "to").c_str(), 0755);
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    from_.reset(dynamic_cast<winnt_dir*>(root->OpenDir(Wide(folder_ / "from").c_str())));
    to_.reset(dynamic_cast<winnt_dir*>(root->OpenDir(Wide(folder_ / "to").c_str())));
    ASSERT_TRUE(from_ && to_);
  }
  // Tests leave read-only entries behind, so write permission is given back before folder_ is
  // destroyed and its contents are removed.
  void TearDown() override { std::system(("chmod -R u+w " + folder_.Path()).c_str()); }

  std::string From(const std::string& name) { return folder_ / ("from/" + name); }
  std::string To(const std::string& name) { return folder_ / ("to/" + name); }

  // A null name backs up the folder itself. The request holds plain pointers, so the identifier,
  // target and callback must live until IOCTL returns; the identifier does so through id.
  Common::Error Backup(const char16_t* name, MemoryTarget& target, uint32_t options = 0,
                       BackupCallback* callback = nullptr) {
    std::unique_ptr<the_identifier> id(name ? new the_identifier(name) : nullptr);
    winnt_backup_request request;
    request.code = IoctlCode("BKUP");
    request.target = &target;
    request.callback = callback;
    request.options = options;
    request.entry = id.get();
    from_->IOCTL(request);
    return from_->TakeError();
  }
  // Takes the chunks by value and moves them into the source, so one backup can be restored
  // several times. Without a dir the restore goes into the "to" folder.
  Common::Error Restore(const char16_t* name, Chunks chunks, uint32_t options = 0, winnt_dir* dir = nullptr,
                        BackupCallback* callback = nullptr) {
    MemorySource source(std::move(chunks));
    winnt_restore_request request;
    request.code = IoctlCode("RSTR");
    request.source = &source;
    request.callback = callback;
    request.options = options;
    request.entry = name;
    (dir ? dir : to_.get())->IOCTL(request);
    return (dir ? dir : to_.get())->TakeError();
  }
  // A file with user attributes, holes and the read-only bit.
  void MakeRichFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(6, ::pwrite(fd, "header", 6, 0));
    // Written 5 MiB into the file, which leaves a hole after the six header bytes. Extending the
    // file to 8 MiB below leaves a second hole at the end with no data after it.
    ASSERT_EQ(4, ::pwrite(fd, "tail", 4, 5 << 20));
    ASSERT_EQ(0, ::ftruncate(fd, 8 << 20));
    ::close(fd);
    ASSERT_EQ(0, ::setxattr(path.c_str(), "user.origin", "camera", 6, 0));
    ASSERT_EQ(0, ::setxattr(path.c_str(), "user.rating", "5", 1, 0));
    // The second entry is the modification time. Its 123000 microseconds show whether fractions of
    // a second survive.
    struct timeval times[2] = {{1600000000, 0}, {1600000000, 123000}};
    ASSERT_EQ(0, ::utimes(path.c_str(), times));
    // Comes last because an ordinary user cannot set user attributes on a file without write
    // permission.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
  }

  test_support::TempFolder folder_{"ntbk"};
  std::unique_ptr<winnt_dir> from_;
  std::unique_ptr<winnt_dir> to_;
};

TEST_F(NtBackup, FileWithAttributesHolesAndReadOnlyBitRestoresIntoAnotherFolder) {
  MakeRichFile(From("photo"));
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"photo", target).Failed());
  EXPECT_EQ("125", target.Kinds());
  ASSERT_FALSE(Restore(u"photo", target.chunks).Failed());

  EXPECT_EQ(0, std::system(("cmp -s " + From("photo") + " " + To("photo")).c_str()));
  // getfattr prints the file name it was given, so it runs inside each folder with the bare name;
  // full paths would make the two outputs differ.
  const std::string attributes_from = Output("cd " + folder_.Path() + "/from && getfattr -d photo 2>/dev/null");
  const std::string attributes_to = Output("cd " + folder_.Path() + "/to && getfattr -d photo 2>/dev/null");
  EXPECT_NE(std::string::npos, attributes_from.find("user.origin=\"camera\""));
  EXPECT_EQ(attributes_from, attributes_to);
  EXPECT_EQ(Output("stat -c '%a %s %Y %U %G' " + From("photo")), Output("stat -c '%a %s %Y %U %G' " + To("photo")));
  struct stat st {};
  ASSERT_EQ(0, ::stat(To("photo").c_str(), &st));
  // st_blocks counts units of 512 bytes. A fully written file of 8 MiB would take 16384 of them,
  // so fewer than 256, or 128 KiB, means the holes were not filled with zeros.
  EXPECT_LT(st.st_blocks, 256) << "holes stay holes";
  EXPECT_EQ(123000, st.st_mtim.tv_nsec / 1000);
  // No temporary name is left behind.
  EXPECT_EQ("photo\n", Output("ls " + folder_.Path() + "/to"));
}

TEST_F(NtBackup, FolderAndSymbolicLinkRestore) {
  ::mkdir(From("album").c_str(), 0750);
  ASSERT_EQ(0, ::setxattr(From("album").c_str(), "user.kind", "album", 5, 0));
  // The target does not exist on purpose: the link must be carried as its literal text, without
  // being resolved or shortened.
  ASSERT_EQ(0, ::symlink("album/../photo-that-is-not-there", From("link").c_str()));
  MemoryTarget folder, link;
  ASSERT_FALSE(Backup(u"album", folder).Failed());
  ASSERT_FALSE(Backup(u"link", link).Failed());
  EXPECT_EQ("125", folder.Kinds());
  ASSERT_FALSE(Restore(u"album", folder.chunks).Failed());
  ASSERT_FALSE(Restore(u"link", link.chunks).Failed());
  struct stat st {};
  ASSERT_EQ(0, ::stat(To("album").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  char value[16] = {};
  EXPECT_EQ(5, ::getxattr(To("album").c_str(), "user.kind", value, sizeof value));
  // readlink does not terminate the text, so the zeroed buffer does.
  char target[128] = {};
  ASSERT_GT(::readlink(To("link").c_str(), target, sizeof target), 0);
  EXPECT_STREQ("album/../photo-that-is-not-there", target);

  // The folder itself (no entry) backs up and restores in place.
  MemoryTarget self;
  ASSERT_FALSE(Backup(nullptr, self).Failed());
  EXPECT_EQ('1', self.Kinds()[0]);
}

// Two kinds of bad stream are tried against an existing read-only file: one with bytes that form
// no record at its start, and one that ends too early. Content, mode and folder listing must all
// be as before, and only then is the complete stream restored.
TEST_F(NtBackup, AFailedRestoreLeavesTheOriginalFile) {
  std::ofstream(To("doc")) << "original";
  ::chmod(To("doc").c_str(), 0444);
  std::ofstream(From("doc")) << "replacement";
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"doc", target).Failed());
  // The backup stream cut in the middle of a record.
  Chunks cut = target.chunks;
  // Cutting 5 bytes from the end makes the failure come late, after earlier parts of the stream
  // were already accepted.
  for (auto& chunk : cut)
    if (chunk.first == kChunkBackupStream) chunk.second.resize(chunk.second.size() - 5);
  Chunks damaged = target.chunks;
  for (auto& chunk : damaged)
    if (chunk.first == kChunkBackupStream) chunk.second = std::string(20, '\xFF') + chunk.second;
  for (const Chunks& chunks : {damaged, cut}) {
    const Common::Error error = Restore(u"doc", chunks);
    EXPECT_EQ(file_error::kRecovering, error.Code());
    std::ifstream in(To("doc"));
    std::string text;
    in >> text;
    EXPECT_EQ("original", text);
    struct stat st {};
    ::stat(To("doc").c_str(), &st);
    EXPECT_EQ(0444u, st.st_mode & 07777);
    // Only the original is listed, so the partly written temporary file was removed as well.
    EXPECT_EQ("doc\n", Output("ls " + folder_.Path() + "/to"));
  }
  // The complete one replaces the read-only original.
  ASSERT_FALSE(Restore(u"doc", target.chunks).Failed());
  std::ifstream in(To("doc"));
  std::string text;
  in >> text;
  EXPECT_EQ("replacement", text);
}

TEST_F(NtBackup, AFailedFolderRestoreNeverRemovesTheFolder) {
  ::mkdir(To("keep").c_str(), 0755);
  // The attributes as four little-endian bytes: 0x10 is FILE_ATTRIBUTE_DIRECTORY. The entry is
  // thus restored as a folder, and the garbage stream that follows makes it fail. The folder was
  // there before the restore, so cleaning up must not delete it.
  uint8_t folder[4] = {0x10, 0, 0, 0};
  const Common::Error error =
      Restore(u"keep", Chunks{{kChunkAttributes, std::string(reinterpret_cast<char*>(folder), 4)},
                              {kChunkBackupStream, std::string(20, '\xFF')}});
  EXPECT_EQ(file_error::kRecovering, error.Code());
  struct stat st {};
  EXPECT_EQ(0, ::stat(To("keep").c_str(), &st));
}

// The only chunk is a times chunk, with no attributes chunk before it to say what the entry is.
// The restore fails with the recovery error, keeps the end of file as its reason and creates
// nothing.
TEST_F(NtBackup, ASourceWithoutHeaderRestoresNothingAndSaysSo) {
  const Common::Error error = Restore(u"nothing", Chunks{{kChunkTimes, std::string(16, '\0')}});
  EXPECT_EQ(file_error::kRecovering, error.Code());
  EXPECT_EQ(file_error::kEndOfFile, error.GetReason().Code());
  EXPECT_EQ("", Output("ls " + folder_.Path() + "/to"));
}

TEST_F(NtBackup, TimesAndAttributesOptions) {
  std::ofstream(From("t")) << "t";
  ::chmod(From("t").c_str(), 0444);
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"t", target).Failed());
  // Without security and without times, and keeping the attributes: the
  // file gets the process's defaults.
  ASSERT_FALSE(Restore(u"t", target.chunks, kRestoreNoSecurity | kRestoreIgnoreTimes | kRestoreKeepAttributes).Failed());
  struct stat st {};
  ::stat(To("t").c_str(), &st);
  // The source was 0444. That mode must come back neither through the security data nor through
  // the read-only attribute, since both are switched off.
  EXPECT_NE(0444u, st.st_mode & 07777);
  EXPECT_GT(st.st_mtime, 1600000000 + 100000000);
  // A times chunk of 0 and 0 sets nothing.
  Chunks chunks = target.chunks;
  for (auto& chunk : chunks)
    if (chunk.first == kChunkTimes) chunk.second.assign(16, '\0');
  ASSERT_FALSE(Restore(u"t2", chunks).Failed());
}

TEST_F(NtBackup, DropOptionsAndAFolderWithOptionEight) {
  std::ofstream(From("f")) << "data";
  ::setxattr(From("f").c_str(), "user.a", "1", 1, 0);
  ::mkdir(From("d").c_str(), 0755);
  MemoryTarget folder, file, no_data;
  // For a folder this option leaves no chunk at all, while the file below still gets its
  // attributes and its stream.
  EXPECT_FALSE(Backup(u"d", folder, kBackupDropOther).Failed());
  EXPECT_EQ("", folder.Kinds());
  EXPECT_FALSE(Backup(u"f", file, kBackupDropOther).Failed());
  EXPECT_EQ("12", file.Kinds());
  EXPECT_EQ(std::string::npos, file.Chunk(2).find("user") );
  // A record header of 20 bytes and the 4 bytes of "data". A record for the user attribute would
  // make the chunk longer.
  EXPECT_EQ(20u + 4u, file.Chunk(2).size()) << "only the data record";
  EXPECT_FALSE(Backup(u"f", no_data, kBackupDropData | kBackupNoSecurity).Failed());
  EXPECT_EQ("125", no_data.Kinds());
  // Dropping the data drops only that record. Chunk 2 itself is still made for the other records.
  EXPECT_EQ(std::string::npos, no_data.Chunk(2).find("data"));
}

// BackupRead that fails once in the middle of the data.
int g_reads_before_failure = -1;
// The counter is the number of reads that still succeed: with 3, three reads pass and the fourth
// fails. A value of -1 switches the failure off. Abort calls only release the context, so they are
// passed on without being counted.
BOOL FailingBackupRead(HANDLE file, BYTE* buffer, DWORD count, DWORD* read, BOOL abort, BOOL security, LPVOID* context) {
  if (!abort && g_reads_before_failure == 0) {
    // Switched off before failing, so the repeated attempt reads through to the end.
    g_reads_before_failure = -1;
    if (read) *read = 0;
    ::SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  if (!abort && g_reads_before_failure > 0) --g_reads_before_failure;
  // Goes to the default table, because g_backup.BackupRead points to this function while the
  // override is active and would call itself.
  return platform::backup_defaults().BackupRead(file, buffer, count, read, abort, security, context);
}

TEST_F(NtBackup, ARepeatedBackupResumesTheStreamWhereItStopped) {
  {
    std::string big(300000, '\0');
    // 131 and 251 share no factor, so the pattern repeats only every 251 bytes: 0, 131, 11 and so
    // on. Resuming at a wrong offset therefore changes the chunk, unless the error is a multiple
    // of 251.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(From("big"), std::ios::binary) << big;
  }
  MemoryTarget clean;
  ASSERT_FALSE(Backup(u"big", clean).Failed());

  // Stays active to the end of the test. The reference backup is taken before it, and the parts
  // below only set the counter again.
  platform::ApiOverride fail(platform::g_backup.BackupRead, &FailingBackupRead);
  g_reads_before_failure = 3;
  ScriptedCallback callback;
  callback.answers = {kAnswerRetry};
  MemoryTarget resumed;
  ASSERT_FALSE(Backup(u"big", resumed, 0, &callback).Failed());
  EXPECT_EQ(1u, callback.asked.size());
  EXPECT_EQ(file_error::kRead, callback.asked[0]);
  EXPECT_EQ("125", resumed.Kinds()) << "chunk 1 once, chunk 2 continued";
  // The target was not reset between the attempts, so equal bytes mean the second one skipped
  // exactly what the first had delivered.
  EXPECT_EQ(clean.Chunk(2), resumed.Chunk(2));

  // Without a callback a failure is not repeated; an answer of 0 cancels.
  g_reads_before_failure = 1;
  MemoryTarget plain;
  EXPECT_EQ(file_error::kRead, Backup(u"big", plain).Code());
  g_reads_before_failure = 1;
  // Has no answers, so the first question is answered with cancel. The result is then the cancel
  // error with the read error as its reason.
  ScriptedCallback cancel;
  MemoryTarget cancelled;
  const Common::Error error = Backup(u"big", cancelled, 0, &cancel);
  EXPECT_EQ(file_error::kCanceled, error.Code());
  EXPECT_EQ(file_error::kRead, error.GetReason().Code());
}

// The callback changes the file's time while the backup waits for an answer. The second attempt
// must notice that it would join two states of the file and end with its own error.
TEST_F(NtBackup, AFileThatChangesBetweenAttemptsIsReported) {
  std::ofstream(From("moving")) << std::string(200000, 'm');
  platform::ApiOverride fail(platform::g_backup.BackupRead, &FailingBackupRead);
  g_reads_before_failure = 1;
  ScriptedCallback callback;
  // Two retries are offered but only one question is expected: a changed file ends the backup
  // without asking again.
  callback.answers = {kAnswerRetry, kAnswerRetry};
  callback.on_ask = [&] {
    struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimes(From("moving").c_str(), times);
  };
  MemoryTarget target;
  EXPECT_EQ(file_error::kFileChanged, Backup(u"moving", target, 0, &callback).Code());
  EXPECT_EQ(1u, callback.asked.size());
}

// A scripted encrypting file system.
std::vector<std::string> g_exported;
std::string g_imported;
// Reports the real attributes with the encrypted bit added, so ordinary test files take the path
// for encrypted ones.
BOOL EncryptedAttributes(LPCWSTR path, int level, void* info) {
  if (!platform::backup_defaults().GetFileAttributesExW(path, level, info)) return FALSE;
  static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info)->dwFileAttributes |= FILE_ATTRIBUTE_ENCRYPTED;
  return TRUE;
}
std::string g_raw_path;
// Remembers the file's Linux path, because the import function gets only the context and has to
// create the file there. The context is a non-null token that the scripted functions never
// dereference.
DWORD OpenRaw(LPCWSTR path, ULONG, void** context) {
  if (!path || !*path) return ERROR_FILE_NOT_FOUND;  // the warm-up call
  platform::WindowsPathToLinux(path, g_raw_path);
  *context = reinterpret_cast<void*>(1);
  return 0;
}
DWORD OpenRawRefused(LPCWSTR, ULONG, void**) { return ERROR_ACCESS_DENIED; }
// Hands the blocks over one at a time; an answer other than 0 from the callback ends the export
// and becomes its result.
DWORD ExportRaw(PFE_EXPORT_FUNC callback, void* callback_context, void*) {
  for (auto& block : g_exported) {
    if (DWORD answer = callback(reinterpret_cast<BYTE*>(block.data()), callback_context, static_cast<ULONG>(block.size())))
      return answer;
  }
  return 0;
}
// Asks for data until the callback reports a length of 0. The length goes in as the room in the
// buffer and comes back as the bytes filled in. The 18 bytes of the test do not fit the 5-byte
// buffer, so the callback has to continue across calls and across block boundaries.
DWORD ImportRaw(PFE_IMPORT_FUNC callback, void* callback_context, void*) {
  for (;;) {
    BYTE buffer[5];
    ULONG length = sizeof buffer;
    if (DWORD answer = callback(buffer, callback_context, &length)) return answer;
    if (length == 0) {
      std::ofstream(g_raw_path) << "decrypted";  // the import makes the file
      return 0;
    }
    g_imported.append(reinterpret_cast<char*>(buffer), length);
  }
}
void CloseRaw(void*) {}

TEST_F(NtBackup, EncryptedFilesGoThroughTheirRawForm) {
  std::ofstream(From("secret")) << "plain";
  platform::ApiOverride attributes(platform::g_backup.GetFileAttributesExW, &EncryptedAttributes);
  platform::ApiOverride open(platform::g_nt_features.OpenEncryptedFileRawW, &OpenRaw);
  platform::ApiOverride read(platform::g_nt_features.ReadEncryptedFileRaw, &ExportRaw);
  platform::ApiOverride write(platform::g_nt_features.WriteEncryptedFileRaw, &ImportRaw);
  platform::ApiOverride close(platform::g_nt_features.CloseEncryptedFileRaw, &CloseRaw);
  g_exported = {"raw-1", "raw-22", "raw-333"};
  MemoryTarget target;
  const Common::Error first = Backup(u"secret", target);
  ASSERT_FALSE(first.Failed()) << Common::ErrorToText(first);
  // Chunk 3, the raw form, takes the place of chunk 2. The three exported blocks end up joined in
  // it without their boundaries.
  EXPECT_EQ("135", target.Kinds());
  EXPECT_EQ("raw-1raw-22raw-333", target.Chunk(3));

  // With option 2 the file goes through its backup stream.
  MemoryTarget as_stream;
  ASSERT_FALSE(Backup(u"secret", as_stream, kBackupEncryptedAsStream).Failed());
  EXPECT_EQ("125", as_stream.Kinds());

  g_imported.clear();
  ASSERT_FALSE(Restore(u"secret", target.chunks).Failed());
  EXPECT_EQ("raw-1raw-22raw-333", g_imported);
  EXPECT_EQ("secret\n", Output("ls " + folder_.Path() + "/to"));

  // Only opening is replaced, so the backup fails at its first raw call. The reason must name that
  // function and carry the mapped access error.
  platform::ApiOverride refused(platform::g_nt_features.OpenEncryptedFileRawW, &OpenRawRefused);
  MemoryTarget failed;
  const Common::Error error = Backup(u"secret", failed);
  EXPECT_EQ(file_error::kBackupStep, error.Code());
  EXPECT_EQ(file_error::kAccessDenied, error.GetReason().Code());
  EXPECT_STREQ("OpenEncryptedFileRawW", error.GetReason().Head()->type->GetString(error.GetReason().Head(), "function"));
}

// No override is active here, so the default functions answer. The file reports no encrypted bit,
// and a request to encrypt fails with a system record somewhere in its chain of reasons.
TEST_F(NtBackup, WithoutTheEncryptingFileSystemNothingIsEncrypted) {
  std::ofstream(From("p")) << "p";
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(Wide(From("p")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED);
  winnt_encrypt_request request;
  request.code = IoctlCode("CRPT");
  request.name = u"p";
  request.encrypt = true;
  from_->IOCTL(request);
  const Common::Error error = from_->TakeError();
  EXPECT_TRUE(error.Failed());
  EXPECT_TRUE(error.FindCode(Common::kErrorSystemRecord).Failed());
}

std::u16string g_attributes_path;
// Keeps the path it was called with, then fails, so a test can see the exact spelling that reaches
// the API.
BOOL FailingAttributes(LPCWSTR path, int, void*) {
  g_attributes_path = path;
  ::SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// "\\?\C:" without a separator does not name the root folder, so one must be added before the
// attributes are read. The backup function is called directly because the request needs no
// directory object for this. The callback has no answers, which turns the failure into a cancel.
TEST(RepeatingBackup, AVolumeRootIsOpenedWithItsSeparator) {
  platform::ApiOverride attributes(platform::g_backup.GetFileAttributesExW, &FailingAttributes);
  MemoryTarget target;
  ScriptedCallback callback;
  winnt_backup_request request;
  request.target = &target;
  request.callback = &callback;
  const Common::Error error = RunRepeatingBackup(u"\\\\?\\C:", request, nullptr);
  EXPECT_EQ(file_error::kCanceled, error.Code());
  EXPECT_EQ(file_error::kAccessDenied, error.GetReason().Code());
  EXPECT_EQ(u"\\\\?\\C:\\", g_attributes_path);
  EXPECT_EQ(u"\\\\?\\C:\\\\", callback.asked_path);
  // Reading the attributes comes before any chunk is made, so this failure leaves the target
  // empty.
  EXPECT_EQ("", target.Kinds());
}

// AdjustTokenPrivileges returns TRUE even when it granted nothing; only the last error tells. A
// caller that checks just the return value would take this for success.
BOOL NotAllAssigned(HANDLE, BOOL, TOKEN_PRIVILEGES*, DWORD, TOKEN_PRIVILEGES*, DWORD*) {
  ::SetLastError(ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

TEST(Privileges, APrivilegeNotHeldIsAFailureEvenWhenTheCallSucceeds) {
  EXPECT_FALSE(EnablePrivilege("SeShutdownPrivilege").Code() == 0);
  platform::ApiOverride adjust(platform::g_backup.AdjustTokenPrivileges, &NotAllAssigned);
  const Common::Error error = EnablePrivilege("SeRestorePrivilege");
  EXPECT_EQ(file_error::kAccessDenied, error.Code());
  EXPECT_STREQ("AdjustTokenPrivileges", error.Head()->type->GetString(error.Head(), "function"));
}

TEST_F(NtBackup, DirectoryRequests) {
  std::ofstream(From("x")) << "x";
  winnt_times_request times;
  times.code = IoctlCode("STME");
  times.name = u"x";
  times.last_write = 1234567890123;
  from_->IOCTL(times);
  EXPECT_FALSE(from_->TakeError().Failed());
  struct stat st {};
  ::stat(From("x").c_str(), &st);
  // Times are given in milliseconds: 1234567890123 is second 1234567890, and the fraction does not
  // show in st_mtime.
  EXPECT_EQ(1234567890, st.st_mtime);
  const time_t before = st.st_mtime;
  times.last_write = 0;
  from_->IOCTL(times);
  ::stat(From("x").c_str(), &st);
  EXPECT_EQ(before, st.st_mtime) << "0 leaves a time as it is";

  winnt_short_name_request short_name;
  short_name.code = IoctlCode("SSFN");
  short_name.name = u"x";
  short_name.short_name = u"X~1";
  from_->IOCTL(short_name);
  EXPECT_EQ(file_error::kNotSupported, from_->TakeError().Code());

  winnt_restart_rename_request rename;
  rename.code = IoctlCode("PDRN");
  rename.source = u"x";
  from_->IOCTL(rename);
  EXPECT_EQ(file_error::kNotSupported, from_->TakeError().Code());
  EXPECT_EQ(0, ::access(From("x").c_str(), F_OK)) << "nothing was renamed or deleted";
  // A network source is turned down with the rename error, unlike the local one above, which
  // reaches the point of not being supported.
  rename.source = u"\\\\server\\share\\x";
  from_->IOCTL(rename);
  EXPECT_EQ(file_error::kRename, from_->TakeError().Code());

  winnt_fs_name_request fs;
  fs.code = IoctlCode("GFST");
  from_->IOCTL(fs);
  EXPECT_FALSE(from_->TakeError().Failed());
  EXPECT_NE(0, fs.name[0]);

  winnt_token_request token;
  token.code = IoctlCode("GWST");
  // Filled with some non-null address first, so that the null checked below must have been written
  // by the request.
  token.token = &token;
  from_->IOCTL(token);
  EXPECT_EQ(nullptr, token.token);

  ioctl_request unknown{IoctlCode("ZZZZ")};
  from_->IOCTL(unknown);
  EXPECT_EQ(file_error::kNotSupported, from_->TakeError().Code());
}

// Reads the security of one file as a blob and sets it on another. Files a and b start with
// different modes, so 0640 on b can only have come from the blob.
TEST_F(NtBackup, SecurityBlobsOfEntries) {
  std::ofstream(From("a")) << "a";
  std::ofstream(From("b")) << "b";
  ::chmod(From("a").c_str(), 0640);
  ::chmod(From("b").c_str(), 0600);
  std::unique_ptr<i_dir::iterator> it(from_->GetIterator(u"a"));
  ASSERT_TRUE(it);
  winnt_get_security_request get;
  get.code = IoctlCode("GRSQ");
  it->IOCTL(get);
  ASSERT_FALSE(it->HasError());
  ASSERT_TRUE(get.blob);
  // The request hands out an array the caller must free. The second request only borrows it, so it
  // has to stay alive until the last use of set.
  std::unique_ptr<uint8_t[]> blob(get.blob);

  winnt_set_security_request set;
  set.code = IoctlCode("SRSQ");
  set.name = u"b";
  set.blob = blob.get();
  set.length = get.length;
  from_->IOCTL(set);
  EXPECT_FALSE(from_->TakeError().Failed());
  struct stat st {};
  ::stat(From("b").c_str(), &st);
  EXPECT_EQ(0640u, st.st_mode & 0777);

  set.length = 10;  // the first length runs past the blob
  from_->IOCTL(set);
  EXPECT_EQ(file_error::kCorrupted, from_->TakeError().Code());
  ioctl_request unknown{IoctlCode("ZZZZ")};
  it->IOCTL(unknown);
  EXPECT_EQ(file_error::kNotSupported, it->PeekError().Code());
}

// BackupWrite refusing every write that carries security.
BOOL DeniedSecurity(HANDLE file, BYTE* buffer, DWORD count, DWORD* written, BOOL abort, BOOL security,
                    LPVOID* context) {
  // Only writes that carry both bytes and security are refused. Abort calls and writes without
  // security go through, so a restore that gives up the security can still finish.
  if (!abort && security && count > 0) {
    if (written) *written = 0;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return platform::backup_defaults().BackupWrite(file, buffer, count, written, abort, security, context);
}

TEST_F(NtBackup, SecurityThatCannotBeAppliedFailsUnlessTheCallerSaysGoOn) {
  std::ofstream(To("kept")) << "old";
  std::ofstream(From("kept")) << "new";
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"kept", target).Failed());
  // Installed after the backup, and kept for both restores: the first has no callback and must
  // leave the old file, the second is told to ignore the error and must replace it.
  platform::ApiOverride denied(platform::g_backup.BackupWrite, &DeniedSecurity);
  const Common::Error error = Restore(u"kept", target.chunks);
  EXPECT_EQ(file_error::kRecovering, error.Code());
  std::string text;
  std::ifstream(To("kept")) >> text;
  EXPECT_EQ("old", text);

  ScriptedCallback callback;
  callback.answers = {kAnswerIgnore};
  EXPECT_FALSE(Restore(u"kept", target.chunks, 0, nullptr, &callback).Failed());
  ASSERT_EQ(1u, callback.asked.size());
  // The callback is asked about security as such, not about a failed recovery, so ignoring it
  // skips only the security while the content is still written.
  EXPECT_EQ(file_error::kSecurityOpenForWrite, callback.asked[0]);
  std::ifstream(To("kept")) >> text;
  EXPECT_EQ("new", text);
}

TEST_F(NtBackup, RestoreSkipsAStreamTheFileAlreadyHolds) {
  std::ofstream(From("same")) << "same content";
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"same", target).Failed());
  std::string chunk = target.Chunk(kChunkBackupStream);
  Common::MemoryFile* file = Common::NewMemoryFile();
  file->Write(chunk.data(), chunk.size());
  file->Seek(0);
  std::unique_ptr<Common::MemoryFile> owned(file);
  EXPECT_TRUE(EqualToBackupStream(file, Wide(From("same")).c_str(), nullptr));
  std::ofstream(From("same")) << "other content";
  // The first comparison moved the position, so the chunk has to be read from its start again.
  file->Seek(0);
  EXPECT_FALSE(EqualToBackupStream(file, Wide(From("same")).c_str(), nullptr));
}

}  // namespace

namespace {

// A chunk that hands out its bytes in pieces: each read stops at the next
// cut, then reads are whole.
class PiecewiseChunk : public i_file {
 public:
  PiecewiseChunk(std::string bytes, std::deque<size_t> cuts) : bytes_(std::move(bytes)), cuts_(std::move(cuts)) {}
  using i_file::Read;
  // Returns at most the next cut, even when more was asked for and more is left. With cuts of 1, 2
  // and 3 the first three reads give at most that many bytes, and later ones as much as is asked
  // for. A count of 0 is the end of the chunk.
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    uint64_t n = std::min<uint64_t>(length, bytes_.size() - at_);
    if (!cuts_.empty()) {
      n = std::min<uint64_t>(n, cuts_.front());
      cuts_.pop_front();
    }
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    count = n;
  }

 private:
  std::string bytes_;
  std::deque<size_t> cuts_;
  size_t at_ = 0;
};

class PiecewiseSource : public RestoreSource {
 public:
  PiecewiseSource(Chunks chunks, std::deque<size_t> cuts) : chunks_(std::move(chunks)), cuts_(std::move(cuts)) {}
  i_file* NextChunk(uint8_t& kind) override {
    if (next_ >= chunks_.size()) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
      return nullptr;
    }
    kind = chunks_[next_].first;
    // The attributes chunk is handed out whole; every other chunk gets its own copy of the cuts,
    // so using them up in one does not affect the next.
    return new PiecewiseChunk(chunks_[next_++].second, kind == kChunkAttributes ? std::deque<size_t>{} : cuts_);
  }

 private:
  Chunks chunks_;
  std::deque<size_t> cuts_;
  size_t next_ = 0;
};

// Reads everything, including blanks and line ends, where reading with >> would stop at the first
// blank. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value's four bytes as they lie in memory, the form the attributes chunk has.
std::string Attributes(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Reads a chunk from a stream of bytes kept in memory.
std::unique_ptr<Common::MemoryFile> MemoryChunk(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
  file->Write(bytes.data(), bytes.size());
  file->Seek(0);
  return file;
}

// Only a real folder may take a folder's chunks. The source has mode 0777, set by chmod because
// mkdir's mode is reduced by the umask, so a mode applied to the wrong entry would be visible.
TEST_F(NtBackup, AFolderIsNeverRestoredOverSomethingElse) {
  ::mkdir(From("entry").c_str(), 0777);
  ::chmod(From("entry").c_str(), 0777);
  MemoryTarget folder;
  ASSERT_FALSE(Backup(u"entry", folder).Failed());

  // A regular file at the folder's name: a failure, and the file keeps its
  // bytes and its mode.
  std::ofstream(To("entry")) << "data";
  ::chmod(To("entry").c_str(), 0600);
  EXPECT_TRUE(Restore(u"entry", folder.chunks).Failed());
  struct stat st {};
  ASSERT_EQ(0, ::lstat(To("entry").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("data", ReadAll(To("entry")));

  // A link to a folder elsewhere is not a folder either, unless links are
  // followed (option 4).
  ::mkdir((folder_ / "elsewhere").c_str(), 0700);
  ASSERT_EQ(0, ::symlink((folder_ / "elsewhere").c_str(), To("linked").c_str()));
  EXPECT_TRUE(Restore(u"linked", folder.chunks).Failed());
  // stat follows the link and shows the folder it points to, whose mode must be unchanged; lstat
  // below shows the entry itself, which must still be a link.
  ASSERT_EQ(0, ::stat((folder_ / "elsewhere").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, ::lstat(To("linked").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The same restore with option 4 follows the link and succeeds.
  EXPECT_FALSE(Restore(u"linked", folder.chunks, kRestoreKeepAttributes).Failed());

  // An existing folder takes the chunks.
  ::mkdir(To("folder").c_str(), 0700);
  Chunks renamed = folder.chunks;
  EXPECT_FALSE(Restore(u"folder", renamed).Failed());
  ASSERT_EQ(0, ::stat(To("folder").c_str(), &st));
  EXPECT_EQ(0777u, st.st_mode & 07777);
}

// Links planted at every name the restore could have guessed for its
// temporary file, pointing at a file outside the folder.
TEST_F(NtBackup, ALinkPlantedBesideTheTargetIsNeverFollowed) {
  std::ofstream(From("doc")) << "restored";
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"doc", target).Failed());
  const std::string victim = folder_ / "victim";
  std::ofstream(victim) << "untouched";
  for (int n = 0; n < 200; ++n) {
    // A process id and a running number, for numbers 0 to 199. Opening one of these without
    // demanding a new file would write through the link into the victim.
    const std::string name = To("~pfr" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
    ASSERT_EQ(0, ::symlink(victim.c_str(), name.c_str()));
  }
  // The second round finds the file made by the first, so both a new target and an existing one
  // are covered.
  for (uint32_t options : {0u, kRestoreKeepAttributes}) {
    ASSERT_FALSE(Restore(u"doc", target.chunks, options).Failed());
    EXPECT_EQ("untouched", ReadAll(victim));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(To("doc").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("restored", ReadAll(To("doc")));
  }
  // 200 links and the restored file.
  EXPECT_EQ("201\n", Output("ls " + folder_.Path() + "/to | wc -l")) << "the planted links stay, nothing else is left";
}

// A stream that puts a link where the attributes chunk says a plain
// read-only file is: the attributes never reach the link's target.
TEST_F(NtBackup, AttributesAreNeverSetThroughALinkTheStreamMade) {
  const std::string victim = folder_ / "victim";
  std::ofstream(victim) << "untouched";
  ::chmod(victim.c_str(), 0644);
  ASSERT_EQ(0, ::symlink(victim.c_str(), From("link").c_str()));
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"link", target).Failed());
  Chunks chunks = target.chunks;
  // Only the attributes chunk is replaced, so the header announces a plain file while the stream
  // still creates a link.
  for (auto& chunk : chunks)
    if (chunk.first == kChunkAttributes) chunk.second = Attributes(FILE_ATTRIBUTE_READONLY);
  // The result is not checked, because it does not matter whether such a stream is refused or
  // restored. What counts is that the victim's mode stays 0644.
  Restore(u"evil", chunks);
  struct stat st {};
  ASSERT_EQ(0, ::stat(victim.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// CreateFileW where another process wins the race for the first new name:
// it plants a link there just before the exclusive create.
int g_plants = 0;
std::string g_victim;
HANDLE PlantingCreateFile(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                          DWORD flags, HANDLE template_file) {
  // Acts only on exclusive creates, which fail on an existing name, even a link. The name is taken
  // just before the real call, so the caller sees the clash as it would in a race.
  if (disposition == CREATE_NEW && g_plants > 0) {
    --g_plants;
    std::string path;
    if (platform::WindowsPathToLinux(name, path) == ERROR_SUCCESS) ::symlink(g_victim.c_str(), path.c_str());
  }
  return platform::files_defaults().CreateFileW(name, access, share, security, disposition, flags, template_file);
}

TEST_F(NtBackup, AClashOnTheTemporaryNameTakesAFreshOne) {
  std::ofstream(From("doc")) << "restored";
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"doc", target).Failed());
  g_victim = folder_ / "victim";
  std::ofstream(g_victim) << "untouched";
  // Two names are spoiled, so the restore gets its file at the third attempt at the earliest. The
  // counter reaching 0 below proves that both clashes happened.
  g_plants = 2;
  {
    platform::ApiOverride planting(platform::g_files.CreateFileW, &PlantingCreateFile);
    ASSERT_FALSE(Restore(u"doc", target.chunks, kRestoreKeepAttributes).Failed());
  }
  EXPECT_EQ(0, g_plants);
  EXPECT_EQ("untouched", ReadAll(g_victim));
  EXPECT_EQ("restored", ReadAll(To("doc")));
  EXPECT_EQ("3\n", Output("ls " + folder_.Path() + "/to | wc -l")) << "the file and the two planted links";
}

// The temporary name does not grow with the target's: a file whose name is
// as long as the folder allows restores, and so does one of 200 bytes.
TEST_F(NtBackup, FilesWithTheLongestNamesRestore) {
  // 255 bytes is the longest name common Linux file systems allow. A temporary name made by adding
  // to the target's name would exceed it and could not be created.
  for (size_t length : {200u, 255u}) {
    const std::string name(length, 'n');
    std::ofstream(From(name)) << "restored " << length;
    MemoryTarget target;
    const std::u16string wide(name.begin(), name.end());
    ASSERT_FALSE(Backup(wide.c_str(), target).Failed()) << length;
    ASSERT_FALSE(Restore(wide.c_str(), target.chunks).Failed()) << length;
    EXPECT_EQ("restored " + std::to_string(length), ReadAll(To(name)));
  }
  EXPECT_EQ("2\n", Output("ls " + folder_.Path() + "/to | wc -l")) << "no temporary name is left";
}

TEST_F(NtBackup, ShortReadsOfAChunkAreNotItsEnd) {
  const std::string content = "content of the file";
  std::ofstream(From("f")) << content;
  ASSERT_EQ(0, ::setxattr(From("f").c_str(), "user.after", "kept", 4, 0));
  ::chmod(From("f").c_str(), 0640);
  MemoryTarget target;
  // Security is left out so that the stream starts with the data record and the attribute's record
  // follows it directly.
  ASSERT_FALSE(Backup(u"f", target, kBackupNoSecurity).Failed());
  // The first read stops at the end of the data record, before the
  // attribute's record.
  PiecewiseSource source(target.chunks, {20 + content.size()});
  // The request is built by hand because the fixture's Restore always uses a source that delivers
  // whole chunks. The cut at 20 + 19 = 39 bytes falls between the two records, where a short read
  // is easily taken for the end.
  winnt_restore_request request;
  request.code = IoctlCode("RSTR");
  request.source = &source;
  request.entry = u"f";
  to_->IOCTL(request);
  ASSERT_FALSE(to_->TakeError().Failed());
  EXPECT_EQ(content, ReadAll(To("f")));
  char value[8] = {};
  EXPECT_EQ(4, ::getxattr(To("f").c_str(), "user.after", value, sizeof value));

  // Plain content in pieces of three bytes.
  PiecewiseSource plain(Chunks{{kChunkAttributes, Attributes(FILE_ATTRIBUTE_NORMAL)}, {kChunkPlainContent, content}},
                        {3, 3, 3, 3});
  request.source = &plain;
  request.entry = u"plain";
  to_->IOCTL(request);
  ASSERT_FALSE(to_->TakeError().Failed());
  // The content has 19 bytes: four reads bring 12 of them in threes, and the remaining 7 come in
  // later reads.
  EXPECT_EQ(content, ReadAll(To("plain")));
}

// The file is backed up with the extra attribute and again after it was removed. It then equals
// only the second stream, and the first one is longer than what the file holds.
TEST_F(NtBackup, TheComparisonNeedsBothStreamsToEndTogether) {
  std::ofstream(From("f")) << "same content";
  ASSERT_EQ(0, ::setxattr(From("f").c_str(), "user.extra", "1", 1, 0));
  MemoryTarget with_attribute, plain;
  ASSERT_FALSE(Backup(u"f", with_attribute, kBackupNoSecurity).Failed());
  ASSERT_EQ(0, ::removexattr(From("f").c_str(), "user.extra"));
  ASSERT_FALSE(Backup(u"f", plain, kBackupNoSecurity).Failed());
  const std::u16string path = Wide(From("f"));

  // The file lacks the attribute the chunk still holds after the data.
  auto longer = MemoryChunk(with_attribute.Chunk(kChunkBackupStream));
  EXPECT_FALSE(EqualToBackupStream(longer.get(), path.c_str(), nullptr));
  // The file's first block differs only in its security (the chunk has
  // none): the second pass without security finds them equal, the bytes
  // of the first pass's short read given back.
  auto same = MemoryChunk(plain.Chunk(kChunkBackupStream));
  EXPECT_TRUE(EqualToBackupStream(same.get(), path.c_str(), nullptr));
  // Both in pieces.
  PiecewiseChunk pieces(plain.Chunk(kChunkBackupStream), {1, 2, 3});
  EXPECT_TRUE(EqualToBackupStream(&pieces, path.c_str(), nullptr));
  // A chunk that ends early.
  auto shorter = MemoryChunk(plain.Chunk(kChunkBackupStream).substr(0, 30));
  // 30 bytes are the 20-byte header and 10 of the 12 content bytes, all equal to the file's own,
  // so only the early end makes the difference.
  EXPECT_FALSE(EqualToBackupStream(shorter.get(), path.c_str(), nullptr));
}

// CreateFileW refusing the restore's temporary file, as when the folder
// cannot take a new file.
HANDLE RefusingTemporaryFiles(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                              DWORD disposition, DWORD flags, HANDLE template_file) {
  // Only names with the restore's temporary prefix are refused. The existing file can still be
  // opened, which the comparison with the stream needs.
  if (std::u16string(name).find(kRestoreTwinPrefix) != std::u16string::npos) {
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  return platform::files_defaults().CreateFileW(name, access, share, security, disposition, flags, template_file);
}

TEST_F(NtBackup, AStreamTheFileHoldsIsSkippedWhenItCannotBeWritten) {
  std::ofstream(From("f")) << "same content";
  ::chmod(From("f").c_str(), 0640);
  struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(0, ::utimes(From("f").c_str(), times));
  MemoryTarget with_security, without_security;
  ASSERT_FALSE(Backup(u"f", with_security).Failed());
  ASSERT_FALSE(Backup(u"f", without_security, kBackupNoSecurity).Failed());
  std::ofstream(To("f")) << "same content";
  ::chmod(To("f").c_str(), 0600);
  struct stat before {};
  ::stat(To("f").c_str(), &before);

  // From here no restore can create its temporary file, so success is possible only where the file
  // already holds the stream.
  platform::ApiOverride refusing(platform::g_files.CreateFileW, &RefusingTemporaryFiles);
  // Equal but for the security, which the chunk does not carry: skipped,
  // and the times are set in place.
  ASSERT_FALSE(Restore(u"f", without_security.chunks).Failed());
  struct stat st {};
  ::stat(To("f").c_str(), &st);
  // The same inode means the file was kept and not replaced by an equal one.
  EXPECT_EQ(before.st_ino, st.st_ino);
  EXPECT_EQ(1500000000, st.st_mtime);
  // Security that differs, or content that differs: the open's error.
  EXPECT_EQ(file_error::kRecovering, Restore(u"f", with_security.chunks).Code());
  // Now the content differs too, so the restore must report its failure instead of skipping, and
  // the bytes must stay.
  std::ofstream(To("f")) << "other content";
  EXPECT_EQ(file_error::kRecovering, Restore(u"f", without_security.chunks).Code());
  EXPECT_EQ("other content", ReadAll(To("f")));
}

TEST_F(NtBackup, TimesOfZeroSetNothing) {
  std::ofstream(From("t")) << "t";
  struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(0, ::utimes(From("t").c_str(), times));
  MemoryTarget target;
  ASSERT_FALSE(Backup(u"t", target).Failed());
  Chunks chunks = target.chunks;
  for (auto& chunk : chunks)
    if (chunk.first == kChunkTimes) chunk.second.assign(16, '\0');
  const time_t start = ::time(nullptr);
  ASSERT_FALSE(Restore(u"t", chunks).Failed());
  struct stat st {};
  ASSERT_EQ(0, ::stat(To("t").c_str(), &st));
  // One second of slack, because file times come from a coarser clock than time() and may lie
  // slightly behind it.
  EXPECT_GE(st.st_mtime, start - 1) << "the new file keeps the time it was written at";
  // The times of the backup itself are set.
  ASSERT_FALSE(Restore(u"t2", target.chunks).Failed());
  ASSERT_EQ(0, ::stat(To("t2").c_str(), &st));
  EXPECT_EQ(1600000000, st.st_mtime);
}

// BackupRead scripted for the stream's edges.
DWORD g_backup_read_error = 0;
// Unlike the replacement that fails once, this one fails every read until the error is set back to
// 0. Abort calls pass, so a stream can still release its context.
BOOL ScriptedBackupRead(HANDLE file, BYTE* buffer, DWORD count, DWORD* read, BOOL abort, BOOL security,
                        LPVOID* context) {
  if (!abort && g_backup_read_error) {
    if (read) *read = 0;
    ::SetLastError(g_backup_read_error);
    return FALSE;
  }
  return platform::backup_defaults().BackupRead(file, buffer, count, read, abort, security, context);
}

TEST_F(NtBackup, TheBackupStreamReadsForwardOnly) {
  std::ofstream(From("s")) << "0123456789";
  HANDLE handle = ::CreateFileW(Wide(From("s")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  BackupContext context(nullptr, u"s", true);
  {
    // "Not supported" before anything was read is a failure.
    NTBackupStream stream(handle, false, &context, nullptr);
    platform::ApiOverride scripted(platform::g_backup.BackupRead, &ScriptedBackupRead);
    g_backup_read_error = ERROR_NOT_SUPPORTED;
    char byte = 0;
    // Starts at 7 so that the 0 checked below must have been written by Read.
    uint64_t count = 7;
    stream.Read(&byte, 1, count);
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(stream.HasError());
    g_backup_read_error = 0;
  }
  {
    NTBackupStream stream(handle, false, &context, nullptr);
    platform::ApiOverride scripted(platform::g_backup.BackupRead, &ScriptedBackupRead);
    char header[20] = {};
    // Reads the record header, which marks the stream as begun and leaves the position at 20, at
    // the start of the ten data bytes.
    stream.Read(header, sizeof header);
    ASSERT_FALSE(stream.HasError());
    // Once the stream has begun, "not supported" with nothing read is its end.
    g_backup_read_error = ERROR_NOT_SUPPORTED;
    uint64_t count = 7;
    stream.Read(header, 1, count);
    EXPECT_EQ(0u, count);
    EXPECT_FALSE(stream.HasError());
    g_backup_read_error = 0;
    // A seek stays within the record: past its end it stops there and fails.
    EXPECT_EQ(24u, stream.SeekRel(4));
    // From 24 a move of 100 would reach 124, but the record ends at 20 + 10 = 30. The position
    // stops there and an error is stored.
    EXPECT_EQ(30u, stream.SeekRel(100));
    EXPECT_TRUE(stream.HasError());
    EXPECT_EQ(30u, stream.Position());
    // Every other move replaces the stored error with "not supported".
    for (int move = 0; move < 4; ++move) {
      // Each round starts with the error left by the last failed relative seek, so the later check
      // shows that the unsupported move replaced it.
      ASSERT_EQ(file_error::kBackupStep, stream.PeekError().Code()) << move;
      switch (move) {
        case 0: EXPECT_EQ(30u, stream.Seek(0)); break;
        case 1: EXPECT_EQ(30u, stream.SeekEnd(0)); break;
        case 2: EXPECT_EQ(0u, stream.Size()); break;
        default: stream.Rewind(); break;
      }
      EXPECT_EQ(file_error::kNotSupported, stream.TakeError().Code()) << move;
      // TakeError has just removed the error. This seek past the end fails again and stores the
      // backup error that the next round expects to find.
      stream.SeekRel(1);  // nothing is left to seek over
    }
  }
  ::CloseHandle(handle);
}

}  // namespace
