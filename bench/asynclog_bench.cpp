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
//   asynclog_bench [benchmark flags]
// QOR_BENCH_QUICK=1 runs 3 rounds instead of 10.
#include <fcntl.h>
#include <stdio.h>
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

}  // namespace

int main(int argc, char **argv) {
  const char *env = getenv("QOR_BENCH_QUICK");
  const bool quick = env != nullptr && env[0] != '\0' && env[0] != '0';
  benchmark::RegisterBenchmark("BM_LogLineVsSpdlogVsFprintf", BM_LogLineVsSpdlogVsFprintf)
      ->Iterations(quick ? 3 : 10)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
