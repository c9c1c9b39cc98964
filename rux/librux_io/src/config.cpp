// Configurations: a red-black tree of key=value entries, each one block
// holding its texts; reading, typed getters, $name expansion and writing.
#include "rux_io/config.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/malloc.h"
#include "rux_io/random.h"
#include "rux_io/rbtree.h"
#include "rux_io/util.h"

struct rux_config {
  rux_rb_root root;
};

namespace {

constexpr int kNotFound = -RUX_ERR_NOT_FOUND;
constexpr int kInvalid = -RUX_ERR_INVALID;
constexpr size_t kLineMax = 511;
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
// Bounds of one expansion: past them the references loop.
constexpr int kMaxReplacements = 1000;
constexpr size_t kMaxExpanded = 1 << 20;

struct Entry {
  rux_rb_node node;
  char* key;
  char* value;
  char* expanded;  // null, value itself, or a heap string of its own
};

Entry* EntryOf(rux_rb_node* n) { return reinterpret_cast<Entry*>(n); }

Entry* Find(rux_config* cfg, const char* key) {
  rux_rb_node* n = cfg->root;
  while (n) {
    int c = strcmp(key, EntryOf(n)->key);
    if (c == 0) return EntryOf(n);
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

void FreeEntry(Entry* e) {
  if (e->expanded && e->expanded != e->value) __rux_free(e->expanded);
  __rux_free(e);
}

void Insert(rux_config* cfg, const char* key, const char* value) {
  size_t klen = strlen(key), vlen = strlen(value);
  RUX_BUG_ON(klen == 0 || vlen == 0);
  auto* e = static_cast<Entry*>(__rux_malloc(nullptr, RUX_HERE, 1, sizeof(Entry) + klen + vlen + 2));
  e->key = reinterpret_cast<char*>(e + 1);
  e->value = e->key + klen + 1;
  memcpy(e->key, key, klen + 1);
  memcpy(e->value, value, vlen + 1);
  e->expanded = nullptr;
  Entry* old = Find(cfg, key);
  rux_rb_node* parent = nullptr;
  rux_rb_node** link = &cfg->root;
  while (*link) {
    parent = *link;
    link = strcmp(key, EntryOf(parent)->key) <= 0 ? &parent->left : &parent->right;
  }
  rux_rb_link(&e->node, parent, link);
  rb_insert_fixup(&cfg->root, &e->node);
  if (old) {
    rb_delete(&cfg->root, &old->node);
    FreeEntry(old);
  }
}

char* TrimLeft(char* s) {
  while (*s && isspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

void TrimRight(char* s) {
  size_t n = strlen(s);
  while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = 0;
}

bool Space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// True when key=value written as a line reads back as the same entry: no
// LF, no '=' in the key, no key that reads as a comment, nothing
// the reader trims, and a line the reader takes whole. Empty texts stay an
// invariant failure (Insert).
bool Storable(const char* key, const char* value) {
  size_t klen = strlen(key), vlen = strlen(value);
  if (klen == 0 || vlen == 0) return true;
  // An inner CR is no line break for the readers, which keep it; one at
  // either end is white space (below).
  if (strpbrk(key, "\n=") || strchr(value, '\n')) return false;
  if (key[0] == '#' || Space(key[0]) || Space(key[klen - 1]) || Space(value[0]) || Space(value[vlen - 1]))
    return false;
  // Written first, the mark would be skipped as the file's own.
  if (strncmp(key, kUtf8Bom, 3) == 0) return false;
  return klen + 1 + vlen <= kLineMax;
}

bool EndsName(char c) { return c == 0 || strchr("/\\.$()-+[];:<>?*\"'", c) != nullptr; }

}  // namespace

rux_config* rux_create_config(void) {
  auto* cfg = static_cast<rux_config*>(__rux_malloc(nullptr, RUX_HERE, 1, sizeof(rux_config)));
  cfg->root = nullptr;
  return cfg;
}

void rux_free_config(rux_config* cfg) {
  if (!cfg) return;
  while (cfg->root) {
    rux_rb_node* n = cfg->root;
    rb_delete(&cfg->root, n);
    FreeEntry(EntryOf(n));
  }
  __rux_free(cfg);
}

int rux_parse_config_line(rux_config* cfg, char* line) {
  char* s = TrimLeft(line);
  TrimRight(s);
  if (*s == 0 || *s == '#') return 0;
  char* eq = strchr(s, '=');
  if (!eq) return -1;
  *eq = 0;
  char* key = s;
  TrimRight(key);
  char* value = TrimLeft(eq + 1);
  if (*key == 0 || *value == 0) return -1;
  // A byte-order mark counts only at the start of the text, where the
  // readers skip it; a key starting with one could not be written back.
  if (strncmp(key, kUtf8Bom, 3) == 0) return -1;
  Insert(cfg, key, value);
  return 0;
}

int rux_parse_config_file(rux_config* cfg, FILE* file) {
  // Room for a whole line with a byte-order mark, CR and LF, and one more
  // character to tell a longer line.
  char buf[kLineMax + 7];
  bool first = true;
  while (fgets(buf, sizeof(buf), file)) {
    char* line = buf;
    size_t n = strlen(buf);
    if (first && n >= 3 && memcmp(buf, kUtf8Bom, 3) == 0) {
      // An editor's byte-order mark is no part of the first key.
      line += 3;
      n -= 3;
    }
    first = false;
    bool whole = (n > 0 && line[n - 1] == '\n') || feof(file);
    size_t len = n;
    if (len > 0 && line[len - 1] == '\n') --len;
    if (len > 0 && line[len - 1] == '\r') --len;
    if (!whole || len > kLineMax) {
      // Longer than a line may be: its rest would read as a line of its own.
      int c;
      while (!whole && (c = fgetc(file)) != EOF && c != '\n') {
      }
      RUX_TRACE(7, "Can't parse line '%s'", line);
      return -1;
    }
    if (rux_parse_config_line(cfg, line) != 0) {
      RUX_TRACE(7, "Can't parse line '%s'", line);
      return -1;
    }
  }
  // fgets also stops on a read error (a folder, a failing disk): that is
  // no end of the file.
  if (ferror(file)) {
    RUX_TRACE(7, "Can't read configuration: %s", strerror(errno));
    return -1;
  }
  return 0;
}

rux_config* rux_read_config(const char* path) {
  FILE* f = fopen(path, "rt");
  if (!f) return nullptr;
  rux_config* cfg = rux_create_config();
  int rc = rux_parse_config_file(cfg, f);
  fclose(f);
  if (rc != 0) {
    rux_free_config(cfg);
    return nullptr;
  }
  return cfg;
}

rux_config* rux_read_config_mem(char* text) {
  rux_config* cfg = rux_create_config();
  char* line = strncmp(text, kUtf8Bom, 3) == 0 ? text + 3 : text;
  while (*line) {
    char* end = strchr(line, '\n');
    // A line longer than the file reader takes is as bad here (counted, as
    // there, without its CR).
    size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
    if (len > 0 && line[len - 1] == '\r') --len;
    if (len > kLineMax) {
      RUX_TRACE(7, "Can't parse a line of more than %zu characters", kLineMax);
      rux_free_config(cfg);
      return nullptr;
    }
    if (end) *end = 0;
    int rc = rux_parse_config_line(cfg, line);
    if (end) *end = '\n';
    if (rc != 0) {
      rux_free_config(cfg);
      return nullptr;
    }
    if (!end) break;
    line = end + 1;
  }
  return cfg;
}

int rux_config_getstr(rux_config* cfg, const char* key, const char** out) {
  Entry* e = Find(cfg, key);
  if (!e) return kNotFound;
  *out = e->value;
  return 0;
}

int rux_config_getstr_expand(rux_config* cfg, const char* key, const char** out) {
  Entry* e = Find(cfg, key);
  if (!e) return kNotFound;
  if (e->expanded) {
    *out = e->expanded;
    return 0;
  }
  // One pass: `done` is final; `rest` holds the text still to scan, reversed,
  // so a replacement goes in front of it at the cost of its own length. A
  // referenced value is scanned in turn (its references expand too), but the
  // text before it is never scanned again.
  std::string done;
  std::string rest(e->value);
  std::reverse(rest.begin(), rest.end());
  bool replaced_any = false;
  int replacements = 0;
  auto take = [&](size_t n) {
    for (; n > 0; --n) {
      done += rest.back();
      rest.pop_back();
    }
  };
  // As far as the last character: a '\' or '$' there starts nothing.
  while (rest.size() > 1) {
    char c = rest.back();
    if (c == '\\') {
      take(2);
      continue;
    }
    if (c != '$') {
      take(1);
      continue;
    }
    size_t at = rest.size() - 1;  // the '$'
    size_t end = at;              // the name is rest[end, at), reversed
    while (end > 0 && !EndsName(rest[end - 1])) --end;
    std::string name(rest.rbegin() + static_cast<std::ptrdiff_t>(rest.size() - at),
                     rest.rbegin() + static_cast<std::ptrdiff_t>(rest.size() - end));
    Entry* ref = name.empty() ? nullptr : Find(cfg, name.c_str());
    if (!ref) {
      take(at + 1 - end);
      continue;
    }
    rest.resize(end);
    rest.append(ref->value);
    std::reverse(rest.begin() + static_cast<std::ptrdiff_t>(end), rest.end());
    replaced_any = true;
    if (++replacements > kMaxReplacements || done.size() + rest.size() > kMaxExpanded) return kInvalid;
  }
  take(rest.size());
  e->expanded = replaced_any ? __rux_strdup(nullptr, RUX_HERE, 1, done.c_str()) : e->value;
  *out = e->expanded;
  return 0;
}

// The sizes the getters store; checked first, so that no other size is shifted by or looked up.
static bool IntSize(int size) { return size == 1 || size == 2 || size == 4 || size == 8; }

int rux_config_getint(rux_config* cfg, const char* key, void* out, int size) {
  RUX_BUG_ON(!IntSize(size));
  Entry* e = Find(cfg, key);
  if (!e) return kNotFound;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(e->value, &end, 0);
  if (*end != 0 || errno == ERANGE) return kInvalid;
  switch (size) {
    case 1:
      if (v < INT8_MIN || v > INT8_MAX) return kInvalid;
      *static_cast<int8_t*>(out) = static_cast<int8_t>(v);
      return 0;
    case 2:
      if (v < INT16_MIN || v > INT16_MAX) return kInvalid;
      *static_cast<int16_t*>(out) = static_cast<int16_t>(v);
      return 0;
    case 4:
      if (v < INT32_MIN || v > INT32_MAX) return kInvalid;
      *static_cast<int32_t*>(out) = static_cast<int32_t>(v);
      return 0;
    case 8:
      *static_cast<int64_t*>(out) = v;
      return 0;
    default:
      RUX_BUG();
  }
}

int rux_config_getuint(rux_config* cfg, const char* key, void* out, int size) {
  RUX_BUG_ON(!IntSize(size));
  Entry* e = Find(cfg, key);
  if (!e) return kNotFound;
  // strtoull takes "-1" as the largest value; a negative number is no size.
  if (*TrimLeft(e->value) == '-') return kInvalid;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(e->value, &end, 0);
  if (*end != 0 || errno == ERANGE) return kInvalid;
  if (size < 8 && (v >> (8 * size)) != 0) return kInvalid;
  switch (size) {
    case 1: *static_cast<uint8_t*>(out) = static_cast<uint8_t>(v); return 0;
    case 2: *static_cast<uint16_t*>(out) = static_cast<uint16_t>(v); return 0;
    case 4: *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v); return 0;
    case 8: *static_cast<uint64_t*>(out) = v; return 0;
    default: RUX_BUG();
  }
}

int rux_config_getnetaddr(rux_config* cfg, const char* key, const char* default_port, rux_netaddr* out) {
  Entry* e = Find(cfg, key);
  if (!e) return kNotFound;
  rux_netaddr a;
  if (rux_parse_netaddr_port(e->value, default_port, &a) != 0) return kInvalid;
  *out = a;
  return 0;
}

int rux_config_setstr(rux_config* cfg, const char* key, const char* value) {
  if (!Storable(key, value)) return kInvalid;
  Insert(cfg, key, value);
  return 0;
}

int rux_config_setint(rux_config* cfg, const char* key, uint64_t value) {
  char buf[32];
  rux_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));
  return rux_config_setstr(cfg, key, buf);
}

int rux_config_setint_hex(rux_config* cfg, const char* key, uint64_t value) {
  char buf[32];
  rux_snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(value));
  return rux_config_setstr(cfg, key, buf);
}

int rux_config_setnetaddr(rux_config* cfg, const char* key, const rux_netaddr* addr) {
  char buf[64];
  rux_format_netaddr(buf, sizeof(buf), addr);
  return rux_config_setstr(cfg, key, buf);
}

int rux_config_unset(rux_config* cfg, const char* key) {
  Entry* e = Find(cfg, key);
  if (!e) return 0;
  rb_delete(&cfg->root, &e->node);
  FreeEntry(e);
  return 1;
}

int rux_config_get_view(rux_config* cfg, void (*fn)(void*, const char*, const char*), void* arg) {
  for (rux_rb_node* n = rb_first(&cfg->root); n; n = rb_next(n)) fn(arg, EntryOf(n)->key, EntryOf(n)->value);
  return 0;
}

namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names, following symbolic links (also one whose target
// does not exist yet); false for a loop or an unreadable link.
bool FollowLinks(const char* path, std::string* out) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = p;
      return true;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    p = link[0] == '/' ? link : FolderOf(p) + "/" + link;
  }
  return false;
}

// A new temporary file beside target, created exclusively (never through a
// link) with mode 0666 less the umask; -1 on failure.
int CreateBeside(const std::string& target, std::string* tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t r = 0;
    if (rux_get_urandom(&r, sizeof(r)) != 0) return -1;
    char suffix[24];
    rux_snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(r));
    *tmp = target + suffix;
    int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

int rux_write_config(rux_config* cfg, const char* path) {
  if (!cfg || !path) return RUX_ERR_INV_PARAMS;
  // A link is written through: its target gets the new text.
  std::string target;
  if (!FollowLinks(path, &target)) return RUX_ERR_IO;
  std::string tmp;
  int fd = CreateBeside(target, &tmp);
  if (fd < 0) return RUX_ERR_IO;
  // The new file keeps the old one's owner (where permitted) and mode.
  struct stat old;
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Not permitted: the writer's own owner and group.
    }
    fchmod(fd, old.st_mode & 07777);
  }
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return RUX_ERR_IO;
  }
  bool ok = true;
  for (rux_rb_node* n = rb_first(&cfg->root); n && ok; n = rb_next(n))
    ok = fprintf(f, "%s=%s\n", EntryOf(n)->key, EntryOf(n)->value) >= 0;
  ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
  ok = fclose(f) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return RUX_ERR_IO;
  }
  // The rename itself reaches the disk with its folder.
  int dfd = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

char* rux_write_config_mem(rux_config* cfg) {
  std::string s;
  for (rux_rb_node* n = rb_first(&cfg->root); n; n = rb_next(n)) {
    s += EntryOf(n)->key;
    s += '=';
    s += EntryOf(n)->value;
    s += '\n';
  }
  return __rux_strdup(nullptr, RUX_HERE, 1, s.c_str());
}
