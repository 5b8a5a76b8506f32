// SPDX-License-Identifier: MIT
// examples/line_server.cpp - the line protocol of examples/line_protocol.hpp
// served through the C++ face: a qor::Server owner with a lambda.
//
//   qor_line_server [port]     (default 7001)
//
// SIGINT or SIGTERM ends the program; the owner's destructor shuts every
// connection down and returns once no handler runs any more.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "line_protocol.hpp"
#include "qor/server.hpp"

int main(int argc, char **argv) {
  const int port = argc > 1 ? atoi(argv[1]) : 7001;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server's threads inherit it

  std::atomic<unsigned long> served{0};
  int sig = 0;
  {
    qor::Server server = qor::Server::Create("127.0.0.1", port, 16, [&served](qor::ServerClient &, int fd) {
      example::ServeLines(fd);
      served.fetch_add(1, std::memory_order_relaxed);
    });
    if (!server) {
      fprintf(stderr, "line_server: cannot listen on 127.0.0.1:%d\n", port);
      return 1;
    }
    fprintf(stderr, "line_server: listening on 127.0.0.1:%d\n", port);
    sigwait(&stop, &sig);
  }  // every handler has returned here: `served` is no longer used
  fprintf(stderr, "line_server: stopped by signal %d after %lu connections\n", sig, served.load());
  return 0;
}
