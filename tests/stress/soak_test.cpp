// SPDX-License-Identifier: MIT
// Soak: every family at work at once for about a minute, through the public
// API, as a long-running device process would use them.
//
// The run alternates two kinds of phase until its time is up:
//  - work phases, where everything runs side by side and is accounted for:
//    periodic and one-shot threads, queues with several producers and
//    consumers, a cache buffer stream, asynchronous logs written from many
//    threads (one of them read back through a read-mode asynchronous file),
//    a server whose peers connect and go, configuration files opened,
//    updated and closed, hash maps growing and shrinking;
//  - destroy phases, where each family's objects are destroyed while other
//    threads are inside calls on them (and servers by three destroys at
//    once).  These phases create records of one family in one place only,
//    and their threads stop using a handle before its destroy starts, so a
//    destroyed handle's address is never met again as someone else's record.
// At the end every message, byte and line is accounted for, every record
// that printed its creation printed its release, and the process holds as
// many threads and descriptors as before.
//
// QOR_SOAK_SECONDS sets the length (default 45 s on 64-bit hosts, 15 s on
// 32-bit ones, which run under emulation in CI).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qor/qor.h"
#include "support/capture.h"
#include "support/procstat.h"

using Clock = std::chrono::steady_clock;
using qortest::ConnectLoopback;
using qortest::Count;
using qortest::FreeLoopbackPort;
using qortest::ListenQueueDrops;
using qortest::OpenFdCount;
using qortest::ReadFile;
using qortest::ThreadCount;
using qortest::WaitFor;

namespace {

// ---------------------------------------------------------------------------
// Plumbing
// ---------------------------------------------------------------------------

double SoakSeconds() {
  const char *env = getenv("QOR_SOAK_SECONDS");
  if (env != nullptr && atof(env) > 0) return atof(env);
  return sizeof(void *) == 4 ? 15 : 45;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Problems found by worker threads, reported by the main thread.
class Problems {
 public:
  void Add(const std::string &what) {
    std::lock_guard<std::mutex> l(mu_);
    if (list_.size() < 50) list_.push_back(what);
    total_++;
  }
  std::string Take() {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const std::string &p : list_) out += p + "\n";
    if (total_ > list_.size()) out += "... " + std::to_string(total_ - list_.size()) + " more\n";
    list_.clear();
    total_ = 0;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  size_t total_ = 0;
};
Problems gProblems;

#define SOAK_CHECK(cond, what)                                                                     \
  do {                                                                                             \
    if (!(cond)) gProblems.Add(std::string(__func__) + ":" + std::to_string(__LINE__) + ": " + (what)); \
  } while (0)

// Closes a peer's connection.  Most closes reset it: a graceful close that
// the peer starts leaves its port in TIME_WAIT for a minute, and thousands
// of those would keep other test programs from binding ports meanwhile.
// Every sixteenth close is graceful, so both ends of a connection are seen.
void ClosePeer(int fd, unsigned n) {
  if (n % 16 != 0) {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  close(fd);
}

// Totals over the whole run, for the final accounting and the report.
struct Totals {
  std::atomic<long> messages{0}, streamBytes{0}, logLines{0}, readBackBytes{0}, connections{0}, droppedConnections{0}, configWrites{0},
      mapKeys{0}, periodicLoops{0}, runnerCalls{0}, racedCalls{0};
} gTotals;

// Everything a work phase owns, in one place.
struct Phase {
  Clock::time_point end;
  int index;
  std::string dir;
  bool Running() const { return Clock::now() < end; }
};

// ---------------------------------------------------------------------------
// Work phase: threads
// ---------------------------------------------------------------------------

struct TickContext {
  std::atomic<int> inits{0}, loops{0}, exits{0};
};
int TickInit(QorThread *, void *c) { return static_cast<TickContext *>(c)->inits++, 0; }
int TickLoop(QorThread *, void *c) { return static_cast<TickContext *>(c)->loops++, 0; }
int TickExit(QorThread *, void *c) { return static_cast<TickContext *>(c)->exits++, 0; }

std::atomic<int> gRunnerCalls{0};
int RunnerFn(QorThread *, void *) { return gRunnerCalls++, 0; }
std::atomic<int> gContextReleases{0};
void ContextRelease(void *) { gContextReleases++; }

void PeriodicThreads(const Phase &p) {
  static const uint32_t kPeriods[] = {5, 10, 20};
  TickContext ctx[3];
  QorThread *t[3];
  for (int i = 0; i < 3; i++) {
    char name[12];
    snprintf(name, sizeof(name), "soak%d", i);
    t[i] = QorThreadCreate(name, QOR_THREAD_PERIODIC | kPeriods[i], &ctx[i], nullptr, nullptr, TickInit, TickLoop,
                           TickExit, nullptr);
    SOAK_CHECK(t[i] != nullptr && QorThreadStart(t[i]) == 0, "periodic thread not started");
  }
  // Meanwhile: one-shot runners, and a thread with a managed context that
  // is released exactly once per record.
  int runs = 0, detached = 0, managed = 0;
  static int contexts[1 << 12];
  static int next = 0;
  const int calls0 = gRunnerCalls.load();
  const int releases0 = gContextReleases.load();
  while (p.Running()) {
    SOAK_CHECK(QorThreadSimpleRunning("soakrun", nullptr, nullptr, nullptr, RunnerFn) == -22, "runner result");
    runs++;
    if (QorThreadSimpleRunningDetach("soakdet", nullptr, nullptr, nullptr, RunnerFn) != nullptr) detached++;
    void *c = &contexts[next++ % (1 << 12)];
    QorThread *m = QorThreadCreate("soakctx", QOR_THREAD_ONCE, c, nullptr, ContextRelease, nullptr, RunnerFn, nullptr,
                                   nullptr);
    if (m != nullptr) {
      managed++;
      SOAK_CHECK(QorThreadStart(m) == 0, "managed start");
      // A one-shot run ends by itself after its loop (a stop now could come
      // before the loop and skip it).
      WaitFor([&] { return QorThreadIsStop(m) == 1; }, 5000);
      // 0 when the ended run has not yet dropped its reference: it then
      // releases the record (and the context) itself.
      const int r = QorThreadDestroy(m);
      SOAK_CHECK(r == 0 || r == 1, "managed destroy gave " + std::to_string(r));
    }
    SleepMs(20);
  }
  for (int i = 0; i < 3; i++) {
    if (t[i] == nullptr) continue;
    SOAK_CHECK(QorThreadStop(t[i]) == 0, "periodic stop");
    SOAK_CHECK(QorThreadDestroy(t[i]) == 1, "periodic destroy");
    SOAK_CHECK(ctx[i].inits == 1 && ctx[i].exits == 1, "init or exit not called once");
    SOAK_CHECK(ctx[i].loops >= 1, "periodic loop never ran");
    gTotals.periodicLoops += ctx[i].loops;
  }
  // Detached runs end on their own: every runner call is accounted for.
  const int want = runs + detached + managed;
  SOAK_CHECK(WaitFor([&] { return gRunnerCalls.load() - calls0 == want; }, 20000),
             "runner calls " + std::to_string(gRunnerCalls.load() - calls0) + " of " + std::to_string(want) + " (" +
                 std::to_string(runs) + " waited for, " + std::to_string(detached) + " detached, " +
                 std::to_string(managed) + " with a managed context)");
  SOAK_CHECK(WaitFor([&] { return gContextReleases.load() - releases0 == managed; }, 20000),
             "managed contexts released " + std::to_string(gContextReleases.load() - releases0) + " of " +
                 std::to_string(managed));
  gTotals.runnerCalls += want;
}

// ---------------------------------------------------------------------------
// Work phase: queues
// ---------------------------------------------------------------------------

constexpr int kProducers = 3, kConsumers = 3, kQueues = 2;
constexpr uintptr_t kSeqBits = 20;

void Queues(const Phase &p) {
  QorMessageQueue *q[kQueues];
  for (int i = 0; i < kQueues; i++) {
    q[i] = QorMessageQueueCreate("soak", static_cast<uint32_t>(i));
    SOAK_CHECK(q[i] != nullptr, "no queue");
    if (q[i] == nullptr) return;
  }
  std::atomic<int> producing{kQueues * kProducers};
  uintptr_t sent[kQueues][kProducers] = {};
  // received[queue][consumer][producer]: count, and the last sequence seen.
  struct Seen {
    uintptr_t count = 0, last = 0;
    bool ordered = true;
  };
  std::vector<Seen> seen(kQueues * kConsumers * kProducers);
  std::vector<std::thread> threads;
  for (int qi = 0; qi < kQueues; qi++) {
    for (int pi = 0; pi < kProducers; pi++) {
      threads.emplace_back([&, qi, pi] {
        uintptr_t seq = 0;
        while (p.Running() && seq + 1 < (uintptr_t(1) << kSeqBits)) {
          const uintptr_t word = (static_cast<uintptr_t>(pi + 1) << kSeqBits) | (seq + 1);
          const int r = QorMessageQueueSendMsg(q[qi], word);
          if (r == 0) {
            seq++;
          } else {
            SOAK_CHECK(r == -16, "send gave " + std::to_string(r));
            std::this_thread::yield();
          }
        }
        sent[qi][pi] = seq;
        producing--;
      });
    }
    for (int ci = 0; ci < kConsumers; ci++) {
      threads.emplace_back([&, qi, ci] {
        for (;;) {
          const bool last = producing.load() == 0;  // read before the receive
          uintptr_t m = 0;
          const int r = QorMessageQueueReceiveMsg(q[qi], &m, 20);
          if (r == 0) {
            const int pi = static_cast<int>(m >> kSeqBits) - 1;
            const uintptr_t s = m & ((uintptr_t(1) << kSeqBits) - 1);
            if (pi < 0 || pi >= kProducers) {
              gProblems.Add("alien message " + std::to_string(m));
              continue;
            }
            Seen &x = seen[(qi * kConsumers + ci) * kProducers + pi];
            if (s <= x.last) x.ordered = false;
            x.last = s;
            x.count++;
          } else {
            SOAK_CHECK(r == 110 || r == -11, "receive gave " + std::to_string(r));
            if (last) break;  // nobody produces any more and the queue is empty
          }
        }
      });
    }
  }
  for (std::thread &t : threads) t.join();
  for (int qi = 0; qi < kQueues; qi++) {
    for (int pi = 0; pi < kProducers; pi++) {
      uintptr_t got = 0;
      for (int ci = 0; ci < kConsumers; ci++) {
        const Seen &x = seen[(qi * kConsumers + ci) * kProducers + pi];
        got += x.count;
        SOAK_CHECK(x.ordered, "a consumer saw a producer's messages out of order");
      }
      SOAK_CHECK(got == sent[qi][pi], "queue " + std::to_string(qi) + " producer " + std::to_string(pi) + ": sent " +
                                          std::to_string(sent[qi][pi]) + ", received " + std::to_string(got));
      gTotals.messages += static_cast<long>(got);
    }
    uintptr_t m;
    SOAK_CHECK(QorMessageQueueReceiveMsg(q[qi], &m, 0) == -11, "messages left over");
    SOAK_CHECK(QorMessageQueueDestroy(q[qi]) == 0, "queue destroy");
  }
}

// ---------------------------------------------------------------------------
// Work phase: a cache buffer stream
// ---------------------------------------------------------------------------

inline unsigned char StreamByte(long pos) { return static_cast<unsigned char>((pos * 7 + pos / 251) % 251); }

void CacheStream(const Phase &p) {
  QorCacheBuffer *b = QorCacheBufferCreate(4093, 0);  // odd size: every wrap lands elsewhere
  SOAK_CHECK(b != nullptr, "no cache buffer");
  if (b == nullptr) return;
  SOAK_CHECK(QorCacheBufferSetThresholdSize(b, 100) == 0, "threshold");
  std::atomic<bool> done{false};
  std::atomic<long> produced{0};
  std::thread producer([&] {
    std::mt19937 rng(static_cast<unsigned>(p.index));
    unsigned char chunk[1024];
    long pos = 0;
    while (p.Running()) {
      const int n = 1 + static_cast<int>(rng() % sizeof(chunk));
      for (int i = 0; i < n; i++) chunk[i] = StreamByte(pos + i);
      int put = 0;
      while (put < n) {
        const int r = QorCacheBufferPutData(b, chunk + put, n - put);
        SOAK_CHECK(r >= 0 && r <= n - put, "put gave " + std::to_string(r));
        if (r <= 0) std::this_thread::yield();
        put += r > 0 ? r : 0;
      }
      pos += n;
    }
    produced = pos;
    done = true;
  });
  std::mt19937 rng(static_cast<unsigned>(p.index) + 99);
  unsigned char chunk[1500];
  long pos = 0;
  bool intact = true;
  int idleAfterDone = 0;
  for (;;) {
    const bool last = done.load();
    const int want = 1 + static_cast<int>(rng() % sizeof(chunk));
    const int n = QorCacheBufferGetData(b, chunk, want);
    for (int i = 0; i < n && intact; i++) intact = chunk[i] == StreamByte(pos + i);
    pos += n;
    if (n == 0) {
      // Bytes lost on the way would keep us here: give up after a while.
      if (last && (pos == produced.load() || ++idleAfterDone > 100000)) break;
      std::this_thread::yield();
    }
  }
  producer.join();
  SOAK_CHECK(intact, "the stream was corrupted");
  SOAK_CHECK(pos == produced.load(), "stream: produced " + std::to_string(produced.load()) + ", consumed " +
                                         std::to_string(pos));
  SOAK_CHECK(QorCacheBufferDestroy(b) == 0, "buffer destroy");
  gTotals.streamBytes += pos;
}

// ---------------------------------------------------------------------------
// Work phase: asynchronous logs, one read back while it is written
// ---------------------------------------------------------------------------

constexpr int kLogs = 3, kLogWriters = 4;

std::string LogPath(const std::string &dir, int i) { return dir + "/log" + std::to_string(i); }

// Lines written so far, per log: "w<writer> p<phase> n<seq>".
std::vector<long> gLinesWritten[kLogs];
std::mutex gLinesMu;

void Logs(const Phase &p) {
  QorAsyncFile *log[kLogs];
  for (int i = 0; i < kLogs; i++) {
    log[i] = QorAsyncLogCreate(LogPath(p.dir, i).c_str());
    SOAK_CHECK(log[i] != nullptr, "no log");
    if (log[i] == nullptr) return;
  }
  // Log 0 is also read back from its start by a read-mode file.
  const std::string readPath = LogPath(p.dir, 0);
  QorAsyncFile *reader = QorAsyncFileCreate(readPath.c_str(), QOR_ASYNC_FILE_READ | QOR_ASYNC_FILE_APPEND, 0644, 1024,
                                            nullptr, nullptr, nullptr);
  SOAK_CHECK(reader != nullptr, "no reader");
  std::string readBack;  // the reader thread's until it is joined
  std::atomic<size_t> readSize{0};
  std::atomic<bool> stopReading{false};
  std::thread readerThread([&] {
    char buf[4096];
    while (reader != nullptr && !stopReading.load()) {
      const int n = QorAsyncFileRead(reader, buf, sizeof(buf));
      if (n > 0) {
        readBack.append(buf, static_cast<size_t>(n));
        readSize = readBack.size();
      } else {
        SOAK_CHECK(n == 0, "read gave " + std::to_string(n));
        SleepMs(2);
      }
    }
  });
  long lines[kLogWriters][kLogs] = {};
  std::vector<std::thread> writers;
  for (int w = 0; w < kLogWriters; w++) {
    writers.emplace_back([&, w] {
      long n = 0;
      while (p.Running()) {
        for (int i = 0; i < kLogs; i++) {
          // Tagged lines on log 1, bare ones elsewhere.
          const char *tag = i == 1 ? "SOAK" : nullptr;
          const int r = QorAsyncLog(log[i], 1, 0, tag, "w%d p%d n%ld\n", w, p.index, n);
          SOAK_CHECK(r > 0, "log line gave " + std::to_string(r));
        }
        n++;
        // About 2000 lines a second per log: well within what a log's
        // worker writes, so lines never enter a full buffer in pieces.
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
      }
      for (int i = 0; i < kLogs; i++) lines[w][i] = n;
    });
  }
  for (std::thread &t : writers) t.join();
  for (int i = 0; i < kLogs; i++) {
    const int r = QorAsyncLogDestroy(log[i]);
    SOAK_CHECK(r == 0, "log destroy gave " + std::to_string(r));
  }
  {
    std::lock_guard<std::mutex> l(gLinesMu);
    for (int i = 0; i < kLogs; i++) {
      for (int w = 0; w < kLogWriters; w++) gLinesWritten[i].push_back(lines[w][i]);
    }
  }
  // Everything in the file is read back, byte for byte.
  const std::string whole = ReadFile(readPath);
  WaitFor([&] { return readSize.load() >= whole.size(); }, 30000);
  stopReading = true;
  readerThread.join();
  SOAK_CHECK(readBack.size() == whole.size() && readBack == whole,
             "read back " + std::to_string(readBack.size()) + " of " + std::to_string(whole.size()) + " bytes");
  if (reader != nullptr) SOAK_CHECK(QorAsyncFileDestroy(reader) == 0, "reader destroy");
  gTotals.readBackBytes += static_cast<long>(readBack.size());
}

// Every line of every log, exactly once and whole.
std::string CheckLogFiles(const std::string &dir, int phases) {
  std::string problems;
  for (int i = 0; i < kLogs; i++) {
    const std::string text = ReadFile(LogPath(dir, i));
    std::map<std::string, int> seen;
    size_t at = 0;
    long count = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) {
        problems += "log " + std::to_string(i) + " ends in a partial line\n";
        break;
      }
      std::string line = text.substr(at, nl - at);
      at = nl + 1;
      if (i == 1) {  // "[SOAK][time:<s>:<mmm>]" before the message
        size_t close = line.find(']', line.find("[time:"));
        if (line.compare(0, 12, "[SOAK][time:") != 0 || close == std::string::npos) {
          problems += "log 1: bad frame: " + line + "\n";
          continue;
        }
        line = line.substr(close + 1);
      }
      seen[line]++;
      count++;
    }
    long expected = 0;
    std::lock_guard<std::mutex> l(gLinesMu);
    // Entries are pushed per phase in writer order.
    for (int ph = 0, k = 0; ph < phases && k < static_cast<int>(gLinesWritten[i].size()); ph++) {
      for (int w = 0; w < kLogWriters; w++, k++) {
        const long n = gLinesWritten[i][k];
        expected += n;
        for (long s = 0; s < n; s++) {
          char want[64];
          snprintf(want, sizeof(want), "w%d p%d n%ld", w, ph, s);
          auto it = seen.find(want);
          if (it == seen.end() || it->second != 1) {
            problems += "log " + std::to_string(i) + ": line \"" + want + "\" seen " +
                        std::to_string(it == seen.end() ? 0 : it->second) + " times\n";
            if (problems.size() > 4000) return problems;
          }
        }
      }
    }
    if (count != expected) {
      problems += "log " + std::to_string(i) + ": " + std::to_string(count) + " lines, " + std::to_string(expected) +
                  " written\n";
    }
    gTotals.logLines += count;
  }
  return problems;
}

// ---------------------------------------------------------------------------
// Work phase: a server whose peers connect and go
// ---------------------------------------------------------------------------

// Only this server accepts during a work phase, so the connection lines
// printed from `base` on are its own.
void ServerPeers(const Phase &p, qortest::LiveCapture &out, int base) {
  std::atomic<long> connects{0};
  const int port = FreeLoopbackPort();
  QorNetServer *s = port > 0 ? QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", 8, nullptr) : nullptr;
  SOAK_CHECK(s != nullptr, "no server");
  if (s == nullptr) return;
  const long drops0 = ListenQueueDrops();
  std::vector<std::thread> peers;
  for (int k = 0; k < 3; k++) {
    peers.emplace_back([&, k] {
      std::mt19937 rng(static_cast<unsigned>(p.index * 10 + k));
      std::vector<int> held;  // a few stay until the phase ends: the table fills
      // At most 500 connections per peer thread and phase.
      for (int made = 0; p.Running() && made < 500; made++) {
        const int fd = ConnectLoopback(port);
        SOAK_CHECK(fd >= 0, "connect failed");
        if (fd < 0) {
          SleepMs(10);
          continue;
        }
        connects++;
        if (held.size() < 2 && rng() % 8 == 0) {
          held.push_back(fd);
        } else {
          SleepMs(static_cast<int>(rng() % 20));
          ClosePeer(fd, static_cast<unsigned>(made));
        }
        SleepMs(10);
      }
      for (int fd : held) ClosePeer(fd, 1);
    });
  }
  for (std::thread &t : peers) t.join();
  // Every connection made has been accepted before the server goes, but for
  // those the kernel dropped from a full listen queue (the backlog is the
  // table size, and a peer may close before its dropped handshake is
  // retried): the machine-wide drop counter bounds how many may be missing.
  const long want = connects.load();
  const auto accepted = [&] { return Count(out.Text(), "]fd ") - base; };
  const auto dropped = [&] { return drops0 < 0 ? 0 : ListenQueueDrops() - drops0; };
  WaitFor([&] { return accepted() >= want - dropped(); }, 20000);
  WaitFor([&] { return accepted() >= want; }, 500);  // stragglers of the queue
  SOAK_CHECK(QorNetServerDestroy(s) == 0, "server destroy");
  const long got = accepted(), lost = dropped();
  SOAK_CHECK(got <= want && got >= want - lost, "accepted " + std::to_string(got) + " of " + std::to_string(want) +
                                                    " connections (" + std::to_string(lost) +
                                                    " dropped by listen queues)");
  gTotals.droppedConnections += want - got;
  gTotals.connections += want;
}

// ---------------------------------------------------------------------------
// Work phase: configuration files
// ---------------------------------------------------------------------------

std::map<std::string, std::string> gConfigModel[2];
long gConfigCounter[2];

void ConfigFiles(const Phase &p, int worker) {
  const std::string path = p.dir + "/conf" + std::to_string(worker);
  if (access(path.c_str(), F_OK) != 0) {
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr) {
      fputs("# soak settings\ncounter=0\n", f);
      fclose(f);
    }
  }
  // The model: what the file must hold after each close.
  std::map<std::string, std::string> &model = gConfigModel[worker];
  long &counter = gConfigCounter[worker];
  if (model.empty()) model["counter"] = "0";
  std::mt19937 rng(static_cast<unsigned>(p.index * 7 + worker));
  while (p.Running()) {
    qor_config *c = qor_config_open(path.c_str(), 0);
    SOAK_CHECK(c != nullptr, "open failed");
    if (c == nullptr) return;
    // What was written last time is what is read now.
    for (const auto &kv : model) {
      char value[64] = {};
      const int32_t r = qor_config_search_str(c, kv.first.c_str(), static_cast<uint32_t>(kv.first.size()), value,
                                              sizeof(value));
      SOAK_CHECK(r == sizeof(value) && kv.second == value, kv.first + " is \"" + value + "\", not \"" + kv.second + "\"");
    }
    int entries = 0;
    char key[64], value[64];
    while (qor_config_iterator_str(c, key, sizeof(key), value, sizeof(value)) == 1) entries++;
    SOAK_CHECK(entries == static_cast<int>(model.size()),
               std::to_string(entries) + " entries, " + std::to_string(model.size()) + " expected");
    counter++;
    const std::string n = std::to_string(counter);
    SOAK_CHECK(qor_config_update_str(c, "counter", 8, n.c_str(), static_cast<uint32_t>(n.size() + 1)) == 0, "update");
    model["counter"] = n;
    const std::string k = "k" + std::to_string(rng() % 12);
    if (model.count(k) != 0 && rng() % 3 == 0) {
      SOAK_CHECK(qor_config_del_str(c, k.c_str(), static_cast<uint32_t>(k.size() + 1)) == 0, "delete");
      model.erase(k);
    } else {
      const std::string v = "v" + std::to_string(rng());
      SOAK_CHECK(qor_config_update_str(c, k.c_str(), static_cast<uint32_t>(k.size() + 1), v.c_str(),
                                       static_cast<uint32_t>(v.size() + 1)) == 0,
                 "update");
      model[k] = v;
    }
    SOAK_CHECK(qor_config_close(&c) == 0, "close");
    gTotals.configWrites++;
    SleepMs(2);
  }
}

// ---------------------------------------------------------------------------
// Work phase: hash maps
// ---------------------------------------------------------------------------

void HashMaps(const Phase &p) {
  int round = 0;
  while (p.Running()) {
    hashmap_table *m = hashmap_create();
    const int n = 5000 + (round % 4) * 5000;
    char key[32];
    for (int i = 0; i < n; i++) {
      snprintf(key, sizeof(key), "key-%d-%d", round, i);
      SOAK_CHECK(hashmap_put(m, key, reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1))) == 0, "put");
    }
    SOAK_CHECK(hashmap_size(m) == n, "size after puts");
    for (int i = 0; i < n; i += 3) {
      snprintf(key, sizeof(key), "key-%d-%d", round, i);
      void *v = nullptr;
      SOAK_CHECK(hashmap_remove(m, key, &v) == 0 && v == reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)),
                 "remove");
    }
    int left = 0;
    for (int i = 0; i < n; i++) {
      snprintf(key, sizeof(key), "key-%d-%d", round, i);
      void *v = nullptr;
      const int32_t r = hashmap_get(m, key, &v);
      if (i % 3 == 0) {
        SOAK_CHECK(r == QOR_HASHMAP_NOT_FOUND, "removed key found");
      } else {
        SOAK_CHECK(r == 0 && v == reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)), "key lost");
        left++;
      }
    }
    SOAK_CHECK(hashmap_size(m) == left, "size after removals");
    gTotals.mapKeys += n;
    hashmap_remove_all(m);
    hashmap_destroy(m, nullptr, nullptr);
    round++;
  }
}

// ---------------------------------------------------------------------------
// Destroy phase: each family destroyed while other threads are inside calls
// ---------------------------------------------------------------------------

// Racers call while `go` holds; the destroy starts right after `go` is
// cleared, so the calls in flight then are the race.  A racer that read `go`
// just before may still start a call after the destroy: it meets the live
// record or an unknown handle, never another record, because while it runs
// no other code creates records of a family whose handles it uses.  (So the
// destroy phase runs in two parts: cache buffers are raced apart from the
// asynchronous files, which make buffers of their own.  Thread racers only
// ask questions, which no other record minds.)
template <typename Call>
void Racers(int count, std::atomic<bool> &go, std::vector<std::thread> &threads, Call call) {
  for (int i = 0; i < count; i++) {
    threads.emplace_back([&go, call, i] {
      while (go.load()) {
        call(i);
        gTotals.racedCalls++;
      }
    });
  }
}

void RaceQueues(const Clock::time_point end) {
  while (Clock::now() < end) {
    QorMessageQueue *q = QorMessageQueueCreate("race", 0);
    SOAK_CHECK(q != nullptr, "no queue");
    if (q == nullptr) return;
    std::atomic<bool> go{true};
    std::vector<std::thread> t;
    Racers(2, go, t, [q](int) {
      const int r = QorMessageQueueSendMsg(q, 5);
      SOAK_CHECK(r == 0 || r == -16 || r == -22, "send gave " + std::to_string(r));
    });
    Racers(3, go, t, [q](int) {
      uintptr_t m = 0;
      const int r = QorMessageQueueReceiveMsg(q, &m, 5);
      SOAK_CHECK((r == 0 && m == 5) || r == 110 || r == -11, "receive gave " + std::to_string(r));
    });
    SleepMs(5);
    go = false;
    const int r = QorMessageQueueDestroy(q);
    SOAK_CHECK(r == 0 || r == 1, "destroy gave " + std::to_string(r));
    for (std::thread &x : t) x.join();
  }
}

void RaceBuffers(const Clock::time_point end) {
  while (Clock::now() < end) {
    QorCacheBuffer *b = QorCacheBufferCreate(512, 0);
    SOAK_CHECK(b != nullptr, "no buffer");
    if (b == nullptr) return;
    std::atomic<bool> go{true};
    std::vector<std::thread> t;
    Racers(2, go, t, [b](int) {
      const int r = QorCacheBufferPutData(b, "0123456789", 10);
      SOAK_CHECK(r >= 0 && r <= 10, "put gave " + std::to_string(r));
    });
    Racers(2, go, t, [b](int) {
      char buf[16];
      const int r = QorCacheBufferGetData(b, buf, sizeof(buf));
      SOAK_CHECK(r >= 0 && r <= 16, "get gave " + std::to_string(r));
      QorCacheBufferGetLen(b);
      QorCacheBufferFlush(b);
    });
    SleepMs(5);
    go = false;
    const int r = QorCacheBufferDestroy(b);
    SOAK_CHECK(r == 0 || r == 1, "destroy gave " + std::to_string(r));
    for (std::thread &x : t) x.join();
  }
}

// Writers put fixed 16-byte records into a file being destroyed: exactly
// the records whose write returned 16 are in the file afterwards.
void RaceFiles(const Clock::time_point end, const std::string &dir) {
  const std::string path = dir + "/race";
  int round = 0;
  while (Clock::now() < end) {
    QorAsyncFile *f = QorAsyncFileCreate(path.c_str(), QOR_ASYNC_FILE_WRITE, 0644, 1024, nullptr, nullptr, nullptr);
    SOAK_CHECK(f != nullptr, "no file");
    if (f == nullptr) return;
    std::atomic<bool> go{true};
    std::atomic<long> taken{0};
    std::vector<std::thread> t;
    std::atomic<long> seq{0};
    // Paced so that the buffer never fills: each write is then taken whole
    // or refused whole.
    Racers(3, go, t, [f, &taken, &seq, round](int w) {
      char rec[48];  // 16 characters are written
      snprintf(rec, sizeof(rec), "%02d%02d%011lld\n", round % 100, w % 100,
               static_cast<long long>(seq++ % 100000000000LL));
      const int r = QorAsyncFileWriteLoop(f, rec, 16);
      SOAK_CHECK(r == 16 || r == -22, "write gave " + std::to_string(r));
      if (r == 16) taken++;
      usleep(100);
    });
    SleepMs(10);
    go = false;
    const int r = QorAsyncFileDestroy(f);
    SOAK_CHECK(r == 0 || r == 1, "destroy gave " + std::to_string(r));
    for (std::thread &x : t) x.join();
    const std::string text = ReadFile(path);
    SOAK_CHECK(static_cast<long>(text.size()) == taken.load() * 16,
               "file holds " + std::to_string(text.size()) + " bytes for " + std::to_string(taken.load()) + " records");
    round++;
  }
  unlink(path.c_str());
}

int RaceLoop(QorThread *, void *) {
  usleep(500);
  return 0;
}

void RaceThreads(const Clock::time_point end) {
  while (Clock::now() < end) {
    QorThread *th = QorThreadCreate("race", 0, nullptr, nullptr, nullptr, nullptr, RaceLoop, nullptr, nullptr);
    SOAK_CHECK(th != nullptr && QorThreadStart(th) == 0, "no thread");
    if (th == nullptr) return;
    std::atomic<bool> go{true};
    std::vector<std::thread> t;
    Racers(2, go, t, [th](int) {
      QorThreadIsRunning(th);
      QorThreadIsStop(th);
    });
    SleepMs(3);
    go = false;
    // A stop and the destroy at once: the run ends, the record goes.
    int stopResult = 0;
    std::thread stopper([&] { stopResult = QorThreadStop(th); });
    const int r = QorThreadDestroy(th);
    stopper.join();
    SOAK_CHECK(r == 0 || r == 1, "destroy gave " + std::to_string(r));
    // The run held the record until the stop ended it; it is gone now.
    SOAK_CHECK(stopResult == 0, "stop gave " + std::to_string(stopResult));
    for (std::thread &x : t) x.join();
  }
}

// Three destroys of one server at once, while peers connect.
void RaceServers(const Clock::time_point end) {
  while (Clock::now() < end) {
    const int port = FreeLoopbackPort();
    QorNetServer *s = port > 0 ? QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", 4, nullptr) : nullptr;
    SOAK_CHECK(s != nullptr, "no server");
    if (s == nullptr) return;
    std::atomic<bool> go{true};
    std::thread peer([&] {
      while (go.load()) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) break;
        ClosePeer(fd, 1);
      }
    });
    SleepMs(10);
    std::atomic<int> ready{0};
    int rc[3] = {-1, -1, -1};
    std::thread d[3];
    for (int k = 0; k < 3; k++) {
      d[k] = std::thread([&, k] {
        ready++;
        while (ready.load() < 3) {
        }
        rc[k] = QorNetServerDestroy(s);
      });
    }
    for (std::thread &x : d) x.join();
    go = false;
    peer.join();
    int owners = 0;
    for (int r : rc) {
      SOAK_CHECK(r == 0 || r == 1 || r == -EINVAL, "destroy gave " + std::to_string(r));
      owners += r == 0 || r == 1;
    }
    // Destroy once: one of them took the creation reference (0, or 1 when a
    // racing destroy still held the record and released it on its way out
    // with -EINVAL); a late one may find the handle unknown (0).
    SOAK_CHECK(owners >= 1, "no destroy took the server down");
  }
}

}  // namespace

TEST(Soak, EverythingAtOnceAndEverythingAccountedFor) {
  const double seconds = SoakSeconds();
  const qortest::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  const int threads0 = qortest::BaseThreadCount();

  qortest::LiveCapture out;
  const int fds0 = OpenFdCount();  // the capture's own descriptors included
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // Work phases of about a sixth of the run (at least 2 s), each followed by
  // a destroy phase of a quarter of that.
  const auto workLen = std::chrono::milliseconds(static_cast<long>(std::max(2.0, seconds / 6) * 1000));
  const auto raceLen = workLen / 4;
  int phases = 0;
  std::string problems;
  while (Clock::now() + workLen / 2 < end) {
    Phase p{Clock::now() + workLen, phases, dir};
    const int fdLines = Count(out.Text(), "]fd ");
    std::vector<std::thread> work;
    work.emplace_back(PeriodicThreads, std::cref(p));
    work.emplace_back(Queues, std::cref(p));
    work.emplace_back(CacheStream, std::cref(p));
    work.emplace_back(Logs, std::cref(p));
    work.emplace_back(ServerPeers, std::cref(p), std::ref(out), fdLines);
    work.emplace_back(ConfigFiles, std::cref(p), 0);
    work.emplace_back(ConfigFiles, std::cref(p), 1);
    work.emplace_back(HashMaps, std::cref(p));
    for (std::thread &t : work) t.join();
    phases++;

    Clock::time_point raceEnd = Clock::now() + raceLen / 2;
    std::vector<std::thread> race;
    race.emplace_back(RaceQueues, raceEnd);
    race.emplace_back(RaceBuffers, raceEnd);
    race.emplace_back(RaceThreads, raceEnd);
    for (std::thread &t : race) t.join();
    race.clear();
    raceEnd = Clock::now() + raceLen / 2;
    race.emplace_back(RaceFiles, raceEnd, dir);
    race.emplace_back(RaceServers, raceEnd);
    for (std::thread &t : race) t.join();
    problems += gProblems.Take();
  }
  problems += CheckLogFiles(dir, phases);

  // Every handle is gone: as many threads and descriptors as before, and
  // every record that printed its creation printed its release.
  const bool threadsBack = WaitFor([&] { return ThreadCount() == threads0; }, 20000);
  const int threads1 = ThreadCount();
  const int fds1 = OpenFdCount();
  if (fds1 != fds0) {
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      char link[256] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(path.c_str(), link, sizeof(link) - 1) > 0) problems += std::string("open: ") + e->d_name + " " + link + "\n";
    }
    if (d != nullptr) closedir(d);
  }
  const std::string text = out.Text();
  out.Stop();
  EXPECT_GE(phases, 1);
  EXPECT_EQ(problems, "");
  EXPECT_TRUE(threadsBack) << threads0 << " threads before, " << threads1 << " after";
  EXPECT_EQ(fds1, fds0);
  EXPECT_EQ(Count(text, "]create "), Count(text, "]release "));

  printf("soak: %.0f s, %d phases: %ld messages, %ld stream bytes, %ld log lines (%ld bytes read back), "
         "%ld connections (%ld dropped by the kernel), %ld configuration writes, %ld map keys, %ld periodic loops, %ld runner calls, "
         "%ld calls racing destroys\n",
         seconds, phases, gTotals.messages.load(), gTotals.streamBytes.load(), gTotals.logLines.load(),
         gTotals.readBackBytes.load(), gTotals.connections.load(), gTotals.droppedConnections.load(), gTotals.configWrites.load(), gTotals.mapKeys.load(),
         gTotals.periodicLoops.load(), gTotals.runnerCalls.load(), gTotals.racedCalls.load());
}
