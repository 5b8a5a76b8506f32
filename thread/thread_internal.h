// thread/thread_internal.h - module-internal view of a managed thread
// record: for the one-shot runners and the module's internal tests
// (nothing here is exported).
#ifndef QOR_THREAD_THREAD_INTERNAL_H
#define QOR_THREAD_THREAD_INTERNAL_H

#include <stdint.h>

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

// Used by the one-shot runners: an extra reference on a record, so that a
// self-releasing run cannot release it (and let its address be reused by
// another thread record) while the runner still calls functions on it.
// ThreadUnpin returns true when it released the record.
bool ThreadPin(QorThread *thread);
bool ThreadUnpin(QorThread *thread);

#ifdef QOR_FAULT_INJECTION
// The next `count` system thread creations fail with `error` (a positive
// errno value); count <= 0 turns it off.
void ThreadFailNextCreations(int count, int error);
#endif

}  // namespace qor

#endif  // QOR_THREAD_THREAD_INTERNAL_H
