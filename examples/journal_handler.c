/* SPDX-License-Identifier: MIT */
/*
 * journal_handler.c - the library's diagnostic lines into the system
 * journal through its native socket, one datagram of fields per line.
 *
 * Fields: PRIORITY (the record's severity), MESSAGE (without its line
 * end), CODE_FUNC and CODE_LINE for levelled lines, SYSLOG_IDENTIFIER.  A
 * field whose value holds a line end goes in the protocol's binary form:
 * the name, a line end, the length as 64-bit little-endian, the value.  No
 * library beyond libc is needed.  Lines the journal does not take (no
 * journal on this system) are dropped: the handler never blocks.
 */
#define _DEFAULT_SOURCE

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "handler_tour.h"
#include "qor/qor.h"

#define JOURNAL_SOCKET "/run/systemd/journal/socket"

static int gJournal = -1;

/* Appends one field; returns the new length, or `room` + 1 when it does not fit. */
static size_t put_field(char *out, size_t at, size_t room, const char *name, const char *value, size_t n) {
  size_t name_len = strlen(name);
  if (at > room || room - at < name_len + n + 10) return room + 1;
  memcpy(out + at, name, name_len);
  at += name_len;
  if (memchr(value, '\n', n) != NULL) {
    uint64_t len = n;
    int i;
    out[at++] = '\n';
    for (i = 0; i < 8; i++) out[at++] = (char)((len >> (8 * i)) & 0xFF);
  } else {
    out[at++] = '=';
  }
  memcpy(out + at, value, n);
  at += n;
  out[at++] = '\n';
  return at;
}

static void to_journal(const QorLogRecord *record, void *context) {
  struct sockaddr_un to;
  char datagram[4096 + 256];
  char number[16];
  size_t at = 0;
  size_t n = strlen(record->message);
  (void)context;
  while (n > 0 && record->message[n - 1] == '\n') n--;
  if (n == 0 || gJournal < 0) return;
  snprintf(number, sizeof(number), "%d", record->severity);
  at = put_field(datagram, at, sizeof(datagram), "PRIORITY", number, strlen(number));
  at = put_field(datagram, at, sizeof(datagram), "SYSLOG_IDENTIFIER", "qor-example", 11);
  if (record->function != NULL) {
    at = put_field(datagram, at, sizeof(datagram), "CODE_FUNC", record->function, strlen(record->function));
    snprintf(number, sizeof(number), "%d", record->line);
    at = put_field(datagram, at, sizeof(datagram), "CODE_LINE", number, strlen(number));
  }
  at = put_field(datagram, at, sizeof(datagram), "MESSAGE", record->message, n);
  if (at > sizeof(datagram)) return;
  memset(&to, 0, sizeof(to));
  to.sun_family = AF_UNIX;
  memcpy(to.sun_path, JOURNAL_SOCKET, sizeof(JOURNAL_SOCKET));
  (void)sendto(gJournal, datagram, at, MSG_DONTWAIT | MSG_NOSIGNAL, (const struct sockaddr *)&to, sizeof(to));
}

int main(void) {
  gJournal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  QorLogSetHandler(to_journal, NULL);
  handler_tour();
  QorLogSetHandler(NULL, NULL); /* no call of to_journal runs after this */
  if (gJournal >= 0) close(gJournal);
  printf("journal example: done\n");
  return 0;
}
