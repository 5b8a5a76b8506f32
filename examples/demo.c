/*
 * demo.c - a short tour of the library, one family at a time.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "qor/qor.h"

static int gReleased;

static void demo_release(void *handle) {
  (void)handle;
  gReleased++;
}

static void demo_registry(void) {
  static int record; /* any address serves as a handle */
  QorObjectSet *set = QorObjectSetNew("demo.set");
  void *h = QorObjectNew(set, &record);
  printf("registry: registered %p, get -> %p\n", h, QorObjectGet(set, h));
  QorObjectPut(set, h, demo_release); /* the get's reference */
  QorObjectPut(set, h, demo_release); /* the creation reference: released */
  printf("registry: released %d time(s); a stale handle is refused: get -> %p\n", gReleased,
         QorObjectGet(set, h));
  QorObjectSetPut(set);
}

static void demo_clock(void) {
  uint64_t base = QorUpTicksUs();
  int32_t wait = QorCountWaitTimeUs(base, 10000, 1);
  printf("clock: now %llu us; iteration 1 of a 10 ms period should sleep ~%d us\n",
         (unsigned long long)base, (int)wait);
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  demo_registry();
  demo_clock();
  printf("demo: done\n");
  return EXIT_SUCCESS;
}
