/* SPDX-License-Identifier: MIT */
/* Loads the plugin named by argv[1], runs it on a second thread, unloads
 * it while that thread lives, then lets the thread exit: the thread's exit
 * must not run code of the unloaded plugin.  Exit status 0 when all went
 * well, 10 when it crashed. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static int (*run)(void);
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int stage;

static void *Worker(void *arg) {
  (void)arg;
  static int rc;
  rc = run();
  pthread_mutex_lock(&mu);
  stage = 1;
  pthread_cond_broadcast(&cv);
  while (stage != 2) pthread_cond_wait(&cv, &mu);
  pthread_mutex_unlock(&mu);
  return &rc; /* the thread's exit runs its key destructors */
}

static int Scenario(const char *path) {
  pthread_t t;
  void *plugin;
  void *ret = NULL;
  plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  *(void **)&run = dlsym(plugin, "qor_plugin_run");
  if (run == NULL || pthread_create(&t, NULL, Worker, NULL) != 0) return 4;
  pthread_mutex_lock(&mu);
  while (stage != 1) pthread_cond_wait(&cv, &mu);
  pthread_mutex_unlock(&mu);
  if (dlclose(plugin) != 0) return 5;
  pthread_mutex_lock(&mu);
  stage = 2;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
  if (pthread_join(t, &ret) != 0) return 6;
  return *(int *)ret == 0 ? 0 : 7;
}

/* In a child, so that a crash is reported as a result. */
int main(int argc, char **argv) {
  pid_t pid;
  int status = 0;
  if (argc < 2) return 2;
  pid = fork();
  if (pid == 0) _exit(Scenario(argv[1]));
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 8;
  if (WIFSIGNALED(status)) {
    printf("crashed: signal %d after the plugin was unloaded\n", WTERMSIG(status));
    return 10;
  }
  return WEXITSTATUS(status);
}
