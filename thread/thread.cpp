// SPDX-License-Identifier: MIT
// thread/thread.cpp - managed threads.
//
// A QorThread is a registered record (thread_internal.h) that owns at most
// one system thread at a time.  QorThreadStart launches QorThreadRunLoop
// (thread_run.cpp) on a new system thread; the run loop calls the record's
// callbacks and paces them (2 ms, or drift-free against a fixed base in
// periodic mode) until a stop request, a one-shot flag or the error callback
// ends it.
//
// Exactly-once hand-offs, all decided under the record's lock:
//  - references: QorThreadStart takes the run's references (record and
//    held context) before the system thread exists, so a run never looks
//    up its own, possibly already reused, address; the creation reference
//    (and the context's creation-time reference with it) is dropped once,
//    by whichever of QorThreadDestroy or a self-releasing run wins the
//    frame's destroy claim (ObjectRef::ClaimDestroy).  The claim is made
//    under `lock`, which marks the record `retired` in the same critical
//    section, so no start or context change slips in after it.
//  - the system thread: a QorThreadStop that catches a run active claims the
//    join (`joinClaimed`); a run that ends unclaimed detaches itself.  So
//    every system thread is joined or detached exactly once.
//  - the run's end: a run marks itself stopped, lets go of its context
//    references, and only then sets `releasedSeq` to its own `runSeq`.
//    QorThreadWaitEnd waits for that latch whatever ended the run (a
//    set-stop, a one-shot flag, the error callback), except on the run's
//    own thread: an owner whose callables live in the context (the C++
//    owner) must not return while the run still uses them or drops them.
//    QorThreadStop waits only for a run it catches active, and joins it.
//
// Lock order: docs/ARCHITECTURE.md, "Global state" (a record's `lock` is
// lock 1 there).  The error callback runs with `lock` held.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/alloc.h"
#include "core/dcheck.h"
#include "core/log.h"
#include "core/module.h"
#include "core/port.h"
#include "core/text.h"
#include "qor/thread.h"
#include "thread/thread_internal.h"

namespace qor {

ContextRef CreationContextOf(const QorThread *rec) {
  if (rec->contextHeld == 0 || rec->context == nullptr) return kNoContext;
  return ContextRef{rec->contextSet, rec->context, rec->contextRelease, true};
}

void DropContextRef(QorThread *rec, const ContextRef &c) {
  if (!c.held) return;
  if (QorObjectPut(c.set, c.context, c.release) != nullptr) return;
  MutexLock l(rec->lock);
  if (rec->context == c.context) {
    rec->context = nullptr;
    rec->contextHeld = 0;
  }
}

}  // namespace qor

namespace {

constexpr useconds_t kStopPollUs = 10000;

qor::ModuleSet gThreadSetObjs("qor.thread.set");

using qor::ContextRef;
using qor::CreationContextOf;
using qor::DropContextRef;
using qor::kAttrInitialised;
using qor::kAttrNone;
using qor::kAttrPrepared;
using qor::kNoContext;
using qor::QorThreadGetDefaultSet;
using qor::QorThreadRelease;
using qor::ThreadCall;
using qor::ThreadRef;

#ifdef QOR_FAULT_INJECTION
std::atomic<int> gFailCreations{0};
std::atomic<int> gFailCreationError{0};
#endif
// The fallback from refused real-time attributes is printed once per process.
std::atomic<bool> gRefusalPrinted{false};

// pthread_t is an integer on glibc and a pointer elsewhere; the busy line
// prints its low bits.
inline unsigned TidBits(pthread_t t) { return static_cast<unsigned>((uintptr_t)t); }

// One pthread_create; fault-injection builds can make it fail.
int SpawnSystemThread(pthread_t *tid, const pthread_attr_t *attr, QorThread *rec) {
#ifdef QOR_FAULT_INJECTION
  for (int n = gFailCreations.load(); n > 0;) {
    if (gFailCreations.compare_exchange_weak(n, n - 1)) return gFailCreationError.load();
  }
#endif
  return pthread_create(tid, attr, qor::QorThreadRunLoop, rec);
}

// A thread with default attributes apart from the chosen stack size.
int SpawnWithStack(pthread_t *tid, QorThread *rec) QOR_REQUIRES(rec->lock) {
  if (rec->stackSize == 0) return SpawnSystemThread(tid, nullptr, rec);
  pthread_attr_t attr;
  int e = pthread_attr_init(&attr);
  if (e != 0) return e;
  e = pthread_attr_setstacksize(&attr, rec->stackSize);
  if (e == 0) e = SpawnSystemThread(tid, &attr, rec);
  pthread_attr_destroy(&attr);
  return e;
}

// The stack size a thread made with default attributes gets now; 0 when
// the C library cannot tell.
size_t DefaultStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_attr_init(&attr) != 0) return 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

// Returns 0 or the error number of the creation.
int CreateSystemThread(QorThread *rec, pthread_t *tid) QOR_REQUIRES(rec->lock) {
  if (rec->attrState == kAttrPrepared) {
    // The prepared attributes keep the size an earlier start wrote into
    // them: 0 (the default) has to be written back explicitly.
    const size_t stack = rec->stackSize != 0 ? rec->stackSize : DefaultStackSize();
    if (stack != 0) pthread_attr_setstacksize(&rec->attr, stack);
    int e = SpawnSystemThread(tid, &rec->attr, rec);
    if (e == 0) return 0;
    // Real-time scheduling needs a privilege the process may not have (and
    // emulators do not support it): run with default scheduling rather than
    // not at all.  Anything else (EAGAIN: out of threads or memory) is the
    // start's own failure.  An unprivileged program starting threads in a
    // loop is told once, not at every start.
    if (e != EPERM && e != EINVAL && e != ENOTSUP) return e;
    if (!gRefusalPrinted.exchange(true, std::memory_order_relaxed)) {
      QOR_LOG_ERROR_AS(LOG_WARNING, "Thread (%s) real-time attributes refused: %s; default attributes used\n", rec->name, qor::ErrorText(e).c_str());
    }
  }
  return SpawnWithStack(tid, rec);
}

// The context as a new run holds it: its own reference on a held context,
// so that a destroy during the run cannot take the context away under it.
// A context no longer registered is forgotten.
ContextRef TakeRunContext(QorThread *rec) QOR_REQUIRES(rec->lock) {
  ContextRef run = CreationContextOf(rec);
  if (!run.held) return ContextRef{rec->contextSet, rec->context, nullptr, false};  // unmanaged
  run.context = QorObjectGet(run.set, run.context);
  if (run.context == nullptr) {  // no longer registered
    rec->context = nullptr;
    rec->contextHeld = 0;
    return kNoContext;
  }
  return run;
}

// Starts a run on an idle, unretired record whose run reference the caller
// took: 0 when the new system thread has the references, else the negated
// error number of the creation, with the record idle again and the run's
// context reference, for the caller to drop without `lock`, in `*unused`.
int LaunchRun(QorThread *rec, ContextRef *unused) QOR_REQUIRES(rec->lock) {
  const ContextRef run = TakeRunContext(rec);
  rec->runContext = run;
  rec->running = 1;
  rec->stopped = 0;
  rec->joinClaimed = 0;
  rec->runSeq++;
  pthread_t tid{};  // written by a successful CreateSystemThread
  const int e = CreateSystemThread(rec, &tid);
  if (e != 0) {
    rec->running = 0;
    rec->stopped = 1;
    rec->tid = 0;
    *unused = rec->runContext;
    rec->runContext = kNoContext;
    rec->releasedSeq = rec->runSeq;  // no run holds it
    return -e;
  }
  rec->tid = tid;
  rec->runThread = tid;
  return 0;
}

// Ends an active run of another thread: claims its join and waits until it
// has stopped.  True, with the system thread to join in `*joinTid`, when it
// claimed the join.  From the run itself, only asks it to end (it cannot
// wait for its own end).  `lock` is dropped while waiting.
bool ClaimJoinAndAwaitEnd(QorThread *rec, pthread_t *joinTid) QOR_REQUIRES(rec->lock) {
  if (rec->running == 0 || rec->stopped != 0 || rec->tid == 0) return false;
  if (pthread_equal(rec->tid, pthread_self())) {
    rec->running = 0;
    return false;
  }
  *joinTid = rec->tid;
  rec->joinClaimed = 1;
  const uint32_t seq = rec->runSeq;
  // Polls every 10 ms (the run's end also wakes us at once), clearing
  // `running` each time.  A new start after our run's end bumps runSeq,
  // so we never wait for, or stop, a run that is not ours.
  while (rec->stopped == 0 && rec->runSeq == seq) {
    rec->running = 0;
    rec->cond.WaitUntil(rec->lock, qor::MonotonicDeadline(kStopPollUs));
  }
  return true;
}

// Waits until the latest run has ended and let go of its context (the
// `releasedSeq` latch), or a new start replaced it.  False, at once, when
// called on that run's own thread, which cannot wait for its own end.  The
// run's thread is alive until the latch, so `runThread` still names it.
// `lock` is dropped while waiting.
bool AwaitRunLetGo(QorThread *rec) QOR_REQUIRES(rec->lock) {
  const uint32_t seq = rec->runSeq;
  if (rec->releasedSeq == seq) return true;
  if (pthread_equal(rec->runThread, pthread_self())) return false;
  while (rec->releasedSeq != seq && rec->runSeq == seq) {
    rec->cond.WaitUntil(rec->lock, qor::MonotonicDeadline(kStopPollUs));
  }
  return true;
}

#ifdef QOR_FAULT_INJECTION
std::atomic<void (*)()> gAfterDestroyClaim{nullptr};
#endif

// The destroy claim, made under `lock` with the retirement that follows
// it.  Fault-injection builds call a test's hook right after a claim, so
// that a test can try a start at that very point.
bool ClaimDestroyOf(QorThread *rec, const ThreadRef &ref) QOR_REQUIRES(rec->lock) {
  (void)rec;  // named for the analysis: the claim is made under its lock
  if (!ref.ClaimDestroy()) return false;
#ifdef QOR_FAULT_INJECTION
  if (void (*hook)() = gAfterDestroyClaim.load()) hook();
#endif
  return true;
}

// Not analysed: fills a record nobody else can see yet.
QorThread *QorThreadAllocAndInit(const char *name, uint32_t flags, void *context, QorObjectSet *contextSet,
                                 QorObjectReleaseFn contextRelease, QorThreadFn init, QorThreadFn loop,
                                 QorThreadFn exit, QorThreadErrorFn error) QOR_NO_THREAD_SAFETY_ANALYSIS {
  QorThread *rec = static_cast<QorThread *>(qor::Calloc(1, sizeof(QorThread)));
  if (rec == nullptr) return nullptr;
  // Unreachable on glibc, whose mutex and condition variable inits with
  // these attributes cannot fail; kept for C libraries where they can.
  if (!qor::InitLocks(rec->lock, &rec->cond)) {  // GCOVR_EXCL_START
    free(rec);
    return nullptr;
  }  // GCOVR_EXCL_STOP
  rec->running = 0;
  rec->stopped = 1;
  rec->tid = 0;
  rec->initCb = init;
  rec->loopCb = loop;
  rec->exitCb = exit;
  rec->errorCb = error;
  if (context != nullptr) {
    if (contextSet == nullptr) {
      // Managed: the registration in the default set is the creation-time
      // reference.  Unmanaged: stored as it is.
      rec->context = contextRelease != nullptr ? QorObjectNew(nullptr, context) : context;
      rec->contextHeld = contextRelease != nullptr && rec->context != nullptr;
    } else {
      // Referenced for the record's life, with or without a release
      // function: without one, the last put just forgets the registration.
      rec->contextSet = contextSet;
      rec->context = QorObjectGet(contextSet, context);
      rec->contextHeld = rec->context != nullptr;
    }
  }
  if (contextRelease != nullptr) rec->contextRelease = contextRelease;
  if ((flags & qor::kThreadPeriodic) != 0) {
    uint32_t p = flags & QOR_THREAD_PERIOD_MASK;
    if (p < 2) p = 2;
    if (p > 2000) p = 2000;
    rec->periodMs = static_cast<int32_t>(p);
    rec->flags = qor::kThreadPeriodic;
  } else {
    rec->periodMs = 2;
    rec->flags = flags;
  }
  if (name != nullptr && name[0] != '\0') {
    qor::CopyText(rec->name, name);
  } else {
    snprintf(rec->name, sizeof(rec->name), "ST%03lu",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(loop) & 0xFFFFu));
  }
  return rec;
}

// Release of a record that was never registered: it still holds its
// context's creation-time reference.  Not analysed: its only holder reads it.
void QorThreadReleaseUnregistered(void *handle) QOR_NO_THREAD_SAFETY_ANALYSIS {
  QorThread *rec = static_cast<QorThread *>(handle);
  const ContextRef c = CreationContextOf(rec);
  if (c.held) QorObjectPut(c.set, c.context, c.release);
  QorThreadRelease(rec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------

QorThread *QorThreadCreate(const char *name, uint32_t flags, void *context, QorObjectSet *contextSet,
                           QorObjectReleaseFn contextRelease, QorThreadFn init, QorThreadFn loop, QorThreadFn exit,
                           QorThreadErrorFn error) {
  QorThread *rec =
      QorThreadAllocAndInit(name, flags, context, contextSet, contextRelease, init, loop, exit, error);
  if (qor::RegisterOrRelease(QorThreadGetDefaultSet(), rec, QorThreadReleaseUnregistered) == nullptr) return nullptr;
  if ((flags & QOR_THREAD_HIGH_PRIORITY) != 0) QorThreadSetHighPriority(rec);
  return rec;
}

int QorThreadStart(QorThread *thread) {
  ThreadCall call(thread);
  if (call.InOwnCallback()) return -EDEADLK;
  ThreadRef &ref = call.ref();
  if (!ref) {
    QOR_LOG_ERROR("Start Error!\n");
    return -EINVAL;
  }
  QorThread *rec = ref.get();
  // The run's own reference, handed to the new thread; it cannot fail while
  // our temporary reference holds the record.
  void *const runRef = QorObjectGet(ref.set(), rec);
  QOR_DCHECK(runRef == rec);
  (void)runRef;
  bool handedOver = false;
  ContextRef unusedCtx = kNoContext;
  int result;
  {
    qor::MutexLock l(rec->lock);
    if (rec->tid != 0 || rec->stopped == 0) {
      QOR_LOG_ERROR("Start Thread (%s) Busy tid %x Stop %d!\n", rec->name, TidBits(rec->tid), rec->stopped);
      result = -EBUSY;
    } else if (rec->retired != 0) {
      // Its owner gave it back: a run now would have nobody to stop it.
      QOR_LOG_ERROR("Start Error!\n");
      result = -EINVAL;
    } else {
      result = LaunchRun(rec, &unusedCtx);
      handedOver = result == 0;
    }
  }
  if (!handedOver) {
    DropContextRef(rec, unusedCtx);
    QorObjectPut(ref.set(), rec, QorThreadRelease);  // never the last: ours is held
  }
  return result;
}

int QorThreadStop(QorThread *thread) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(-EDEADLK, -EINVAL);
  ThreadRef &ref = call.ref();
  QorThread *rec = ref.get();
  bool join = false;
  pthread_t joinTid = 0;
  {
    qor::MutexLock l(rec->lock);
    // Nothing to wait for unless a run is active: a set-stopped run, one
    // that ended on its own or one another stop joins is left to end by
    // itself (QorThreadWaitEnd waits for it).
    join = ClaimJoinAndAwaitEnd(rec, &joinTid);
  }
  if (join) pthread_join(joinTid, nullptr);  // the joined run has let go of everything
  return 0;
}

int QorThreadWaitEnd(QorThread *thread) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(-EDEADLK, -EINVAL);
  ThreadRef &ref = call.ref();
  qor::MutexLock l(ref->lock);
  return AwaitRunLetGo(ref.get()) ? 0 : -EDEADLK;
}

int QorThreadSetStop(QorThread *thread) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(0, 0);
  ThreadRef &ref = call.ref();
  qor::MutexLock l(ref->lock);
  const int prev = ref->running;
  ref->running = 0;
  ref->tid = 0;
  return prev;
}

int QorThreadIsRunning(QorThread *thread) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(0, 0);
  ThreadRef &ref = call.ref();
  qor::MutexLock l(ref->lock);
  return ref->running;
}

int QorThreadIsStop(QorThread *thread) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(1, 1);
  ThreadRef &ref = call.ref();
  qor::MutexLock l(ref->lock);
  return ref->stopped;
}

int QorThreadGetName(QorThread *thread, char *buffer, size_t size) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(0, 0);
  ThreadRef &ref = call.ref();
  if (buffer != nullptr && size > 0) {
    memset(buffer, 0, size);
    qor::MutexLock l(ref->lock);
    const size_t n = strnlen(ref->name, sizeof(ref->name));
    memcpy(buffer, ref->name, n < size ? n : size);
  }
  QOR_LOG_ERROR_AS(LOG_DEBUG, "\n");
  return ref.Drop() ? 1 : 0;
}

int QorThreadSetContext(QorThread *thread, void *context, QorObjectSet *contextSet,
                        QorObjectReleaseFn contextRelease) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(-EDEADLK, -EINVAL);
  ThreadRef &ref = call.ref();
  QorThread *rec = ref.get();
  ContextRef old = kNoContext;
  {
    // The idle test and the replacement are one critical section, so a
    // start cannot slip in between and reference the context being replaced.
    qor::MutexLock l(rec->lock);
    if (rec->stopped == 0 || rec->retired != 0) return -EINVAL;
    old = CreationContextOf(rec);
    rec->context = context;
    rec->contextSet = contextSet;
    rec->contextRelease = contextRelease;
    // A managed context comes with one reference that the caller hands over.
    rec->contextHeld = context != nullptr && contextRelease != nullptr;
  }
  if (old.held) QorObjectPut(old.set, old.context, old.release);
  return 0;
}

int QorThreadDestroy(QorThread *thread) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(-EDEADLK, -EINVAL);
  ThreadRef &ref = call.ref();
  QorThread *rec = ref.get();
  ContextRef creation = kNoContext;
  {
    // Claimed under `lock` (see the file comment).  Only one destroy (or
    // the self-releasing run) gives back the creation references.
    qor::MutexLock l(rec->lock);
    if (!ClaimDestroyOf(rec, ref)) return -EINVAL;
    rec->retired = 1;
    creation = CreationContextOf(rec);
  }
  if (creation.held) QorObjectPut(creation.set, creation.context, creation.release);
  return ref.FinishDestroy() ? 1 : 0;  // inverted against the other families, as specified
}

int QorThreadSetStackSize(QorThread *thread, size_t bytes) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(-EDEADLK, -EINVAL);
  ThreadRef &ref = call.ref();
  if (bytes != 0 && bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) return -EINVAL;
  // Some C libraries want whole pages; a size too large to round up is
  // refused rather than wrapped to 0 (the default).
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (page != 0 && bytes % page != 0) {
    if (bytes > SIZE_MAX - (page - bytes % page)) return -EINVAL;
    bytes += page - bytes % page;
  }
  qor::MutexLock l(ref->lock);
  ref->stackSize = bytes;
  return 0;
}

namespace {
// The result `err` of the pthread attribute call named `call`; a failure is
// printed as "<call> <error text>" under the name `caller`.
int AttrStep(int err, const char *call, const char *caller) {
  if (err != 0) QOR_LOG_ERROR_NAMED(caller, "%s %s\n", call, qor::ErrorText(err).c_str());
  return err;
}
}  // namespace

int QorThreadSetHighPriority(QorThread *thread) {
  ThreadCall call(thread);
  if (call.Refused()) return call.Refusal(-EDEADLK, -EINVAL);
  ThreadRef &ref = call.ref();
  QorThread *rec = ref.get();
  qor::MutexLock l(rec->lock);
  if (rec->attrState != kAttrNone) pthread_attr_destroy(&rec->attr);
  rec->attrState = kAttrNone;
  if (int e = AttrStep(pthread_attr_init(&rec->attr), "pthread_attr_init", __func__)) return e;
  rec->attrState = kAttrInitialised;
  const int priority = sched_get_priority_max(SCHED_FIFO);
  int inherit = 0;
  if (int e = AttrStep(pthread_attr_getinheritsched(&rec->attr, &inherit), "pthread_attr_getinheritsched", __func__)) return e;
  if (inherit == PTHREAD_EXPLICIT_SCHED) {
    // Unreachable with the C libraries we know: a fresh attribute object
    // inherits; the line stays for one whose default differs.
    QOR_LOG_NOTICE_AS(LOG_DEBUG, "PTHREAD_EXPLICIT_SCHED\n");  // GCOVR_EXCL_LINE
  } else if (inherit == PTHREAD_INHERIT_SCHED) {
    QOR_LOG_NOTICE_AS(LOG_DEBUG, "PTHREAD_INHERIT_SCHED\n");
    inherit = PTHREAD_EXPLICIT_SCHED;
  }
  if (int e = AttrStep(pthread_attr_setinheritsched(&rec->attr, inherit), "pthread_attr_setinheritsched", __func__)) return e;
  if (int e = AttrStep(pthread_attr_setschedpolicy(&rec->attr, SCHED_FIFO), "pthread_attr_setschedpolicy", __func__)) return e;
  sched_param param;
  memset(&param, 0, sizeof(param));
  param.sched_priority = priority;
  if (int e = AttrStep(pthread_attr_setschedparam(&rec->attr, &param), "pthread_attr_setschedparam", __func__)) return e;
  rec->attrState = kAttrPrepared;
  return 0;
}

#undef QOR_RETURN_IF_ATTR_FAILS

// ---------------------------------------------------------------------------
// White-box view for the module's internal tests
// ---------------------------------------------------------------------------

namespace qor {

ModuleSet &QorThreadGetDefaultSet() { return gThreadSetObjs; }

// Not analysed: the last reference is gone, nobody else can reach the record.
void QorThreadRelease(void *handle) QOR_NO_THREAD_SAFETY_ANALYSIS {
  QorThread *rec = static_cast<QorThread *>(handle);
  rec->cond.Signal();
  rec->cond.Destroy();
  rec->lock.Destroy();
  if (rec->attrState != kAttrNone) pthread_attr_destroy(&rec->attr);
  free(rec);
}

int ThreadWaitUntil(QorThread *thread, const timespec &deadline) {
  ThreadRef ref(thread);
  if (!ref) return -EINVAL;
  MutexLock l(ref->lock);
  return ref->cond.WaitUntil(ref->lock, deadline);
}

#if QOR_TEST_HOOKS_ON
bool ThreadSnapshotOf(QorThread *thread, ThreadSnapshot *out) {
  ThreadRef ref(thread);
  if (!ref) return false;
  MutexLock l(ref->lock);
  memset(out, 0, sizeof(*out));
  out->periodMs = ref->periodMs;
  out->flags = ref->flags;
  out->running = ref->running;
  out->stopped = ref->stopped;
  out->hasTid = ref->tid != 0;
  out->attrState = ref->attrState;
  if (ref->attrState != kAttrNone) {
    pthread_attr_getinheritsched(&ref->attr, &out->attrInherit);
    pthread_attr_getschedpolicy(&ref->attr, &out->attrPolicy);
    sched_param p;
    pthread_attr_getschedparam(&ref->attr, &p);
    out->attrPriority = p.sched_priority;
  }
  return true;
}
#endif


#ifdef QOR_FAULT_INJECTION
void ThreadFailNextCreations(int count, int error) {
  gFailCreationError.store(error);
  gFailCreations.store(count > 0 ? count : 0);
}

void ThreadResetRefusalNotice() { gRefusalPrinted.store(false); }

void ThreadAfterDestroyClaim(void (*hook)()) { gAfterDestroyClaim.store(hook); }
#endif

}  // namespace qor
