// SPDX-License-Identifier: MIT
// bench/server_memory.cpp - memory per served client of a serving server
// (the echo example's handler, a thread per connection) beside a minimal
// one-thread epoll echo server (bench/epoll_echo.h), for
// scripts/footprint.sh (built for armhf and run under qemu-arm, and
// natively).
//
// Both sides are measured the same way, in this one process: the resident
// set (Rss of smaps_rollup) and the heap in use (mallinfo2: chunks in use plus mmapped
// blocks) once the server listens, and again once 64 clients have each done
// one round trip (so every handler is running, blocked in its next read);
// the difference over the clients.  The clients' own sockets are kernel
// memory on both sides.  Under qemu-arm the resident set also holds the
// emulator's own per-thread state (about 240 KiB for any thread, a bare
// pthread as much), so there the heap figure is the one that tells.
//
// Prints one JSON object per measurement on its own line.
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/epoll_echo.h"
#include "examples/echo.h"
#include "qor/server.h"

namespace {

constexpr int kClients = 64;

// From the page tables (smaps_rollup): VmRSS in status is kept per thread
// and summed lazily, so it lags in a process of many threads.
long RssBytes() {
  FILE *f = fopen("/proc/self/smaps_rollup", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "Rss:", 4) == 0) kib = atol(line + 4);
  }
  fclose(f);
  return kib * 1024;
}

long HeapBytes() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Connects `count` clients, each doing one round trip; false if a byte went
// wrong.
bool Serve(int port, int count, std::vector<int> *fds) {
  for (int c = 0; c < count; c++) {
    const int fd = Connect(port);
    if (fd < 0) return false;
    fds->push_back(fd);
    char b = static_cast<char>('a' + c % 26), back = 0;
    if (send(fd, &b, 1, MSG_NOSIGNAL) != 1 || recv(fd, &back, 1, 0) != 1 || back != b) return false;
  }
  return true;
}

struct Use {
  long rss, heap;
};

Use Now() { return {RssBytes(), HeapBytes()}; }

int Port(int i) { return 20000 + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + i * 131u) % 20000u); }

}  // namespace

int main() {
  // The figures go to standard output; the library's lines, which would
  // only blur them, to /dev/null.
  FILE *out = fdopen(dup(1), "w");
  if (out == nullptr || freopen("/dev/null", "w", stdout) == nullptr) return 1;
  Use ours0{}, ours1{}, floor0{}, floor1{};
  {
    QorNetServer *s = nullptr;
    int port = 0;
    for (int i = 0; i < 40 && s == nullptr; i++) {
      port = Port(i);
      s = QorNetServerCreateServing(nullptr, nullptr, port, "127.0.0.1", kClients, nullptr, qor_example_echo);
    }
    if (s == nullptr) return 1;
    // One client first, so that lazily made state is in the baseline.  (Its
    // thread's stack then waits in the C library's cache: one of the 64
    // reuses it.)
    std::vector<int> warm;
    if (!Serve(port, 1, &warm)) return 1;
    for (int fd : warm) close(fd);
    usleep(100000);  // its record reclaimed
    ours0 = Now();
    std::vector<int> fds;
    if (!Serve(port, kClients, &fds)) return 1;
    ours1 = Now();
    QorNetServerDestroy(s);
    for (int fd : fds) close(fd);
  }
  {
    qorbench::EpollEcho peer;
    int port = 0;
    bool started = false;
    for (int i = 0; i < 40 && !started; i++) started = peer.Start(port = Port(100 + i), kClients);
    if (!started) return 1;
    std::vector<int> warm;
    if (!Serve(port, 1, &warm)) return 1;
    for (int fd : warm) close(fd);
    floor0 = Now();
    std::vector<int> fds;
    if (!Serve(port, kClients, &fds)) return 1;
    floor1 = Now();
    peer.Stop();
    for (int fd : fds) close(fd);
  }
  fprintf(out,
          "{\"name\": \"server_memory/served_client\", \"clients\": %d, \"qor_rss_bytes_per_client\": %ld, "
          "\"qor_heap_bytes_per_client\": %ld, \"peer_rss_bytes_per_client\": %ld, "
          "\"peer_heap_bytes_per_client\": %ld}\n",
          kClients, (ours1.rss - ours0.rss) / kClients, (ours1.heap - ours0.heap) / kClients,
          (floor1.rss - floor0.rss) / kClients, (floor1.heap - floor0.heap) / kClients);
  fclose(out);
  return 0;
}
