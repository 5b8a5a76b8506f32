// SPDX-License-Identifier: MIT
#include "support/procstat.h"

#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

// Reads the process's own state from /proc and the allocator, and gives tests polling and loopback
// TCP helpers. Each count is a fresh snapshot, so questions about settling are answered by
// sampling: ThreadsBecome hands ThreadCount to WaitFor, and SleepsSteadily repeats TaskState. The
// queries by thread name share one directory walk, ForEachThread. LoopbackServer draws its ports
// from FreeLoopbackPort, whose atomic counter is the only state kept between calls. The weak
// symbol is null unless a sanitizer runtime defines it, which HeapInUse tests before calling.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace qortest {

long HeapInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
  }
  const struct mallinfo2 mi = mallinfo2();
  // uordblks leaves out blocks that malloc served by mmap, so hblkhd is added to keep large
  // allocations in the count.
  return static_cast<long>(mi.uordblks + mi.hblkhd);
}

int MapCount() {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return -1;
  int n = 0;
  for (int c; (c = fgetc(f)) != EOF;) n += c == '\n' ? 1 : 0;
  fclose(f);
  return n;
}

int ThreadCount() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "Threads:", 8) == 0) {
      n = atoi(line + 8);
      break;
    }
  }
  fclose(f);
  return n;
}

// Starting and joining an empty thread forces any runtime helper into existence first. The count
// is then sampled every 20 ms until two readings in a row agree: 3, 2, 2 returns 2. After 50
// rounds, about a second, the last reading is returned.
int BaseThreadCount() {
  std::thread([] {}).join();
  int n = ThreadCount();
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int m = ThreadCount();
    if (m == n) break;
    n = m;
  }
  return n;
}

bool ThreadsBecome(int n) {
  return WaitFor([n] { return ThreadCount() == n; }, 10000);
}

int CurrentTid() { return static_cast<int>(syscall(SYS_gettid)); }

namespace {
// Returns '?' when the thread has ended or its line cannot be parsed, which SleepsSteadily takes
// as not asleep.
char TaskState(int tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return '?';
  char buf[512];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // "pid (comm) S ...": the state follows the last ')', since comm may hold one.
  const char *p = strrchr(buf, ')');
  // For "12 (a) b) S 1" the last ')' is followed by a space and then 'S'. Testing p[1] first keeps
  // p[2] inside the string when the text ends at the ')'.
  return p != nullptr && p[1] == ' ' ? p[2] : '?';
}
}  // namespace

bool SleepsSteadily(int tid, int steadyMs, int timeoutMs) {
  const auto t0 = std::chrono::steady_clock::now();
  auto since = t0;
  bool asleep = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (TaskState(tid) == 'S') {
      // The streak's start moves only on the change to asleep; one sample in another state clears
      // the flag, so the next sleep is timed from zero.
      if (!asleep) since = now;
      asleep = true;
      if (now - since >= std::chrono::milliseconds(steadyMs)) return true;
    } else {
      asleep = false;
    }
    if (now - t0 >= std::chrono::milliseconds(timeoutMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {
// Calls `fn` with each thread's id and name; false if /proc is unreadable.
bool ForEachThread(const std::function<void(int, const std::string &)> &fn) {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[320];
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
    FILE *f = fopen(path, "r");
    if (f == nullptr) continue;  // the thread has just ended
    char comm[64] = {0};
    if (fgets(comm, sizeof(comm), f) != nullptr) {
      size_t n = strlen(comm);
      if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
      fn(atoi(e->d_name), comm);
    }
    fclose(f);
  }
  closedir(d);
  return true;
}
}  // namespace

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  ForEachThread([&](int, const std::string &name) { names.push_back(name); });
  return names;
}

int ThreadsNamed(const std::string &name) {
  int n = 0;
  // A failed walk gives -1, which keeps it apart from 0, no thread of that name.
  return ForEachThread([&](int, const std::string &comm) { n += comm == name; }) ? n : -1;
}

int ThreadIdNamed(const std::string &name) {
  int tid = -1;
  ForEachThread([&](int id, const std::string &comm) {
    if (comm == name) tid = id;
  });
  return tid;
}

int OpenFdCount() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

int FreeLoopbackPort() {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 200; attempt++) {
    // The unsigned arithmetic may wrap harmlessly, and the port stays within 20000 to 39999. With
    // pid 1000 the first call tries 7919000 % 20000 = 19000, port 39000, and the next draw gives
    // 39131.
    unsigned v = static_cast<unsigned>(getpid()) * 7919u + counter.fetch_add(1) * 131u;
    int port = 20000 + static_cast<int>(v % 20000u);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    // The probe must give the port up before returning, or the caller could not listen on it.
    close(fd);
    if (free) return port;
  }
  return 20000;
}

QorNetServer *LoopbackServer(int maxClients, int *port, void *userData1, void *userData2, void *serverData) {
  for (int i = 0; i < 40; i++) {
    const int p = FreeLoopbackPort();
    QorNetServer *s = QorNetServerCreate(userData1, userData2, p, "127.0.0.1", maxClients, serverData);
    if (s != nullptr) {
      // Written only on success, so the caller's variable is untouched when every try fails.
      if (port != nullptr) *port = p;
      return s;
    }
  }
  return nullptr;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

long ListenQueueDrops() {
  FILE *f = fopen("/proc/net/netstat", "r");
  if (f == nullptr) return -1;
  // The file pairs a line of names with a line of values.
  char names[4096], values[4096];
  long drops = -1;
  while (drops < 0 && fgets(names, sizeof(names), f) != nullptr && fgets(values, sizeof(values), f) != nullptr) {
    if (strncmp(names, "TcpExt:", 7) != 0) continue;
    char *ns = nullptr, *vs = nullptr;
    char *n = strtok_r(names, " \n", &ns);
    char *v = strtok_r(values, " \n", &vs);
    // Names and values are walked in step, each with its own strtok_r position. "TcpExt: A
    // ListenDrops" over "TcpExt: 0 7" yields 7.
    while (n != nullptr && v != nullptr) {
      if (strcmp(n, "ListenDrops") == 0) {
        drops = atol(v);
        break;
      }
      n = strtok_r(nullptr, " \n", &ns);
      v = strtok_r(nullptr, " \n", &vs);
    }
  }
  fclose(f);
  return drops;
}

bool WaitFor(const std::function<bool()> &cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    // One last check after the deadline catches a condition that came true during the final sleep.
    // A slow `cond` is not interrupted, so the call can outlast `timeoutMs`.
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qortest
