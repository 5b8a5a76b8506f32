// SPDX-License-Identifier: MIT
// bench/server_bench.cpp - the listening server beside a minimal blocking
// accept loop on a plain socket (the floor: accept, close, nothing else).
//
//  - BM_ConnectCloseVsAcceptLoop: rounds of 100 sequential connect-and-close
//    cycles on 127.0.0.1, timed until the server has handled every one of
//    them (for us: a client record with its own thread per connection).
//    Ten rounds a side make the 1,000 cycles; the sides alternate round by
//    round, and medians are compared.  ratio = our connections per second
//    over the floor's.
//    Run with maxClients 100 (a round fits the table) and 16 and 64 (the
//    departed peers' records must be reclaimed while peers keep coming);
//    the slowest single connect of each side is reported too.
//  - BM_IdleClientsCpu: processor time of the process with 256 connected,
//    silent peers over 5 s, in percent of one core.
//  - BM_DestroyWith50Clients / BM_DestroyIdle: how long QorNetServerDestroy
//    takes with 50 connected, silent peers, and with none; beside the floor's
//    shutdown (stop the accept loop, join it, close what it holds).
//  - BM_EchoRoundTripsVsEpoll: a serving server with the echo example's
//    handler (a thread per connection, blocking reads) beside a minimal
//    one-thread epoll echo server (bench/epoll_echo.h): 64 concurrent
//    clients, each doing 64-byte round trips; round trips per second of the
//    whole, ratio = ours over the floor's.
//
// The library's diagnostic lines go to a temporary file while we measure
// (its "create" lines tell when a connection has been handled).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/epoll_echo.h"
#include "examples/echo.h"
#include "qor/server.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Standard output to an unlinked temporary file for the life of the
// object; Count() counts the complete lines holding a needle printed so far,
// reading only what was added since the last call.
class CountedStdout {
 public:
  explicit CountedStdout(const char *needle) : needle_(needle) {
    fflush(stdout);
    saved_ = dup(1);
    char tmpl[] = "/tmp/qor-server-bench-XXXXXX";
    fd_ = mkstemp(tmpl);
    if (fd_ >= 0) unlink(tmpl);
    dup2(fd_ >= 0 ? fd_ : open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
  }
  ~CountedStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    if (fd_ >= 0) close(fd_);
  }
  int Count() {
    fflush(stdout);
    char buf[65536];
    ssize_t n;
    while (fd_ >= 0 && (n = pread(fd_, buf, sizeof(buf), off_)) > 0) {
      off_ += n;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\n') {
          if (line_.size() < 512) line_.push_back(buf[i]);
          continue;
        }
        if (line_.find(needle_) != std::string::npos) count_++;
        line_.clear();
      }
    }
    return count_;
  }

 private:
  const char *needle_;
  int saved_ = -1;
  int fd_ = -1;
  off_t off_ = 0;
  std::string line_;
  int count_ = 0;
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
// `slowestMs` keeps the longest single connect seen.
template <typename Handled>
double TimeCycles(int port, Handled handled, double *slowestMs) {
  auto t0 = Clock::now();
  for (int i = 0; i < kCyclesPerRound; i++) {
    auto c0 = Clock::now();
    int fd = Connect(port);
    *slowestMs = std::max(*slowestMs, MsSince(c0));
    if (fd >= 0) close(fd);
  }
  while (!handled()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return MsSince(t0);
}

// Argument: maxClients.  100 is a table that holds a whole round; 16 and 64
// are small tables that the departed peers of one round fill several times
// over, so their records must be reclaimed while the peers keep coming.
void BM_ConnectCloseVsAcceptLoop(benchmark::State &state) {
  const int maxClients = static_cast<int>(state.range(0));
  std::vector<double> ours, floor;
  double slowestOurs = 0, slowestFloor = 0;
  for (auto _ : state) {
    {
      CountedStdout created("]create ");
      int port = 0;
      QorNetServer *s = StartOurs(maxClients, &port);
      if (s == nullptr) {
        state.SkipWithError("no port for our server");
        return;
      }
      // Every handled connection has had its client record made.
      ours.push_back(TimeCycles(port, [&] { return created.Count() >= 1 + kCyclesPerRound; }, &slowestOurs));
      QorNetServerDestroy(s);
    }
    AcceptLoop peer;
    // The floor keeps a backlog of at least SOMAXCONN (ours is maxClients):
    // it shows what the rate is when no handshake is dropped.
    if (!peer.Start(std::max(maxClients, SOMAXCONN), false)) {
      state.SkipWithError("no port for the accept loop");
      return;
    }
    floor.push_back(TimeCycles(peer.port(), [&] { return peer.accepted() >= kCyclesPerRound; }, &slowestFloor));
    peer.Stop();
  }
  const double a = qorbench::Median(ours), b = qorbench::Median(floor);
  state.counters["qor_cps"] = a > 0 ? kCyclesPerRound * 1000.0 / a : 0;
  state.counters["peer_cps"] = b > 0 ? kCyclesPerRound * 1000.0 / b : 0;
  state.counters["ratio"] = a > 0 ? b / a : 0;  // our rate over the floor's
  state.counters["qor_slowest_connect_ms"] = slowestOurs;
  state.counters["peer_slowest_connect_ms"] = slowestFloor;
}
BENCHMARK(BM_ConnectCloseVsAcceptLoop)->Arg(100)->Arg(16)->Arg(64)->Iterations(10)->Unit(benchmark::kMillisecond);

void DestroyWith(benchmark::State &state, int clients) {
  std::vector<double> ours, floor;
  for (auto _ : state) {
    std::vector<int> peers;
    {
      CountedStdout created("]create ");
      int port = 0;
      QorNetServer *s = StartOurs(clients > 0 ? clients : 1, &port);
      if (s == nullptr) {
        state.SkipWithError("no port for our server");
        return;
      }
      for (int i = 0; i < clients; i++) peers.push_back(Connect(port));
      while (created.Count() < 1 + clients) std::this_thread::sleep_for(std::chrono::microseconds(200));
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

// 64 client threads, each connected once and doing kTrips round trips of 64
// bytes; the wall time of the whole, in ms (0 when a byte went wrong).
double TimeRoundTrips(int port) {
  constexpr int kClients = 64;
  constexpr int kTrips = 500;
  std::atomic<bool> ok{true};
  std::vector<int> fds;
  for (int c = 0; c < kClients; c++) fds.push_back(Connect(port));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> peers;
  for (int c = 0; c < kClients; c++) {
    peers.emplace_back([&, c] {
      const int fd = fds[static_cast<size_t>(c)];
      char out[64], in[64];
      memset(out, 'a' + c % 26, sizeof(out));
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int t = 0; t < kTrips && fd >= 0; t++) {
        if (send(fd, out, sizeof(out), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(out))) {
          ok = false;
          return;
        }
        size_t have = 0;
        while (have < sizeof(in)) {
          ssize_t n = recv(fd, in + have, sizeof(in) - have, 0);
          if (n <= 0) {
            ok = false;
            return;
          }
          have += static_cast<size_t>(n);
        }
        if (memcmp(in, out, sizeof(in)) != 0) ok = false;
      }
      if (fd < 0) ok = false;
    });
  }
  while (ready.load() < kClients) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  for (std::thread &t : peers) t.join();
  const double ms = MsSince(t0);
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return ok ? ms : 0;
}

void BM_EchoRoundTripsVsEpoll(benchmark::State &state) {
  constexpr double kRoundTrips = 64.0 * 500;
  std::vector<double> ours, floor;
  for (auto _ : state) {
    {
      CountedStdout lines("]create ");
      QorNetServer *s = nullptr;
      int port = 0;
      for (int i = 0; i < 40 && s == nullptr; i++) {
        port = NextPort();
        s = QorNetServerCreateServing(nullptr, nullptr, port, "127.0.0.1", 64, nullptr, qor_example_echo);
      }
      if (s == nullptr) {
        state.SkipWithError("no port for our server");
        return;
      }
      ours.push_back(TimeRoundTrips(port));
      QorNetServerDestroy(s);
    }
    qorbench::EpollEcho peer;
    int port = 0;
    bool started = false;
    for (int i = 0; i < 40 && !started; i++) started = peer.Start(port = NextPort(), 64);
    if (!started) {
      state.SkipWithError("no port for the epoll server");
      return;
    }
    floor.push_back(TimeRoundTrips(port));
    peer.Stop();
  }
  const double a = qorbench::Median(ours), b = qorbench::Median(floor);
  if (a <= 0 || b <= 0) {
    state.SkipWithError("a byte came back wrong");
    return;
  }
  state.counters["qor_rtps"] = kRoundTrips * 1000.0 / a;
  state.counters["peer_rtps"] = kRoundTrips * 1000.0 / b;
  state.counters["ratio"] = b / a;  // our rate over the floor's
}
BENCHMARK(BM_EchoRoundTripsVsEpoll)->Iterations(10)->Unit(benchmark::kMillisecond);

// Processor time of the whole process, in seconds.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 256 connected, silent peers; the processor time the process uses over
// 5 s while this thread sleeps, in percent of one core.  Beside the floor
// holding as many connections (its accept thread sleeps in accept).
void BM_IdleClientsCpu(benchmark::State &state) {
  constexpr int kPeers = 256;
  constexpr int kWindowMs = 5000;
  double oursPct = 0, floorPct = 0;
  for (auto _ : state) {
    std::vector<int> peers;
    {
      CountedStdout created("]create ");
      int port = 0;
      QorNetServer *s = StartOurs(kPeers, &port);
      if (s == nullptr) {
        state.SkipWithError("no port for our server");
        return;
      }
      for (int i = 0; i < kPeers; i++) peers.push_back(Connect(port));
      while (created.Count() < 1 + kPeers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double c0 = CpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
      oursPct = 100.0 * (CpuSeconds() - c0) / (MsSince(t0) / 1000.0);
      QorNetServerDestroy(s);
    }
    for (int p : peers) close(p);
    peers.clear();

    AcceptLoop peer;
    if (!peer.Start(kPeers, true)) {
      state.SkipWithError("no port for the accept loop");
      return;
    }
    for (int i = 0; i < kPeers; i++) peers.push_back(Connect(peer.port()));
    while (peer.accepted() < kPeers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    floorPct = 100.0 * (CpuSeconds() - c0) / (MsSince(t0) / 1000.0);
    peer.Stop();
    for (int p : peers) close(p);
  }
  state.counters["qor_cpu_pct"] = oursPct;
  state.counters["peer_cpu_pct"] = floorPct;
}
BENCHMARK(BM_IdleClientsCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
