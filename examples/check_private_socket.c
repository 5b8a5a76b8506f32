/* SPDX-License-Identifier: MIT */
/*
 * check_private_socket.c - runs a handler example against a private
 * datagram socket where syslog or the journal listens, and checks what
 * arrives: the lines of handler_tour.h, in order, with their priorities.
 *
 *   check_private_socket syslog|journal PROGRAM [ARG...]
 *
 * It enters a mount namespace of its own (and a user namespace when it is
 * not root), mounts a fresh tmpfs over /dev (syslog) or /run (journal)
 * there, binds the socket at /dev/log or /run/systemd/journal/socket, and
 * runs PROGRAM inside: nothing of the system's own logging is touched.
 * PROGRAM is looked up on PATH (an emulator, say, with the example as its
 * argument).  Exit status 0 when everything arrived, 1 when not, 77 (a skip) where no
 * namespace can be made.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

static const struct {
  int severity;
  const char *text; /* found in the message */
} kExpected[] = {
    {LOG_INFO, "create 0x"}, {LOG_INFO, "release 0x"}, {LOG_ERR, "Start Error!"},
    {LOG_DEBUG, "key example data "}, {LOG_INFO, "hello"}, {LOG_ERR, "Start Error!"},
};
enum { kCount = sizeof(kExpected) / sizeof(kExpected[0]) };

static int skip(const char *what) {
  printf("check_private_socket: skipped: %s: %s\n", what, strerror(errno));
  return 77;
}

static int write_text(const char *path, const char *text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  ssize_t n;
  if (fd < 0) return -1;
  n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int private_namespace(void) {
  char map[64];
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return -1;
    if (write_text("/proc/self/setgroups", "deny") != 0) return -1;
    snprintf(map, sizeof(map), "0 %u 1", (unsigned)uid);
    if (write_text("/proc/self/uid_map", map) != 0) return -1;
    snprintf(map, sizeof(map), "0 %u 1", (unsigned)gid);
    if (write_text("/proc/self/gid_map", map) != 0) return -1;
  }
  return mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);
}

/* syslog: "<PRI>Mmm dd hh:mm:ss ident[pid]: message" */
static int parse_syslog(const char *d, int *severity, const char **message) {
  char *end;
  const char *colon;
  long pri;
  if (d[0] != '<') return -1;
  pri = strtol(d + 1, &end, 10);
  if (*end != '>' || (pri & ~7L) != LOG_USER) return -1;
  colon = strstr(end, "]: ");
  if (colon == NULL || strstr(end, "qor-example[") == NULL) return -1;
  *severity = (int)(pri & 7);
  *message = colon + 3;
  return 0;
}

/* journal: KEY=VALUE lines, or KEY, a line end, 8 bytes of length, the value. */
static int parse_journal(char *d, size_t n, int *severity, const char **message) {
  size_t at = 0;
  *severity = -1;
  *message = NULL;
  while (at < n) {
    char *nl = memchr(d + at, '\n', n - at);
    char *eq = memchr(d + at, '=', n - at);
    if (nl == NULL) return -1;
    if (eq != NULL && eq < nl) {
      *nl = '\0';
      if (strncmp(d + at, "PRIORITY=", 9) == 0) *severity = atoi(eq + 1);
      if (strncmp(d + at, "MESSAGE=", 8) == 0) *message = eq + 1;
      at = (size_t)(nl - d) + 1;
    } else {
      unsigned long long len = 0;
      int i;
      char *value = nl + 1 + 8;
      if ((size_t)(value - d) > n) return -1;
      for (i = 7; i >= 0; i--) len = (len << 8) | (unsigned char)nl[1 + i];
      if (len > n - (size_t)(value - d) - 1) return -1;
      if ((size_t)(nl - (d + at)) == 7 && strncmp(d + at, "MESSAGE", 7) == 0) *message = value;
      value[len] = '\0';
      at = (size_t)(value - d) + len + 1;
    }
  }
  return *severity >= 0 && *message != NULL ? 0 : -1;
}

int main(int argc, char **argv) {
  int journal;
  const char *dir, *path;
  struct sockaddr_un addr;
  int fd, got = 0, failures = 0, status = 0;
  pid_t child;
  if (argc < 3 || (strcmp(argv[1], "syslog") != 0 && strcmp(argv[1], "journal") != 0)) {
    fprintf(stderr, "usage: %s syslog|journal PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  journal = strcmp(argv[1], "journal") == 0;
  dir = journal ? "/run" : "/dev";
  path = journal ? "/run/systemd/journal/socket" : "/dev/log";
  if (private_namespace() != 0) return skip("a private mount namespace");
  if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return skip("a tmpfs in the namespace");
  if (journal && (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0)) return skip("mkdir");
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) return skip("the socket");
  fflush(stdout);
  child = fork();
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  if (child < 0) return skip("fork");
  for (int exited = 0, idle = 0;;) {
    struct pollfd p;
    char d[8192];
    ssize_t n;
    int severity;
    const char *message;
    p.fd = fd;
    p.events = POLLIN;
    if (poll(&p, 1, 100) <= 0) {
      /* What the program sent before it ended is queued: one empty wait
         after its end drains it. */
      if (exited) break;
      if (waitpid(child, &status, WNOHANG) == child) {
        exited = 1;
      } else if (++idle > 600) { /* 60 s without a line */
        printf("check_private_socket: the program hangs\n");
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 1;
      }
      continue;
    }
    n = recv(fd, d, sizeof(d) - 1, 0);
    if (n <= 0) continue;
    d[n] = '\0';
    if ((journal ? parse_journal(d, (size_t)n, &severity, &message) : parse_syslog(d, &severity, &message)) != 0) {
      printf("check_private_socket: not understood: %s\n", d);
      failures++;
      continue;
    }
    printf("check_private_socket: %d %s\n", severity, message);
    if (got >= kCount || severity != kExpected[got].severity || strstr(message, kExpected[got].text) == NULL) {
      printf("check_private_socket: expected %d \"%s\" here\n", got < kCount ? kExpected[got].severity : -1,
             got < kCount ? kExpected[got].text : "(nothing more)");
      failures++;
    }
    got++;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printf("check_private_socket: the program failed (status %d)\n", status);
    failures++;
  }
  if (got != kCount) {
    printf("check_private_socket: %d lines arrived, %d expected\n", got, (int)kCount);
    failures++;
  }
  return failures == 0 ? 0 : 1;
}
