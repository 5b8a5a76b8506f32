/* SPDX-License-Identifier: MIT */
// ipc/msgqueue_internal.h - white-box view of a queue for the module's
// internal tests (hidden in the shared library).
#ifndef QOR_IPC_MSGQUEUE_INTERNAL_H
#define QOR_IPC_MSGQUEUE_INTERNAL_H

#include <time.h>

#include "core/testpoint.h"
#include "qor/msgqueue.h"

namespace qor {

// One timed wait on the queue's own condition variable, as a receive makes
// it, until the absolute `deadline` (read against the clock the variable
// was made with): 0 when woken, ETIMEDOUT, or -EINVAL for an unknown handle.
#if QOR_TEST_HOOKS_ON
int QueueWaitUntil(QorMessageQueue *queue, const timespec &deadline);
#endif

}  // namespace qor

#endif  // QOR_IPC_MSGQUEUE_INTERNAL_H
