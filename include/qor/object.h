/* SPDX-License-Identifier: MIT */
/**
 * @file qor/object.h
 * @brief the object registry: validated, reference-counted handles.
 *
 * Conventions
 *  - A handle is an untyped pointer value (in practice a record's address).
 *    The registry never dereferences it: it only stores and compares values,
 *    so a stale, foreign or arbitrary pointer is simply "not registered".
 *  - Handles live in named object sets.  Passing a null set to
 *    QorObjectNew, QorObjectGet and QorObjectPut selects the registry's
 *    default set ("qor.object.sys.def"), whose address is never handed out.
 *    A lookup costs the same however many handles are registered.
 *  - Every registration has a count: 1 at QorObjectNew, +1 per successful
 *    QorObjectGet, -1 per QorObjectPut.  When it reaches zero the entry is
 *    removed and the release callback runs exactly once, on the thread that
 *    dropped the last reference, with no registry lock held: it may call any
 *    registry function.
 *  - All functions may be called from any thread.  QorObjectGet, and a
 *    QorObjectPut that leaves references, of a registered handle take no
 *    lock and write nothing that a call on another handle writes; every
 *    other call (registering, the last put, set calls, and any call on an
 *    unknown handle) is serialised by one global mutex.  Nothing here prints.
 *  - Cancellation: the library's waits on its records (a queue's receive,
 *    a managed thread's stop and wait, every other wait on a condition)
 *    and its paced sleeps are not cancellation points.  A thread cancelled
 *    inside one finishes the call as if no cancel had come and is
 *    cancelled at its next cancellation point outside the library, so no
 *    record lock or reference is left behind.
 *  - Not async-signal-safe: a signal handler must not call these functions
 *    (a call that needs the mutex may meet it held by the thread the
 *    handler interrupted).  A count is never lost to a handler, though:
 *    every update is one atomic compare-and-swap, in a process with one
 *    thread too.
 *  - fork(): a child of a process with threads may create, use and destroy
 *    handles of its own, whatever the parent's other threads were doing in
 *    the library at the fork (the mutex is held across the fork, which so
 *    waits for a registry call in progress, never for application code).
 *    The handles the child inherited name the parent's records: use none
 *    of them there, not even to destroy them.  A thread of the parent that
 *    was inside a call on one is not in the child, and what it held there
 *    (the record's lock, its reference) stays held for ever.  Between
 *    fork() and exec() or _exit() nothing of the library runs but its fork
 *    handlers.  This goes beyond what POSIX promises such a child (only
 *    async-signal-safe calls) and needs a C library whose allocator and
 *    standard output survive a fork, as glibc's do.  A signal handler that
 *    forks may have interrupted a registry call of its own thread: it must
 *    use _Fork() (no fork handlers) and then exec or _exit only.
 */
#ifndef QOR_OBJECT_H
#define QOR_OBJECT_H

#include "qor/export.h"

QOR_BEGIN_DECLS

/** A named object set (opaque). */
typedef struct QorObjectSet QorObjectSet;

/** Release callback: called once with the handle when its last reference goes. */
typedef void (*QorObjectReleaseFn)(void *handle);

/**
 * @brief Create a new, empty object set.
 * @param[in] name Informational name; its first 15 characters are kept.
 * @return The set with one (creator's) reference, or NULL when @p name is
 *         NULL or empty or memory ran out.  Two sets may share a name.
 */
QOR_API QorObjectSet *QorObjectSetNew(const char *name);

/**
 * @brief Take one more reference on a live set.
 * @param[in] set The set.
 * @return @p set, or NULL when @p set is NULL or not a live set.
 * @note A NULL set is never mapped to the default set here.
 */
QOR_API QorObjectSet *QorObjectSetGet(QorObjectSet *set);

/**
 * @brief Drop one reference on a set.
 *
 * At zero the set is withdrawn: no later call finds it.  It is freed at once
 * when it holds no entries; otherwise it stays allocated but unreachable
 * (this only happens when a set is put more often than it was got, since
 * every entry holds a reference on its set).
 * @param[in] set The set.
 * @return @p set if it still exists after the drop (also when withdrawn but
 *         not freed); NULL when @p set is NULL or unknown, or was freed here.
 */
QOR_API QorObjectSet *QorObjectSetPut(QorObjectSet *set);

/**
 * @brief Register @p handle in @p set with a count of 1.
 * @param[in] set    Target set, or NULL for the default set.
 * @param[in] handle Value to register; must not be NULL.
 * @return @p handle, or NULL when the handle is NULL, already registered in
 *         that set (the existing registration is untouched), the set is
 *         unknown, or memory ran out.  The same value may be registered in
 *         several sets independently.
 */
QOR_API void *QorObjectNew(QorObjectSet *set, void *handle);

/**
 * @brief Validate @p handle and take a reference on it.
 * @param[in] set    The handle's set, or NULL for the default set.
 * @param[in] handle The handle.
 * @return @p handle, or NULL when it is NULL or not registered in @p set
 *         (NULL selects the default set).
 */
QOR_API void *QorObjectGet(QorObjectSet *set, void *handle);

/**
 * @brief Drop a reference on @p handle.
 *
 * When this drops the last reference the entry is removed and @p release
 * (if not NULL) is called with the handle, outside the registry lock.
 * @param[in] set     The handle's set, or NULL for the default set.
 * @param[in] handle  The handle.
 * @param[in] release Release callback, or NULL.
 * @return @p handle if references remain; NULL when this call released it,
 *         or the handle is NULL or not registered in @p set.
 * @warning Never call this while holding a lock that @p release destroys.
 */
QOR_API void *QorObjectPut(QorObjectSet *set, void *handle, QorObjectReleaseFn release);

QOR_END_DECLS

#endif /* QOR_OBJECT_H */
