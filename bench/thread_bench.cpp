// SPDX-License-Identifier: MIT
// Periodic pacing: a periodic managed thread (5 ms) beside the two loops a
// user would write instead, all three running at once in the same process
// with the same work (1 ms of spinning per iteration):
//  - a naive loop that sleeps one period after each iteration (usleep), and
//  - a timerfd loop (absolute CLOCK_MONOTONIC timer with a 5 ms interval).
// For each, iteration k should begin at t0 + k * period; the deadline error
// is how late it begins.  Reported: accumulated drift at the end (the last
// iteration's error) and the p50/p99 error, as counters and ratios.
// Targets: our drift under 1 ms (the naive loop drifts by the sum of its
// work and sleep overshoot), our p99 within 1.5x of timerfd's.
//
//   thread_bench [--quick] [--iterations=N] [benchmark flags]
// --quick runs 200 iterations instead of 2,000 (also QOR_BENCH_QUICK=1).
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "qor/thread.h"
#include "qor/time.h"

namespace {

constexpr int kPeriodMs = 5;
constexpr uint64_t kPeriodUs = kPeriodMs * 1000;
constexpr uint64_t kWorkUs = 1000;
int gIterations = 2000;

void Work() {
  const uint64_t end = QorUpTicksUs() + kWorkUs;
  while (QorUpTicksUs() < end) {
  }
}

// Begin times of iterations 0..n, each with the number of its deadline
// (a timerfd loop that misses expirations skips deadlines); errors against
// t0 + k * period.
struct Trace {
  std::vector<uint64_t> begins;
  std::vector<uint64_t> deadlines;
  double drift = 0, p50 = 0, p99 = 0;
  void Add(uint64_t deadline, uint64_t at) {
    deadlines.push_back(deadline);
    begins.push_back(at);
  }
  void Add(uint64_t at) { Add(deadlines.size(), at); }
  void Summarise() {
    std::vector<double> err;
    for (size_t k = 1; k < begins.size(); k++) {
      err.push_back(static_cast<double>(static_cast<int64_t>(begins[k] - (begins[0] + deadlines[k] * kPeriodUs))));
    }
    drift = err.empty() ? 0 : err.back();
    std::sort(err.begin(), err.end());
    auto pct = [&](double q) { return err.empty() ? 0.0 : err[static_cast<size_t>(q * static_cast<double>(err.size() - 1))]; };
    p50 = pct(0.50);
    p99 = pct(0.99);
  }
};

struct QorRun {
  Trace trace;
  int target;
};
int QorLoop(QorThread *self, void *c) {
  QorRun *r = static_cast<QorRun *>(c);
  r->trace.Add(QorUpTicksUs());
  if (static_cast<int>(r->trace.begins.size()) >= r->target) {
    QorThreadSetStop(self);
    return 0;
  }
  Work();
  return 0;
}

void NaiveLoop(Trace *t, int n) {
  for (int k = 0; k <= n; k++) {
    t->Add(QorUpTicksUs());
    if (k == n) break;
    Work();
    usleep(kPeriodUs);
  }
}

void TimerfdLoop(Trace *t, int n) {
  int fd = timerfd_create(CLOCK_MONOTONIC, 0);
  if (fd < 0) return;
  const uint64_t t0 = QorUpTicksUs();
  const uint64_t first = t0 + kPeriodUs;
  itimerspec its;
  memset(&its, 0, sizeof(its));
  its.it_value.tv_sec = static_cast<time_t>(first / 1000000);
  its.it_value.tv_nsec = static_cast<long>((first % 1000000) * 1000);
  its.it_interval.tv_nsec = static_cast<long>(kPeriodUs * 1000);
  timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr);
  t->Add(0, t0);
  for (uint64_t k = 1; k <= static_cast<uint64_t>(n);) {
    Work();
    uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof(expirations)) != sizeof(expirations)) break;
    k += expirations - 1;  // more than one: deadlines were missed and are skipped
    t->Add(k, QorUpTicksUs());
    k++;
  }
  close(fd);
}

void BM_PeriodicPacing(benchmark::State &state) {
  const int n = gIterations;
  Trace naive, tfd;
  QorRun ours;
  ours.target = n + 1;
  for (Trace *tr : {&ours.trace, &naive, &tfd}) {
    tr->begins.reserve(static_cast<size_t>(n) + 1);
    tr->deadlines.reserve(static_cast<size_t>(n) + 1);
  }
  for (auto _ : state) {
    QorThread *t = QorThreadCreate("bench.per", QOR_THREAD_PERIODIC | kPeriodMs, &ours, nullptr, nullptr, nullptr,
                                   QorLoop, nullptr, nullptr);
    if (t == nullptr || QorThreadStart(t) != 0) {
      state.SkipWithError("cannot start the periodic thread");
      return;
    }
    std::thread a(NaiveLoop, &naive, n);
    std::thread b(TimerfdLoop, &tfd, n);
    a.join();
    b.join();
    while (QorThreadIsStop(t) == 0) usleep(1000);
    QorThreadDestroy(t);
  }
  ours.trace.Summarise();
  naive.Summarise();
  tfd.Summarise();
  state.counters["iterations"] = n;
  state.counters["qor_drift_us"] = ours.trace.drift;
  state.counters["qor_drift_ms"] = ours.trace.drift / 1000.0;
  state.counters["naive_drift_us"] = naive.drift;
  state.counters["timerfd_drift_us"] = tfd.drift;
  state.counters["naive_drift_per_work"] = naive.drift / (static_cast<double>(n) * static_cast<double>(kWorkUs));
  state.counters["qor_p50_us"] = ours.trace.p50;
  state.counters["qor_p99_us"] = ours.trace.p99;
  state.counters["timerfd_p50_us"] = tfd.p50;
  state.counters["timerfd_p99_us"] = tfd.p99;
  state.counters["naive_p50_us"] = naive.p50;
  state.counters["naive_p99_us"] = naive.p99;
  state.counters["p99_ratio"] = tfd.p99 > 0 ? ours.trace.p99 / tfd.p99 : 0;
  state.counters["p50_ratio"] = tfd.p50 > 0 ? ours.trace.p50 / tfd.p50 : 0;
}
BENCHMARK(BM_PeriodicPacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  const char *env = getenv("QOR_BENCH_QUICK");
  if (env != nullptr && env[0] != '\0' && env[0] != '0') gIterations = 200;
  // Our own flags, removed before the benchmark library sees the rest.
  int out = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0) {
      gIterations = 200;
    } else if (strncmp(argv[i], "--iterations=", 13) == 0) {
      gIterations = std::max(10, atoi(argv[i] + 13));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
