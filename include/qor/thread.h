/* SPDX-License-Identifier: MIT */
/**
 * @file qor/thread.h
 * @brief managed threads: a registered record that owns at most one system
 *        thread at a time, and two one-shot runners built on it.
 *
 * Conventions
 *  - A QorThread handle is the address of a record registered in the thread
 *    module's object set ("qor.thread.set").  Every call validates it first:
 *    a stale, destroyed or foreign handle is refused with the documented
 *    unknown-handle result, never dereferenced.
 *  - Results are 0 or positive for success and negative errno values for
 *    failure (-22 -EINVAL, -16 -EBUSY; -35 -EDEADLK for a call the record's
 *    own error callback makes, see QorThreadErrorFn), unless a function says
 *    otherwise.
 *  - A run: QorThreadStart launches a system thread that names itself after
 *    the record, calls init once, then loop again and again, paced by a 2 ms
 *    sleep (or, in periodic mode, against a fixed time base so that
 *    iteration n ends n periods after the start), until a stop request or a
 *    one-shot flag ends it; then exit.  A record can be started again after
 *    its run has ended.
 *  - The context is passed to every callback.  It is *managed* when both the
 *    context and its release function are given: the record then holds a
 *    registry reference on it (the creation-time reference) and every run
 *    holds one more for its duration.
 *  - Every function may be called from any thread, also on the same record
 *    at the same time.  System threads are reclaimed by the library: a run
 *    that ends without a waiting QorThreadStop detaches its own thread.
 *  - Diagnostics go to standard output as ERROR lines (see each function).
 *  - A child made by fork() has only the thread that forked: no run of the
 *    parent's managed threads goes on there, nor the workers of its
 *    asynchronous files, servers and clients.  Their handles are the
 *    parent's (qor/object.h): the child starts, stops and destroys threads
 *    of its own only.
 */
#ifndef QOR_THREAD_H
#define QOR_THREAD_H

#include <stddef.h>
#include <stdint.h>

#include "qor/export.h"
#include "qor/object.h"

QOR_BEGIN_DECLS

/** A managed thread (opaque handle). */
typedef struct QorThread QorThread;

/**
 * @name Flags of QorThreadCreate
 * @{
 */
/** Periodic mode; bits 0 to 15 hold the period in ms, clamped to 2..2000.
 *  Every other bit except QOR_THREAD_HIGH_PRIORITY is then ignored. */
#define QOR_THREAD_PERIODIC 0x80000000u
/** Mask of the period bits in periodic mode. */
#define QOR_THREAD_PERIOD_MASK 0x0000FFFFu
/** QorThreadCreate prepares real-time scheduling (QorThreadSetHighPriority). */
#define QOR_THREAD_HIGH_PRIORITY 0x00010000u
/** Non-periodic only: the loop callback runs exactly once, even when a stop
 *  was requested first, and the run then drops the creation reference itself
 *  (the record releases itself). */
#define QOR_THREAD_ONCE_SELF_RELEASE 0x00000001u
/** Non-periodic only: the loop callback runs at most once. */
#define QOR_THREAD_ONCE 0x00000002u
/** @} */

/**
 * @name Codes passed to the error callback
 * @{
 */
/** Pacing: the computed sleep is below 2000 us or above 2000000 us; the
 *  value is that sleep in us (0 or negative when on time or late). */
#define QOR_THREAD_ERROR_PACING 1
/** The init callback failed; the value is its result. */
#define QOR_THREAD_ERROR_INIT 2
/** The loop callback failed; the value is its result. */
#define QOR_THREAD_ERROR_LOOP 3
/** The exit callback failed; the value is its result. */
#define QOR_THREAD_ERROR_EXIT 4
/** @} */

/**
 * @brief Init, loop and exit callback.
 * @param[in] thread  The record's handle.
 * @param[in] context The record's context (NULL when a managed context is no
 *                    longer registered).
 * @return 0 or positive on success, negative on failure (reported to the
 *         error callback, if any; ignored otherwise).
 * @note Runs on the run's system thread without the record's lock: it may
 *       call any thread function on its own handle except QorThreadStop
 *       (which, called from the run itself, only requests the stop).
 */
typedef int (*QorThreadFn)(QorThread *thread, void *context);

/**
 * @brief Error callback: decides whether the run goes on.
 * @param[in] thread  The record's handle.
 * @param[in] context The record's context.
 * @param[in] code    One of the QOR_THREAD_ERROR_ codes.
 * @param[in] value   The failing result, or the computed sleep for a pacing
 *                    report.
 * @return Negative to end the run (an init failure then skips the loop and
 *         goes to exit; the result after an exit failure is ignored);
 *         otherwise the run goes on (after a pacing report, with a 2 ms
 *         sleep).
 * @warning Runs with the record's lock held: it must not call any thread
 *          function on its own record (the lock is not recursive).  Such a
 *          call is refused at once, without doing anything, rather than
 *          waiting for ever for that lock: QorThreadStart, QorThreadStop,
 *          QorThreadWaitEnd, QorThreadSetContext, QorThreadDestroy,
 *          QorThreadSetStackSize and QorThreadSetHighPriority return -35
 *          (-EDEADLK); QorThreadSetStop,
 *          QorThreadIsRunning and QorThreadGetName return 0 and
 *          QorThreadIsStop 1, as for an unknown handle.  To end the run,
 *          return a negative value.
 */
typedef int (*QorThreadErrorFn)(QorThread *thread, void *context, int code, int value);

/**
 * @brief Create an idle managed thread.
 *
 * Context handling: with @p contextSet NULL and @p contextRelease given, the
 * context is registered in the registry's default set (NULL is stored when
 * that fails, e.g. because it is registered there already); with both NULL
 * it is stored as it is (unmanaged); with @p contextSet given, it must be
 * registered in that set (otherwise NULL is stored), and a reference is
 * taken and kept for the record's life (given back by QorThreadDestroy or
 * by a self-releasing run); each run holds one more for its duration.  With
 * @p contextRelease the context is managed: the last reference releases
 * it.  Without one, the last reference only ends its registration (nothing
 * is called), so the context's owner may drop its own reference at any time.
 *
 * @param[in] name   Thread name, at most 11 characters kept; NULL or empty
 *                   gives "ST" and at least three digits from the loop
 *                   callback's address.
 * @param[in] flags  QOR_THREAD_ flags, or QOR_THREAD_PERIODIC with a period.
 * @param[in] context        Passed to every callback; may be NULL.
 * @param[in] contextSet     Set the context is registered in; may be NULL.
 * @param[in] contextRelease The context's release function; may be NULL.
 * @param[in] init  Called once at the start of a run; may be NULL.
 * @param[in] loop  Called on every iteration; may be NULL (the run then
 *                  only paces until stopped).
 * @param[in] exit  Called once at the end of a run; may be NULL.
 * @param[in] error Error callback; may be NULL.
 * @return The handle, or NULL when memory ran out or the record could not
 *         be registered (nothing is left behind; a managed context's
 *         creation-time reference is dropped again).
 * @note The caller owns the creation reference and gives it back with
 *       QorThreadDestroy, except for a started QOR_THREAD_ONCE_SELF_RELEASE
 *       record, whose run drops it.
 */
QOR_API QorThread *QorThreadCreate(const char *name, uint32_t flags, void *context, QorObjectSet *contextSet,
                                   QorObjectReleaseFn contextRelease, QorThreadFn init, QorThreadFn loop,
                                   QorThreadFn exit, QorThreadErrorFn error);

/**
 * @brief Start a run on a new system thread.
 *
 * Uses the real-time attributes prepared by QorThreadSetHighPriority; when
 * the system refuses them for lack of privilege or support (EPERM, EINVAL,
 * ENOTSUP), the thread starts with default attributes instead, and the
 * first such fallback of the process prints one ERROR line ("Thread (name)
 * real-time attributes refused: ...; default attributes used").  Any other
 * failure to create the system thread (EAGAIN: out of threads or memory)
 * is this call's failure.
 * @param[in] thread Handle.
 * @retval 0 The system thread was created.
 * @retval -22 Unknown or destroyed handle (prints "Start Error!").
 * @retval -16 A run is active or still winding down (prints the busy line
 *         "Start Thread (name) Busy tid ... Stop ...!").
 * @retval -errno The system thread could not be created; the record is idle.
 */
QOR_API int QorThreadStart(QorThread *thread);

/**
 * @brief Stop the run and wait for it to end.
 *
 * Clears the running state every 10 ms until the run has ended, then joins
 * its system thread.  Returns at once when there is nothing to stop: no run,
 * a run already winding down (stopped by another QorThreadStop, ended by a
 * one-shot flag or the error callback), or a run stopped with
 * QorThreadSetStop, whatever its context; such a run may still be calling
 * its exit callback or dropping its context reference.  To wait for it,
 * use QorThreadWaitEnd.
 * @param[in] thread Handle.
 * @retval 0 The handle was known (whether or not there was a run to stop,
 *         and also when this call released a self-releasing record).
 * @retval -22 Unknown handle.
 * @warning A stop request takes effect after the current loop callback and
 *          sleep; the wait has no time limit.  Called from the run's own
 *          callbacks it only requests the stop and returns 0.
 */
QOR_API int QorThreadStop(QorThread *thread);

/**
 * @brief Wait until the latest run has ended and let go of its context,
 *        without asking it to stop.
 *
 * Returns once the run has called its exit callback, marked itself ended
 * and dropped its references on the context (so that the owner of a
 * managed context may free what it refers to), whatever ended it: a
 * QorThreadSetStop, a one-shot flag, the error callback, a QorThreadStop.
 * Returns at once when the record has no run, or its run has ended
 * already; also when a new start replaces the run waited for.  The run's
 * system thread is not joined (one stopped with QorThreadSetStop detaches
 * itself), and the run may still hold its reference on the record itself
 * for a moment, so a QorThreadDestroy that follows may return 0 and leave
 * the release to the run.  Polls every 10 ms with the record's lock
 * released between polls.
 * @param[in] thread Handle.
 * @retval 0 The latest run (if any) has ended and let go of its context.
 * @retval -22 Unknown handle.
 * @retval -35 (-EDEADLK) Called from the run's own init, loop or exit
 *         callback, which cannot wait for its own end, or from its error
 *         callback; nothing was waited for.
 * @warning A run nobody asks to stop is waited for without a time limit.
 * @since QOR_1.2
 */
QOR_API int QorThreadWaitEnd(QorThread *thread);

/**
 * @brief Request the run to stop, without waiting.
 *
 * A later QorThreadStop finds nothing to stop and neither waits nor joins;
 * the run detaches its own system thread when it ends.  QorThreadWaitEnd
 * waits for that end.
 * @param[in] thread Handle.
 * @return The previous running state (1 or 0); 0 for an unknown handle.
 */
QOR_API int QorThreadSetStop(QorThread *thread);

/**
 * @brief Whether a run is wanted (started and not asked to stop).
 * @param[in] thread Handle.
 * @return 1 or 0; 0 for an unknown handle.
 */
QOR_API int QorThreadIsRunning(QorThread *thread);

/**
 * @brief Whether no run is active.
 * @param[in] thread Handle.
 * @return 1 when idle, 0 from a start until the run's end; 1 for an unknown
 *         handle.
 */
QOR_API int QorThreadIsStop(QorThread *thread);

/**
 * @brief Copy the record's name.
 *
 * Fills @p size characters of @p buffer with zeros, then copies at most
 * @p size characters of the name: no terminator is added when the name has
 * @p size characters or more.  Every call on a known handle prints one
 * (empty) ERROR line.
 * @param[in]  thread Handle.
 * @param[out] buffer Receives the name; untouched for an unknown handle; may
 *                    be NULL (nothing is copied).
 * @param[in]  size   Characters available in @p buffer.
 * @retval 0 Copied, or unknown handle.
 * @retval 1 Copied, and this call dropped the record's last reference.
 */
QOR_API int QorThreadGetName(QorThread *thread, char *buffer, size_t size);

/**
 * @brief Replace the context of an idle record.
 *
 * No reference is taken on the new context: a managed context (context and
 * release function given) is adopted with one reference that the caller
 * hands over.  The old managed context's creation-time reference is dropped.
 * @param[in] thread         Handle.
 * @param[in] context        New context; may be NULL.
 * @param[in] contextSet     Its set; may be NULL (the default set).
 * @param[in] contextRelease Its release function; may be NULL (unmanaged).
 * @retval 0 Replaced.
 * @retval -22 Unknown or destroyed handle, or a run is active or winding
 *         down (nothing is changed; a handed-over reference stays the
 *         caller's).
 */
QOR_API int QorThreadSetContext(QorThread *thread, void *context, QorObjectSet *contextSet,
                                QorObjectReleaseFn contextRelease);

/**
 * @brief Give back the creation reference (and the managed context's
 *        creation-time reference).
 *
 * With no run active the record is released at once.  With a run active the
 * handle stays valid (QorThreadStop and the queries still work) until the run
 * ends, which then releases the record on its own system thread.
 * @param[in] thread Handle.
 * @retval 1 The record was released by this call.
 * @retval 0 The record lives on: a run or another thread's call still holds
 *         it; the last of them releases it.
 * @retval -22 Unknown handle, or the record was destroyed already (also by
 *         its own self-releasing run): exactly one destroy gives the creation
 *         reference back; a later one, also while the record still lives,
 *         drops only its own temporary reference.
 * @warning Do not destroy a started QOR_THREAD_ONCE_SELF_RELEASE record: its
 *          run owns the creation reference (a call that comes first takes it
 *          over harmlessly, one that comes after the run gets -22).
 */
QOR_API int QorThreadDestroy(QorThread *thread);

/**
 * @brief Choose the stack size of the following runs.
 *
 * Call before QorThreadStart; the size applies to every later start of the
 * record (a run already going keeps its stack).  Without this call a run
 * gets the system's default stack size (with glibc the soft limit of
 * RLIMIT_STACK, usually 8 MiB of address space).  Nothing is printed.
 * @param[in] thread Handle.
 * @param[in] bytes  Stack size in bytes, rounded up to whole pages; 0 goes
 *                   back to the system's default.
 * @retval 0 Done.
 * @retval -EINVAL Unknown handle, or @p bytes is not 0 and below
 *         PTHREAD_STACK_MIN, or too large to round up to whole pages.
 * @since QOR_1.1
 */
QOR_API int QorThreadSetStackSize(QorThread *thread, size_t bytes);

/**
 * @brief Prepare real-time scheduling for the following runs.
 *
 * Prepares first-in-first-out scheduling at the highest priority of that
 * policy, with explicit (not inherited) scheduling; QorThreadStart applies it.
 * @warning A thread started with these attributes (privileged process) runs
 *          at the highest real-time priority of the system: it takes its
 *          core from every ordinary thread and from most kernel work for as
 *          long as it is runnable.  A loop callback that never sleeps or
 *          blocks (a busy poll, or a periodic loop that is always late and
 *          has no error callback, so it goes on without sleeping) keeps
 *          that core for itself until the run ends; on a single-core device
 *          the whole system stalls.  Only the kernel's real-time throttling,
 *          where configured, gives some time back.
 * @param[in] thread Handle.
 * @retval 0 Prepared (nothing is printed).
 * @retval -22 Unknown handle (nothing is printed).
 * @retval errno The positive error number of the first attribute operation
 *         that failed, which is printed as an ERROR line with its text.
 */
QOR_API int QorThreadSetHighPriority(QorThread *thread);

/**
 * @brief Run @p fn once on a temporary managed thread and wait for it.
 *
 * The thread is created with QOR_THREAD_ONCE_SELF_RELEASE and @p fn as its
 * loop callback; @p fn's result is ignored.
 * @param[in] name           Thread name (see QorThreadCreate); may be NULL.
 * @param[in] context        Passed to @p fn (see QorThreadCreate).
 * @param[in] contextSet     The context's set; may be NULL.
 * @param[in] contextRelease The context's release function; may be NULL.
 * @param[in] fn             The function to run.
 * @retval -22 The thread ran (its record is gone), or could not be created
 *         (prints "QorThreadCreate Failed").
 * @retval 1 The thread could not be started (prints "QorThreadStart %d");
 *         @p fn did not run.
 * @note A managed context's references are all given back when the run ends.
 */
QOR_API int QorThreadSimpleRunning(const char *name, void *context, QorObjectSet *contextSet,
                                   QorObjectReleaseFn contextRelease, QorThreadFn fn);

/**
 * @brief Run @p fn once on a managed thread and return at once.
 *
 * Up to five start attempts are made (the 2nd to 4th failures are printed as
 * "QorThreadStart %d" and followed by a 10 ms sleep).
 * @param[in] name           Thread name (see QorThreadCreate); may be NULL.
 * @param[in] context        Passed to @p fn (see QorThreadCreate).
 * @param[in] contextSet     The context's set; may be NULL.
 * @param[in] contextRelease The context's release function; may be NULL.
 * @param[in] fn             The function to run.
 * @return The handle, or NULL when the thread could not be created (prints
 *         "QorThreadCreate Failed").
 * @note After a successful start the handle may be used for queries until
 *       the run ends and the record releases itself; do not destroy it.
 *       After five failed starts the record is idle and the caller owns its
 *       creation reference (give it back with QorThreadDestroy).
 */
QOR_API QorThread *QorThreadSimpleRunningDetach(const char *name, void *context, QorObjectSet *contextSet,
                                                QorObjectReleaseFn contextRelease, QorThreadFn fn);

QOR_END_DECLS

#endif /* QOR_THREAD_H */
