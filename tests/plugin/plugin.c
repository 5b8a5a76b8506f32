/* SPDX-License-Identifier: MIT */
/* A plugin with the static library inside it: its one function uses a
 * queue on the calling thread, which leaves that thread a registry pin
 * record (handed back by a thread-exit destructor in the plugin's code). */
#include <stddef.h>

#include "qor/msgqueue.h"

int qor_plugin_run(void);

int qor_plugin_run(void) {
  QorMessageQueue *q = QorMessageQueueCreate("plugin", 4);
  uintptr_t msg = 0;
  if (q == NULL) return 1;
  if (QorMessageQueueSendMsg(q, 5) != 0 || QorMessageQueueReceiveMsg(q, &msg, 0) != 0 || msg != 5) return 2;
  return QorMessageQueueDestroy(q) == 0 ? 0 : 3;
}
