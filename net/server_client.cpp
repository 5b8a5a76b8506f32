// SPDX-License-Identifier: MIT
// net/server_client.cpp - the server client: one record per accepted IPv4
// connection, with an idle thread of its own.
//
// The record keeps the peer's and the server's address texts and ports and
// the server's user values, and owns its thread and (when the listening
// server made it) the connection's descriptor, which is closed only when the
// record is released.  Without a serve callback the thread neither receives
// nor sends: while it runs it holds one reference on its record and sleeps
// until a destroy asks it to stop, so an idle client costs no processor
// time.  (The listening server watches the connection for the peer's
// departure, not this thread.)
//
// Serving clients: the thread first calls the server's serve callback with
// the connection, once; when it returns, the thread shuts the connection
// down (the peer reads end of file, and the listener's watch sees the
// hang-up and reclaims the record) and sleeps as an idle client does.  A
// stop request shuts the connection down too, so that a callback blocked
// on it returns; the descriptor itself is closed only at release, after
// the thread has been joined, so it is never reused under the callback.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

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
  // Guards `stopRequested` and orders it with the thread's wait on `wake`:
  // a stop request made under it cannot slip in between the thread's test
  // and its sleep.  Never held across a thread call.
  qor::Mutex lock;
  // The connection; -1 for none.  Set before registration, read-only after.
  int fd;
  QorNetServerServeFn serve;  // null: idle; set before registration, read-only after
  bool served;                // the callback was called (the thread only)
  qor::CondVar wake;    // broadcast when `stopRequested` is set
  bool stopRequested QOR_GUARDED_BY(lock);
  bool syncReady;       // `lock` and `wake` were initialised (release only)
};

namespace qor {

namespace {

ModuleSet QorNetServerClientSetObj("QorNetServerClientSet");
// A reference to a client record, as every call holds one.
class ClientRef : public ObjectRef<QorNetServerClient> {
 public:
  explicit ClientRef(const void *client) : ObjectRef(QorNetServerClientSetObj, client, QorNetServerClientRelease) {}
};

void RequestStop(QorNetServerClient *c) {
  {
    MutexLock l(c->lock);
    c->stopRequested = true;
    c->wake.Broadcast();
  }
  // Ends a blocked read, recv or poll of the serve callback (end of file).
  if (c->serve != nullptr && c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
}

// Calls the serve callback once, unless a stop came first, then shuts the
// connection down.  No lock is held across the callback.
void Serve(QorNetServerClient *c) {
  c->served = true;
  bool stopping;
  {
    MutexLock l(c->lock);
    stopping = c->stopRequested;
  }
  if (!stopping) c->serve(c, c->fd, c->userData1, c->userData2);
  shutdown(c->fd, SHUT_RDWR);
}

// The thread's loop callback.  After the release the lookup fails and the
// call returns at once; the thread module calls again 2 ms later for as long
// as the thread runs.
int QorNetServerClientReceiveThread(QorThread *, void *context) {
  ClientRef c(context);
  if (!c) return 0;
  if (c->serve != nullptr && !c->served) Serve(c.get());
  // Returns once a stop is requested: the thread module then paces its next
  // call 2 ms later, by which time the thread stop that follows the request
  // has ended the run.  Clients woken together wind down side by side.
  MutexLock l(c->lock);
  while (!c->stopRequested) c->wake.Wait(c->lock);
  return 0;
}

// Builds an unregistered record with an idle thread; owns `fd` from here.
// Every failure goes through the release, which undoes what was made.
QorNetServerClient *QorNetServerClientAllocAndInit(void *userData1, void *userData2, int serverPort, int peerPort,
                                                   const char *ip, const char *serverIp, void *clientData, int fd,
                                                   QorNetServerServeFn serve) {
  QorNetServerClient *c = static_cast<QorNetServerClient *>(Calloc(1, sizeof(QorNetServerClient)));
  if (c == nullptr) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  c->fd = fd;
  c->serve = fd >= 0 ? serve : nullptr;
  CopyText(c->ip, ip);
  CopyText(c->serverIp, serverIp);
  c->userData1 = userData1;
  c->userData2 = userData2;
  c->serverPort = serverPort;
  c->peerPort = peerPort;
  c->clientData = clientData;
  if (!qor::InitLocks(c->lock, &c->wake)) {  // neither is left initialised
    QorNetServerClientRelease(c);
    return nullptr;
  }
  c->syncReady = true;
  c->thread = QorThreadCreate(ip, 0, c, nullptr, nullptr, nullptr, QorNetServerClientReceiveThread, nullptr, nullptr);
  if (c->thread == nullptr) {
    QorNetServerClientRelease(c);
    return nullptr;
  }
  QorThreadSetStackSize(c->thread, c->serve != nullptr ? kNetServeStack : kNetClientStack);
  return c;
}

}  // namespace

QorObjectSet *QorNetServerClientSet() { return QorNetServerClientSetObj.Get(); }

void QorNetServerClientRelease(void *record) {
  if (record == nullptr) return;
  QorNetServerClient *c = static_cast<QorNetServerClient *>(record);
  QOR_LOG_ERROR_AS(LOG_INFO, "release %p ip %s\n", record, c->ip);
  if (c->thread != nullptr) {
    RequestStop(c);
    QorThreadStop(c->thread);
    QorThreadDestroy(c->thread);
  }
  if (c->fd >= 0) close(c->fd);
  if (c->syncReady) {
    c->wake.Destroy();
    c->lock.Destroy();
  }
  free(c);
}

QorNetServerClient *QorNetServerClientCreate(void *userData1, void *userData2, int serverPort, int peerPort,
                                             const char *ip, const char *serverIp, void *clientData, int fd,
                                             QorNetServerServeFn serve) {
  if (ip == nullptr || ip[0] == '\0' || serverIp == nullptr || serverIp[0] == '\0') {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  QorNetServerClient *c =
      QorNetServerClientAllocAndInit(userData1, userData2, serverPort, peerPort, ip, serverIp, clientData, fd, serve);
  if (c == nullptr) return nullptr;
  QOR_LOG_ERROR_AS(LOG_INFO, "create %p ip %s\n", static_cast<void *>(c), c->ip);
  if (RegisterOrRelease(QorNetServerClientSetObj, c, QorNetServerClientRelease) == nullptr) return nullptr;
  // Started once registered, so that its first call finds the record and
  // waits (a call before that would return, and the thread module would
  // call again only 2 ms later, which a destroy meanwhile waits for).  The
  // result is not examined: a record without a running thread is destroyed
  // all the same.
  QorThreadStart(c->thread);
  return c;
}

bool QorNetServerClientPeerGone(QorNetServerClient *client) {
  ClientRef c(client);
  if (!c || c->fd < 0) return false;
  pollfd p = {c->fd, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void QorNetServerClientRequestStop(QorNetServerClient *client) {
  ClientRef c(client);
  if (c) RequestStop(c.get());
}

void QorNetServerClientStopRun(QorNetServerClient *client) {
  ClientRef c(client);
  if (!c) return;
  RequestStop(c.get());
  QorThreadStop(c->thread);
}

}  // namespace qor

using qor::ClientRef;

QorNetServerClient *QorNetServerClientCreate(void *userData1, void *userData2, int serverPort, int peerPort,
                                             const char *ip, const char *serverIp, void *clientData) {
  return qor::QorNetServerClientCreate(userData1, userData2, serverPort, peerPort, ip, serverIp, clientData, -1);
}

int QorNetServerClientDestroy(QorNetServerClient *client) {
  ClientRef c(client);
  if (!c) return 0;
  if (!c.ClaimDestroy()) return -EINVAL;  // another destroy owns the creation reference
  // The thread's wait ends, and its loop callback returns (dropping its
  // reference) once the thread stop is seen; QorThreadStop waits for that
  // and joins.
  qor::RequestStop(c.get());
  QorThreadStop(c->thread);
  return c.FinishDestroy() ? 0 : 1;
}
