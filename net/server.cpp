// SPDX-License-Identifier: MIT
// net/server.cpp - the TCP listening server.
//
// QorNetServerCreate makes the listening socket (bound and listening before
// it returns, so that a server that cannot listen is never handed out), then
// starts a listening thread that accepts one connection after another and
// gives each IPv4 peer a client record in the table, and a reclaiming thread
// that destroys the records of departed peers.
//
// Ownership: the record owns the listening socket, a spare descriptor, the
// epoll set, the client table, the client records in it (each owning its
// connection) and its two threads.  The release reads the table only after
// both threads have been stopped and joined (or, on creation failures,
// before they were started).
//
// Departed peers: the listener's epoll set holds the listening socket and
// every client's connection (one-shot, for the peer's departure only).  A
// departure moves the client's handle from its table entry, which is free
// at once, to the reclaim queue; the reclaimer destroys the queued records
// off the accepting path, many at a time: destroying a client waits a few
// milliseconds for its thread, and doing that on the listener would let the
// backlog overflow.  Live connections are never dropped.
//
// Serving servers (QorNetServerCreateServing) hand each connection to the
// application's callback on its client's thread.  Their clients are watched
// for the hang-up alone, which the client's thread makes by shutting the
// connection down once the callback has returned (or a reset makes), and a
// destroy ends every client's run before it returns, so no callback
// outlives it; everything else is as for idle clients.
//
// Ending the wait: the listener sleeps in epoll_wait without a time-out; a
// destroy sets `stopping` and shuts the socket down, which wakes it at once,
// so a destroy never waits for another peer.  The destroy closes the socket
// as soon as the listener has ended, so the port is free when it returns,
// even while another holder keeps the record.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/alloc.h"
#include "core/dcheck.h"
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
  QorNetServerClient **clients QOR_PT_GUARDED_BY(lock);  // maxClients entries, null when free
  int maxClients;
  QorThread *thread;  // the listener
  // Guards, while the server runs (the release reads them once both threads
  // ended), the client table, `entryState`, the reclaim queue `departed`,
  // `departedCount` and `freeEntries`, and orders `stopping` with the waits
  // on `changed`: the listener fills entries and queues departed clients, the
  // reclaimer empties the queue.  Never held across a client or thread call.
  qor::Mutex lock;
  int listenFd;  // -1 when none; closed by the destroy once the listener ended
  // Reserve descriptor given up to accept-and-close waiting peers while the
  // process is out of descriptors; -1 while it cannot be had.  Listener only.
  int spareFd;
  // True from the first failed accept until the next successful one, so a
  // run of failures prints one line.  Listener only.
  bool acceptFailing;
  // Set (under `lock`) by the first destroy or the release; the listener
  // also reads it without the lock.
  std::atomic<bool> stopping;
  int epollFd;            // the listening socket and every client's connection
  QorThread *reclaimer;   // destroys the records of departed peers
  qor::CondVar changed;   // broadcast: departures queued, queue emptied, stopping
  unsigned char *entryState QOR_PT_GUARDED_BY(lock);  // per entry, see EntryState
  QorNetServerClient **departed QOR_PT_GUARDED_BY(lock);  // clients whose peer has gone, for the reclaimer
  int departedCount QOR_GUARDED_BY(lock);
  int departedMax;  // fixed before registration
  QorNetServerClient **batch;  // the reclaimer's copy of the queue (reclaimer only)
  int freeEntries QOR_GUARDED_BY(lock);  // null entries in kEntryFree state
  bool syncReady;         // `lock` and `changed` were initialised (release only)
  QorNetServerServeFn serve;  // null: idle clients; set before registration, read-only after
};

namespace qor {

namespace {

ModuleSet QorNetServerSetObj("QorNetServerSet");
// A reference to a server record, as every call holds one.
class ServerRef : public ObjectRef<QorNetServer> {
 public:
  explicit ServerRef(const void *server) : ObjectRef(QorNetServerSetObj, server, QorNetServerRelease) {}
};

// Whether a null entry may be taken (under `lock`).
enum EntryState : unsigned char {
  kEntryFree = 0,      // free when the handle is null, else a live client
  kEntryReserved = 1,  // taken by the listener for the client it is making
};


// The epoll tag of the listening socket; client connections carry their
// table entry.
constexpr uint32_t kListenTag = UINT32_MAX;
constexpr int kEpollBatch = 64;
// How long the listener pauses after a failed accept or wait, so that a
// lasting failure never spins.
constexpr useconds_t kAcceptBackoffUs = 10000;

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Creates, binds and puts to listening the server's socket, and the epoll
// set that watches it.  On failure prints the failing call with the
// system's error text and returns false; the release closes whatever was
// opened.
bool QorNetServerListen(QorNetServer *s) {
  s->epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (s->epollFd < 0) {
    QOR_LOG_ERROR("epoll_create1 %s\n", qor::ErrorText(errno).c_str());
    return false;
  }
  s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s->listenFd < 0) {
    QOR_LOG_ERROR("socket %s\n", qor::ErrorText(errno).c_str());
    return false;
  }
  int on = 1;
  if (setsockopt(s->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    QOR_LOG_ERROR("setsockopt SO_REUSEADDR %s\n", qor::ErrorText(errno).c_str());
    return false;
  }
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s->port & 0xffff));
  // inet_aton reads what inet_addr reads (white space after the address,
  // the shortened forms) and, unlike it, tells a failure from the address
  // 255.255.255.255.
  if (inet_aton(s->ip, &addr.sin_addr) == 0) {
    QOR_LOG_ERROR("inet_aton %s %s\n", s->ip, qor::ErrorText(EINVAL).c_str());
    return false;
  }
  if (bind(s->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    QOR_LOG_ERROR("bind %s:%d %s\n", s->ip, s->port & 0xffff, qor::ErrorText(errno).c_str());
    return false;
  }
  // The backlog is the client limit: the kernel completes at most
  // maxClients + 1 handshakes that the listener has not yet accepted (the
  // system may lower it to its somaxconn).
  if (listen(s->listenFd, s->maxClients) != 0) {
    QOR_LOG_ERROR("listen %s\n", qor::ErrorText(errno).c_str());
    return false;
  }
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u32 = kListenTag;
  if (epoll_ctl(s->epollFd, EPOLL_CTL_ADD, s->listenFd, &ev) != 0) {
    QOR_LOG_ERROR("epoll_ctl %s\n", qor::ErrorText(errno).c_str());
    return false;
  }
  return true;
}

int QorNetServerListenClientThread(QorThread *thread, void *context);
int QorNetServerReclaimThread(QorThread *thread, void *context);

// Builds an unregistered, listening record with idle threads (not analysed:
// nobody else sees it yet).  Every failure goes through the release.
QorNetServer *QorNetServerAllocAndInit(void *userData1, void *userData2, int port, const char *ip, int maxClients,
                                       void *serverData, QorNetServerServeFn serve) QOR_NO_THREAD_SAFETY_ANALYSIS {
  if (maxClients <= 0 || ip == nullptr || ip[0] == '\0') return nullptr;
  QorNetServer *s = static_cast<QorNetServer *>(Calloc(1, sizeof(QorNetServer)));
  if (s == nullptr) return nullptr;
  s->listenFd = -1;
  s->spareFd = -1;
  s->epollFd = -1;
  CopyText(s->ip, ip);
  s->userData1 = userData1;
  s->userData2 = userData2;
  s->port = port;
  s->maxClients = maxClients;
  s->serverData = serverData;
  s->serve = serve;
  s->freeEntries = maxClients;
  if (!qor::InitLocks(s->lock, &s->changed)) {  // neither is left initialised
    QorNetServerRelease(s);
    return nullptr;
  }
  s->syncReady = true;
  // The reclaim queue's size must be an int: a larger table cannot be had.
  if (maxClients > INT_MAX - kNetReclaimSlack) {
    QorNetServerRelease(s);
    return nullptr;
  }
  const size_t n = static_cast<size_t>(maxClients);
  s->clients = static_cast<QorNetServerClient **>(Calloc(n, sizeof(QorNetServerClient *)));
  s->entryState = static_cast<unsigned char *>(Calloc(n, 1));
  s->departedMax = maxClients + kNetReclaimSlack;
  const size_t q = static_cast<size_t>(s->departedMax);
  s->departed = static_cast<QorNetServerClient **>(Calloc(q, sizeof(QorNetServerClient *)));
  s->batch = static_cast<QorNetServerClient **>(Calloc(q, sizeof(QorNetServerClient *)));
  if (s->clients == nullptr || s->entryState == nullptr || s->departed == nullptr || s->batch == nullptr ||
      !QorNetServerListen(s)) {
    QorNetServerRelease(s);
    return nullptr;
  }
  s->spareFd = OpenSpare();
  s->thread = QorThreadCreate(ip, 0, s, nullptr, nullptr, nullptr, QorNetServerListenClientThread, nullptr, nullptr);
  if (s->thread == nullptr) {
    QorNetServerRelease(s);
    return nullptr;
  }
  s->reclaimer = QorThreadCreate("NetSrvRecl", 0, s, nullptr, nullptr, nullptr, QorNetServerReclaimThread, nullptr, nullptr);
  if (s->reclaimer == nullptr) {
    QorNetServerRelease(s);
    return nullptr;
  }
  QorThreadSetStackSize(s->thread, kNetServerStack);
  QorThreadSetStackSize(s->reclaimer, kNetServerStack);
  return s;
}

// Sets `stopping` and wakes whoever waits on `changed`.
void QorNetServerSetStopping(QorNetServer *s) {
  MutexLock l(s->lock);
  s->stopping.store(true, std::memory_order_release);
  s->changed.Broadcast();
}

// Stops both threads (a destroy, or a creation given up after the threads
// were started) and closes the listening socket once the listener has
// ended.  The table is left to the release.
void QorNetServerStopThreads(QorNetServer *s) {
  QorNetServerSetStopping(s);
  // Wakes the listener's wait at once; the descriptor itself stays open
  // (and so cannot be reused under the listener) until it has ended.
  if (s->listenFd >= 0) shutdown(s->listenFd, SHUT_RDWR);
  QorThreadStop(s->thread);
  QorThreadStop(s->reclaimer);
  if (s->listenFd >= 0) {
    close(s->listenFd);
    s->listenFd = -1;
  }
}

// Moves the client of entry `i` (from an epoll event: its peer has gone)
// to the reclaim queue, which frees the entry.  While the queue is full,
// waits for the reclaimer to take it; a stopping server leaves the client in
// its entry for the release.
void QorNetServerQueueDeparted(QorNetServer *s, uint32_t i) {
  MutexLock l(s->lock);
  if (i >= static_cast<uint32_t>(s->maxClients) || s->clients[i] == nullptr) return;
  while (s->departedCount == s->departedMax && !s->stopping.load(std::memory_order_relaxed)) s->changed.Wait(s->lock);
  if (s->stopping.load(std::memory_order_relaxed)) return;
  QOR_DCHECK(s->departedCount < s->departedMax);  // the wait above left room
  s->departed[s->departedCount++] = s->clients[i];
  s->clients[i] = nullptr;
  s->freeEntries++;
  s->changed.Broadcast();
}

// Handles the events of one epoll_wait; true when the listening socket is
// ready.  Departures come first, so that their entries are queued before
// a newcomer looks for one.
bool QorNetServerHandleEvents(QorNetServer *s, int timeoutMs) {
  epoll_event ev[kEpollBatch];
  int n = epoll_wait(s->epollFd, ev, kEpollBatch, timeoutMs);
  if (n < 0) {
    if (errno != EINTR) usleep(kAcceptBackoffUs);
    return false;
  }
  bool listenReady = false;
  for (int k = 0; k < n; k++) {
    if (ev[k].data.u32 == kListenTag) {
      listenReady = true;
    } else {
      QorNetServerQueueDeparted(s, ev[k].data.u32);
    }
  }
  return listenReady;
}

// What QorNetServerTakeEntry gives instead of an entry.
constexpr int kTableFull = -1;      // every entry holds a live client
constexpr int kServerStopping = -2;

// Takes a free table entry for a newcomer (marked reserved), or gives
// kTableFull or kServerStopping.
int QorNetServerTakeEntry(QorNetServer *s) {
  for (int pass = 0;; pass++) {
    {
      MutexLock l(s->lock);
      if (s->stopping.load(std::memory_order_relaxed)) return kServerStopping;
      for (int i = 0; s->freeEntries > 0 && i < s->maxClients; i++) {
        if (s->clients[i] == nullptr && s->entryState[i] == kEntryFree) {
          s->entryState[i] = kEntryReserved;
          s->freeEntries--;
          return i;
        }
      }
    }
    if (pass > 0) return kTableFull;
    // Full: first pick up departures the listener has not seen yet.
    QorNetServerHandleEvents(s, 0);
  }
}

// Puts the new client (or nothing) into the reserved entry `i`, and watches
// its connection for the peer's departure.
void QorNetServerPlace(QorNetServer *s, int i, QorNetServerClient *c, int fd) {
  {
    MutexLock l(s->lock);
    s->entryState[i] = kEntryFree;
    s->clients[i] = c;
    if (c == nullptr) s->freeEntries++;
  }
  if (c == nullptr) return;
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  // An idle client's peer has gone once it closed its side or reset.  A
  // serving client is watched for the hang-up alone (always reported):
  // its thread shuts the connection down when the callback returns, and a
  // peer that only closed its side may still be waiting for a reply.
  ev.events = s->serve != nullptr ? EPOLLONESHOT : (EPOLLRDHUP | EPOLLONESHOT);
  ev.data.u32 = static_cast<uint32_t>(i);
  // Without the watch the record stays until the release, as a live one.
  if (epoll_ctl(s->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) QOR_LOG_ERROR("epoll_ctl %s\n", qor::ErrorText(errno).c_str());
}

void QorNetServerAcceptFailed(QorNetServer *s, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;  // woken for nothing
  // A destroy sets `stopping` before it shuts the socket down, so an accept
  // that the shutdown made fail (EINVAL) sees it: not an error, no back-off.
  if (s->stopping.load(std::memory_order_acquire)) return;
  if (!s->acceptFailing) {
    QOR_LOG_ERROR("accept %s\n", qor::ErrorText(err).c_str());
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

#ifdef QOR_FAULT_INJECTION
std::atomic<long> gPauseBeforeAcceptUs{0};  // ServerPauseBeforeAccept
std::atomic<bool> gHoldReclaimer{false};     // ServerHoldReclaimer
#endif

void QorNetServerAcceptOne(QorNetServer *s) {
#ifdef QOR_FAULT_INJECTION
  if (long us = gPauseBeforeAcceptUs.load()) usleep(static_cast<useconds_t>(us));
#endif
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
  qor::QorNetServerAdmit(s, fd, peer);
}

// The listening thread's loop callback.  It runs until the thread is asked
// to stop or the server is being destroyed; in the latter case it returns at
// once on every later call until the stop request arrives.  It never calls
// QorThreadSetStop on itself: that clears the thread id, and a destroy's
// QorThreadStop would then not join the thread.
int QorNetServerListenClientThread(QorThread *thread, void *context) {
  ServerRef r(context);
  if (!r) return 0;
  QorNetServer *s = r.get();
  while (QorThreadIsRunning(thread) != 0 && !s->stopping.load(std::memory_order_acquire)) {
    if (QorNetServerHandleEvents(s, -1) && !s->stopping.load(std::memory_order_acquire)) QorNetServerAcceptOne(s);
  }
  return 0;
}

// Destroys `count` client records: all their threads are woken first, so
// that they wind down side by side, and each destroy then waits only for
// what is left of its thread's run.
void QorNetServerDestroyAll(QorNetServerClient **clients, int count) {
  for (int k = 0; k < count; k++) QorNetServerClientRequestStop(clients[k]);
  for (int k = 0; k < count; k++) {
    int rc = QorNetServerClientDestroy(clients[k]);
    if (rc < 0) QOR_LOG_ERROR("QorNetServerClientDestroy (%d)\n", rc);
  }
}

// The reclaiming thread's loop callback: takes the whole reclaim queue at a
// time and destroys its records.  Records still queued when the server
// stops are left to the release.
int QorNetServerReclaimThread(QorThread *, void *context) {
  ServerRef r(context);
  if (!r) return 0;
  QorNetServer *s = r.get();
  for (;;) {
#ifdef QOR_FAULT_INJECTION
    while (gHoldReclaimer.load() && !s->stopping.load(std::memory_order_acquire)) usleep(1000);
#endif
    int count;
    {
      MutexLock l(s->lock);
      while (!s->stopping.load(std::memory_order_relaxed) && s->departedCount == 0) s->changed.Wait(s->lock);
      if (s->stopping.load(std::memory_order_relaxed)) break;
      count = s->departedCount;
      memcpy(s->batch, s->departed, static_cast<size_t>(count) * sizeof(QorNetServerClient *));
      s->departedCount = 0;
      s->changed.Broadcast();  // room in the queue again
    }
    QorNetServerDestroyAll(s->batch, count);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Destroying the client table
// ---------------------------------------------------------------------------

// The threads of a full table's clients are stopped by up to kStopWorkers
// threads at once (each waking its slice's threads first): the releasing
// thread and short-lived managed helpers, each taking a contiguous slice.
// Fewer than kClientsPerStopWorker clients per slice are not worth a
// thread.  Every helper is stopped and joined before the release goes on,
// and a slice whose helper could not be made or never ran is stopped by the
// releasing thread itself.  Only then are the records destroyed, by the
// releasing thread in table order, so their release lines follow the table
// (each destroy finds its thread stopped already and does not wait).
constexpr int kStopWorkers = 8;
constexpr int kClientsPerStopWorker = 4;

struct ClientStopSlice {
  QorNetServerClient **clients;
  int count;
  std::atomic<bool> claimed;  // whoever sets it destroys the slice
};

void QorNetServerStopSlice(ClientStopSlice *w) {
  if (w->claimed.exchange(true, std::memory_order_acq_rel)) return;
  for (int k = 0; k < w->count; k++) QorNetServerClientRequestStop(w->clients[k]);
  for (int k = 0; k < w->count; k++) QorNetServerClientStopRun(w->clients[k]);
}

int QorNetServerClientStopThread(QorThread *, void *context) {
  QorNetServerStopSlice(static_cast<ClientStopSlice *>(context));
  return 0;
}

// Destroys every client record in the table (which is left to be freed), in
// table order, for the release once both threads have stopped (not analysed: the table is its alone).
void QorNetServerDestroyClients(QorNetServer *s) QOR_NO_THREAD_SAFETY_ANALYSIS {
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
    if (helpers[w] == nullptr) continue;
    QorThreadSetStackSize(helpers[w], kNetServerStack);
    if (QorThreadStart(helpers[w]) != 0) {
      QorThreadDestroy(helpers[w]);
      helpers[w] = nullptr;
    }
  }
  QorNetServerStopSlice(&slices[0]);
  for (int w = 1; w < workers; w++) {
    if (helpers[w] != nullptr) {
      // Waits for the helper's run to end (its slice done, if it began).
      QorThreadStop(helpers[w]);
      QorThreadDestroy(helpers[w]);
    }
    QorNetServerStopSlice(&slices[w]);  // nothing left to do if the helper did it
  }
  QorNetServerDestroyAll(s->clients, used);
}

// A serving server's destroy, once both threads have stopped: ends the run
// of every client in the table and in the reclaim queue (each connection is
// shut down first, so blocked callbacks return side by side), so that no
// serve callback outlives the destroy even while another holder keeps the
// record.  The records themselves are left to the release (not analysed:
// the threads that change the table have ended).
void QorNetServerEndServing(QorNetServer *s) QOR_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < s->maxClients; i++) QorNetServerClientRequestStop(s->clients[i]);
  for (int k = 0; k < s->departedCount; k++) QorNetServerClientRequestStop(s->departed[k]);
  for (int i = 0; i < s->maxClients; i++) QorNetServerClientStopRun(s->clients[i]);
  for (int k = 0; k < s->departedCount; k++) QorNetServerClientStopRun(s->departed[k]);
}

}  // namespace

#ifdef QOR_FAULT_INJECTION
void ServerPauseBeforeAccept(long us) { gPauseBeforeAcceptUs.store(us > 0 ? us : 0); }
void ServerHoldReclaimer(bool hold) { gHoldReclaimer.store(hold); }
#endif

QorObjectSet *QorNetServerSet() { return QorNetServerSetObj.Get(); }

void QorNetServerAdmit(QorNetServer *s, int fd, const sockaddr_storage &peer) {
  sockaddr_in in;
  memcpy(&in, &peer, sizeof(in));
  // Port and address as they come off the wire: network byte order read as
  // host numbers (127.0.0.1 is 100007f on a little-endian host).
  QOR_LOG_ERROR_NAMED_AS(kAdmitName, LOG_INFO, "fd %d family %u port %u addr %x\n", fd, static_cast<unsigned>(peer.ss_family),
                static_cast<unsigned>(in.sin_port), static_cast<unsigned>(in.sin_addr.s_addr));
  if (peer.ss_family == AF_INET) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&in.sin_addr.s_addr);
    char text[QOR_NET_IP_TEXT_MAX + 1];
    memset(text, 0, sizeof(text));
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    const int entry = QorNetServerTakeEntry(s);
    if (entry < 0) {
      if (entry == kTableFull) QOR_LOG_ERROR_NAMED_AS(kAdmitName, LOG_WARNING, "Server Client Table Full (%d)\n", s->maxClients);
      close(fd);
      return;
    }
    QorNetServerClient *c =
        QorNetServerClientCreate(s->userData1, s->userData2, s->port, in.sin_port, text, s->ip, nullptr, fd, s->serve);
    if (c == nullptr) QOR_LOG_ERROR_NAMED(kAdmitName, "QorNetServerClientCreate Failed!\n");
    QorNetServerPlace(s, entry, c, fd);
  } else if (peer.ss_family == AF_INET6) {
    QOR_LOG_ERROR_NAMED_AS(kAdmitName, LOG_WARNING, "Server Client Not Support IPV6 \n");
    close(fd);
  } else {
    QOR_LOG_ERROR_NAMED_AS(kAdmitName, LOG_WARNING, "Server Client Error Family (%x)\n", static_cast<unsigned>(peer.ss_family));
    close(fd);
  }
}

void QorNetServerRelease(void *record) QOR_NO_THREAD_SAFETY_ANALYSIS {  // not analysed: last reference, threads ended
  if (record == nullptr) return;
  QorNetServer *s = static_cast<QorNetServer *>(record);
  QOR_LOG_ERROR_AS(LOG_INFO, "release %p ip %s\n", record, s->ip);
  // Normally both threads ended in the destroy already.
  if (s->syncReady) QorNetServerSetStopping(s);
  if (s->thread != nullptr) {
    QorThreadStop(s->thread);
    QorThreadDestroy(s->thread);
  }
  if (s->reclaimer != nullptr) {
    QorThreadStop(s->reclaimer);
    QorThreadDestroy(s->reclaimer);
  }
  // Departed clients the reclaimer did not come to, then the table.
  if (s->departed != nullptr) QorNetServerDestroyAll(s->departed, s->departedCount);
  if (s->clients != nullptr) {
    QorNetServerDestroyClients(s);
    free(s->clients);
  }
  free(s->entryState);
  free(s->departed);
  free(s->batch);
  if (s->listenFd >= 0) close(s->listenFd);
  if (s->spareFd >= 0) close(s->spareFd);
  if (s->epollFd >= 0) close(s->epollFd);
  if (s->syncReady) {
    s->changed.Destroy();
    s->lock.Destroy();
  }
  free(s);
}

}  // namespace qor

using qor::ServerRef;

namespace qor {
namespace {

// The rest of a creation once the "create" line is printed: registers the
// record and starts its threads.  0 when it is running; kNotRegistered when
// the registration failed (the record is released); a start's negative result
// when a thread could not start: the caller prints it and gives the record
// up with QorNetServerGiveUp.
constexpr int kNotRegistered = INT_MIN;

int QorNetServerRegisterAndStart(QorNetServer *s) {
  // Started only once registered: each thread's first act is to look the
  // record up.
  if (RegisterOrRelease(QorNetServerSetObj, s, QorNetServerRelease) == nullptr) return kNotRegistered;
  int rc = QorThreadStart(s->thread);
  if (rc == 0) rc = QorThreadStart(s->reclaimer);
  return rc < 0 ? rc : 0;
}

// A listening socket that nobody accepts from would leave peers hanging in
// the backlog, and one without a reclaimer would fill with departed peers:
// a server whose threads cannot start is given up instead.
void QorNetServerGiveUp(QorNetServer *s) {
  QorNetServerStopThreads(s);
  if (s->serve != nullptr) QorNetServerEndServing(s);
  QorObjectPut(QorNetServerSet(), s, QorNetServerRelease);
}

// Both creations, printed under the name of the call that asked for it.
QorNetServer *QorNetServerCreateAs(const char *name, void *userData1, void *userData2, int port, const char *ip,
                                   int maxClients, void *serverData, QorNetServerServeFn serve) {
  QorNetServer *s = QorNetServerAllocAndInit(userData1, userData2, port, ip, maxClients, serverData, serve);
  if (s == nullptr) return nullptr;
  QOR_LOG_ERROR_NAMED_AS(name, LOG_INFO, "create %p ip %s\n", static_cast<void *>(s), s->ip);
  const int rc = QorNetServerRegisterAndStart(s);
  if (rc == kNotRegistered) return nullptr;
  if (rc < 0) {
    QOR_LOG_ERROR_NAMED(name, "QorThreadStart %d\n", rc);
    QorNetServerGiveUp(s);
    return nullptr;
  }
  return s;
}

}  // namespace
}  // namespace qor

QorNetServer *QorNetServerCreate(void *userData1, void *userData2, int port, const char *ip, int maxClients,
                                 void *serverData) {
  return qor::QorNetServerCreateAs(__func__, userData1, userData2, port, ip, maxClients, serverData, nullptr);
}

QorNetServer *QorNetServerCreateServing(void *userData1, void *userData2, int port, const char *ip, int maxClients,
                                        void *serverData, QorNetServerServeFn serve) {
  return qor::QorNetServerCreateAs(__func__, userData1, userData2, port, ip, maxClients, serverData, serve);
}

int QorNetServerDestroy(QorNetServer *server) {
  ServerRef r(server);
  if (!r) return 0;
  if (!r.ClaimDestroy()) return -EINVAL;  // another destroy owns the creation reference
  qor::QorNetServerStopThreads(r.get());
  if (r->serve != nullptr) qor::QorNetServerEndServing(r.get());
  return r.FinishDestroy() ? 0 : 1;
}
