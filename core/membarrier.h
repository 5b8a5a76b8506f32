/* SPDX-License-Identifier: MIT */
// core/membarrier.h - the process-wide barrier behind the library's
// asymmetric store-then-load pairs (registry pins):
// the frequent side orders its store and load for the compiler only, the
// rare side puts a full barrier into every thread of the process.
#ifndef QOR_CORE_MEMBARRIER_H
#define QOR_CORE_MEMBARRIER_H

#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/membarrier.h>
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QOR_TSAN 1
#endif

namespace qor {

// True when this process may use ProcessBarrier(): the kernel has the
// private expedited command and registered the process for it.  Racing or
// repeated calls are harmless.  Always false under ThreadSanitizer, which
// does not see the barrier: its builds keep the seq_cst form of each pair.
inline bool ProcessBarrierRegister() {
#if defined(__linux__) && defined(SYS_membarrier) && !defined(QOR_TSAN)
  long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
  return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
         syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
  return false;
#endif
}

// A full memory barrier in every running thread of the process; only after
// ProcessBarrierRegister() returned true.  True when it was issued.
// The result must be checked: a seccomp filter may refuse it at any time.
__attribute__((warn_unused_result)) inline bool ProcessBarrier() {
#if defined(__linux__) && defined(SYS_membarrier)
  return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0;
#else
  return false;
#endif
}

}  // namespace qor

#endif  // QOR_CORE_MEMBARRIER_H
