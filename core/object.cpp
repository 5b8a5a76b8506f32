// SPDX-License-Identifier: MIT
// core/object.cpp - the object registry.
//
// Turns record addresses into validated, reference-counted handles.
//
// Design
//  - One hash table for all sets, keyed by (set, handle): open addressing
//    with linear probing over slots that hold an entry's address and, in
//    its alignment bits, a 6-bit tag of the key's hash.  A lookup reads an
//    entry only where the tag matches (1 in 64 of the others), so threads
//    busy with different handles never pull each other's entry lines away
//    by walking past them (a chained table read every entry before its
//    own: with 4 threads on 1,000 handles that cost 1.2-1.6x the peer of
//    the benchmark, against 0.9-1.1x now).  The table doubles when the
//    entries would reach a quarter of its slots, so probes are short
//    whatever the number of handles.  Sets keep only
//    their name, their count and how many entries they hold.
//  - An entry (QorObjectNode) fills one cache line of its own and holds its
//    count in one 64-bit word, `state` = generation << 32 | count.  Entries
//    live in slabs that are never returned to the system (type-stable), so a
//    lock-free reader may always read an entry it found, even one that was
//    released and reused meanwhile.  The generation changes each time an
//    entry dies, so a compare-and-swap on `state` succeeds only on the
//    registration the reader checked.  `state` is a qor::Atomic64
//    (core/atomic64.h), lock-free on every core we build for without
//    libatomic: std::atomic where the core has a 64-bit exclusive pair
//    (x86-64, ARMv6K and later: ldrexd/strexd inline), and below ARMv6K
//    (ARMv5TE, ARMv6) libgcc's __sync_*_8 routines over the kernel's
//    __kuser_cmpxchg64 user helper, every access a compare-and-swap.  Old tables are kept readable too
//    (linked from the new one): they only grow, so all old tables together
//    are smaller than the current one.
//  - QorObjectGet / QorObjectPut, the common path: no lock.  Hash, probe
//    (at most kMaxProbes slots), read a tag match's `state` (count > 0), check
//    `handle` and `set` and swap `state` for count +1 (get) or count -1
//    (put, when the count is at least 2).  The only cache line written is
//    the entry's own: validating two different handles shares no written
//    line, and no shared count moves.
//  - The swap is a compare-and-swap also in a process with one thread: a
//    plain store there would lose the update of a signal handler that runs
//    between its load and its store (and a thread made by raw clone() is
//    invisible to any "single-threaded" flag).  The registry is still not
//    async-signal-safe (its slow path takes a mutex).
//  - Every other change happens under the one registry mutex: registering,
//    growing the table, the put that drops the last reference (count 1 -> 0,
//    which also moves the generation on), set life, destroy claims.  A
//    linked entry is therefore always live while the mutex is held, and a
//    count reaches zero only under the mutex.
//  - A lock-free probe that finds nothing is not trusted (it may have read
//    a table that a growth replaced, or an unlink may have moved an entry
//    back past it): the call repeats the lookup under the mutex, which is
//    exact.  So stale and foreign handles cost a lock, live ones do not.  A
//    growth fills the new table beside the old one, which stays as it was,
//    so lookups never wait for it.
//  - Ordering: an entry is reused only under the mutex after its death
//    (count 0, generation g+1); the reuse stores `handle` and `set` with
//    release and publishes `state` = (g+1, 1) last.  A reader loads `state`
//    with acquire before `handle`/`set` (acquire): if it sees a later
//    registration's key, it is ordered after the death, and its swap
//    expecting generation g fails.  A 32-bit generation makes a false match
//    need 2^32 reuses of one entry between a reader's two loads.
//
//  - Pins, the module frame's short-lived references (qor::ObjectPin, used
//    by ObjectRef; a pin is taken and dropped by one thread): no shared
//    line is written.  Each thread owns a record of kPinSlots slots (found
//    through a trivial thread-local pointer; a pthread key returns it at
//    thread exit).  A pin finds the live entry, stores its address in a
//    free slot, then reads `state` again: same generation and count > 0
//    means the entry was live after the slot was visible.  A thread's pin
//    of the handle it pinned last tries that entry before probing, with the
//    same checks as a probe's find (live, this handle, this set): family
//    calls come in runs on one record.  Dropping it
//    clears the slot and reads `state`.  When no slot is free, or the
//    thread has no record, the pin is a counted reference.
//  - Counts and pins: the put that takes the count from 1 to 0 (under the
//    mutex) first stores count 0 with the same generation ("orphan"), then
//    issues a process-wide barrier and scans every thread's slots.  No slot
//    names the entry: it dies as before.  Otherwise it stays linked as an
//    orphan: lock-free gets and pins refuse count 0 and take the mutex,
//    where a get adopts it (count 0 -> 1); the unpin that finds count 0
//    takes the mutex, rescans and, when it held the last pin, kills the
//    entry and runs, on its own thread, the release passed to the put that
//    orphaned it.  A pin whose second read fails clears its slot and does
//    the same check (a killer may have seen the slot), then falls back to a
//    counted get.  An orphan is live: linked, found under the mutex, its
//    address not registrable again.  The store-then-load on
//    both sides is Dekker's pattern: the killer's barrier is a membarrier
//    (MEMBARRIER_CMD_PRIVATE_EXPEDITED, registered with the first table) so
//    that pins need only a compiler barrier; where the kernel lacks it (and
//    in ThreadSanitizer builds) slot stores and state reads are seq_cst.
//  - The barrier is decided once, with the first table.  A killer issues
//    it only when another thread's record is in use (no other thread ever
//    pinned, or all that did have ended: nothing to order), so a process
//    whose other threads never touch handles sends no interrupt to their
//    CPUs.  Its result is checked: once refused (a seccomp filter installed
//    later returns EPERM), the barrier is given up for good and every pin
//    moves to the seq_cst form, which nothing can refuse.  A pin of the
//    barrier's time may still be in flight then, its slot store ordered by
//    nothing; each record says when its owner has made a seq_cst
//    store-then-load (`settled`, release), and until every record in use
//    has, a killer that finds no slot cannot be sure: it keeps the entry
//    as an orphan on a parked list instead of freeing it.  The unpin of
//    the thread that settles a record last, or the exit of its thread,
//    releases the parked orphans that no slot pins.  So after a refusal, a
//    record destroyed before every thread has made one more call waits
//    for that call; nothing is freed on a guess, nobody waits.
//
//  - fork(): fork handlers hold the registry mutex across it, so a child
//    gets consistent tables and a free mutex.  In the child, the pin
//    records of the parent's other threads are emptied and free: those
//    threads are gone, and a slot they left (a pin, or a failing pin's slot
//    not yet cleared) would keep the entry from dying in the child, whose
//    next registration may reuse it.  What those threads had pinned stays
//    registered (the parent's records; the child must leave them alone, see
//    qor/object.h).
//
//  - The lock-free protocols above (get/put, reuse, the pin/kill pairing
//    in both forms, orphan adoption, a barrier refused mid-pin) are written
//    again as Relacy models in tests/models/, each with the mutations it
//    must catch: change one here, change it there.
//
// The release callback runs with no lock held, on the thread whose put took
// the count from 1 to 0 (or whose unpin dropped the last pin of an orphan);
// the entry is unlinked and dead before, so every later get fails.  The put holds a temporary reference on the set around
// the callback, as the entry's own set reference is dropped only after it.
// The registry never dereferences a handle (nor an unknown set) and never
// logs.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "core/alloc.h"
#include "core/atomic64.h"
#include "core/list.h"
#include "core/membarrier.h"
#include "core/module.h"
#include "core/port.h"
#include "core/text.h"
#include "qor/object.h"

using qor::list_head;

namespace {
// The registry mutex (defined below): every entry's and every set's plain
// fields, the free list, the slabs and the pin records' list.
extern qor::StaticMutex QorObjectGlobalAPILck;
}  // namespace

struct QorObjectSet {
  char name[16];
  int32_t refCount QOR_GUARDED_BY(QorObjectGlobalAPILck);  // creator + one per entry + one per release in progress
  uint32_t entries QOR_GUARDED_BY(QorObjectGlobalAPILck);  // live entries of this set in the table
  list_head link QOR_GUARDED_BY(QorObjectGlobalAPILck);  // place in QorObjectStes
};

namespace {

constexpr uint64_t kCountMask = 0xFFFFFFFFu;
constexpr unsigned kGenShift = 32;
constexpr int kMaxProbes = 16;  // a longer lock-free probe falls back to the mutex
constexpr uintptr_t kFirstSlots = 64;
constexpr size_t kSlabNodes = 32;      // entries in the first slab
constexpr size_t kSlabMaxNodes = 256;  // and in the largest (16 KiB)
constexpr uintptr_t kLine = 64;
constexpr int kPinSlots = 6;



struct alignas(kLine) QorObjectNode {
  qor::Atomic64 state;  // generation << 32 | count; count 0: dead or free
  std::atomic<void *> handle;
  std::atomic<QorObjectSet *> set;
  std::atomic<bool> destroyClaimed;   // set once by the destroy that takes the creation reference
  bool orphan QOR_GUARDED_BY(QorObjectGlobalAPILck);  // count 0 but pinned
  bool parked QOR_GUARDED_BY(QorObjectGlobalAPILck);  // on gParked (an orphan whose scan could not be sure)
  QorObjectReleaseFn orphanRelease QOR_GUARDED_BY(QorObjectGlobalAPILck);  // the release of the put that orphaned it
  QorObjectNode *freeNext QOR_GUARDED_BY(QorObjectGlobalAPILck);  // free list
  QorObjectNode *parkNext QOR_GUARDED_BY(QorObjectGlobalAPILck);  // gParked
};
static_assert(sizeof(QorObjectNode) == kLine, "one entry, one cache line");

// One thread's pins.  Records are never freed: the scan walks them without
// the owners' cooperation, and a record left by a thread that exited is
// reused by the next thread that needs one.
// One record per cache line on purpose (no false sharing between owners).
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a cache line each by design
struct alignas(kLine) QorObjectPins {
  std::atomic<QorObjectNode *> slot[kPinSlots];  // written by the owner only
  // True once every store-then-load of the owner's on this record is of the
  // seq_cst form: set at claim when the barrier is no longer used, else by
  // the owner's first pin or unpin after it was refused (see
  // QorObjectPinned).  Written by the owner (or at claim, under the mutex).
  std::atomic<bool> settled;
  QorObjectPins *next QOR_GUARDED_BY(QorObjectGlobalAPILck);  // every record
  bool inUse QOR_GUARDED_BY(QorObjectGlobalAPILck);  // owned by a thread
};

// Mixes the set and the handle into a hash whose top bits pick the slot
// (Fibonacci hashing: one multiply, every address bit counts).
inline uintptr_t QorObjectHash(const QorObjectSet *set, const void *handle) {
  constexpr unsigned kBits = sizeof(uintptr_t) * 8;
  constexpr uintptr_t kGolden = sizeof(uintptr_t) == 8 ? static_cast<uintptr_t>(0x9E3779B97F4A7C15ull) : 0x9E3779B9u;
  uintptr_t s = reinterpret_cast<uintptr_t>(set);
  return (reinterpret_cast<uintptr_t>(handle) ^ (s << 17 | s >> (kBits - 17))) * kGolden;
}

// A table as its writers (under the mutex) see it: open addressing with
// linear probing.  A slot holds an entry's address (64-byte aligned) with
// the 6 hash bits below the index bits in its low bits (the tag), or 0.
// Lock-free readers see only gObjectHeads: the address of `slots` (aligned
// to kLine) with `shift` in its low bits, so a lookup starts with one load.
// `slots` starts on a cache line of its own, apart from the header words:
// the padding is that alignment.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): slots cache-line aligned by design
struct QorObjectTable {
  void *raw;              // the allocation (the table is aligned inside it)
  QorObjectTable *older;  // the previous table, kept readable for lock-free probes
  uintptr_t mask;         // slots - 1
  unsigned shift;         // word bits - log2(slots): the hash's top bits index
  alignas(kLine) std::atomic<uintptr_t> slots[1];
};

constexpr unsigned kTagBits = 6;
constexpr uintptr_t kTagMask = (uintptr_t{1} << kTagBits) - 1;
static_assert(kTagMask < kLine, "the tag lives in the alignment bits of an entry's address");

// Where a hash's probe starts, and its tag, for a table of `shift`.
inline uintptr_t QorObjectHome(uintptr_t hash, unsigned shift) { return hash >> shift; }
inline uintptr_t QorObjectTag(uintptr_t hash, unsigned shift) { return (hash >> (shift - kTagBits)) & kTagMask; }

// Constant-initialised: an empty list before any code runs.
list_head QorObjectStes QOR_GUARDED_BY(QorObjectGlobalAPILck) = {&QorObjectStes, &QorObjectStes};
std::atomic<QorObjectSet *> DefaultObjectSet{nullptr};
qor::StaticMutex QorObjectGlobalAPILck;

// The table: written under the mutex, read lock-free (atomic).
std::atomic<QorObjectTable *> gObjectTable{nullptr};
std::atomic<uintptr_t> gObjectHeads{0};  // the current table's slots | shift (read lock-free)
uintptr_t gObjectEntries QOR_GUARDED_BY(QorObjectGlobalAPILck) = 0;  // linked entries, all sets
QorObjectNode *gObjectFree QOR_GUARDED_BY(QorObjectGlobalAPILck) = nullptr;  // dead entries ready for reuse
void *gObjectSlabs QOR_GUARDED_BY(QorObjectGlobalAPILck) = nullptr;  // every slab, first word links the next
size_t gObjectSlabNodes QOR_GUARDED_BY(QorObjectGlobalAPILck) = 0;    // entries in all slabs

// Pins (see the file comment).  tPins is a plain pointer (no destructor);
// gPinsKey's destructor returns the record at thread exit.
__attribute__((tls_model("initial-exec"))) thread_local QorObjectPins *tPins = nullptr;
// The entry of this thread's last successful pin (a hint only: entries
// never go away, and a pin checks it as a probe's find is checked).
struct QorObjectPinHint {
  QorObjectSet *set;
  void *handle;
  QorObjectNode *node;
};
__attribute__((tls_model("initial-exec"))) thread_local QorObjectPinHint tPinHint = {nullptr, nullptr, nullptr};
QorObjectPins *gPinsList QOR_GUARDED_BY(QorObjectGlobalAPILck) = nullptr;
QorObjectPins *gPinsSpare QOR_GUARDED_BY(QorObjectGlobalAPILck) = nullptr;  // the rest of the newest page run
size_t gPinsSpareLeft QOR_GUARDED_BY(QorObjectGlobalAPILck) = 0;
pthread_key_t gPinsKey QOR_GUARDED_BY(QorObjectGlobalAPILck);
int gPinsKeyState QOR_GUARDED_BY(QorObjectGlobalAPILck) = 0;  // 0 not made, 1 made, -1 failed
// The barrier is in use: set once before the first table when the kernel
// registered the process for it; cleared for good when a barrier is
// refused (a seccomp filter installed later), never set again.
std::atomic<bool> gPinsAsym{false};
// Orphans whose kill found some thread's record unsettled (the barrier had
// just been refused): they wait here until every record has settled.
QorObjectNode *gParked QOR_GUARDED_BY(QorObjectGlobalAPILck) = nullptr;
std::atomic<bool> gParkedAny{false};  // gParked is not empty (read without the mutex)
// This thread's record settled during its current pin: its unpin then
// tries the parked orphans (outside any record lock, as ObjectRef drops
// its reference last).
__attribute__((tls_model("initial-exec"))) thread_local bool tSettledNow = false;

#ifdef QOR_FAULT_INJECTION
std::atomic<void (*)(int)> gHookPinWindow{nullptr};
inline void QorObjectPinHookRun(int stage) {
  if (void (*hook)(int) = gHookPinWindow.load(std::memory_order_relaxed)) hook(stage);
}
#endif

void QorObjectGlobalAPILckLock() QOR_ACQUIRE(QorObjectGlobalAPILck) { QorObjectGlobalAPILck.Lock(); }
void QorObjectGlobalAPILckUnLock() QOR_RELEASE(QorObjectGlobalAPILck) { QorObjectGlobalAPILck.Unlock(); }

// fork(): the mutex is held across it (pthread_atfork), so a child never
// inherits it held by a thread it does not have, nor the tables half
// changed; the forking thread, the child's only one, lets it go on both
// sides.  The registry mutex is a leaf: its holders take no other lock of
// ours and run no application code (release callbacks run with it
// dropped), so the prepare handler waits only for one registry call to end.
// Registered once, before the mutex is first taken and never under it (a
// fork holds the C library's handler lock while the prepare handler waits
// for the mutex).
pthread_once_t gForkOnce = PTHREAD_ONCE_INIT;
void QorObjectBeforeFork() QOR_ACQUIRE(QorObjectGlobalAPILck) { QorObjectGlobalAPILck.Lock(); }
void QorObjectAfterFork() QOR_RELEASE(QorObjectGlobalAPILck) { QorObjectGlobalAPILck.Unlock(); }
// In the child, the other threads of the parent are gone, and so is
// whatever they were doing: a pin they held, or the slot of a pin that was
// failing (stored, not yet cleared) at the fork.  Left set, such a slot
// would make an orphan of the next record the child registers on that
// entry, never to be released.  So every record but the forking thread's
// is emptied and free for the child's threads.
void QorObjectAfterForkChild() QOR_RELEASE(QorObjectGlobalAPILck) {
  for (QorObjectPins *p = gPinsList; p != nullptr; p = p->next) {
    if (p == tPins) continue;
    for (int i = 0; i < kPinSlots; i++) p->slot[i].store(nullptr, std::memory_order_relaxed);
    p->inUse = false;
  }
  QorObjectGlobalAPILck.Unlock();
}
void QorObjectRegisterForkHandlers() {
  (void)pthread_atfork(QorObjectBeforeFork, QorObjectAfterFork, QorObjectAfterForkChild);
}

// The registry mutex for a scope: every lock of it but the re-lock after
// a release callback (the fork handlers exist by then).
class QOR_SCOPED_CAPABILITY QorObjectLock {
 public:
  QorObjectLock() QOR_ACQUIRE(QorObjectGlobalAPILck) {
    pthread_once(&gForkOnce, QorObjectRegisterForkHandlers);
    QorObjectGlobalAPILck.Lock();
  }
  ~QorObjectLock() QOR_RELEASE() { QorObjectGlobalAPILck.Unlock(); }
  QorObjectLock(const QorObjectLock &) = delete;
  QorObjectLock &operator=(const QorObjectLock &) = delete;
};

// Once, before the first table exists (so before any pin
// or any kill): chooses the barrier kind for good.  ThreadSanitizer does not
// see membarrier, so its builds keep the seq_cst form.
void QorObjectPinsBarrierInit() QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (!qor::ProcessBarrierRegister()) return;
  gPinsAsym.store(true, std::memory_order_relaxed);
  // Records claimed before (settled then) will use the barrier's form too.
  for (QorObjectPins *p = gPinsList; p != nullptr; p = p->next) p->settled.store(false, std::memory_order_relaxed);
}

// The owner's first seq_cst store-then-load on a record that was used in
// the barrier's time.  Release: a killer that reads `settled` with acquire
// sees every slot store the owner made before (the unordered ones of the
// barrier's time included); every later one is seq_cst.
__attribute__((noinline)) void QorObjectPinsSettle(QorObjectPins *p) {
  p->settled.store(true, std::memory_order_release);
  tSettledNow = true;
}

// The pin side of the store-then-load pairs: publishes `v` in `slot` of the
// calling thread's record `p`, then reads `state`.
inline uint64_t QorObjectPinStoreLoad(QorObjectPins *p, std::atomic<QorObjectNode *> &slot, QorObjectNode *v,
                                      qor::Atomic64 &state) {
  if (gPinsAsym.load(std::memory_order_relaxed)) {
    slot.store(v, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the killer's membarrier orders the rest
    return state.load(std::memory_order_acquire);
  }
  if (__builtin_expect(!p->settled.load(std::memory_order_relaxed), 0)) QorObjectPinsSettle(p);
  slot.store(v, std::memory_order_seq_cst);
  return state.load(std::memory_order_seq_cst);
}

enum class QorObjectPinScan { kFree, kPinned, kUnsure };

// The killer's side, after it stored count 0 (a seq_cst swap,
// QorObjectNodeDrop): whether some thread's slot names `n` (that pin is
// good and its unpin finishes the job).
//  - Barrier in use: it is issued only when a record other than the
//    caller's own is in use (the caller's own slots are in its program
//    order; records of threads that exited are empty, checked under the
//    mutex); then every thread's slot store is ordered before the scan.
//    Its result is checked: refused (EPERM from a seccomp filter), the
//    barrier is given up for good and the seq_cst forms take over.
//  - Without it, these seq_cst loads pair with the pins' seq_cst store and
//    load.  A record whose owner has not yet made one seq_cst
//    store-then-load since the barrier was given up may hold a slot store
//    that no barrier ordered: the scan cannot be sure (kUnsure), and the
//    caller keeps the entry as an orphan, parked until every record has
//    settled (never freed on a guess, never waiting for a thread).
QorObjectPinScan QorObjectPinned(QorObjectNode *n) QOR_REQUIRES(QorObjectGlobalAPILck) {
  const QorObjectPins *self = tPins;
  if (gPinsAsym.load(std::memory_order_relaxed)) {
    bool others = false;
    for (QorObjectPins *p = gPinsList; p != nullptr && !others; p = p->next) others = p->inUse && p != self;
    if (others && !qor::ProcessBarrier()) gPinsAsym.store(false, std::memory_order_seq_cst);
  }
  const bool asym = gPinsAsym.load(std::memory_order_relaxed);
  bool unsure = false;
  for (QorObjectPins *p = gPinsList; p != nullptr; p = p->next) {
    for (int i = 0; i < kPinSlots; i++) {
      if (p->slot[i].load(std::memory_order_seq_cst) == n) return QorObjectPinScan::kPinned;
    }
    if (!asym && p != self && p->inUse && !p->settled.load(std::memory_order_acquire)) unsure = true;
  }
  return unsure ? QorObjectPinScan::kUnsure : QorObjectPinScan::kFree;
}

// An orphan the scan could not be sure of waits on gParked.
void QorObjectPark(QorObjectNode *n) QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (n->parked) return;
  n->parked = true;
  n->parkNext = gParked;
  gParked = n;
  gParkedAny.store(true, std::memory_order_relaxed);
}

void QorObjectUnpark(QorObjectNode *n) QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (!n->parked) return;
  for (QorObjectNode **pp = &gParked; *pp != nullptr; pp = &(*pp)->parkNext) {
    if (*pp == n) {
      *pp = n->parkNext;
      break;
    }
  }
  n->parked = false;
  if (gParked == nullptr) gParkedAny.store(false, std::memory_order_relaxed);
}

void QorObjectResolveParkedNoLock() QOR_REQUIRES(QorObjectGlobalAPILck);

// pthread key destructor: a record with no pin left goes back for reuse (a
// thread that ended inside a call keeps its pins, and its records, alive).
void QorObjectPinsThreadExit(void *rec) {
  QorObjectPins *p = static_cast<QorObjectPins *>(rec);
  tPins = nullptr;
  QorObjectLock l;
  for (int i = 0; i < kPinSlots; i++) {
    if (p->slot[i].load(std::memory_order_relaxed) != nullptr) return;
  }
  p->inUse = false;
  if (gParked != nullptr) QorObjectResolveParkedNoLock();  // this record no longer counts
}

// The calling thread's record, made on its first pin; null when none can be
// had (its pins are then counted references).
__attribute__((noinline)) QorObjectPins *QorObjectPinsForThread() {
  QorObjectLock l;
  if (gPinsKeyState == 0) gPinsKeyState = pthread_key_create(&gPinsKey, QorObjectPinsThreadExit) == 0 ? 1 : -1;
  if (gPinsKeyState < 0) return nullptr;
  QorObjectPins *p = gPinsList;
  while (p != nullptr && p->inUse) p = p->next;
  if (p == nullptr) {
    // Carved from pages of their own, never from malloc: a thread's first
    // malloc binds it to an arena of the C library (up to 64 MiB of address
    // space each on 64-bit systems), and library threads that allocate
    // nothing else (an idle server client) must not cost one.  Not a
    // fault-injection point: without a record, pins are counted.
    if (gPinsSpareLeft == 0) {
      constexpr size_t kRun = size_t{64} * 1024;  // zero-filled, committed as touched
      void *m = mmap(nullptr, kRun, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) return nullptr;
      gPinsSpare = static_cast<QorObjectPins *>(m);
      gPinsSpareLeft = kRun / sizeof(QorObjectPins);
    }
    gPinsSpareLeft--;
    p = gPinsSpare++;
    p->next = gPinsList;
    gPinsList = p;
  }
  if (pthread_setspecific(gPinsKey, p) != 0) return nullptr;
  p->inUse = true;
  // Claimed under the mutex, as the barrier is given up: a record claimed
  // after that has only ever seen the seq_cst forms.
  p->settled.store(!gPinsAsym.load(std::memory_order_relaxed), std::memory_order_relaxed);
  tPins = p;
  return p;
}

inline uint32_t CountOf(uint64_t st) { return static_cast<uint32_t>(st & kCountMask); }
inline uint64_t GenOf(uint64_t st) { return st >> kGenShift; }

// `mayFail`: through qor::Calloc (a fault-injection point); otherwise an
// optional allocation, for a growth the registry can do without.
QorObjectTable *QorObjectTableAlloc(uintptr_t slots, bool mayFail) {
  size_t bytes = kLine + sizeof(QorObjectTable) + (slots - 1) * sizeof(std::atomic<uintptr_t>);
  void *raw = mayFail ? qor::Calloc(1, bytes) : qor::CallocOptional(1, bytes);
  if (raw == nullptr) return nullptr;
  QorObjectTable *t =
      reinterpret_cast<QorObjectTable *>((reinterpret_cast<uintptr_t>(raw) + kLine - 1) & ~static_cast<uintptr_t>(kLine - 1));
  t->raw = raw;
  t->mask = slots - 1;
  t->shift = sizeof(uintptr_t) * 8;
  for (uintptr_t b = slots; b > 1; b >>= 1) t->shift--;
  return t;
}

// `n` when it is live and registered for (set, handle), with the state
// read; else null.  Any entry address may be passed: entries are never
// freed.
inline QorObjectNode *QorObjectNodeIs(QorObjectNode *n, QorObjectSet *set, void *handle, uint64_t *st) {
  const uint64_t s = n->state.load(std::memory_order_acquire);
  if (CountOf(s) != 0 && n->handle.load(std::memory_order_acquire) == handle &&
      n->set.load(std::memory_order_acquire) == set) {
    *st = s;
    return n;
  }
  return nullptr;
}

// Lock-free lookup: the live entry for (set, handle) and the state read, or
// null (not trusted: see the file comment).  Only entries whose tag matches
// are read (1 in 64 of the others).
inline QorObjectNode *QorObjectFindFast(QorObjectSet *set, void *handle, uint64_t *st) {
  uintptr_t w = gObjectHeads.load(std::memory_order_acquire);
  if (w == 0) return nullptr;
  const std::atomic<uintptr_t> *slots = reinterpret_cast<const std::atomic<uintptr_t> *>(w & ~(kLine - 1));
  const unsigned shift = static_cast<unsigned>(w & (kLine - 1));
  const uintptr_t mask = ~uintptr_t{0} >> shift;
  const uintptr_t hash = QorObjectHash(set, handle);
  const uintptr_t tag = QorObjectTag(hash, shift);
  uintptr_t i = QorObjectHome(hash, shift);
  for (int probes = 0; probes < kMaxProbes; probes++, i = (i + 1) & mask) {
    const uintptr_t v = slots[i].load(std::memory_order_acquire);
    if (v == 0) return nullptr;
    if ((v & kTagMask) != tag) continue;
    QorObjectNode *n = QorObjectNodeIs(reinterpret_cast<QorObjectNode *>(v & ~kTagMask), set, handle, st);
    if (n != nullptr) return n;
  }
  return nullptr;
}

// The slot of the current table that names `n` (linked), or of (set,
// handle) when `n` is null; -1 when there is none.  Exact: under the mutex
// every linked entry is live and no slot changes.
intptr_t QorObjectSlotOf(QorObjectTable *t, QorObjectSet *set, void *handle, QorObjectNode *n)
    QOR_REQUIRES(QorObjectGlobalAPILck) {
  const uintptr_t hash = QorObjectHash(set, handle);
  const uintptr_t tag = QorObjectTag(hash, t->shift);
  uintptr_t i = QorObjectHome(hash, t->shift);
  for (uintptr_t probes = 0; probes <= t->mask; probes++, i = (i + 1) & t->mask) {
    const uintptr_t v = t->slots[i].load(std::memory_order_relaxed);
    if (v == 0) return -1;
    if ((v & kTagMask) != tag) continue;
    QorObjectNode *m = reinterpret_cast<QorObjectNode *>(v & ~kTagMask);
    if (n != nullptr ? m == n
                     : m->handle.load(std::memory_order_relaxed) == handle &&
                           m->set.load(std::memory_order_relaxed) == set) {
      return static_cast<intptr_t>(i);
    }
  }
  return -1;
}

QorObjectNode *QorObjectFindNode(QorObjectSet *set, void *handle) QOR_REQUIRES(QorObjectGlobalAPILck) {
  QorObjectTable *t = gObjectTable.load(std::memory_order_relaxed);
  if (t == nullptr) return nullptr;
  intptr_t i = QorObjectSlotOf(t, set, handle, nullptr);
  return i < 0 ? nullptr : reinterpret_cast<QorObjectNode *>(t->slots[i].load(std::memory_order_relaxed) & ~kTagMask);
}

// Puts `n` in the first free slot of its probe.  The table has one
// (QorObjectTableGrow sees to it before every registration).
void QorObjectSlotInsert(QorObjectTable *t, QorObjectNode *n) QOR_REQUIRES(QorObjectGlobalAPILck) {
  const uintptr_t hash = QorObjectHash(n->set.load(std::memory_order_relaxed), n->handle.load(std::memory_order_relaxed));
  uintptr_t i = QorObjectHome(hash, t->shift);
  for (uintptr_t probes = 0; probes <= t->mask; probes++, i = (i + 1) & t->mask) {
    if (t->slots[i].load(std::memory_order_relaxed) == 0) {
      // Release: a reader that finds the slot sees the entry's fields.
      t->slots[i].store(reinterpret_cast<uintptr_t>(n) | QorObjectTag(hash, t->shift), std::memory_order_release);
      return;
    }
  }
}

// Doubles the table when the entries would reach a quarter of its slots.
// The new table is filled beside the old one, which is left as it was for
// lock-free readers still on it (they may miss and retry under the mutex).
// True when the table can take one more entry.  A later growth that runs
// out of memory keeps the old table (longer probes, still correct) until
// one free slot is left; so does a table whose index leaves no bits below
// it for the tag (2^26 slots on 32-bit systems, far beyond what their
// address space can register).  That last slot stays free: probes and the
// unlink's run end at a free slot.
bool QorObjectTableGrow() QOR_REQUIRES(QorObjectGlobalAPILck) {
  QorObjectTable *old = gObjectTable.load(std::memory_order_relaxed);
  if (old != nullptr && 4 * (gObjectEntries + 1) <= old->mask + 1) return true;
  if (old != nullptr && old->shift <= kTagBits) return gObjectEntries + 1 < old->mask + 1;
  uintptr_t slots = old == nullptr ? kFirstSlots : (old->mask + 1) * 2;
  QorObjectTable *t = QorObjectTableAlloc(slots, old == nullptr);
  if (t == nullptr) return old != nullptr && gObjectEntries + 1 < old->mask + 1;
  if (old == nullptr) QorObjectPinsBarrierInit();  // before any entry can be pinned
  t->older = old;
  if (old != nullptr) {
    for (uintptr_t b = 0; b <= old->mask; b++) {
      const uintptr_t v = old->slots[b].load(std::memory_order_relaxed);
      if (v != 0) QorObjectSlotInsert(t, reinterpret_cast<QorObjectNode *>(v & ~kTagMask));
    }
  }
  gObjectTable.store(t, std::memory_order_relaxed);
  gObjectHeads.store(reinterpret_cast<uintptr_t>(&t->slots[0]) | t->shift, std::memory_order_release);
  return true;
}

// A free entry (count 0), or null when memory ran out.
// Entries come from slabs, but each registration counts as one allocation
// for fault injection (a reused entry is an allocation that cannot fail
// otherwise), so failure walks see one allocation per QorObjectNew.
QorObjectNode *QorObjectNodeTake() QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (gObjectFree != nullptr && qor::AllocShouldFail()) return nullptr;
  if (gObjectFree == nullptr) {
    // Each slab as large as all before it, from kSlabNodes up to
    // kSlabMaxNodes: a process with few handles spends little, and many
    // handles lie in few pages (their lookups then miss the TLB less).
    const size_t count = gObjectSlabNodes < kSlabNodes    ? kSlabNodes
                         : gObjectSlabNodes > kSlabMaxNodes ? kSlabMaxNodes
                                                            : gObjectSlabNodes;
    char *slab = static_cast<char *>(qor::Calloc(1, kLine + count * sizeof(QorObjectNode)));
    if (slab == nullptr) return nullptr;
    memcpy(slab, &gObjectSlabs, sizeof(void *));
    gObjectSlabs = slab;
    gObjectSlabNodes += count;
    uintptr_t first = (reinterpret_cast<uintptr_t>(slab) + sizeof(void *) + kLine - 1) & ~(kLine - 1);
    QorObjectNode *nodes = reinterpret_cast<QorObjectNode *>(first);
    for (size_t i = count; i-- > 0;) {
      nodes[i].freeNext = gObjectFree;
      gObjectFree = &nodes[i];
    }
  }
  QorObjectNode *n = gObjectFree;
  gObjectFree = n->freeNext;
  return n;
}

// Unlinks a dead entry from the table and frees it for reuse.  The hole
// is closed by moving later entries of the run back (linear probing's
// deletion), so no probe ever stops short of a live entry; a lock-free
// reader passing while an entry moves may miss it and retries under the
// mutex.
void QorObjectNodeUnlink(QorObjectNode *node) QOR_REQUIRES(QorObjectGlobalAPILck) {
  QorObjectTable *t = gObjectTable.load(std::memory_order_relaxed);
  intptr_t found = QorObjectSlotOf(t, node->set.load(std::memory_order_relaxed),
                                   node->handle.load(std::memory_order_relaxed), node);
  if (found >= 0) {
    uintptr_t hole = static_cast<uintptr_t>(found);
    for (uintptr_t j = (hole + 1) & t->mask;; j = (j + 1) & t->mask) {
      const uintptr_t v = t->slots[j].load(std::memory_order_relaxed);
      if (v == 0) break;
      QorObjectNode *m = reinterpret_cast<QorObjectNode *>(v & ~kTagMask);
      const uintptr_t home = QorObjectHome(
          QorObjectHash(m->set.load(std::memory_order_relaxed), m->handle.load(std::memory_order_relaxed)), t->shift);
      // The entry at j may fill the hole unless its home lies cyclically in
      // (hole, j]: then the hole is before its home and it must stay.
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      t->slots[hole].store(v, std::memory_order_release);
      hole = j;
    }
    t->slots[hole].store(0, std::memory_order_release);
  }
  gObjectEntries--;
  QorObjectUnpark(node);
  node->orphan = false;
  node->freeNext = gObjectFree;
  gObjectFree = node;
}

// Drops one reference of a live entry (true when that was
// the last: count 0, same generation, and the caller decides with
// QorObjectPinned whether it dies).  With `all`, kills it whatever its count;
// death moves the generation on.
bool QorObjectNodeDrop(QorObjectNode *n, bool all = false) QOR_REQUIRES(QorObjectGlobalAPILck) {
  uint64_t s = n->state.load(std::memory_order_acquire);
  for (;;) {
    uint64_t next = all ? (GenOf(s) + 1) << kGenShift : CountOf(s) > 1 ? s - 1 : GenOf(s) << kGenShift;
    if (n->state.compare_exchange_weak(s, next, std::memory_order_seq_cst, std::memory_order_acquire))
      return CountOf(next) == 0;
  }
}

QorObjectSet *QorObjectSetAllocAndInit(const char *name) QOR_REQUIRES(QorObjectGlobalAPILck) {
  QorObjectSet *set = static_cast<QorObjectSet *>(qor::Calloc(1, sizeof(QorObjectSet)));
  if (set == nullptr) return nullptr;
  set->refCount = 1;
  qor::INIT_LIST_HEAD(&set->link);
  qor::CopyText(set->name, name);
  qor::list_add_tail(&set->link, &QorObjectStes);
  return set;
}

QorObjectSet *QorObjectDefaultObjectGet() QOR_REQUIRES(QorObjectGlobalAPILck) {
  QorObjectSet *s = DefaultObjectSet.load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = QorObjectSetAllocAndInit("qor.object.sys.def");
    DefaultObjectSet.store(s, std::memory_order_release);
  }
  return s;
}

// The live set at address `set`, or null.  Sets are compared by address only.
QorObjectSet *QorObjectSetFind(QorObjectSet *set) QOR_REQUIRES(QorObjectGlobalAPILck) {
  // The analyzer reports a use after free here, reached from QorObjectKill's
  // two puts: it assumes the first put frees the set and that the freed set
  // is still on this list.  Neither holds: a set is unlinked from the list
  // before it is freed, and it is freed only at refCount 0, while Kill's
  // first put leaves at least the temporary reference Kill took (the entry
  // being killed held one reference too, so the count was 2 or more).
  // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): freed sets are never on this list
  for (list_head *p = QorObjectStes.next; p != &QorObjectStes; p = p->next) {
    QorObjectSet *s = QOR_LIST_ENTRY(p, QorObjectSet, link);
    if (s == set) return s;  // NOLINT(clang-analyzer-unix.Malloc): as above
  }
  return nullptr;
}

QorObjectSet *QorObjectSetGetNoLock(QorObjectSet *set) QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (set == nullptr) set = QorObjectDefaultObjectGet();
  if (set == nullptr) return nullptr;
  QorObjectSet *s = QorObjectSetFind(set);
  if (s != nullptr) s->refCount++;
  return s;
}

// 0 when freed; -EINVAL when null, or withdrawn but still holding entries.
// A withdrawn set's entries are unlinked and killed (no callback runs): no
// call can name that set again, as its memory is never freed.
int QorObjectSetRelease(QorObjectSet *set) QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (set == nullptr) return -EINVAL;
  qor::list_del_init(&set->link);
  if (set == DefaultObjectSet.load(std::memory_order_relaxed)) DefaultObjectSet.store(nullptr, std::memory_order_relaxed);
  if (set->entries == 0) {
    free(set);
    return 0;
  }
  // Unlinking moves later entries back into the freed slot: look at the
  // same slot again until it holds another set's entry or nothing.
  QorObjectTable *t = gObjectTable.load(std::memory_order_relaxed);
  for (uintptr_t b = 0; t != nullptr && b <= t->mask;) {
    const uintptr_t v = t->slots[b].load(std::memory_order_relaxed);
    QorObjectNode *n = reinterpret_cast<QorObjectNode *>(v & ~kTagMask);
    if (v != 0 && n->set.load(std::memory_order_relaxed) == set) {
      QorObjectNodeDrop(n, true);
      QorObjectNodeUnlink(n);
      continue;
    }
    b++;
  }
  return -EINVAL;
}

QorObjectSet *QorObjectSetPutNoLock(QorObjectSet *set) QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (set == nullptr) set = QorObjectDefaultObjectGet();
  if (set == nullptr) return nullptr;
  QorObjectSet *s = QorObjectSetFind(set);
  if (s == nullptr) return nullptr;
  if (--s->refCount > 0) return s;
  return QorObjectSetRelease(s) == 0 ? nullptr : s;
}

// Registers `handle` in the live set `set`.
QorObjectNode *QorObjectAllocAndInit(QorObjectSet *set, void *handle) QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (set == nullptr) return nullptr;
  if (!QorObjectTableGrow()) return nullptr;
  QorObjectNode *n = QorObjectNodeTake();
  if (n == nullptr) return nullptr;
  n->handle.store(handle, std::memory_order_release);
  n->set.store(set, std::memory_order_release);
  n->destroyClaimed.store(false, std::memory_order_relaxed);
  n->state.store((GenOf(n->state.load(std::memory_order_relaxed)) << kGenShift) | 1, std::memory_order_release);
  QorObjectSlotInsert(gObjectTable.load(std::memory_order_relaxed), n);
  gObjectEntries++;
  set->entries++;
  return n;
}

// The set a registry call acts on: null means the default set.
QorObjectSet *QorObjectSetResolve(QorObjectSet *set) QOR_REQUIRES(QorObjectGlobalAPILck) {
  if (set == nullptr) set = QorObjectDefaultObjectGet();
  return set != nullptr ? QorObjectSetFind(set) : nullptr;
}

__attribute__((noinline)) void *QorObjectGetSlow(QorObjectSet *set, void *handle);
__attribute__((noinline)) void *QorObjectPutSlow(QorObjectSet *set, void *handle, QorObjectReleaseFn release);

void *QorObjectGetNoLock(QorObjectSet *set, void *handle) QOR_REQUIRES(QorObjectGlobalAPILck) {
  QorObjectSet *s = QorObjectSetResolve(set);
  if (s == nullptr) return nullptr;
  QorObjectNode *n = QorObjectFindNode(s, handle);
  if (n == nullptr) return nullptr;
  // Live and not dying (the mutex is held); a full count refuses the get
  // rather than wrap into the generation.
  uint64_t st = n->state.load(std::memory_order_acquire);
  do {
    if (CountOf(st) == kCountMask) return nullptr;
  } while (!n->state.compare_exchange_weak(st, st + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  n->orphan = false;  // adopted, if it was an orphan
  return handle;
}

// Kills an entry whose count is 0 and that no slot pins.
// Dead from here: every later get fails.  The callback runs with the lock
// dropped: hold a temporary reference so the set outlives it, then drop the
// entry's reference and ours.
void QorObjectKill(QorObjectSet *s, QorObjectNode *n, void *handle, QorObjectReleaseFn release) QOR_REQUIRES(QorObjectGlobalAPILck) {
  n->state.store((GenOf(n->state.load(std::memory_order_relaxed)) + 1) << kGenShift, std::memory_order_release);
  QorObjectNodeUnlink(n);
  s->entries--;
  s->refCount++;
  if (release != nullptr) {
    QorObjectGlobalAPILckUnLock();
    release(handle);
    QorObjectGlobalAPILckLock();
  }
  QorObjectSetPutNoLock(s);
  QorObjectSetPutNoLock(s);
}

void *QorObjectPutNoLock(QorObjectSet *set, void *handle, QorObjectReleaseFn release) QOR_REQUIRES(QorObjectGlobalAPILck) {
  QorObjectSet *s = QorObjectSetResolve(set);
  if (s == nullptr) return nullptr;
  QorObjectNode *n = QorObjectFindNode(s, handle);
  if (n == nullptr) return nullptr;
  // An orphan holds no counted reference to drop.
  if (CountOf(n->state.load(std::memory_order_relaxed)) == 0) return handle;
  if (!QorObjectNodeDrop(n)) return handle;
  const QorObjectPinScan scan = QorObjectPinned(n);
  if (scan != QorObjectPinScan::kFree) {  // an orphan: the last unpin releases it
    n->orphan = true;
    n->orphanRelease = release;
    if (scan == QorObjectPinScan::kUnsure) QorObjectPark(n);
    return handle;
  }
  QorObjectKill(s, n, handle, release);
  return nullptr;
}

void *QorObjectGetSlow(QorObjectSet *set, void *handle) {
  QorObjectLock l;
  return QorObjectGetNoLock(set, handle);
}

void *QorObjectPutSlow(QorObjectSet *set, void *handle, QorObjectReleaseFn release) {
  QorObjectLock l;
  return QorObjectPutNoLock(set, handle, release);
}

// The set the lock-free path keys on, or null to take the mutex.
inline QorObjectSet *QorObjectFastSet(QorObjectSet *set) {
  return set != nullptr ? set : DefaultObjectSet.load(std::memory_order_acquire);
}

// A thread that cleared a slot naming `n` and then read count 0 (`st`):
// under the mutex, when `n` is still that orphan and no other slot pins it,
// kills it and runs the release of the put that orphaned it.  True when
// released.
__attribute__((noinline)) bool QorObjectUnpinSlow(QorObjectNode *n, uint64_t st) {
  QorObjectLock l;
  // Adopted by a get meanwhile, dead, or free: not ours to release.
  if (!n->orphan || n->state.load(std::memory_order_relaxed) != st) return false;
  const QorObjectPinScan scan = QorObjectPinned(n);
  if (scan == QorObjectPinScan::kUnsure) QorObjectPark(n);
  if (scan != QorObjectPinScan::kFree) return false;
  QorObjectKill(n->set.load(std::memory_order_relaxed), n, n->handle.load(std::memory_order_relaxed),
                n->orphanRelease);
  return true;
}

// Kills the parked orphans that no slot pins once every record has
// settled; leaves them parked while one has not.
void QorObjectResolveParkedNoLock() QOR_REQUIRES(QorObjectGlobalAPILck) {
  while (gParked != nullptr) {
    QorObjectNode *n = gParked;
    const QorObjectPinScan scan = QorObjectPinned(n);
    if (scan == QorObjectPinScan::kUnsure) return;
    QorObjectUnpark(n);
    // Still an orphan: released here, or by the unpin of the pin found.
    if (n->orphan && scan == QorObjectPinScan::kFree) {
      QorObjectKill(n->set.load(std::memory_order_relaxed), n, n->handle.load(std::memory_order_relaxed),
                    n->orphanRelease);
    }
  }
}

__attribute__((noinline)) void QorObjectResolveParked() {
  tSettledNow = false;
  if (!gParkedAny.load(std::memory_order_relaxed)) return;
  QorObjectLock l;
  QorObjectResolveParkedNoLock();
}

}  // namespace

QorObjectSet *QorObjectSetNew(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  QorObjectLock l;
  return QorObjectSetAllocAndInit(name);
}

QorObjectSet *QorObjectSetGet(QorObjectSet *set) {
  if (set == nullptr) return nullptr;
  QorObjectLock l;
  return QorObjectSetGetNoLock(set);
}

QorObjectSet *QorObjectSetPut(QorObjectSet *set) {
  if (set == nullptr) return nullptr;
  QorObjectLock l;
  return QorObjectSetPutNoLock(set);
}

#ifdef QOR_FAULT_INJECTION
namespace {
std::atomic<void (*)()> gHookUnderLock{nullptr};
}  // namespace
void qor::ObjectHookUnderLock(void (*fn)()) { gHookUnderLock.store(fn); }
void qor::ObjectHookRun() {
  if (void (*hook)() = gHookUnderLock.load()) hook();
}
void qor::ObjectHookPinWindow(void (*fn)(int)) { gHookPinWindow.store(fn); }
#endif

void *QorObjectNew(QorObjectSet *set, void *handle) {
  if (handle == nullptr) return nullptr;
  QorObjectLock l;
#ifdef QOR_FAULT_INJECTION
  qor::ObjectHookRun();
#endif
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
  QorObjectSet *fs = QorObjectFastSet(set);
  uint64_t st;
  QorObjectNode *n = fs != nullptr ? QorObjectFindFast(fs, handle, &st) : nullptr;
  if (n != nullptr) {
    const uint64_t gen = GenOf(st);
    do {
      if (CountOf(st) == kCountMask) break;
      if (n->state.compare_exchange_weak(st, st + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return handle;
    } while (GenOf(st) == gen && CountOf(st) != 0);
  }
  return QorObjectGetSlow(set, handle);
}

void *QorObjectPut(QorObjectSet *set, void *handle, QorObjectReleaseFn release) {
  if (handle == nullptr) return nullptr;
  QorObjectSet *fs = QorObjectFastSet(set);
  uint64_t st;
  QorObjectNode *n = fs != nullptr ? QorObjectFindFast(fs, handle, &st) : nullptr;
  if (n != nullptr) {
    // Only a drop that leaves a reference is done here; the last one (count
    // 1 -> 0) is made under the mutex.
    const uint64_t gen = GenOf(st);
    while (GenOf(st) == gen && CountOf(st) > 1) {
      if (n->state.compare_exchange_weak(st, st - 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return handle;
    }
  }
  return QorObjectPutSlow(set, handle, release);
}

namespace qor {

QorObjectSet *ObjectSetOnce(std::atomic<QorObjectSet *> *slot, const char *name) {
  QorObjectLock l;
  QorObjectSet *s = slot->load(std::memory_order_relaxed);
  if (s == nullptr && name != nullptr && name[0] != '\0') {
#ifdef QOR_FAULT_INJECTION
    ObjectHookRun();
#endif
    s = QorObjectSetAllocAndInit(name);
    slot->store(s, std::memory_order_release);
  }
  return s;
}

bool ObjectClaimDestroy(QorObjectSet *set, void *handle) {
  if (handle == nullptr) return false;
  QorObjectLock l;
  QorObjectSet *s = QorObjectSetResolve(set);
  if (s == nullptr) return false;
  QorObjectNode *n = QorObjectFindNode(s, handle);
  return n != nullptr && !n->destroyClaimed.exchange(true, std::memory_order_acq_rel);
}

void *ObjectPin(QorObjectSet *set, void *handle, uintptr_t *token) {
  *token = 0;
  if (set == nullptr || handle == nullptr) return QorObjectGet(set, handle);
  QorObjectPins *p = tPins;
  if (p == nullptr) p = QorObjectPinsForThread();
  uint64_t st;
  QorObjectNode *n = nullptr;
  if (p != nullptr) {
    // Calls come in runs on one record: try the entry of the last pin
    // first, checked as the probe checks what it finds.
    const QorObjectPinHint hint = tPinHint;
    if (hint.handle == handle && hint.set == set) n = QorObjectNodeIs(hint.node, set, handle, &st);
    if (n == nullptr) {
      n = QorObjectFindFast(set, handle, &st);
      if (n != nullptr) tPinHint = QorObjectPinHint{set, handle, n};
    }
  }
  if (n != nullptr) {
    for (int i = 0; i < kPinSlots; i++) {
      if (p->slot[i].load(std::memory_order_relaxed) != nullptr) continue;
#ifdef QOR_FAULT_INJECTION
      QorObjectPinHookRun(0);
#endif
      uint64_t now = QorObjectPinStoreLoad(p, p->slot[i], n, n->state);
#ifdef QOR_FAULT_INJECTION
      QorObjectPinHookRun(1);
#endif
      if (GenOf(now) == GenOf(st) && CountOf(now) != 0) {
        *token = reinterpret_cast<uintptr_t>(&p->slot[i]);
        return handle;
      }
      // Dying, orphaned, or another registration by now.  A killer that saw
      // this slot left an orphan to us: resolve it as an unpin would, then
      // fall back to the counted get.
      now = QorObjectPinStoreLoad(p, p->slot[i], nullptr, n->state);
      if (CountOf(now) == 0) QorObjectUnpinSlow(n, now);
      break;
    }
  }
  return QorObjectGet(set, handle);
}

bool ObjectUnpin(QorObjectSet *set, void *handle, QorObjectReleaseFn release, uintptr_t token) {
  if (token == 0) return QorObjectPut(set, handle, release) == nullptr;
  std::atomic<QorObjectNode *> *slot = reinterpret_cast<std::atomic<QorObjectNode *> *>(token);
  QorObjectNode *n = slot->load(std::memory_order_relaxed);
  // While pinned the entry cannot die, so `n` is still this registration.
  uint64_t st = QorObjectPinStoreLoad(tPins, *slot, nullptr, n->state);
  bool released = CountOf(st) == 0 && QorObjectUnpinSlow(n, st);
  if (__builtin_expect(tSettledNow, 0)) QorObjectResolveParked();
  return released;
}

}  // namespace qor
