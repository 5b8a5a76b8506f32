// SPDX-License-Identifier: MIT
// ipc/cachebuffer.cpp - thread-safe byte rings with a fill policy and a
// pre-fill threshold.
//
// The stored bytes run from readPos for len bytes, wrapping at the end of
// the storage; every copy in or out is at most two memcpy calls (a get
// then zeroes the part of its destination it did not fill).  `lock`
// guards the ring and the thresholds; it is a pthread mutex, adaptive
// where more than one CPU is online (core/port.h): the buffer's main user,
// the asynchronous file, puts from one thread and gets from another, which
// hand the lock back and forth, so a short retry beats an immediate sleep
// (and the unlock's wake-up system call that comes with it).  `len` and
// `flags` are atomic words: written under `lock`, read without it by
// QorCacheBufferGetLen (polled by workers) and by the usable test.
//
// Lock order: registry reference first (ObjectRef), then `lock`; `lock` is
// released before the reference is dropped, because dropping the last
// reference runs QorCacheBufferRelease, which destroys `lock`.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/alloc.h"
#include "core/log.h"
#include "core/module.h"
#include "core/port.h"
#include "ipc/cachebuffer_internal.h"
#include "qor/cachebuffer.h"

struct QorCacheBuffer {
  uint8_t *buffer QOR_PT_GUARDED_BY(lock);  // `size` bytes, cache-line aligned inside bufferRaw; null only in release
  void *bufferRaw;                // the allocation, owned
  int32_t size;                   // > 0, fixed before registration
  std::atomic<int32_t> len;       // bytes stored; written under lock, read without
  int32_t readPos QOR_GUARDED_BY(lock);         // offset of the oldest byte, 0..size-1
  int32_t threshold QOR_GUARDED_BY(lock);       // configured pre-fill threshold
  int32_t armedThreshold QOR_GUARDED_BY(lock);  // what the next get must meet; 0 once met
  std::atomic<uint32_t> flags;    // bits 0-15 creator's, bit 31 closed; written under lock, read without
  qor::Mutex lock;                // guards readPos, thresholds, storage, len writes
};

namespace {

constexpr uint32_t kCreatorFlagsMask = 0xFFFFu;
constexpr uintptr_t kRingAlign = 64;

qor::ModuleSet gQorCacheBufferSet("QorCacheBufuferSet");

using qor::QorCacheBufferRelease;
using qor::QorCacheBufferSetDefault;
using BufferRef = qor::ObjectRef<QorCacheBuffer>;

// Usable: storage present and not closed, on flags already loaded (a put
// reads them once for this and for its fill policy).
inline bool QorCacheBufferCheck(const QorCacheBuffer *b, uint32_t flags) {
  return b != nullptr && b->buffer != nullptr && (flags & QOR_CACHE_BUFFER_CLOSED) == 0;
}

// The same with a lock-free read of the closed bit.
bool QorCacheBufferCheck(const QorCacheBuffer *b) {
  return b != nullptr && QorCacheBufferCheck(b, b->flags.load(std::memory_order_acquire));
}

// (pos + delta) mod size for 0 <= pos < size and 0 <= delta <= size, without
// the overflow that pos + delta would hit for rings above 1 GiB.
inline int32_t RingAdvance(int32_t pos, int32_t delta, int32_t size) {
  return delta >= size - pos ? delta - (size - pos) : pos + delta;
}

// Copies `n` bytes to the write position, overwriting the oldest bytes
// when `n` exceeds the free room; n >= size keeps only the last `size`
// bytes of `src`, at the start of the storage.  Returns n.
// `len` is b->len as the caller read it under the lock.
inline __attribute__((always_inline)) int QorCacheBufferPutDataNative(QorCacheBuffer *b, const uint8_t *src, int n,
                                                                      int32_t len) QOR_REQUIRES(b->lock) {
  const int32_t size = b->size;
  if (n >= size) {
    memcpy(b->buffer, src + (n - size), static_cast<size_t>(size));
    b->readPos = 0;
    b->len.store(size, std::memory_order_release);
    return n;
  }
  const int32_t wpos = RingAdvance(b->readPos, len, size);
  const int32_t first = n < size - wpos ? n : size - wpos;
  memcpy(b->buffer + wpos, src, static_cast<size_t>(first));
  if (first < n) memcpy(b->buffer, src + first, static_cast<size_t>(n - first));
  const int32_t room = size - len;
  if (n > room) {
    b->readPos = RingAdvance(b->readPos, n - room, size);
    b->len.store(size, std::memory_order_release);
  } else {
    b->len.store(len + n, std::memory_order_release);
  }
  return n;
}

// Moves min(len, count) of the oldest bytes to `dst`; returns the number moved.
// `len` as for the put.
inline __attribute__((always_inline)) int QorCacheBufferGetDataNative(QorCacheBuffer *b, uint8_t *dst, int count,
                                                                      int32_t len) QOR_REQUIRES(b->lock) {
  const int32_t size = b->size;
  const int32_t n = len < count ? len : count;
  const int32_t first = n < size - b->readPos ? n : size - b->readPos;
  memcpy(dst, b->buffer + b->readPos, static_cast<size_t>(first));
  if (first < n) memcpy(dst + first, b->buffer, static_cast<size_t>(n - first));
  b->readPos = RingAdvance(b->readPos, n, size);
  b->len.store(len - n, std::memory_order_release);
  return n;
}

}  // namespace

namespace qor {

ModuleSet &QorCacheBufferSetDefault() { return gQorCacheBufferSet; }

// Called by the registry when the last reference goes, and by create when
// registration fails.
void QorCacheBufferRelease(void *record) {
  if (record == nullptr) return;
  QorCacheBuffer *b = static_cast<QorCacheBuffer *>(record);
  b->lock.Lock();
  b->flags.fetch_or(QOR_CACHE_BUFFER_CLOSED, std::memory_order_release);
  QOR_LOG_NOTICE_AS(LOG_INFO, "ReleaseBufferCache buffer %p buffer->buffer %p\n", record, static_cast<void *>(b->buffer));
  free(b->bufferRaw);
  b->buffer = nullptr;
  b->lock.Unlock();
  b->lock.Destroy();
  free(b);
}

}  // namespace qor

QorCacheBuffer *QorCacheBufferCreate(int size, unsigned flags) {
  if (size <= 0) return nullptr;
  QorCacheBuffer *b = static_cast<QorCacheBuffer *>(qor::Calloc(1, sizeof(QorCacheBuffer)));
  if (b == nullptr) return nullptr;
  if (!qor::InitLocks(b->lock, nullptr, /*adaptive=*/true)) {
    free(b);
    return nullptr;
  }
  // Aligned to a cache line, as callers' buffers usually are: a copy whose
  // two sides sit at different offsets in their lines runs slower.
  b->bufferRaw = qor::Calloc(static_cast<size_t>(size) + kRingAlign - 1, 1);
  b->buffer = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(b->bufferRaw) + kRingAlign - 1) &
                                          ~static_cast<uintptr_t>(kRingAlign - 1));
  if (b->bufferRaw == nullptr) {
    b->buffer = nullptr;
    QorCacheBufferRelease(b);  // its NOTICE line is never printed
    return nullptr;
  }
  b->size = size;
  b->flags.store(flags & kCreatorFlagsMask, std::memory_order_relaxed);
  // len, readPos and both thresholds start at 0 (zero-filled record).
  if (qor::RegisterOrRelease(QorCacheBufferSetDefault(), b, QorCacheBufferRelease) == nullptr) return nullptr;
  QOR_LOG_NOTICE_AS(LOG_INFO, "CreateBufferCache buffer %p buffer->buffer %p\n", static_cast<void *>(b),
                 static_cast<void *>(b->buffer));
  return b;
}

int QorCacheBufferDestroy(QorCacheBuffer *buffer) {
  BufferRef b(QorCacheBufferSetDefault(), buffer, QorCacheBufferRelease);
  if (!b) return 0;
  if (!b.ClaimDestroy()) return -EINVAL;  // another destroy took the creation reference
  {
    qor::MutexLock l(b->lock);
    b->flags.fetch_or(QOR_CACHE_BUFFER_CLOSED, std::memory_order_release);
  }
  return b.FinishDestroy() ? 0 : 1;
}

int QorCacheBufferPutData(QorCacheBuffer *buffer, const void *src, int count) {
  if (src == nullptr || count <= 0) return 0;
  BufferRef b(QorCacheBufferSetDefault(), buffer, QorCacheBufferRelease);
  if (!b) return 0;
  const uint8_t *bytes = static_cast<const uint8_t *>(src);
  qor::MutexLock l(b->lock);
  // Tested under the lock only: once destroy has set the bit, no put that
  // was already on its way changes the data.
  const uint32_t flags = b->flags.load(std::memory_order_relaxed);
  if (!QorCacheBufferCheck(b.get(), flags)) return 0;
  const int32_t len = b->len.load(std::memory_order_relaxed);
  if ((flags & QOR_CACHE_BUFFER_OVERWRITE) != 0) {
    return QorCacheBufferPutDataNative(b.get(), bytes, count, len);
  }
  const int32_t room = b->size - len;
  const int n = count < room ? count : room;
  return n > 0 ? QorCacheBufferPutDataNative(b.get(), bytes, n, len) : 0;
}

int QorCacheBufferGetData(QorCacheBuffer *buffer, void *dst, int count) {
  if (dst == nullptr || count <= 0) return 0;
  BufferRef b(QorCacheBufferSetDefault(), buffer, QorCacheBufferRelease);
  if (!b) return 0;
  uint8_t *out = static_cast<uint8_t *>(dst);
  int n = 0;
  {
    qor::MutexLock l(b->lock);
    if (!QorCacheBufferCheck(b.get())) return 0;  // closed meanwhile: dst untouched
    const int32_t len = b->len.load(std::memory_order_relaxed);
    if (len > 0 && len >= b->armedThreshold) {
      n = QorCacheBufferGetDataNative(b.get(), out, count, len);
      if (b->armedThreshold != 0) b->armedThreshold = 0;
    }
  }
  // Whatever was not delivered reads as zeros: the bytes a clear of all of
  // dst before the copy would leave, for less work.  Zeroed after the lock,
  // so a buffer found closed under it (above) leaves dst untouched, as a
  // closed buffer always does.
  if (n < count) memset(out + n, 0, static_cast<size_t>(count - n));
  return n;
}

int QorCacheBufferSetThresholdSize(QorCacheBuffer *buffer, int threshold) {
  BufferRef b(QorCacheBufferSetDefault(), buffer, QorCacheBufferRelease);
  if (!b) return -EINVAL;
  qor::MutexLock l(b->lock);
  b->threshold = threshold < b->size ? threshold : b->size / 2;
  b->armedThreshold = b->threshold;
  return 0;
}

int QorCacheBufferFlush(QorCacheBuffer *buffer) {
  BufferRef b(QorCacheBufferSetDefault(), buffer, QorCacheBufferRelease);
  if (!b) return 0;
  qor::MutexLock l(b->lock);
  b->len.store(0, std::memory_order_release);
  b->readPos = 0;
  memset(b->buffer, 0, static_cast<size_t>(b->size));
  b->armedThreshold = b->threshold;
  return 0;
}

int QorCacheBufferGetLen(QorCacheBuffer *buffer) {
  BufferRef b(QorCacheBufferSetDefault(), buffer, QorCacheBufferRelease);
  return b ? b->len.load(std::memory_order_acquire) : 0;
}

int QorCacheBufferGetSize(QorCacheBuffer *buffer) {
  BufferRef b(QorCacheBufferSetDefault(), buffer, QorCacheBufferRelease);
  return b ? b->size : 0;
}
