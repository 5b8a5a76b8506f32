// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/asyncfile.hpp
 * @brief C++ face of the asynchronous files: an owner whose notifications
 *        are callables.
 *
 * Results are those of qor/asyncfile.h; byte counts are taken as std::size_t
 * and cut to INT_MAX.  Every operation may be called from any thread.  The
 * notification callables run on the file's worker thread with no lock of the
 * library held; the owner keeps them until the file's destroy has stopped
 * that worker.
 */
#ifndef QOR_ASYNCFILE_HPP
#define QOR_ASYNCFILE_HPP

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "qor/asyncfile.h"
#include "qor/handle.hpp"

namespace qor {

/** @cond QOR_DETAIL */
namespace detail {

struct AsyncFileTraits {
  using Handle = QorAsyncFile;
  static int Destroy(QorAsyncFile *f) noexcept { return ::QorAsyncFileDestroy(f); }
};

// The file's userContext: both notification callables.
struct AsyncFileNotify {
  UniqueFunction<void(const void *, int)> onWrite;
  UniqueFunction<void(const void *, int)> onRead;
};

inline int AsyncFileWriteTrampoline(QorAsyncFile *, void *ctx, const void *chunk, int length) noexcept {
  static_cast<AsyncFileNotify *>(ctx)->onWrite(chunk, length);
  return 0;
}
inline int AsyncFileReadTrampoline(QorAsyncFile *, void *ctx, const void *chunk, int length) noexcept {
  static_cast<AsyncFileNotify *>(ctx)->onRead(chunk, length);
  return 0;
}

// A notification callable takes (const void *chunk, int length) or
// (std::string_view chunk); its result is ignored.
template <class F>
bool SetNotifyFn(UniqueFunction<void(const void *, int)> &slot, F &&f) {
  if constexpr (kIsNone<F>) {
    return true;
  } else {
    if (IsNullCallable(f)) return true;
    slot =
        UniqueFunction<void(const void *, int)>::Make([fn = std::forward<F>(f)](const void *chunk, int length) mutable {
          if constexpr (std::is_invocable_v<decltype(fn) &, const void *, int>) {
            fn(chunk, length);
          } else {
            fn(std::string_view(static_cast<const char *>(chunk), length > 0 ? static_cast<std::size_t>(length) : 0u));
          }
        });
    return static_cast<bool>(slot);
  }
}

}  // namespace detail
/** @endcond */

/**
 * @brief Owner of an asynchronous file.
 *
 * The destructor calls QorAsyncFileDestroy, which in write mode waits until
 * every byte written so far is in the file, then stops the worker; only then
 * are the notification callables deleted.
 * @warning Never destroy, reset or assign to the owner from one of its own
 *          notification callables: the worker running it cannot be stopped
 *          from there, and the callable would be deleted while it runs.
 */
class AsyncFile {
 public:
  /** @brief An empty owner. */
  AsyncFile() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt (a file made
   *        through the C API; its notifications are its own).
   * @param[in] adopt A handle from QorAsyncFileCreate, or NULL.
   */
  explicit AsyncFile(QorAsyncFile *adopt) noexcept : file_(adopt) {}

  /** @brief Destroys the owned file, then its notification callables. */
  ~AsyncFile() { reset(); }

  /**
   * @brief Take over @p other's file and callables; @p other is left empty.
   * @param[in,out] other The owner to move from.
   */
  AsyncFile(AsyncFile &&other) noexcept = default;

  /**
   * @brief Destroy the owned file, then take over @p other's.
   * @param[in,out] other The owner to move from; left empty.
   * @return This owner.
   */
  AsyncFile &operator=(AsyncFile &&other) noexcept {
    if (this != &other) {
      reset();  // the old worker is stopped before its callables go
      file_ = std::move(other.file_);
      notify_ = std::move(other.notify_);
    }
    return *this;
  }

  AsyncFile(const AsyncFile &) = delete;
  AsyncFile &operator=(const AsyncFile &) = delete;

  /**
   * @brief Create a file and start its worker (QorAsyncFileCreate).
   * @param[in] path      File to open.
   * @param[in] flags     QOR_ASYNC_FILE_WRITE and/or QOR_ASYNC_FILE_APPEND
   *                      (QOR_ASYNC_FILE_READ is 0).
   * @param[in] mode      Permission bits of a created file, less the umask.
   * @param[in] blockSize Clamped to 1024..8192; the buffer holds 256 blocks.
   * @return The owner; empty when @p path is NULL or empty, or the file, its
   *         buffer or worker could not be made.  A file whose open failed is
   *         returned (see QorAsyncFileCreate).
   */
  static AsyncFile Create(const char *path, unsigned flags, int mode = 0666, int blockSize = 4096) noexcept {
    return AsyncFile(::QorAsyncFileCreate(path, flags, mode, blockSize, nullptr, nullptr, nullptr));
  }

  /**
   * @brief Create a file with notification callables.
   *
   * Each callable takes (const void *chunk, int length) or
   * (std::string_view chunk), or is none (nullptr, a null function pointer
   * or an empty std::function); it runs on the worker
   * thread, the chunk valid only during the call.
   * @param[in] path      File to open.
   * @param[in] flags     QOR_ASYNC_FILE_WRITE and/or QOR_ASYNC_FILE_APPEND.
   * @param[in] mode      Permission bits of a created file, less the umask.
   * @param[in] blockSize Clamped to 1024..8192.
   * @param[in] onWrite   Called after the worker has written a chunk
   *                      following a write that found the buffer full.
   * @param[in] onRead    Called after the worker has put a chunk into the
   *                      buffer following a read that came back short.
   * @return The owner; empty as for the other Create, or when memory for the
   *         callables ran out.
   */
  template <class OnWrite, class OnRead = std::nullptr_t>
  static AsyncFile Create(const char *path, unsigned flags, int mode, int blockSize, OnWrite &&onWrite,
                          OnRead &&onRead = nullptr) {
    std::unique_ptr<detail::AsyncFileNotify> n(new (std::nothrow) detail::AsyncFileNotify);
    if (!n || !detail::SetNotifyFn(n->onWrite, std::forward<OnWrite>(onWrite)) ||
        !detail::SetNotifyFn(n->onRead, std::forward<OnRead>(onRead))) {
      return AsyncFile();
    }
    AsyncFile f(::QorAsyncFileCreate(path, flags, mode, blockSize, n.get(),
                                     n->onWrite ? detail::AsyncFileWriteTrampoline : nullptr,
                                     n->onRead ? detail::AsyncFileReadTrampoline : nullptr));
    if (f) f.notify_ = std::move(n);  // else no worker ever ran: delete them
    return f;
  }

  /**
   * @brief Put bytes into a write-mode file's buffer; never waits
   *        (QorAsyncFileWrite).
   * @param[in] data   Bytes to write; not retained.
   * @param[in] length Number of bytes.
   * @return Bytes taken (fewer when the buffer is full).
   * @retval -22 (-EINVAL) Empty owner, failed open, or being destroyed.
   * @retval -5 (-EIO) Read-mode file.
   */
  int Write(const void *data, std::size_t length) const noexcept {
    return ::QorAsyncFileWrite(get(), data, detail::ClampCount(length));
  }

  /**
   * @brief Put the bytes of @p bytes into the buffer; never waits.
   * @param[in] bytes Bytes to write; not retained.
   * @return As Write(const void *, std::size_t).
   */
  int Write(std::string_view bytes) const noexcept { return Write(bytes.data(), bytes.size()); }

  /**
   * @brief Put all bytes into the buffer, waiting while it is full
   *        (QorAsyncFileWriteLoop).
   * @param[in] data   Bytes to write; not retained.
   * @param[in] length Number of bytes.
   * @return @p length once every byte is in the buffer.
   * @retval -22 (-EINVAL) Empty owner, failed open, or being destroyed.
   * @retval -5 (-EIO) Read-mode file.
   * @retval -35 (-EDEADLK) Called from this file's own notification
   *         callable, and the buffer was full.
   */
  int WriteAll(const void *data, std::size_t length) const noexcept {
    return ::QorAsyncFileWriteLoop(get(), data, detail::ClampCount(length));
  }

  /**
   * @brief Put all bytes of @p bytes into the buffer, waiting while it is
   *        full.
   * @param[in] bytes Bytes to write; not retained.
   * @return As WriteAll(const void *, std::size_t).
   */
  int WriteAll(std::string_view bytes) const noexcept { return WriteAll(bytes.data(), bytes.size()); }

  /**
   * @brief Take buffered bytes of a read-mode file; never waits
   *        (QorAsyncFileRead).
   * @param[out] buffer Destination of @p size bytes.
   * @param[in]  size   Most bytes to take.
   * @return Bytes delivered (0 when nothing is buffered yet).
   * @retval -22 (-EINVAL) Empty owner.
   * @retval -5 (-EIO) Write-mode file.
   */
  int Read(void *buffer, std::size_t size) const noexcept {
    return ::QorAsyncFileRead(get(), buffer, detail::ClampCount(size));
  }

  /**
   * @brief Choose the worker's pace (QorAsyncFileSetPace).
   * @param[in] bytesPerPass Bytes per pass, 1024 to 65536.
   * @param[in] pauseUs      Pause after a pass with work, 0 to 1000000 us.
   * @retval 0 The pace is set.
   * @retval -22 (-EINVAL) Empty owner, or a value out of its bounds.
   * @retval -12 (-ENOMEM) No memory for the larger chunk area.
   */
  int SetPace(int bytesPerPass, int pauseUs) const noexcept {
    return ::QorAsyncFileSetPace(get(), bytesPerPass, pauseUs);
  }

  /**
   * @brief The C handle, still owned here.
   * @return The handle, or NULL for an empty owner.
   */
  QorAsyncFile *get() const noexcept { return file_.get(); }

  /**
   * @brief Give up the file without destroying it.
   * @return The handle (the caller destroys it with QorAsyncFileDestroy), or
   *         NULL.
   * @note The notification callables, if any, are then kept until the
   *       process ends: the C record has no way to say when its worker is
   *       gone.
   */
  QorAsyncFile *release() noexcept {
    (void)notify_.release();  // deliberately kept: see above
    return file_.release();
  }

  /**
   * @brief Destroy the owned file now (then its callables) and own
   *        @p adopt instead.
   * @param[in] adopt A handle to take over, or NULL to stay empty.  The file
   *                  owned already (reset(get())) changes nothing.
   * @return The result of QorAsyncFileDestroy for the file owned before, or
   *         0 when there was none or it was @p adopt.
   */
  int reset(QorAsyncFile *adopt = nullptr) noexcept {
    if (adopt == get()) return 0;  // reset(get()): file and callables stay
    const int r = file_.reset(adopt);
    notify_.reset();
    return r;
  }

  /**
   * @brief Whether a file is owned.
   * @return true when get() is not NULL.
   */
  explicit operator bool() const noexcept { return static_cast<bool>(file_); }

 private:
  UniqueHandle<detail::AsyncFileTraits> file_;
  std::unique_ptr<detail::AsyncFileNotify> notify_;
};

}  // namespace qor

#endif  // QOR_ASYNCFILE_HPP
