/*
 * Puts the requests of the storage protocol into bytes and turns their replies into values. A
 * request keeps its arguments from construction; FillBody appends them to the buffer in wire
 * order, and ProcessReply reads the reply's fields off the connection in the service's order and
 * passes the result to the request's callback, if it has one. The order of the << and >> chains is
 * the wire format, so reordering one breaks the protocol without a compile error. Replies to
 * append, replace and read are followed by samples on the same connection, so their callbacks
 * receive a stream built on it.
 */
#include "core/network/cairn/client/fes_requests.h"

#include <cinttypes>

#include "core/common/debug_trace.h"
#include "core/network/cairn/client/errors.h"

namespace Cairn {
namespace {

// %p takes a pointer to void; const is cast away just to print the address, and nothing is written
// through it. The same address in the SEND and RECV lines ties a reply to its request.
void* Self(const void* request) { return const_cast<void*>(request); }

// A sample size the client will not take: the service is already waiting
// for samples (or sending them), so the connection cannot be used further.
void CheckSampleSize(NetworkStream& connection, uint32_t size) {
  // A size equal to kMaxSampleSize is still accepted, and zero passes too; the check is an upper
  // bound alone.
  if (size > kMaxSampleSize) {
    // The shutdown has to come before the throw: a socket goes back for reuse unless its stream
    // was shut down or cancelled, and the next request on this one would meet the unfinished
    // transfer.
    connection.Shutdown();
    throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Invalid sample length");
  }
}

}  // namespace

// Returns string literals, so the result can go straight to a %s and needs no owner. A value
// outside the four levels gives LOCK_UNKNOWN and not null, which keeps the trace calls valid for
// any byte.
const char* LockLevelName(uint8_t type) {
  switch (type) {
    case LOCK_SHARED: return "LOCK_SHARED";
    case LOCK_NORMAL: return "LOCK_NORMAL";
    case LOCK_EXCLUSIVE: return "LOCK_EXCLUSIVE";
    case LOCK_NONE: return "LOCK_NONE";
    default: return "LOCK_UNKNOWN";
  }
}

// Builds the trace text of the open flags by joining the names of the set bits with a bar: CREATE
// and NEW_FILE together give "CREATE|NEW_FILE", and zero gives an empty text.
std::string OpenFlagsText(uint8_t flags) {
  std::string text;
  // The bar goes in front of each name except the first, so the text never starts or ends with
  // one.
  auto add = [&text](const char* name) {
    if (!text.empty()) text += "|";
    text += name;
  };
  if (flags & CREATE) add("CREATE");
  if (flags & TRUNCATE) add("TRUNCATE");
  if (flags & NEW_FILE) add("NEW_FILE");
  // Any bit beyond the low three makes the value at least 8, so one comparison finds them all.
  // Several such bits still add a single UNKNOWN: 0x18 is 24 and adds it once.
  if (flags > 7) add("UNKNOWN");
  return text;
}

namespace FesClient {

// Handshake.

HandshakeRequest::HandshakeRequest(std::string clientName, uint32_t major, uint32_t minor, uint32_t build,
                                   std::vector<uint32_t> capabilities, std::string leadingText,
                                   Callback callback)
    : ShortRequest(kHandshakeTypeId),
      clientName_(std::move(clientName)),
      major_(major),
      minor_(minor),
      build_(build),
      capabilities_(std::move(capabilities)),
      leadingText_(std::move(leadingText)),
      callback_(std::move(callback)) {}

// The one body in these requests that is not traced, so the leading text does not reach the debug
// trace from here.
void HandshakeRequest::FillBody(Buffer& buffer) {
  // The leading text goes ahead of the client's name, although the constructor takes it near the
  // end. The capabilities close the body, wrapped so that they are written in the protocol's set
  // form and not as a plain vector.
  buffer << leadingText_ << clientName_ << major_ << minor_ << build_ << AsCapabilitySet(capabilities_);
}

// Reads the whole reply first and judges the redirect afterwards, so a refused reply has still
// been traced. The callback runs just for a reply whose redirect type and address agree.
void HandshakeRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  HandshakeReply reply;
  // Read as an unsigned 16-bit value but traced as a signed one: 0xFFFF appears as -1 in the
  // trace, and below it counts as an unsupported type.
  uint16_t redirectType = 0;
  // The address is on the wire for every redirect type, empty when there is none, so it is read
  // before the type is looked at.
  std::vector<uint8_t> redirectAddress;
  *connection >> reply.serverName >> reply.versionMajor >> reply.versionMinor >> reply.versionBuild >>
      IntoCapabilitySet(reply.serverCaps) >> redirectType >> redirectAddress;
  const std::string caps = CapabilityListToText(reply.serverCaps);
  Common::DebugTrace(LOCATION_HERE,
                     "%p RECV Handshake(serverVersion = {name = '%s', ver = %u.%u.%u}, serverCaps = %s, "
                     "redirectType = %d)",
                     Self(this), reply.serverName.c_str(), reply.versionMajor, reply.versionMinor,
                     reply.versionBuild, caps.c_str(), static_cast<int>(static_cast<int16_t>(redirectType)));
  // Type 0 means no redirect and must come with an empty address. Type 0 with, say, a 12-byte
  // address contradicts itself, and the handshake fails rather than guess which half is meant.
  if (redirectType == 0) {
    if (!redirectAddress.empty()) {
      throw Common::MakeErrorA(
          LOCATION_HERE, kErrorHandshake,
          "Handshake response incosistent: no redirect requested, yet redirect address is non-empty");
    }
  } else if (redirectType == 1) {
    // The bytes become the text unchanged; taking the address apart is left to the receiver of the
    // reply.
    reply.redirectAddress.assign(redirectAddress.begin(), redirectAddress.end());
  } else {
    // Types other than 0 and 1 end here, for example 2, and the callback is not called for them.
    throw Common::MakeErrorA(LOCATION_HERE, kErrorHandshake, "Unsupported redirect type.");
  }
  // A redirect is not an error at this level: it reaches the callback as part of an ordinary
  // reply, and the callback has to look at the address. The reply is a local, so whatever must
  // outlive the call has to be copied.
  callback_(reply);
}

// Migration.

StartMigrationRequest::StartMigrationRequest(std::string srcSubaccount, std::string dstBrand,
                                             std::string dstUser, std::string dstSubaccount)
    : ShortRequest(kStartMigrationTypeId),
      srcSubaccount_(std::move(srcSubaccount)),
      dstBrand_(std::move(dstBrand)),
      dstUser_(std::move(dstUser)),
      dstSubaccount_(std::move(dstSubaccount)) {}

// Names the source by its subaccount alone and the destination in full, as brand, user and
// subaccount. FinishMigration does the reverse.
void StartMigrationRequest::FillBody(Buffer& buffer) {
  buffer << srcSubaccount_ << dstBrand_ << dstUser_ << dstSubaccount_;
  Common::DebugTrace(LOCATION_HERE,
                     "%p SEND StartMigration(srcSubaccount='%s', dstBrand='%s', dstUser='%s', dstSubaccount='%s')",
                     Self(this), srcSubaccount_.c_str(), dstBrand_.c_str(), dstUser_.c_str(),
                     dstSubaccount_.c_str());
}

// The reply carries no fields, so nothing is read from the connection and there is no callback;
// the trace line is all that is left to do.
void StartMigrationRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  Common::DebugTrace(LOCATION_HERE, "%p RECV StartMigration()", Self(this));
}

FinishMigrationRequest::FinishMigrationRequest(std::string srcBrand, std::string srcUser,
                                               std::string srcSubaccount, std::string dstSubaccount)
    : ShortRequest(kFinishMigrationTypeId),
      srcBrand_(std::move(srcBrand)),
      srcUser_(std::move(srcUser)),
      srcSubaccount_(std::move(srcSubaccount)),
      dstSubaccount_(std::move(dstSubaccount)) {}

// The mirror of StartMigration: the source in full and the destination by its subaccount alone.
// All four are strings, so a swapped pair would still compile and be sent.
void FinishMigrationRequest::FillBody(Buffer& buffer) {
  buffer << srcBrand_ << srcUser_ << srcSubaccount_ << dstSubaccount_;
  Common::DebugTrace(LOCATION_HERE,
                     "%p SEND FinishMigration(srcBrand='%s', srcUser='%s', srcSubaccount='%s', dstSubaccount='%s')",
                     Self(this), srcBrand_.c_str(), srcUser_.c_str(), srcSubaccount_.c_str(),
                     dstSubaccount_.c_str());
}

void FinishMigrationRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  Common::DebugTrace(LOCATION_HERE, "%p RECV FinishMigration()", Self(this));
}

// Stream requests.

AppendFileRequest::AppendFileRequest(std::string name, std::string suffix, uint64_t lock, Callback callback,
                                     uint32_t sampleTimeoutMs)
    : OneFileRequest(kAppendFileTypeId, std::move(name), std::move(suffix)),
      lock_(lock),
      callback_(std::move(callback)),
      sampleTimeoutMs_(sampleTimeoutMs) {}

// The body has the same layout as that of ReplaceFile; the type id given to the base class is what
// tells the two requests apart.
void AppendFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND AppendFile(name='%s', suffix='%s', lock=0x%" PRIx64 ")",
                     Self(this), name_.c_str(), suffix_.c_str(), lock_);
}

// Reads the four fixed fields, checks the sizes, then wraps the connection in an output stream for
// the samples. The callback is called from inside this method, so anything it throws leaves
// through here.
void AppendFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint32_t sampleSize = 0;
  // The service states the size of the first sample apart from that of the later ones, so an
  // append may begin with a sample of another length.
  uint32_t firstSampleSize = 0;
  AppendFileReply reply;
  *connection >> sampleSize >> firstSampleSize >> reply.startOffset >> reply.quota;
  // Both sizes are checked before the stream exists, and either one being too large shuts the
  // connection down. The callback therefore never sees a stream with a refused size.
  CheckSampleSize(*connection, sampleSize);
  CheckSampleSize(*connection, firstSampleSize);
  // From here on the connection serves the sample transfer; the timeout given at construction is
  // handed to the stream and plays no part in reading the fields above.
  reply.output = MakeSampledOutputStream(connection, sampleSize, firstSampleSize, sampleTimeoutMs_);
  Common::DebugTrace(LOCATION_HERE,
                     "%p RECV AppendFile(sampleSize=%u, firstSampleSize=%u, startOffset=%" PRIu64
                     ", quota=%" PRIu64 ")",
                     Self(this), sampleSize, firstSampleSize, reply.startOffset, reply.quota);
  callback_(reply);
}

ReplaceFileRequest::ReplaceFileRequest(std::string name, std::string suffix, uint64_t lock,
                                       Callback callback, uint32_t sampleTimeoutMs)
    : OneFileRequest(kReplaceFileTypeId, std::move(name), std::move(suffix)),
      lock_(lock),
      callback_(std::move(callback)),
      sampleTimeoutMs_(sampleTimeoutMs) {}

// The lock is sent as a plain 64-bit value whatever it holds, and the trace shows it in
// hexadecimal as the other locks are shown.
void ReplaceFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND ReplaceFile(name='%s', suffix='%s', lock=0x%" PRIx64 ")",
                     Self(this), name_.c_str(), suffix_.c_str(), lock_);
}

// This reply is shorter than that of AppendFile: it has one sample size and no start offset.
void ReplaceFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint32_t sampleSize = 0;
  ReplaceFileReply reply;
  *connection >> sampleSize >> reply.quota;
  CheckSampleSize(*connection, sampleSize);
  // The one size is passed twice, for the first sample and for the later ones: with a sampleSize
  // of 4096 both are 4096.
  reply.output = MakeSampledOutputStream(connection, sampleSize, sampleSize, sampleTimeoutMs_);
  Common::DebugTrace(LOCATION_HERE, "%p RECV ReplaceFile(sampleSize=%u, quota=%" PRIu64 ")", Self(this),
                     sampleSize, reply.quota);
  callback_(reply);
}

ReadFileRequest::ReadFileRequest(std::string name, std::string suffix, uint64_t offset, uint64_t size,
                                 Callback callback, uint32_t sampleTimeoutMs)
    : OneFileRequest(kReadFileTypeId, std::move(name), std::move(suffix)),
      offset_(offset),
      size_(size),
      callback_(std::move(callback)),
      sampleTimeoutMs_(sampleTimeoutMs) {}

// A read sends no lock, unlike append and replace; the range goes out as offset and then size.
// Both are 64-bit numbers, so swapping them would not show at compile time.
void ReadFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << offset_ << size_;
  Common::DebugTrace(LOCATION_HERE,
                     "%p SEND ReadFile(name='%s', suffix='%s', offset=%" PRIu64 ", size=%" PRIu64 ")",
                     Self(this), name_.c_str(), suffix_.c_str(), offset_, size_);
}

// The reply holds nothing but the sample size, so the callback gets the input stream itself and no
// reply structure. The data has not been read when the callback starts.
void ReadFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint32_t sampleSize = 0;
  *connection >> sampleSize;
  // Has to stand before the stream is made, since the samples are already on their way and a
  // refused size leaves them unread on the connection.
  CheckSampleSize(*connection, sampleSize);
  Common::DebugTrace(LOCATION_HERE, "%p RECV ReadFile(sampleSize=%u)", Self(this), sampleSize);
  callback_(MakeSampledInputStream(connection, sampleSize, sampleTimeoutMs_));
}

// Short file requests.

SparseFileRequest::SparseFileRequest(std::string name, std::string suffix, uint64_t lock,
                                     std::vector<uint64_t> offsets)
    : OneFileRequest(kSparseFileTypeId, std::move(name), std::move(suffix)),
      lock_(lock),
      offsets_(std::move(offsets)) {}

// The offsets go last, in the order the caller gave them; they are neither sorted nor checked for
// duplicates here. The text form is built for the trace alone.
void SparseFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_ << offsets_;
  const std::string offsets = U64ListToText(offsets_);
  Common::DebugTrace(LOCATION_HERE,
                     "%p SEND SparseFile(name='%s', suffix='%s', offsets=%s, lock=0x%" PRIx64 ")", Self(this),
                     name_.c_str(), suffix_.c_str(), offsets.c_str(), lock_);
}

void SparseFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  Common::DebugTrace(LOCATION_HERE, "%p RECV SparseFile()", Self(this));
}

RenameFileRequest::RenameFileRequest(std::string oldName, std::string oldSuffix, std::string newName,
                                     std::string newSuffix, uint64_t lock)
    : ShortRequest(kRenameFileTypeId),
      oldName_(std::move(oldName)),
      oldSuffix_(std::move(oldSuffix)),
      newName_(std::move(newName)),
      newSuffix_(std::move(newSuffix)),
      lock_(lock) {}

// The wire order differs from the constructor's: both names come first, then both suffixes.
// Renaming a with suffix x to b with suffix y sends a, b, x, y and the lock. The trace prints each
// name beside its own suffix, so it does not show the wire order.
void RenameFileRequest::FillBody(Buffer& buffer) {
  buffer << oldName_ << newName_ << oldSuffix_ << newSuffix_ << lock_;
  Common::DebugTrace(LOCATION_HERE,
                     "%p SEND RenameFile(oldName='%s', oldSuffix='%s', newName='%s', newSuffix='%s', "
                     "lock=0x%" PRIx64 ")",
                     Self(this), oldName_.c_str(), oldSuffix_.c_str(), newName_.c_str(), newSuffix_.c_str(),
                     lock_);
}

void RenameFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  Common::DebugTrace(LOCATION_HERE, "%p RECV RenameFile()", Self(this));
}

SwapFilesRequest::SwapFilesRequest(std::string oneName, std::string oneSuffix, std::string twoName,
                                   std::string twoSuffix, uint64_t oneLock, uint64_t twoLock)
    : ShortRequest(kSwapFilesTypeId),
      oneName_(std::move(oneName)),
      oneSuffix_(std::move(oneSuffix)),
      twoName_(std::move(twoName)),
      twoSuffix_(std::move(twoSuffix)),
      oneLock_(oneLock),
      twoLock_(twoLock) {}

// Names, suffixes and locks go out pairwise, always the first file before the second. Each lock
// belongs to the file in the same position, so changing the order of one pair alone would attach a
// lock or suffix to the wrong file.
void SwapFilesRequest::FillBody(Buffer& buffer) {
  buffer << oneName_ << twoName_ << oneSuffix_ << twoSuffix_ << oneLock_ << twoLock_;
  Common::DebugTrace(LOCATION_HERE,
                     "%p SEND SwapFiles(oneName='%s', oneSuffix='%s', twoName='%s', twoSuffix='%s', "
                     "oneLock=0x%" PRIx64 ", twoLock=0x%" PRIx64 ")",
                     Self(this), oneName_.c_str(), oneSuffix_.c_str(), twoName_.c_str(), twoSuffix_.c_str(),
                     oneLock_, twoLock_);
}

void SwapFilesRequest::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  Common::DebugTrace(LOCATION_HERE, "%p RECV SwapFiles()", Self(this));
}

// Common base of the commands that send a name, a suffix and a lock and get an empty reply. The
// type id selects the command on the wire, while the text serves the traces; it is kept as a
// pointer, so it must outlive the request, as a string literal does.
LockedFileCommand::LockedFileCommand(uint64_t typeId, const char* what, std::string name, std::string suffix,
                                     uint64_t lock)
    : OneFileRequest(typeId, std::move(name), std::move(suffix)), what_(what), lock_(lock) {}

void LockedFileCommand::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND %s(name='%s', suffix='%s', lock=0x%" PRIx64 ")", Self(this), what_,
                     name_.c_str(), suffix_.c_str(), lock_);
}

// There is no value to deliver and so no callback: the caller learns of success by the request
// ending without an error.
void LockedFileCommand::ProcessReply(const std::shared_ptr<NetworkStream>&) {
  Common::DebugTrace(LOCATION_HERE, "%p RECV %s()", Self(this), what_);
}

// Common base of the queries that send a name and a suffix and get one value back. The body is
// written here, while each derived query reads its own reply, because the fields and the trace
// differ with the type.
template <typename Reply>
OneFileQuery<Reply>::OneFileQuery(uint64_t typeId, const char* what, std::string name, std::string suffix,
                                  Callback callback)
    : OneFileRequest(typeId, std::move(name), std::move(suffix)), what_(what), callback_(std::move(callback)) {}

template <typename Reply>
void OneFileQuery<Reply>::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND %s(name='%s', suffix='%s')", Self(this), what_, name_.c_str(),
                     suffix_.c_str());
}

// The template's members are defined in this source file, so other translation units can link just
// to the instantiations made here. A query with a new reply type needs its own line.
template class OneFileQuery<uint64_t>;
template class OneFileQuery<FileInfoData>;

// Adds nothing but the type id and the name for the traces; the body and the handling of the reply
// come from LockedFileCommand.
DeleteFileRequest::DeleteFileRequest(std::string name, std::string suffix, uint64_t lock)
    : LockedFileCommand(kDeleteFileTypeId, "DeleteFile", std::move(name), std::move(suffix), lock) {}

GetFileSizeRequest::GetFileSizeRequest(std::string name, std::string suffix, Callback callback)
    : OneFileQuery(kGetFileSizeTypeId, "GetFileSize", std::move(name), std::move(suffix), std::move(callback)) {}

// Reads a single 64-bit size. The callback is called without a test for being set, here as in the
// other replies, so a request must be built with a usable one.
void GetFileSizeRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint64_t size = 0;
  *connection >> size;
  Common::DebugTrace(LOCATION_HERE, "%p RECV GetFileSize(size=%" PRIu64 ")", Self(this), size);
  callback_(size);
}

GetFileInfoRequest::GetFileInfoRequest(std::string name, std::string suffix, Callback callback)
    : OneFileQuery(kGetFileInfoTypeId, "GetFileInfo", std::move(name), std::move(suffix), std::move(callback)) {}

// The order of the fields is fixed by the reading operator of FileInfoData and not here, so a
// change to the wire layout belongs there.
void GetFileInfoRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  FileInfoData info;
  *connection >> info;
  Common::DebugTrace(LOCATION_HERE,
                     "%p RECV GetFileInfo(lastChangeTime=%" PRIu64 ", logicalSize=%" PRIu64
                     ", physicalSize=%" PRIu64 ")",
                     Self(this), info.lastChangeTime, info.logicalSize, info.physicalSize);
  callback_(info);
}

GetFileInfoListRequest::GetFileInfoListRequest(std::string suffix, Callback callback)
    : ShortRequest(kGetFileInfoListTypeId), suffix_(std::move(suffix)), callback_(std::move(callback)) {}

// The suffix is the whole body: this request names no file, which is why it derives from
// ShortRequest directly and not from OneFileRequest.
void GetFileInfoListRequest::FillBody(Buffer& buffer) {
  buffer << suffix_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND GetFileInfoList(suffix='%s')", Self(this), suffix_.c_str());
}

// The whole map is read before the callback runs, so a connection that fails halfway gives the
// caller no partial list. The trace records the number of entries and not the entries.
void GetFileInfoListRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  FileInfoMap map;
  *connection >> map;
  Common::DebugTrace(LOCATION_HERE, "%p RECV GetFileInfoList(reply[%" PRIu64 "])", Self(this),
                     static_cast<uint64_t>(map.size()));
  callback_(map);
}

LockFileRequest::LockFileRequest(std::string name, std::string suffix, uint64_t lock, uint8_t lockType,
                                 Callback callback)
    : OneFileRequest(kLockFileTypeId, std::move(name), std::move(suffix)),
      lock_(lock),
      lockType_(lockType),
      callback_(std::move(callback)) {}

// The lock type goes out as the raw byte, with no check: a value LockLevelName does not know is
// still sent, and appears as LOCK_UNKNOWN in the trace.
void LockFileRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << lock_ << lockType_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND LockFile(name='%s', suffix='%s', type='%s', lock=0x%" PRIx64 ")",
                     Self(this), name_.c_str(), suffix_.c_str(), LockLevelName(lockType_), lock_);
}

// The lock in the reply is the service's and may differ from the one sent. The request's own lock_
// stays as it was, so the callback is the one way to get the new value.
void LockFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint64_t lock = 0;
  *connection >> lock;
  Common::DebugTrace(LOCATION_HERE, "%p RECV LockFile(lock=0x%" PRIx64 ")", Self(this), lock);
  callback_(lock);
}

UnlockFileRequest::UnlockFileRequest(std::string name, std::string suffix, uint64_t lock)
    : LockedFileCommand(kUnlockFileTypeId, "UnlockFile", std::move(name), std::move(suffix), lock) {}

GetQuotaRequest::GetQuotaRequest(std::string suffix, Callback callback)
    : ShortRequest(kGetQuotaTypeId), suffix_(std::move(suffix)), callback_(std::move(callback)) {}

void GetQuotaRequest::FillBody(Buffer& buffer) {
  buffer << suffix_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND GetQuota(suffix='%s')", Self(this), suffix_.c_str());
}

// The three data values come before the three inode values, each group in the order hard, soft,
// current. All six have the same type, so a wrong order would give false quotas and no error.
void GetQuotaRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  GetQuotaReply reply;
  *connection >> reply.datahard >> reply.datasoft >> reply.datacurrent >> reply.inodehard >>
      reply.inodesoft >> reply.inodecurrent;
  Common::DebugTrace(LOCATION_HERE,
                     "%p RECV GetQuota(datahard=%" PRIu64 ", datasoft=%" PRIu64 ", datacurrent=%" PRIu64
                     ", inodehard=%" PRIu64 ", inodesoft=%" PRIu64 ", inodecurrent=%" PRIu64 ")",
                     Self(this), reply.datahard, reply.datasoft, reply.datacurrent, reply.inodehard,
                     reply.inodesoft, reply.inodecurrent);
  callback_(reply);
}

GetAllocationInfoRequest::GetAllocationInfoRequest(std::string name, std::string suffix, uint64_t offset,
                                                   Callback callback)
    : OneFileRequest(kGetAllocationInfoTypeId, std::move(name), std::move(suffix)),
      offset_(offset),
      callback_(std::move(callback)) {}

// The offset tells the service where in the file the allocation data is to begin; no length is
// sent with it.
void GetAllocationInfoRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << offset_;
  Common::DebugTrace(LOCATION_HERE, "%p SEND GetAllocationInfo(name='%s', suffix='%s', offset=%" PRIu64 ")",
                     Self(this), name_.c_str(), suffix_.c_str(), offset_);
}

// The two 32-bit sizes come ahead of the allocation entries. The trace shows the number of
// entries, cast to 64 bits because the width of size() depends on the platform while the format
// does not.
void GetAllocationInfoRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  GetAllocationInfoReply reply;
  *connection >> reply.fragment_size >> reply.blockSize >> reply.allocInfo;
  Common::DebugTrace(LOCATION_HERE,
                     "%p RECV GetAllocationInfo(fragment_size=%u, blockSize=%u, allocInfo[%" PRIu64 "])",
                     Self(this), reply.fragment_size, reply.blockSize,
                     static_cast<uint64_t>(reply.allocInfo.size()));
  callback_(reply);
}

ExtendedOpenCreateRequest::ExtendedOpenCreateRequest(std::string name, std::string suffix, uint8_t flags,
                                                     uint64_t lock, uint8_t lockType, Callback callback)
    : OneFileRequest(kExtendedOpenCreateTypeId, std::move(name), std::move(suffix)),
      flags_(flags),
      lock_(lock),
      lockType_(lockType),
      callback_(std::move(callback)) {}

// The flags and the lock type are single bytes on either side of the 64-bit lock. Unknown flag
// bits are sent as they are; OpenFlagsText affects the trace alone.
void ExtendedOpenCreateRequest::FillBody(Buffer& buffer) {
  buffer << name_ << suffix_ << flags_ << lock_ << lockType_;
  const std::string flags = OpenFlagsText(flags_);
  Common::DebugTrace(LOCATION_HERE,
                     "%p SEND ExtendedOpenCreate(name='%s', suffix='%s', flags=%s, lock=0x%" PRIx64 ", type=%s)",
                     Self(this), name_.c_str(), suffix_.c_str(), flags.c_str(), lock_, LockLevelName(lockType_));
}

void ExtendedOpenCreateRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  ExtendedOpenCreateReply reply;
  // Held in a local of its own because the wire value is scaled before it goes into the reply.
  uint64_t time = 0;
  *connection >> reply.lock >> time >> reply.size >> reply.physical_size;
  // The wire counts time in units a thousand times finer than the reply does. The division drops
  // the remainder, so 1999 becomes 1, and even the largest unsigned 64-bit value then fits a
  // signed one. A file's lastChangeTime in GetFileInfo is not scaled this way in its ProcessReply.
  reply.time = time / 1000;
  Common::DebugTrace(LOCATION_HERE,
                     "%p RECV ExtendedOpenCreate(lock=0x%" PRIx64 ", time=%" PRId64 ", size=%" PRIu64
                     ", physical_size=%" PRIu64 ")",
                     Self(this), reply.lock, static_cast<int64_t>(reply.time), reply.size, reply.physical_size);
  callback_(reply);
}

// Factories.

std::shared_ptr<HandshakeRequest> MakeHandshakeRequest(std::string clientName, uint32_t major, uint32_t minor,
                                                       uint32_t build, std::vector<uint32_t> capabilities,
                                                       std::string leadingText,
                                                       HandshakeRequest::Callback callback) {
  // Like the other factories, takes its strings and lists by value and moves them on, so a caller
  // that passes temporaries pays for no copy.
  return std::make_shared<HandshakeRequest>(std::move(clientName), major, minor, build, std::move(capabilities),
                                            std::move(leadingText), std::move(callback));
}

std::shared_ptr<StartMigrationRequest> MakeStartMigrationRequest(std::string srcSubaccount, std::string dstBrand,
                                                                 std::string dstUser, std::string dstSubaccount) {
  return std::make_shared<StartMigrationRequest>(std::move(srcSubaccount), std::move(dstBrand), std::move(dstUser),
                                                 std::move(dstSubaccount));
}

std::shared_ptr<FinishMigrationRequest> MakeFinishMigrationRequest(std::string srcBrand, std::string srcUser,
                                                                   std::string srcSubaccount,
                                                                   std::string dstSubaccount) {
  return std::make_shared<FinishMigrationRequest>(std::move(srcBrand), std::move(srcUser),
                                                  std::move(srcSubaccount), std::move(dstSubaccount));
}

std::shared_ptr<AppendFileRequest> MakeAppendFileRequest(std::string name, std::string suffix, uint64_t lock,
                                                         AppendFileRequest::Callback callback,
                                                         uint32_t sampleTimeoutMs) {
  return std::make_shared<AppendFileRequest>(std::move(name), std::move(suffix), lock, std::move(callback),
                                             sampleTimeoutMs);
}

std::shared_ptr<ReplaceFileRequest> MakeReplaceFileRequest(std::string name, std::string suffix, uint64_t lock,
                                                           ReplaceFileRequest::Callback callback,
                                                           uint32_t sampleTimeoutMs) {
  return std::make_shared<ReplaceFileRequest>(std::move(name), std::move(suffix), lock, std::move(callback),
                                              sampleTimeoutMs);
}

std::shared_ptr<ReadFileRequest> MakeReadFileRequest(std::string name, std::string suffix, uint64_t offset,
                                                     uint64_t size, ReadFileRequest::Callback callback,
                                                     uint32_t sampleTimeoutMs) {
  // Offset and size are neighbours of the same type, so their order has to match the
  // constructor's; the compiler would accept them swapped.
  return std::make_shared<ReadFileRequest>(std::move(name), std::move(suffix), offset, size, std::move(callback),
                                           sampleTimeoutMs);
}

std::shared_ptr<SparseFileRequest> MakeSparseFileRequest(std::string name, std::string suffix, uint64_t lock,
                                                         std::vector<uint64_t> offsets) {
  return std::make_shared<SparseFileRequest>(std::move(name), std::move(suffix), lock, std::move(offsets));
}

std::shared_ptr<RenameFileRequest> MakeRenameFileRequest(std::string oldName, std::string oldSuffix,
                                                         std::string newName, std::string newSuffix,
                                                         uint64_t lock) {
  // The arguments keep each name beside its suffix here; the regrouping for the wire happens in
  // FillBody.
  return std::make_shared<RenameFileRequest>(std::move(oldName), std::move(oldSuffix), std::move(newName),
                                             std::move(newSuffix), lock);
}

std::shared_ptr<SwapFilesRequest> MakeSwapFilesRequest(std::string oneName, std::string oneSuffix,
                                                       std::string twoName, std::string twoSuffix,
                                                       uint64_t oneLock, uint64_t twoLock) {
  // The locks come last, first file's before second file's, in the same order as the name and
  // suffix pairs.
  return std::make_shared<SwapFilesRequest>(std::move(oneName), std::move(oneSuffix), std::move(twoName),
                                            std::move(twoSuffix), oneLock, twoLock);
}

std::shared_ptr<DeleteFileRequest> MakeDeleteFileRequest(std::string name, std::string suffix, uint64_t lock) {
  return std::make_shared<DeleteFileRequest>(std::move(name), std::move(suffix), lock);
}

std::shared_ptr<GetFileSizeRequest> MakeGetFileSizeRequest(std::string name, std::string suffix,
                                                           GetFileSizeRequest::Callback callback) {
  return std::make_shared<GetFileSizeRequest>(std::move(name), std::move(suffix), std::move(callback));
}

std::shared_ptr<GetFileInfoRequest> MakeGetFileInfoRequest(std::string name, std::string suffix,
                                                           GetFileInfoRequest::Callback callback) {
  return std::make_shared<GetFileInfoRequest>(std::move(name), std::move(suffix), std::move(callback));
}

std::shared_ptr<GetFileInfoListRequest> MakeGetFileInfoListRequest(std::string suffix,
                                                                   GetFileInfoListRequest::Callback callback) {
  return std::make_shared<GetFileInfoListRequest>(std::move(suffix), std::move(callback));
}

std::shared_ptr<LockFileRequest> MakeLockFileRequest(std::string name, std::string suffix, uint64_t lock,
                                                     uint8_t lockType, LockFileRequest::Callback callback) {
  // The lock comes before its type. Both are integers that convert into each other, so a swap
  // would compile and cut the lock down to one byte.
  return std::make_shared<LockFileRequest>(std::move(name), std::move(suffix), lock, lockType,
                                           std::move(callback));
}

std::shared_ptr<UnlockFileRequest> MakeUnlockFileRequest(std::string name, std::string suffix, uint64_t lock) {
  return std::make_shared<UnlockFileRequest>(std::move(name), std::move(suffix), lock);
}

std::shared_ptr<GetQuotaRequest> MakeGetQuotaRequest(std::string suffix, GetQuotaRequest::Callback callback) {
  return std::make_shared<GetQuotaRequest>(std::move(suffix), std::move(callback));
}

std::shared_ptr<GetAllocationInfoRequest> MakeGetAllocationInfoRequest(
    std::string name, std::string suffix, uint64_t offset, GetAllocationInfoRequest::Callback callback) {
  return std::make_shared<GetAllocationInfoRequest>(std::move(name), std::move(suffix), offset,
                                                    std::move(callback));
}

std::shared_ptr<ExtendedOpenCreateRequest> MakeExtendedOpenCreateRequest(
    std::string name, std::string suffix, uint8_t flags, uint64_t lock, uint8_t lockType,
    ExtendedOpenCreateRequest::Callback callback) {
  // The flags come ahead of the lock and the lock type after it, as on the wire. None of the three
  // is checked here, so bad values are for the service to refuse.
  return std::make_shared<ExtendedOpenCreateRequest>(std::move(name), std::move(suffix), flags, lock, lockType,
                                                     std::move(callback));
}

}  // namespace FesClient
}  // namespace Cairn
