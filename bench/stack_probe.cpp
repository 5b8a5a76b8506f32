// SPDX-License-Identifier: MIT
// bench/stack_probe.cpp - how much stack each kind of thread of the library
// needs, by paint and scan.  Built and run by scripts/footprint.sh, natively
// and for armhf under qemu-arm; not a Google Benchmark executable.
//
// The probe defines pthread_create itself, so every thread the library (or
// the probe) starts with default attributes gets a stack from us instead of
// the C library: a 256 KiB mapping with a guard page below it, painted with
// a byte pattern.  The C library puts the thread's descriptor and static TLS
// at the top of a caller-given stack; the thread then runs as usual.  When
// every thread of a scenario has ended, the stack is scanned from the bottom
// for the first byte that is no longer the pattern: top minus that address
// is what the thread touched, descriptor and TLS included.  A thread that
// returns at once ("bare") shows that fixed part.  Each new stack is tagged
// with the scenario step running when it was created (listener, client, ...).
//
// Paint and scan misses space a frame reserves but never writes below the
// deepest write, so --verify runs every scenario again with each role's
// threads on stacks of only the given size (with the guard page below; the
// C library's minimum where that is larger): if the results are printed,
// nothing overflowed.
//
//   stack_probe [--verify ROLE=BYTES,ROLE=BYTES,...]
// Prints one JSON object per role: {"role": ..., "threads": n, "bytes": max}
// or, with --verify, {"role": ..., "threads": n, "stack": size}.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "qor/qor.h"

namespace {

constexpr size_t kPaintBytes = 256 * 1024;
constexpr unsigned char kPaint = 0xA5;
constexpr int kMaxStacks = 256;

struct Stack {
  unsigned char *base;  // lowest usable byte (the guard page lies below)
  size_t size;
  const char *role;
  bool painted;
};

Stack gStacks[kMaxStacks];
std::atomic<int> gStackCount{0};
std::atomic<const char *> gRole{"unattributed"};
bool gVerify = false;
const char *gVerifySizes = "";  // ROLE=BYTES,... from --verify
size_t gPage = 4096;

using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

CreateFn RealCreate() {
  static CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

int ThreadCount() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
  }
  fclose(f);
  return n;
}

// Waits until the process is back to `threads` threads (detached runs end on
// their own), for at most ~10 s.
void SettleTo(int threads) {
  for (int i = 0; i < 10000 && ThreadCount() > threads; i++) usleep(1000);
}

void Fail(const char *what) {
  fprintf(stderr, "stack_probe: %s\n", what);
  exit(2);
}

// The stack size for a new thread of `role`: the whole paint area when
// measuring, the role's size from --verify otherwise.
size_t StackBytesFor(const char *role) {
  if (!gVerify) return kPaintBytes;
  const size_t len = strlen(role);
  for (const char *p = gVerifySizes; *p != '\0';) {
    const char *eq = strchr(p, '=');
    if (eq == nullptr) break;
    if (static_cast<size_t>(eq - p) == len && strncmp(p, role, len) == 0) {
      size_t want = static_cast<size_t>(strtoul(eq + 1, nullptr, 0));
      const long min = sysconf(_SC_THREAD_STACK_MIN);
      return min > 0 && want < static_cast<size_t>(min) ? static_cast<size_t>(min) : want;
    }
    const char *comma = strchr(eq, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return kPaintBytes;
}

// True for attributes that only choose a stack size (what the library's
// own threads ask for): such a thread is probed like a default one.
bool OnlyStackSize(const pthread_attr_t *attr) {
  void *addr = nullptr;
  size_t size = 0;
  int inherit = PTHREAD_INHERIT_SCHED;
  pthread_attr_getstack(attr, &addr, &size);
  pthread_attr_getinheritsched(attr, &inherit);
  // Without a stack of the caller's, glibc reports its (null) top minus the
  // size as the address.
  const bool noStack = addr == nullptr || reinterpret_cast<uintptr_t>(addr) + size == 0;
  return noStack && inherit == PTHREAD_INHERIT_SCHED;
}

}  // namespace

// Every thread created with default attributes, or with a stack size only,
// runs on one of our stacks.
extern "C" int pthread_create(pthread_t *tid, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  if (attr != nullptr && !OnlyStackSize(attr)) return RealCreate()(tid, attr, fn, arg);
  const int slot = gStackCount.fetch_add(1);
  if (slot >= kMaxStacks) Fail("too many threads");
  const char *role = gRole.load();
  const size_t size = (StackBytesFor(role) + gPage - 1) / gPage * gPage;
  void *map = mmap(nullptr, size + gPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return EAGAIN;
  mprotect(map, gPage, PROT_NONE);  // guard page: an overflow faults
  Stack &s = gStacks[slot];
  s.base = static_cast<unsigned char *>(map) + gPage;
  s.size = size;
  s.role = role;
  s.painted = !gVerify;
  if (s.painted) memset(s.base, kPaint, size);
  pthread_attr_t a;
  pthread_attr_init(&a);
  int e = pthread_attr_setstack(&a, s.base, size);
  if (e == 0) e = RealCreate()(tid, &a, fn, arg);
  pthread_attr_destroy(&a);
  return e;
}

namespace {

size_t Touched(const Stack &s) {
  size_t i = 0;
  while (i < s.size && s.base[i] == kPaint) i++;
  return s.size - i;
}

// --- scenarios ----------------------------------------------------------------

void *BareThread(void *) { return nullptr; }

void Bare() {
  gRole = "bare";
  pthread_t t;
  if (pthread_create(&t, nullptr, BareThread, nullptr) != 0) Fail("bare thread");
  pthread_join(t, nullptr);
}

struct Counted {
  std::atomic<int> loops{0};
  int limit = 5;
};

int InitCb(QorThread *, void *) { return 0; }
int ExitCb(QorThread *, void *) { return 0; }
int ErrorCb(QorThread *, void *, int, int) { return 0; }
int LoopCb(QorThread *self, void *c) {
  Counted *k = static_cast<Counted *>(c);
  if (++k->loops >= k->limit) QorThreadSetStop(self);
  return 0;
}
int OnceCb(QorThread *, void *) { return 0; }

void RunManaged(const char *role, uint32_t flags, int loops) {
  gRole = role;
  Counted k;
  k.limit = loops;
  QorThread *t = QorThreadCreate("probe", flags, &k, nullptr, nullptr, InitCb, LoopCb, ExitCb, ErrorCb);
  if (t == nullptr || QorThreadStart(t) != 0) Fail("managed thread");
  while (QorThreadIsStop(t) == 0) usleep(1000);
  QorThreadDestroy(t);
}

void ManagedThreads() {
  RunManaged("managed_thread", 0, 5);
  RunManaged("periodic_thread", QOR_THREAD_PERIODIC | 5, 10);
  gRole = "one_shot_runner";
  const int base = ThreadCount();
  QorThreadSimpleRunning("probe1", nullptr, nullptr, nullptr, OnceCb);
  QorThreadSimpleRunningDetach("probe2", nullptr, nullptr, nullptr, OnceCb);
  SettleTo(base);
}

int NotifyCb(QorAsyncFile *, void *, const void *, int) { return 0; }

char gTmpDir[64];

void AsyncFiles() {
  static char chunk[64 * 1024];
  memset(chunk, 'x', sizeof(chunk));
  char path[128];
  snprintf(path, sizeof(path), "%s/async.bin", gTmpDir);

  // A writer that fills its buffer (so the notification runs), and one whose
  // writes fail (so the worker prints its error line).
  gRole = "async_file_writer";
  QorAsyncFile *w = QorAsyncFileCreate(path, QOR_ASYNC_FILE_WRITE, 0600, 1024, nullptr, NotifyCb, nullptr);
  if (w == nullptr) Fail("asynchronous file");
  for (int i = 0; i < 6; i++) QorAsyncFileWriteLoop(w, chunk, sizeof(chunk));
  QorAsyncFileDestroy(w);
  QorAsyncFile *full = QorAsyncFileCreate("/dev/full", QOR_ASYNC_FILE_WRITE, 0600, 1024, nullptr, nullptr, nullptr);
  if (full != nullptr) {
    QorAsyncFileWrite(full, chunk, 4096);
    usleep(50000);
    QorAsyncFileDestroy(full);
  }

  gRole = "async_file_reader";
  QorAsyncFile *r = QorAsyncFileCreate(path, QOR_ASYNC_FILE_READ, 0600, 1024, nullptr, nullptr, NotifyCb);
  if (r == nullptr) Fail("asynchronous file reader");
  long got = 0;
  for (int i = 0; i < 2000 && got < 6L * static_cast<long>(sizeof(chunk)); i++) {
    int n = QorAsyncFileRead(r, chunk, sizeof(chunk));
    if (n > 0) got += n;
    else usleep(1000);
  }
  QorAsyncFileDestroy(r);

  gRole = "async_log_worker";
  snprintf(path, sizeof(path), "%s/log.txt", gTmpDir);
  QorAsyncFile *log = QorAsyncLogCreate(path);
  if (log == nullptr) Fail("asynchronous log");
  for (int i = 0; i < 200; i++) QorAsyncLog(log, 2, 1, "probe", "line %d of %s: %08x %5.2f\n", i, "probe", i, 1.5);
  QorAsyncLogDestroy(log);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// A listener, 8 clients (enough for the destroy to use a helper thread), and
// a ninth connection beyond the table to reach the "table full" path.
void Server() {
  constexpr int kClients = 8;
  const int base = ThreadCount();
  gRole = "server_listener";
  QorNetServer *s = nullptr;
  int port = 0;
  for (int i = 0; i < 40 && s == nullptr; i++) {
    port = 20000 + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(i) * 131u) % 20000u);
    s = QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", kClients, nullptr);
  }
  if (s == nullptr) Fail("server");
  gRole = "server_client";
  int fds[kClients + 1];
  for (int &fd : fds) fd = Connect(port);
  // The listener, the reclaimer and one thread per client.
  for (int i = 0; i < 5000 && ThreadCount() < base + 2 + kClients; i++) usleep(1000);
  usleep(20000);
  gRole = "server_stop_helper";
  QorNetServerDestroy(s);
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  SettleTo(base);
}

// --- the caller's side: API calls on a thread of our own -----------------------

void CallerLog() { QorMessageQueueDestroy(QorMessageQueueCreate("probe", 0)); }

void CallerAsyncLog() {
  char path[128];
  snprintf(path, sizeof(path), "%s/caller.txt", gTmpDir);
  QorAsyncFile *log = QorAsyncLogCreate(path);
  char big[3000];
  memset(big, 'y', sizeof(big) - 1);
  big[sizeof(big) - 1] = '\0';
  QorAsyncLog(log, 2, 1, "probe", "fast %d %u %x %s %c\n", -5, 7u, 0xbeefu, "text", 'c');
  QorAsyncLog(log, 2, 1, "probe", "slow %5.2f %-8s %lld %p %s\n", 2.5, "pad", 1LL << 40, static_cast<void *>(log), big);
  QorAsyncLogDestroy(log);
}

void CallerConfig() {
  char path[128];
  snprintf(path, sizeof(path), "%s/probe.conf", gTmpDir);
  FILE *f = fopen(path, "w");
  if (f == nullptr) return;
  for (int i = 0; i < 200; i++) fprintf(f, i % 10 == 0 ? "# comment %d\n" : "key_%d = value_%d\n", i, i);
  fclose(f);
  qor_config *c = qor_config_open(path, 0);
  char k[256], v[256];
  while (qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)) == 1) {
  }
  qor_config_search_str(c, "key_55", 7, v, sizeof(v));
  qor_config_update_str(c, "key_55", 7, "changed", 8);
  qor_config_add_str(c, "added", 6, "new", 4);
  qor_config_del_str(c, "key_56", 7);
  qor_config_search_str(c, "missing", 8, v, sizeof(v));
  qor_config_close(&c);  // writes the changes back
}

void CallerHashmap() {
  hashmap_table *m = hashmap_create();
  char key[32];
  for (int i = 0; i < 2000; i++) {
    snprintf(key, sizeof(key), "k%d", i);
    hashmap_put(m, key, reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)));
  }
  void *v = nullptr;
  hashmap_get(m, "k5", &v);
  hashmap_remove(m, "k6", &v);
  // Two entries left for the destroy to print.
  hashmap_remove_all(m);
  hashmap_put(m, "a", nullptr);
  hashmap_put(m, "b", nullptr);
  hashmap_destroy(m, nullptr, nullptr);
}

void CallerSort() {
  static uint32_t words[200000];
  uint32_t x = 1;
  for (uint32_t &w : words) w = x = x * 1103515245u + 12345u;
  QorQuickyUnsignalSort(200000, words);
  QorUnsignalSearch(words[777], words, 200000);
  static uint32_t signedWords[200000];
  for (uint32_t &w : signedWords) w = x = x * 1103515245u + 12345u;
  QorQuickySignalSort(200000, signedWords);
}

void CallerIpc() {
  QorMessageQueue *q = QorMessageQueueCreate("probe", 0);
  uintptr_t m = 0;
  QorMessageQueueSendMsg(q, 42);
  QorMessageQueueReceiveMsg(q, &m, 10);
  QorMessageQueueReceiveMsg(q, &m, 1);  // times out
  QorMessageQueueDestroy(q);
  QorCacheBuffer *b = QorCacheBufferCreate(4096, 0);
  char data[512] = {};
  QorCacheBufferPutData(b, data, sizeof(data));
  QorCacheBufferGetData(b, data, sizeof(data));
  QorCacheBufferDestroy(b);
}

void CallerThreads() {
  Counted k;
  k.limit = 1000000;
  QorThread *t = QorThreadCreate(nullptr, 0, &k, nullptr, nullptr, InitCb, LoopCb, ExitCb, ErrorCb);
  QorThreadStart(t);
  QorThreadStart(t);  // busy: prints
  usleep(5000);
  QorThreadStop(t);
  QorThreadDestroy(t);
}

struct CallerStep {
  const char *role;
  void (*fn)();
};

const CallerStep kCallerSteps[] = {
    {"caller/log_line", CallerLog},       {"caller/async_log", CallerAsyncLog}, {"caller/config", CallerConfig},
    {"caller/hashmap", CallerHashmap},    {"caller/sort", CallerSort},          {"caller/queue_cachebuffer", CallerIpc},
    {"caller/thread_control", CallerThreads},
};

void *CallerThread(void *arg) {
  // Our own stack is tagged already; what the call starts is tagged apart.
  gRole = "started_by_caller";
  static_cast<const CallerStep *>(arg)->fn();
  return nullptr;
}

void Callers() {
  for (const CallerStep &step : kCallerSteps) {
    gRole = step.role;
    pthread_t t;
    if (pthread_create(&t, nullptr, CallerThread, const_cast<CallerStep *>(&step)) != 0) Fail("caller thread");
    pthread_join(t, nullptr);
  }
}

}  // namespace

int main(int argc, char **argv) {
  gPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--verify") == 0 && i + 1 < argc) {
      gVerify = true;
      gVerifySizes = argv[++i];
    }
  }
  snprintf(gTmpDir, sizeof(gTmpDir), "/tmp/qor-stack-probe-XXXXXX");
  if (mkdtemp(gTmpDir) == nullptr) Fail("temporary folder");
  // The library's diagnostic lines are not ours to print.
  fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);

  const int base = ThreadCount();
  Bare();
  ManagedThreads();
  AsyncFiles();
  Server();
  Callers();
  SettleTo(base);

  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  char cmd[128];
  snprintf(cmd, sizeof(cmd), "rm -rf '%s'", gTmpDir);
  if (system(cmd) != 0) fprintf(stderr, "stack_probe: cannot remove %s\n", gTmpDir);

  // One line per role: the most any of its threads touched.
  const int n = gStackCount.load();
  for (int i = 0; i < n; i++) {
    const char *role = gStacks[i].role;
    bool first = true;
    for (int j = 0; j < i; j++) first = first && strcmp(gStacks[j].role, role) != 0;
    if (!first) continue;
    size_t most = 0;
    int threads = 0;
    for (int j = i; j < n; j++) {
      if (strcmp(gStacks[j].role, role) != 0) continue;
      threads++;
      if (gStacks[j].painted && Touched(gStacks[j]) > most) most = Touched(gStacks[j]);
    }
    if (gVerify) {
      printf("{\"role\": \"%s\", \"threads\": %d, \"stack\": %zu}\n", role, threads, gStacks[i].size);
    } else {
      printf("{\"role\": \"%s\", \"threads\": %d, \"bytes\": %zu}\n", role, threads, most);
    }
  }
  return 0;
}
