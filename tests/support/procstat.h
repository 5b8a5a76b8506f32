/* SPDX-License-Identifier: MIT */
// Test helpers: what the process holds (threads, open descriptors).
#ifndef QOR_TESTS_SUPPORT_PROCSTAT_H
#define QOR_TESTS_SUPPORT_PROCSTAT_H

#include <functional>
#include <string>
#include <vector>

#include "qor/server.h"

namespace qortest {

int ThreadCount();      // threads of this process, from /proc/self/status
// The thread count once any helper thread of the runtime exists (a
// sanitizer starts one with the first thread the process makes) and joined
// threads have left /proc (under qemu-user they linger briefly).
int BaseThreadCount();
// True once the process has `n` threads again (waits up to 10 s).
bool ThreadsBecome(int n);
int OpenFdCount();      // entries of /proc/self/fd
// Heap bytes in use: the sanitizer allocator's count where one replaces the
// C library's (mallinfo2 then sees nothing), else every arena's used and
// mapped bytes (mallinfo2).
long HeapInUse();
int MapCount();         // lines of /proc/self/maps, -1 if unreadable
// A TCP port on 127.0.0.1 that nothing listens on right now (checked by
// binding it with SO_REUSEADDR, as the library's server does), from a
// sequence spread by the pid so that parallel test processes rarely meet.
int FreeLoopbackPort();
// A server listening on 127.0.0.1 at a port from FreeLoopbackPort (up to
// 40 tries: another test may take a port between the check and the bind),
// or null; `port`, when given, receives the port.  Its lines are printed as
// usual: capture them where they matter.
QorNetServer *LoopbackServer(int maxClients, int *port = nullptr, void *userData1 = nullptr,
                             void *userData2 = nullptr, void *serverData = nullptr);
// A TCP connection to 127.0.0.1:`port` (a blocking, close-on-exec socket),
// or -1.
int ConnectLoopback(int port);
// Connections the kernel's listen queues have dropped since boot, on the
// whole machine (TcpExt ListenDrops in /proc/net/netstat; -1 if unreadable).
// A connection whose handshake completed while its listener's backlog was
// full is dropped there; if its peer closes before the handshake is
// retried, it is never accepted although the peer's connect() succeeded.
long ListenQueueDrops();
// The calling thread's kernel id (for SleepsSteadily).
int CurrentTid();
// True once thread `tid` of this process has been asleep (state S in
// /proc/self/task/<tid>/stat) at every 5 ms sample for `steadyMs` in a row,
// that is, it is blocked in a long wait rather than passing a lock on its
// way in; false after `timeoutMs`.
bool SleepsSteadily(int tid, int steadyMs, int timeoutMs);
// The names of this process's threads (/proc/self/task/*/comm, at most 15
// characters each), in no particular order; empty if /proc is unreadable.
std::vector<std::string> ThreadNames();
// How many threads of this process are named `name` (-1 if /proc is
// unreadable).
int ThreadsNamed(const std::string &name);
// The kernel id of a thread of this process named `name` (the last one
// listed when several are), or -1.
int ThreadIdNamed(const std::string &name);
// Polls `cond` every 5 ms until it holds or `timeoutMs` passed.
bool WaitFor(const std::function<bool()> &cond, int timeoutMs);

}  // namespace qortest

#endif
