/* SPDX-License-Identifier: MIT */
/* A plain C99 program against the installed headers and library. */
#include <stdio.h>

#include "qor/qor.h"

int qor_consumer_main(void);

/* Counts the library's diagnostic lines instead of printing them. */
static void count_line(const QorLogRecord *record, void *context) {
  (void)record;
  ++*(int *)context;
}

int qor_consumer_main(void) {
  static int record;
  QorObjectSet *set = QorObjectSetNew("consumer");
  void *h = QorObjectNew(set, &record);
  int ok = h == (void *)&record && QorObjectGet(set, h) == h;
  QorObjectPut(set, h, NULL);
  QorObjectPut(set, h, NULL);
  ok = ok && QorObjectGet(set, h) == NULL && QorUpTicksUs() > 0;
  QorObjectSetPut(set);
  {
    static int lines;
    QorLogSetHandler(count_line, &lines);
    QorMessageQueueDestroy(QorMessageQueueCreate("consumer", 0)); /* two ERROR lines */
    QorLogSetHandler(NULL, NULL);
    ok = ok && lines == 2 && QorVersion() == QOR_VERSION;
  }
  {
    /* The sorts take the word array; the signed one orders it as int32_t. */
    uint32_t words[4] = {3u, 0x80000000u, 1u, 0xFFFFFFFFu};
    QorQuickySignalSort(4, words);
    ok = ok && words[0] == 0x80000000u && words[1] == 0xFFFFFFFFu && words[2] == 1u && words[3] == 3u;
    QorQuickyUnsignalSort(4, words);
    ok = ok && words[0] == 1u && words[3] == 0xFFFFFFFFu && QorUnsignalSearch(3u, words, 4) == 1;
  }
  printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

#ifndef QOR_CONSUMER_NO_MAIN
int main(void) { return qor_consumer_main(); }
#endif
