// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/thread.hpp
 * @brief C++ face of the managed threads: an owner whose callbacks are any
 *        callables, std::chrono periods, and the two one-shot runners.
 *
 * Conventions (beyond those of qor/handle.hpp)
 *  - A callable handed to Thread::Create is moved to the heap and registered
 *    as the record's managed context (in the object set "qor.cxx.thread"),
 *    so it lives exactly as long as the C record needs it: the record holds
 *    one reference on it, every run one more for its duration, and the last
 *    of them to go deletes it.  An owner's destroy waits for the run to let
 *    go (see Thread), so the callables go on the owner's thread; only a
 *    record given up with release() and destroyed through the C API during
 *    a run has them deleted on the run's own thread, after its exit
 *    callback.
 *  - Init, loop and exit callables receive a ThreadView of their own thread
 *    and may use it, or take no argument.  They return an int (negative is a
 *    failure, reported to the error callable) or nothing (counts as 0).
 *  - The C rules for callbacks hold unchanged: init, loop and exit run on the
 *    run's system thread without the record's lock.  The error callable runs
 *    with that lock held, so it gets no view (every ThreadView member would
 *    take the lock and hang the run): it gets a ThreadError, or the code and
 *    value alone.
 *  - Never call QorThreadSetContext on a record made here: it would drop the
 *    record's reference on the callables while their trampolines stay.
 */
#ifndef QOR_THREAD_HPP
#define QOR_THREAD_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "qor/handle.hpp"
#include "qor/thread.h"

namespace qor {

/**
 * @brief A thread's name as the record keeps it: at most 11 characters, held
 *        inside this value (reading a name allocates nothing).
 */
class ThreadName {
 public:
  /** @brief An empty name. */
  ThreadName() noexcept = default;

  /**
   * @brief The first 11 characters of @p name.
   * @param[in] name The text, up to its first NUL.
   */
  explicit ThreadName(std::string_view name) noexcept {
    std::size_t n = 0;
    while (n < name.size() && n < sizeof(text_) - 1 && name[n] != '\0') n++;
    if (n > 0) std::memcpy(text_, name.data(), n);  // an empty view may have no data
    text_[n] = '\0';
  }

  /** @return The name, terminated. */
  const char *c_str() const noexcept { return text_; }
  /** @return The number of characters. */
  std::size_t size() const noexcept { return std::strlen(text_); }
  /** @return Whether the name is empty. */
  bool empty() const noexcept { return text_[0] == '\0'; }
  /** @return A view of the name, valid while this value lives. */
  std::string_view view() const noexcept { return std::string_view(text_); }
  /** @return view(). */
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design

  /** @return Whether the names are equal. */
  friend bool operator==(const ThreadName &a, const ThreadName &b) noexcept { return a.view() == b.view(); }
  /** @return Whether the name equals @p b. */
  friend bool operator==(const ThreadName &a, std::string_view b) noexcept { return a.view() == b; }
  /** @return Whether the name equals @p a. */
  friend bool operator==(std::string_view a, const ThreadName &b) noexcept { return a == b.view(); }
  /** @return Whether the names differ. */
  friend bool operator!=(const ThreadName &a, const ThreadName &b) noexcept { return !(a == b); }
  /** @return Whether the name differs from @p b. */
  friend bool operator!=(const ThreadName &a, std::string_view b) noexcept { return !(a == b); }
  /** @return Whether the name differs from @p a. */
  friend bool operator!=(std::string_view a, const ThreadName &b) noexcept { return !(a == b); }

 private:
  char text_[12] = {};
};

/**
 * @brief A non-owning view of a managed thread, as its callbacks see it.
 *
 * Every call validates the handle (qor/thread.h): a view of a released
 * record gets the unknown-handle results.
 */
class ThreadView {
 public:
  /** @brief A view of no thread. */
  constexpr ThreadView() noexcept = default;

  /**
   * @brief View @p thread.
   * @param[in] thread The handle; not owned.
   */
  explicit constexpr ThreadView(QorThread *thread) noexcept : t_(thread) {}

  /**
   * @brief The viewed handle.
   * @return The handle, or NULL.
   */
  QorThread *get() const noexcept { return t_; }

  /**
   * @brief Whether a run is wanted (QorThreadIsRunning).
   * @return true while started and not asked to stop; false for an unknown
   *         handle.
   */
  bool IsRunning() const noexcept { return ::QorThreadIsRunning(t_) != 0; }

  /**
   * @brief Whether no run is active (QorThreadIsStop).
   * @return true when idle or for an unknown handle.
   */
  bool IsStopped() const noexcept { return ::QorThreadIsStop(t_) != 0; }

  /**
   * @brief Ask the run to stop after its current iteration, without waiting
   *        (QorThreadSetStop).
   * @return The previous running state; false for an unknown handle.
   */
  bool SetStop() const noexcept { return ::QorThreadSetStop(t_) != 0; }

  /**
   * @brief The record's name (QorThreadGetName).
   * @return The name, at most 11 characters; empty for an unknown handle.
   *         Allocates nothing.
   * @note Like QorThreadGetName, every call on a known handle prints one
   *       (empty) ERROR line.
   */
  ThreadName Name() const noexcept {
    char buf[12] = {};
    ::QorThreadGetName(t_, buf, sizeof(buf) - 1);
    return ThreadName(buf);
  }

 private:
  QorThread *t_ = nullptr;
};

/**
 * @brief What the error callable is told about a failure.
 *
 * All of it was read before the record's lock was taken, so the callable
 * needs no thread call (and must make none on its own record).
 */
struct ThreadError {
  /** A QOR_THREAD_ERROR_ code. */
  int code;
  /** The failing callable's result, or the computed pacing sleep in us. */
  int value;
  /** The thread's name, as the record keeps it; valid during the call. */
  const char *name;
};

/**
 * @brief How a thread runs: its name, pacing and flags, in C++ terms.
 *
 * Converts implicitly from a name, so `Thread::Create("worker", loop)` works.
 */
class ThreadOptions {
 public:
  /** @brief An unnamed, non-periodic thread paced by the 2 ms sleep. */
  ThreadOptions() = default;

  /**
   * @brief A thread named @p name.
   * @param[in] name At most 11 characters are kept (here already, so that
   *                 nothing is allocated); NULL or empty gives the library's
   *                 default name ("ST" and digits).
   */
  ThreadOptions(const char *name) noexcept  // NOLINT: implicit by design
      : name_(name != nullptr ? std::string_view(name) : std::string_view()) {}

  /**
   * @brief A thread named @p name (a std::string or std::string_view).
   * @param[in] name At most 11 characters are kept, up to a NUL; empty gives
   *                 the default.
   */
  ThreadOptions(std::string_view name) noexcept : name_(name) {}  // NOLINT: implicit by design

  /**
   * @brief A thread named @p name.
   * @param[in] name As for the std::string_view form.
   */
  ThreadOptions(const std::string &name) noexcept : name_(std::string_view(name)) {}  // NOLINT: implicit by design

  /**
   * @brief Periodic mode: iteration n ends n periods after the start, drift
   *        free (QOR_THREAD_PERIODIC).
   * @param[in] period From 2 ms to 2000 ms, rounded to the nearest
   *                   millisecond.  A period outside that range (or NaN) is
   *                   refused, never clamped: the options are then invalid
   *                   (IsValid() is false, Thread::Create makes no thread) and
   *                   otherwise unchanged.
   * @return These options.
   * @note Periodic mode drops the one-shot request, as the C flags word does.
   */
  template <class Rep, class Period>
  ThreadOptions &Periodic(std::chrono::duration<Rep, Period> period) noexcept {
    const double ms = std::chrono::duration<double, std::milli>(period).count();
    if (!(ms >= 2.0 && ms <= 2000.0)) {  // also NaN
      refused_ = true;
    } else {
      periodMs_ = static_cast<std::uint32_t>(ms + 0.5);
    }
    return *this;
  }

  /**
   * @brief Whether a thread can be made with these options.
   * @return false after Periodic() refused a period.
   */
  bool IsValid() const noexcept { return !refused_; }

  /**
   * @brief One-shot: the loop callback runs at most once (QOR_THREAD_ONCE).
   * @return These options.
   */
  ThreadOptions &Once() noexcept {
    once_ = true;
    return *this;
  }

  /**
   * @brief Prepare real-time scheduling at creation
   *        (QOR_THREAD_HIGH_PRIORITY, see QorThreadSetHighPriority).
   * @return These options.
   */
  ThreadOptions &HighPriority() noexcept {
    highPriority_ = true;
    return *this;
  }

  /**
   * @brief The flags word for QorThreadCreate.
   * @return QOR_THREAD_ flags, with the period in bits 0 to 15 in periodic
   *         mode.
   */
  std::uint32_t Flags() const noexcept {
    std::uint32_t f = highPriority_ ? QOR_THREAD_HIGH_PRIORITY : 0u;
    if (periodMs_ != 0) return f | QOR_THREAD_PERIODIC | periodMs_;
    return f | (once_ ? QOR_THREAD_ONCE : 0u);
  }

  /**
   * @brief The name given, as the record will keep it.
   * @return At most 11 characters; empty for the default.
   */
  const ThreadName &Name() const noexcept { return name_; }

 private:
  ThreadName name_;
  std::uint32_t periodMs_ = 0;  // 0: not periodic
  bool refused_ = false;        // a period outside 2..2000 ms was asked for
  bool once_ = false;
  bool highPriority_ = false;
};

/** @cond QOR_DETAIL */
namespace detail {

struct ThreadTraits {
  using Handle = QorThread;
  // Stop first: destroying the owner must not leave a run going on with
  // nobody to stop it (and callables that refer to the owner's scope).  The
  // stop waits only for a run it catches active; one set-stopped, one-shot
  // or ended by its error callable is waited for here until it has let go
  // of the callables, so that the destroy deletes them on this thread.
  // From the run's own callables the wait is refused at once (-EDEADLK):
  // the record and the callables then go when that run ends.
  static int Destroy(QorThread *t) noexcept {
    ::QorThreadStop(t);
    ::QorThreadWaitEnd(t);
    return ::QorThreadDestroy(t);
  }
};

// The record's managed context: the four callables.
struct ThreadCallbacks {
  UniqueFunction<int(ThreadView)> init;
  UniqueFunction<int(ThreadView)> loop;
  UniqueFunction<int(ThreadView)> exit;
  UniqueFunction<int(const ThreadError &)> error;
  char name[12];  // the record's name, for the error callable (see RecordName)
};

// The registry's release callback for the context: the last reference gone.
inline void ReleaseThreadCallbacks(void *p) noexcept { delete static_cast<ThreadCallbacks *>(p); }

// The context is never NULL while the record holds its reference; the
// checks guard a record whose context was replaced through the C API.
inline int ThreadInitTrampoline(QorThread *t, void *c) noexcept {
  auto *cb = static_cast<ThreadCallbacks *>(c);
  return cb != nullptr ? cb->init(ThreadView(t)) : 0;
}
inline int ThreadLoopTrampoline(QorThread *t, void *c) noexcept {
  auto *cb = static_cast<ThreadCallbacks *>(c);
  return cb != nullptr ? cb->loop(ThreadView(t)) : 0;
}
inline int ThreadExitTrampoline(QorThread *t, void *c) noexcept {
  auto *cb = static_cast<ThreadCallbacks *>(c);
  return cb != nullptr ? cb->exit(ThreadView(t)) : 0;
}
inline int ThreadErrorTrampoline(QorThread *, void *c, int code, int value) noexcept {
  auto *cb = static_cast<ThreadCallbacks *>(c);
  return cb != nullptr ? cb->error(ThreadError{code, value, cb->name}) : 0;
}

// The name QorThreadCreate gives the record (qor/thread.h): the given one cut
// to 11 characters, or "ST" and the low 16 bits of the loop callback's
// address.  Immutable, so the copy here is exact.
inline void RecordName(char (&out)[12], const char *given, QorThreadFn loop) noexcept {
  if (given != nullptr && given[0] != '\0') {
    std::size_t n = 0;
    while (n < sizeof(out) - 1 && given[n] != '\0') n++;
    std::memcpy(out, given, n);
    out[n] = '\0';
  } else {
    std::snprintf(out, sizeof(out), "ST%03lu",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(loop) & 0xFFFFu));
  }
}

// The object set the callables are registered in, made on first use and
// kept for the process's life.  Constant-initialised: no static constructor
// and no dependence on thread-safe statics.
inline std::atomic<QorObjectSet *> gThreadCallbackSet{nullptr};

inline QorObjectSet *ThreadCallbackSet() noexcept {
  QorObjectSet *s = gThreadCallbackSet.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  QorObjectSet *made = ::QorObjectSetNew("qor.cxx.thread");
  if (made == nullptr) return nullptr;
  if (gThreadCallbackSet.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return made;
  ::QorObjectSetPut(made);  // another thread made it first
  return s;
}

// Fills one slot; false when memory for the callable ran out.
template <class F>
bool SetThreadFn(UniqueFunction<int(ThreadView)> &slot, F &&f) {
  if constexpr (kIsNone<F>) {
    return true;
  } else {
    if (IsNullCallable(f)) return true;
    slot = UniqueFunction<int(ThreadView)>::Make(
        [fn = std::forward<F>(f)](ThreadView self) mutable { return InvokeAsInt(fn, self); });
    return static_cast<bool>(slot);
  }
}

template <class F>
bool SetErrorFn(UniqueFunction<int(const ThreadError &)> &slot, F &&f) {
  if constexpr (kIsNone<F>) {
    return true;
  } else {
    static_assert(!std::is_invocable_v<std::decay_t<F> &, ThreadView, int, int>,
                  "the error callable runs with the record's lock held: it takes (const ThreadError &) or "
                  "(code, value), never a ThreadView");
    if (IsNullCallable(f)) return true;
    slot = UniqueFunction<int(const ThreadError &)>::Make([fn = std::forward<F>(f)](const ThreadError &e) mutable {
      if constexpr (std::is_invocable_v<decltype(fn) &, const ThreadError &>) {
        return InvokeAsInt(fn, e);
      } else {
        static_assert(std::is_invocable_v<decltype(fn) &, int, int>,
                      "the error callable takes (const ThreadError &) or (code, value)");
        return InvokeAsInt(fn, e.code, e.value);
      }
    });
    return static_cast<bool>(slot);
  }
}

// Creates the record with `cb` (owned, never NULL) as its managed context.
// The callables are registered first, in a set of our own, so that this
// call holds a reference of its own across QorThreadCreate: the record takes
// one more, and whichever way the creation goes, dropping ours afterwards
// either leaves the record's or deletes the callables.
inline QorThread *CreateThreadWith(const ThreadOptions &options, std::uint32_t flags, ThreadCallbacks *cb) {
  QorObjectSet *set = ThreadCallbackSet();
  if (set == nullptr || ::QorObjectNew(set, cb) == nullptr) {
    delete cb;
    return nullptr;
  }
  const char *name = options.Name().empty() ? nullptr : options.Name().c_str();
  const QorThreadFn loop = cb->loop ? ThreadLoopTrampoline : nullptr;
  RecordName(cb->name, name, loop);
  QorThread *t = ::QorThreadCreate(name, flags, cb, set, ReleaseThreadCallbacks, cb->init ? ThreadInitTrampoline : nullptr,
                                   loop, cb->exit ? ThreadExitTrampoline : nullptr,
                                   cb->error ? ThreadErrorTrampoline : nullptr);
  ::QorObjectPut(set, cb, ReleaseThreadCallbacks);
  return t;
}

template <class Init, class Loop, class Exit, class Error>
QorThread *MakeThread(const ThreadOptions &options, std::uint32_t flags, Init &&init, Loop &&loop, Exit &&exit,
                      Error &&error) {
  if (!options.IsValid()) return nullptr;
  auto *cb = new (std::nothrow) ThreadCallbacks;
  if (cb == nullptr) return nullptr;
  if (!SetThreadFn(cb->init, std::forward<Init>(init)) || !SetThreadFn(cb->loop, std::forward<Loop>(loop)) ||
      !SetThreadFn(cb->exit, std::forward<Exit>(exit)) || !SetErrorFn(cb->error, std::forward<Error>(error))) {
    delete cb;
    return nullptr;
  }
  return CreateThreadWith(options, flags, cb);
}

}  // namespace detail
/** @endcond */

/**
 * @brief Owner of a managed thread whose callbacks are callables.
 *
 * The destructor (and reset() and assignment) stops the run, waiting for it
 * (QorThreadStop, then QorThreadWaitEnd), then destroys the record
 * (QorThreadDestroy), so no run outlives its owner: whatever ended the run (Stop, a SetStop from the owner
 * or the run, a one-shot run, the error callable), it returns only when the
 * run has let go of the callables, and they are deleted on the owner's
 * thread.  Called from the thread's own init, loop or exit callback it can
 * only request the stop: the record, and the callables, then go when that
 * run ends.
 * @warning Never destroy the owner from the thread's error callback (it runs
 *          with the record's lock held).
 */
class Thread : public UniqueHandle<detail::ThreadTraits> {
 public:
  /** @brief An empty owner. */
  Thread() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from QorThreadCreate, or NULL.
   */
  explicit Thread(QorThread *adopt) noexcept : UniqueHandle(adopt) {}

  /**
   * @brief Create an idle thread that calls @p loop on every iteration.
   * @param[in] options Name, pacing and flags.
   * @param[in] loop Callable taking (ThreadView) or nothing, returning int
   *                 or nothing; moved or copied into the record.
   * @return The owner; empty when @p options are invalid, memory ran out or
   *         the record could not be registered.
   */
  template <class Loop>
  static Thread Create(const ThreadOptions &options, Loop &&loop) {
    return Thread(detail::MakeThread(options, options.Flags(), nullptr, std::forward<Loop>(loop), nullptr, nullptr));
  }

  /**
   * @brief Create an idle thread with init, loop, exit and error callables.
   *
   * Any of them may be none: nullptr, a null function pointer or an empty
   * std::function.  Their order of calls and their
   * results are those of QorThreadCreate's callbacks.
   * @param[in] options Name, pacing and flags.
   * @param[in] init  Called once at the start of a run: (ThreadView) or ().
   * @param[in] loop  Called on every iteration: (ThreadView) or ().
   * @param[in] exit  Called once at the end of a run: (ThreadView) or ().
   * @param[in] error Called with the record's lock held when a callback
   *                  fails or the pacing slips: (const ThreadError &) or
   *                  (code, value), with a QOR_THREAD_ERROR_ code; a
   *                  negative result ends the run.  It gets no ThreadView:
   *                  a thread call on its own record would hang the run.
   * @return The owner; empty when @p options are invalid, memory ran out or
   *         the record could not be registered.
   */
  template <class Init, class Loop, class Exit, class Error = std::nullptr_t>
  static Thread Create(const ThreadOptions &options, Init &&init, Loop &&loop, Exit &&exit, Error &&error = nullptr) {
    return Thread(detail::MakeThread(options, options.Flags(), std::forward<Init>(init), std::forward<Loop>(loop),
                                     std::forward<Exit>(exit), std::forward<Error>(error)));
  }

  /**
   * @brief Start a run (QorThreadStart).
   * @retval 0 Started.
   * @retval -22 Empty owner or unknown handle.
   * @retval -16 A run is active or still winding down.
   * @retval -errno The system thread could not be created.
   */
  int Start() const noexcept { return ::QorThreadStart(get()); }

  /**
   * @brief Stop the run and wait for it to end (QorThreadStop).
   *
   * Like QorThreadStop, it waits only for a run it catches active: one
   * stopped with SetStop, or ended by itself, may still be winding down
   * (the destructor waits for it).
   * @retval 0 Known handle (whether or not a run was stopped).
   * @retval -22 Empty owner or unknown handle.
   */
  int Stop() const noexcept { return ::QorThreadStop(get()); }

  /**
   * @brief Ask the run to stop without waiting (QorThreadSetStop).
   * @return The previous running state.
   */
  bool SetStop() const noexcept { return ::QorThreadSetStop(get()) != 0; }

  /**
   * @brief Whether a run is wanted (QorThreadIsRunning).
   * @return true while started and not asked to stop.
   */
  bool IsRunning() const noexcept { return ::QorThreadIsRunning(get()) != 0; }

  /**
   * @brief Whether no run is active (QorThreadIsStop).
   * @return true when idle, or for an empty owner.
   */
  bool IsStopped() const noexcept { return ::QorThreadIsStop(get()) != 0; }

  /**
   * @brief Prepare real-time scheduling for the following runs
   *        (QorThreadSetHighPriority).
   * @retval 0 Prepared.
   * @retval -22 Empty owner or unknown handle.
   * @retval errno The positive error number of the failing attribute call.
   */
  int SetHighPriority() const noexcept { return ::QorThreadSetHighPriority(get()); }

  /**
   * @brief The record's name; prints one ERROR line (see ThreadView::Name).
   * @return The name, at most 11 characters; allocates nothing.
   */
  ThreadName Name() const noexcept { return View().Name(); }

  /**
   * @brief A non-owning view of this thread.
   * @return The view.
   */
  ThreadView View() const noexcept { return ThreadView(get()); }
};

/** @cond QOR_DETAIL */
namespace detail {

// Set once by the run of RunOnce, waited for by its caller.
class OnceLatch {
 public:
  void Set() {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace detail
/** @endcond */

/**
 * @brief Run @p fn once on a temporary managed thread and wait for it.
 *
 * The C++ counterpart of QorThreadSimpleRunning: when it returns 0, @p fn
 * has run exactly once and returned, its run has ended and the record and
 * the callable (with everything it captured) are gone.
 * @param[in] name Thread name (see ThreadOptions); NULL for the default.
 * @param[in] fn   Callable taking (ThreadView) or nothing; its result is
 *                 ignored.
 * @retval 0 @p fn ran.
 * @retval -22 (-EINVAL) @p fn is a null function pointer or an empty
 *         std::function; nothing ran.
 * @retval -12 (-ENOMEM) The thread could not be created; @p fn did not run.
 * @retval -errno QorThreadStart failed; @p fn did not run.
 */
template <class Fn>
int RunOnce(const char *name, Fn &&fn) {
  if (detail::IsNullCallable(fn)) return -EINVAL;
  detail::OnceLatch done;
  Thread t = Thread::Create(ThreadOptions(name).Once(), [&done, f = std::forward<Fn>(fn)](ThreadView self) mutable {
    detail::InvokeAsInt(f, self);
    done.Set();  // the latch outlives this: the caller's Stop waits for our return
  });
  if (!t) return -ENOMEM;
  const int r = t.Start();
  if (r != 0) return r;
  // A one-shot run started by us alone: nothing can stop it before its
  // single iteration, so waiting for the latch cannot hang.
  done.Wait();
  return 0;  // ~Thread waits until the run has let go of the callable, then destroys both
}

/**
 * @brief Run @p fn once on a self-releasing managed thread and return at
 *        once.
 *
 * The C++ counterpart of QorThreadSimpleRunningDetach, with the start's
 * result reported: the record is created with QOR_THREAD_ONCE_SELF_RELEASE,
 * so @p fn runs exactly once and the run then gives back every reference
 * itself; the callable is deleted at the run's end, on its thread.  No
 * handle is returned, since it goes stale on its own.
 * @param[in] name Thread name (see ThreadOptions); NULL for the default.
 * @param[in] fn   Callable taking (ThreadView) or nothing; its result is
 *                 ignored.  It may still be running when this returns.
 * @retval 0 Started.
 * @retval -22 (-EINVAL) @p fn is a null function pointer or an empty
 *         std::function; nothing runs.
 * @retval -12 (-ENOMEM) The thread could not be created; @p fn will not run.
 * @retval -errno QorThreadStart failed; the record and callable were
 *         destroyed and @p fn will not run.
 */
template <class Fn>
int RunDetached(const char *name, Fn &&fn) {
  if (detail::IsNullCallable(fn)) return -EINVAL;
  QorThread *t = detail::MakeThread(
      ThreadOptions(name), QOR_THREAD_ONCE_SELF_RELEASE, nullptr,
      [f = std::forward<Fn>(fn)](ThreadView self) mutable { detail::InvokeAsInt(f, self); }, nullptr, nullptr);
  if (t == nullptr) return -ENOMEM;
  const int r = ::QorThreadStart(t);
  // A started run owns the creation reference (and the handle may be stale
  // already); an unstarted record is still ours to give back.
  if (r != 0) ::QorThreadDestroy(t);
  return r;
}

}  // namespace qor

#endif  // QOR_THREAD_HPP
