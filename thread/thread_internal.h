/* SPDX-License-Identifier: MIT */
// thread/thread_internal.h - module-internal view of a managed thread
// record: the record itself, shared by the life cycle (thread.cpp) and the
// run loop (thread_run.cpp), and what the one-shot runners and the module's
// internal tests use (nothing here is exported).
#ifndef QOR_THREAD_THREAD_INTERNAL_H
#define QOR_THREAD_THREAD_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "core/module.h"
#include "core/port.h"
#include "core/testpoint.h"
#include "core/thread_annotations.h"
#include "qor/thread.h"

namespace qor {

// How far QorThreadSetHighPriority got with a record's pthread attributes.
enum ThreadAttrState : int {
  kAttrNone = 0,         // never initialised: nothing to destroy
  kAttrInitialised = 1,  // initialised, a later step failed: destroyed, never used
  kAttrPrepared = 2,     // real-time attributes, applied at every start
};

// A context as one owner holds it; `held` means the owner holds a registry
// reference on it, to be dropped with `release` (null for a context given
// with a set but no release function: its registration is the caller's, we
// only keep it alive).
struct ContextRef {
  QorObjectSet *set;
  void *context;
  QorObjectReleaseFn release;
  bool held;
  // A run's owner waits for such a context to be let go (it may hold the
  // owner's callables).
  bool managed() const { return held && release != nullptr; }
};
constexpr ContextRef kNoContext = {nullptr, nullptr, nullptr, false};

}  // namespace qor

// The record.  The hand-offs between a run and its owner are described at
// the top of thread.cpp.
struct QorThread {
  qor::Mutex lock;       // guards everything below except the immutable config
  qor::CondVar cond;     // broadcast at the end of every run; signalled by release
  pthread_attr_t attr QOR_GUARDED_BY(lock);  // prepared by QorThreadSetHighPriority only
  pthread_t tid QOR_GUARDED_BY(lock);        // system thread of the current run; 0 when none
  QorObjectSet *contextSet QOR_GUARDED_BY(lock);
  void *context QOR_GUARDED_BY(lock);
  QorObjectReleaseFn contextRelease QOR_GUARDED_BY(lock);
  int contextHeld QOR_GUARDED_BY(lock);  // the record holds a reference on `context` (see ContextRef)
  int32_t periodMs;      // 2..2000 in periodic mode, 2 otherwise (immutable)
  uint32_t flags;        // (immutable)
  int running QOR_GUARDED_BY(lock);  // 1 while a run is wanted
  int stopped QOR_GUARDED_BY(lock);  // 1 while no run is active
  char name[12];         // (immutable)
  QorThreadFn initCb, loopCb, exitCb;  // (immutable)
  QorThreadErrorFn errorCb;            // (immutable)
  // Hand-off state (see the file comment of thread.cpp).
  qor::ThreadAttrState attrState QOR_GUARDED_BY(lock);  // kAttrNone in a zero-filled record
  int joinClaimed QOR_GUARDED_BY(lock);  // a QorThreadStop will join the current run
  uint32_t runSeq QOR_GUARDED_BY(lock);  // bumped by every start: tells a waiting stop its run ended
  int retired QOR_GUARDED_BY(lock);      // the destroy is claimed: no new run, no new context
  qor::ContextRef runContext QOR_GUARDED_BY(lock);  // the context as the current run holds it
  pthread_t runThread QOR_GUARDED_BY(lock);  // system thread of the latest run; kept by QorThreadSetStop
  uint32_t releasedSeq QOR_GUARDED_BY(lock);  // runSeq of the latest run that ended and let go of its context
  size_t stackSize QOR_GUARDED_BY(lock);  // bytes for the next runs' stacks; 0: the system's default
};

namespace qor {

// Flags as the record stores them.
constexpr uint32_t kThreadPeriodic = QOR_THREAD_PERIODIC;
constexpr uint32_t kThreadOnceSelfRelease = QOR_THREAD_ONCE_SELF_RELEASE;
constexpr uint32_t kThreadOneShot = QOR_THREAD_ONCE_SELF_RELEASE | QOR_THREAD_ONCE;

// Wrap-safe: run `a` started after run `b`.
inline bool ThreadSeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The context's creation-time reference, if the record holds one.  Read
// under `lock`, or by the only holder of a record never registered.
ContextRef CreationContextOf(const QorThread *rec) QOR_REQUIRES(rec->lock);

// Drops a context reference that was copied out under `lock`; if that
// released the context, forgets it in the record so that nobody drops a
// reference on it again.
void DropContextRef(QorThread *rec, const ContextRef &c) QOR_EXCLUDES(rec->lock);

// Whether this thread is running the error callback of `thread`
// (thread_run.cpp).  That callback holds the record's lock, so a thread call
// on that record from inside it is refused before it would wait for the lock.
bool InOwnErrorCallback(const QorThread *thread);

// The entry function of every system thread (thread_run.cpp): `arg` is the
// record, on which QorThreadStart took the run's references.
void *QorThreadRunLoop(void *arg);

// A copy of a record's stored configuration and run state, read under its
// lock.  attrState is the record's ThreadAttrState.
struct ThreadSnapshot {
  int32_t periodMs;
  uint32_t flags;
  int running;
  int stopped;
  bool hasTid;
  int attrState;
  int attrInherit;  // valid when attrState != kAttrNone
  int attrPolicy;
  int attrPriority;
};

// False for an unknown handle.
#if QOR_TEST_HOOKS_ON
bool ThreadSnapshotOf(QorThread *thread, ThreadSnapshot *out);
#endif

// One timed wait on the record's own condition variable, as QorThreadStop
// makes it, until the absolute `deadline` (read against the clock the
// variable was made with): 0 when woken, ETIMEDOUT, or -EINVAL for an
// unknown handle.
int ThreadWaitUntil(QorThread *thread, const timespec &deadline);

// The module frame of thread records: the "qor.thread.set" set and the
// registry release function.  A ThreadRef is a reference held the way every
// call holds one (the one-shot runners keep one across a self-releasing run,
// so that its address cannot be reused under them).
ModuleSet &QorThreadGetDefaultSet();
void QorThreadRelease(void *handle);
class ThreadRef : public ObjectRef<QorThread> {
 public:
  explicit ThreadRef(const void *thread) : ObjectRef(QorThreadGetDefaultSet(), thread, QorThreadRelease) {}
};

// The prologue of every call on a thread handle.  A call from inside that
// thread's own error callback is refused before it takes a reference (the
// callback holds the record's lock); any other call holds a reference for
// its whole run.  Refusal() gives the call's result for the case that
// applies: `own` inside the callback, `stale` for a handle that names no
// live thread.
class ThreadCall {
 public:
  explicit ThreadCall(const QorThread *thread)
      : own_(InOwnErrorCallback(thread)), ref_(own_ ? nullptr : thread) {}
  bool Refused() const { return own_ || !ref_; }
  bool InOwnCallback() const { return own_; }
  int Refusal(int own, int stale) const { return own_ ? own : stale; }
  ThreadRef &ref() { return ref_; }

 private:
  bool own_;  // before ref_: decides whether ref_ pins
  ThreadRef ref_;
};

#ifdef QOR_FAULT_INJECTION
// The next `count` system thread creations fail with `error` (a positive
// errno value); count <= 0 turns it off.
void ThreadFailNextCreations(int count, int error);
// The "real-time attributes refused" line is printed once per process; this
// makes the next refusal print it again.
void ThreadResetRefusalNotice();
// QorThreadDestroy calls `hook` right after its destroy claim (null: no
// call), so a test can try a start at that very point.
void ThreadAfterDestroyClaim(void (*hook)());
// QorThreadSimpleRunning pauses `us` between its start and its stop (0: no
// pause), so a test can land in that window every time.
void RunnerPauseBeforeStop(long us);
#endif

}  // namespace qor

#endif  // QOR_THREAD_THREAD_INTERNAL_H
