/*
 * Lets OpenSSL read and write through the program's own streams and files. GetMethods builds the
 * method tables once, and NewBio ties a table to a stream or file, which the callbacks get back
 * through BIO_get_data. The BIO holds a plain pointer, so the stream or file must outlive it.
 */
#include "core/network/ssl/bio.h"

#include <cstring>
#include <mutex>

#include "core/include/file/file.h"
#include "core/network/ssl/ssl_error.h"
#include "core/network/stream_socket.h"

namespace Network {

namespace {

// "stream_socket": TLS records over a stream. No retry flags are ever set,
// so OpenSSL sees every failure as final.
int SocketWrite(BIO* bio, const char* buffer, int length) {
  auto* stream = static_cast<StreamSocket*>(BIO_get_data(bio));
  if (!stream || length < 0) return -1;
  // Send reports success or failure for the whole buffer, so the answer is length or -1 and not a
  // partial count.
  return stream->Send(buffer, static_cast<uint32_t>(length), nullptr, 0, nullptr, 0) ? length : -1;
}

int SocketRead(BIO* bio, char* buffer, int length) {
  auto* stream = static_cast<StreamSocket*>(BIO_get_data(bio));
  if (!stream || length <= 0) return 0;
  // With any false the stream is asked for the whole length, so a request for more than the peer
  // sends keeps waiting until the connection ends.
  return static_cast<int>(stream->Receive(buffer, static_cast<uint32_t>(length), nullptr, 0, false));
}

long SocketCtrl(BIO* bio, int command, long number, void*) {
  switch (command) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case BIO_CTRL_RESET:
    // SocketWrite keeps nothing back, so a flush has nothing to do, yet it must answer 1: OpenSSL
    // flushes during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_C_SET_FD:
    case BIO_C_GET_FD:
      return 1;
    default:
      return 0;
  }
}

int NothingToRelease(BIO*) { return 1; }

// "ri_file": one line per call, the file position left at the next line.
int FileGets(BIO* bio, char* buffer, int size) {
  auto* file = static_cast<ri_file*>(BIO_get_data(bio));
  if (!file || !buffer || size <= 0) return 0;
  buffer[0] = '\0';
  if (size == 1) return 0;
  uint64_t got = 0;
  // Reads ahead and then steps back to the end of the line: when the 5 bytes "ab", newline, "cd"
  // are read, the text is the first 3 and the position goes back by 2. One byte of size is kept
  // for the NUL.
  file->Read(buffer, static_cast<uint64_t>(size - 1), got);
  if (got == 0) return 0;
  if (buffer[0] == '\0') return 0;
  size_t length = static_cast<size_t>(got);
  if (const void* eol = std::memchr(buffer, '\n', length)) {
    length = static_cast<size_t>(static_cast<const char*>(eol) - buffer) + 1;
  }
  buffer[length] = '\0';
  // A NUL inside the line ends the text there.
  const size_t text_length = std::strlen(buffer);
  if (text_length < got) file->SeekRel(-static_cast<int64_t>(got - text_length));
  return static_cast<int>(text_length);
}

// "o_file"
int FileWrite(BIO* bio, const char* buffer, int length) {
  auto* file = static_cast<o_file*>(BIO_get_data(bio));
  if (!file || length < 0) return -1;
  uint64_t count = 0;
  file->Write(buffer, static_cast<uint64_t>(length), count);
  return static_cast<int>(count);
}

struct Methods {
  BIO_METHOD* socket = nullptr;
  BIO_METHOD* ri_file = nullptr;
  BIO_METHOD* o_file = nullptr;
};

const Methods& GetMethods() {
  static Methods methods;
  static std::once_flag once;
  // A table that cannot be made stays null for good, and NewBio then answers null for that kind.
  std::call_once(once, [] {
    methods.socket = BIO_meth_new(kStreamSocketBioType, "stream_socket");
    if (methods.socket) {
      BIO_meth_set_write(methods.socket, SocketWrite);
      BIO_meth_set_read(methods.socket, SocketRead);
      BIO_meth_set_ctrl(methods.socket, SocketCtrl);
      BIO_meth_set_destroy(methods.socket, NothingToRelease);
    }
    methods.ri_file = BIO_meth_new(kFileBioType, "ri_file");
    if (methods.ri_file) {
      BIO_meth_set_gets(methods.ri_file, FileGets);
      BIO_meth_set_destroy(methods.ri_file, NothingToRelease);
    }
    methods.o_file = BIO_meth_new(kFileBioType, "o_file");
    if (methods.o_file) {
      BIO_meth_set_write(methods.o_file, FileWrite);
      BIO_meth_set_destroy(methods.o_file, NothingToRelease);
    }
  });
  return methods;
}

BIO* NewBio(BIO_METHOD* method, void* data) {
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  BIO_set_data(bio, data);
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace

BIO* MakeSocketBio(StreamSocket* stream) { return NewBio(GetMethods().socket, stream); }

std::shared_ptr<BIO> MakeStreamBio(ri_file* file) {
  BIO* bio = NewBio(GetMethods().ri_file, file);
  if (!bio) return {};
  return std::shared_ptr<BIO>(bio, BIO_free);
}

BIO* MakeOutputFileBio(o_file* file) { return NewBio(GetMethods().o_file, file); }

}  // namespace Network
