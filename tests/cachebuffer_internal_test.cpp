// SPDX-License-Identifier: MIT
// Cache buffer life cycle with a reference held exactly as a call in
// progress holds one: destroy closes the buffer at once, the data calls are
// refused, the bookkeeping calls still work, and the record goes when the
// holder lets go.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc.h"
#include "core/module.h"
#include "ipc/cachebuffer_internal.h"
#include "qor/cachebuffer.h"
#include "support/build.h"

namespace {

using Hold = qor::ObjectRef<QorCacheBuffer>;

Hold HoldBuffer(QorCacheBuffer *b) { return Hold(qor::QorCacheBufferSetDefault(), b, qor::QorCacheBufferRelease); }

}  // namespace

TEST(CacheBufferClosed, DestroyWhileAnotherThreadHoldsTheBuffer) {
  QorCacheBuffer *b = QorCacheBufferCreate(32, 0);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(QorCacheBufferPutData(b, "0123456789", 10), 10);

  std::atomic<int> stage{0};
  std::thread holder([&] {
    Hold hold = HoldBuffer(b);
    ASSERT_TRUE(static_cast<bool>(hold));
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    // The record is released here, on this thread, when the hold ends.
    EXPECT_TRUE(hold.Drop());
    stage = 3;
  });
  while (stage.load() != 1) std::this_thread::yield();

  EXPECT_EQ(QorCacheBufferDestroy(b), 1) << "still held by the other thread";
  char dst[16];
  memset(dst, '#', sizeof(dst));
  EXPECT_EQ(QorCacheBufferPutData(b, "abc", 3), 0);
  EXPECT_EQ(QorCacheBufferGetData(b, dst, 16), 0);
  EXPECT_EQ(std::string(dst, sizeof(dst)), std::string(sizeof(dst), '#')) << "closed: dst untouched";
  EXPECT_EQ(QorCacheBufferGetLen(b), 10) << "the length is still reported";
  EXPECT_EQ(QorCacheBufferGetSize(b), 32);
  EXPECT_EQ(QorCacheBufferSetThresholdSize(b, 4), 0);
  EXPECT_EQ(QorCacheBufferFlush(b), 0);
  EXPECT_EQ(QorCacheBufferGetLen(b), 0) << "flush works on a closed buffer";
  EXPECT_EQ(QorCacheBufferPutData(b, "abc", 3), 0) << "still closed after flush";

  stage = 2;
  holder.join();
  EXPECT_EQ(stage.load(), 3);
  EXPECT_EQ(QorCacheBufferGetSize(b), 0) << "released: unregistered now";
  EXPECT_EQ(QorCacheBufferSetThresholdSize(b, 4), -22);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}

// Without another holder, destroy releases at once; a hold taken on a
// destroyed buffer fails.
TEST(CacheBufferClosed, DestroyWithoutHoldersReleasesAtOnce) {
  QorCacheBuffer *b = QorCacheBufferCreate(8, QOR_CACHE_BUFFER_OVERWRITE);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
  Hold hold = HoldBuffer(b);
  EXPECT_FALSE(static_cast<bool>(hold));
}

#ifdef QOR_FAULT_INJECTION

// Each allocation of a create fails in turn (record, storage, registry
// entry): create returns null and leaves nothing allocated or registered
// (LeakSanitizer checks the asan build).
TEST(CacheBufferOutOfMemory, EachFailingAllocationOfCreate) {
  QorCacheBufferDestroy(QorCacheBufferCreate(4, 0));  // the object set exists now
  for (long n = 1; n <= 3; n++) {
    qor::FaultInjectFailAt(n);
    EXPECT_EQ(QorCacheBufferCreate(64, 0), nullptr) << "allocation " << n;
  }
  qor::FaultInjectFailAt(4);
  QorCacheBuffer *b = QorCacheBufferCreate(64, 0);
  qor::FaultInjectFailAt(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QorCacheBufferPutData(b, "x", 1), 1);
  EXPECT_EQ(QorCacheBufferDestroy(b), 0);
}
#endif
