/* SPDX-License-Identifier: MIT */
// Test helper: a signal storm, as an application with timers, children and
// reload signals makes one.  The handler is installed without SA_RESTART,
// so a blocking call that meets the signal sees EINTR.
#ifndef QOR_TESTS_SUPPORT_SIGNALS_H
#define QOR_TESTS_SUPPORT_SIGNALS_H

#include <sys/types.h>

#include <atomic>
#include <thread>

namespace qortest {

// While alive, a thread sends SIGUSR1 every `intervalUs` to every thread of
// the process but itself (read afresh from /proc/self/task each round, so
// library threads started later are hit too), or only to `only` when it is
// not 0.  The handler counts deliveries; it stays installed after the
// storm, so that a signal still on its way never meets the default action.
class SignalStorm {
 public:
  explicit SignalStorm(int intervalUs, pid_t only = 0);
  ~SignalStorm();
  SignalStorm(const SignalStorm &) = delete;
  SignalStorm &operator=(const SignalStorm &) = delete;
  static long Delivered();  // handler runs since the process started

 private:
  void Run();
  int intervalUs_;
  pid_t only_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qortest

#endif  // QOR_TESTS_SUPPORT_SIGNALS_H
