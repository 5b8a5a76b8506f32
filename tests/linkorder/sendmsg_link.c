/* SPDX-License-Identifier: MIT */
/*
 * sendmsg_link.c - an application that links libqor and also sends on
 * sockets must reach the C library's sendmsg, whatever its link order.
 *
 * The library's queue exercise has a sender exported under the name
 * "sendmsg" (version QOR_1.0 only).  This program sends bytes with sendmsg
 * over a socketpair and checks that they arrive: were the exercise routine
 * interposed, it would take the socket as a queue handle, send nothing and
 * return 0.  In a shared build it then finds the sender by name with
 * dlvsym(..., "sendmsg", "QOR_1.0") and checks that it is the exercise's:
 * it moves the words 32..1 into a queue.
 *
 * Exit status 0 when all holds; with --expect-interposed (the negative
 * control, linked against a library with a plain sendmsg) 0 exactly when the
 * socket bytes did NOT arrive, which shows the check can fail.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "qor/exercise.h"
#include "qor/msgqueue.h"

/* 1 when sendmsg put the bytes on the socket and they came out the other end. */
static int socket_round_trip(void) {
  static const char text[] = "sent through the C library's sendmsg";
  char got[sizeof text];
  struct iovec iov;
  struct msghdr msg;
  int sv[2];
  ssize_t sent;
  ssize_t received;

  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    perror("link: socketpair");
    return 0;
  }
  iov.iov_base = (void *)text;
  iov.iov_len = sizeof text;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  sent = sendmsg(sv[0], &msg, 0);
  close(sv[0]); /* the reader sees end of file instead of blocking */
  memset(got, 0, sizeof got);
  received = recv(sv[1], got, sizeof got, MSG_WAITALL);
  close(sv[1]);
  printf("link: sendmsg returned %ld, %ld bytes arrived\n", (long)sent, (long)received);
  return sent == (ssize_t)sizeof text && received == (ssize_t)sizeof text && memcmp(got, text, sizeof text) == 0;
}

/* 1 when `sender` is the exercise's: it fills a queue with the words 32..1. */
static int is_exercise_sender(void *(*sender)(void *)) {
  QorMessageQueue *q = QorMessageQueueCreate("link", 0);
  uintptr_t want;
  int ok = q != NULL;
  if (ok) sender(q);
  for (want = 32; ok && want >= 1; want--) {
    uintptr_t word = 0;
    ok = QorMessageQueueReceiveMsg(q, &word, 0) == 0 && word == want;
  }
  if (ok) {
    uintptr_t extra = 0;
    ok = QorMessageQueueReceiveMsg(q, &extra, 0) == -11;
  }
  QorMessageQueueDestroy(q);
  return ok;
}

#ifndef QOR_LINK_STATIC
/* 1 when `addr` lies in libqor. */
static int in_libqor(void *addr) {
  Dl_info info;
  if (addr == NULL || dladdr(addr, &info) == 0 || info.dli_fname == NULL) return 0;
  return strstr(info.dli_fname, "libqor") != NULL;
}

static int shared_checks(void) {
  void *(*versioned)(void *);
  void *plain;
  void *lib = dlopen("libqor.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (lib == NULL) {
    printf("link: libqor.so.1 is not loaded: %s\n", dlerror());
    return 0;
  }
  /* A plain lookup of the name, as a program that resolves it at run time
     would make, must not find the exercise either. */
  plain = dlsym(RTLD_DEFAULT, "sendmsg");
  if (plain == NULL || in_libqor(plain)) {
    printf("link: dlsym(RTLD_DEFAULT, \"sendmsg\") gave %p, not the C library's\n", plain);
    dlclose(lib);
    return 0;
  }
  *(void **)&versioned = dlvsym(lib, "sendmsg", "QOR_1.0");
  if (versioned == NULL || !in_libqor(*(void **)&versioned)) {
    printf("link: dlvsym(\"sendmsg\", \"QOR_1.0\") did not find the exercise's sender\n");
    dlclose(lib);
    return 0;
  }
  if (*(void **)&versioned != dlsym(lib, "QorMessageQueueTestSender")) {
    printf("link: sendmsg@QOR_1.0 is not QorMessageQueueTestSender\n");
    dlclose(lib);
    return 0;
  }
  dlclose(lib);
  if (!is_exercise_sender(versioned)) {
    printf("link: sendmsg@QOR_1.0 did not send the words 32..1\n");
    return 0;
  }
  return 1;
}
#endif

int main(int argc, char **argv) {
  int expect_interposed = argc > 1 && strcmp(argv[1], "--expect-interposed") == 0;
  int delivered;

  setvbuf(stdout, NULL, _IOLBF, 0);
  delivered = socket_round_trip();
  if (expect_interposed) {
    printf("link: %s\n", delivered ? "sendmsg reached the socket call, but it should have been interposed"
                                   : "an interposed sendmsg is detected, as it should be");
    return delivered ? 1 : 0;
  }
  if (!delivered) {
    printf("link: sendmsg did not reach the socket call\n");
    return 1;
  }
#ifdef QOR_LINK_STATIC
  if (!is_exercise_sender(QorMessageQueueTestSender)) {
    printf("link: QorMessageQueueTestSender did not send the words 32..1\n");
    return 1;
  }
#else
  if (!shared_checks()) return 1;
#endif
  printf("link: ok\n");
  return 0;
}
