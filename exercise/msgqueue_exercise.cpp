// SPDX-License-Identifier: MIT
// exercise/msgqueue_exercise.cpp - the message queue exercise: a sender and a
// receiver thread passing 32 words through one queue.
//
// The sender's exported name is "sendmsg", which is also the POSIX socket
// call.  The routine itself lives here as qor::sendmsg (so the log lines name
// it "sendmsg"), is exported plainly as QorMessageQueueTestSender, and gets
// the dynamic name "sendmsg" only under the non-default version QOR_1.0.  A
// hidden (single-@) version never satisfies a plain reference, at static
// link time nor at load time, so applications keep reaching the C library's
// sendmsg whatever their link order.  Static archives carry no "sendmsg" at
// all: a versioned name in an archive member would break any shared object
// that links the archive without a QOR_1.0 node in its own version script.
//
// This file must not include <sys/socket.h>: the name stays ours here.
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include "core/log.h"
#include "qor/exercise.h"
#include "qor/msgqueue.h"

namespace qor {
namespace {

constexpr uintptr_t kFirstWord = 32;  // words 32, 31, ..., 1
constexpr int kReceives = 33;         // one more than sent: one finds it empty
constexpr useconds_t kReceivePauseUs = 100000;

void *sendmsg(void *arg) {
  QorMessageQueue *q = static_cast<QorMessageQueue *>(arg);
  for (uintptr_t i = kFirstWord; i >= 1; i--) {
    if (q == nullptr) continue;
    int ret = QorMessageQueueSendMsg(q, i);
    QOR_LOG_ERROR_AS(LOG_INFO, "sned q %p ret %d msg %lx\n", arg, ret, static_cast<unsigned long>(i));
  }
  return nullptr;
}

void *recivemsg(void *arg) {
  QorMessageQueue *q = static_cast<QorMessageQueue *>(arg);
  uintptr_t msg = 0;
  for (int pass = 0; pass < kReceives; pass++) {
    if (q != nullptr) {
      int ret = QorMessageQueueReceiveMsg(q, &msg, 0);
      QOR_LOG_ERROR_AS(LOG_INFO, "receive q %p ret %d msg %p\n", arg, ret, reinterpret_cast<void *>(msg));
    }
    msg = 0;
    usleep(kReceivePauseUs);
  }
  return nullptr;
}

}  // namespace
}  // namespace qor

// The sender's second, versioned-only name (see the top of this file).  The
// attribute form survives link-time optimisation; a top-level .symver is the
// fallback for compilers without it.
#if defined(QOR_EXERCISE_SENDMSG_SYMVER) && defined(__has_attribute)
#if __has_attribute(__symver__)
#define QOR_SENDER_SYMVER __attribute__((__symver__("sendmsg@QOR_1.0")))
#endif
#endif
#if defined(QOR_EXERCISE_SENDMSG_SYMVER) && !defined(QOR_SENDER_SYMVER)
#define QOR_SENDER_SYMVER
__asm__(".symver QorMessageQueueTestSender, sendmsg@QOR_1.0");
#endif
#ifndef QOR_SENDER_SYMVER
#define QOR_SENDER_SYMVER
#endif

extern "C" {

QOR_SENDER_SYMVER void *QorMessageQueueTestSender(void *queue) { return qor::sendmsg(queue); }

void *recivemsg(void *queue) { return qor::recivemsg(queue); }

void QorMessageQueueTest(void) {
  QorMessageQueue *q = QorMessageQueueCreate("QTest1", 0);
  if (q != nullptr) {
    QOR_LOG_ERROR_AS(LOG_INFO, "q1 %p\n", static_cast<void *>(q));
    pthread_t sender;
    pthread_t receiver;
    bool senderStarted = pthread_create(&sender, nullptr, qor::sendmsg, q) == 0;
    bool receiverStarted = pthread_create(&receiver, nullptr, qor::recivemsg, q) == 0;
    if (senderStarted) pthread_join(sender, nullptr);
    if (receiverStarted) pthread_join(receiver, nullptr);
  }
  QorMessageQueueDestroy(q);  // does nothing for a null queue
}

}  // extern "C"
