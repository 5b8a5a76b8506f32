// SPDX-License-Identifier: MIT
// demo_cxx.cpp - the demo's tour again, through the C++ layer (qor/qor.hpp):
// owners instead of destroy calls, lambdas instead of callbacks and
// contexts, std::chrono instead of microsecond counts.
//
// Every line the demo prints itself starts with "demo_cxx:"; the others are
// the library's own failures and refusals: a qor::LogHandler counts the
// library's lines by severity and shows only those.  Files go to a fresh directory from
// mkdtemp, removed at the end.  Built without exceptions and RTTI, as
// embedded C++ often is.  Exit status 0 when every family behaved as shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor/qor.hpp"

using namespace std::chrono_literals;

namespace {

// Runs one demonstration per library family in sequence and turns the outcome into the exit
// status. Each demo builds its objects through owner classes, prints what it observed and hands
// its expectations to Check, which counts failures here instead of stopping, so one failing family
// does not hide the later ones. The file demos share gDir, which main must fill before the first
// of them runs. Inner scopes matter throughout: where a result appears only after an owner is
// destroyed, the scope closes before the result is read.
int gFailures = 0;
std::string gDir;

// Prints on failure only and never ends the caller; a demo that cannot go on without the checked
// object has to return by itself afterwards.
void Check(bool ok, const char *what) {
  if (!ok) {
    printf("demo_cxx: FAILED: %s\n", what);
    gFailures++;
  }
}

std::string InDir(const char *name) { return gDir + "/" + name; }

// A file that cannot be opened yields an empty string, not an error, so a missing file shows up as
// a failed content comparison in the caller.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- handles: owners, and the registry refusing a stale handle ------------

void DemoOwnership() {
  qor::MessageQueue q = qor::MessageQueue::Create("demo.own");
  qor::MessageQueue moved = std::move(q);  // ownership moves; nothing is destroyed
  // A plain copy of the handle that owns nothing. It outlives the reset below, which gives the
  // later send a handle whose queue is already gone.
  QorMessageQueue *raw = moved.get();
  printf("demo_cxx: ownership: the queue moved to a new owner (the old one is %s)\n", q ? "set" : "empty");
  moved.reset();  // the one destroy, by the owner
  const int r = QorMessageQueueSendMsg(raw, 1);
  printf("demo_cxx: ownership: after reset the stale handle is refused: send -> %d\n", r);
  // Reading q after the move is intended: the moved-from owner must test false, or two owners
  // would destroy one queue. The refusal arrives as a negative error number, -22 (EINVAL).
  Check(!q && r == -22, "an owner destroys its handle exactly once");
}

// ---- time base -------------------------------------------------------------

void DemoClock() {
  const std::chrono::microseconds now(QorUpTicksUs());
  // The reading just taken serves as the start time, so the wait for iteration 1 should be the
  // 10000 us period less the few microseconds spent between the two calls.
  const std::chrono::microseconds wait(QorCountWaitTimeUs(static_cast<uint64_t>(now.count()), 10000, 1));
  printf("demo_cxx: clock: up %lld ms; iteration 1 of a 10 ms period should sleep ~%lld us\n",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
         static_cast<long long>(wait.count()));
  // The upper bound is inclusive because both calls may fall within the same microsecond, leaving
  // the full 10 ms.
  Check(wait > 0us && wait <= 10ms, "pacing of the first iteration");
}

// ---- managed threads: lambdas and chrono periods ---------------------------

void DemoThread() {
  int count = 0;  // touched by the run only, read after its join
  uint64_t first = 0;
  uint64_t last = 0;
  // The lambda captures the three locals by reference. They are declared before t and so destroyed
  // after it, which keeps them valid for as long as the thread can run.
  qor::Thread t = qor::Thread::Create(qor::ThreadOptions("demo.tick").Periodic(20ms), [&] {
    const uint64_t now = QorUpTicksUs();
    if (count++ == 0) first = now;
    last = now;
  });
  Check(static_cast<bool>(t), "periodic thread created");
  if (!t) return;
  Check(t.Start() == 0, "periodic thread started");
  // 300 ms leaves room for about 15 runs, while the check below asks for only 2, so a loaded
  // machine still passes.
  std::this_thread::sleep_for(300ms);
  t.Stop();  // waits for the run to end and joins it
  // n runs span n - 1 gaps: 15 runs covering 280000 us give 280000 / 1000 / 14 = 20.0 ms. A single
  // run has no gap, and the condition avoids dividing by zero.
  printf("demo_cxx: thread: a 20 ms periodic thread ran %d times, %.1f ms apart on average\n", count,
         count > 1 ? static_cast<double>(last - first) / 1000.0 / (count - 1) : 0.0);
  Check(count >= 2, "periodic thread iterated");

  std::atomic<int> ran{0};
  const int once = qor::RunOnce("demo.once", [&] { ran++; });
  // Nothing here joins the detached function, yet it refers to ran on this stack. The polling loop
  // that follows keeps the frame alive until both increments have happened.
  const int detached = qor::RunDetached("demo.bg", [&ran] { ran++; });
  while (ran.load() < 2) std::this_thread::sleep_for(1ms);
  printf("demo_cxx: thread: RunOnce -> %d and RunDetached -> %d; both functions ran once\n", once, detached);
  Check(once == 0 && detached == 0, "one-shot runners");
}  // ~Thread destroys the record, and the lambda with it

// ---- message queue: chrono timeouts ----------------------------------------

void DemoQueue() {
  qor::MessageQueue q = qor::MessageQueue::Create("demo.q");
  Check(static_cast<bool>(q), "queue created");
  if (!q) return;
  // The producer uses q by reference, so it must be joined before q goes out of scope; destroying
  // a std::thread that is still joinable would also terminate the program.
  std::thread producer([&q] {
    for (uintptr_t word = 1; word <= 5; word++) {
      q.Send(word * 100);
      std::this_thread::sleep_for(10ms);
    }
  });
  uintptr_t sum = 0;
  for (int i = 0; i < 5; i++) {
    qor::MessageQueue::Message word = 0;
    // The 2 s limit is far above the producer's 10 ms gap between sends, so a timeout here means a
    // lost word, not a slow one.
    const int r = q.Receive(word, 2s);
    printf("demo_cxx: queue: received %lu (result %d)\n", static_cast<unsigned long>(word), r);
    sum += word;
  }
  // With the producer finished and its five words taken out, nothing can arrive any more, so the
  // next receive can only time out.
  producer.join();
  qor::MessageQueue::Message none = 0;
  const int timedOut = q.Receive(none, 50ms);
  printf("demo_cxx: queue: an empty queue answers a 50 ms receive with %d (ETIMEDOUT)\n", timedOut);
  // 100 + 200 + 300 + 400 + 500 = 1500. The timeout is compared as a positive 110, unlike the
  // negative code of the refused send in DemoOwnership.
  Check(sum == 1500 && timedOut == 110, "five words through the queue, then a timeout");
}

// ---- cache buffer ----------------------------------------------------------

void DemoCacheBuffer() {
  // Sixteen data bytes plus one that stays zero, so the result can be printed and compared as a C
  // string.
  char out[17] = {};
  qor::CacheBuffer b = qor::CacheBuffer::Create(16);
  qor::CacheBuffer ring = qor::CacheBuffer::Create(8, QOR_CACHE_BUFFER_OVERWRITE);
  Check(b && ring, "cache buffers created");
  if (!b || !ring) return;
  int put = b.Put(std::string_view("abcdefghijklmnopqrstuvwxyz"));
  int got = b.Get(out, 16);
  printf("demo_cxx: cache buffer: a 16-byte buffer took %d of 26 bytes and gave back \"%s\"\n", put, out);
  Check(put == 16 && got == 16 && strcmp(out, "abcdefghijklmnop") == 0, "partial write");
  // The next get fills only 8 bytes; without clearing, the old "ijklmnop" would follow them and
  // the string comparison would fail.
  memset(out, 0, sizeof out);
  // Ten bytes go into eight places: "0" and "1" are overwritten as the oldest, leaving "23456789".
  put = ring.Put(std::string_view("0123456789"));
  got = ring.Get(out, 8);
  printf("demo_cxx: cache buffer: an 8-byte overwriting ring took %d bytes and kept the newest \"%s\"\n", put, out);
  Check(got == 8 && strcmp(out, "23456789") == 0, "overwrite keeps the newest bytes");
}

// ---- asynchronous file and log ---------------------------------------------

void DemoAsyncFile() {
  const std::string text = "written by the worker thread, not by the caller\n";
  const std::string path = InDir("async.txt");
  int r = -1;
  {
    qor::AsyncFile f = qor::AsyncFile::Create(path.c_str(), QOR_ASYNC_FILE_WRITE, 0644, 1024);
    Check(static_cast<bool>(f), "asynchronous file created");
    if (!f) return;
    // The result counts bytes accepted for writing, not bytes on disk, which is why the file is
    // read only after this scope has closed.
    r = f.WriteAll(text);
  }  // the owner's destroy returns once the worker has written every byte
  const std::string content = ReadFile(path);
  printf("demo_cxx: async file: handed over %d bytes; after the owner went the file holds %zu\n", r, content.size());
  Check(r == static_cast<int>(text.size()) && content == text, "asynchronous file content");
}

void DemoAsyncLog() {
  const std::string path = InDir("demo.log");
  // Starts at -1 so that the 0 expected for a dropped line cannot come from the initial value.
  int dropped = -1;
  {
    qor::AsyncLog log = qor::AsyncLog::Create(path.c_str());
    Check(static_cast<bool>(log), "asynchronous log created");
    if (!log) return;
    log.Printf(5, 3, "DEMO", "level %d passes a threshold of %d\n", 5, 3);
    dropped = log.Printf(1, 3, "DEMO", "level %d is below the threshold\n", 1);
    // Write takes finished text, not a format, so the percent sign needs no doubling.
    log.Write(nullptr, "an untagged line, 100% literal\n");
  }
  const std::string content = ReadFile(path);
  printf("demo_cxx: async log: %s now reads (the level-1 line was dropped: %d):\n%s", path.c_str(), dropped,
         content.c_str());
  // The time differs on each run, so only the prefix before it is matched. The word "below" occurs
  // in the dropped message alone, and its absence shows that the line never reached the file.
  Check(dropped == 0 && content.find("[DEMO][time:") != std::string::npos &&
            content.find("below") == std::string::npos &&
            content.find("an untagged line, 100% literal\n") != std::string::npos,
        "asynchronous log lines");
}

// ---- listening server ------------------------------------------------------

void DemoServer() {
  // A default-constructed owner is empty and tests false, which lets the loop below run until a
  // create succeeds.
  qor::Server server;
  int port = 0;
  // Pick a free loopback port: a taken one makes the create fail.
  for (int tries = 0; tries < 50 && !server; tries++) {
    // Stays within 20000 to 49999, so it fits the 16-bit port field. Process 1234 tries 8639 +
    // 20000 = 28639 first, then 28770; the process id keeps parallel runs mostly apart.
    port = 20000 + static_cast<int>((getpid() * 7 + tries * 131 + 1) % 30000);
    server = qor::Server::Create("127.0.0.1", port, 4);
  }
  Check(static_cast<bool>(server), "server listening on 127.0.0.1");
  if (!server) return;
  printf("demo_cxx: server: listening on 127.0.0.1:%d; a client connects\n", port);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect can succeed as soon as the kernel has queued the connection, before the server accepts
  // it, so success here does not yet prove an accept; the pause and the recv below do that.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    Check(false, "loopback client connected");
    if (fd >= 0) close(fd);
    return;
  }
  std::this_thread::sleep_for(500ms);  // let the listener accept and make its client record
  server.reset();
  // The server's release closes the connections it accepted: the client
  // reads end of file.
  char byte;
  // Zero means an orderly close by the peer. A connection still waiting unaccepted when the
  // listener closes is reset instead, and recv returns -1.
  const ssize_t r = recv(fd, &byte, 1, 0);
  printf("demo_cxx: server: after reset the client reads %s\n",
         r == 0 ? "end of file: the server had accepted it" : "no end of file: it was never accepted");
  Check(r == 0, "server accepted the loopback client");
  close(fd);
}

// ---- configuration file ----------------------------------------------------

void DemoConfig() {
  const std::string path = InDir("demo.conf");
  {
    std::ofstream out(path, std::ios::binary);
    // One comment, one pair with blanks around the equals sign and one without, to show later that
    // untouched lines keep their exact form. The stream's scope ends before the open, so the text
    // is flushed by then.
    out << "# demo settings\nname = qor\nrate=10\n";
  }
  qor::Config cfg = qor::Config::Open(path.c_str());
  Check(static_cast<bool>(cfg), "configuration opened");
  if (!cfg) return;
  // Keys and values come without the blanks around them ("name = qor").
  const std::optional<qor::Text> rate = cfg.Get("rate");
  const std::optional<qor::Text> name = cfg.Get("name");
  printf("demo_cxx: config: rate is \"%s\"; setting it to 25 and adding mode=fast\n", rate ? rate->c_str() : "?");
  // An empty optional compares unequal to a string, so a missing key fails the check without being
  // dereferenced.
  Check(rate == "10" && name == "qor" && !cfg.Get("missing"), "configuration lookups");
  cfg.Set("rate", "25");
  cfg.Set("mode", "fast");
  int entries = 0;
  for (auto [key, value] : cfg) {
    // Printed by length, so neither view needs a terminating zero.
    printf("demo_cxx: config: entry \"%.*s\" = \"%.*s\"\n", static_cast<int>(key.size()), key.data(),
           static_cast<int>(value.size()), value.data());
    entries++;
  }
  Check(entries == 3, "three entries");
  // The changes reach the file through this call, so it has to come before the file is read again.
  Check(cfg.Close() == 0, "configuration written back");
  const std::string content = ReadFile(path);
  printf("demo_cxx: config: after close the file reads:\n%s", content.c_str());
  // The changed value stays on its own line and the new key goes to the end.
  Check(content == "# demo settings\nname = qor\nrate=25\nmode=fast\n", "configuration round trip");
}

// ---- hash map --------------------------------------------------------------

void DemoHashMap() {
  // Declared outside the map's scope because the lambda still increments it while the map is being
  // destroyed.
  int released = 0;
  {
    qor::HashMap<int> map = qor::HashMap<int>::Create([&released](int *value) {
      released++;
      delete value;
    });
    const char *const names[] = {"alpha", "beta", "gamma", "delta"};
    for (int i = 0; i < 4; i++) map.Put(names[i], new int(i + 1));
    int *extra = new int(99);
    // A refused put does not take ownership, so the caller still has to delete the value; the
    // stored 2 stays, as the sum of 10 confirms.
    Check(map.Put("beta", extra) == QOR_HASHMAP_EXISTS, "duplicate key refused");
    delete extra;
    int sum = 0;
    map.ForEach([&sum](int *v) { sum += *v; });
    // A borrowed pointer: the map still owns the value, so it must not be deleted here.
    int *gamma = map.Find("gamma");
    printf("demo_cxx: hash map: %d keys; gamma -> %d; values sum to %d; \"omega\" is %s\n", map.Size(),
           gamma != nullptr ? *gamma : -1, sum, map.Contains("omega") ? "found" : "missing");
    Check(map.Size() == 4 && gamma != nullptr && *gamma == 3 && sum == 10 && !map.Contains("omega"),
          "hash map contents");
    int *alpha = nullptr;
    map.Remove("alpha", &alpha);
    delete alpha;  // a removed value is the caller's again
    printf("demo_cxx: hash map: the owner's destroy prints one line per remaining entry and releases it:\n");
  }
  printf("demo_cxx: hash map: %d values released by the lambda\n", released);
  // Four stored less the removed "alpha" leaves three; the refused duplicate was never in the map.
  Check(released == 3, "values released through the callable");
}

// ---- sort, search and strings: plain C calls from C++ ----------------------

void DemoHelpers() {
  // 4000000000 exceeds the signed 32-bit maximum, so a signed comparison would put it first
  // instead of last; the repeated 7 covers duplicates.
  std::vector<uint32_t> words = {42, 7, 4000000000u, 19, 3, 7, 256, 0};
  QorQuickyUnsignalSort(static_cast<int32_t>(words.size()), words.data());
  printf("demo_cxx: sort:");
  for (uint32_t w : words) printf(" %lu", static_cast<unsigned long>(w));
  printf("\n");
  const bool found = QorUnsignalSearch(19, words.data(), static_cast<int32_t>(words.size())) == 1;
  Check(words.front() == 0 && words.back() == 4000000000u && found, "sorted and searched");
  // A writable array, not a pointer to a literal, because trimming may modify its argument. Only
  // the outer blanks go; the one between the words stays.
  char text[] = "   padded value \t\n";
  const std::string trimmed = strim(text);
  printf("demo_cxx: strings: trimmed to \"%s\"\n", trimmed.c_str());
  Check(trimmed == "padded value", "trim");
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines and the library's in order
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qor-demo-cxx-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) {
    printf("demo_cxx: cannot make a temporary directory: %s\n", strerror(errno));
    return EXIT_FAILURE;
  }
  gDir = dir.data();
  printf("demo_cxx: working in %s\n", gDir.c_str());
  std::array<std::atomic<long>, 8> bySeverity{};
  qor::LogHandler quiet([&bySeverity](const QorLogRecord &r) {
    bySeverity[static_cast<size_t>(r.severity & 7)]++;
    if (r.severity <= LOG_WARNING) fwrite(r.text, 1, r.length, stdout);
  });

  DemoOwnership();
  DemoClock();
  DemoThread();
  DemoQueue();
  DemoCacheBuffer();
  DemoAsyncFile();
  DemoAsyncLog();
  DemoServer();
  DemoConfig();
  DemoHashMap();
  DemoHelpers();

  for (const char *f : {"async.txt", "demo.log", "demo.conf"}) unlink(InDir(f).c_str());
  rmdir(gDir.c_str());
  quiet.reset();  // no call of the callable runs after this
  printf("demo_cxx: diagnostics: %ld failures, %ld refusals or warnings (shown above), %ld events, %ld chatter\n",
         bySeverity[LOG_ERR].load(), bySeverity[LOG_WARNING].load(),
         bySeverity[LOG_NOTICE].load() + bySeverity[LOG_INFO].load(), bySeverity[LOG_DEBUG].load());
  printf("demo_cxx: %s\n", gFailures == 0 ? "done, every family worked" : "done, with failures");
  return gFailures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
