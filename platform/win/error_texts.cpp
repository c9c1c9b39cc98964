// The English system message texts of the numbers the layer produces, as the
// system message tables hold them (CR LF line ends, inserts left in place).
#include "platform/win/errors.h"

namespace platform {
namespace {

// Maps error numbers to fixed English message texts. Two constant tables hold pairs of number and
// text: one for Windows error numbers, Winsock numbers and a few HRESULTs, the other for NTSTATUS
// values. Two public functions each put their argument into the form the table uses, then share
// one linear search. The result points straight at a string literal, so nothing is allocated or
// freed and no state changes between calls. A number without an entry gives a null pointer, which
// callers have to test for.
struct Text {
  // The search key, compared for exact equality. It is unsigned, so codes with the top bit set,
  // such as 0x80004005 for E_FAIL, are stored and compared as plain bit patterns. The entry does
  // not say which numbering it belongs to; only the table it sits in tells that.
  DWORD id;
  // Points at a string literal, which lives as long as the program, so it may be kept but must not
  // be freed or written to. The characters are narrow, so a caller that needs WCHAR text has to
  // convert them. The text ends with CR LF, which a caller that builds a single line has to strip.
  const char* text;
};

// Windows error numbers, Winsock numbers and HRESULTs can share this table because their values do
// not collide: 5 is ERROR_ACCESS_DENIED, 10054 is WSAECONNRESET and 0x80004005 is E_FAIL. The
// search does not rely on order, so a new entry can go anywhere, but if a number appears twice the
// first entry wins and the compiler says nothing. An HRESULT whose upper half is 0x8007 must be
// entered under its low 16 bits, since WinErrorMessage reduces it before searching. Inserts such
// as %1 stay literal, so a text must not be used as a printf format string.
constexpr Text kWinTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_BAD_ENVIRONMENT, "The environment is incorrect.\r\n"},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive.\r\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
    {ERROR_WRITE_PROTECT, "The media is write protected.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_CRC, "Data error (cyclic redundancy check).\r\n"},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk.\r\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
    {ERROR_READ_FAULT, "The system cannot read from the specified device.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_HANDLE_DISK_FULL, "The disk is full.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_BAD_NETPATH, "The network path was not found.\r\n"},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available.\r\n"},
    {ERROR_BAD_NET_NAME, "The network name cannot be found.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified.\r\n"},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system.\r\n"},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_WAIT_NO_CHILDREN, "There are no child processes to wait for.\r\n"},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {ERROR_SEEK_ON_DEVICE, "The file pointer cannot be set on the specified device or file.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {ERROR_NOT_LOCKED, "The segment is already unlocked.\r\n"},
    {ERROR_BAD_PATHNAME, "The specified path is invalid.\r\n"},
    {ERROR_LOCK_FAILED, "Unable to lock a region of a file.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller.\r\n"},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits.\r\n"},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state.\r\n"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
    {ERROR_END_OF_MEDIA, "The physical end of the tape has been reached.\r\n"},
    {ERROR_FILEMARK_DETECTED, "A tape access reached a filemark.\r\n"},
    {ERROR_BEGINNING_OF_MEDIA, "The beginning of the tape or a partition was encountered.\r\n"},
    {ERROR_NO_DATA_DETECTED, "No more data is on the tape.\r\n"},
    {ERROR_MEDIA_CHANGED, "The media in the drive may have changed.\r\n"},
    {ERROR_BUS_RESET, "The I/O bus was reset.\r\n"},
    {ERROR_NO_MEDIA_IN_DRIVE, "No media in drive.\r\n"},
    {ERROR_EOM_OVERFLOW, "Physical end of tape encountered.\r\n"},
    {ERROR_STACK_OVERFLOW, "Recursion too deep; the stack overflowed.\r\n"},
    {ERROR_INVALID_FLAGS, "Invalid flags.\r\n"},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist.\r\n"},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, "The configuration registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, "The configuration registry key could not be written.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_POSSIBLE_DEADLOCK, "A potential deadlock condition has been detected.\r\n"},
    {ERROR_TOO_MANY_LINKS,
     "An attempt was made to create more links on a file than the file system supports.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, "Element not found.\r\n"},
    {ERROR_BAD_DEVICE, "The specified device name is invalid.\r\n"},
    {ERROR_CANCELLED, "The operation was canceled by the user.\r\n"},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection.\r\n"},
    {ERROR_NETWORK_UNREACHABLE,
     "The network location cannot be reached. For information about network troubleshooting, see Windows "
     "Help.\r\n"},
    {ERROR_HOST_UNREACHABLE,
     "The network location cannot be reached. For information about network troubleshooting, see Windows "
     "Help.\r\n"},
    {ERROR_CONNECTION_ABORTED, "The network connection was aborted by the local system.\r\n"},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {ERROR_INVALID_OWNER, "This security ID may not be assigned as the owner of this object.\r\n"},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client.\r\n"},
    {ERROR_NO_SUCH_USER, "The specified account does not exist.\r\n"},
    {ERROR_LOGON_FAILURE, "The user name or password is incorrect.\r\n"},
    {ERROR_INVALID_SID, "The security ID structure is invalid.\r\n"},
    {ERROR_BAD_IMPERSONATION_LEVEL,
     "Either a required impersonation level was not provided, or the provided impersonation level is "
     "invalid.\r\n"},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service.\r\n"},
    {ERROR_WORKING_SET_QUOTA, "Insufficient quota to complete the requested service.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, "The specified resource language ID cannot be found in the image file.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system.\r\n"},
    {ERROR_NOT_CONNECTED, "This network connection does not exist.\r\n"},
    {ERROR_NOT_A_REPARSE_POINT, "The file or directory is not a reparse point.\r\n"},
    {ERROR_INVALID_STATE,
     "The group or resource is not in the correct state to perform the requested operation.\r\n"},

    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {WSAEBADF, "The file handle supplied is not valid.\r\n"},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {WSAEFAULT,
     "The system detected an invalid pointer address in attempting to use a pointer argument in a call.\r\n"},
    {WSAEINVAL, "An invalid argument was supplied.\r\n"},
    {WSAEMFILE, "Too many open sockets.\r\n"},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately.\r\n"},
    {WSAEINPROGRESS, "A blocking operation is currently executing.\r\n"},
    {WSAEALREADY,
     "An operation was attempted on a non-blocking socket that already had an operation in progress.\r\n"},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket.\r\n"},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket.\r\n"},
    {WSAEMSGSIZE,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network "
     "limit, or the buffer used to receive a datagram into was smaller than the datagram itself.\r\n"},
    {WSAEPROTOTYPE,
     "A protocol was specified in the socket function call that does not support the semantics of the socket "
     "type requested.\r\n"},
    {WSAENOPROTOOPT,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt "
     "call.\r\n"},
    {WSAEPROTONOSUPPORT,
     "The requested protocol has not been configured into the system, or no implementation for it "
     "exists.\r\n"},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family.\r\n"},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced.\r\n"},
    {WSAEPFNOSUPPORT,
     "The protocol family has not been configured into the system or no implementation for it exists.\r\n"},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used.\r\n"},
    {WSAEADDRINUSE,
     "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context.\r\n"},
    {WSAENETDOWN, "A socket operation encountered a dead network.\r\n"},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network.\r\n"},
    {WSAENETRESET,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
     "progress.\r\n"},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine.\r\n"},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host.\r\n"},
    {WSAENOBUFS,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     "because a queue was full.\r\n"},
    {WSAEISCONN, "A connect request was made on an already connected socket.\r\n"},
    {WSAENOTCONN,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending "
     "on a datagram socket using a sendto call) no address was supplied.\r\n"},
    {WSAESHUTDOWN,
     "A request to send or receive data was disallowed because the socket had already been shut down in that "
     "direction with a previous shutdown call.\r\n"},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not properly respond after a period of time, "
     "or established connection failed because connected host has failed to respond.\r\n"},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it.\r\n"},
    {WSAELOOP, "Cannot translate name.\r\n"},
    {WSAENAMETOOLONG, "Name component or name was too long.\r\n"},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down.\r\n"},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host.\r\n"},
    {WSASYSNOTREADY,
     "WSAStartup cannot function at this time because the underlying system it uses to provide network "
     "services is currently unavailable.\r\n"},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
    {WSAEDISCON,
     "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown "
     "sequence.\r\n"},
    {WSAECANCELLED,
     "A call to WSALookupServiceEnd was made while this call was still processing. The call has been "
     "canceled.\r\n"},
    {WSASYSCALLFAILURE, "A system call that should never fail has failed.\r\n"},
    {WSAHOST_NOT_FOUND, "No such host is known.\r\n"},
    {WSATRY_AGAIN,
     "This is usually a temporary error during hostname resolution and means that the local server did not "
     "receive a response from an authoritative server.\r\n"},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup.\r\n"},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found.\r\n"},

    {static_cast<DWORD>(E_NOTIMPL), "Not implemented\r\n"},
    {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer\r\n"},
    {static_cast<DWORD>(E_ABORT), "Operation aborted\r\n"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure\r\n"},
};

// Kept apart from the Windows table because the two numberings overlap: 0 is both ERROR_SUCCESS
// and STATUS_SUCCESS, and each has its own text. Several texts start with a title in braces
// followed by a CR LF of its own, so removing only the final line end can still leave two lines;
// STATUS_DISK_FULL is one of them. The text for STATUS_OBJECT_PATH_NOT_FOUND contains a literal
// %hs, which printf would take as a request for an argument. The casts turn the status constants
// into the unsigned key type explicitly, as brace initialization rejects a narrowing conversion of
// a negative constant.
constexpr Text kNtTexts[] = {
    {static_cast<DWORD>(STATUS_SUCCESS), "STATUS_SUCCESS\r\n"},
    {static_cast<DWORD>(STATUS_BUFFER_OVERFLOW),
     "{Buffer Overflow}\r\nThe data was too large to fit into the specified buffer.\r\n"},
    {static_cast<DWORD>(STATUS_NO_MORE_FILES),
     "{No More Files}\r\nNo more files were found which match the file specification.\r\n"},
    {static_cast<DWORD>(STATUS_UNSUCCESSFUL), "{Operation Failed}\r\nThe requested operation was unsuccessful.\r\n"},
    {static_cast<DWORD>(STATUS_INVALID_HANDLE), "An invalid HANDLE was specified.\r\n"},
    {static_cast<DWORD>(STATUS_INVALID_INFO_CLASS),
     "{Invalid Parameter}\r\nThe specified information class is not a valid information class for the specified "
     "object.\r\n"},
    {static_cast<DWORD>(STATUS_INFO_LENGTH_MISMATCH),
     "The specified information record length does not match the length required for the specified information "
     "class.\r\n"},
    {static_cast<DWORD>(STATUS_INVALID_PARAMETER), "An invalid parameter was passed to a service or function.\r\n"},
    {static_cast<DWORD>(STATUS_END_OF_FILE),
     "{End of File}\r\nThe end-of-file marker has been reached. There is no valid data in the file beyond this "
     "marker.\r\n"},
    {static_cast<DWORD>(STATUS_NO_MEMORY),
     "{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to complete the "
     "specified operation.\r\n"},
    {static_cast<DWORD>(STATUS_ACCESS_DENIED),
     "{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
     "rights.\r\n"},
    {static_cast<DWORD>(STATUS_OBJECT_NAME_NOT_FOUND), "Object Name not found.\r\n"},
    {static_cast<DWORD>(STATUS_OBJECT_NAME_COLLISION), "Object Name already exists.\r\n"},
    {static_cast<DWORD>(STATUS_OBJECT_PATH_NOT_FOUND), "{Path Not Found}\r\nThe path %hs does not exist.\r\n"},
    {static_cast<DWORD>(STATUS_SHARING_VIOLATION),
     "A file cannot be opened because the share access flags are incompatible.\r\n"},
    {static_cast<DWORD>(STATUS_DISK_FULL), "{Disk Full}\r\nAn operation failed because the disk was full.\r\n"},
    {static_cast<DWORD>(STATUS_INSUFFICIENT_RESOURCES),
     "Insufficient system resources exist to complete the API.\r\n"},
    {static_cast<DWORD>(STATUS_FILE_IS_A_DIRECTORY),
     "The file that was specified as a target is a directory and the caller specified that it could be "
     "anything but a directory.\r\n"},
    {static_cast<DWORD>(STATUS_NOT_SUPPORTED), "The request is not supported.\r\n"},
    {static_cast<DWORD>(STATUS_DIRECTORY_NOT_EMPTY),
     "Indicates that the directory trying to be deleted is not empty.\r\n"},
    {static_cast<DWORD>(STATUS_NOT_A_DIRECTORY), "A requested opened file is not a directory.\r\n"},
    {static_cast<DWORD>(STATUS_IO_DEVICE_ERROR), "The I/O device reported an I/O error.\r\n"},
};

// Takes the table by reference to an array so that the compiler deduces its length N. Passed as a
// plain pointer, the table would lose its length, and the range-based loop would not compile. The
// two tables can therefore differ in size and grow without a count or an end marker to maintain.
// The caller must already have brought id into the form stored in the table, because no conversion
// happens here.
template <size_t N>
const char* Lookup(const Text (&texts)[N], DWORD id) {
  // Scans from the front and stops at the first equal number, so the cost grows with the position
  // of the entry and a miss reads the whole table. This keeps the tables free of any sorting rule;
  // a binary search would need them ordered by value, which their present grouping does not
  // promise. The loop variable is a reference to the entry in the table, and the pointer returned
  // is the literal's own address, so it stays valid after the function returns.
  for (const Text& t : texts)
    if (t.id == id) return t.text;
  // Null means that the table has no entry for the number, which differs from success: 0 has an
  // entry in both tables and gives a text. Callers need to check before they build a std::string
  // or print the result, and can then fall back to showing the bare number.
  return nullptr;
}

}  // namespace

// The system table answers an HRESULT of the Win32 facility with the text of
// its Windows number.
const char* WinErrorMessage(DWORD error) {
  // Tests the whole upper half, which in an HRESULT of this kind holds the failure bit and
  // facility 7, and then keeps the low 16 bits. For example 0x80070005 becomes 5 and finds "Access
  // is denied.", and 0x80072746 becomes 10054 and finds the WSAECONNRESET text. A plain 5 has an
  // upper half of 0 and passes unchanged. E_FAIL, 0x80004005, has the upper half 0x8000, so it
  // also keeps its full value; cutting it down would turn it into 0x4005 and miss its entry. The
  // parameter is a copy, so the caller's number is not altered.
  if ((error & 0xFFFF0000u) == 0x80070000u) error &= 0xFFFFu;
  // One search covers all groups in the table, so callers need not say whether they hold a Windows
  // number, a Winsock number or an HRESULT. An NTSTATUS does not belong here:
  // STATUS_ACCESS_DENIED, 0xC0000022, is not reduced by the test above and finds no entry, so the
  // answer is null.
  return Lookup(kWinTexts, error);
}

// The cast keeps the 32 bits as they are and gives the search the same unsigned form as the table
// keys, so STATUS_ACCESS_DENIED is looked up as 0xC0000022. There is no reduction as in
// WinErrorMessage: the full status must match, including its severity bits. A Windows error number
// passed here by mistake is not translated; 5, for instance, finds no entry and gives null, while
// 0 gives the STATUS_SUCCESS text.
const char* NtStatusMessage(NTSTATUS status) { return Lookup(kNtTexts, static_cast<DWORD>(status)); }

}  // namespace platform
