/* SPDX-License-Identifier: MIT */
/*
 * handler_tour.h - the library calls the handler examples share: a few
 * lines of each severity, then the same again under a LOG_NOTICE
 * threshold, which keeps only the failure.  What a handler receives, in
 * order (severity, message):
 *
 *   LOG_INFO    "create <queue> name (example)"
 *   LOG_INFO    "release <queue> name (example)"
 *   LOG_ERR     "Start Error!"                      (a refused thread start)
 *   LOG_DEBUG   "key example data <value>"          (an entry left in a map)
 *   LOG_INFO    "hello"                             (a bounded print)
 *   LOG_ERR     "Start Error!"                      (the threshold kept it)
 */
#ifndef QOR_EXAMPLES_HANDLER_TOUR_H
#define QOR_EXAMPLES_HANDLER_TOUR_H

#include <syslog.h>

#include "qor/qor.h"

static void handler_tour(void) {
  static int value;
  hashmap_table *map = hashmap_create();
  int32_t threshold;
  QorMessageQueueDestroy(QorMessageQueueCreate("example", 0));
  QorThreadStart(NULL);
  if (map != NULL) {
    hashmap_put(map, "example", &value);
    hashmap_destroy(map, NULL, NULL);
  }
  printStrN("hello", 5);
  threshold = QorLogSetSeverity(LOG_NOTICE);
  QorMessageQueueDestroy(QorMessageQueueCreate("example", 0)); /* events: dropped */
  QorThreadStart(NULL);                                         /* a failure: kept */
  QorLogSetSeverity(threshold);
}

#endif /* QOR_EXAMPLES_HANDLER_TOUR_H */
