// net/server.cpp - the TCP listening server.
//
// QorNetServerCreate makes the listening socket (bound and listening before
// it returns, so that a server that cannot listen is never handed out), then
// starts a listening thread that accepts one connection after another and
// gives each IPv4 peer a client record in the table.
//
// Ownership: the record owns the listening socket, a spare descriptor, the
// client table, the client records in it (each owning its connection) and
// the listening thread.  Only the listening thread touches the table and the
// spare while the server listens; the release reads them only after that
// thread has been stopped and joined (or, on creation failures, before it
// was started).
//
// Ending the wait: the listener sleeps in poll() with a short time-out, not
// in accept(); a destroy sets `stopping` and shuts the socket down, which
// wakes the poll at once, so a destroy never waits for another peer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/alloc.h"
#include "core/log.h"
#include "core/module.h"
#include "core/text.h"
#include "net/net_internal.h"

struct QorNetServer {
  void *serverData;
  void *userData1;
  void *userData2;
  int port;  // host byte order; only the low 16 bits are used
  char ip[QOR_NET_IP_TEXT_MAX + 1];
  QorNetServerClient **clients;  // maxClients entries, null when free
  int maxClients;
  QorThread *thread;
  qor::Mutex lock;
  int listenFd;  // -1 until made; closed by the release
  // Reserve descriptor given up to accept-and-close waiting peers while the
  // process is out of descriptors; -1 while it cannot be had.  Listener only.
  int spareFd;
  // True from the first failed accept until the next successful one, so a
  // run of failures prints one line.  Listener only.
  bool acceptFailing;
  // Set by the first destroy; read by the listener without the lock.
  std::atomic<bool> stopping;
};

namespace qor {

namespace {

ModuleSet QorNetServerSetObj("QorNetServerSet");
using ServerRef = ObjectRef<QorNetServer>;

// How long the listener sleeps in poll() between tests of its run state (a
// destroy also wakes it at once), and how long it pauses after a failed
// accept so that a lasting failure never spins.
constexpr int kAcceptPollMs = 50;
constexpr useconds_t kAcceptBackoffUs = 10000;

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Creates, binds and puts to listening the server's socket.  On failure
// prints the failing call with the system's error text and returns false;
// the release closes whatever was opened.
bool QorNetServerListen(QorNetServer *s) {
  s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s->listenFd < 0) {
    QOR_LOG_ERROR("socket %s\n", strerror(errno));
    return false;
  }
  int on = 1;
  if (setsockopt(s->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    QOR_LOG_ERROR("setsockopt SO_REUSEADDR %s\n", strerror(errno));
    return false;
  }
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s->port & 0xffff));
  if (inet_pton(AF_INET, s->ip, &addr.sin_addr) != 1) {
    QOR_LOG_ERROR("inet_pton %s %s\n", s->ip, strerror(EINVAL));
    return false;
  }
  if (bind(s->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    QOR_LOG_ERROR("bind %s:%d %s\n", s->ip, s->port & 0xffff, strerror(errno));
    return false;
  }
  if (listen(s->listenFd, s->maxClients) != 0) {
    QOR_LOG_ERROR("listen %s\n", strerror(errno));
    return false;
  }
  return true;
}

int QorNetServerListenClientThread(QorThread *thread, void *context);

// Builds an unregistered, listening record with an idle thread.
QorNetServer *QorNetServerAllocAndInit(void *userData1, void *userData2, int port, const char *ip, int maxClients,
                                       void *serverData) {
  if (maxClients <= 0 || ip == nullptr || ip[0] == '\0') return nullptr;
  QorNetServer *s = static_cast<QorNetServer *>(Calloc(1, sizeof(QorNetServer)));
  if (s == nullptr) return nullptr;
  s->lock.Init();
  s->listenFd = -1;
  s->spareFd = -1;
  CopyText(s->ip, ip);
  s->userData1 = userData1;
  s->userData2 = userData2;
  s->port = port;
  s->maxClients = maxClients;
  s->serverData = serverData;
  s->clients = static_cast<QorNetServerClient **>(Calloc(static_cast<size_t>(maxClients), sizeof(QorNetServerClient *)));
  if (s->clients == nullptr || !QorNetServerListen(s)) {
    QorNetServerRelease(s);
    return nullptr;
  }
  s->spareFd = OpenSpare();
  s->thread = QorThreadCreate(ip, 0, s, nullptr, nullptr, nullptr, QorNetServerListenClientThread, nullptr, nullptr);
  if (s->thread == nullptr) {
    QorNetServerRelease(s);
    return nullptr;
  }
  return s;
}

// A free table entry, or -1.  When the table is full, first releases the
// records whose peer has gone (closed or reset): the library never sends, so
// nothing is lost for such a peer, and the table is not kept full by dead
// connections.  Live connections are never dropped.
int QorNetServerFreeEntry(QorNetServer *s) {
  for (int i = 0; i < s->maxClients; i++) {
    if (s->clients[i] == nullptr) return i;
  }
  int freeEntry = -1;
  for (int i = 0; i < s->maxClients; i++) {
    if (QorNetServerClientPeerGone(s->clients[i])) {
      QorNetServerClientDestroy(s->clients[i]);
      s->clients[i] = nullptr;
      if (freeEntry < 0) freeEntry = i;
    }
  }
  return freeEntry;
}

void QorNetServerAcceptFailed(QorNetServer *s, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;  // woken for nothing
  if (!s->acceptFailing) {
    QOR_LOG_ERROR("accept %s\n", strerror(err));
    s->acceptFailing = true;
  }
  if (err == EMFILE || err == ENFILE) {
    // Out of descriptors: the waiting peer would hang in the backlog.  Give
    // up the spare, take the peer and close it, then take the spare back.
    if (s->spareFd >= 0) {
      close(s->spareFd);
      int fd = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
    }
    s->spareFd = OpenSpare();
  }
  usleep(kAcceptBackoffUs);
}

void QorNetServerAcceptOne(QorNetServer *s) {
  sockaddr_storage peer;
  memset(&peer, 0, sizeof(peer));
  socklen_t len = sizeof(peer);
  int fd = accept4(s->listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    QorNetServerAcceptFailed(s, errno);
    return;
  }
  s->acceptFailing = false;
  if (s->spareFd < 0) s->spareFd = OpenSpare();
  qor::QorNetServerListenClientThread(s, fd, peer);
}

// The listening thread's loop callback.  It runs until the thread is asked
// to stop or the server is being destroyed; in the latter case it returns at
// once on every later call until the stop request arrives.  It never calls
// QorThreadSetStop on itself: that clears the thread id, and a destroy's
// QorThreadStop would then not join the thread.
int QorNetServerListenClientThread(QorThread *thread, void *context) {
  ServerRef r(QorNetServerSetObj, context, QorNetServerRelease);
  if (!r) return 0;
  QorNetServer *s = r.get();
  while (QorThreadIsRunning(thread) != 0 && !s->stopping.load(std::memory_order_acquire)) {
    pollfd p = {s->listenFd, POLLIN, 0};
    int n = poll(&p, 1, kAcceptPollMs);
    if (n == 0 || s->stopping.load(std::memory_order_acquire)) continue;
    if (n < 0) {
      if (errno != EINTR) usleep(kAcceptBackoffUs);
      continue;
    }
    QorNetServerAcceptOne(s);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Destroying the client table
// ---------------------------------------------------------------------------

// Each client destroy waits for the client's thread to notice the stop (a
// few milliseconds), so a full table is destroyed by up to kStopWorkers
// threads at once: the releasing thread and short-lived managed helpers, each
// taking a contiguous slice.  Fewer than kClientsPerStopWorker clients per
// slice are not worth a thread.  Every helper is stopped and joined before
// the release goes on, and a slice whose helper could not be made or never
// ran is destroyed by the releasing thread itself.
constexpr int kStopWorkers = 8;
constexpr int kClientsPerStopWorker = 4;

struct ClientStopSlice {
  QorNetServerClient **clients;
  int count;
  std::atomic<bool> claimed;  // whoever sets it destroys the slice
};

void QorNetServerDestroySlice(ClientStopSlice *w) {
  if (w->claimed.exchange(true, std::memory_order_acq_rel)) return;
  for (int i = 0; i < w->count; i++) {
    int rc = QorNetServerClientDestroy(w->clients[i]);
    if (rc < 0) QOR_LOG_ERROR("QorNetServerClientDestroy (%d)\n", rc);
  }
}

int QorNetServerClientStopThread(QorThread *, void *context) {
  QorNetServerDestroySlice(static_cast<ClientStopSlice *>(context));
  return 0;
}

// Destroys every client record in the table (which is left to be freed).
// Called by the release, after the listener has stopped.
void QorNetServerDestroyClients(QorNetServer *s) {
  // Entries freed by reclaiming may leave holes: gather the handles first.
  int used = 0;
  for (int i = 0; i < s->maxClients; i++) {
    if (s->clients[i] != nullptr) s->clients[used++] = s->clients[i];
  }
  if (used == 0) return;
  int workers = used / kClientsPerStopWorker;
  if (workers < 1) workers = 1;
  if (workers > kStopWorkers) workers = kStopWorkers;
  ClientStopSlice slices[kStopWorkers];
  QorThread *helpers[kStopWorkers] = {};
  for (int w = 0, first = 0; w < workers; w++) {
    const int count = used / workers + (w < used % workers ? 1 : 0);
    slices[w].clients = s->clients + first;
    slices[w].count = count;
    slices[w].claimed.store(false, std::memory_order_relaxed);
    first += count;
  }
  for (int w = 1; w < workers; w++) {
    helpers[w] =
        QorThreadCreate("NetSrvStop", 0, &slices[w], nullptr, nullptr, nullptr, QorNetServerClientStopThread, nullptr, nullptr);
    if (helpers[w] != nullptr && QorThreadStart(helpers[w]) != 0) {
      QorThreadDestroy(helpers[w]);
      helpers[w] = nullptr;
    }
  }
  QorNetServerDestroySlice(&slices[0]);
  for (int w = 1; w < workers; w++) {
    if (helpers[w] != nullptr) {
      // Waits for the helper's run to end (its slice done, if it began).
      QorThreadStop(helpers[w]);
      QorThreadDestroy(helpers[w]);
    }
    QorNetServerDestroySlice(&slices[w]);  // nothing left to do if the helper did it
  }
}

}  // namespace

QorObjectSet *QorNetServerSet() { return QorNetServerSetObj.Get(); }

void QorNetServerListenClientThread(QorNetServer *s, int fd, const sockaddr_storage &peer) {
  sockaddr_in in;
  memcpy(&in, &peer, sizeof(in));
  // Port and address as they come off the wire: network byte order read as
  // host numbers (127.0.0.1 is 100007f on a little-endian host).
  QOR_LOG_ERROR("fd %d family %u port %u addr %x\n", fd, static_cast<unsigned>(peer.ss_family),
                static_cast<unsigned>(in.sin_port), static_cast<unsigned>(in.sin_addr.s_addr));
  if (peer.ss_family == AF_INET) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&in.sin_addr.s_addr);
    char text[QOR_NET_IP_TEXT_MAX + 1];
    memset(text, 0, sizeof(text));
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    int entry = QorNetServerFreeEntry(s);
    if (entry < 0) {
      QOR_LOG_ERROR("Server Client Table Full (%d)\n", s->maxClients);
      close(fd);
      return;
    }
    s->clients[entry] =
        QorNetServerClientCreate(s->userData1, s->userData2, s->port, in.sin_port, text, s->ip, nullptr, fd);
    if (s->clients[entry] == nullptr) QOR_LOG_ERROR("QorNetServerClientCreate Failed!\n");
  } else if (peer.ss_family == AF_INET6) {
    QOR_LOG_ERROR("Server Client Not Support IPV6 \n");
    close(fd);
  } else {
    QOR_LOG_ERROR("Server Client Error Family (%x)\n", static_cast<unsigned>(peer.ss_family));
    close(fd);
  }
}

void QorNetServerRelease(void *record) {
  if (record == nullptr) return;
  QorNetServer *s = static_cast<QorNetServer *>(record);
  {
    MutexLock l(s->lock);
    QOR_LOG_ERROR("release %p ip %s\n", record, s->ip);
    if (s->clients != nullptr) {
      QorNetServerDestroyClients(s);
      free(s->clients);
    }
    if (s->thread != nullptr) {
      QorThreadStop(s->thread);
      QorThreadDestroy(s->thread);
    }
    if (s->listenFd >= 0) close(s->listenFd);
    if (s->spareFd >= 0) close(s->spareFd);
  }
  s->lock.Destroy();
  free(s);
}

}  // namespace qor

using qor::ServerRef;

QorNetServer *QorNetServerCreate(void *userData1, void *userData2, int port, const char *ip, int maxClients,
                                 void *serverData) {
  QorNetServer *s = qor::QorNetServerAllocAndInit(userData1, userData2, port, ip, maxClients, serverData);
  if (s == nullptr) return nullptr;
  QOR_LOG_ERROR("create %p ip %s\n", static_cast<void *>(s), s->ip);
  // Started only once registered: the listener's first act is to look the
  // record up.
  if (qor::RegisterOrRelease(qor::QorNetServerSetObj, s, qor::QorNetServerRelease) == nullptr) return nullptr;
  int rc = QorThreadStart(s->thread);
  if (rc < 0) {
    // A listening socket that nobody accepts from would leave peers hanging
    // in the backlog: give the server up instead.
    QOR_LOG_ERROR("QorThreadStart %d\n", rc);
    QorObjectPut(qor::QorNetServerSet(), s, qor::QorNetServerRelease);
    return nullptr;
  }
  return s;
}

int QorNetServerDestroy(QorNetServer *server) {
  ServerRef r(qor::QorNetServerSetObj, server, qor::QorNetServerRelease);
  if (!r) return 0;
  QorNetServer *s = r.get();
  if (!s->stopping.exchange(true, std::memory_order_acq_rel)) {
    // Wakes the listener's poll at once; the descriptor itself stays open
    // (and so cannot be reused under the listener) until the release.
    shutdown(s->listenFd, SHUT_RDWR);
    QorThreadStop(s->thread);
  }
  {
    qor::MutexLock l(s->lock);
  }
  r.Drop();
  return r.DropAnother(s) ? 0 : 1;
}
