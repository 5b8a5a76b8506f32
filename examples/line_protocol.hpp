// SPDX-License-Identifier: MIT
// examples/line_protocol.hpp - a small line protocol for a serving server.
// Each request is one line ending in '\n' (a '\r' before it is dropped) of
// at most 255 characters; each gets one reply line:
//
//   PING         -> PONG
//   ECHO <text>  -> <text>
//   COUNT        -> the number of requests on this connection so far
//   QUIT         -> BYE, and the server ends the connection
//   anything else -> ERR unknown command
//
// A longer line gets "ERR line too long" and ends the connection.  Shared
// by the line server program and its tests.
#ifndef QOR_EXAMPLE_LINE_PROTOCOL_HPP
#define QOR_EXAMPLE_LINE_PROTOCOL_HPP

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace example {

constexpr std::size_t kMaxLine = 255;

// Writes all of `text`; false once the connection is gone.
inline bool SendAll(int fd, const char *text, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, text, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Answers one request line (without its end); false: end the connection.
inline bool Answer(int fd, const char *line, unsigned long count) {
  char reply[kMaxLine + 2];
  if (strcmp(line, "PING") == 0) {
    snprintf(reply, sizeof(reply), "PONG\n");
  } else if (strncmp(line, "ECHO ", 5) == 0) {
    snprintf(reply, sizeof(reply), "%s\n", line + 5);
  } else if (strcmp(line, "COUNT") == 0) {
    snprintf(reply, sizeof(reply), "%lu\n", count);
  } else if (strcmp(line, "QUIT") == 0) {
    SendAll(fd, "BYE\n", 4);
    return false;
  } else {
    snprintf(reply, sizeof(reply), "ERR unknown command\n");
  }
  return SendAll(fd, reply, strlen(reply));
}

// The handler of one connection: returns when the peer sent QUIT or a line
// too long, closed its side, or the server shut the connection down.
inline void ServeLines(int fd) {
  char buf[kMaxLine + 2];  // one line, its '\n' and room to tell it is too long
  std::size_t have = 0;
  unsigned long count = 0;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof(buf) - 1 - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t i = 0; i < have; i++) {
      if (buf[i] != '\n') continue;
      std::size_t end = i;
      if (end > start && buf[end - 1] == '\r') end--;
      buf[end] = '\0';
      if (!Answer(fd, buf + start, ++count)) return;
      start = i + 1;
    }
    memmove(buf, buf + start, have - start);
    have -= start;
    if (have > kMaxLine) {
      SendAll(fd, "ERR line too long\n", 18);
      return;
    }
  }
}

}  // namespace example

#endif  // QOR_EXAMPLE_LINE_PROTOCOL_HPP
