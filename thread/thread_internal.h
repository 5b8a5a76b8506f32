// thread/thread_internal.h - module-internal view of a managed thread
// record: for the one-shot runners and the module's internal tests
// (nothing here is exported).
#ifndef QOR_THREAD_THREAD_INTERNAL_H
#define QOR_THREAD_THREAD_INTERNAL_H

#include <stdint.h>
#include <time.h>

#include "core/module.h"
#include "qor/thread.h"

namespace qor {

// A copy of a record's stored configuration and run state, read under its
// lock.  attrState: 0 attributes never initialised, 1 initialised but not
// fully prepared, 2 prepared (applied at start).
struct ThreadSnapshot {
  int32_t periodMs;
  uint32_t flags;
  int running;
  int stopped;
  bool hasTid;
  int attrState;
  int attrInherit;  // valid when attrState != 0
  int attrPolicy;
  int attrPriority;
};

// False for an unknown handle.
bool ThreadSnapshotOf(QorThread *thread, ThreadSnapshot *out);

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
using ThreadRef = ObjectRef<QorThread>;

#ifdef QOR_FAULT_INJECTION
// The next `count` system thread creations fail with `error` (a positive
// errno value); count <= 0 turns it off.
void ThreadFailNextCreations(int count, int error);
// The "real-time attributes refused" line is printed once per process; this
// makes the next refusal print it again.
void ThreadResetRefusalNotice();
#endif

}  // namespace qor

#endif  // QOR_THREAD_THREAD_INTERNAL_H
