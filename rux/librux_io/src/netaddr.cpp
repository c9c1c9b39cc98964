// Network addresses: parsing through the resolver, formatting, conversions
// and ordering. Lookups go through the platform's GetAddrInfoW with UTF-16
// names, so tests can script the resolver.
#include "rux_io/netaddr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/utf.h"
#include "platform/win/winsock.h"
#include "rux_io/co.h"
#include "rux_io/err.h"
#include "rux_io/file_job.h"
#include "rux_io/malloc.h"
#include "rux_io/util.h"

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using platform::WinErrorMessage;
using platform::WsaErrorFromErrno;

namespace {

constexpr int kHostNotFound = static_cast<int>(WSAHOST_NOT_FOUND);
constexpr int kNoAddrFamily = static_cast<int>(WSAEAFNOSUPPORT);
constexpr int kErrInvalidParameter = static_cast<int>(ERROR_INVALID_PARAMETER);
constexpr int kErrNoMemory = static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);

constexpr int kTypeNotFound = static_cast<int>(WSATYPE_NOT_FOUND);

// The system's resolver takes any text strtoul reads whole as a port number
// and keeps its low 16 bits (99999 becomes 34463). Only digits up to 65535
// are a number; other text goes to the service names as it is.
bool ServiceOk(const char* service) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(service, &end, 10);
  if (*end != 0) return true;  // a service name
  size_t n = strlen(service);
  if (n == 0 || errno == ERANGE || v > 65535) return false;
  for (size_t i = 0; i < n; ++i)
    if (service[i] < '0' || service[i] > '9') return false;
  return true;
}

size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

int AddrLen(int type) { return type == RUX_NETADDR_IPV6 ? 16 : 4; }
bool IsV4(int type) { return type == RUX_NETADDR_IPV4 || type == 4; }

// Splits text into host and port; 0 or 11001.
int SplitHostPort(const char* text, const char* default_port, std::string& host, std::string& port) {
  std::string s(text);
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return kHostNotFound;
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (rest.empty()) {
      if (!default_port) return kHostNotFound;
      port = default_port;
    } else if (rest[0] == ':' && rest.size() > 1) {
      port = rest.substr(1);
    } else {
      return kHostNotFound;
    }
    return 0;
  }
  size_t colon = s.find(':');
  if (colon == std::string::npos) {
    if (!default_port) return kHostNotFound;
    host = s;
    port = default_port;
  } else if (s.find(':', colon + 1) == std::string::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (port.empty()) return kHostNotFound;  // "host:" names no port
  } else {
    return kHostNotFound;  // IPv6 without brackets
  }
  return 0;
}

// A record holds no IPv6 scope, and a link-local address without its scope
// names another place.
bool Holdable(const rux_addrinfo* ai) {
  if (ai->family == AF_INET) return true;
  return ai->family == AF_INET6 && static_cast<const sockaddr_in6*>(ai->addr)->sin6_scope_id == 0;
}

int Resolve(const std::string& host, const std::string& port, int* count, rux_netaddr** array) {
  rux_addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.socktype = SOCK_STREAM;
  hints.flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG | AI_V4MAPPED;
  rux_addrinfo* res = nullptr;
  int rc = rux_getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    hints.flags &= ~AI_NUMERICHOST;
    rc = rux_getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return rc;
  }
  int n = 0;
  for (rux_addrinfo* ai = res; ai; ai = ai->next)
    if (Holdable(ai)) ++n;
  if (n == 0) {
    rux_freeaddrinfo(res);
    return kNoAddrFamily;
  }
  auto* out = static_cast<rux_netaddr*>(__rux_malloc(nullptr, RUX_HERE, 1, sizeof(rux_netaddr) * n));
  memset(out, 0, sizeof(rux_netaddr) * n);
  int i = 0;
  for (rux_addrinfo* ai = res; ai; ai = ai->next)
    if (Holdable(ai)) rux_sockaddr2netaddr(&out[i++], ai->addr);
  rux_freeaddrinfo(res);
  *count = n;
  *array = out;
  return 0;
}

}  // namespace

int rux_parse_netaddr_port_multi(const char* text, const char* default_port, int* count, rux_netaddr** array) {
  std::string host, port;
  int rc = SplitHostPort(text, default_port, host, port);
  if (rc != 0) return rc;
  if (host.find('%') != std::string::npos) return kHostNotFound;  // a scope: see Holdable
  return Resolve(host, port, count, array);
}

int rux_parse_netaddr_port(const char* text, const char* default_port, rux_netaddr* out) {
  int n = 0;
  rux_netaddr* all = nullptr;
  int rc = rux_parse_netaddr_port_multi(text, default_port, &n, &all);
  if (rc != 0) return rc;
  *out = all[0];
  __rux_free(all);
  return 0;
}

int rux_parse_netaddr(const char* text, rux_netaddr* out) { return rux_parse_netaddr_port(text, nullptr, out); }

const char* rux_parse_netaddr_err(int code) {
  static char buf[1024];
  const char* text = WinErrorMessage(static_cast<DWORD>(code));
  rux_snprintf(buf, sizeof(buf), "%s", text ? text : "Unknown error");
  for (char* p = buf; *p; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
  return buf;
}

int rux_netaddr2sockaddr(const rux_netaddr* a, void** sa, int* len) {
  if (IsV4(a->type)) {
    auto* s = static_cast<sockaddr_in*>(__rux_malloc(nullptr, RUX_HERE, 0, sizeof(sockaddr_in)));
    if (!s) return -kErrNoMemory;
    memset(s, 0, sizeof(*s));
    s->sin_family = AF_INET;
    s->sin_port = static_cast<uint16_t>(a->port);
    memcpy(&s->sin_addr, a->addr, 4);
    *sa = s;
    *len = sizeof(*s);
    return 0;
  }
  if (a->type == RUX_NETADDR_IPV6) {
    auto* s = static_cast<sockaddr_in6*>(__rux_malloc(nullptr, RUX_HERE, 0, sizeof(sockaddr_in6)));
    if (!s) return -kErrNoMemory;
    memset(s, 0, sizeof(*s));
    s->sin6_family = AF_INET6;
    s->sin6_port = static_cast<uint16_t>(a->port);
    memcpy(&s->sin6_addr, a->addr, 16);
    *sa = s;
    *len = sizeof(*s);
    return 0;
  }
  return -kErrInvalidParameter;
}

int rux_sockaddr2netaddr(rux_netaddr* out, const void* sa) {
  memset(out, 0, sizeof(*out));
  sa_family_t family;
  memcpy(&family, sa, sizeof(family));
  if (family == AF_UNIX) {
    out->type = RUX_NETADDR_LOCAL;
  } else if (family == AF_INET) {
    sockaddr_in s;
    memcpy(&s, sa, sizeof(s));
    out->type = RUX_NETADDR_IPV4;
    out->port = s.sin_port;
    memcpy(out->addr, &s.sin_addr, 4);
  } else if (family == AF_INET6) {
    sockaddr_in6 s;
    memcpy(&s, sa, sizeof(s));
    out->type = RUX_NETADDR_IPV6;
    out->port = s.sin6_port;
    memcpy(out->addr, &s.sin6_addr, 16);
  } else {
    return -kErrInvalidParameter;
  }
  return 0;
}

int rux_format_netaddr(char* buf, int size, const rux_netaddr* a) {
  if (size < 0) size = 0;  // no room, never a huge one
  if (size > 0) buf[0] = 0;
  void* sa = nullptr;
  int len = 0;
  if (rux_netaddr2sockaddr(a, &sa, &len) != 0) return -1;
  char16_t host[128];
  INT rc = winsock::GetNameInfoW(static_cast<sockaddr*>(sa), len, host, 128, nullptr, 0, NI_NUMERICHOST);
  __rux_free(sa);
  std::string h;
  if (rc != 0 || !Utf16ToUtf8(h, host, SIZE_MAX) || h.size() >= 128) return -1;
  const char* open = a->type == RUX_NETADDR_IPV6 ? "[" : "";
  const char* close = a->type == RUX_NETADDR_IPV6 ? "]" : "";
  if (a->port) return rux_snprintf(buf, static_cast<size_t>(size), "%s%s%s:%u", open, h.c_str(), close,
                                   static_cast<unsigned>(ntohs(static_cast<uint16_t>(a->port))));
  return rux_snprintf(buf, static_cast<size_t>(size), "%s%s%s", open, h.c_str(), close);
}

int rux_netaddr_cmp(const rux_netaddr* a, const rux_netaddr* b) {
  if (a->type != b->type) return a->type - b->type;
  if (a->port != b->port) return a->port < b->port ? -1 : 1;
  RUX_BUG_ON(!IsV4(a->type) && a->type != RUX_NETADDR_IPV6);
  return memcmp(a->addr, b->addr, static_cast<size_t>(AddrLen(a->type)));
}

int rux_netaddr_cmp_ignore_port(const rux_netaddr* a, const rux_netaddr* b) {
  if (a->type != b->type) return a->type - b->type;
  RUX_BUG_ON(!IsV4(a->type) && a->type != RUX_NETADDR_IPV6);
  return memcmp(a->addr, b->addr, static_cast<size_t>(AddrLen(a->type)));
}

int rux_is_zero_netaddr(const rux_netaddr* a) {
  if (!IsV4(a->type) && a->type != RUX_NETADDR_IPV6) return -kErrInvalidParameter;
  for (int i = 0; i < AddrLen(a->type); ++i)
    if (a->addr[i]) return 0;
  return 1;
}

int rux_getaddrinfo(const char* node, const char* service, const rux_addrinfo* hints, rux_addrinfo** out) {
  if (service && !ServiceOk(service)) return kTypeNotFound;
  std::u16string wnode, wservice;
  if (node && !Utf8ToUtf16(wnode, node, strlen(node))) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  if (service && !Utf8ToUtf16(wservice, service, strlen(service)))
    return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  ADDRINFOW h;
  memset(&h, 0, sizeof(h));
  if (hints) {
    h.ai_flags = hints->flags;
    h.ai_family = hints->family;
    h.ai_socktype = hints->socktype;
    h.ai_protocol = hints->protocol;
  }
  PADDRINFOW res = nullptr;
  INT rc = winsock::GetAddrInfoW(node ? wnode.c_str() : nullptr, service ? wservice.c_str() : nullptr,
                                 hints ? &h : nullptr, &res);
  if (rc != 0) return rc;
  // Measure, then copy the chain into one block. The resolver's answer is
  // outside input: every record is taken, however many there are.
  size_t total = 0;
  std::vector<std::string> names;
  for (PADDRINFOW ai = res; ai; ai = ai->ai_next) {
    names.emplace_back();
    if (ai->ai_canonname) Utf16ToUtf8(names.back(), ai->ai_canonname, SIZE_MAX);
    total += sizeof(rux_addrinfo) + Pad8(ai->ai_addrlen) + (ai->ai_canonname ? Pad8(names.back().size() + 1) : 0);
  }
  if (total == 0) return kHostNotFound;
  size_t k = 0;
  auto* block = static_cast<char*>(__rux_malloc(nullptr, RUX_HERE, 0, total));
  if (!block) {
    winsock::FreeAddrInfoW(res);
    return kErrNoMemory;
  }
  char* at = block;
  rux_addrinfo* prev = nullptr;
  for (PADDRINFOW ai = res; ai; ai = ai->ai_next, ++k) {
    auto* r = reinterpret_cast<rux_addrinfo*>(at);
    at += sizeof(rux_addrinfo);
    r->flags = ai->ai_flags;
    r->family = ai->ai_family;
    r->socktype = ai->ai_socktype;
    r->protocol = ai->ai_protocol;
    r->addrlen = ai->ai_addrlen;
    r->addr = at;
    memcpy(at, ai->ai_addr, ai->ai_addrlen);
    at += Pad8(ai->ai_addrlen);
    r->canonname = nullptr;
    if (ai->ai_canonname) {
      r->canonname = at;
      memcpy(at, names[k].c_str(), names[k].size() + 1);
      at += Pad8(names[k].size() + 1);
    }
    r->next = nullptr;
    if (prev) prev->next = r;
    prev = r;
  }
  RUX_BUG_ON(at != block + total);
  winsock::FreeAddrInfoW(res);
  *out = reinterpret_cast<rux_addrinfo*>(block);
  return 0;
}

void rux_freeaddrinfo(rux_addrinfo* ai) { __rux_free(ai); }

int rux_gethostname(char* buf, int len) {
  if (len <= 0) return -static_cast<int>(WSAEFAULT);
  memset(buf, 0, static_cast<size_t>(len));
  // The name and its NUL in len bytes; the system leaves the part that fitted of a longer one.
  int err = gethostname(buf, static_cast<size_t>(len)) != 0 ? errno : buf[len - 1] != 0 ? ENAMETOOLONG : 0;
  if (err != 0) {
    memset(buf, 0, static_cast<size_t>(len));
    return -static_cast<int>(WsaErrorFromErrno(err));
  }
  return 0;
}

int rux_netaddr2hostname(const rux_netaddr* a, char* buf, int len) {
  void* sa = nullptr;
  int salen = 0;
  if (rux_netaddr2sockaddr(a, &sa, &salen) != 0) return -1;
  char16_t host[1025];
  INT rc = winsock::GetNameInfoW(static_cast<sockaddr*>(sa), salen, host, 1025, nullptr, 0, NI_NAMEREQD);
  __rux_free(sa);
  if (rc != 0) return rc;
  std::string h;
  if (!Utf16ToUtf8(h, host, SIZE_MAX)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  // a name that does not fit is an error, never a cut one
  if (len <= 0 || h.size() >= static_cast<size_t>(len)) {
    if (len > 0) buf[0] = 0;
    return static_cast<int>(WSAEFAULT);
  }
  memcpy(buf, h.c_str(), h.size() + 1);
  return 0;
}

// ---- Coroutine forms: the call runs on the process's "co_io" pool ----

namespace {

struct LookupCall {
  const char* node;
  const char* service;
  const rux_addrinfo* hints;
  rux_addrinfo** out;
  const char* text;
  const char* default_port;
  int* count;
  rux_netaddr** array;
};

int RunGetaddrinfo(void* arg) {
  auto* c = static_cast<LookupCall*>(arg);
  return rux_getaddrinfo(c->node, c->service, c->hints, c->out);
}

int RunParseMulti(void* arg) {
  auto* c = static_cast<LookupCall*>(arg);
  return rux_parse_netaddr_port_multi(c->text, c->default_port, c->count, c->array);
}

rux_file_job_conn* IoPool() { return rux_thread_tls()->process->co_io; }

}  // namespace

int rux_co_getaddrinfo(const char* node, const char* service, const rux_addrinfo* hints, rux_addrinfo** out) {
  LookupCall c{node, service, hints, out, nullptr, nullptr, nullptr, nullptr};
  return rux_co_filejob(IoPool(), RunGetaddrinfo, &c);
}

int rux_co_parse_netaddr_port_multi(const char* text, const char* default_port, int* count, rux_netaddr** array) {
  LookupCall c{nullptr, nullptr, nullptr, nullptr, text, default_port, count, array};
  return rux_co_filejob(IoPool(), RunParseMulti, &c);
}

int rux_co_parse_netaddr_port(const char* text, const char* default_port, rux_netaddr* out) {
  int n = 0;
  rux_netaddr* all = nullptr;
  int rc = rux_co_parse_netaddr_port_multi(text, default_port, &n, &all);
  if (rc != 0) return rc;
  *out = all[0];
  __rux_free(all);
  return 0;
}

int rux_co_parse_netaddr(const char* text, rux_netaddr* out) { return rux_co_parse_netaddr_port(text, nullptr, out); }
