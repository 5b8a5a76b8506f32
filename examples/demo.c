/* SPDX-License-Identifier: MIT */
/*
 * demo.c - a short tour of the library, one family at a time.
 *
 * Every line the demo prints itself starts with "demo:"; the other lines are
 * the library's own diagnostics.  By default a log handler takes them: it
 * counts them by severity and prints only the failures and refusals (the
 * demo provokes a few on purpose), and the demo ends with the counts.  Run
 * as "qor_demo --all-diagnostics" it installs no handler, and every line goes
 * to standard output as the library prints it; as "qor_demo
 * --route-diagnostics" the handler sends every library line to standard
 * error, so standard output carries the demo's own lines only.  All files go to a fresh directory from mkdtemp, removed
 * at the end; the two exercises run there too.  The exit status is 0 when
 * every family behaved as shown, 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "qor/qor.h"

/* Runs one small scenario per library family, in a fixed order from main; each prints what it saw
   and hands its expectations to check. A failed expectation is only printed and counted here, so
   later scenarios still run and main turns the count into the exit status. The file scenarios
   share the directory named by gDir, which main must fill before a path is built. A routed log
   handler outlives the scenario that installs it, until main takes it off. The counter needs no
   lock because check runs on the main thread only. */
static int gFailures;
static char gDir[256]; /* the demo's temporary directory */

/* Reports one check; a failed one makes the exit status 1. */
static void check(int ok, const char *what) {
  if (!ok) {
    printf("demo: FAILED: %s\n", what);
    gFailures++;
  }
}

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  /* nanosleep writes the unslept remainder back into ts, so after a signal the loop sleeps only
     what is left instead of starting over. */
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* A path inside the demo's directory. */
static const char *in_dir(char *buf, size_t size, const char *name) {
  /* Returning buf lets callers nest the call, as in unlink(in_dir(...)). A path longer than size -
     1 is cut, still terminated. */
  snprintf(buf, size, "%s/%s", gDir, name);
  return buf;
}

/* Reads at most size - 1 bytes of a file, terminated; returns the count or -1. */
static long read_file(const char *path, char *buf, size_t size) {
  FILE *f = fopen(path, "rb");
  size_t n;
  if (f == NULL) return -1;
  /* The byte held back is for the terminator, so size must be at least 1. A file longer than the
     buffer is cut, and the result is then the count read, not the file's size. */
  n = fread(buf, 1, size - 1, f);
  buf[n] = '\0';
  fclose(f);
  return (long)n;
}

/* The -1 for a file that cannot be examined never equals an expected size, so a missing file fails
   the caller's comparison. */
static long file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* ---- diagnostics -------------------------------------------------------- */

enum diagnostics { COUNT, ALL, ROUTE };

static pthread_mutex_t gRoutedLock = PTHREAD_MUTEX_INITIALIZER;
static long gRoutedLines;
static long gBySeverity[8]; /* lines counted per syslog priority */

/* The default handler: counts every line by its severity and prints the
 * failures and refusals (LOG_WARNING and more urgent) as the library would;
 * the events and chatter are only counted.  It runs on the library's
 * threads too, and calls nothing of the library. */
static void count_and_show_failures(const QorLogRecord *record, void *context) {
  (void)context;
  pthread_mutex_lock(&gRoutedLock);
  gRoutedLines++;
  gBySeverity[record->severity & 7]++;
  if (record->severity <= LOG_WARNING) fwrite(record->text, 1, record->length, stdout);
  pthread_mutex_unlock(&gRoutedLock);
}

/* The handler: library lines go to standard error, exactly as printed.  It
 * runs on the library's threads too, and calls nothing of the library. */
static void route_to_stderr(const QorLogRecord *record, void *context) {
  /* The context is the stream given to QorLogSetHandler, here stderr. */
  FILE *to = (FILE *)context;
  /* One lock spans the count and the write, so both advance together when two threads log at the
     same time. */
  pthread_mutex_lock(&gRoutedLock);
  gRoutedLines++;
  /* Written by length rather than as a string, so the output does not depend on a terminator in
     the record. */
  fwrite(record->text, 1, record->length, to);
  pthread_mutex_unlock(&gRoutedLock);
}

static long routed_lines(void) {
  long n;
  pthread_mutex_lock(&gRoutedLock);
  n = gRoutedLines;
  pthread_mutex_unlock(&gRoutedLock);
  return n;
}

static void demo_diagnostics(enum diagnostics mode) {
  QorMessageQueue *q;
  long before;
  uint32_t v = QorVersion();
  printf("demo: diagnostics: libqor %u.%u.%u runs; the headers are %s\n", (unsigned)(v / 10000), (unsigned)(v / 100 % 100),
         (unsigned)(v % 100), QOR_VERSION_STRING);
  check(v >= QOR_VERSION, "the library is at least as new as the headers");
  if (mode == ALL) {
    printf("demo: diagnostics: every library line goes to standard output as the library prints it\n");
    return;
  }
  if (mode == COUNT) {
    QorLogSetHandler(count_and_show_failures, NULL);
    printf("demo: diagnostics: a handler counts the library's lines by severity and shows only the failures "
           "(--all-diagnostics prints every line)\n");
    return;
  }
  QorLogSetHandler(route_to_stderr, stderr);
  before = routed_lines();
  q = QorMessageQueueCreate("routed", 0); /* prints its create and release lines */
  QorMessageQueueDestroy(q);
  printf("demo: diagnostics: a handler now routes the library's lines to standard error (%ld so far); "
         "standard output carries only the demo's own lines\n",
         routed_lines() - before);
  check(routed_lines() - before == 2, "the handler got the queue's two lines");
}

/* ---- object registry ---------------------------------------------------- */

static int gReleased;

/* Only counts, since the handle is the address of a static variable and there is nothing to free. */
static void demo_release(void *handle) {
  (void)handle;
  gReleased++;
}

static void demo_registry(void) {
  static int record; /* any address serves as a handle */
  QorObjectSet *set = QorObjectSetNew("demo.set");
  void *h = QorObjectNew(set, &record);
  void *got = QorObjectGet(set, h);
  printf("demo: registry: registered %p, get -> %p\n", h, got);
  /* The creation holds one reference and the get a second. This put brings the count from 2 to 1
     without a release; the next reaches 0 and runs demo_release, so gReleased ends at exactly 1. */
  QorObjectPut(set, h, demo_release); /* the get's reference */
  QorObjectPut(set, h, demo_release); /* the creation reference: released */
  got = QorObjectGet(set, h);
  printf("demo: registry: released %d time(s); the stale handle is refused: get -> %p\n", gReleased, got);
  check(h == &record && gReleased == 1 && got == NULL, "registry refuses a released handle");
  QorObjectSetPut(set);
}

/* ---- time base ---------------------------------------------------------- */

static void demo_clock(void) {
  uint64_t base = QorUpTicksUs();
  /* The target is base + 1 * 10000, and the call reads the clock again: if 40 us have passed since
     base, the result is 9960. */
  int32_t wait = QorCountWaitTimeUs(base, 10000, 1);
  printf("demo: clock: now %llu us; iteration 1 of a 10 ms period should sleep ~%d us\n",
         (unsigned long long)base, (int)wait);
  /* A result of 0 means the target had already passed, so this also fails if the process is held
     up for 10 ms between the two clock readings. */
  check(wait > 0 && wait <= 10000, "pacing of the first iteration");
}

/* ---- managed thread ----------------------------------------------------- */

struct ticker {
  /* Written by tick on the managed thread and read by demo_thread only after QorThreadStop has
     joined it, which is why no lock is needed. */
  int count;
  uint64_t first;
  uint64_t last;
};

static int tick(QorThread *thread, void *context) {
  struct ticker *t = (struct ticker *)context;
  uint64_t now = QorUpTicksUs();
  (void)thread;
  /* The old count is tested, so first is set on the first run only, while last moves on with each
     run. */
  if (t->count++ == 0) t->first = now;
  t->last = now;
  return 0;
}

static void demo_thread(void) {
  /* Lives in this stack frame while the thread writes to it, so the thread must be stopped before
     the function returns. */
  struct ticker t = {0, 0, 0};
  /* The period in milliseconds is combined with the flag in a single argument. */
  QorThread *th = QorThreadCreate("demo.tick", QOR_THREAD_PERIODIC | 20u, &t, NULL, NULL, NULL, tick, NULL, NULL);
  check(th != NULL, "periodic thread created");
  if (th == NULL) return;
  check(QorThreadStart(th) == 0, "periodic thread started");
  sleep_ms(300);
  QorThreadStop(th); /* waits for the run to end and joins it */
  /* n runs span n - 1 gaps: 15 runs over 280 ms average 280 / 14 = 20.0 ms. The test on count
     avoids dividing by zero after a single run. */
  printf("demo: thread: a 20 ms periodic thread ran %d times, %.1f ms apart on average\n", t.count,
         t.count > 1 ? (double)(t.last - t.first) / 1000.0 / (t.count - 1) : 0.0);
  /* About 15 runs fit in 300 ms; asking for only 2 keeps the check from failing on a busy machine. */
  check(t.count >= 2, "periodic thread iterated");
  QorThreadDestroy(th);
}

/* ---- message queue ------------------------------------------------------ */

static void *producer(void *arg) {
  uintptr_t word;
  for (word = 1; word <= 5; word++) {
    /* Sends 100, 200, 300, 400 and 500, which add up to the 1500 that demo_queue expects. None is
       0, the value the receiver presets. */
    QorMessageQueueSendMsg((QorMessageQueue *)arg, word * 100);
    sleep_ms(10);
  }
  return NULL;
}

static void demo_queue(void) {
  QorMessageQueue *q = QorMessageQueueCreate("demo.q", 0);
  pthread_t th;
  uintptr_t sum = 0;
  int i;
  check(q != NULL, "queue created");
  if (q == NULL) return;
  if (pthread_create(&th, NULL, producer, q) != 0) {
    check(0, "producer thread started");
    QorMessageQueueDestroy(q);
    return;
  }
  for (i = 0; i < 5; i++) {
    /* Preset so that a receive that stores nothing adds nothing to the sum, and the final check
       fails instead of using a stale word. */
    uintptr_t word = 0;
    int r = QorMessageQueueReceiveMsg(q, &word, 2000); /* wait up to 2 s */
    printf("demo: queue: received %lu (result %d)\n", (unsigned long)word, r);
    sum += word;
  }
  /* The producer uses the queue until it returns, so the join must come before the destroy. */
  pthread_join(th, NULL);
  check(sum == 1500, "five words through the queue");
  QorMessageQueueDestroy(q);
}

/* ---- cache buffer ------------------------------------------------------- */

static void demo_cache_buffer(void) {
  /* Sixteen data bytes plus one that the memset calls leave at zero: the buffers return plain
     bytes, and printf and strcmp need a terminator. */
  char out[17];
  QorCacheBuffer *b = QorCacheBufferCreate(16, 0);
  QorCacheBuffer *ring = QorCacheBufferCreate(8, QOR_CACHE_BUFFER_OVERWRITE);
  int put;
  int got;
  check(b != NULL && ring != NULL, "cache buffers created");
  if (b != NULL) {
    put = QorCacheBufferPutData(b, "abcdefghijklmnopqrstuvwxyz", 26);
    memset(out, 0, sizeof out);
    got = QorCacheBufferGetData(b, out, 16);
    printf("demo: cache buffer: a 16-byte buffer took %d of 26 bytes and gave back \"%s\"\n", put, out);
    check(put == 16 && got == 16 && strcmp(out, "abcdefghijklmnop") == 0, "partial write");
    QorCacheBufferDestroy(b);
  }
  if (ring != NULL) {
    /* Ten bytes into eight places: the two oldest, 0 and 1, give way, leaving 23456789. */
    put = QorCacheBufferPutData(ring, "0123456789", 10);
    memset(out, 0, sizeof out);
    got = QorCacheBufferGetData(ring, out, 8);
    printf("demo: cache buffer: an 8-byte overwriting ring took %d bytes and kept the newest \"%s\"\n", put, out);
    check(got == 8 && strcmp(out, "23456789") == 0, "overwrite keeps the newest bytes");
    QorCacheBufferDestroy(ring);
  }
}

/* ---- asynchronous file and log ------------------------------------------ */

static void demo_async_file(void) {
  static const char text[] = "written by the worker thread, not by the caller\n";
  char path[512];
  char content[256];
  QorAsyncFile *f;
  int r;
  in_dir(path, sizeof path, "async.txt");
  f = QorAsyncFileCreate(path, QOR_ASYNC_FILE_WRITE, 0644, 1024, NULL, NULL, NULL);
  check(f != NULL, "asynchronous file created");
  if (f == NULL) return;
  r = QorAsyncFileWriteLoop(f, text, (int)strlen(text));
  QorAsyncFileDestroy(f); /* returns once the worker has written every byte */
  printf("demo: async file: handed over %d bytes; after destroy the file holds %ld\n", r, file_size(path));
  /* The order matters: content is compared only once read_file has returned the full length, so
     strcmp never sees an unfilled array. */
  check(r == (int)strlen(text) && read_file(path, content, sizeof content) == r && strcmp(content, text) == 0,
        "asynchronous file content");
}

static void demo_async_log(void) {
  char path[512];
  char content[512];
  QorAsyncFile *log;
  int dropped;
  in_dir(path, sizeof path, "demo.log");
  log = QorAsyncLogCreate(path);
  check(log != NULL, "asynchronous log created");
  if (log == NULL) return;
  QorAsyncLog(log, 5, 3, "DEMO", "level %d passes a threshold of %d\n", 5, 3);
  /* Level 1 is under the threshold 3, and the call reports the dropped line by returning 0, which
     the check below relies on. */
  dropped = QorAsyncLog(log, 1, 3, "DEMO", "level %d is below the threshold\n", 1);
  QorAsyncLog(log, 9, 3, NULL, "an untagged line\n");
  /* Destroyed before the file is read, so that the lines handed over are in it by then. */
  QorAsyncLogDestroy(log);
  read_file(path, content, sizeof content);
  printf("demo: async log: %s now reads (the level-1 line was dropped: %d):\n%s", path, dropped, content);
  /* The tagged line carries a time that differs on each run, so the check looks for fragments
     instead of comparing the whole file. */
  check(dropped == 0 && strstr(content, "[DEMO][time:") != NULL && strstr(content, "below") == NULL &&
            strstr(content, "an untagged line\n") != NULL,
        "asynchronous log lines");
}

/* ---- listening server ------------------------------------------------- */

static void demo_server(void) {
  QorNetServer *server = NULL;
  struct sockaddr_in addr;
  char byte;
  int port = 0;
  int fd;
  int tries;
  ssize_t r;

  /* Pick a free loopback port: a taken one makes the create fail. */
  for (tries = 0; tries < 50 && server == NULL; tries++) {
    /* The process id spreads concurrent runs apart, and each retry moves on by 131, wrapping
       within 20000 to 49999. Process 1000 tries 27000, then 27131. */
    port = 20000 + (int)((getpid() * 7 + tries * 131) % 30000);
    server = QorNetServerCreate(NULL, NULL, port, "127.0.0.1", 4, NULL);
  }
  check(server != NULL, "server listening on 127.0.0.1");
  if (server == NULL) return;
  printf("demo: server: listening on 127.0.0.1:%d; a client connects\n", port);

  fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    check(0, "loopback client connected");
    if (fd >= 0) close(fd);
    QorNetServerDestroy(server);
    return;
  }
  /* connect can return once the kernel has completed the handshake, before the server calls
     accept. Without the pause, the destroy could come before the accept. */
  sleep_ms(500); /* let the listener accept and make its client record */
  /* The client sends nothing and then blocks in recv, so the server must close its end first for
     that call to return. */
  QorNetServerDestroy(server);
  /* The server's release closes the connections it accepted: the client
     reads end of file.  A connection never accepted would be reset. */
  r = recv(fd, &byte, 1, 0);
  printf("demo: server: after destroy the client reads %s\n",
         r == 0 ? "end of file: the server had accepted it" : "no end of file: it was never accepted");
  check(r == 0, "server accepted the loopback client");
  close(fd);
}

/* ---- the socket call beside the library ---------------------------------- */

/* The queue exercise's sender is exported as "sendmsg" too, but only under
   the version QOR_1.0: this program's sendmsg is still the socket call. */
static void demo_socket_sendmsg(void) {
  /* sizeof hello is 20, the 19 characters and the terminator. Sending all 20 makes got a complete
     string for printf and strcmp. */
  static const char hello[] = "hello over a socket";
  char got[sizeof hello];
  struct iovec iov;
  struct msghdr msg;
  int sv[2];
  ssize_t sent;
  ssize_t received = -1;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    check(0, "socketpair");
    return;
  }
  iov.iov_base = (void *)hello;
  iov.iov_len = sizeof hello;
  /* Zeroing leaves the message without a destination address or control data, neither of which a
     connected pair needs. */
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  sent = sendmsg(sv[0], &msg, 0);
  /* Skipped when nothing was sent: sv[0] is still open, so recv on an empty socket would block. */
  if (sent > 0) received = recv(sv[1], got, sizeof got, 0);
  printf("demo: sockets: sendmsg sent %ld bytes, \"%s\" arrived\n", (long)sent,
         received == (ssize_t)sizeof hello ? got : "nothing");
  check(sent == (ssize_t)sizeof hello && received == sent && strcmp(got, hello) == 0,
        "the socket call sendmsg beside the library");
  close(sv[0]);
  close(sv[1]);
}

/* ---- configuration file ------------------------------------------------- */

static void demo_config(void) {
  /* The comment line and the spaces around one equals sign are there on purpose: the final
     comparison expects both to survive the update. */
  static const char initial[] = "# demo settings\nname = qor\nrate=10\n";
  char path[512];
  char value[64];
  char key[64];
  char content[512];
  qor_config *cfg;
  FILE *f;
  int entries = 0;

  in_dir(path, sizeof path, "demo.conf");
  f = fopen(path, "w");
  if (f == NULL) {
    check(0, "configuration file written");
    return;
  }
  fputs(initial, f);
  fclose(f);

  cfg = qor_config_open(path, 0);
  check(cfg != NULL, "configuration opened");
  if (cfg == NULL) return;
  memset(value, 0, sizeof value);
  qor_config_search_str(cfg, "rate", 4, value, sizeof value);
  printf("demo: config: rate is \"%s\"; setting it to 25 and adding mode=fast\n", value);
  check(strcmp(value, "10") == 0, "configuration lookup");
  /* These lengths include the terminator, 5 for the key and 3 for the value, while the search
     above passes 4 for the same key. */
  qor_config_update_str(cfg, "rate", sizeof "rate", "25", sizeof "25");
  qor_config_update_str(cfg, "mode", sizeof "mode", "fast", sizeof "fast");
  memset(key, 0, sizeof key);
  memset(value, 0, sizeof value);
  while (qor_config_iterator_str(cfg, key, sizeof key, value, sizeof value) == 1) {
    entries++;
    /* Cleared before each call so that no text of the previous entry can show through in the next
       one. */
    memset(key, 0, sizeof key);
    memset(value, 0, sizeof value);
  }
  /* name, rate and mode: the comment line must not be counted as an entry. */
  check(entries == 3, "three entries");
  check(qor_config_close(&cfg) == 0, "configuration written back");
  read_file(path, content, sizeof content);
  printf("demo: config: after close the file reads:\n%s", content);
  check(strcmp(content, "# demo settings\nname = qor\nrate=25\nmode=fast\n") == 0, "configuration round trip");
}

/* ---- hash map ----------------------------------------------------------- */

static int32_t add_value(void *value, void *arg) {
  *(long *)arg += (long)(intptr_t)value;
  /* Returning 0 lets the iteration go on; the expected sum of 10 needs all four entries visited. */
  return 0;
}

static void demo_hashmap(void) {
  static const char *const names[] = {"alpha", "beta", "gamma", "delta"};
  hashmap_table *map = hashmap_create(); /* never NULL: exits when out of memory */
  void *value = NULL;
  long sum = 0;
  int i;
  /* The values are the integers 1 to 4 carried in the pointer itself, so the map holds nothing
     that would have to be freed. */
  for (i = 0; i < 4; i++) hashmap_put(map, names[i], (void *)(intptr_t)(i + 1));
  /* The refused put must leave beta at 2: the sum stays 1 + 2 + 3 + 4 = 10, where a replacement by
     99 would give 107. */
  check(hashmap_put(map, "beta", (void *)(intptr_t)99) == QOR_HASHMAP_EXISTS, "duplicate key refused");
  void *none = NULL;
  int missing;
  hashmap_get(map, "gamma", &value);
  missing = hashmap_get(map, "omega", &none) == QOR_HASHMAP_NOT_FOUND;
  hashmap_iterate(map, add_value, &sum);
  printf("demo: hash map: %d keys; gamma -> %ld; values sum to %ld; \"omega\" is %s\n", (int)hashmap_size(map),
         (long)(intptr_t)value, sum, missing ? "missing" : "found");
  check(hashmap_size(map) == 4 && (intptr_t)value == 3 && sum == 10 && missing, "hash map contents");
  /* Leaves three entries, so the destroy below prints three lines. */
  hashmap_remove(map, "alpha", NULL);
  printf("demo: hash map: destroying it prints one line per remaining entry:\n");
  hashmap_destroy(map, NULL, NULL);
}

/* ---- sort and search ---------------------------------------------------- */

static void demo_sort(void) {
  /* 4000000000 has its top bit set: it sorts last as unsigned but would come first if read as
     signed. The two 7s cover duplicates. Eight words are few enough for Sort to go straight to
     insertion sort once its order check has failed. */
  uint32_t words[8] = {42, 7, 4000000000u, 19, 3, 7, 256, 0};
  /* 5, -3, INT32_MAX, INT32_MIN, 0 as words: the signed sort reads them as int32_t */
  uint32_t numbers[5] = {5u, 0xFFFFFFFDu, 0x7FFFFFFFu, 0x80000000u, 0u};
  int i;
  QorQuickyUnsignalSort(8, words);
  printf("demo: sort: unsigned:");
  for (i = 0; i < 8; i++) printf(" %lu", (unsigned long)words[i]);
  printf("\n");
  /* Gives INT32_MIN, -3, 0, 5, INT32_MAX; an unsigned sort of the same words would put 0 first and
     -3 last. */
  QorQuickySignalSort(5, numbers);
  printf("demo: sort: signed:");
  for (i = 0; i < 5; i++) printf(" %ld", (long)(int32_t)numbers[i]);
  printf("\n");
  /* The search halves the range by unsigned comparison, so it is valid only after the unsigned
     sort. For 20 it probes 7, 42 and 19, then runs out of range and returns 0. */
  printf("demo: search: 19 is %s, 20 is %s\n", QorUnsignalSearch(19, words, 8) ? "present" : "absent",
         QorUnsignalSearch(20, words, 8) ? "present" : "absent");
  /* INT32_MIN is written as a subtraction because 2147483648 does not fit in an int. */
  check(words[0] == 0 && words[7] == 4000000000u && (int32_t)numbers[0] == -2147483647 - 1, "sorted");
  check(QorUnsignalSearch(19, words, 8) == 1 && QorUnsignalSearch(20, words, 8) == 0, "search");
}

/* ---- string helpers ----------------------------------------------------- */

static void demo_strings(void) {
  /* A writable array, not a pointer to a literal, because strim stores a terminator into it. */
  char text[] = "   padded value \t\n";
  /* Points into text, three characters in, so it must not be freed and is valid only as long as
     text is. */
  char *trimmed = strim(text);
  char *copy = QorStrdup(trimmed);
  printf("demo: strings: trimmed to \"%s\", duplicated as \"%s\"\n", trimmed, copy != NULL ? copy : "(null)");
  check(copy != NULL && strcmp(copy, "padded value") == 0, "trim and duplicate");
  /* Only the duplicate is on the heap. QorStrdup returns null for an empty string, which free
     accepts. */
  free(copy);
}

/* ---- the built-in exercises --------------------------------------------- */

static void demo_exercises(void) {
  char cwd[1024];
  char path[512];
  /* The exercise writes to ./b.txt, so the whole process has to move. The old directory is fetched
     first: if that fails, the move is not made. */
  if (getcwd(cwd, sizeof cwd) == NULL || chdir(gDir) != 0) {
    check(0, "enter the temporary directory");
    return;
  }
  printf("demo: exercise: QorMessageQueueTest passes 32 words between two threads (about 3 s)\n");
  QorMessageQueueTest();
  printf("demo: exercise: QorAsyncFileTest writes 1000 blocks through ./b.txt, one line per block\n");
  QorAsyncFileTest();
  /* The bare name resolves only while the process is still in the temporary directory. */
  printf("demo: exercise: ./b.txt holds %ld bytes\n", file_size("b.txt"));
  /* 1000 blocks of 1024 bytes. */
  check(file_size("b.txt") == 1024000L, "b.txt holds 1000 blocks");
  if (chdir(cwd) != 0) check(0, "leave the temporary directory");
  /* gDir may be relative if TMPDIR is, so this path is meant to be used from the original
     directory. */
  unlink(in_dir(path, sizeof path, "b.txt"));
}

static void remove_dir(void) {
  /* A scenario that leaves a new file must add its name here, since rmdir removes only an empty
     directory. Names already gone, such as b.txt, just make unlink fail, which is ignored. */
  static const char *const files[] = {"async.txt", "demo.log", "demo.conf", "b.txt"};
  char path[512];
  size_t i;
  for (i = 0; i < sizeof files / sizeof files[0]; i++) unlink(in_dir(path, sizeof path, files[i]));
  rmdir(gDir);
}

int main(int argc, char **argv) {
  const char *tmp = getenv("TMPDIR");
  enum diagnostics mode = COUNT;
  if (argc > 1 && strcmp(argv[1], "--route-diagnostics") == 0) mode = ROUTE;
  if (argc > 1 && strcmp(argv[1], "--all-diagnostics") == 0) mode = ALL;
  setvbuf(stdout, NULL, _IOLBF, 0); /* keep our lines and the library's in order */
  snprintf(gDir, sizeof gDir, "%s/qor-demo-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  if (mkdtemp(gDir) == NULL) {
    printf("demo: cannot make a temporary directory: %s\n", strerror(errno));
    return EXIT_FAILURE;
  }
  printf("demo: working in %s\n", gDir);

  demo_diagnostics(mode);
  demo_registry();
  demo_clock();
  demo_thread();
  demo_queue();
  demo_cache_buffer();
  demo_async_file();
  demo_async_log();
  demo_server();
  demo_socket_sendmsg();
  demo_config();
  demo_hashmap();
  demo_sort();
  demo_strings();
  demo_exercises();

  remove_dir();
  if (mode != ALL) QorLogSetHandler(NULL, NULL); /* no handler call runs after this */
  if (mode == COUNT) {
    printf("demo: diagnostics: the library spoke %ld lines: %ld failures and %ld refusals or warnings (shown above), "
           "%ld events, %ld chatter\n",
           gRoutedLines, gBySeverity[LOG_EMERG] + gBySeverity[LOG_ALERT] + gBySeverity[LOG_CRIT] + gBySeverity[LOG_ERR],
           gBySeverity[LOG_WARNING], gBySeverity[LOG_NOTICE] + gBySeverity[LOG_INFO], gBySeverity[LOG_DEBUG]);
    check(gBySeverity[LOG_INFO] > 0, "the handler counted the library's events");
  }
  printf("demo: %s\n", gFailures == 0 ? "done, every family worked" : "done, with failures");
  return gFailures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
