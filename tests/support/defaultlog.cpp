#include "support/defaultlog.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qor/asynclog.h"
#include "support/capture.h"

namespace qortest {

DefaultLogAside::DefaultLogAside() {
  lock_ = open("/tmp/qorasynclog.test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_ >= 0 && flock(lock_, LOCK_EX) != 0) {
    close(lock_);
    lock_ = -1;
  }
  saved_ = std::string(QOR_ASYNC_LOG_DEFAULT_PATH) + ".saved." + std::to_string(getpid());
  struct stat st;
  had_ = lstat(QOR_ASYNC_LOG_DEFAULT_PATH, &st) == 0 && rename(QOR_ASYNC_LOG_DEFAULT_PATH, saved_.c_str()) == 0;
  CaptureStdout([] { QorAsyncLogDestroy(nullptr); });  // none from an earlier test of this process
}

DefaultLogAside::~DefaultLogAside() {
  CaptureStdout([] { QorAsyncLogDestroy(nullptr); });
  unlink(QOR_ASYNC_LOG_DEFAULT_PATH);
  rmdir(QOR_ASYNC_LOG_DEFAULT_PATH);  // a test may have put a directory there
  if (had_) rename(saved_.c_str(), QOR_ASYNC_LOG_DEFAULT_PATH);
  if (lock_ >= 0) close(lock_);  // releases the lock
}

}  // namespace qortest
