/* SPDX-License-Identifier: MIT */
// core/module.h - the one frame every handle-based module stands on.
//
//  - ModuleSet: a module's lazily created object set.  Each module reaches
//    its own through one accessor under the family's name, a line that
//    returns the ModuleSet (`ModuleSet &QorMessageQueueSet()`), and hands
//    that to ObjectRef and RegisterOrRelease.  Constant-initialised
//    (no global constructor); the pointer is published with release and read
//    with acquire, and created at most once under the registry mutex
//    (ObjectSetOnce), which the registry's fork handlers keep consistent
//    across a fork: a mutex of the module's own, held by another thread at
//    the fork, would stay held in the child.  If the
//    registry cannot create the set, the pointer stays null and the next call
//    tries again.  No record is ever registered while it is null (see
//    RegisterOrRelease): a record parked in the registry's default set would
//    become unreachable the moment the module's own set appears.
//  - ObjectRef: a scoped registry reference.  Its constructor validates the
//    handle with ObjectPin (a reference of the calling thread that writes no
//    shared line), its destructor drops it with ObjectUnpin and the
//    module's release function, so no return path can forget the put.  It
//    is dropped on the thread that made it (it lives on that thread's stack).  Declare record locks inside its scope: they are then
//    always released before the reference is dropped.
//  - Destroy once: exactly one destroy of a record takes its creation
//    reference.  A destroy holds an ObjectRef, claims the destroy with
//    ClaimDestroy() (false for every later destroy of a record that is still
//    alive: that caller drops only its own reference and returns -EINVAL),
//    does its family's shutdown, then FinishDestroy() drops both references.
//    Every extra reference (a call in progress, a runner keeping a record
//    across its run) is an ObjectRef.
//  - Failed create, one path: the record's locks come first, all or
//    nothing (InitLocks), so a failure there frees only the bare record;
//    from then on every failure, registration included (RegisterOrRelease),
//    hands the record to the module's release function, which copes with
//    whatever is still null.
//
// Lock order: a record mutex is taken after QorObjectGet returns and
// released before QorObjectPut; the registry mutex is taken under no lock
// of ours but a record's.
#ifndef QOR_CORE_MODULE_H
#define QOR_CORE_MODULE_H

#include <stdint.h>

#include <atomic>

#include "core/port.h"
#include "qor/object.h"

namespace qor {

#ifdef QOR_FAULT_INJECTION
// Test hook: `fn` runs inside every registration (QorObjectNew) and every
// creation of a module set while it holds the registry mutex, so a test can
// fork while another thread holds it; null: none.  ObjectHookRun() runs it.
void ObjectHookUnderLock(void (*fn)());
void ObjectHookRun();
// Test hook: `fn` runs inside every pin that stores a slot, with 0 just
// before the slot store and 1 just after its store-then-load, before the
// check (the window of a pin that fails); null: none.
void ObjectHookPinWindow(void (*fn)(int));
#endif

// Under the registry mutex: `*slot` if it is set, else a new set named
// `name`, stored there (null, and the slot left null, when that fails).
QorObjectSet *ObjectSetOnce(std::atomic<QorObjectSet *> *slot, const char *name);

class ModuleSet {
 public:
  explicit constexpr ModuleSet(const char *name) : name_(name) {}
  QorObjectSet *Get() {
    QorObjectSet *s = set_.load(std::memory_order_acquire);
    if (s != nullptr) return s;
    return ObjectSetOnce(&set_, name_);
  }

 private:
  const char *name_;
  std::atomic<QorObjectSet *> set_{nullptr};  // written once, under the registry mutex
};

// Short-lived references for ObjectRef (core/object.cpp): ObjectPin takes
// one for the calling thread, written to a slot of its own instead of the
// shared count when it can (*token then names the slot; 0 means a counted
// reference); ObjectUnpin, on the same thread, drops it and returns true
// when that released the record.
void *ObjectPin(QorObjectSet *set, void *handle, uintptr_t *token);
bool ObjectUnpin(QorObjectSet *set, void *handle, QorObjectReleaseFn release, uintptr_t token);

// Registry side of destroy once: true exactly once per registered record;
// the caller must hold a reference to it.
bool ObjectClaimDestroy(QorObjectSet *set, void *handle);

template <typename T>
class ObjectRef {
 public:
  ObjectRef(ModuleSet &set, const void *handle, QorObjectReleaseFn release)
      : set_(set.Get()),
        release_(release),
        // A missing module set holds no records: refuse rather than look
        // in the registry's default set.
        obj_(set_ != nullptr && handle != nullptr
                 ? static_cast<T *>(ObjectPin(set_, const_cast<void *>(handle), &token_))
                 : nullptr) {}
  ~ObjectRef() { Drop(); }
  ObjectRef(const ObjectRef &) = delete;
  ObjectRef &operator=(const ObjectRef &) = delete;

  explicit operator bool() const { return obj_ != nullptr; }
  T *get() const { return obj_; }
  T *operator->() const { return obj_; }

  // Drops the reference now.  Returns true when that released the record.
  bool Drop() {
    if (obj_ == nullptr) return false;
    T *o = obj_;
    obj_ = nullptr;
    return ObjectUnpin(set_, o, release_, token_);
  }
  // Drops one more reference that the caller owns (the creation reference in
  // a Destroy).  Returns true when that released the record.  Call after
  // Drop(); the record must not be touched afterwards.
  bool DropAnother(T *obj) {
    return QorObjectPut(set_, obj, release_) == nullptr;
  }
  QorObjectSet *set() const { return set_; }

  // Destroy once (see the file comment).  ClaimDestroy on an empty ref is
  // false.  FinishDestroy drops this reference and then the creation
  // reference; true when that released the record, which must not be
  // touched afterwards.
  bool ClaimDestroy() const { return obj_ != nullptr && ObjectClaimDestroy(set_, obj_); }
  bool FinishDestroy() {
    T *o = obj_;
    Drop();
    return DropAnother(o);
  }

 private:
  QorObjectSet *set_;
  QorObjectReleaseFn release_;
  uintptr_t token_ = 0;  // before obj_: the constructor's pin writes it
  T *obj_;
};

// Initialises a record's mutex and, if given, its condition variable: true
// when both are ready; false with neither left initialised.
inline bool InitLocks(Mutex &mu, CondVar *cv = nullptr, bool adaptive = false) {
  if ((adaptive ? mu.InitAdaptive() : mu.Init()) != 0) return false;
  if (cv != nullptr && cv->Init() != 0) {
    mu.Destroy();
    return false;
  }
  return true;
}

// Registers a freshly built record in the module's set; on failure (also
// when the set itself cannot be created) releases it with `release` (module
// release functions take the record as an untyped pointer, the registry's
// callback type) and returns null.
template <typename T>
T *RegisterOrRelease(ModuleSet &set, T *rec, QorObjectReleaseFn release) {
  if (rec == nullptr) return nullptr;
  QorObjectSet *s = set.Get();
  if (s == nullptr || QorObjectNew(s, rec) == nullptr) {
    release(rec);
    return nullptr;
  }
  return rec;
}

}  // namespace qor

#endif  // QOR_CORE_MODULE_H
