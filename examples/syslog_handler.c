/* SPDX-License-Identifier: MIT */
/*
 * syslog_handler.c - the library's diagnostic lines into syslog, each with
 * its own priority.
 *
 * The handler passes the record's severity as the syslog priority and the
 * message without its line end; levelled lines name the function and
 * source line that spoke.  libc's syslog() takes its own lock and may be
 * called from any thread, as the handler must allow.  Standard output
 * keeps only this program's own lines.
 */
#define _DEFAULT_SOURCE

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "handler_tour.h"
#include "qor/qor.h"

static void to_syslog(const QorLogRecord *record, void *context) {
  size_t n = strlen(record->message);
  (void)context;
  while (n > 0 && record->message[n - 1] == '\n') n--;
  if (n == 0) return; /* a bare line end (raw output): nothing to read */
  if (record->function != NULL) {
    syslog(record->severity, "%s:%d: %.*s", record->function, record->line, (int)n, record->message);
  } else {
    syslog(record->severity, "%.*s", (int)n, record->message);
  }
}

int main(void) {
  openlog("qor-example", LOG_PID, LOG_USER);
  QorLogSetHandler(to_syslog, NULL);
  handler_tour();
  QorLogSetHandler(NULL, NULL); /* no call of to_syslog runs after this */
  closelog();
  printf("syslog example: done\n");
  return 0;
}
