// SPDX-License-Identifier: MIT
// Stale, foreign and arbitrary handles, through the public API.
//
// Every exported function that takes a handle is called with values that are
// not handles of its family: a handle of that family that was destroyed, a
// live handle of every other family (and other library pointers), and
// arbitrary values: null, small integers, an unmapped page, an inaccessible
// page, the top of the address space, a stack, a heap and a static address,
// an address inside a live record and a queue record that was allocated but
// never registered.  Each call must give the documented
// unknown-handle result and print only what is documented, and must not
// dereference the value: the inaccessible page makes any read fault.  At the
// end every live object must still work and be destroyed as usual, so no
// call took or dropped a reference on something that was not its own.
//
// Configuration documents and hash maps are plain pointers: only their
// documented null results are checked (anything else is the caller's fault
// by contract).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qor/qor.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/procstat.h"

using qortest::CaptureStdout;
using qortest::Count;
using qortest::Ptr;

namespace {

std::atomic<int> gReleases{0};
void CountRelease(void *) { gReleases++; }
int Idle(QorThread *, void *) { return 0; }
// Runs of the destroyed thread's initialisation: a call that took a
// destroyed thread for live would start it.
std::atomic<int> gStaleInits{0};
int StaleInit(QorThread *, void *) { return gStaleInits++, 0; }

std::string Gave(long r) { return "gave " + std::to_string(r); }
std::string Check(bool ok, long r) { return ok ? std::string() : Gave(r); }

// Data of the program itself (neither heap nor stack), big enough for any
// record's first fields.
alignas(16) char gStaticData[256];

// One live object of every family, and one destroyed one.
struct World {
  qortest::TempDir dir;
  std::string filePath, confPath;
  QorThread *thread = nullptr;
  QorMessageQueue *queue = nullptr;
  QorCacheBuffer *buffer = nullptr;
  QorAsyncFile *file = nullptr;
  QorNetServer *server = nullptr;
  QorNetServerClient *client = nullptr;
  QorObjectSet *set = nullptr;
  int registered = 0;  // registered in the default set
  qor_config *config = nullptr;
  hashmap_table *map = nullptr;

  QorThread *staleThread = nullptr;
  QorThread *selfReleasedThread = nullptr;
  QorMessageQueue *staleQueue = nullptr;
  QorCacheBuffer *staleBuffer = nullptr;
  QorAsyncFile *staleFile = nullptr;
  QorNetServer *staleServer = nullptr;
  QorNetServerClient *staleClient = nullptr;
  // Their destroys' results: 0, nothing else held the records.
  int staleServerDestroyed = -1, staleClientDestroyed = -1;
  QorObjectSet *staleSet = nullptr;
  int unregistered = 0;  // was registered in `set`, released
  // A queue record that was allocated but never registered: only
  // QorMessageQueueRelease applies to it.
  QorMessageQueue *allocatedQueue = nullptr;

  bool Make() {
    if (dir.path().empty()) return false;
    filePath = dir.File("file");
    confPath = dir.File("conf");
    qortest::WriteFile(confPath, "a=1\n");
    CaptureStdout([&] {
      thread = QorThreadCreate("live", 0, nullptr, nullptr, nullptr, nullptr, Idle, nullptr, nullptr);
      queue = QorMessageQueueCreate("live", 0);
      buffer = QorCacheBufferCreate(64, 0);
      file = QorAsyncFileCreate(filePath.c_str(), QOR_ASYNC_FILE_WRITE, 0644, 1024, nullptr, nullptr, nullptr);
      server = qortest::LoopbackServer(2);
      client = QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.1", "10.0.0.2", nullptr);
      set = QorObjectSetNew("stale.live");
      QorObjectNew(nullptr, &registered);
      config = qor_config_open(confPath.c_str(), 0);
      map = hashmap_create();
      hashmap_put(map, "k", &registered);

      staleThread = QorThreadCreate("stale", 0, nullptr, nullptr, nullptr, StaleInit, Idle, nullptr, nullptr);
      QorThreadDestroy(staleThread);
      selfReleasedThread =
          QorThreadCreate("self", QOR_THREAD_ONCE_SELF_RELEASE, nullptr, nullptr, nullptr, nullptr, Idle, nullptr, nullptr);
      QorThreadStart(selfReleasedThread);
      staleQueue = QorMessageQueueCreate("stale", 0);
      QorMessageQueueDestroy(staleQueue);
      staleBuffer = QorCacheBufferCreate(64, 0);
      QorCacheBufferDestroy(staleBuffer);
      staleFile = QorAsyncFileCreate(filePath.c_str(), QOR_ASYNC_FILE_WRITE | QOR_ASYNC_FILE_APPEND, 0644, 1024,
                                     nullptr, nullptr, nullptr);
      QorAsyncFileDestroy(staleFile);
      staleServer = qortest::LoopbackServer(2);
      staleServerDestroyed = QorNetServerDestroy(staleServer);
      staleClient = QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.3", "10.0.0.2", nullptr);
      staleClientDestroyed = QorNetServerClientDestroy(staleClient);
      staleSet = QorObjectSetNew("stale.gone");
      QorObjectSetPut(staleSet);
      QorObjectNew(set, &unregistered);
      QorObjectPut(set, &unregistered, nullptr);
      allocatedQueue = QorMessageQueueAllocAndInit("alloc", 7);
      // The self-releasing run has ended once its handle is unknown.
      qortest::WaitFor([&] { return QorThreadSetHighPriority(selfReleasedThread) == -22; }, 5000);
    });
    return thread && queue && buffer && file && server && client && set && config && map && staleThread &&
           selfReleasedThread && staleQueue && staleBuffer && staleFile && staleServer && staleClient && staleSet &&
           allocatedQueue;
  }
};

struct Handle {
  std::string label;
  void *value;
  const char *family;  // "" for values of no family
};

// The values every row is called with, except the live handle of its own
// family.
std::vector<Handle> Values(World &w, void *noAccess, void *heap, void *stack) {
  return {
      {"null", nullptr, ""},
      {"(void *)1", reinterpret_cast<void *>(1), ""},
      {"0x1000", reinterpret_cast<void *>(0x1000), ""},
      {"all ones", reinterpret_cast<void *>(~static_cast<uintptr_t>(0)), ""},
      {"inaccessible page", noAccess, ""},
      {"heap block", heap, ""},
      {"stack", stack, ""},
      {"static data", gStaticData, ""},
      {"inside a live queue", reinterpret_cast<char *>(w.queue) + 8, ""},
      {"live thread", w.thread, "thread"},
      {"live queue", w.queue, "queue"},
      {"live cache buffer", w.buffer, "buffer"},
      {"live asynchronous file", w.file, "file"},
      {"live server", w.server, "server"},
      {"live server client", w.client, "client"},
      {"object set", w.set, "set"},
      {"value registered in the default set", &w.registered, "registry"},
      {"configuration document", w.config, "config"},
      {"hash map", w.map, "map"},
      {"destroyed thread", w.staleThread, ""},
      {"self-released thread", w.selfReleasedThread, ""},
      {"destroyed queue", w.staleQueue, ""},
      {"destroyed cache buffer", w.staleBuffer, ""},
      {"destroyed asynchronous file", w.staleFile, ""},
      {"destroyed server", w.staleServer, ""},
      {"destroyed server client", w.staleClient, ""},
      {"freed object set", w.staleSet, ""},
      {"released registration", &w.unregistered, ""},
      {"allocated, unregistered queue", w.allocatedQueue, ""},
  };
}

struct Row {
  const char *family;  // its own live handle is not an unknown handle
  const char *name;
  std::function<std::string(void *)> call;  // "" when the result is the documented one
  int lines;                                 // ERROR lines the call prints
  const char *text;                          // each one's message, its newline left out
  bool skipNull;                             // null is not an unknown handle here
};

QorThread *T(void *h) { return static_cast<QorThread *>(h); }
QorMessageQueue *Q(void *h) { return static_cast<QorMessageQueue *>(h); }
QorCacheBuffer *B(void *h) { return static_cast<QorCacheBuffer *>(h); }
QorAsyncFile *F(void *h) { return static_cast<QorAsyncFile *>(h); }
QorObjectSet *S(void *h) { return static_cast<QorObjectSet *>(h); }

std::vector<Row> Rows(World &w) {
  static int probe;
  return {
      // Registry: an unknown set or handle gives null and calls no release.
      {"set", "QorObjectSetGet", [](void *h) { void *r = QorObjectSetGet(S(h)); return Check(r == nullptr, 1); }, 0, "", false},
      {"set", "QorObjectSetPut", [](void *h) { void *r = QorObjectSetPut(S(h)); return Check(r == nullptr, 1); }, 0, "", false},
      {"set", "QorObjectNew (as set)",
       [](void *h) {
         if (h == nullptr) return std::string();  // null is the default set
         void *r = QorObjectNew(S(h), &probe);
         return Check(r == nullptr, 1);
       },
       0, "", true},
      {"set", "QorObjectGet (as set)",
       [&w](void *h) { void *r = QorObjectGet(S(h), &w.registered); return Check(r == nullptr, 1); }, 0, "", true},
      {"registry", "QorObjectGet", [&w](void *h) { void *r = QorObjectGet(w.set, h); return Check(r == nullptr, 1); }, 0, "", false},
      {"registry", "QorObjectGet (default set)",
       [](void *h) { void *r = QorObjectGet(nullptr, h); return Check(r == nullptr, 1); }, 0, "", false},
      {"registry", "QorObjectPut",
       [&w](void *h) {
         void *r = QorObjectPut(w.set, h, CountRelease);
         return Check(r == nullptr && gReleases == 0, 1);
       },
       0, "", false},
      {"registry", "QorObjectPut (default set)",
       [](void *h) {
         void *r = QorObjectPut(nullptr, h, CountRelease);
         return Check(r == nullptr && gReleases == 0, 1);
       },
       0, "", false},

      // Managed threads.
      {"thread", "QorThreadStart", [](void *h) { int r = QorThreadStart(T(h)); return Check(r == -22, r); }, 1,
       "Start Error!", false},
      {"thread", "QorThreadStop", [](void *h) { int r = QorThreadStop(T(h)); return Check(r == -22, r); }, 0, "", false},
      {"thread", "QorThreadWaitEnd", [](void *h) { int r = QorThreadWaitEnd(T(h)); return Check(r == -22, r); }, 0, "", false},
      {"thread", "QorThreadSetStop", [](void *h) { int r = QorThreadSetStop(T(h)); return Check(r == 0, r); }, 0, "", false},
      {"thread", "QorThreadIsRunning", [](void *h) { int r = QorThreadIsRunning(T(h)); return Check(r == 0, r); }, 0, "", false},
      {"thread", "QorThreadIsStop", [](void *h) { int r = QorThreadIsStop(T(h)); return Check(r == 1, r); }, 0, "", false},
      {"thread", "QorThreadGetName",
       [](void *h) {
         char buf[8];
         memset(buf, 'Z', sizeof(buf));
         int r = QorThreadGetName(T(h), buf, sizeof(buf));
         bool untouched = true;
         for (char c : buf) untouched = untouched && c == 'Z';
         return r != 0 ? Gave(r) : untouched ? std::string() : std::string("wrote the buffer");
       },
       0, "", false},
      {"thread", "QorThreadSetContext",
       [](void *h) {
         int r = QorThreadSetContext(T(h), &probe, nullptr, CountRelease);
         return Check(r == -22 && gReleases == 0, r);
       },
       0, "", false},
      {"thread", "QorThreadSetContext (no release)",
       [](void *h) { int r = QorThreadSetContext(T(h), &probe, nullptr, nullptr); return Check(r == -22, r); }, 0, "",
       false},
      {"thread", "QorThreadDestroy", [](void *h) { int r = QorThreadDestroy(T(h)); return Check(r == -22, r); }, 0, "", false},
      {"thread", "QorThreadSetHighPriority",
       [](void *h) { int r = QorThreadSetHighPriority(T(h)); return Check(r == -22, r); }, 0, "", false},

      // Message queues.  A receive that would wait for ever must refuse an
      // unknown handle at once.
      {"queue", "QorMessageQueueDestroy", [](void *h) { int r = QorMessageQueueDestroy(Q(h)); return Check(r == 0, r); }, 0, "", false},
      {"queue", "QorMessageQueueSendMsg", [](void *h) { int r = QorMessageQueueSendMsg(Q(h), 5); return Check(r == -22, r); }, 0, "", false},
      {"queue", "QorMessageQueueReceiveMsg",
       [](void *h) {
         uintptr_t m = 77;
         int r = QorMessageQueueReceiveMsg(Q(h), &m, QOR_MESSAGE_QUEUE_WAIT_FOREVER);
         // Null is a bad argument (-22); any other unknown value is -11.
         return Check(r == (h == nullptr ? -22 : -11) && m == 77, r);
       },
       0, "", false},
      {"queue", "QorMessageQueueReceiveMsg (no wait)",
       [](void *h) {
         uintptr_t m = 77;
         int r = QorMessageQueueReceiveMsg(Q(h), &m, 0);
         return Check(r == (h == nullptr ? -22 : -11) && m == 77, r);
       },
       0, "", false},
      {"queue", "QorMessageQueueReceiveMsg (100 ms)",
       [](void *h) {
         uintptr_t m = 77;
         int r = QorMessageQueueReceiveMsg(Q(h), &m, 100);
         return Check(r == (h == nullptr ? -22 : -11) && m == 77, r);
       },
       0, "", false},

      // Cache buffers.
      {"buffer", "QorCacheBufferDestroy", [](void *h) { int r = QorCacheBufferDestroy(B(h)); return Check(r == 0, r); }, 0, "", false},
      {"buffer", "QorCacheBufferPutData", [](void *h) { int r = QorCacheBufferPutData(B(h), "abc", 3); return Check(r == 0, r); }, 0, "", false},
      {"buffer", "QorCacheBufferGetData",
       [](void *h) {
         char dst[4] = {'Z', 'Z', 'Z', 'Z'};
         int r = QorCacheBufferGetData(B(h), dst, sizeof(dst));
         return r != 0 ? Gave(r) : memcmp(dst, "ZZZZ", 4) == 0 ? std::string() : std::string("wrote the buffer");
       },
       0, "", false},
      {"buffer", "QorCacheBufferSetThresholdSize",
       [](void *h) { int r = QorCacheBufferSetThresholdSize(B(h), 4); return Check(r == -22, r); }, 0, "", false},
      {"buffer", "QorCacheBufferFlush", [](void *h) { int r = QorCacheBufferFlush(B(h)); return Check(r == 0, r); }, 0, "", false},
      {"buffer", "QorCacheBufferGetLen", [](void *h) { int r = QorCacheBufferGetLen(B(h)); return Check(r == 0, r); }, 0, "", false},
      {"buffer", "QorCacheBufferGetSize", [](void *h) { int r = QorCacheBufferGetSize(B(h)); return Check(r == 0, r); }, 0, "", false},

      // Asynchronous files and logs (a log handle is a file handle; a null
      // log is the default log, so null is left out there).
      {"file", "QorAsyncFileWrite", [](void *h) { int r = QorAsyncFileWrite(F(h), "x", 1); return Check(r == -22, r); }, 0, "", false},
      {"file", "QorAsyncFileWriteLoop", [](void *h) { int r = QorAsyncFileWriteLoop(F(h), "x", 1); return Check(r == -22, r); }, 0, "", false},
      {"file", "QorAsyncFileRead",
       [](void *h) {
         char dst[4] = {'Z', 'Z', 'Z', 'Z'};
         int r = QorAsyncFileRead(F(h), dst, sizeof(dst));
         return r != -22 ? Gave(r) : memcmp(dst, "ZZZZ", 4) == 0 ? std::string() : std::string("wrote the buffer");
       },
       0, "", false},
      {"file", "QorAsyncFileDestroy", [](void *h) { int r = QorAsyncFileDestroy(F(h)); return Check(r == -22, r); }, 0, "", false},
      {"file", "QorAsyncLogDestroy", [](void *h) { int r = QorAsyncLogDestroy(F(h)); return Check(r == -22, r); }, 0, "", true},
      {"file", "QorAsyncLog", [](void *h) { int r = QorAsyncLog(F(h), 1, 0, "T", "x"); return Check(r == -22, r); }, 1,
       "ret -22", true},

      // Servers and their client records.
      {"server", "QorNetServerDestroy",
       [](void *h) { int r = QorNetServerDestroy(static_cast<QorNetServer *>(h)); return Check(r == 0, r); }, 0, "", false},
      {"client", "QorNetServerClientDestroy",
       [](void *h) { int r = QorNetServerClientDestroy(static_cast<QorNetServerClient *>(h)); return Check(r == 0, r); },
       0, "", false},
  };
}

}  // namespace

TEST(StaleHandles, EveryHandleFunctionRefusesWhatIsNotItsHandle) {
  World w;
  ASSERT_TRUE(w.Make());
  const long page = sysconf(_SC_PAGESIZE);
  void *noAccess = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(noAccess, MAP_FAILED);
  void *heap = malloc(256);
  memset(heap, 0xA5, 256);
  char stack[256];
  memset(stack, 0x5A, sizeof(stack));

  EXPECT_EQ(w.staleServerDestroyed, 0);
  EXPECT_EQ(w.staleClientDestroyed, 0);

  const std::vector<Handle> values = Values(w, noAccess, heap, stack);
  for (const Row &row : Rows(w)) {
    for (const Handle &v : values) {
      if (strcmp(v.family, row.family) == 0) continue;
      if (row.skipNull && v.value == nullptr) continue;
      gReleases = 0;
      std::string problem;
      std::string out = CaptureStdout([&] { problem = row.call(v.value); });
      EXPECT_EQ(problem, "") << row.name << "(" << v.label << ")";
      EXPECT_EQ(Count(out, "\n"), row.lines) << row.name << "(" << v.label << ")\n" << out;
      std::string want;
      for (int i = 0; i < row.lines; i++) want += qortest::PrintedError(row.name, row.text);
      EXPECT_EQ(qortest::MaskSourceLines(out), want) << row.name << "(" << v.label << ")";
    }
  }

  // Nothing was touched: every live object works and goes as usual.
  EXPECT_EQ(memcmp(stack, std::string(sizeof(stack), '\x5A').data(), sizeof(stack)), 0);
  EXPECT_EQ(gStaleInits.load(), 0) << "the destroyed thread never ran";
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(QorThreadIsStop(w.thread), 1);
    EXPECT_EQ(QorThreadStart(w.thread), 0);
    EXPECT_EQ(QorThreadIsRunning(w.thread), 1);
    EXPECT_EQ(QorThreadStop(w.thread), 0);
    EXPECT_EQ(QorThreadDestroy(w.thread), 1);
    uintptr_t m = 0;
    EXPECT_EQ(QorMessageQueueSendMsg(w.queue, 9), 0);
    EXPECT_EQ(QorMessageQueueReceiveMsg(w.queue, &m, 0), 0);
    EXPECT_EQ(m, 9u);
    EXPECT_EQ(QorMessageQueueDestroy(w.queue), 0);
    char b[3] = {};
    EXPECT_EQ(QorCacheBufferPutData(w.buffer, "abc", 3), 3);
    EXPECT_EQ(QorCacheBufferGetData(w.buffer, b, 3), 3);
    EXPECT_EQ(memcmp(b, "abc", 3), 0);
    EXPECT_EQ(QorCacheBufferDestroy(w.buffer), 0);
    EXPECT_EQ(QorAsyncFileWriteLoop(w.file, "kept\n", 5), 5);
    EXPECT_EQ(QorAsyncFileDestroy(w.file), 0);
    EXPECT_EQ(QorNetServerDestroy(w.server), 0);
    EXPECT_EQ(QorNetServerClientDestroy(w.client), 0);
    gReleases = 0;
    EXPECT_EQ(QorObjectPut(nullptr, &w.registered, CountRelease), nullptr);
    EXPECT_EQ(gReleases.load(), 1);
    EXPECT_EQ(QorObjectSetPut(w.set), nullptr);  // its only reference: freed
    EXPECT_EQ(qor_config_close(&w.config), 0);
    void *v = nullptr;
    EXPECT_EQ(hashmap_get(w.map, "k", &v), 0);
    EXPECT_EQ(v, &w.registered);
    hashmap_remove_all(w.map);
    hashmap_destroy(w.map, nullptr, nullptr);
  });
  // The allocated queue was left alone too: its release frees it, once.
  EXPECT_EQ(qortest::MaskSourceLines(CaptureStdout([&] { QorMessageQueueRelease(w.allocatedQueue); })),
            qortest::PrintedError("QorMessageQueueRelease", "release " + Ptr(w.allocatedQueue) + " name (alloc)"));
  EXPECT_EQ(CaptureStdout([] { QorMessageQueueRelease(nullptr); }), "");
  char buf[16] = {};
  int fd = open(w.filePath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, buf, sizeof(buf) - 1), 5);
  close(fd);
  EXPECT_STREQ(buf, "kept\n");
  munmap(noAccess, static_cast<size_t>(page));
  free(heap);
}

// The queue exercise's two routines take a queue handle too; each runs 32
// sends or 33 receives (with 100 ms pauses), so all values run at once.
// Every call is refused with the queue's unknown-handle results and printed
// as such; a null queue is skipped without a line.
TEST(StaleHandles, QueueExerciseRoutinesRefuseUnknownQueues) {
  World w;
  ASSERT_TRUE(w.Make());
  const long page = sysconf(_SC_PAGESIZE);
  void *noAccess = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(noAccess, MAP_FAILED);
  void *heap = malloc(256);
  char stack[256];
  std::vector<Handle> values = Values(w, noAccess, heap, stack);
  qortest::StdoutCapture cap;
  std::vector<std::thread> threads;
  for (const Handle &v : values) {
    if (strcmp(v.family, "queue") == 0) continue;
    threads.emplace_back([p = v.value] { EXPECT_EQ(QorMessageQueueTestSender(p), nullptr); });
    threads.emplace_back([p = v.value] { EXPECT_EQ(recivemsg(p), nullptr); });
  }
  for (std::thread &t : threads) t.join();
  const std::string out = cap.Stop();
  const std::string masked = qortest::MaskSourceLines(out);
  // Destroyed records of different families may have shared an address.
  std::map<void *, int> uses;
  int lines = 0;
  for (const Handle &v : values) {
    if (strcmp(v.family, "queue") != 0) uses[v.value]++;
  }
  for (const Handle &v : values) {
    if (strcmp(v.family, "queue") == 0) continue;
    const std::string q = "q " + Ptr(v.value) + " ret ";
    const int sends = v.value == nullptr ? 0 : 32 * uses[v.value];
    const int receives = v.value == nullptr ? 0 : 33 * uses[v.value];
    EXPECT_EQ(Count(out, "]sned " + q + "-22 msg "), sends) << v.label;
    EXPECT_EQ(Count(masked, qortest::PrintedError("recivemsg", "receive " + q + "-11 msg " + Ptr(nullptr))), receives)
        << v.label;
    lines += v.value == nullptr ? 0 : 32 + 33;
  }
  // Nothing else was printed (a null queue prints nothing at all).
  EXPECT_EQ(Count(out, "[QOR]"), lines);
  EXPECT_EQ(Count(out, "\n"), lines);
  munmap(noAccess, static_cast<size_t>(page));
  free(heap);
  CaptureStdout([&] {
    QorThreadDestroy(w.thread);
    QorMessageQueueDestroy(w.queue);
    QorCacheBufferDestroy(w.buffer);
    QorAsyncFileDestroy(w.file);
    QorNetServerDestroy(w.server);
    QorNetServerClientDestroy(w.client);
    QorObjectPut(nullptr, &w.registered, nullptr);
    QorObjectSetPut(w.set);
    qor_config_close(&w.config);
    hashmap_remove_all(w.map);
    hashmap_destroy(w.map, nullptr, nullptr);
    QorMessageQueueRelease(w.allocatedQueue);
  });
}

// The families whose objects are plain pointers: their documented results
// for a null document or map.
TEST(StaleHandles, PlainPointerFamiliesRefuseNull) {
  char key[8] = "a", value[8] = {};
  struct {
    const char *name;
    std::function<long()> call;
    long want;
    int lines;  // ERROR lines printed
  } rows[] = {
      {"qor_config_close(NULL)", [] { return qor_config_close(nullptr); }, -22, 1},
      {"qor_config_close(&NULL)",
       [] {
         qor_config *none = nullptr;
         return qor_config_close(&none);
       },
       -22, 1},
      {"qor_config_search_str", [&] { return qor_config_search_str(nullptr, key, 1, value, sizeof(value)); }, -22, 1},
      {"qor_config_update_str", [&] { return qor_config_update_str(nullptr, key, sizeof(key), "1", 2); }, -22, 1},
      {"qor_config_add_str", [&] { return qor_config_add_str(nullptr, key, sizeof(key), "1", 2); }, -22, 1},
      {"qor_config_del_str", [&] { return qor_config_del_str(nullptr, key, sizeof(key)); }, -22, 1},
      {"qor_config_iterator_str",
       [&] { return qor_config_iterator_str(nullptr, key, sizeof(key), value, sizeof(value)); }, 0, 1},
      {"hashmap_put", [] { return hashmap_put(nullptr, "k", nullptr); }, QOR_HASHMAP_INVALID, 0},
      {"hashmap_get",
       [] {
         void *out = &out;
         long r = hashmap_get(nullptr, "k", &out);
         return out == nullptr ? r : 1L;
       },
       QOR_HASHMAP_INVALID, 0},
      {"hashmap_iterate", [] { return hashmap_iterate(nullptr, [](void *, void *) { return 0; }, nullptr); },
       QOR_HASHMAP_NOT_FOUND, 0},
      {"hashmap_remove", [] { return hashmap_remove(nullptr, "k", nullptr); }, QOR_HASHMAP_INVALID, 0},
      {"hashmap_remove_all", [] { return hashmap_remove_all(nullptr); }, QOR_HASHMAP_INVALID, 0},
      {"hashmap_destroy",
       [] {
         hashmap_destroy(nullptr, nullptr, nullptr);
         return 0L;
       },
       0, 0},
      {"hashmap_size", [] { return static_cast<long>(hashmap_size(nullptr)); }, 0, 0},
  };
  for (auto &row : rows) {
    long r = 1;
    std::string out = CaptureStdout([&] { r = row.call(); });
    EXPECT_EQ(r, row.want) << row.name;
    EXPECT_EQ(Count(out, "\n"), row.lines) << row.name << "\n" << out;
  }
}

namespace {

// A page whose first write holds the writing thread inside a SIGSEGV
// handler until Resume(), then lets the write go on: a call that writes
// into the caller's memory is thereby held inside the call, its reference
// taken, at a point of the test's choosing.
class PausingPage {
 public:
  PausingPage() {
    size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    page_ = static_cast<char *>(mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    paused_ = false;
    resume_ = false;
    struct sigaction sa = {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_);
  }
  ~PausingPage() {
    sigaction(SIGSEGV, &old_, nullptr);
    munmap(page_, size_);
  }
  void *get() const { return page_; }
  bool WaitPaused() const {
    return qortest::WaitFor([] { return paused_.load(); }, 10000);
  }
  void Resume() { resume_ = true; }

 private:
  static void Handler(int, siginfo_t *si, void *) {
    char *a = static_cast<char *>(si->si_addr);
    if (a < page_ || a >= page_ + size_) {
      signal(SIGSEGV, SIG_DFL);  // not ours: fault again, and die of it
      return;
    }
    paused_ = true;
    while (!resume_) {
      timespec ts = {0, 1000000};
      nanosleep(&ts, nullptr);
    }
    mprotect(page_, size_, PROT_READ | PROT_WRITE);
  }
  static char *page_;
  static size_t size_;
  static std::atomic<bool> paused_, resume_;
  struct sigaction old_;
};
char *PausingPage::page_ = nullptr;
size_t PausingPage::size_ = 0;
std::atomic<bool> PausingPage::paused_{false};
std::atomic<bool> PausingPage::resume_{false};

// A FIFO whose pipe is full and whose reader does not read: a file written
// through it keeps its worker blocked in write(), so a destroy of that file
// stays inside its call until Drain().
struct StuckFifo {
  qortest::TempDir dir;
  std::string path = dir.File("fifo");
  int rfd = -1, wfd = -1;
  bool Make() {
    if (mkfifo(path.c_str(), 0600) != 0) return false;
    rfd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    wfd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0 || wfd < 0) return false;
    char block[4096];
    memset(block, 'f', sizeof(block));
    while (write(wfd, block, sizeof(block)) > 0) {
    }
    while (write(wfd, block, 1) > 0) {  // the last bytes of room
    }
    return errno == EAGAIN;
  }
  // Reads until `done` holds and nothing more is there.
  void DrainUntil(const std::atomic<bool> &done) {
    char block[4096];
    for (;;) {
      if (read(rfd, block, sizeof(block)) > 0) continue;
      if (done) return;
      usleep(1000);
    }
  }
  ~StuckFifo() {
    if (rfd >= 0) close(rfd);
    if (wfd >= 0) close(wfd);
  }
};

// One family's "destroy twice while another thread is inside a call": `enter`
// runs on its own thread and stays inside a call on the record (for the
// files that call is the first destroy itself) until `leave`; `inside` says
// when it is there.  `first` is the first destroy's result when the main
// thread makes it (kNone: the inside call is that destroy, `insideResult`
// its result); the second destroy must answer -EINVAL and leave the record
// alone: `alive` still sees it, until the inside call returns and releases it.
constexpr int kNone = 1000;
struct Twice {
  const char *family;
  std::function<void *()> make;
  std::function<int(void *)> enter;
  std::function<bool(void *)> inside;
  std::function<void(void *)> leave;
  std::function<int(void *)> destroy;
  std::function<bool(void *)> alive;
  int first;
  int insideResult;
};

}  // namespace

TEST(StaleHandles, DestroyTwiceWhileAnotherThreadIsInsideACall) {
  std::atomic<int> insideTid{0};
  std::atomic<bool> insideDone{false};
  struct Gate {
    std::atomic<bool> entered{false}, leave{false};
  } gate;
  PausingPage page;
  StuckFifo fileFifo, logFifo;
  ASSERT_TRUE(fileFifo.Make());
  ASSERT_TRUE(logFifo.Make());
  auto receiverAsleep = [&](void *) {
    return qortest::WaitFor([&] { return insideTid != 0; }, 10000) && qortest::SleepsSteadily(insideTid, 50, 10000);
  };
  // A file whose destroy has begun reads 0 (closing); an unknown handle -EINVAL.
  auto closing = [](void *h) {
    char c;
    return QorAsyncFileRead(F(h), &c, 1) == 0;
  };
  // ... and the destroy that set it stays inside while the worker is stuck.
  auto destroyInside = [&](void *h) {
    return qortest::WaitFor([&] { return closing(h); }, 10000) && !qortest::WaitFor([&] { return insideDone.load(); }, 100);
  };

  const Twice rows[] = {
      {"queue", [] { return static_cast<void *>(QorMessageQueueCreate("twice", 0)); },
       [&](void *h) {
         insideTid = qortest::CurrentTid();
         uintptr_t m = 0;
         int r = QorMessageQueueReceiveMsg(Q(h), &m, QOR_MESSAGE_QUEUE_WAIT_FOREVER);
         return r == 0 && m == 0x7A ? 0 : -1000 + r;
       },
       receiverAsleep, [](void *) {},  // alive's send is the message it waits for
       [](void *h) { return QorMessageQueueDestroy(Q(h)); },
       [](void *h) { return QorMessageQueueSendMsg(Q(h), 0x7A) == 0; },
       1, 0},
      {"cache buffer", [] { return static_cast<void *>(QorCacheBufferCreate(64, 0)); },
       [&](void *h) { return QorCacheBufferGetData(B(h), page.get(), 16); },  // held in its zero fill
       [&](void *) { return page.WaitPaused(); }, [&](void *) { page.Resume(); },
       [](void *h) { return QorCacheBufferDestroy(B(h)); },
       [](void *h) { return QorCacheBufferGetSize(B(h)) == 64; }, 1, 0},
      {"thread",
       [&] {
         return static_cast<void *>(QorThreadCreate(
             "twice", 0, &gate, nullptr, nullptr, nullptr,
             [](QorThread *, void *ctx) {
               Gate *g = static_cast<Gate *>(ctx);
               g->entered = true;
               while (!g->leave) usleep(1000);
               return 0;
             },
             nullptr, nullptr));
       },
       [](void *h) { return QorThreadStart(T(h)); },  // the run holds the record
       [&](void *) { return qortest::WaitFor([&] { return gate.entered.load(); }, 10000); },
       [&](void *h) {
         gate.leave = true;
         EXPECT_EQ(QorThreadStop(T(h)), 0);
       },
       [](void *h) { return QorThreadDestroy(T(h)); },
       [](void *h) { return QorThreadSetHighPriority(T(h)) != -EINVAL; }, 0, 0},
      {"asynchronous file",
       [&] {
         void *f = QorAsyncFileCreate(fileFifo.path.c_str(), QOR_ASYNC_FILE_WRITE, 0600, 1024, nullptr, nullptr,
                                      nullptr);
         if (f != nullptr) QorAsyncFileWrite(F(f), "stuck", 5);
         return f;
       },
       [](void *h) { return QorAsyncFileDestroy(F(h)); },
       destroyInside, [&](void *) { fileFifo.DrainUntil(insideDone); }, [](void *h) { return QorAsyncFileDestroy(F(h)); }, closing,
       kNone, 0},
      {"asynchronous log",
       [&] {
         QorAsyncFile *log = QorAsyncLogCreate(logFifo.path.c_str());
         if (log != nullptr) QorAsyncLog(log, 1, 0, "T", "stuck");
         return static_cast<void *>(log);
       },
       [](void *h) { return QorAsyncLogDestroy(F(h)); },
       destroyInside, [&](void *) { logFifo.DrainUntil(insideDone); }, [](void *h) { return QorAsyncLogDestroy(F(h)); }, closing, kNone,
       0},
  };
  for (const Twice &row : rows) {
    SCOPED_TRACE(row.family);
    insideTid = 0;
    insideDone = false;
    void *h = row.make();
    ASSERT_NE(h, nullptr);
    int insideRc = -12345;
    std::thread in([&] {
      insideRc = row.enter(h);
      insideDone = true;
    });
    if (!row.inside(h)) {
      ADD_FAILURE() << "the call did not get inside";
      row.leave(h);
      in.join();
      continue;
    }
    if (row.first != kNone) {
      EXPECT_EQ(row.destroy(h), row.first) << "first destroy";
    }
    EXPECT_EQ(row.destroy(h), -EINVAL) << "a second destroy of a live record";
    EXPECT_TRUE(row.alive(h)) << "the second destroy released the record under the call inside";
    row.leave(h);
    in.join();
    EXPECT_EQ(insideRc, row.insideResult);
    EXPECT_TRUE(qortest::WaitFor([&] { return !row.alive(h); }, 5000)) << "released once the call inside returned";
  }
}

// Servers and server clients have no call to stay inside but destroy, which
// stops their thread: two destroys started together.  Whichever takes the creation reference answers 0 or 1; the
// other, having found the record still alive, -EINVAL, or 0 when it came
// after the release.  Never do both take it.
TEST(StaleHandles, TwoDestroysAtOnceOfAServerOrClient) {
  struct Family {
    const char *name;
    std::function<void *()> make;
    std::function<int(void *)> destroy;
  };
  const Family families[] = {
      {"server",
       [] {
         return static_cast<void *>(qortest::LoopbackServer(2));
       },
       [](void *h) { return QorNetServerDestroy(static_cast<QorNetServer *>(h)); }},
      {"server client",
       [] {
         return static_cast<void *>(QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.1", "10.0.0.2", nullptr));
       },
       [](void *h) { return QorNetServerClientDestroy(static_cast<QorNetServerClient *>(h)); }},
  };
  for (const Family &fam : families) {
    SCOPED_TRACE(fam.name);
    int overlapped = 0;
    for (int round = 0; round < 10; round++) {
      void *h = nullptr;
      CaptureStdout([&] { h = fam.make(); });
      ASSERT_NE(h, nullptr);
      std::atomic<int> ready{0};
      int rc[2] = {-100, -100};
      qortest::StdoutCapture cap;
      auto run = [&](int i) {
        ready++;
        while (ready < 2) {
        }
        rc[i] = fam.destroy(h);
      };
      std::thread a(run, 0), b(run, 1);
      a.join();
      b.join();
      cap.Stop();
      const int claims = (rc[0] == 0 || rc[0] == 1) + (rc[1] == 0 || rc[1] == 1);
      const bool oneRefused = rc[0] == -EINVAL || rc[1] == -EINVAL;
      EXPECT_TRUE((claims == 1 && oneRefused) || (rc[0] == 0 && rc[1] == 0))
          << "results " << rc[0] << ", " << rc[1];
      if (oneRefused) overlapped++;
    }
    EXPECT_GT(overlapped, 0) << "no round had the second destroy inside the first";
  }
}
