// The crash-signal reporter: on SIGSEGV, SIGBUS, SIGILL or SIGFPE it dumps
// the registers and the stack of the crashing thread into the log (standard
// error with no log file open), then hands the signal to the handler it
// replaced. It runs on the thread's alternate stack and uses only
// async-signal-safe calls, apart from the log file's own write operation.
//
// Divisions: the text builder, the module lookup in /proc/self/maps, the
// register dump, the stack walk, the handler and its installation.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "log_internal.h"
#include "rux_io/err.h"
#include "thread.h"

namespace {

// ---- text builder (no allocation, no stdio) ----

char g_out[64 * 1024];
size_t g_len = 0;

void Put(const char* s) {
  size_t n = strlen(s);
  if (n > sizeof g_out - g_len) n = sizeof g_out - g_len;
  memcpy(g_out + g_len, s, n);
  g_len += n;
}

void PutHex(uint64_t v, int digits) {
  char b[17];
  for (int i = digits - 1; i >= 0; --i) {
    b[i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  }
  b[digits] = '\0';
  Put(b);
}

void PutDec(long long v) {
  char b[24];
  int i = 23;
  b[i] = '\0';
  bool neg = v < 0;
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    b[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) b[--i] = '-';
  Put(b + i);
}

// ---- module lookup: the mapping of /proc/self/maps that holds pc ----

char g_maps[256 * 1024];

bool ParseHex(const char*& p, uint64_t& v) {
  v = 0;
  const char* start = p;
  for (;; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return p != start;
}

// Writes the module path and the offset of pc in its file; false when no
// mapping holds it.
bool FindModule(uint64_t pc, const char** path, size_t* path_len, uint64_t* off) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = 0;
  ssize_t r;
  while (n < sizeof g_maps - 1 && (r = read(fd, g_maps + n, sizeof g_maps - 1 - n)) > 0) n += static_cast<size_t>(r);
  close(fd);
  g_maps[n] = '\0';
  for (const char* line = g_maps; *line;) {
    const char* eol = strchr(line, '\n');
    if (eol == nullptr) eol = line + strlen(line);
    const char* p = line;
    uint64_t lo, hi, foff;
    if (ParseHex(p, lo) && *p++ == '-' && ParseHex(p, hi) && pc >= lo && pc < hi) {
      p = strchr(p, ' ');                      // perms
      if (p && (p = strchr(p + 1, ' ')) && ParseHex(++p, foff)) {
        const char* name = strchr(p, '/');
        if (name == nullptr || name > eol) name = eol;
        *path = name;
        *path_len = static_cast<size_t>(eol - name);
        *off = pc - lo + foff;
        return true;
      }
      return false;
    }
    line = *eol ? eol + 1 : eol;
  }
  return false;
}

// ---- register dump ----

void PutReg(const char* label, uint64_t v) {
  Put("   ");
  Put(label);
  Put(": ");
  PutHex(v, 16);
}

void DumpRegisters(const ucontext_t* uc, const siginfo_t* si, int sig) {
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  Put("Register dump:\n\n");
  Put(" ");
  PutReg("RAX", g[REG_RAX]); PutReg("RBX", g[REG_RBX]); PutReg("RCX", g[REG_RCX]); Put("\n ");
  PutReg("RDX", g[REG_RDX]); PutReg("RSI", g[REG_RSI]); PutReg("RDI", g[REG_RDI]); Put("\n ");
  PutReg("RBP", g[REG_RBP]); PutReg("R8 ", g[REG_R8]); PutReg("R9 ", g[REG_R9]); Put("\n ");
  PutReg("R10", g[REG_R10]); PutReg("R11", g[REG_R11]); PutReg("R12", g[REG_R12]); Put("\n ");
  PutReg("R13", g[REG_R13]); PutReg("R14", g[REG_R14]); PutReg("R15", g[REG_R15]); Put("\n ");
  PutReg("RSP", g[REG_RSP]); Put("\n\n ");
  PutReg("RIP", g[REG_RIP]); Put("   EFLAGS: "); PutHex(static_cast<uint64_t>(g[REG_EFL]), 8); Put("\n\n ");
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  Put("   CS: "); PutHex(csgsfs & 0xFFFF, 4);
  Put("   FS: "); PutHex((csgsfs >> 32) & 0xFFFF, 4);
  Put("   GS: "); PutHex((csgsfs >> 16) & 0xFFFF, 4); Put("\n\n ");
  Put("   Addr: "); PutHex(reinterpret_cast<uint64_t>(si->si_addr), 16);
  Put("   Code: "); PutHex(static_cast<uint32_t>(sig), 8);
  Put("   Flags: "); PutHex(static_cast<uint32_t>(si->si_code), 8); Put("\n");
  const struct _libc_fpstate* fp = uc->uc_mcontext.fpregs;
  if (fp == nullptr) return;
  Put("\n    FPUCW: "); PutHex(fp->cwd, 4);
  Put("   FPUSW: "); PutHex(fp->swd, 8);
  Put("   TAG: "); PutHex(fp->ftw, 8); Put("\n");
  Put("    RIP: "); PutHex(fp->rip, 8);
  Put("   RDP: "); PutHex(fp->rdp, 8); Put("\n\n");
  for (int i = 0; i < 8; ++i) {
    uint64_t half[2];
    memcpy(half, &fp->_st[i], sizeof half);
    Put(i % 2 == 0 ? " " : "");
    Put("   ST("); PutDec(i); Put("): "); PutHex(half[1], 16); Put(" "); PutHex(half[0], 16);
    if (i % 2 == 1) Put("\n");
  }
  Put("\n    mxcsr: "); PutHex(fp->mxcsr & 0xFFFF, 4); Put("\n");
  for (int i = 0; i < 16; ++i) {
    const uint32_t* e = fp->_xmm[i].element;
    uint64_t lo = e[0] | static_cast<uint64_t>(e[1]) << 32;
    uint64_t hi = e[2] | static_cast<uint64_t>(e[3]) << 32;
    Put(i % 2 == 0 ? " " : "");
    Put("   XMM"); PutDec(i); Put(i < 10 ? " " : ""); Put(": "); PutHex(hi, 16); Put(" "); PutHex(lo, 16);
    if (i % 2 == 1) Put("\n");
  }
  Put("\n");
#else
  (void)uc;
  Put("Register dump:\n\n   Addr: ");
  PutHex(reinterpret_cast<uint64_t>(si->si_addr), 16);
  Put("   Code: "); PutHex(static_cast<uint32_t>(sig), 8);
  Put("   Flags: "); PutHex(static_cast<uint32_t>(si->si_code), 8); Put("\n");
#endif
}

// ---- stack walk: frame number, module, offset in the module's file ----

void DumpStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  Put("\n");
  for (int i = 0; i < n; ++i) {
    auto pc = reinterpret_cast<uint64_t>(frames[i]);
    const char* path = "";
    size_t path_len = 0;
    uint64_t off = 0;
    bool found = FindModule(pc, &path, &path_len, &off);
    char num[4] = {static_cast<char>(i < 10 ? ' ' : '0' + (i / 10) % 10), static_cast<char>('0' + i % 10), '\0', '\0'};
    Put(num);
    Put(": ");
    size_t room = sizeof g_out - g_len;
    if (path_len > room) path_len = room;
    memcpy(g_out + g_len, path, path_len);
    g_len += path_len;
    Put("(");
    if (found) {
      Put("+0x");
      PutHex(off, 16);
    }
    Put(") [0x");
    PutHex(pc, 16);
    Put("]\n");
  }
}

// ---- the handler ----

struct sigaction g_old[NSIG];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kLockWaitMs = 2000;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool TryLockBounded(pthread_mutex_t* m) {
  for (int i = 0; i < kLockWaitMs; ++i) {
    if (pthread_mutex_trylock(m) == 0) return true;
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

void OnCrash(int sig, siginfo_t* si, void* ucv);

void PassOn(int sig) {
  struct sigaction old = g_old[sig];
  if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction == OnCrash) {
    old = {};
    old.sa_handler = SIG_DFL;
  }
  sigaction(sig, &old, nullptr);
  raise(sig);  // delivered once this handler returns
}

void OnCrash(int sig, siginfo_t* si, void* ucv) {
  if (!ruxi_crash_begin()) {
    PassOn(sig);
    return;
  }
  g_len = 0;
  Put("\n");
  DumpRegisters(static_cast<const ucontext_t*>(ucv), si, sig);
  DumpStack();

  ruxi_log_ctx* ctx = ruxi_log_ctx_get();
  bool wrote = false;
  if (ctx != nullptr && ctx->ops != nullptr && ctx->ops->write != nullptr) {
    // The writer thread itself cannot wait for its own write lock.
    bool have_write = pthread_mutex_trylock(&ctx->write_lock) == 0;
    if (!have_write && ruxi_log_on_writer_thread()) abort();
    if (!have_write) have_write = TryLockBounded(&ctx->write_lock);
    bool have_log = ruxi_log_lock_held() || ruxi_log_lock_bounded(kLockWaitMs);
    if (have_write && have_log) {
      for (int k = 0; k < 2; ++k) {
        int i = (ctx->write_idx + 1 + k) & 1;
        if (ctx->buf[i].full) {
          ctx->ops->write(ctx, &ctx->buf[i]);
          ctx->buf[i].full = 0;
          ctx->buf[i].len = 0;
        }
      }
      ruxi_log_buf& b = ctx->buf[ctx->fill];
      size_t room = kRuxiLogBufSize - b.len;
      size_t n = g_len < room ? g_len : room;
      memcpy(b.text + b.len, g_out, n);
      b.len += static_cast<uint32_t>(n);
      b.full = static_cast<int32_t>(b.len);
      ctx->ops->write(ctx, &b);
      wrote = true;
    }
  }
  if (!wrote) WriteAll(2, g_out, g_len);
  PassOn(sig);
}

}  // namespace

namespace {
// A thread's alternate signal stack, released when the thread ends.
struct AltStack {
  char* mem = nullptr;
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    delete[] mem;
  }
};
thread_local AltStack t_alt;
constexpr size_t kAltStackSize = 64 * 1024;
}  // namespace

void ruxi_thread_altstack() {
  stack_t cur;
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;
  t_alt.mem = new char[kAltStackSize];
  stack_t ss = {};
  ss.ss_sp = t_alt.mem;
  ss.ss_size = kAltStackSize;
  sigaltstack(&ss, nullptr);
}

extern "C" RUX_API int rux_signal_set_fatal_handlers(void) {
  // backtrace loads its unwinder on first use; do that now, not in a crash.
  void* warm[2];
  backtrace(warm, 2);
  ruxi_thread_altstack();
  // Installed once: a second call must not remember this handler as the
  // one it replaced.
  static bool installed = false;
  if (installed) return 0;
  installed = true;
  for (int sig : kSignals) {
    struct sigaction sa = {};
    sa.sa_sigaction = OnCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_old[sig]);
  }
  return 0;
}
