/* A plain C99 program against the installed headers and library. */
#include <stdio.h>

#include "qor/qor.h"

int qor_consumer_main(void);

int qor_consumer_main(void) {
  static int record;
  QorObjectSet *set = QorObjectSetNew("consumer");
  void *h = QorObjectNew(set, &record);
  int ok = h == (void *)&record && QorObjectGet(set, h) == h;
  QorObjectPut(set, h, NULL);
  QorObjectPut(set, h, NULL);
  ok = ok && QorObjectGet(set, h) == NULL && QorUpTicksUs() > 0;
  QorObjectSetPut(set);
  printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

#ifndef QOR_CONSUMER_NO_MAIN
int main(void) { return qor_consumer_main(); }
#endif
