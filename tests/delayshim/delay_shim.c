/* SPDX-License-Identifier: MIT */
/* tests/delayshim/delay_shim.c - an LD_PRELOAD library for the tests: it
 * sleeps before chosen C library calls, so that a window the library opens
 * around such a call (a run's end detaching its own system thread, say)
 * stays open long enough for a test to land in it every time.
 *
 * Wrapped: pthread_detach (the sleep comes before the call),
 * pthread_cond_wait (the sleep comes after the wait, with the mutex held
 * again: a waiter that was woken goes on late) and pthread_cond_broadcast
 * (the sleep comes after the call: whoever announced something goes on
 * late, and its waiters get ahead of it).  Delays are off until set,
 * by the environment at load time:
 *   QOR_DELAY_SHIM="pthread_detach=50000,pthread_cond_wait=20000"   (us)
 * or by a test at run time through qor_delay_shim_set(), found with dlsym
 * (RTLD_DEFAULT), so that a test binary runs as well without the shim.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kDetach, kCondWait, kCondBroadcast, kCount };
static const char *const kNames[kCount] = {"pthread_detach", "pthread_cond_wait", "pthread_cond_broadcast"};
static atomic_long gDelayUs[kCount];

/* Sets the delay before each call of `name`; 0 turns it off.  Returns 0, or
 * -1 for a call the shim does not wrap. */
__attribute__((visibility("default"))) int qor_delay_shim_set(const char *name, long us) {
  for (int i = 0; i < kCount; i++) {
    if (name != NULL && strcmp(name, kNames[i]) == 0) {
      atomic_store(&gDelayUs[i], us > 0 ? us : 0);
      return 0;
    }
  }
  return -1;
}

__attribute__((constructor)) static void ReadEnvironment(void) {
  const char *spec = getenv("QOR_DELAY_SHIM");
  for (int i = 0; spec != NULL && i < kCount; i++) {
    const char *at = strstr(spec, kNames[i]);
    size_t n = strlen(kNames[i]);
    if (at != NULL && at[n] == '=') qor_delay_shim_set(kNames[i], strtol(at + n + 1, NULL, 10));
  }
}

static void Delay(int which) {
  long us = atomic_load(&gDelayUs[which]);
  if (us > 0) usleep((useconds_t)us);
}

__attribute__((visibility("default"))) int pthread_detach(pthread_t thread) {
  static int (*real)(pthread_t);
  if (real == NULL) real = (int (*)(pthread_t))dlsym(RTLD_NEXT, "pthread_detach");
  Delay(kDetach);
  return real(thread);
}

__attribute__((visibility("default"))) int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
  static int (*real)(pthread_cond_t *, pthread_mutex_t *);
  if (real == NULL) real = (int (*)(pthread_cond_t *, pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_cond_wait");
  int r = real(cond, mutex);
  Delay(kCondWait);
  return r;
}

__attribute__((visibility("default"))) int pthread_cond_broadcast(pthread_cond_t *cond) {
  static int (*real)(pthread_cond_t *);
  if (real == NULL) real = (int (*)(pthread_cond_t *))dlsym(RTLD_NEXT, "pthread_cond_broadcast");
  int r = real(cond);
  Delay(kCondBroadcast);
  return r;
}
