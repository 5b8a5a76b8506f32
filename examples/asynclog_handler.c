/* SPDX-License-Identifier: MIT */
/*
 * asynclog_handler.c - the library's diagnostic lines into an asynchronous
 * log of the application's own, framed with their severity's name.
 *
 *   asynclog_handler FILE
 *
 * The one library call a handler may make is QorAsyncLog() on a log of its
 * own: created before the handler is installed, destroyed after it is
 * replaced, and never the default log (whose creation prints lines that
 * would come back here).  A line the library raises inside that call on
 * this thread (a WARN about waiting for room, when WARN lines are chosen)
 * comes back to the handler: the thread-local flag drops it instead of
 * logging into the log from inside the log.  The log's own write failures
 * (they name its file) come from its worker, the one thread that makes
 * room in it: they go to standard error instead.
 */
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "handler_tour.h"
#include "qor/qor.h"

static QorAsyncFile *gOwnLog;
static const char *gOwnPath;
static __thread int gInside; /* this thread is inside to_own_log */

static void to_own_log(const QorLogRecord *record, void *context) {
  static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  size_t n = strlen(record->message);
  (void)context;
  if (gInside || n == 0) return;
  if (strstr(record->message, gOwnPath) != NULL) {
    fputs(record->text, stderr);
    return;
  }
  gInside = 1;
  /* One line each: raw text without a line end gets one. */
  QorAsyncLog(gOwnLog, 1, 0, names[record->severity & 7], "%s%s", record->message,
              record->message[n - 1] == '\n' ? "" : "\n");
  gInside = 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  gOwnPath = argv[1];
  gOwnLog = QorAsyncLogCreate(argv[1]); /* before the handler: its open line prints */
  if (gOwnLog == NULL) return 1;
  QorLogSetHandler(to_own_log, NULL);
  handler_tour();
  QorLogSetHandler(NULL, NULL); /* no call of to_own_log runs after this */
  QorAsyncLogDestroy(gOwnLog);  /* writes out what is buffered */
  printf("asynclog example: done\n");
  return 0;
}
