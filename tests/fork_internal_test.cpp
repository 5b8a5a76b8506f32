// SPDX-License-Identifier: MIT
// A child forked while other threads of the parent are inside the library.
//
// The child has only the thread that called fork(); whatever lock another
// thread held at that moment stays held in the child for ever unless the
// library sees to it.  Each case puts a thread of the parent inside a lock
// of ours (through a fault-injection hook that pauses it there), forks, and
// lets the child create and destroy handles of its own.  An alarm ends a
// child that waits, so a hang fails the case instead of blocking the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/module.h"
#include "qor/cachebuffer.h"
#include "qor/msgqueue.h"
#include "qor/object.h"
#include "support/build.h"
#include "support/capture.h"
#include "support/defaultlog.h"

namespace {

using qortest::HaveFaultInjection;

#ifdef QOR_FAULT_INJECTION
// The child's own handles, one family after another: 0 when all worked.
int UseOwnHandles() {
  QorMessageQueue *q = QorMessageQueueCreate("fork.child", 4);
  if (q == nullptr) return 2;
  uintptr_t msg = 0;
  if (QorMessageQueueSendMsg(q, 42) != 0 || QorMessageQueueReceiveMsg(q, &msg, 100) != 0 || msg != 42) return 3;
  if (QorMessageQueueDestroy(q) != 0) return 4;
  QorCacheBuffer *b = QorCacheBufferCreate(64, 0);
  if (b == nullptr) return 5;
  char c = 0;
  if (QorCacheBufferPutData(b, "x", 1) != 1 || QorCacheBufferGetData(b, &c, 1) != 1 || c != 'x') return 6;
  if (QorCacheBufferDestroy(b) != 0) return 7;
  return 0;
}

std::atomic<bool> gInside{false};
void PauseInsideTheRegistry() {
  gInside = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}
#endif

// A thread of the parent is registering a handle (it holds the registry
// mutex) when the process forks: the child's first handle of its own must
// not wait for that thread, which does not exist in the child.
TEST(ForkWhileBusy, ChildMakesHandlesWhileAParentThreadHeldTheRegistry) {
#ifdef QOR_FAULT_INJECTION
  gInside = false;
  qortest::ChildRun child;
  int parent = -1;
  qortest::CaptureStdout([&] {
    UseOwnHandles();  // the families' sets exist: the pause is in a registration
    qor::ObjectHookUnderLock(PauseInsideTheRegistry);
    std::thread busy([] {
      QorMessageQueue *q = QorMessageQueueCreate("fork.parent", 4);
      QorMessageQueueDestroy(q);
    });
    while (!gInside.load()) std::this_thread::yield();
    qor::ObjectHookUnderLock(nullptr);  // the child's own registrations do not pause
    child = qortest::RunInChild([] {
      alarm(5);
      return UseOwnHandles();
    });
    busy.join();
    parent = UseOwnHandles();
  });
  EXPECT_EQ(child.signal, 0) << "SIGALRM (14): the child waited for the registry mutex of a thread it does not have";
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_EQ(parent, 0) << "the parent's registry after the fork";
#else
  GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
#endif
}

// A thread of the parent is creating a module's object set (the first
// handle of its family) when the process forks: the child's first handle
// of that family must not wait for that thread.
TEST(ForkWhileBusy, ChildMakesTheFirstHandleOfAFamilyAParentThreadWasMaking) {
#ifdef QOR_FAULT_INJECTION
  static qor::ModuleSet family("fork.family");
  gInside = false;
  qor::ObjectHookUnderLock(PauseInsideTheRegistry);
  std::thread busy([] { family.Get(); });
  while (!gInside.load()) std::this_thread::yield();
  qor::ObjectHookUnderLock(nullptr);
  const qortest::ChildRun child = qortest::RunInChild([] {
    alarm(5);
    return family.Get() != nullptr ? 0 : 1;
  });
  busy.join();
  EXPECT_EQ(child.signal, 0) << "SIGALRM (14): the child waited for the creation of a thread it does not have";
  EXPECT_EQ(child.status, 0);
  EXPECT_NE(family.Get(), nullptr);
#else
  GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
#endif
}

#ifdef QOR_FAULT_INJECTION
// The stages of a pin held in its window by the hook below, and how far
// the test lets it go.
std::atomic<int> gPinStage{0};
std::atomic<int> gPinGo{0};
void HoldPinInItsWindow(int stage) {
  gPinStage = stage + 1;
  while (gPinGo.load() <= stage) std::this_thread::yield();
}
std::atomic<int> gGhostReleases{0};
void CountGhostRelease(void *) { gGhostReleases++; }
#endif

// A thread of the parent is inside a pin that fails (its entry died between
// the lookup and the slot store, so the slot is stored and about to be
// cleared) when the process forks.  In the child that thread is gone, and
// its slot must be too: the child's next registration reuses the dead
// entry, and its last put must release it, not leave an orphan that a
// thread which does not exist would have to finish.
TEST(ForkWhileBusy, ChildReleasesTheEntryOfAParentThreadsFailingPin) {
#ifdef QOR_FAULT_INJECTION
  QorObjectSet *set = QorObjectSetNew("fork.ghost");
  ASSERT_NE(set, nullptr);
  void *h = reinterpret_cast<void *>(uintptr_t{0x9000});
  ASSERT_EQ(QorObjectNew(set, h), h);
  gPinStage = 0;
  gPinGo = 0;
  gGhostReleases = 0;
  qor::ObjectHookPinWindow(HoldPinInItsWindow);
  void *pinned = h;
  std::thread pinner([&] {
    uintptr_t token = 0;
    pinned = qor::ObjectPin(set, h, &token);
    if (pinned != nullptr) qor::ObjectUnpin(set, h, nullptr, token);
  });
  while (gPinStage.load() != 1) std::this_thread::yield();  // found live, slot not yet stored
  EXPECT_EQ(QorObjectPut(set, h, CountGhostRelease), nullptr) << "no slot names it yet: it dies";
  EXPECT_EQ(gGhostReleases.load(), 1);
  gPinGo = 1;
  while (gPinStage.load() != 2) std::this_thread::yield();  // slot stored, the check about to fail
  qor::ObjectHookPinWindow(nullptr);
  const qortest::ChildRun child = qortest::RunInChild([set] {
    alarm(5);
    void *x = reinterpret_cast<void *>(uintptr_t{0xA000});  // lands on the dead entry
    if (QorObjectNew(set, x) != x) return 2;
    if (QorObjectPut(set, x, CountGhostRelease) != nullptr) return 3;
    return gGhostReleases.load() == 2 ? 0 : 4;
  });
  gPinGo = 2;
  pinner.join();
  EXPECT_EQ(pinned, nullptr) << "the pin of a dead handle fails";
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.status, 0) << "3: the child's last put left an orphan behind the parent thread's slot";
  QorObjectSetPut(set);
#else
  GTEST_SKIP() << "built without QOR_FAULT_INJECTION";
#endif
}

}  // namespace
