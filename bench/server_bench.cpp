// bench/server_bench.cpp - the listening server beside a minimal blocking
// accept loop on a plain socket (the floor: accept, close, nothing else).
//
//  - BM_ConnectCloseVsAcceptLoop: rounds of 100 sequential connect-and-close
//    cycles on 127.0.0.1, timed until the server has handled every one of
//    them (for us: a client record with its own thread per connection).
//    Ten rounds a side make the 1,000 cycles; the sides alternate round by
//    round, and medians are compared.  ratio = our connections per second
//    over the floor's.
//  - BM_DestroyWith50Clients / BM_DestroyIdle: how long QorNetServerDestroy
//    takes with 50 connected, silent peers, and with none; beside the floor's
//    shutdown (stop the accept loop, join it, close what it holds).
//
// The library's diagnostic lines go to /dev/null while we measure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "qor/server.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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

// Standard output to /dev/null for the life of the object.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

int gPortCounter = 0;
int NextPort() {
  unsigned v = static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(gPortCounter++) * 131u;
  return 20000 + static_cast<int>(v % 20000u);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

QorNetServer *StartOurs(int maxClients, int *port) {
  QorNetServer *s = nullptr;
  for (int i = 0; i < 40 && s == nullptr; i++) {
    *port = NextPort();
    s = QorNetServerCreate(nullptr, nullptr, *port, "127.0.0.1", maxClients, nullptr);
  }
  return s;
}

// The floor: one thread in a blocking accept loop that closes every
// connection at once (keep = false) or holds it (keep = true).
class AcceptLoop {
 public:
  bool Start(int backlog, bool keep) {
    keep_ = keep;
    for (int i = 0; i < 40; i++) {
      port_ = NextPort();
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      sockaddr_in a = Loopback(port_);
      if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, backlog) == 0) break;
      close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return false;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;  // shut down
        }
        if (keep_) held_.push_back(c);
        else close(c);
        accepted_.fetch_add(1, std::memory_order_release);
      }
    });
    return true;
  }
  void Stop() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) close(c);
    held_.clear();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(std::memory_order_acquire); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool keep_ = false;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

constexpr int kCyclesPerRound = 100;

// 100 connect-and-close cycles, then the wait until `handled` reports them.
template <typename Handled>
double TimeCycles(int port, Handled handled) {
  auto t0 = Clock::now();
  for (int i = 0; i < kCyclesPerRound; i++) {
    int fd = Connect(port);
    if (fd >= 0) close(fd);
  }
  while (!handled()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return MsSince(t0);
}

void BM_ConnectCloseVsAcceptLoop(benchmark::State &state) {
  std::vector<double> ours, floor;
  for (auto _ : state) {
    {
      QuietStdout quiet;
      int port = 0;
      const int base = ThreadCount();
      QorNetServer *s = StartOurs(kCyclesPerRound, &port);
      if (s == nullptr) {
        state.SkipWithError("no port for our server");
        return;
      }
      // Every handled connection has its client record's thread.
      ours.push_back(TimeCycles(port, [&] { return ThreadCount() >= base + 1 + kCyclesPerRound; }));
      QorNetServerDestroy(s);
    }
    AcceptLoop peer;
    if (!peer.Start(kCyclesPerRound, false)) {
      state.SkipWithError("no port for the accept loop");
      return;
    }
    floor.push_back(TimeCycles(peer.port(), [&] { return peer.accepted() >= kCyclesPerRound; }));
    peer.Stop();
  }
  const double a = qorbench::Median(ours), b = qorbench::Median(floor);
  state.counters["qor_cps"] = a > 0 ? kCyclesPerRound * 1000.0 / a : 0;
  state.counters["peer_cps"] = b > 0 ? kCyclesPerRound * 1000.0 / b : 0;
  state.counters["ratio"] = a > 0 ? b / a : 0;  // our rate over the floor's
}
BENCHMARK(BM_ConnectCloseVsAcceptLoop)->Iterations(10)->Unit(benchmark::kMillisecond);

void DestroyWith(benchmark::State &state, int clients) {
  std::vector<double> ours, floor;
  for (auto _ : state) {
    std::vector<int> peers;
    {
      QuietStdout quiet;
      int port = 0;
      const int base = ThreadCount();
      QorNetServer *s = StartOurs(clients > 0 ? clients : 1, &port);
      if (s == nullptr) {
        state.SkipWithError("no port for our server");
        return;
      }
      for (int i = 0; i < clients; i++) peers.push_back(Connect(port));
      while (ThreadCount() < base + 1 + clients) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all idle
      auto t0 = Clock::now();
      QorNetServerDestroy(s);
      ours.push_back(MsSince(t0));
    }
    for (int p : peers) close(p);
    peers.clear();

    AcceptLoop peer;
    if (!peer.Start(clients > 0 ? clients : 1, true)) {
      state.SkipWithError("no port for the accept loop");
      return;
    }
    for (int i = 0; i < clients; i++) peers.push_back(Connect(peer.port()));
    while (peer.accepted() < clients) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t0 = Clock::now();
    peer.Stop();
    floor.push_back(MsSince(t0));
    for (int p : peers) close(p);
  }
  const double a = qorbench::Median(ours), b = qorbench::Median(floor);
  state.counters["qor_ms"] = a;
  state.counters["peer_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}

void BM_DestroyWith50Clients(benchmark::State &state) { DestroyWith(state, 50); }
void BM_DestroyIdle(benchmark::State &state) { DestroyWith(state, 0); }
BENCHMARK(BM_DestroyWith50Clients)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DestroyIdle)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
