// net/server_client.cpp - the server client: one record per accepted IPv4
// connection, with an idle thread of its own.
//
// The record keeps the peer's and the server's address texts and ports and
// the server's user values, and owns its thread and (when the listening
// server made it) the connection's descriptor, which is closed only when the
// record is released.  The thread neither receives nor sends: while it runs
// it holds one reference on its record and tests every millisecond whether
// it should stop.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "core/alloc.h"
#include "core/log.h"
#include "core/module.h"
#include "core/text.h"
#include "net/net_internal.h"

struct QorNetServerClient {
  void *clientData;
  void *userData1;
  void *userData2;
  int peerPort;    // network byte order, as accepted
  int serverPort;  // host byte order
  char serverIp[QOR_NET_IP_TEXT_MAX + 1];
  char ip[QOR_NET_IP_TEXT_MAX + 1];
  QorThread *thread;
  qor::Mutex lock;
  // The connection; -1 for none.  Set before registration, read-only after.
  int fd;
  // Set by the first destroy, so that concurrent destroys of one handle stop
  // (and join) the thread once.  Read and written without the lock.
  std::atomic<bool> stopping;
};

namespace qor {

namespace {

ModuleSet QorNetServerClientSetObj("QorNetServerClientSet");
using ClientRef = ObjectRef<QorNetServerClient>;

constexpr useconds_t kIdlePollUs = 1000;

// The thread's loop callback.  Before registration (the thread may run
// first) and after release the lookup fails and the call returns at once;
// the thread module calls again 2 ms later for as long as the thread runs.
int QorNetServerClientReceiveThread(QorThread *thread, void *context) {
  ClientRef c(QorNetServerClientSetObj, context, QorNetServerClientRelease);
  if (!c) return 0;
  while (QorThreadIsRunning(thread) != 0) usleep(kIdlePollUs);
  return 0;
}

// Builds an unregistered record with a running thread; owns `fd` from here.
QorNetServerClient *QorNetServerClientAllocAndInit(void *userData1, void *userData2, int serverPort, int peerPort,
                                                   const char *ip, const char *serverIp, void *clientData, int fd) {
  QorNetServerClient *c = static_cast<QorNetServerClient *>(Calloc(1, sizeof(QorNetServerClient)));
  if (c == nullptr) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  c->lock.Init();
  c->fd = fd;
  CopyText(c->ip, ip);
  CopyText(c->serverIp, serverIp);
  c->userData1 = userData1;
  c->userData2 = userData2;
  c->serverPort = serverPort;
  c->peerPort = peerPort;
  c->clientData = clientData;
  c->thread = QorThreadCreate(ip, 0, c, nullptr, nullptr, nullptr, QorNetServerClientReceiveThread, nullptr, nullptr);
  if (c->thread == nullptr) {
    QorNetServerClientRelease(c);
    return nullptr;
  }
  QorThreadStart(c->thread);
  return c;
}

}  // namespace

QorObjectSet *QorNetServerClientSet() { return QorNetServerClientSetObj.Get(); }

void QorNetServerClientRelease(void *record) {
  if (record == nullptr) return;
  QorNetServerClient *c = static_cast<QorNetServerClient *>(record);
  {
    MutexLock l(c->lock);
    QOR_LOG_ERROR("release %p ip %s\n", record, c->ip);
    if (c->thread != nullptr) {
      QorThreadStop(c->thread);
      QorThreadDestroy(c->thread);
    }
    if (c->fd >= 0) close(c->fd);
  }
  c->lock.Destroy();
  free(c);
}

QorNetServerClient *QorNetServerClientCreate(void *userData1, void *userData2, int serverPort, int peerPort,
                                             const char *ip, const char *serverIp, void *clientData, int fd) {
  if (ip == nullptr || ip[0] == '\0' || serverIp == nullptr || serverIp[0] == '\0') {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  QorNetServerClient *c =
      QorNetServerClientAllocAndInit(userData1, userData2, serverPort, peerPort, ip, serverIp, clientData, fd);
  if (c == nullptr) return nullptr;
  QOR_LOG_ERROR("create %p ip %s\n", static_cast<void *>(c), c->ip);
  return RegisterOrRelease(QorNetServerClientSetObj, c, QorNetServerClientRelease);
}

bool QorNetServerClientPeerGone(QorNetServerClient *client) {
  ClientRef c(QorNetServerClientSetObj, client, QorNetServerClientRelease);
  if (!c || c->fd < 0) return false;
  pollfd p = {c->fd, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace qor

using qor::ClientRef;

QorNetServerClient *QorNetServerClientCreate(void *userData1, void *userData2, int serverPort, int peerPort,
                                             const char *ip, const char *serverIp, void *clientData) {
  return qor::QorNetServerClientCreate(userData1, userData2, serverPort, peerPort, ip, serverIp, clientData, -1);
}

int QorNetServerClientDestroy(QorNetServerClient *client) {
  ClientRef c(qor::QorNetServerClientSetObj, client, qor::QorNetServerClientRelease);
  if (!c) return 0;
  QorNetServerClient *rec = c.get();
  // The thread's loop callback returns (dropping its reference) once the stop
  // request is seen; QorThreadStop waits for that and joins.
  if (!rec->stopping.exchange(true)) QorThreadStop(rec->thread);
  {
    qor::MutexLock l(rec->lock);
  }
  c.Drop();
  return c.DropAnother(rec) ? 0 : 1;
}
