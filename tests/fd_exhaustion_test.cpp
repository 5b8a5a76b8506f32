// SPDX-License-Identifier: MIT
// The listening server in a process that has run out of descriptors, with
// no spare descriptor to give up: a peer waits in the backlog while every
// accept fails.  The listener must keep going without spinning (its process
// uses almost no processor time while the failure lasts, and reports it
// once), accept the waiting peer as soon as descriptors are free again,
// take its spare back then, and use it at the next exhaustion to turn
// waiting peers away instead of leaving them hanging.
//
// The server runs in a forked child under a low descriptor limit; the peers
// connect from this process over 127.0.0.1.
//
// And asynchronous logs created while descriptors are exhausted: they open
// their files once descriptors are free again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qor/asynclog.h"
#include "qor/server.h"
#include "support/capture.h"
#include "support/defaultlog.h"
#include "support/files.h"
#include "support/procstat.h"

using qortest::ConnectLoopback;
using qortest::Count;

namespace {

// Threads the process had before any test ran: an emulator (qemu-user) has
// one of its own, which forking does not mind.
const int gThreadsAtStart = qortest::ThreadCount();

// True when the server closed the connection within `ms`.
bool ClosedByServer(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

int64_t Ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the child reports after the exhausted phase.
struct Report {
  int port;
  int64_t cpuNs;   // processor time of the whole child during the window
  int64_t wallNs;  // length of the window
  int acceptedAfterFree;
};

// Everything the child printed so far (its standard output is `fd`).
std::string Printed(int fd) {
  fflush(stdout);
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t off = 0; (n = pread(fd, buf, sizeof(buf), off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool WriteAll(int fd, const void *p, size_t n) { return write(fd, p, n) == static_cast<ssize_t>(n); }
bool ReadAll(int fd, void *p, size_t n) { return read(fd, p, n) == static_cast<ssize_t>(n); }

[[noreturn]] void Child(int outFd, int toParent, int fromParent) {
  dup2(outFd, 1);
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
  std::vector<int> filler;
  filler.reserve(128);
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // Exactly two descriptors are left: the epoll set and the listening
  // socket take them, and the server starts without its spare.
  QorNetServer *s = nullptr;
  Report r = {-1, 0, 0, 0};
  for (int i = 0; i < 40 && s == nullptr; i++) {
    for (int k = 0; k < 2; k++) {
      close(filler.back());
      filler.pop_back();
    }
    r.port = qortest::FreeLoopbackPort();  // its probe socket is closed again at once
    s = QorNetServerCreate(nullptr, nullptr, r.port, "127.0.0.1", 4, nullptr);
    // A failed creation gave its descriptor back: take it again.
    for (int fd; s == nullptr && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  }
  if (s == nullptr) r.port = -1;
  if (!WriteAll(toParent, &r.port, sizeof(r.port))) _exit(3);
  char go;
  if (!ReadAll(fromParent, &go, 1)) _exit(4);  // a peer waits in the backlog now

  // The listener fails to accept it over and over: measure what that costs
  // while this thread sleeps.
  usleep(200000);
  const int64_t cpu0 = Ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = Ns(CLOCK_MONOTONIC);
  usleep(1000000);
  r.cpuNs = Ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  r.wallNs = Ns(CLOCK_MONOTONIC) - wall0;

  // Free some descriptors: the waiting peer is accepted (and the listener
  // takes its spare back before it makes the peer's record).
  for (int i = 0; i < 4; i++) {
    close(filler.back());
    filler.pop_back();
  }
  for (int i = 0; i < 1000 && Count(Printed(outFd), "]create ") < 2; i++) usleep(5000);
  r.acceptedAfterFree = Count(Printed(outFd), "]fd ");
  // Exhausted again, this time with the spare in hand.
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  if (!WriteAll(toParent, &r, sizeof(r))) _exit(5);
  if (!ReadAll(fromParent, &go, 1)) _exit(6);
  const int rc = QorNetServerDestroy(s);
  fflush(stdout);
  _exit(rc == 0 ? 0 : 7);
}

}  // namespace

TEST(DescriptorExhaustion, ListenerWithoutSpareDoesNotSpinAndRecovers) {
  if (qortest::ThreadCount() != gThreadsAtStart) GTEST_SKIP() << "needs a process without threads of its own to fork";
  char tmpl[] = "/tmp/qor-fdx-XXXXXX";
  int outFd = mkstemp(tmpl);
  ASSERT_GE(outFd, 0);
  unlink(tmpl);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without the other ends, a parent that gives up lets the child's reads end.
    close(toParent[0]);
    close(toChild[1]);
    Child(outFd, toParent[1], toChild[0]);
  }
  // ... and a child that ends early ends the parent's reads.
  close(toParent[1]);
  close(toChild[0]);

  int port = -1;
  ASSERT_TRUE(ReadAll(toParent[0], &port, sizeof(port)));
  ASSERT_GT(port, 0) << "no server in the child";
  const int waiting = ConnectLoopback(port);  // completes in the backlog; accept fails
  ASSERT_GE(waiting, 0);
  char go = 1;
  ASSERT_TRUE(WriteAll(toChild[1], &go, 1));

  Report r = {};
  ASSERT_TRUE(ReadAll(toParent[0], &r, sizeof(r)));
  // A listener that spins would use the processor all the window long; one
  // that pauses between failed accepts uses a few percent at most.
  const double share = static_cast<double>(r.cpuNs) / static_cast<double>(r.wallNs);
  RecordProperty("cpu_share_while_exhausted_permille", static_cast<int>(share * 1000));
  printf("processor share while exhausted: %.1f%%\n", share * 100);
  EXPECT_LT(share, 0.25);
  EXPECT_EQ(r.acceptedAfterFree, 1) << "the waiting peer was not accepted once descriptors were free";
  EXPECT_FALSE(ClosedByServer(waiting, 300)) << "the accepted peer's connection was not kept";
  // The spare is back: a peer arriving now is accepted and closed at once.
  const int turnedAway = ConnectLoopback(port);
  ASSERT_GE(turnedAway, 0);
  EXPECT_TRUE(ClosedByServer(turnedAway, 5000)) << "a peer was left hanging although the spare was free";
  close(turnedAway);

  ASSERT_TRUE(WriteAll(toChild[1], &go, 1));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(ClosedByServer(waiting, 3000));
  close(waiting);
  const std::string out = Printed(outFd);
  close(outFd);
  close(toParent[0]);
  close(toChild[1]);
  // One line per run of failures: the run while the peer waited, and the
  // one that turned the last peer away.
  EXPECT_EQ(Count(out, "]accept Too many open files\n"), 2) << out;
  EXPECT_EQ(Count(out, "]fd "), 1) << out;
  // The server and the waiting peer's record were made, and both released.
  EXPECT_EQ(Count(out, "]create "), 2) << out;
  for (size_t at = 0; (at = out.find("]create ", at)) != std::string::npos; at++) {
    const size_t addr = at + 8;
    const std::string rec = out.substr(addr, out.find(' ', addr) - addr);
    EXPECT_EQ(Count(out, "]release " + rec + " "), 1) << rec << "\n" << out;
  }
}

// Fewer descriptors than table entries, so the table never fills: a burst of
// peers that all leave must still give their records (and descriptors)
// back, so that a later peer is served rather than accepted and closed.
TEST(DescriptorExhaustion, DepartedPeersAreReclaimedBelowAFullTable) {
  if (qortest::ThreadCount() != gThreadsAtStart) GTEST_SKIP() << "needs a process without threads of its own to fork";
  char tmpl[] = "/tmp/qor-fdx-XXXXXX";
  int outFd = mkstemp(tmpl);
  ASSERT_GE(outFd, 0);
  unlink(tmpl);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    dup2(outFd, 1);
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 40;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
    int port = -1;
    QorNetServer *s = qortest::LoopbackServer(64, &port);
    if (s == nullptr) port = -1;
    if (!WriteAll(toParent[1], &port, sizeof(port))) _exit(3);
    char go;
    if (!ReadAll(toChild[0], &go, 1)) _exit(4);
    const int rc = QorNetServerDestroy(s);
    fflush(stdout);
    _exit(rc == 0 ? 0 : 5);
  }
  close(toParent[1]);
  close(toChild[0]);
  int port = -1;
  ASSERT_TRUE(ReadAll(toParent[0], &port, sizeof(port)));
  ASSERT_GT(port, 0) << "no server in the child";
  std::vector<int> burst;
  for (int i = 0; i < 100; i++) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) burst.push_back(fd);
  }
  EXPECT_GE(burst.size(), 90u);
  for (int fd : burst) close(fd);
  // Once the departed records are gone, a new peer is served.
  bool served = false;
  for (int attempt = 0; attempt < 25 && !served; attempt++) {
    const int peer = ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    served = !ClosedByServer(peer, 200);
    close(peer);
  }
  EXPECT_TRUE(served) << "every later peer is turned away";
  char go = 1;
  ASSERT_TRUE(WriteAll(toChild[1], &go, 1));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = Printed(outFd);
  close(outFd);
  close(toParent[0]);
  close(toChild[1]);
  EXPECT_EQ(Count(out, "]release "), Count(out, "]create ")) << out;
}

// Logs made while the process has no descriptor left: one of the caller's
// own and the default log.  Their opens fail, and each says so once: the
// open's line at creation and one "ret -22" line for all the lines lost
// while the outage lasts.  Once descriptors are free again, both logs open
// their files (saying so) and take every line.  In a forked child under a
// low descriptor limit; an alarm ends a child that waits.
TEST(DescriptorExhaustion, LogsWhoseOpenFailedRecoverAndReportTheOutageOnce) {
  if (qortest::ThreadCount() != gThreadsAtStart) GTEST_SKIP() << "needs a process without threads of its own to fork";
  qortest::DefaultLogAside aside;
  ASSERT_TRUE(aside.ok());
  qortest::TempDir dir;
  const std::string own = dir.File("own.log");
  const std::string def = QOR_ASYNC_LOG_DEFAULT_PATH;
  constexpr int kLost = 20, kKept = 50;
  const qortest::ChildRun run = qortest::RunInChild([&]() -> int {
    alarm(60);
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    QorAsyncFile *log = QorAsyncLogCreate(own.c_str());
    if (log == nullptr) return 3;
    for (int i = 0; i < kLost; i++) {
      if (QorAsyncLog(log, 1, 0, nullptr, "lost\n") != -EINVAL) return 4;
      if (QorAsyncLog(nullptr, 1, 0, nullptr, "lost\n") != -EINVAL) return 5;
    }
    for (int i = 0; i < 8; i++) {
      close(filler.back());
      filler.pop_back();
    }
    // Lines logged until each log has opened its file are lost, silently.
    const bool ownBack = qortest::WaitFor([&] { return QorAsyncLog(log, 1, 0, nullptr, "first\n") == 6; }, 20000);
    const bool defBack = qortest::WaitFor([&] { return QorAsyncLog(nullptr, 1, 0, nullptr, "first\n") == 6; }, 20000);
    if (!ownBack || !defBack) return 6;
    for (int i = 0; i < kKept; i++) {
      if (QorAsyncLog(log, 1, 0, nullptr, "kept %02d\n", i) != 8) return 7;
      if (QorAsyncLog(nullptr, 1, 0, nullptr, "kept %02d\n", i) != 8) return 8;
    }
    if (QorAsyncLogDestroy(log) != 0) return 9;
    exit(0);  // drains the default log
  });
  ASSERT_EQ(run.signal, 0) << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  std::string want = "first\n";
  for (int i = 0; i < kKept; i++) want += "kept " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
  EXPECT_EQ(qortest::ReadFile(own), want);
  EXPECT_EQ(qortest::ReadFile(def), want);
  for (const std::string &path : {own, def}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Count(run.out, "FD -1, " + path + " Write Failed!\n"), 1) << run.out;
    EXPECT_EQ(Count(run.out, "Open Async File (" + path + ")!\n"), 1) << run.out;
  }
  EXPECT_EQ(Count(run.out, "]ret -22\n"), 2) << "one line per log and outage\n" << run.out;
}
