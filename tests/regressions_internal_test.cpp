// SPDX-License-Identifier: MIT
// Faults found by the reliability work, each pinned by the smallest test that
// shows it.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "asyncfile/asyncfile_internal.h"
#include "net/net_internal.h"
#include "qor/asynclog.h"
#include "qor/server.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/procstat.h"

using qortest::CaptureStdout;
using qortest::Count;

// Three destroys of one record overlap: two of them have validated the
// handle (each holds a reference) when the first completes.  Only one may
// give back the creation reference; the other two must leave the record to
// the last reference holder (destroy once: the later one gets -EINVAL).
// Modelled deterministically: the held reference stands for the third
// destroy, still inside its call.  For a server and for a server client.
TEST(Regression, OverlappingDestroysGiveBackTheCreationReferenceOnce) {
  struct Family {
    const char *name;
    std::function<void *()> make;
    std::function<QorObjectSet *()> set;
    void (*release)(void *);
    std::function<int(void *)> destroy;
    // What the record's release prints.  A peer of another test program
    // that meets the server's port may make a client record: only the
    // server's own line is counted there.
    std::function<std::string(void *)> released;
  };
  const Family families[] = {
      {"server", [] { return static_cast<void *>(qortest::LoopbackServer(1)); }, qor::QorNetServerSet,
       qor::QorNetServerRelease, [](void *h) { return QorNetServerDestroy(static_cast<QorNetServer *>(h)); },
       [](void *h) { return "]release " + qortest::Ptr(h) + " ip 127.0.0.1\n"; }},
      {"server client",
       [] {
         return static_cast<void *>(QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.3", "10.0.0.1", nullptr));
       },
       qor::QorNetServerClientSet, qor::QorNetServerClientRelease,
       [](void *h) { return QorNetServerClientDestroy(static_cast<QorNetServerClient *>(h)); },
       [](void *) { return std::string("]release "); }},
  };
  for (const Family &fam : families) {
    SCOPED_TRACE(fam.name);
    void *h = nullptr;
    CaptureStdout([&] { h = fam.make(); });
    ASSERT_NE(h, nullptr);
    const std::string line = fam.released(h);
    ASSERT_EQ(QorObjectGet(fam.set(), h), h);  // the third destroy, in progress
    std::string out = CaptureStdout([&] {
      EXPECT_EQ(fam.destroy(h), 1);
      EXPECT_EQ(fam.destroy(h), -EINVAL);
    });
    EXPECT_EQ(Count(out, line), 0) << out;
    EXPECT_EQ(QorObjectGet(fam.set(), h), h) << "released under a holder";
    QorObjectPut(fam.set(), h, fam.release);
    out = CaptureStdout([&] { EXPECT_EQ(QorObjectPut(fam.set(), h, fam.release), nullptr); });
    EXPECT_EQ(Count(out, line), 1) << out;
  }
}

// Three threads destroy one server at the same moment, again and again.
// The one call that takes the creation reference gives 0 (it released the
// record) or 1 (a racing destroy still held it); the others give -EINVAL
// (the record was still alive) or 0 (the handle was already unknown).  The
// record is released once.  The sanitizer builds watch
// that no call touches the record after its release.
TEST(Regression, ConcurrentServerDestroysReleaseOnce) {
  int rounds = 0, bad = 0, releases = 0;
  for (int round = 0; round < 30; round++) {
    qortest::StdoutCapture cap;
    QorNetServer *s = qortest::LoopbackServer(1);
    if (s == nullptr) continue;
    rounds++;
    char line[64];
    snprintf(line, sizeof(line), "]release %p ip 127.0.0.1\n", static_cast<void *>(s));
    std::atomic<int> ready{0};
    int rc[3] = {-1, -1, -1};
    std::thread t[3];
    for (int k = 0; k < 3; k++) {
      t[k] = std::thread([&, k] {
        ready++;
        while (ready.load() < 3) {
        }
        rc[k] = QorNetServerDestroy(s);
      });
    }
    for (std::thread &th : t) th.join();
    int owners = 0;
    for (int r : rc) {
      if (r == 0 || r == 1) owners++;
      if (r != 0 && r != 1 && r != -EINVAL) bad++;
    }
    if (owners == 0) bad++;
    // (A peer of another test program that meets the port may have made a
    // client record: only the server's own line is counted.)
    releases += Count(cap.Stop(), line);
  }
  ASSERT_GT(rounds, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(releases, rounds);
}

// A default log whose file cannot be opened at its first use (a device whose
// /tmp is not yet writable) must start working once the file can be opened,
// without retrying the open on every call: its worker tries again, paced
// (1 s, then doubling up to 4 s), so a burst of calls costs no open at all
// and the failure is printed once.
TEST(Regression, DefaultLogRecoversOnceItsFileCanBeOpened) {
  qortest::DefaultLogAside aside;
  ASSERT_TRUE(aside.ok());
  const std::string def = QOR_ASYNC_LOG_DEFAULT_PATH;
  ASSERT_EQ(mkdir(def.c_str(), 0700), 0);  // the file cannot be opened now

  // 2.5 s of calls every 5 ms: the open is tried at the first call and once
  // more a second later, the next try being due only at 3 s.
  int failures = 0, others = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string failing = CaptureStdout([&] {
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2500)) {
      const int r = QorAsyncLog(nullptr, 1, 0, nullptr, "lost\n");
      (r == -22 ? failures : others)++;
      usleep(5000);
    }
  });
  EXPECT_EQ(others, 0);
  EXPECT_GT(failures, 10);
  const int opens = Count(failing, " Write Failed!\n");
  EXPECT_GE(opens, 1) << failing;
  EXPECT_LE(opens, 2) << failing;

  ASSERT_EQ(rmdir(def.c_str()), 0);  // ... and now it can
  int r = -22;
  const std::string recovering = CaptureStdout([&] {
    const auto t1 = std::chrono::steady_clock::now();
    while (r == -22 && std::chrono::steady_clock::now() - t1 < std::chrono::seconds(10)) {
      r = QorAsyncLog(nullptr, 1, 0, nullptr, "kept\n");
      if (r == -22) usleep(5000);
    }
  });
  EXPECT_EQ(r, 5) << recovering;
  EXPECT_EQ(Count(recovering, "Open Async File (" + def + ")!\n"), 1) << recovering;
  EXPECT_EQ(QorAsyncLog(nullptr, 1, 0, nullptr, "more\n"), 5);
  CaptureStdout([] { EXPECT_EQ(qor::AsyncLogDestroyDefault(), 0); });
  int fd = open(def.c_str(), O_RDONLY);
  char buf[32] = {};
  EXPECT_EQ(read(fd, buf, sizeof(buf) - 1), 10);
  close(fd);
  EXPECT_STREQ(buf, "kept\nmore\n");
}

// Null-handle callers race the reopen of a failed default log (by its
// worker) and destroys of the default: every line a call reports as taken
// is in the file exactly once, and no call reaches a destroyed log.
TEST(Regression, FailedDefaultLogReplacedWhileCallersAndDestroysRace) {
  qortest::DefaultLogAside aside;
  ASSERT_TRUE(aside.ok());
  const std::string def = QOR_ASYNC_LOG_DEFAULT_PATH;
  ASSERT_EQ(mkdir(def.c_str(), 0700), 0);

  constexpr int kLoggers = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> taken{0}, refused{0}, odd{0};
  CaptureStdout([&] {
    std::vector<std::thread> loggers;
    for (int i = 0; i < kLoggers; i++) {
      loggers.emplace_back([&] {
        while (!stop.load()) {
          const int r = QorAsyncLog(nullptr, 1, 0, nullptr, "line\n");
          (r == 5 ? taken : r == -22 ? refused : odd)++;
          usleep(500);
        }
      });
    }
    usleep(1200000);  // the first reopen is due after 1 s: it fails
    rmdir(def.c_str());
    for (int i = 0; i < 6; i++) {  // the next one succeeds; destroys race the callers
      usleep(300000);
      qor::AsyncLogDestroyDefault();
    }
    stop = true;
    for (std::thread &t : loggers) t.join();
    qor::AsyncLogDestroyDefault();
  });
  EXPECT_EQ(odd.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(taken.load(), 0);
  struct stat fst;
  ASSERT_EQ(stat(def.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_size, taken.load() * 5);
}
