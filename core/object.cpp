// core/object.cpp - the object registry.
//
// Turns record addresses into validated, reference-counted handles.  Sets
// keep their handles in 256 buckets chosen by address bits 7..14; the list
// of live sets is short (the default set and one per module).  One global,
// non-recursive mutex guards every set, entry, the set list and the default
// set pointer; it is released only around a release callback.  The registry
// never dereferences a handle and never logs.
#include <stdlib.h>
#include <string.h>

#include "core/alloc.h"
#include "core/list.h"
#include "core/port.h"
#include "core/text.h"
#include "qor/object.h"

using qor::list_head;

struct QorObjectSet {
  char name[16];
  int32_t refCount;  // creator + one per entry + one per operation in progress
  list_head buckets[256];
  list_head link;  // place in QorObjectStes
};

namespace {

struct QorObjectNode {
  void *handle;
  int32_t refCount;
  bool destroyClaimed;  // set once by the destroy that takes the creation reference
  list_head link;  // place in its bucket
};

// Constant-initialised: an empty list before any code runs.
list_head QorObjectStes = {&QorObjectStes, &QorObjectStes};
QorObjectSet *DefaultObjectSet = nullptr;
qor::StaticMutex QorObjectGlobalAPILck;

void QorObjectGlobalAPILckLock() { QorObjectGlobalAPILck.Lock(); }
void QorObjectGlobalAPILckUnLock() { QorObjectGlobalAPILck.Unlock(); }

inline unsigned QorObjectSetIndex(const void *handle) {
  return static_cast<unsigned>((reinterpret_cast<uintptr_t>(handle) >> 7) & 0xFF);
}

QorObjectSet *QorObjectSetAllocAndInit(const char *name) {
  QorObjectSet *set = static_cast<QorObjectSet *>(qor::Calloc(1, sizeof(QorObjectSet)));
  if (set == nullptr) return nullptr;
  set->refCount = 1;
  qor::INIT_LIST_HEAD(&set->link);
  for (list_head &b : set->buckets) qor::INIT_LIST_HEAD(&b);
  qor::CopyText(set->name, name);
  qor::list_add_tail(&set->link, &QorObjectStes);
  return set;
}

QorObjectSet *QorObjectDefaultObjectGet() {
  if (DefaultObjectSet == nullptr) DefaultObjectSet = QorObjectSetAllocAndInit("qor.object.sys.def");
  return DefaultObjectSet;
}

// The live set at address `set`, or null.  Sets are compared by address only.
QorObjectSet *QorObjectSetFind(QorObjectSet *set) {
  for (list_head *p = QorObjectStes.next; p != &QorObjectStes; p = p->next) {
    QorObjectSet *s = QOR_LIST_ENTRY(p, QorObjectSet, link);
    if (s == set) return s;
  }
  return nullptr;
}

QorObjectSet *QorObjectSetGetNoLock(QorObjectSet *set) {
  if (set == nullptr) set = QorObjectDefaultObjectGet();
  if (set == nullptr) return nullptr;
  QorObjectSet *s = QorObjectSetFind(set);
  if (s != nullptr) s->refCount++;
  return s;
}

// 0 when freed; -22 when null, or withdrawn but still holding entries.
int QorObjectSetRelease(QorObjectSet *set) {
  if (set == nullptr) return -22;
  qor::list_del_init(&set->link);
  for (const list_head &b : set->buckets) {
    if (!qor::list_empty(&b)) return -22;
  }
  if (set == DefaultObjectSet) DefaultObjectSet = nullptr;
  free(set);
  return 0;
}

QorObjectSet *QorObjectSetPutNoLock(QorObjectSet *set) {
  if (set == nullptr) set = QorObjectDefaultObjectGet();
  if (set == nullptr) return nullptr;
  QorObjectSet *s = QorObjectSetFind(set);
  if (s == nullptr) return nullptr;
  if (--s->refCount > 0) return s;
  return QorObjectSetRelease(s) == 0 ? nullptr : s;
}

QorObjectNode *QorObjectAllocAndInit(QorObjectSet *set, void *handle) {
  QorObjectNode *node = static_cast<QorObjectNode *>(qor::Calloc(1, sizeof(QorObjectNode)));
  if (node == nullptr) return nullptr;
  node->refCount = 1;
  qor::INIT_LIST_HEAD(&node->link);
  node->handle = handle;
  if (set == nullptr) {
    free(node);
    return nullptr;
  }
  qor::list_add_tail(&node->link, &set->buckets[QorObjectSetIndex(handle)]);
  return node;
}

// Called with the registry lock held; drops it around the callback.
int QorObjectRelease(QorObjectNode *node, QorObjectReleaseFn release) {
  if (node == nullptr) return -22;
  qor::list_del_init(&node->link);
  void *handle = node->handle;
  free(node);
  if (release != nullptr) {
    QorObjectGlobalAPILckUnLock();
    release(handle);
    QorObjectGlobalAPILckLock();
  }
  return 0;
}

QorObjectNode *QorObjectFindNode(QorObjectSet *set, void *handle) {
  list_head *bucket = &set->buckets[QorObjectSetIndex(handle)];
  for (list_head *p = bucket->next; p != bucket; p = p->next) {
    QorObjectNode *n = QOR_LIST_ENTRY(p, QorObjectNode, link);
    if (n->handle == handle) return n;
  }
  return nullptr;
}

// The set a registry call acts on: null means the default set.
QorObjectSet *QorObjectSetResolve(QorObjectSet *set) {
  if (set == nullptr) set = QorObjectDefaultObjectGet();
  return set != nullptr ? QorObjectSetFind(set) : nullptr;
}

// The temporary set reference of a lookup is taken and dropped under one
// hold of the registry lock, so nobody could observe it: the lookup only
// resolves the set once.
void *QorObjectGetNoLock(QorObjectSet *set, void *handle) {
  QorObjectSet *s = QorObjectSetResolve(set);
  if (s == nullptr) return nullptr;
  QorObjectNode *n = QorObjectFindNode(s, handle);
  if (n == nullptr) return nullptr;
  n->refCount++;
  return handle;
}

void *QorObjectPutNoLock(QorObjectSet *set, void *handle, QorObjectReleaseFn release) {
  QorObjectSet *s = QorObjectSetResolve(set);
  if (s == nullptr) return nullptr;
  QorObjectNode *n = QorObjectFindNode(s, handle);
  if (n == nullptr) return nullptr;
  if (--n->refCount > 0) return handle;
  // The callback runs with the lock dropped: hold a temporary reference so
  // the set outlives it, then drop the entry's reference and ours.
  s->refCount++;
  QorObjectRelease(n, release);
  QorObjectSetPutNoLock(s);
  QorObjectSetPutNoLock(s);
  return nullptr;
}

}  // namespace

QorObjectSet *QorObjectSetNew(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  qor::StaticMutexLock l(QorObjectGlobalAPILck);
  return QorObjectSetAllocAndInit(name);
}

QorObjectSet *QorObjectSetGet(QorObjectSet *set) {
  if (set == nullptr) return nullptr;
  qor::StaticMutexLock l(QorObjectGlobalAPILck);
  return QorObjectSetGetNoLock(set);
}

QorObjectSet *QorObjectSetPut(QorObjectSet *set) {
  if (set == nullptr) return nullptr;
  qor::StaticMutexLock l(QorObjectGlobalAPILck);
  return QorObjectSetPutNoLock(set);
}

void *QorObjectNew(QorObjectSet *set, void *handle) {
  if (handle == nullptr) return nullptr;
  qor::StaticMutexLock l(QorObjectGlobalAPILck);
  QorObjectSet *s = QorObjectSetGetNoLock(set);  // the new entry's reference
  if (s == nullptr) return nullptr;
  if (QorObjectFindNode(s, handle) != nullptr || QorObjectAllocAndInit(s, handle) == nullptr) {
    QorObjectSetPutNoLock(s);
    return nullptr;
  }
  return handle;
}

void *QorObjectGet(QorObjectSet *set, void *handle) {
  if (handle == nullptr) return nullptr;
  qor::StaticMutexLock l(QorObjectGlobalAPILck);
  return QorObjectGetNoLock(set, handle);
}

void *QorObjectPut(QorObjectSet *set, void *handle, QorObjectReleaseFn release) {
  if (handle == nullptr) return nullptr;
  qor::StaticMutexLock l(QorObjectGlobalAPILck);
  return QorObjectPutNoLock(set, handle, release);
}

namespace qor {

bool ObjectClaimDestroy(QorObjectSet *set, void *handle) {
  if (handle == nullptr) return false;
  StaticMutexLock l(QorObjectGlobalAPILck);
  QorObjectSet *s = QorObjectSetResolve(set);
  if (s == nullptr) return false;
  QorObjectNode *n = QorObjectFindNode(s, handle);
  if (n == nullptr || n->destroyClaimed) return false;
  n->destroyClaimed = true;
  return true;
}

}  // namespace qor
