/* SPDX-License-Identifier: MIT */
/*
 * examples/echo.h - an echo handler for a serving server: every byte a peer
 * sends comes back to it, in order, until the peer closes its side or the
 * server is destroyed.  Shared by the echo server program and its tests.
 */
#ifndef QOR_EXAMPLE_ECHO_H
#define QOR_EXAMPLE_ECHO_H

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "qor/server.h"

/*
 * The serve callback.  A read of 0 (the peer closed its side, or a destroy
 * shut the connection down) or an error ends it; MSG_NOSIGNAL keeps a write
 * to a peer that has gone from raising SIGPIPE.
 */
static int qor_example_echo(QorNetServerClient *client, int fd, void *userData1, void *userData2) {
  char buf[4096];
  (void)client;
  (void)userData1;
  (void)userData2;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = send(fd, buf + off, (size_t)(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return 0;
      off += w;
    }
  }
}

#endif /* QOR_EXAMPLE_ECHO_H */
