// Test helpers: what the process holds (threads, open descriptors).
#ifndef QOR_TESTS_SUPPORT_PROCSTAT_H
#define QOR_TESTS_SUPPORT_PROCSTAT_H

#include <functional>

namespace qortest {

int ThreadCount();      // threads of this process, from /proc/self/status
int OpenFdCount();      // entries of /proc/self/fd
// Polls `cond` every 5 ms until it holds or `timeoutMs` passed.
bool WaitFor(const std::function<bool()> &cond, int timeoutMs);

}  // namespace qortest

#endif
