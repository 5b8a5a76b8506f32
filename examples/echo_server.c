/* SPDX-License-Identifier: MIT */
/*
 * examples/echo_server.c - an echo server on 127.0.0.1 in a few lines of C.
 *
 *   qor_echo_server [port [maxClients]]     (default 7000 and 64)
 *
 * Every connection is served on its own thread by qor_example_echo
 * (examples/echo.h).  SIGINT or SIGTERM ends the program: the destroy shuts
 * every connection down and returns once every handler has returned.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "echo.h"
#include "qor/server.h"

int main(int argc, char **argv) {
  int port = argc > 1 ? atoi(argv[1]) : 7000;
  int maxClients = argc > 2 ? atoi(argv[2]) : 64;
  sigset_t stop;
  int sig = 0;
  QorNetServer *server;

  /* Blocked before the server makes its threads, so that they inherit the
     mask and the signals come to sigwait below. */
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  server = QorNetServerCreateServing(NULL, NULL, port, "127.0.0.1", maxClients, NULL, qor_example_echo);
  if (server == NULL) {
    fprintf(stderr, "echo_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  fprintf(stderr, "echo_server: listening on 127.0.0.1:%d\n", port);
  sigwait(&stop, &sig);
  QorNetServerDestroy(server);
  fprintf(stderr, "echo_server: stopped by signal %d\n", sig);
  return 0;
}
