/* SPDX-License-Identifier: MIT */
// Test helpers: exclusive use of the default log's file, and fresh
// processes for tests of the default log.
#ifndef QOR_TESTS_SUPPORT_DEFAULTLOG_H
#define QOR_TESTS_SUPPORT_DEFAULTLOG_H

#include <functional>
#include <string>

namespace qortest {

// The default log's file is shared by every test program on the machine:
// while this lives, the other test programs wait on its lock, and any file
// already at the path is kept aside.  At the end the file the test made is
// removed and the earlier one put back.  In a program linked with the
// library's objects (an internal test) the process's default log is also
// destroyed at both ends; a program linked with the shared library cannot
// reach it, so it uses the default log only in children (RunInChild).
class DefaultLogAside {
 public:
  DefaultLogAside();
  ~DefaultLogAside();
  DefaultLogAside(const DefaultLogAside &) = delete;
  DefaultLogAside &operator=(const DefaultLogAside &) = delete;
  bool ok() const { return lock_ >= 0; }  // the lock is held

 private:
  int lock_ = -1;
  bool had_ = false;
  std::string saved_;
};

// What a child of RunInChild did.
struct ChildRun {
  int status = -1;  // exit status, -1 when it did not exit
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;  // everything it printed on standard output
};

// Runs `body` in a forked child whose standard output goes to a file, and
// ends the child with _exit(body's result) unless `body` ends it first (with
// exit(), say); waits for it.  A process that has not used the default log
// yet hands its children a process without one.
ChildRun RunInChild(const std::function<int()> &body);

}  // namespace qortest

#endif
