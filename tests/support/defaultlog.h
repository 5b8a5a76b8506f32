// Test helper: exclusive use of the default log's file.
#ifndef QOR_TESTS_SUPPORT_DEFAULTLOG_H
#define QOR_TESTS_SUPPORT_DEFAULTLOG_H

#include <string>

namespace qortest {

// The default log's file is shared by every test program on the machine:
// while this lives, the other test programs wait on its lock, any file
// already at the path is kept aside, and this process starts without a
// default log.  At the end the default log is destroyed, the file the test
// made is removed and the earlier one put back.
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

}  // namespace qortest

#endif
