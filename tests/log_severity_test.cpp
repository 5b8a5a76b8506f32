// SPDX-License-Identifier: MIT
// The severity of diagnostic lines, seen as an application sees it: every
// family's lines reach a handler with the severity docs/DIAGNOSTICS.md
// gives, a threshold drops the events and keeps the failures, and standard
// output stays as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qor/qor.h"
#include "qor/thread.hpp"
#include "support/capture.h"

using qortest::CaptureStdout;

namespace {

// The record as 1.1 made it: a handler built then reads these members, so
// they keep their places and the severity comes after them all.
struct RecordOf11 {
  QorLogLevel level;
  const char *function;
  int line;
  const char *message;
  const char *text;
  size_t length;
};
static_assert(offsetof(QorLogRecord, level) == offsetof(RecordOf11, level), "1.1 layout");
static_assert(offsetof(QorLogRecord, function) == offsetof(RecordOf11, function), "1.1 layout");
static_assert(offsetof(QorLogRecord, line) == offsetof(RecordOf11, line), "1.1 layout");
static_assert(offsetof(QorLogRecord, message) == offsetof(RecordOf11, message), "1.1 layout");
static_assert(offsetof(QorLogRecord, text) == offsetof(RecordOf11, text), "1.1 layout");
static_assert(offsetof(QorLogRecord, length) == offsetof(RecordOf11, length), "1.1 layout");
static_assert(offsetof(QorLogRecord, severity) >= sizeof(RecordOf11), "the severity comes after the 1.1 record");

struct Seen {
  QorLogLevel level;
  int severity;
  std::string message;
};

struct Sink {
  std::mutex lock;
  std::vector<Seen> records;
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> l(lock);
    return records;
  }
  bool Has(const std::string &part) {
    std::lock_guard<std::mutex> l(lock);
    for (const Seen &s : records) {
      if (s.message.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

void Collect(const QorLogRecord *r, void *ctx) {
  Sink *s = static_cast<Sink *>(ctx);
  std::lock_guard<std::mutex> l(s->lock);
  s->records.push_back(Seen{r->level, r->severity, r->message});
}

// Waits (bounded) until the handler has seen a message holding `part`.
bool AwaitLine(Sink &sink, const std::string &part) {
  for (int i = 0; i < 5000 && !sink.Has(part); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return sink.Has(part);
}

// Loopback only; a port another run holds is passed over (its bind line is
// one more refusal).
constexpr int kFirstPort = 30790, kPorts = 40;

// One run through every family, with its events and its failures.
void EveryFamily(qortest::TempDir &dir, Sink &sink) {
  // Message queue and cache buffer: create and release.
  QorMessageQueueDestroy(QorMessageQueueCreate("sev", 0));
  QorCacheBufferDestroy(QorCacheBufferCreate(64, 0));
  // Managed thread: a name query (nothing to hand over) and a refused start.
  QorThread *t = QorThreadCreate("sev", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  char name[16];
  QorThreadGetName(t, name, sizeof(name));
  {
    qor::ThreadView view(t);
    (void)view.Name();
  }
  QorThreadDestroy(t);
  QorThreadStart(t);  // stale: refused
  // Asynchronous file: an open and a failed open.
  QorAsyncFileDestroy(QorAsyncFileCreate(dir.File("a.txt").c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024, nullptr,
                                         nullptr, nullptr));
  QorAsyncFileDestroy(QorAsyncFileCreate(dir.File("no/such/dir").c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024, nullptr,
                                         nullptr, nullptr));
  // Server: a refused address, then a create, an accept and a departure.
  QorNetServerDestroy(QorNetServerCreate(nullptr, nullptr, kFirstPort, "1.2.3", 2, nullptr));
  QorNetServer *server = nullptr;
  int port = 0;
  for (int i = 0; i < kPorts && server == nullptr; i++) {
    port = kFirstPort + (getpid() + i) % kPorts;
    server = QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", 2, nullptr);
  }
  if (server != nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) AwaitLine(sink, " family 2 port ");
    close(fd);
    QorNetServerDestroy(server);
  }
  // Hash map: an entry left at destroy.
  hashmap_table *map = hashmap_create();
  static int value;
  hashmap_put(map, "left", &value);
  hashmap_destroy(map, nullptr, nullptr);
  // Configuration: a refused open.
  qor_config_open(nullptr, 0);
  // Helpers: a bounded print and a pacing input out of range.
  printStrN("hello", 5);
  QorCountWaitTimeUs(QorUpTicksUs(), 2000000, 1);
  // Exercise: the queue exercise's lines.
  QorMessageQueueTest();
}

// What the table says, row by row: a pattern of the message, its printed
// level and its severity.
struct Row {
  const char *message;
  QorLogLevel level;
  int severity;
  bool always;  // seen in every run (else only where the system allows it)
};
const Row kTable[] = {
    {"^(create|release) 0x[0-9a-f]+ name \\(.*\\)\n$", QOR_LOG_LEVEL_ERROR, LOG_INFO, true},
    {"^(Create|Release)BufferCache buffer ", QOR_LOG_LEVEL_NOTICE, LOG_INFO, true},
    {"^Start Error!\n$", QOR_LOG_LEVEL_ERROR, LOG_ERR, true},
    {"^Open Async File \\(.*a.txt\\)!\n$", QOR_LOG_LEVEL_RAW, LOG_INFO, true},
    {"^FD -[0-9]+, .*no/such/dir Write Failed!\n$", QOR_LOG_LEVEL_RAW, LOG_ERR, true},
    {"^bind 1.2.3:[0-9]+ ", QOR_LOG_LEVEL_ERROR, LOG_ERR, true},
    {"^bind 127.0.0.1:[0-9]+ ", QOR_LOG_LEVEL_ERROR, LOG_ERR, false},  // a port in use
    {"^(create|release) 0x[0-9a-f]+ ip 127.0.0.1\n$", QOR_LOG_LEVEL_ERROR, LOG_INFO, true},
    {"^(create|release) 0x[0-9a-f]+ ip 1.2.3\n$", QOR_LOG_LEVEL_ERROR, LOG_INFO, false},
    {"^fd [0-9]+ family 2 port [0-9]+ addr ", QOR_LOG_LEVEL_ERROR, LOG_INFO, true},
    {"^key left data ", QOR_LOG_LEVEL_ERROR, LOG_DEBUG, true},
    {"^qor_config_open open failed!\n$", QOR_LOG_LEVEL_ERROR, LOG_ERR, true},
    {"^hello$", QOR_LOG_LEVEL_RAW, LOG_INFO, true},
    {"^baseTimeUs [0-9]+ perTimeUs 2000000 times 1 input error.\n$", QOR_LOG_LEVEL_INFO, LOG_WARNING, true},
    {"^q1 0x[0-9a-f]+\n$", QOR_LOG_LEVEL_ERROR, LOG_INFO, true},
    {"^sned q 0x[0-9a-f]+ ret 0 msg [0-9a-f]+\n$", QOR_LOG_LEVEL_ERROR, LOG_INFO, true},
    {"^receive q 0x[0-9a-f]+ ret (0|-11) msg ", QOR_LOG_LEVEL_ERROR, LOG_INFO, true},
    // Pacing anomalies, when a loaded machine makes the exercise late.
    {"^We can't sleep |^We Need sleep ", QOR_LOG_LEVEL_ERROR, LOG_WARNING, false},
};

// The records of one run, every level printed, with `threshold`.
std::vector<Seen> RunEveryFamily(int threshold, std::string *printed) {
  qortest::TempDir dir;
  Sink sink;
  uint32_t levels = QorLogGetLevels();
  QorLogSetLevels(QOR_LOG_LEVELS_ALL);
  int32_t before = QorLogSetSeverity(threshold);
  *printed = CaptureStdout([&] {
    QorLogSetHandler(Collect, &sink);
    EveryFamily(dir, sink);
    QorLogSetHandler(nullptr, nullptr);
  });
  QorLogSetSeverity(before);
  QorLogSetLevels(levels);
  return sink.Take();
}

int Urgent(const std::vector<Seen> &records, int threshold) {
  int n = 0;
  for (const Seen &s : records) n += s.severity <= threshold ? 1 : 0;
  return n;
}

}  // namespace

TEST(LogSeverity, EveryFamilysLinesCarryTheSeverityOfTheTable) {
  std::string printed;
  std::vector<Seen> records = RunEveryFamily(LOG_DEBUG, &printed);
  EXPECT_EQ(printed, "");
  std::vector<int> hits(sizeof(kTable) / sizeof(kTable[0]), 0);
  for (const Seen &s : records) {
    size_t row = 0;
    while (row < hits.size() && !std::regex_search(s.message, std::regex(kTable[row].message))) row++;
    ASSERT_LT(row, hits.size()) << "a line the table does not list: " << s.message;
    hits[row]++;
    EXPECT_EQ(s.severity, kTable[row].severity) << s.message;
    EXPECT_EQ(s.level, kTable[row].level) << s.message;
  }
  for (size_t row = 0; row < hits.size(); row++) {
    if (kTable[row].always) {
      EXPECT_GT(hits[row], 0) << "never seen: " << kTable[row].message;
    }
  }
}

TEST(LogSeverity, ANoticeThresholdDropsTheEventsAndKeepsEveryFailure) {
  EXPECT_EQ(QorLogGetSeverity(), LOG_DEBUG);
  EXPECT_EQ(QorLogSetSeverity(8), -EINVAL);
  EXPECT_EQ(QorLogSetSeverity(-1), -EINVAL);
  EXPECT_EQ(QorLogGetSeverity(), LOG_DEBUG);
  std::string printed;
  std::vector<Seen> all = RunEveryFamily(LOG_DEBUG, &printed);
  std::vector<Seen> kept = RunEveryFamily(LOG_NOTICE, &printed);
  EXPECT_EQ(Urgent(kept, LOG_DEBUG), Urgent(kept, LOG_NOTICE)) << "a line less urgent than the threshold came";
  EXPECT_GE(Urgent(all, LOG_NOTICE), 4);  // the failures and refusals of the run
  // Pacing warnings come and go with the machine's load, and so do ports in
  // use; the others are fixed.
  auto fixed = [](const std::vector<Seen> &v) {
    std::vector<std::string> out;
    for (const Seen &s : v) {
      static const std::regex digits("[0-9]+|/tmp/[^/]+");
      if (s.severity <= LOG_NOTICE && s.message.rfind("We ", 0) != 0 && s.message.rfind("bind 127.", 0) != 0) {
        out.push_back(std::regex_replace(s.message, digits, "N"));
      }
    }
    return out;
  };
  EXPECT_EQ(fixed(kept), fixed(all));
  EXPECT_LT(kept.size(), all.size());
}

TEST(LogSeverity, TheThresholdAppliesToStandardOutputToo) {
  int32_t before = QorLogSetSeverity(LOG_NOTICE);
  std::string out = CaptureStdout([] {
    QorMessageQueueDestroy(QorMessageQueueCreate("quiet", 0));  // events: dropped
    QorThreadStart(nullptr);                                    // a failure: printed
  });
  QorLogSetSeverity(before);
  EXPECT_EQ(qortest::Count(out, "[QOR][time:"), 1) << out;
  EXPECT_NE(out.find("Start Error!\n"), std::string::npos) << out;
}

TEST(LogSeverity, ABoundedPrintIsOneRecordAndTheSameBytes) {
  const std::string big(5000, 'b');
  const struct Case {
    const char *s;
    int32_t n;
    std::vector<std::string> records;
  } cases[] = {
      {"hello", 5, {"hello"}},
      {"hello", 3, {"hel"}},
      {"hello", -1, {"hello"}},
      {"hello", 0, {}},
      {"", 4, {}},
      {big.c_str(), -1, {big.substr(0, 4094), big.substr(4094)}},  // longer than one line holds
  };
  for (const Case &c : cases) {
    Sink sink;
    QorLogSetHandler(Collect, &sink);
    printStrN(c.s, c.n);
    QorLogSetHandler(nullptr, nullptr);
    std::vector<std::string> got;
    for (const Seen &s : sink.Take()) got.push_back(s.message);
    EXPECT_EQ(got, c.records) << c.s << " n=" << c.n;
    std::string joined;
    for (const std::string &r : c.records) joined += r;
    EXPECT_EQ(CaptureStdout([&] { printStrN(c.s, c.n); }), joined) << c.s << " n=" << c.n;
  }
}

TEST(LogSeverity, ANameQueryHandsNoRecordButStillPrintsItsLine) {
  QorThread *t = QorThreadCreate("named", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  char name[16];
  Sink sink;
  QorLogSetHandler(Collect, &sink);
  QorThreadGetName(t, name, sizeof(name));
  EXPECT_STREQ(name, "named");
  EXPECT_EQ(qor::ThreadView(t).Name(), "named");
  QorLogSetHandler(nullptr, nullptr);
  EXPECT_EQ(sink.Take().size(), 0u);
  // Without a handler its line is printed as always.
  std::string out = qortest::MaskTime(CaptureStdout([&] { QorThreadGetName(t, name, sizeof(name)); }));
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[QOR\\]\\[time:S:MMM\\]\033\\[0;31m\\[ERROR\\]\\[QorThreadGetName\\]"
                                               "\\[[0-9]{4}\\]\n\033\\[0m")))
      << out;
  QorThreadDestroy(t);
}
