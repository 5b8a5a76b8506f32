// SPDX-License-Identifier: MIT
// Threads that fit a 32-bit address space: a server with a thousand idle
// clients leaves the application room to start threads of its own, and the
// application chooses the stack of its own managed threads.  A process of
// its own, so that the thousand clients meet no other test's threads.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "qor/server.h"
#include "qor/thread.h"
#include "support/capture.h"
#include "support/procstat.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Reserved address space of the process, in KiB: the sum of its mappings.
// Read from /proc/self/maps rather than VmSize, because qemu-user shows the
// emulated program's own mappings there (VmSize would be the emulator's).
long ReservedKiB() {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return -1;
  char line[512];
  unsigned long long total = 0;
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned long long lo = 0, hi = 0;
    if (sscanf(line, "%llx-%llx", &lo, &hi) == 2 && hi > lo) total += hi - lo;
  }
  fclose(f);
  return static_cast<long>(total / 1024);
}

// The stack size of the calling thread as the C library reports it.
size_t OwnStackSize() {
  pthread_attr_t a;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &a) != 0) return 0;
  pthread_attr_getstacksize(&a, &size);
  pthread_attr_destroy(&a);
  return size;
}

std::atomic<size_t> gSeenStack{0};

int RecordStack(QorThread *thread, void *) {
  gSeenStack = OwnStackSize();
  QorThreadSetStop(thread);
  return 0;
}

void *PlainThread(void *) {
  gSeenStack = OwnStackSize();
  return nullptr;
}

// The stack a thread with the system's default attributes gets.
size_t DefaultStack() {
  pthread_t t;
  if (pthread_create(&t, nullptr, PlainThread, nullptr) != 0) return 0;
  pthread_join(t, nullptr);
  return gSeenStack.exchange(0);
}

// Runs the RecordStack record `t` once (after `stack` bytes were asked for
// when not negative) and returns the stack its run had.
size_t RunStack(QorThread *t, long stack) {
  if (stack >= 0) {
    EXPECT_EQ(QorThreadSetStackSize(t, static_cast<size_t>(stack)), 0);
  }
  gSeenStack = 0;
  EXPECT_EQ(QorThreadStart(t), 0);
  qortest::WaitFor([] { return gSeenStack.load() != 0; }, 5000);
  QorThreadStop(t);
  qortest::WaitFor([&] { return QorThreadIsStop(t) == 1; }, 5000);
  return gSeenStack.exchange(0);
}

// The same on a fresh record.
size_t ManagedThreadStack(long stack) {
  QorThread *t = QorThreadCreate("stk", 0, nullptr, nullptr, nullptr, nullptr, RecordStack, nullptr, nullptr);
  if (t == nullptr) return 0;
  const size_t seen = RunStack(t, stack);
  QorThreadDestroy(t);
  return seen;
}

}  // namespace

TEST(ThreadStackSize, ApplicationChoosesTheStackOfItsManagedThreads) {
  const size_t system = DefaultStack();
  ASSERT_GT(system, 0u);
  EXPECT_EQ(ManagedThreadStack(-1), system);  // never asked: the system's default
  EXPECT_EQ(ManagedThreadStack(0), system);   // 0 asks for the default again
  const size_t chosen = ManagedThreadStack(256 * 1024);
  EXPECT_GE(chosen, 256u * 1024);
  if (!kSanitized) {
    EXPECT_LT(chosen, 256u * 1024 + 64 * 1024);  // ThreadSanitizer adds room of its own
  }
  // Not a size a thread can run on, or not a thread.
  QorThread *t = QorThreadCreate("stk", 0, nullptr, nullptr, nullptr, nullptr, RecordStack, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(QorThreadSetStackSize(t, 100), -EINVAL);
  // Too large to round up to whole pages: refused, not wrapped to 0 (which
  // would give the system's default while reporting success).
  EXPECT_EQ(QorThreadSetStackSize(t, SIZE_MAX), -EINVAL);
  EXPECT_EQ(QorThreadSetStackSize(t, SIZE_MAX - static_cast<size_t>(sysconf(_SC_PAGESIZE)) + 2), -EINVAL);
  EXPECT_EQ(QorThreadDestroy(t), 1);
  EXPECT_EQ(QorThreadSetStackSize(t, 256 * 1024), -EINVAL);
  EXPECT_EQ(QorThreadSetStackSize(nullptr, 256 * 1024), -EINVAL);
}

// Real-time attributes (applied where the system allows them) choose the
// stack as default ones do, also when 0 asks for the default again after a
// size was used.  Where real-time scheduling is refused the start falls back
// to default attributes (one ERROR line) and the stacks are the same.
TEST(ThreadStackSize, RealTimeAttributesFollowTheChosenStack) {
  const size_t system = DefaultStack();
  ASSERT_GT(system, 0u);
  QorThread *t = QorThreadCreate("stk", QOR_THREAD_HIGH_PRIORITY, nullptr, nullptr, nullptr, nullptr, RecordStack,
                                 nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  size_t never = 0, chosen = 0, again = 0;
  qortest::CaptureStdout([&] {  // the refusal line, if any
    never = RunStack(t, -1);
    chosen = RunStack(t, 256 * 1024);
    again = RunStack(t, 0);
  });
  EXPECT_EQ(never, system);
  EXPECT_GE(chosen, 256u * 1024);
  EXPECT_EQ(again, system);
  EXPECT_EQ(QorThreadDestroy(t), 1);
}

// A thousand idle clients, each with a thread of its own: the application
// can still start threads (on a 32-bit device, default 8 MiB stacks would
// have used up the address space long before), and what each client
// reserves is reported.
TEST(ServerThreads, ThousandIdleClientsLeaveRoomForThreads) {
  constexpr int kClients = 1000;
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * kClients + 64) {
    lim.rlim_cur = lim.rlim_max < 2 * kClients + 64 ? lim.rlim_max : 2 * kClients + 64;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2 * kClients + 64) GTEST_SKIP() << "needs " << 2 * kClients + 64 << " descriptors";
  qortest::StdoutCapture quiet;
  const int threads = qortest::BaseThreadCount();
  const long vm0 = ReservedKiB();
  QorNetServer *s = nullptr;
  int port = 0;
  for (int i = 0; i < 40 && s == nullptr; i++) {
    port = qortest::FreeLoopbackPort();
    s = QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", kClients, nullptr);
  }
  ASSERT_NE(s, nullptr);
  const int serverThreads = qortest::ThreadCount() - threads;
  std::vector<int> peers;
  for (int i = 0; i < kClients; i++) {
    const int fd = qortest::ConnectLoopback(port);
    if (fd < 0) break;
    peers.push_back(fd);
  }
  EXPECT_EQ(peers.size(), static_cast<size_t>(kClients));
  EXPECT_TRUE(qortest::WaitFor([&] { return qortest::ThreadCount() >= threads + serverThreads + kClients; }, 60000))
      << qortest::ThreadCount() - threads - serverThreads << " client threads";
  const long vm1 = ReservedKiB();

  // The application's own threads: a plain one and a managed one.
  EXPECT_GT(DefaultStack(), 0u) << "pthread_create failed";
  EXPECT_GT(ManagedThreadStack(-1), 0u) << "managed thread failed";

  const double perClient = static_cast<double>(vm1 - vm0) / kClients;
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  for (int fd : peers) close(fd);
  quiet.Stop();
  printf("reserved per idle client: %.1f KiB (mappings %ld -> %ld KiB, %d bits)\n", perClient, vm0, vm1,
         static_cast<int>(sizeof(void *) * 8));
  RecordProperty("reserved_kib_per_client", static_cast<int>(perClient));
  if (!kSanitized) {
    EXPECT_LT(perClient, 1024.0);  // far below a default 8 MiB stack each
  }
  EXPECT_TRUE(qortest::ThreadsBecome(threads));
}
