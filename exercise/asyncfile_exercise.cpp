// SPDX-License-Identifier: MIT
// exercise/asyncfile_exercise.cpp - the asynchronous file exercise: 1000
// blocks of an alphabet pattern through one asynchronous file, timing how
// long each block takes to enter the file's buffer.
#include <stdint.h>
#include <unistd.h>

#include "asyncfile/asyncfile_internal.h"
#include "core/log.h"
#include "qor/asyncfile.h"
#include "qor/exercise.h"
#include "qor/time.h"

namespace qor {
namespace {

constexpr char kPath[] = "./b.txt";
constexpr int kBlockLen = 1024;  // also the file's block size: 256 blocks of buffer
constexpr int kPasses = 1000;
constexpr int kPausePass = 500;  // counter value after the 500th pass's decrement
constexpr useconds_t kPauseUs = 100000;
// Write mode, truncating (no append bit).
constexpr unsigned kFlags = QOR_ASYNC_FILE_WRITE;
// A data file: read/write for all, reduced by the umask; never executable.
constexpr int kMode = 0666;

}  // namespace
}  // namespace qor

extern "C" void QorAsyncFileTest(void) {
  using namespace qor;
  char block[kBlockLen];
  for (int i = 0; i < kBlockLen; i++) block[i] = static_cast<char>('a' + i % 26);

  // "./b.txt" may sit in a shared directory: a link there is followed only
  // when root or this user placed it, never one another user planted.
  QorAsyncFile *file =
      AsyncFileCreate(kPath, kFlags, kMode, kBlockLen, nullptr, nullptr, nullptr, kAsyncFileTrustedLinks);
  int counter = kPasses;
  while (file != nullptr && counter != 0) {
    counter--;
    uint64_t t0 = QorUpTicksUs();
    int r = QorAsyncFileWriteLoop(file, block, kBlockLen);
    if (counter == kPausePass) usleep(kPauseUs);
    QOR_LOG_ERROR_AS(LOG_INFO, "BaseTime: %llu ret %d index %d\n",
                  static_cast<unsigned long long>((QorUpTicksUs() - t0) / 1000), r, kBlockLen);
  }
  // Waits until the worker has written the whole buffer; -22 for a null
  // handle, which is nothing to report.
  QorAsyncFileDestroy(file);
}
