// SPDX-License-Identifier: MIT
// Configuration files beside inih, in the same run, on the same file of
// 10,000 lines (entries "key_N = value_N", a comment every 10th line and a
// blank every 25th):
//   OpenIterate:  open + a walk over every entry + close (no write-back),
//                 against ini_parse with a handler that copies each name and
//                 value out, as the walk does.
//   Search1000:   1,000 lookups spread over the open document, against the
//                 same ini_parse.
// Each round times both sides back to back; the counters are medians over
// the rounds and `ratio` is ours over inih's (below 1: we are faster).
#include <benchmark/benchmark.h>
#include <ini.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qor/config.h"

namespace {

constexpr int kLines = 10000;

double NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct BenchFile {
  std::string path;
  std::vector<int> keys;  // key numbers present
  BenchFile() {
    char tmpl[] = "/tmp/qor-config-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    std::string text;
    for (int i = 0; i < kLines; i++) {
      char line[96];
      if (i % 10 == 0) {
        snprintf(line, sizeof(line), "# comment about the next few settings, number %d\n", i);
      } else if (i % 25 == 0) {
        snprintf(line, sizeof(line), "\n");
      } else {
        snprintf(line, sizeof(line), "key_%d = value_%d_some_text\n", i, i);
        keys.push_back(i);
      }
      text += line;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
  }
  ~BenchFile() { unlink(path.c_str()); }
};

BenchFile &File() {
  static BenchFile f;
  return f;
}

struct Sink {
  char name[256];
  char value[256];
  long entries;
};

int InihHandler(void *user, const char *, const char *name, const char *value) {
  Sink *s = static_cast<Sink *>(user);
  strncpy(s->name, name, sizeof(s->name) - 1);
  strncpy(s->value, value, sizeof(s->value) - 1);
  s->entries++;
  return 1;
}

double InihParseUs() {
  Sink s = {};
  double t0 = NowUs();
  if (ini_parse(File().path.c_str(), InihHandler, &s) != 0) abort();
  double t1 = NowUs();
  benchmark::DoNotOptimize(s.entries);
  return t1 - t0;
}

void BM_OpenIterate(benchmark::State &state) {
  std::vector<double> ours, theirs;
  long entries = 0;
  for (auto _ : state) {
    double t0 = NowUs();
    qor_config *c = qor_config_open(File().path.c_str(), 0);
    char k[256], v[256];
    entries = 0;
    while (qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)) == 1) entries++;
    qor_config_close(&c);
    double t1 = NowUs();
    benchmark::DoNotOptimize(entries);
    ours.push_back(t1 - t0);
    theirs.push_back(InihParseUs());
    state.SetIterationTime((t1 - t0) / 1e6);
  }
  double q = Median(ours), i = Median(theirs);
  state.counters["qor_us"] = q;
  state.counters["inih_us"] = i;
  state.counters["ratio"] = q / i;
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_OpenIterate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Search1000(benchmark::State &state) {
  BenchFile &f = File();
  qor_config *c = qor_config_open(f.path.c_str(), 0);
  // The stored key of "key_N = ..." is "key_N " (its blank included).
  std::vector<std::string> keys;
  for (int n = 0; n < 1000; n++) {
    int key = f.keys[(static_cast<size_t>(n) * 7919u) % f.keys.size()];
    keys.push_back("key_" + std::to_string(key));
  }
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    char v[256] = {};
    double t0 = NowUs();
    for (const std::string &k : keys) {
      if (qor_config_search_str(c, k.c_str(), static_cast<uint32_t>(k.size() + 1), v, sizeof(v)) < 0) abort();
    }
    double t1 = NowUs();
    benchmark::DoNotOptimize(v[0]);
    ours.push_back(t1 - t0);
    theirs.push_back(InihParseUs());
    state.SetIterationTime((t1 - t0) / 1e6);
  }
  qor_config_close(&c);
  double q = Median(ours), i = Median(theirs);
  state.counters["qor_us"] = q;
  state.counters["inih_us"] = i;
  state.counters["ratio"] = q / i;
  state.counters["per_search_us"] = q / 1000.0;
}
BENCHMARK(BM_Search1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
