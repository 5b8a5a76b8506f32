/* SPDX-License-Identifier: MIT */
// core/thread_annotations.h - lock rules written where the compiler checks
// them: Clang's thread-safety analysis (-Wthread-safety; the build option
// QOR_THREAD_SAFETY turns it on with -Werror).  Other compilers see nothing.
//
// How a record states its rules:
//   qor::Mutex lock;
//   int count QOR_GUARDED_BY(lock);          // read or written only under lock
//   Node *head QOR_PT_GUARDED_BY(lock);      // the pointee is guarded
//   static void Grow(Rec *rec) QOR_REQUIRES(rec->lock);   // caller holds it
//   static void Stop(Rec *rec) QOR_EXCLUDES(rec->lock);   // caller must not
// A function that takes or drops a lock for its caller says so with
// QOR_ACQUIRE / QOR_RELEASE; QOR_NO_THREAD_SAFETY_ANALYSIS is for the few
// bodies the analysis cannot follow (say why beside it).
#ifndef QOR_CORE_THREAD_ANNOTATIONS_H
#define QOR_CORE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define QOR_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QOR_THREAD_ANNOTATION_(x)
#endif

// On a class: its objects are locks ("mutex" names the kind in messages).
#define QOR_CAPABILITY(kind) QOR_THREAD_ANNOTATION_(capability(kind))
// On a class: an object that holds a lock for its own lifetime (RAII).
#define QOR_SCOPED_CAPABILITY QOR_THREAD_ANNOTATION_(scoped_lockable)

// On data: accessed only with the lock held (shared suffices for reading).
#define QOR_GUARDED_BY(x) QOR_THREAD_ANNOTATION_(guarded_by(x))
// On a pointer: what it points to is accessed only with the lock held.
#define QOR_PT_GUARDED_BY(x) QOR_THREAD_ANNOTATION_(pt_guarded_by(x))

// On a lock: the order in which locks may be taken.
#define QOR_ACQUIRED_BEFORE(...) QOR_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define QOR_ACQUIRED_AFTER(...) QOR_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// On functions: the caller must hold the lock (exclusively, or at least
// shared), or must not hold it.
#define QOR_REQUIRES(...) QOR_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define QOR_REQUIRES_SHARED(...) QOR_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define QOR_EXCLUDES(...) QOR_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// On functions: the lock is held on return (acquire), or no longer held
// (release); without an argument, the object's own lock.  RELEASE_GENERIC
// drops a lock held either way (a reader-writer lock's one Unlock).
#define QOR_ACQUIRE(...) QOR_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define QOR_ACQUIRE_SHARED(...) QOR_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define QOR_RELEASE(...) QOR_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define QOR_RELEASE_SHARED(...) QOR_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define QOR_RELEASE_GENERIC(...) QOR_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
// The lock is held on return when the function returned `result`.
#define QOR_TRY_ACQUIRE(...) QOR_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))

// On functions: returns (a reference to) the lock named, or checks at run
// time that it is held.
#define QOR_RETURN_CAPABILITY(x) QOR_THREAD_ANNOTATION_(lock_returned(x))
#define QOR_ASSERT_CAPABILITY(x) QOR_THREAD_ANNOTATION_(assert_capability(x))

// On a function: its body is not analysed (its annotations still bind callers).
#define QOR_NO_THREAD_SAFETY_ANALYSIS QOR_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // QOR_CORE_THREAD_ANNOTATIONS_H
