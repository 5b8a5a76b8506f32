// SPDX-License-Identifier: MIT
// Caller-side cost of one log line: QorAsyncLog into a log with a 1 MiB
// buffer, beside spdlog's asynchronous logger (queue of 8192 lines, one
// worker, file sink) and beside a synchronous fprintf + fflush, all writing
// the same ~100-byte lines to files in one directory.
//
// Each round is a burst of 5,000 lines per contender (it fits both our
// buffer and spdlog's queue, so no caller ever waits for the disk); every
// call is timed alone and the p50 and p99 over all rounds are reported.
// Between rounds, untimed, each contender is drained: our log is destroyed
// (which waits until the file has everything) and created again, spdlog is
// flushed and given time to empty its queue.  Target: qor p50 <= spdlog p50.
//
// BM_SustainedLinesVsSpdlog/<pace>: lines per second from the first call
// until every line is in the file (our destroy drains; spdlog's shutdown
// joins its worker after the queue is empty), beside spdlog's asynchronous
// logger with its blocking policy.  Pace 0 is the default (1024 bytes per
// pass, 1 ms pause), pace 1 the open one (64 KiB, no pause).
//
// BM_IdleWakeups/<what>: context switches per second of the library's
// threads (those a set-up started, from /proc/self/task/*/status) while the
// process sits idle: 0 the default log, 1 an own log, 2 a server with 100
// idle clients, 3 a queue receiver waiting with no deadline.  The log rows
// put spdlog's idle asynchronous logger beside us.
//
//   asynclog_bench [benchmark flags]
// QOR_BENCH_QUICK=1 runs 3 rounds instead of 10, and shorter windows.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "bench/bench_util.h"
#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "qor/msgqueue.h"
#include "qor/server.h"

namespace {

constexpr int kBurst = 5000;

inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/qor-bench-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cleanup of %s failed\n", path.c_str());
  }
};

// A line of about 100 bytes once framed.
#define LINE_FMT "burst line %05d: sensor=%s value=%d state=%s pad=....................\n"

void BM_LogLineVsSpdlogVsFprintf(benchmark::State &state) {
  Dir dir;
  const std::string ourPath = dir.path + "/qor.log";
  const std::string spdPath = dir.path + "/spdlog.log";
  const std::string stdioPath = dir.path + "/stdio.log";

  spdlog::init_thread_pool(8192, 1);
  auto spd = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", spdPath, true);
  spd->set_pattern("[%n][time:%E]%v");
  FILE *fp = fopen(stdioPath.c_str(), "w");

  std::vector<double> ours, peer, stdio;
  ours.reserve(static_cast<size_t>(kBurst) * 16);
  peer.reserve(static_cast<size_t>(kBurst) * 16);
  stdio.reserve(static_cast<size_t>(kBurst) * 16);
  long bytes = 0;

  for (auto _ : state) {
    state.PauseTiming();
    QorAsyncFile *log = nullptr;
    {
      // The creation prints its open line; keep the report clean.
      fflush(stdout);
      int saved = dup(1);
      int nul = open("/dev/null", O_WRONLY);
      dup2(nul, 1);
      close(nul);
      log = QorAsyncLogCreate(ourPath.c_str());
      fflush(stdout);
      dup2(saved, 1);
      close(saved);
    }
    state.ResumeTiming();

    for (int i = 0; i < kBurst; i++) {
      uint64_t t0 = NowNs();
      int r = QorAsyncLog(log, 2, 1, "bench", LINE_FMT, i, "temp-07", i * 7, "ok");
      uint64_t t1 = NowNs();
      bytes += r;
      ours.push_back(static_cast<double>(t1 - t0));
    }
    for (int i = 0; i < kBurst; i++) {
      uint64_t t0 = NowNs();
      spd->info("burst line {:05d}: sensor={} value={} state={} pad=....................", i, "temp-07", i * 7, "ok");
      uint64_t t1 = NowNs();
      peer.push_back(static_cast<double>(t1 - t0));
    }
    for (int i = 0; i < kBurst; i++) {
      uint64_t t0 = NowNs();
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      fprintf(fp, "[%s][time:%lu:%03lu]" LINE_FMT, "bench", static_cast<unsigned long>(ts.tv_sec),
              static_cast<unsigned long>(ts.tv_nsec / 1000000), i, "temp-07", i * 7, "ok");
      fflush(fp);
      uint64_t t1 = NowNs();
      stdio.push_back(static_cast<double>(t1 - t0));
    }

    state.PauseTiming();
    QorAsyncLogDestroy(log);  // drains: every line is in the file
    spd->flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
  }
  fclose(fp);
  spdlog::drop_all();
  spdlog::shutdown();

  const double q50 = Percentile(ours, 0.50), q99 = Percentile(ours, 0.99);
  const double s50 = Percentile(peer, 0.50), s99 = Percentile(peer, 0.99);
  const double f50 = Percentile(stdio, 0.50), f99 = Percentile(stdio, 0.99);
  state.counters["qor_p50_ns"] = q50;
  state.counters["qor_p99_ns"] = q99;
  state.counters["spdlog_p50_ns"] = s50;
  state.counters["spdlog_p99_ns"] = s99;
  state.counters["fprintf_p50_ns"] = f50;
  state.counters["fprintf_p99_ns"] = f99;
  state.counters["ratio_p50"] = s50 > 0 ? q50 / s50 : 0;  // below 1: we are faster
  state.counters["ratio_p99"] = s99 > 0 ? q99 / s99 : 0;
  state.counters["ratio_p50_vs_fprintf"] = f50 > 0 ? q50 / f50 : 0;
  state.counters["line_bytes"] = ours.empty() ? 0 : static_cast<double>(bytes) / static_cast<double>(ours.size());
}

bool Quick() {
  const char *env = getenv("QOR_BENCH_QUICK");
  return env != nullptr && env[0] != '\0' && env[0] != '0';
}

// The creation lines of the library, kept out of the report.
template <typename F>
auto Quietly(F f) -> decltype(f()) {
  fflush(stdout);
  const int saved = dup(1);
  const int nul = open("/dev/null", O_WRONLY);
  dup2(nul, 1);
  close(nul);
  auto r = f();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return r;
}

#define SUSTAINED_FMT "sustained line %07d: sensor=%s value=%d state=%s pad=.............................\n"

void BM_SustainedLinesVsSpdlog(benchmark::State &state) {
  const bool open = state.range(0) != 0;
  // The default pace moves about 8,000 such lines a second: fewer lines.
  const int lines = open ? (Quick() ? 100000 : 400000) : (Quick() ? 4000 : 16000);
  Dir dir;
  const std::string ourPath = dir.path + "/qor.log";
  const std::string spdPath = dir.path + "/spdlog.log";
  std::vector<double> ours, peer;
  long missing = 0;  // bytes taken that the file does not hold: must stay 0
  for (auto _ : state) {
    unlink(ourPath.c_str());
    unlink(spdPath.c_str());
    QorAsyncFile *log = Quietly([&] { return QorAsyncLogCreate(ourPath.c_str()); });
    if (open) QorAsyncFileSetPace(log, 65536, 0);
    long taken = 0;
    uint64_t t0 = NowNs();
    for (int i = 0; i < lines; i++) taken += QorAsyncLog(log, 2, 1, "bench", SUSTAINED_FMT, i, "temp-07", i * 7, "ok");
    QorAsyncLogDestroy(log);  // returns once every line is in the file
    uint64_t t1 = NowNs();
    struct stat st;
    missing += taken - (stat(ourPath.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0L);
    ours.push_back(static_cast<double>(lines) * 1e9 / static_cast<double>(t1 - t0));

    spdlog::init_thread_pool(8192, 1);
    auto spd = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("sustained", spdPath, true);
    spd->set_pattern("[%n][time:%E]%v");
    t0 = NowNs();
    for (int i = 0; i < lines; i++) {
      spd->info("sustained line {:07d}: sensor={} value={} state={} pad=.............................", i, "temp-07",
                i * 7, "ok");
    }
    spd.reset();
    spdlog::shutdown();  // joins the worker once the queue is empty; the file is closed
    t1 = NowNs();
    peer.push_back(static_cast<double>(lines) * 1e9 / static_cast<double>(t1 - t0));
  }
  const double q = qorbench::Median(ours), p = qorbench::Median(peer);
  state.counters["qor_lines_per_s"] = q;
  state.counters["spdlog_lines_per_s"] = p;
  state.counters["ratio"] = p > 0 ? q / p : 0;  // above 1: we are faster
  state.counters["qor_missing_bytes"] = static_cast<double>(missing);
}

std::vector<int> TaskIds() {
  std::vector<int> ids;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ids.push_back(atoi(e->d_name));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

long Switches(int tid) {
  FILE *fp = fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
  if (fp == nullptr) return 0;
  long total = 0;
  char line[256];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    long n = 0;
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 || sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
      total += n;
    }
  }
  fclose(fp);
  return total;
}

// Context switches per second of the threads in `threads` over `seconds`.
double SwitchesPerSecond(const std::vector<int> &threads, double seconds) {
  long before = 0, after = 0;
  for (int t : threads) before += Switches(t);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (int t : threads) after += Switches(t);
  return static_cast<double>(after - before) / seconds;
}

std::vector<int> NewThreads(const std::vector<int> &before) {
  std::vector<int> now = TaskIds(), added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  return added;
}

void BM_IdleWakeups(benchmark::State &state) {
  const int what = static_cast<int>(state.range(0));
  const double window = Quick() ? 1.0 : 5.0;
  Dir dir;
  // The server's clients print their creation lines from their own
  // threads: standard output goes nowhere for the whole measurement.
  fflush(stdout);
  const int saved = dup(1);
  const int nul = open("/dev/null", O_WRONLY);
  dup2(nul, 1);
  close(nul);
  std::vector<double> ours, peer;
  for (auto _ : state) {
    const std::vector<int> before = TaskIds();
    QorAsyncFile *log = nullptr;
    QorNetServer *server = nullptr;
    QorMessageQueue *queue = nullptr;
    std::vector<int> peers;
    std::thread receiver;
    if (what == 0) {
      Quietly([] { return QorAsyncLog(nullptr, 2, 1, "bench", "idle default log\n"); });
    } else if (what == 1) {
      log = Quietly([&] { return QorAsyncLogCreate((dir.path + "/own.log").c_str()); });
      QorAsyncLog(log, 2, 1, "bench", "idle own log\n");
    } else if (what == 2) {
      int port = 0;
      for (int i = 0; i < 40 && server == nullptr; i++) {
        port = 20000 + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(i) * 131u) % 20000u);
        server = Quietly([&] { return QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", 100, nullptr); });
      }
      for (int i = 0; server != nullptr && i < 100; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) peers.push_back(fd);
      }
    } else {
      queue = QorMessageQueueCreate("idle", 16);
      receiver = std::thread([queue] {
        uintptr_t msg = 0;
        QorMessageQueueReceiveMsg(queue, &msg, -1);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
    std::vector<int> threads = NewThreads(before);
    ours.push_back(SwitchesPerSecond(threads, window));

    if (log != nullptr) QorAsyncLogDestroy(log);
    if (server != nullptr) Quietly([&] { return QorNetServerDestroy(server); });
    for (int fd : peers) close(fd);
    if (queue != nullptr) {
      QorMessageQueueSendMsg(queue, 1);
      receiver.join();
      QorMessageQueueDestroy(queue);
    }
    if (what <= 1) {  // spdlog's idle asynchronous logger
      const std::vector<int> bare = TaskIds();
      spdlog::init_thread_pool(8192, 1);
      auto spd = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("idle", dir.path + "/spdlog.log", true);
      spd->info("idle spdlog");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      peer.push_back(SwitchesPerSecond(NewThreads(bare), window));
      spd.reset();
      spdlog::shutdown();
    }
  }
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  state.counters["qor_wakeups_per_s"] = qorbench::Median(ours);
  if (!peer.empty()) state.counters["spdlog_wakeups_per_s"] = qorbench::Median(peer);
}

}  // namespace

int main(int argc, char **argv) {
  const char *env = getenv("QOR_BENCH_QUICK");
  const bool quick = env != nullptr && env[0] != '\0' && env[0] != '0';
  benchmark::RegisterBenchmark("BM_LogLineVsSpdlogVsFprintf", BM_LogLineVsSpdlogVsFprintf)
      ->Iterations(quick ? 3 : 10)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SustainedLinesVsSpdlog", BM_SustainedLinesVsSpdlog)
      ->Arg(0)
      ->Arg(1)
      ->Iterations(quick ? 1 : 3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_IdleWakeups", BM_IdleWakeups)
      ->DenseRange(0, 3)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
