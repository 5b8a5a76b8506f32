// SPDX-License-Identifier: MIT
#include "support/defaultlog.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qor/asynclog.h"
#include "support/capture.h"

// The library's test hook, present when the program links the library's
// objects (hidden in the shared library): a weak reference tells.
namespace qor {
int AsyncLogDestroyDefault() __attribute__((weak));
}  // namespace qor

namespace qortest {

namespace {

void DestroyDefaultLog() {
  if (&qor::AsyncLogDestroyDefault != nullptr) CaptureStdout([] { qor::AsyncLogDestroyDefault(); });
}

}  // namespace

DefaultLogAside::DefaultLogAside() {
  lock_ = open("/tmp/qorasynclog.test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_ >= 0 && flock(lock_, LOCK_EX) != 0) {
    close(lock_);
    lock_ = -1;
  }
  saved_ = std::string(QOR_ASYNC_LOG_DEFAULT_PATH) + ".saved." + std::to_string(getpid());
  struct stat st;
  had_ = lstat(QOR_ASYNC_LOG_DEFAULT_PATH, &st) == 0 && rename(QOR_ASYNC_LOG_DEFAULT_PATH, saved_.c_str()) == 0;
  DestroyDefaultLog();  // none from an earlier test of this process
}

DefaultLogAside::~DefaultLogAside() {
  DestroyDefaultLog();
  unlink(QOR_ASYNC_LOG_DEFAULT_PATH);
  rmdir(QOR_ASYNC_LOG_DEFAULT_PATH);  // a test may have put a directory there
  if (had_) rename(saved_.c_str(), QOR_ASYNC_LOG_DEFAULT_PATH);
  if (lock_ >= 0) close(lock_);  // releases the lock
}

ChildRun RunInChild(const std::function<int()> &body) {
  ChildRun run;
  char outPath[] = "/tmp/qor-child-out-XXXXXX";
  const int out = mkstemp(outPath);
  if (out < 0) return run;
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    const int rc = body();
    fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  }
  run.out = ReadFile(outPath);
  close(out);
  unlink(outPath);
  return run;
}

}  // namespace qortest
