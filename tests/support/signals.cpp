// SPDX-License-Identifier: MIT
#include "support/signals.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/procstat.h"

namespace qortest {

namespace {

// Sends SIGUSR1 in rounds from a background thread, to one thread or to all others, while a
// handler counts the arrivals. The count is process-wide, so successive storms add to it; compare
// Delivered() before and after.
std::atomic<long> gDelivered{0};

void OnSignal(int) { gDelivered.fetch_add(1, std::memory_order_relaxed); }

// tgkill aims at one thread; a plain kill would let the kernel pick which thread takes the signal.
void Kill(pid_t tid) { syscall(SYS_tgkill, getpid(), tid, SIGUSR1); }

}  // namespace

long SignalStorm::Delivered() { return gDelivered.load(std::memory_order_relaxed); }

SignalStorm::SignalStorm(int intervalUs, pid_t only) : intervalUs_(intervalUs), only_(only) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls see EINTR
  // Must precede the thread's start: SIGUSR1's default action ends the process.
  sigaction(SIGUSR1, &sa, nullptr);
  thread_ = std::thread([this] { Run(); });
}

SignalStorm::~SignalStorm() {
  stop_ = true;
  thread_.join();
}

void SignalStorm::Run() {
  const pid_t self = static_cast<pid_t>(CurrentTid());
  while (!stop_.load()) {
    if (only_ != 0) {
      Kill(only_);
    } else if (DIR *d = opendir("/proc/self/task")) {
      while (dirent *e = readdir(d)) {
        const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        // "." and ".." become 0 through atoi and are skipped here.
        if (tid > 0 && tid != self) Kill(tid);
      }
      closedir(d);
    }
    usleep(static_cast<useconds_t>(intervalUs_));
  }
}

}  // namespace qortest
