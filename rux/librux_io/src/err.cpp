// The RUX_ERR_ table, system error numbers to codes, and system texts.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "log_internal.h"
#include "platform/win/errors.h"
#include "rux_io/err.h"
#include "rux_io/log.h"

namespace {

// Turns error numbers into names, texts and log lines. Two constant tables, each scanned from the
// top until the first match, drive the lookups: one gives the name and text of a rux code, the
// other maps ranges of system error numbers to such codes. System texts take a separate path: they
// come from platform::WinErrorMessage and are trimmed and cut to fit the caller's buffer. The
// syserror logger builds on that path, joining the text to the caller's formatted message in a
// single log call.
struct ErrEntry {
  int code;
  const char* name;  // null: no name
  const char* text;
};

// The codes have gaps, so an entry's position is not its code: index 15 holds code 18. Look
// entries up through FindErr, never by index.
constexpr ErrEntry kErrTable[] = {
    {0, "OK", "Success"},
    {1, "NOMEM", "Out of memory"},
    {2, "PROTOCOL", "Fatal protocol error"},
    {3, "AUTH", "Authentication failure due to wrong credentials"},
    {4, "NET", "Misc network error"},
    {5, "NOSPACE", "No space/quota exceeded while local file io"},
    {6, "IO", "Misc error while local file io"},
    {7, "LOST_LOCK", "CN did not get response from MDS for lease update."},
    {8, "NOT_FOUND", "Requested object not found"},
    {9, "INTERRUPTED", "The operation was interrupted, should be retried"},
    {10, "NET_ABORT", "Message dropped due to abort of network connection"},
    {11, "CONNECT_TIMEOUT", "Failed connect()"},
    {12, "AUTH_TIMEOUT", "Authentication failure due to timeout"},
    {13, "RESPONSE_TIMEOUT", "Peer did not respond or did not hold deadline"},
    {14, "WRITE_TIMEOUT", "Socket write() failed, peer is stuck or network is broken"},
    {18, "CANCEL_REQUEST", "Request was canceled by user"},
    {19, "CANCEL_IO", "IO request was canceled"},
    {20, "LEASE_REQUIRED", "Lease required"},
    {21, "LEASE_EXPIRED", "Lease is expired"},
    {22, "LEASE_CONFLICT", "Lease request conflicts with another lease"},
    {23, "INV_PATH", "The path is invalid"},
    {24, "NOT_DIR", "Attempt to read non-directory"},
    {25, "IS_DIR", "Attempt to access directory (resize/io)"},
    {26, "NON_EMPTY_DIR", "Attempt to rename/delete non empty directory"},
    {27, "ZERO_CHUNK", "The requested chunk was not written yet and contains zero data"},
    {29, "INVALID", "Object is invalid"},
    {30, "INV_PARAMS", "Invalid parameters"},
    {31, "NO_ID", "Request from the client without ID"},
    {32, "INVALID_ID", "The client or server ID is invalid or banned"},
    {33, "NORES", "Not enough resources (too many requests)"},
    {34, "UNAVAIL", "Service unavailable"},
    {35, "BAD_CLUSTER", "Bad cluster ID"},
    {36, "READONLY", "Invalid operation on read-only object"},
    {37, "PERM", "Permission denied"},
    {38, "UNSUPPORTED", "Operation is not supported"},
    {40, "TEMP_UNAVAIL", "The resource is temporarily unavailable"},
    {41, "INTEGRITY", "Not enough alive replicas available"},
    {42, "INTEGRITY_FAIL", "Fatal MDS integrity error"},
    {50, "NO_STORAGE",
     "The number of chunk servers in cluster is less than the required number of replicas"},
    {60, "CFG_VERSION", "Configuration version mismatch"},
    {61, "CLNT_VERSION", "Client version is incompatible with server version (outdated)"},
    {70, "EXISTS", "Specified object already exists"},
    {72, "EPOCH_MISMATCH", "Object epoch mismatch due to concurrent update"},
    {73, "GR_EPOCH_INVALID", "Object geo replication epoch invalid"},
    {75, "NO_DIR", "Name directory does not exists"},
    {76, "DIR_INST_VER", "Name directory instance version mismatch"},
    {77, "INST_EXISTS", "The same instance of the object already exists"},
    {78, "INST_OUTDATED", "The newer version of the object already exists"},
    {79, "INST_MISMATCH", "The instance version of the object does not match the requested one"},
    {80, "CONTEXT_LOST", "Operation context is lost on server restart"},
    {100, "CSD_STALE_MAP", "Old map (or no map) at CS"},
    {101, "CSD_RO_MAP", "Write request with read-only map"},
    {102, "CSD_WR_IN_PROGR", "Read only map is rejected due to write requests being processed"},
    {103, "CSD_REPLICATING", "Attempt to read from unfinished replica"},
    {104, "CSD_STALLED_REPL", "Replication stalled"},
    {105, "CANCEL_KEEPWAIT", "IO request was canceled and redirected to another CS"},
    {110, "CSD_LACKING", "Not enough CS servers available"},
    {120, "CSD_DROPPED", "The CS server was dropped by administrator"},
    {200, "MDS_NOT_MASTER", "The target MDS is not current master"},
    {201, "MDS_EXIST", "The MDS with such id already exist in cluster"},
    {202, "MDS_RM_TOOMANY", "Removing this MDS will make the cluster unusable"},
    {203, "MDS_KVSTORE_GEN_OUTDATED", "Requested generation is too old"},
    {400, nullptr, "SSL protocol error"},
    {401, "SSL_CERTIFICATE_REVOKED", "Certificate revoked"},
    {402, "SSL_CERTIFICATE_EXPIRED", "Certificate expired"},
    {403, "SSL_UNKNOWN_CA", "The certificate could not be matched with a known, trusted CA"},
    {404, "PEER_CERTIFICATE_REJECTED", "The peer certificate has failed the verification"},
};

// Returns a pointer into the constant table, valid for the life of the program, or null when the
// code has no entry, such as 15. Callers must test for null.
const ErrEntry* FindErr(int code) {
  for (const ErrEntry& e : kErrTable)
    if (e.code == code) return &e;
  return nullptr;
}

// System error numbers by the code they map to (ranges inclusive).
struct ErrnoRange {
  // Both ends belong to the range, so a single number has lo equal to hi.
  int lo, hi, code;
};
// Grouped by resulting code, not sorted by system number, so a binary search would not work. For
// example {53, 59, 4} sends 53 through 59 to code 4, NET. If ranges overlapped, the earlier one
// would win.
constexpr ErrnoRange kErrnoMap[] = {
    {0, 0, 0},
    {8, 8, 1}, {14, 14, 1},
    {51, 51, 4}, {53, 59, 4}, {64, 64, 4}, {66, 71, 4}, {88, 88, 4}, {121, 121, 4},
    {1167, 1167, 4}, {1203, 1203, 4}, {1220, 1220, 4}, {1227, 1227, 4}, {1231, 1232, 4},
    {1237, 1238, 4}, {1256, 1256, 4}, {2250, 2250, 4}, {10014, 10014, 4}, {10037, 10038, 4},
    {10040, 10040, 4}, {10043, 10043, 4}, {10047, 10049, 4}, {10051, 10051, 4},
    {10055, 10058, 4}, {10065, 10065, 4}, {11004, 11004, 4},
    {39, 39, 5}, {82, 82, 5}, {112, 112, 5}, {277, 277, 5}, {1100, 1100, 5}, {1816, 1816, 5},
    {17, 17, 6}, {23, 23, 6}, {31, 31, 6}, {109, 110, 6}, {156, 156, 6}, {205, 205, 6},
    {208, 208, 6}, {230, 233, 6}, {1101, 1104, 6}, {1111, 1111, 6}, {1117, 1117, 6},
    {1129, 1129, 6}, {1165, 1166, 6}, {1393, 1393, 6},
    {2, 3, 8}, {126, 126, 8}, {11001, 11001, 8},
    {996, 996, 9}, {10004, 10004, 9},
    {1225, 1225, 10}, {1236, 1236, 10}, {10053, 10054, 10}, {10061, 10061, 10},
    {1460, 1460, 13}, {10060, 10060, 13},
    {995, 995, 19}, {1223, 1223, 19}, {10103, 10103, 19},
    {32, 33, 22},
    {15, 15, 23}, {123, 123, 23}, {161, 161, 23}, {206, 206, 23}, {267, 267, 23},
    {1921, 1921, 23}, {4392, 4392, 23},
    {16, 16, 26}, {145, 145, 26},
    {122, 122, 29}, {1464, 1464, 29}, {10044, 10044, 29}, {10046, 10046, 29},
    {6, 6, 30}, {13, 13, 30}, {87, 87, 30}, {1004, 1004, 30}, {1106, 1106, 30},
    {10022, 10022, 30},
    {4, 4, 33},
    {19, 19, 36},
    {5, 5, 37}, {1314, 1314, 37},
    {1, 1, 38}, {50, 50, 38}, {120, 120, 38},
    {80, 80, 70}, {183, 183, 70},
    {99999, 99999, 400},
};

}  // namespace

extern "C" {

// The result is a string literal in either case, so the caller must not free or change it.
RUX_API const char* rux_strerror(int code) {
  const ErrEntry* e = FindErr(code);
  return e ? e->text : "Unknown error";
}

RUX_API const char* rux_errname(int code) {
  const ErrEntry* e = FindErr(code);
  // An entry may exist without a name: code 400 yields "ERR_UNKNOWN" here although rux_strerror
  // still returns "SSL protocol error" for it.
  return e && e->name ? e->name : "ERR_UNKNOWN";
}

// Expects a positive system number. A negated one lies in no range and ends in the logged
// fallback, while 0 maps to 0 without logging.
RUX_API int rux_errno_to_err(int syserr) {
  for (const ErrnoRange& r : kErrnoMap)
    if (syserr >= r.lo && syserr <= r.hi) return r.code;
  rux_log(1, "rux_errno_to_err: Failed to convert errno %d to rux error. Return RUX_ERR_UNKNOWN value.",
          syserr);
  return RUX_ERR_UNKNOWN;
}

// Fills buf with the system's text for syserr. Returns 0 when a text was found, even if it had to
// be cut, and 22 when there was none or size is 0.
RUX_API int rux_sys_strerror_r(unsigned syserr, char* buf, size_t size) {
  // With no room even for the terminator, buf is left untouched; this also keeps size - 1 below
  // from wrapping around.
  if (size == 0) return 22;
  buf[0] = '\0';
  const char* text = platform::WinErrorMessage(syserr);
  if (text == nullptr || *text == '\0') {
    // The buffer still gets a usable text on this path, so a caller may print it without looking
    // at the return value, as rux_log_syserror does.
    snprintf(buf, size, "Unknown error %d", static_cast<int>(syserr));
    return 22;
  }
  // The system texts end in CR LF; a log line keeps them on one line.
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  // Leaves one byte for the terminator: with size 8 and a text of 20 characters, 7 are copied.
  n = std::min(n, size - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
  return 0;
}

// Takes err with either sign: -5 and 5 both log as error 5 with the same text.
RUX_API void rux_log_syserror(unsigned flags, int err, const char* fmt, ...) {
  // Levels above the current one are dropped before any formatting is done. Only the level bits
  // are compared; the full flags go on to the log writer.
  if (static_cast<int>(flags & RUX_LOG_LEVEL_MASK) > *rux_log_lvl()) return;
  char text[1024];
  // Negating in unsigned arithmetic keeps the most negative int well defined, where -err would
  // overflow.
  unsigned abs_err = err < 0 ? 0u - static_cast<unsigned>(err) : static_cast<unsigned>(err);
  rux_sys_strerror_r(abs_err, text, sizeof text);
  // One line as a whole: format the message first.
  va_list ap, ap2;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the second pass needs its own copy of the arguments.
  va_copy(ap2, ap);
  // With a null buffer and size 0 this only measures: the result is the length without the
  // terminator, or negative on a formatting error.
  int need = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg;
  // On a formatting error msg stays empty, and the line is still logged with the error number and
  // its text.
  if (need >= 0) {
    // One extra byte makes room for the terminator vsnprintf writes; the second resize drops it
    // again, so a 10-character message uses 11 bytes and ends with length 10.
    msg.resize(static_cast<size_t>(need) + 1);
    vsnprintf(msg.data(), msg.size(), fmt, ap2);
    msg.resize(static_cast<size_t>(need));
  }
  // Outside the branch because the copy must be ended even when the second pass was skipped.
  va_end(ap2);
  // The finished message goes in as a %s argument, so percent signs in it are not read as
  // conversions.
  ruxi_log_write(flags, nullptr, "%s; error %d (%s)", msg.c_str(), static_cast<int>(abs_err), text);
}

}  // extern "C"
