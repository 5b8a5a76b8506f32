// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/cachebuffer.hpp
 * @brief C++ face of the cache buffers (thread-safe byte rings): an owner.
 *
 * Results are those of qor/cachebuffer.h.  Byte counts are taken as
 * std::size_t and cut to INT_MAX, the most the C API moves in one call.
 * Every operation may be called from any thread.
 */
#ifndef QOR_CACHEBUFFER_HPP
#define QOR_CACHEBUFFER_HPP

#include <cstddef>
#include <string_view>

#include "qor/cachebuffer.h"
#include "qor/handle.hpp"

namespace qor {

/** @cond QOR_DETAIL */
namespace detail {

struct CacheBufferTraits {
  using Handle = QorCacheBuffer;
  static int Destroy(QorCacheBuffer *b) noexcept { return ::QorCacheBufferDestroy(b); }
};

}  // namespace detail
/** @endcond */

/**
 * @brief Owner of a cache buffer.
 *
 * The destructor calls QorCacheBufferDestroy: the buffer is closed at once
 * and freed when no call holds it any more.
 */
class CacheBuffer : public UniqueHandle<detail::CacheBufferTraits> {
 public:
  /** @brief An empty owner. */
  CacheBuffer() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from QorCacheBufferCreate, or NULL.
   */
  explicit CacheBuffer(QorCacheBuffer *adopt) noexcept : UniqueHandle(adopt) {}

  /**
   * @brief Create a buffer of @p size bytes (QorCacheBufferCreate).
   * @param[in] size  Capacity in bytes, above 0.
   * @param[in] flags 0 for partial writes, or QOR_CACHE_BUFFER_OVERWRITE.
   * @return The owner; empty when @p size is 0 or less or memory ran out.
   */
  static CacheBuffer Create(int size, unsigned flags = 0) noexcept {
    return CacheBuffer(::QorCacheBufferCreate(size, flags));
  }

  /**
   * @brief Put bytes into the ring (QorCacheBufferPutData).
   * @param[in] src   Bytes to store; not retained.
   * @param[in] count Number of bytes offered.
   * @return Bytes taken: all of them with QOR_CACHE_BUFFER_OVERWRITE, else
   *         what fits; 0 for an empty owner or a closed buffer.
   */
  int Put(const void *src, std::size_t count) const noexcept {
    return ::QorCacheBufferPutData(get(), src, detail::ClampCount(count));
  }

  /**
   * @brief Put the bytes of @p bytes into the ring.
   * @param[in] bytes Bytes to store; not retained.
   * @return Bytes taken, as for Put(const void *, std::size_t).
   */
  int Put(std::string_view bytes) const noexcept { return Put(bytes.data(), bytes.size()); }

  /**
   * @brief Take up to @p count of the oldest bytes (QorCacheBufferGetData).
   * @param[out] dst   Destination; all @p count bytes are written (zeros
   *                   beyond those delivered) unless 0 is returned for an
   *                   empty owner or closed buffer.
   * @param[in]  count Most bytes to take.
   * @return Bytes delivered; 0 when nothing is stored or an armed threshold
   *         is not met yet.
   */
  int Get(void *dst, std::size_t count) const noexcept {
    return ::QorCacheBufferGetData(get(), dst, detail::ClampCount(count));
  }

  /**
   * @brief Set and arm the pre-fill threshold
   *        (QorCacheBufferSetThresholdSize).
   * @param[in] threshold Bytes the next get waits for; the size or more is
   *                      replaced by half the size.
   * @retval 0 Stored and armed.
   * @retval -22 (-EINVAL) Empty owner.
   */
  int SetThreshold(int threshold) const noexcept { return ::QorCacheBufferSetThresholdSize(get(), threshold); }

  /**
   * @brief Discard every stored byte and re-arm the threshold
   *        (QorCacheBufferFlush).
   * @retval 0 Always.
   */
  int Flush() const noexcept { return ::QorCacheBufferFlush(get()); }

  /**
   * @brief Number of bytes stored, read without the buffer lock.
   * @return A snapshot of the stored length; 0 for an empty owner.
   */
  int Length() const noexcept { return ::QorCacheBufferGetLen(get()); }

  /**
   * @brief Capacity in bytes.
   * @return The size given at creation; 0 for an empty owner.
   */
  int Size() const noexcept { return ::QorCacheBufferGetSize(get()); }
};

}  // namespace qor

#endif  // QOR_CACHEBUFFER_HPP
