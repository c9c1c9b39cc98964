// The eighteen requests of the storage service: each writes its arguments
// in a fixed order and reads a fixed reply, which it hands to the caller's
// completion callback on the thread that reads the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/network/cairn/client/request.h"
#include "core/network/cairn/client/sampled_stream.h"
#include "core/network/cairn/client/serialize.h"

namespace Cairn {

// Lock types (u8 on the wire).
enum LockLevel : uint8_t {
  // LockableFile casts these values straight to uint8_t for MakeLockFileRequest, so renumbering
  // them changes what the service is asked for.
  LOCK_SHARED = 0,
  LOCK_NORMAL = 1,
  LOCK_EXCLUSIVE = 2,
  // LockableFile starts at this level and turns a change to it into an unlock request, so it does
  // not send 3 as a lock type on that path.
  LOCK_NONE = 3,  // no lock: the commit of a created, still empty file
};

// Open flags of ExtendedOpenCreate.
enum OpenFlags : uint8_t {
  // Each flag is a single bit, so flags combine with OR: CREATE | NEW_FILE is 1 + 4 = 5. The
  // result of the OR is an int, which narrows back to uint8_t when it is passed on.
  CREATE = 1,
  TRUNCATE = 2,
  NEW_FILE = 4,
};

// Trace forms: "LOCK_SHARED" ... or "LOCK_UNKNOWN"; "CREATE|NEW_FILE",
// "UNKNOWN" for bits above 7, "" for 0.
const char* LockLevelName(uint8_t type);
// Takes the raw byte rather than an OpenFlags, since a combination such as 5 is not one of the
// enumerators.
std::string OpenFlagsText(uint8_t flags);

namespace FesClient {

// No two of these ids are equal, and a new request needs one that differs from all of them.
// OneFileRequest passes its typeId on to the Kind base. Being inline, the constants can be
// included by many source files and still have one definition.
inline constexpr uint64_t kHandshakeTypeId = 0x848129f9e6d41225ULL;
inline constexpr uint64_t kStartMigrationTypeId = 0xac91faee3daa0b84ULL;
inline constexpr uint64_t kFinishMigrationTypeId = 0xbf691bd9aae84c71ULL;
inline constexpr uint64_t kAppendFileTypeId = 0xb39be649352837a0ULL;
inline constexpr uint64_t kReplaceFileTypeId = 0x3f77f91a127042a4ULL;
inline constexpr uint64_t kReadFileTypeId = 0xcd4348aa14506957ULL;
inline constexpr uint64_t kSparseFileTypeId = 0x9829a4998973610aULL;
inline constexpr uint64_t kRenameFileTypeId = 0x06e3bc0c13fb4d1aULL;
inline constexpr uint64_t kSwapFilesTypeId = 0xa6332ff2ac61efd6ULL;
inline constexpr uint64_t kDeleteFileTypeId = 0xa164c38b156b6f33ULL;
inline constexpr uint64_t kGetFileSizeTypeId = 0x4b77d3a9f86546f7ULL;
inline constexpr uint64_t kGetFileInfoTypeId = 0x03c0619be3f3c540ULL;
inline constexpr uint64_t kGetFileInfoListTypeId = 0x47fa157df7d1ccb7ULL;
inline constexpr uint64_t kLockFileTypeId = 0x75197f49275c44b9ULL;
inline constexpr uint64_t kUnlockFileTypeId = 0xae9dd83cb44e4acaULL;
inline constexpr uint64_t kGetQuotaTypeId = 0xf498eaf781fde6ecULL;
inline constexpr uint64_t kGetAllocationInfoTypeId = 0xcb18ef28539e65b6ULL;
inline constexpr uint64_t kExtendedOpenCreateTypeId = 0x56525704dd904e10ULL;

// A request naming one file of a folder: its name and suffix lead the body.
template <typename Kind>
class OneFileRequest : public Kind {
 protected:
  // Kind is ShortRequest or StreamRequest in this header and has to be constructible from the id
  // alone. The strings are taken by value and moved, so a caller that passes temporaries pays for
  // no copy.
  OneFileRequest(uint64_t typeId, std::string name, std::string suffix)
      : Kind(typeId), name_(std::move(name)), suffix_(std::move(suffix)) {}

  // Protected so that a derived FillBody can write them. Within this template, members of Kind
  // need this-> because the base depends on a parameter; classes derived from a concrete
  // OneFileRequest<ShortRequest> can name them plainly.
  std::string name_, suffix_;
};

// Carries the client's name, version and capabilities one way and the server's the other, so the
// reply mirrors the request and adds a redirect address.
class HandshakeRequest : public ShortRequest {
 public:
  // The callback gets this by const reference, so code that needs the values after the callback
  // returns should copy them.
  struct HandshakeReply {
    std::string serverName;
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    uint32_t versionBuild = 0;
    // The order allows std::binary_search for one capability; code that fills or edits the list
    // has to keep it sorted.
    std::vector<uint32_t> serverCaps;  // increasing
    std::string redirectAddress;       // empty: no redirect
  };
  using Callback = std::function<void(const HandshakeReply&)>;

  // The three version numbers share one type, so the compiler does not notice when major, minor
  // and build are passed in the wrong order.
  HandshakeRequest(std::string clientName, uint32_t major, uint32_t minor, uint32_t build,
                   std::vector<uint32_t> capabilities, std::string leadingText, Callback callback);
  void FillBody(Buffer& buffer) override;
  // The connection comes as a shared_ptr, so an implementation that needs it beyond this call can
  // copy the pointer to keep it alive.
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  // The arguments are held by value because a request can outlive the call that made it:
  // RefreshLock hands a temporary request to ExecuteAsync and returns.
  std::string clientName_;
  uint32_t major_, minor_, build_;
  std::vector<uint32_t> capabilities_;
  std::string leadingText_;
  // Whatever the callback captures must still be valid when the reply is read. DoLockUpdate
  // captures a shared_ptr by value for this reason, not a reference to a local variable.
  Callback callback_;
};

// There is no callback, as the reply holds no value for the caller; the outcome is the
// Common::Error that the request manager reports. The source is named by its subaccount alone, the
// destination by brand, user and subaccount.
class StartMigrationRequest : public ShortRequest {
 public:
  StartMigrationRequest(std::string srcSubaccount, std::string dstBrand, std::string dstUser,
                        std::string dstSubaccount);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string srcSubaccount_, dstBrand_, dstUser_, dstSubaccount_;
};

// The mirror image of StartMigrationRequest: here the source is named in full and the destination
// by its subaccount alone. Both constructors take four strings, but the third is dstUser there and
// srcSubaccount here, so an argument list copied from one to the other compiles and names the
// wrong parties.
class FinishMigrationRequest : public ShortRequest {
 public:
  FinishMigrationRequest(std::string srcBrand, std::string srcUser, std::string srcSubaccount,
                         std::string dstSubaccount);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string srcBrand_, srcUser_, srcSubaccount_, dstSubaccount_;
};

// The data to append is not an argument. The reply hands the caller an output stream to write it
// to, which is why this is a StreamRequest and not a ShortRequest.
class AppendFileRequest : public OneFileRequest<StreamRequest> {
 public:
  struct AppendFileReply {
    // Has no counterpart in ReplaceFileReply, which otherwise carries the same fields.
    uint64_t startOffset = 0;
    uint64_t quota = 0;
    // Null until the reply is filled in. A callback that wants to go on writing after it returns
    // has to keep a copy of the pointer.
    std::shared_ptr<SampledOutputStream> output;
  };
  using Callback = std::function<void(const AppendFileReply&)>;

  // lock is a 64-bit number, not a LockLevel. LockLevel is an unscoped enum, so passing
  // LOCK_EXCLUSIVE here would compile and be taken as the number 2.
  AppendFileRequest(std::string name, std::string suffix, uint64_t lock, Callback callback,
                    uint32_t sampleTimeoutMs);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  uint64_t lock_;
  Callback callback_;
  uint32_t sampleTimeoutMs_;
};

class ReplaceFileRequest : public OneFileRequest<StreamRequest> {
 public:
  struct ReplaceFileReply {
    uint64_t quota = 0;
    std::shared_ptr<SampledOutputStream> output;
  };
  using Callback = std::function<void(const ReplaceFileReply&)>;

  // The parameters match those of AppendFileRequest except for the callback type, and a lambda
  // taking const auto& fits both, so the class name alone then decides whether the file is
  // appended to or replaced.
  ReplaceFileRequest(std::string name, std::string suffix, uint64_t lock, Callback callback,
                     uint32_t sampleTimeoutMs);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  uint64_t lock_;
  Callback callback_;
  uint32_t sampleTimeoutMs_;
};

// Takes no lock, unlike the append and replace requests, and hands over the input stream itself
// instead of a reply struct.
class ReadFileRequest : public OneFileRequest<StreamRequest> {
 public:
  using Callback = std::function<void(const std::shared_ptr<SampledInputStream>&)>;

  // offset comes before size; both are uint64_t, so swapping them goes unnoticed by the compiler.
  ReadFileRequest(std::string name, std::string suffix, uint64_t offset, uint64_t size,
                  Callback callback, uint32_t sampleTimeoutMs);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  uint64_t offset_, size_;
  Callback callback_;
  uint32_t sampleTimeoutMs_;
};

class SparseFileRequest : public OneFileRequest<ShortRequest> {
 public:
  // The whole list travels in one request. It is taken by value, so a caller that is done with its
  // vector can move it in.
  SparseFileRequest(std::string name, std::string suffix, uint64_t lock, std::vector<uint64_t> offsets);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  uint64_t lock_;
  std::vector<uint64_t> offsets_;
};

// Names two files and therefore keeps its own four strings instead of deriving from
// OneFileRequest. One lock serves the whole rename, where SwapFilesRequest takes one for each
// file.
class RenameFileRequest : public ShortRequest {
 public:
  RenameFileRequest(std::string oldName, std::string oldSuffix, std::string newName,
                    std::string newSuffix, uint64_t lock);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string oldName_, oldSuffix_, newName_, newSuffix_;
  uint64_t lock_;
};

class SwapFilesRequest : public ShortRequest {
 public:
  // Both files come first, then both locks: oneLock belongs to oneName and twoLock to twoName. The
  // pairs are not interleaved.
  SwapFilesRequest(std::string oneName, std::string oneSuffix, std::string twoName,
                   std::string twoSuffix, uint64_t oneLock, uint64_t twoLock);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string oneName_, oneSuffix_, twoName_, twoSuffix_;
  uint64_t oneLock_, twoLock_;
};

// A request that acts on one file under its lock and hears only its status
// back: the name, the suffix and the lock are its body. what names it in
// the trace.
class LockedFileCommand : public OneFileRequest<ShortRequest> {
 public:
  // Written once for the derived commands, which add only a constructor with their own type id and
  // text.
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 protected:
  LockedFileCommand(uint64_t typeId, const char* what, std::string name, std::string suffix, uint64_t lock);

 private:
  // Only the pointer is kept, so the text must live as long as the request; a string literal does.
  const char* what_;
  uint64_t lock_;
};

// A request for one value about one file: the name and the suffix are its
// body, the value its reply, handed to the callback.
template <typename Reply>
class OneFileQuery : public OneFileRequest<ShortRequest> {
 public:
  using Callback = std::function<void(const Reply&)>;
  // Declared here without a body, so a new Reply type needs an instantiation where the definition
  // is visible. ProcessReply is left to the derived queries, because how the value is read depends
  // on its type.
  void FillBody(Buffer& buffer) override;

 protected:
  OneFileQuery(uint64_t typeId, const char* what, std::string name, std::string suffix, Callback callback);

  // Protected, unlike the same field in LockedFileCommand, because the derived ProcessReply needs
  // it together with callback_.
  const char* what_;
  Callback callback_;
};

class DeleteFileRequest : public LockedFileCommand {
 public:
  DeleteFileRequest(std::string name, std::string suffix, uint64_t lock);
};

class GetFileSizeRequest : public OneFileQuery<uint64_t> {
 public:
  GetFileSizeRequest(std::string name, std::string suffix, Callback callback);
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;
};

class GetFileInfoRequest : public OneFileQuery<FileInfoData> {
 public:
  GetFileInfoRequest(std::string name, std::string suffix, Callback callback);
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;
};

// Asks by suffix alone and gets a whole FileInfoMap back, so it does not fit OneFileQuery, which
// names a single file.
class GetFileInfoListRequest : public ShortRequest {
 public:
  using Callback = std::function<void(const FileInfoMap&)>;

  GetFileInfoListRequest(std::string suffix, Callback callback);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string suffix_;
  Callback callback_;
};

// Serves three purposes in LockableFile. A first lock sends id 0, a level change sends the held id
// with the new type, and a refresh sends the held id with the unchanged type. The callback
// receives the id from the reply.
class LockFileRequest : public OneFileRequest<ShortRequest> {
 public:
  using Callback = std::function<void(const uint64_t&)>;

  // lock and lockType are both integers, and swapping them compiles: an id of 0x102 would be cut
  // to the byte 2, which is LOCK_EXCLUSIVE.
  LockFileRequest(std::string name, std::string suffix, uint64_t lock, uint8_t lockType, Callback callback);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  uint64_t lock_;
  uint8_t lockType_;
  Callback callback_;
};

// LockableFile sends this both to give up its own lock and to release stale ids that the lock
// journal returns.
class UnlockFileRequest : public LockedFileCommand {
 public:
  UnlockFileRequest(std::string name, std::string suffix, uint64_t lock);
};

class GetQuotaRequest : public ShortRequest {
 public:
  struct GetQuotaReply {
    // Two groups of three, data and inodes, each in the order hard, soft, current. All six share
    // one type, so a mix-up shows only in the values.
    uint64_t datahard = 0;
    uint64_t datasoft = 0;
    uint64_t datacurrent = 0;
    uint64_t inodehard = 0;
    uint64_t inodesoft = 0;
    uint64_t inodecurrent = 0;
  };
  using Callback = std::function<void(const GetQuotaReply&)>;

  GetQuotaRequest(std::string suffix, Callback callback);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  std::string suffix_;
  Callback callback_;
};

class GetAllocationInfoRequest : public OneFileRequest<ShortRequest> {
 public:
  struct GetAllocationInfoReply {
    uint32_t fragment_size = 0;
    uint32_t blockSize = 0;
    std::vector<uint32_t> allocInfo;
  };
  using Callback = std::function<void(const GetAllocationInfoReply&)>;

  // Takes a start offset but no length; the number of entries in allocInfo tells how much came
  // back.
  GetAllocationInfoRequest(std::string name, std::string suffix, uint64_t offset, Callback callback);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  uint64_t offset_;
  Callback callback_;
};

// Combines opening and locking: the flags and the lock type go out together, and the lock, time
// and sizes come back in one reply.
class ExtendedOpenCreateRequest : public OneFileRequest<ShortRequest> {
 public:
  struct ExtendedOpenCreateReply {
    uint64_t lock = 0;
    // The remainder is lost: a wire value of 1234567 is stored as 1234.
    uint64_t time = 0;  // the wire value divided by 1000
    uint64_t size = 0;
    uint64_t physical_size = 0;
  };
  using Callback = std::function<void(const ExtendedOpenCreateReply&)>;

  // flags and lockType are both bytes with overlapping values: 2 is TRUNCATE as a flag and
  // LOCK_EXCLUSIVE as a lock type, so their order matters.
  ExtendedOpenCreateRequest(std::string name, std::string suffix, uint8_t flags, uint64_t lock,
                            uint8_t lockType, Callback callback);
  void FillBody(Buffer& buffer) override;
  void ProcessReply(const std::shared_ptr<NetworkStream>& connection) override;

 private:
  uint8_t flags_;
  uint64_t lock_;
  uint8_t lockType_;
  Callback callback_;
};

// Factories, arguments in constructor order.
std::shared_ptr<HandshakeRequest> MakeHandshakeRequest(std::string clientName, uint32_t major,
                                                       uint32_t minor, uint32_t build,
                                                       std::vector<uint32_t> capabilities,
                                                       std::string leadingText,
                                                       HandshakeRequest::Callback callback);
// The factories return the concrete type, which converts to the std::shared_ptr<Request> that
// DoLockUpdate hands to the request manager.
std::shared_ptr<StartMigrationRequest> MakeStartMigrationRequest(std::string srcSubaccount,
                                                                 std::string dstBrand,
                                                                 std::string dstUser,
                                                                 std::string dstSubaccount);
std::shared_ptr<FinishMigrationRequest> MakeFinishMigrationRequest(std::string srcBrand,
                                                                   std::string srcUser,
                                                                   std::string srcSubaccount,
                                                                   std::string dstSubaccount);
std::shared_ptr<AppendFileRequest> MakeAppendFileRequest(std::string name, std::string suffix,
                                                         uint64_t lock,
                                                         AppendFileRequest::Callback callback,
                                                         uint32_t sampleTimeoutMs);
std::shared_ptr<ReplaceFileRequest> MakeReplaceFileRequest(std::string name, std::string suffix,
                                                           uint64_t lock,
                                                           ReplaceFileRequest::Callback callback,
                                                           uint32_t sampleTimeoutMs);
std::shared_ptr<ReadFileRequest> MakeReadFileRequest(std::string name, std::string suffix,
                                                     uint64_t offset, uint64_t size,
                                                     ReadFileRequest::Callback callback,
                                                     uint32_t sampleTimeoutMs);
std::shared_ptr<SparseFileRequest> MakeSparseFileRequest(std::string name, std::string suffix,
                                                         uint64_t lock, std::vector<uint64_t> offsets);
std::shared_ptr<RenameFileRequest> MakeRenameFileRequest(std::string oldName, std::string oldSuffix,
                                                         std::string newName, std::string newSuffix,
                                                         uint64_t lock);
std::shared_ptr<SwapFilesRequest> MakeSwapFilesRequest(std::string oneName, std::string oneSuffix,
                                                       std::string twoName, std::string twoSuffix,
                                                       uint64_t oneLock, uint64_t twoLock);
std::shared_ptr<DeleteFileRequest> MakeDeleteFileRequest(std::string name, std::string suffix,
                                                         uint64_t lock);
std::shared_ptr<GetFileSizeRequest> MakeGetFileSizeRequest(std::string name, std::string suffix,
                                                           GetFileSizeRequest::Callback callback);
std::shared_ptr<GetFileInfoRequest> MakeGetFileInfoRequest(std::string name, std::string suffix,
                                                           GetFileInfoRequest::Callback callback);
std::shared_ptr<GetFileInfoListRequest> MakeGetFileInfoListRequest(
    std::string suffix, GetFileInfoListRequest::Callback callback);
// A caller with no use for the id can pass a lambda that does nothing, as RefreshLock does;
// calling an empty std::function throws std::bad_function_call.
std::shared_ptr<LockFileRequest> MakeLockFileRequest(std::string name, std::string suffix, uint64_t lock,
                                                     uint8_t lockType, LockFileRequest::Callback callback);
std::shared_ptr<UnlockFileRequest> MakeUnlockFileRequest(std::string name, std::string suffix,
                                                         uint64_t lock);
std::shared_ptr<GetQuotaRequest> MakeGetQuotaRequest(std::string suffix, GetQuotaRequest::Callback callback);
std::shared_ptr<GetAllocationInfoRequest> MakeGetAllocationInfoRequest(
    std::string name, std::string suffix, uint64_t offset, GetAllocationInfoRequest::Callback callback);
std::shared_ptr<ExtendedOpenCreateRequest> MakeExtendedOpenCreateRequest(
    std::string name, std::string suffix, uint8_t flags, uint64_t lock, uint8_t lockType,
    ExtendedOpenCreateRequest::Callback callback);

}  // namespace FesClient
}  // namespace Cairn
