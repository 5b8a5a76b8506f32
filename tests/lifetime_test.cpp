// SPDX-License-Identifier: MIT
// Lifetime: a device process creates, uses and destroys handles of every
// family for years without a restart.  Each test here runs one kind of
// cycle (from several threads where that is how the handle is used), first
// long enough to reach the high-water marks that are kept by design
// (registry tables and slabs, pin records, the C library's arenas and
// thread-stack cache), then many times more, and expects what the process
// holds - heap in use, descriptors, threads, mappings - to stay where it
// was.  Anything left behind per cycle adds up over the second run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qor/qor.h"
#include "support/procstat.h"

using qortest::HeapInUse;
using qortest::MapCount;

namespace {

// ThreadSanitizer's allocator maps regions of its own as new threads come
// and go, however steady the library is; leaked threads and stacks show in
// the thread count.
#if defined(__SANITIZE_THREAD__)
constexpr long kMapSlack = 64;
#else
constexpr long kMapSlack = 16;
#endif

struct Footprint {
  long heap;
  int fds;
  int threads;
  int maps;
};

// Once the threads of the cycles have left (joined or detached threads
// linger in /proc for a moment), what the process holds.
Footprint Measure(int threads) {
  qortest::ThreadsBecome(threads);
  return {HeapInUse(), qortest::OpenFdCount(), qortest::ThreadCount(), MapCount()};
}

// Lines of the library go nowhere: a capture would itself grow the heap.
void Discard(const QorLogRecord *, void *) {}

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    QorLogSetHandler(Discard, nullptr);
    char tmpl[] = "/tmp/qor_lifetime_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    baseThreads_ = qortest::BaseThreadCount();
  }
  void TearDown() override {
    QorLogSetHandler(nullptr, nullptr);
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') unlink((dir_ + "/" + e->d_name).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }

  // Runs `cycle(worker, i)` on `workers` threads at once, `rounds` times
  // each.
  static void RunOn(int workers, int rounds, const std::function<void(int, int)> &cycle) {
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; w++) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < rounds; i++) cycle(w, i);
      });
    }
    for (std::thread &t : ts) t.join();
  }

  // Warms up with `warm` rounds per worker, then runs `rounds` more and
  // expects the footprint back where the warm-up left it: the heap within
  // `heapSlack` bytes (far below what one leaked byte per cycle would add
  // up to over the run), descriptors and threads exactly, mappings within a
  // few (the thread-stack cache may settle on other stacks, and the
  // sanitizers' allocators map their regions as they go).
  // `extraThreads`: threads of long-lived handles that stay meanwhile.
  void ExpectSteady(int workers, int warm, int rounds, long heapSlack, const std::function<void(int, int)> &cycle,
                    int extraThreads = 0) {
    RunOn(workers, warm, cycle);
    const Footprint before = Measure(baseThreads_ + extraThreads);
    RunOn(workers, rounds, cycle);
    // A departed peer's record closes its connection just after its thread
    // has gone: descriptors settle a moment after the threads.  A leaked one
    // never does.
    qortest::WaitFor([&] { return qortest::OpenFdCount() <= before.fds; }, 10000);
    const Footprint after = Measure(baseThreads_ + extraThreads);
    EXPECT_LE(after.heap - before.heap, heapSlack) << "heap grew over " << workers * rounds << " cycles";
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.maps - before.maps, kMapSlack) << before.maps << " -> " << after.maps;
  }

  std::string Path(const std::string &leaf) const { return dir_ + "/" + leaf; }

  std::string dir_;
  int baseThreads_ = 0;
};

int CountLoop(QorThread *, void *context) {
  static_cast<std::atomic<int> *>(context)->fetch_add(1);
  return 0;
}

TEST_F(Lifetime, ThreadsStartedStoppedAndDestroyed) {
  std::atomic<int> calls{0};
  ExpectSteady(4, 40, 120, 16 * 1024, [&](int w, int i) {
    switch (i % 3) {
      case 0: {  // plain and periodic records, started twice each
        QorThread *t = QorThreadCreate("lt", (i % 2) != 0 ? QOR_THREAD_PERIODIC | 2u : 0u, &calls, nullptr, nullptr,
                                       nullptr, CountLoop, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        for (int k = 0; k < 2; k++) {
          ASSERT_EQ(QorThreadStart(t), 0);
          QorThreadStop(t);
        }
        EXPECT_EQ(QorThreadDestroy(t), 1);  // released by the destroy: no run holds it
        break;
      }
      case 1:
        EXPECT_EQ(QorThreadSimpleRunning("lt1", &calls, nullptr, nullptr, CountLoop), -EINVAL);  // ran, record gone
        break;
      default:
        EXPECT_NE(QorThreadSimpleRunningDetach("lt2", &calls, nullptr, nullptr, CountLoop), nullptr) << w;
        break;
    }
  });
  EXPECT_GT(calls.load(), 0);
}

std::atomic<int> gContextReleases{0};
void ReleaseContext(void *) { gContextReleases.fetch_add(1); }

// One record for the device's life, started and stopped again and again,
// with a managed context: every run gives back what it took, so the
// context is released once the record is destroyed.
TEST_F(Lifetime, OneThreadRecordRestartedForYears) {
  QorObjectSet *set = QorObjectSetNew("lt.ctx");
  ASSERT_NE(set, nullptr);
  static int context;
  ASSERT_EQ(QorObjectNew(set, &context), &context);
  std::atomic<int> calls{0};
  QorThread *t = QorThreadCreate("ltr", 0, &context, set, ReleaseContext, nullptr,
                                 [](QorThread *, void *) { return 0; }, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  gContextReleases = 0;
  ExpectSteady(1, 20, 300, 16 * 1024, [&](int, int i) {
    ASSERT_EQ(QorThreadStart(t), 0);
    if (i % 2 != 0) QorThreadSetStop(t);
    QorThreadStop(t);
    QorThreadWaitEnd(t);  // a set-stopped run is not waited for by the stop
    calls++;
  });
  QorObjectPut(set, &context, ReleaseContext);  // the owner's reference
  EXPECT_EQ(gContextReleases.load(), 0);        // the record's is still held
  // The last run, set-stopped, may still hold its record reference.
  const int destroyed = QorThreadDestroy(t);
  EXPECT_TRUE(destroyed == 1 || destroyed == 0) << destroyed;
  EXPECT_EQ(gContextReleases.load(), 1);
  QorObjectSetPut(set);
}

TEST_F(Lifetime, QueuesCreatedUsedAndDestroyed) {
  ExpectSteady(4, 200, 2000, 16 * 1024, [](int, int i) {
    QorMessageQueue *q = QorMessageQueueCreate("ltq", static_cast<uint32_t>(i));
    ASSERT_NE(q, nullptr);
    for (uintptr_t m = 1; m <= 8; m++) ASSERT_EQ(QorMessageQueueSendMsg(q, m), 0);
    uintptr_t got = 0;
    for (int m = 0; m < 8; m++) ASSERT_EQ(QorMessageQueueReceiveMsg(q, &got, 0), 0);
    EXPECT_EQ(QorMessageQueueReceiveMsg(q, &got, 1), ETIMEDOUT);
    EXPECT_EQ(QorMessageQueueDestroy(q), 0);  // released: no reference left behind
  });
}

TEST_F(Lifetime, CacheBuffersCreatedUsedAndDestroyed) {
  ExpectSteady(4, 200, 2000, 16 * 1024, [](int, int i) {
    QorCacheBuffer *b = QorCacheBufferCreate(4096 + i % 7, (i % 2) != 0 ? QOR_CACHE_BUFFER_OVERWRITE : 0u);
    ASSERT_NE(b, nullptr);
    char data[3000];
    memset(data, 'x', sizeof(data));
    QorCacheBufferPutData(b, data, sizeof(data));
    QorCacheBufferPutData(b, data, sizeof(data));
    EXPECT_GT(QorCacheBufferGetData(b, data, sizeof(data)), 0);
    QorCacheBufferSetThresholdSize(b, 100);
    QorCacheBufferFlush(b);
    EXPECT_EQ(QorCacheBufferDestroy(b), 0);  // released: no reference left behind
  });
}

TEST_F(Lifetime, AsyncFilesAndLogsCreatedWrittenAndDestroyed) {
  ExpectSteady(3, 10, 60, 16 * 1024, [this](int w, int i) {
    const std::string path = Path("f" + std::to_string(w));
    if (i % 2 == 0) {
      QorAsyncFile *f = QorAsyncFileCreate(path.c_str(), QOR_ASYNC_FILE_WRITE, 0644, 1024, nullptr, nullptr, nullptr);
      ASSERT_NE(f, nullptr);
      char block[1500];
      memset(block, 'a', sizeof(block));
      EXPECT_EQ(QorAsyncFileWriteLoop(f, block, sizeof(block)), static_cast<int>(sizeof(block)));
      EXPECT_EQ(QorAsyncFileDestroy(f), 0);  // released: no reference left behind
      QorAsyncFile *r = QorAsyncFileCreate(path.c_str(), 0, 0644, 1024, nullptr, nullptr, nullptr);
      ASSERT_NE(r, nullptr);
      QorAsyncFileRead(r, block, sizeof(block));
      EXPECT_EQ(QorAsyncFileDestroy(r), 0);  // released: no reference left behind
    } else {
      QorAsyncFile *log = QorAsyncLogCreate((path + ".log").c_str());
      ASSERT_NE(log, nullptr);
      for (int k = 0; k < 20; k++) EXPECT_GT(QorAsyncLog(log, 3, 0, "LT", "line %d of %s\n", k, "cycle"), 0);
      EXPECT_EQ(QorAsyncLogDestroy(log), 0);  // released: no reference left behind
    }
  });
}

// A log that a device keeps appending to passes 2 GiB and 4 GiB after days
// (offsets a 32-bit long cannot hold): the writer still appends, and a
// reader that follows the file still starts at its end.  The files are
// sparse: only the last bytes are real.
TEST_F(Lifetime, LogsPastTwoAndFourGiB) {
  for (off_t start : {static_cast<off_t>(0x7FFFFF00LL), static_cast<off_t>(0xFFFFFF00LL)}) {
    const std::string path = Path("big.log");
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, start) != 0) {
      close(fd);
      GTEST_SKIP() << "no sparse file of " << static_cast<long long>(start) << " bytes here";
    }
    close(fd);
    QorAsyncFile *reader = QorAsyncFileCreate(path.c_str(), 0, 0644, 1024, nullptr, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    QorAsyncFile *log = QorAsyncLogCreate(path.c_str());
    ASSERT_NE(log, nullptr);
    std::string written;
    for (int k = 0; k < 40; k++) {
      const int n = QorAsyncLog(log, 3, 0, nullptr, "line %02d past the mark\n", k);
      ASSERT_GT(n, 0);
      written += "line " + std::string(k < 10 ? "0" : "") + std::to_string(k) + " past the mark\n";
    }
    EXPECT_EQ(QorAsyncLogDestroy(log), 0);  // released: no reference left behind
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, start + static_cast<off_t>(written.size()));
    std::string read;
    qortest::WaitFor(
        [&] {
          char buf[4096];
          const int n = QorAsyncFileRead(reader, buf, sizeof(buf));
          if (n > 0) read.append(buf, static_cast<size_t>(n));
          return read.size() >= written.size();
        },
        5000);
    EXPECT_EQ(read, written) << "start " << static_cast<long long>(start);
    EXPECT_EQ(QorAsyncFileDestroy(reader), 0);  // released: no reference left behind
    unlink(path.c_str());
  }
}

TEST_F(Lifetime, ServersWithClientsComingAndGoing) {
  ExpectSteady(1, 3, 15, 16 * 1024, [](int, int) {
    int port = 0;
    QorNetServer *s = qortest::LoopbackServer(8, &port);
    ASSERT_NE(s, nullptr);
    // Peers come and go; a few are still connected when the server goes.
    for (int k = 0; k < 12; k++) {
      int fd = qortest::ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      if (k % 4 != 3) usleep(2000);
      close(fd);
    }
    int stay[3];
    for (int &fd : stay) {
      fd = qortest::ConnectLoopback(port);
      ASSERT_GE(fd, 0);
    }
    usleep(20000);
    EXPECT_EQ(QorNetServerDestroy(s), 0);  // released: no reference left behind
    for (int fd : stay) close(fd);
  });
}

// One server for the device's life: peers come and go, and every departed
// peer's record, thread and connection go with it.  Each peer is seen
// accepted and reclaimed before the next comes (one more stays connected
// throughout), so the run measures what a peer leaves behind, not how many
// departed peers' threads were waiting to be reclaimed at its busiest
// moment (the stacks the C library caches for them stay mapped).
TEST_F(Lifetime, OneServerWithPeersComingAndGoingForYears) {
  int port = 0;
  QorNetServer *s = qortest::LoopbackServer(8, &port);
  ASSERT_NE(s, nullptr);
  const int serving = baseThreads_ + 2;  // the listener and the reclaimer
  const int stay = qortest::ConnectLoopback(port);
  ASSERT_GE(stay, 0);
  ASSERT_TRUE(qortest::ThreadsBecome(serving + 1));
  ExpectSteady(
      1, 20, 200, 16 * 1024,
      [&](int, int i) {
        int fd = qortest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        // Counted here: the kept peer's client and this worker.
        ASSERT_TRUE(qortest::ThreadsBecome(serving + 3));
        if (i % 5 == 0) shutdown(fd, SHUT_WR);
        close(fd);
        ASSERT_TRUE(qortest::ThreadsBecome(serving + 2));
      },
      3 /* the listener, the reclaimer and the kept peer's client */);
  close(stay);
  EXPECT_EQ(QorNetServerDestroy(s), 0);  // released: no reference left behind
}

// One log written for the device's life: what it holds stays the same
// whatever went through it.
TEST_F(Lifetime, OneLogWrittenForYears) {
  QorAsyncFile *log = QorAsyncLogCreate(Path("long.log").c_str());
  ASSERT_NE(log, nullptr);
  ExpectSteady(
      3, 200, 3000, 16 * 1024,
      [&](int w, int i) {
        EXPECT_GT(QorAsyncLog(log, 3, 0, "LT", "worker %d line %d %s\n", w, i, "some text to fill the line"), 0);
        if (i % 500 == 499) {
          ASSERT_EQ(truncate(Path("long.log").c_str(), 0), 0);  // rotated away
        }
      },
      1 /* its worker */);
  EXPECT_EQ(QorAsyncLogDestroy(log), 0);  // released: no reference left behind
}

TEST_F(Lifetime, ConfigsOpenedUpdatedAndClosed) {
  ExpectSteady(4, 50, 500, 16 * 1024, [this](int w, int i) {
    const std::string path = Path("c" + std::to_string(w) + ".conf");
    qor_config *c = qor_config_open(path.c_str(), 0);
    ASSERT_NE(c, nullptr);
    const std::string key = "key" + std::to_string(i % 5);
    const std::string value = "value" + std::to_string(i);
    if (qor_config_update_str(c, key.c_str(), key.size(), value.c_str(), value.size()) != 0) {
      qor_config_add_str(c, key.c_str(), key.size(), value.c_str(), value.size());
    }
    if (i % 7 == 0) qor_config_del_str(c, "key1", 4);
    char k[64], v[64];
    while (qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)) > 0) {
    }
    EXPECT_GE(qor_config_close(&c), 0);
  });
}

TEST_F(Lifetime, HashMapsCreatedFilledAndDestroyed) {
  ExpectSteady(4, 20, 200, 16 * 1024, [](int, int i) {
    hashmap_table *m = hashmap_create();
    char key[64];
    for (int k = 0; k < 300; k++) {
      snprintf(key, sizeof(key), "%s%d", (k % 2) != 0 ? "a-key-long-enough-to-live-on-the-heap-" : "k", k + i);
      ASSERT_EQ(hashmap_put(m, key, nullptr), QOR_HASHMAP_OK);
    }
    for (int k = 0; k < 300; k += 3) {
      snprintf(key, sizeof(key), "%s%d", (k % 2) != 0 ? "a-key-long-enough-to-live-on-the-heap-" : "k", k + i);
      ASSERT_EQ(hashmap_remove(m, key, nullptr), QOR_HASHMAP_OK);
    }
    hashmap_destroy(m, nullptr, nullptr);
  });
}

// One map that lives as long as the device: keys come and go, the number
// held stays the same.  Its table may grow while it learns the churn, then
// no more.
TEST_F(Lifetime, HashMapChurnAtASteadySize) {
  hashmap_table *m = hashmap_create();
  constexpr int kLive = 1000;
  char key[32];
  long next = 0;
  auto churn = [&](long n) {
    for (long k = 0; k < n; k++, next++) {
      snprintf(key, sizeof(key), "id-%ld", next);
      ASSERT_EQ(hashmap_put(m, key, nullptr), QOR_HASHMAP_OK);
      if (next >= kLive) {
        snprintf(key, sizeof(key), "id-%ld", next - kLive);
        ASSERT_EQ(hashmap_remove(m, key, nullptr), QOR_HASHMAP_OK);
      }
    }
  };
  churn(100000);
  const long before = HeapInUse();
  churn(1000000);
  EXPECT_EQ(hashmap_size(m), kLive);
  EXPECT_LE(HeapInUse() - before, 16 * 1024);
  hashmap_destroy(m, nullptr, nullptr);
}

void Count(const QorLogRecord *, void *context) { static_cast<std::atomic<int> *>(context)->fetch_add(1); }

TEST_F(Lifetime, LogHandlerSwitchedWhileOthersLog) {
  std::atomic<int> lines{0};
  ExpectSteady(4, 200, 2000, 16 * 1024, [&](int w, int i) {
    if (w == 0) {
      QorLogSetHandler((i % 2) != 0 ? Count : Discard, &lines);
    } else {
      QorCacheBufferDestroy(QorCacheBufferCreate(64, 0));  // prints two lines
    }
  });
  QorLogSetHandler(Discard, nullptr);
}

}  // namespace
