/* SPDX-License-Identifier: MIT */
// net/net_internal.h - what the listening server needs from the server-client
// module beyond the exported API, and the module-internal entry points that
// the white-box tests drive.
#ifndef QOR_NET_NET_INTERNAL_H
#define QOR_NET_NET_INTERNAL_H

#include <stddef.h>
#include <sys/socket.h>

#include "qor/object.h"
#include "qor/server.h"
#include "qor/thread.h"

namespace qor {

// The creation of a server client for an accepted connection: the exported
// QorNetServerClientCreate plus the connection's descriptor.  The call takes
// ownership of `fd` whatever its outcome: the new record closes it
// at release, and a failed creation closes it at once.  fd -1 means no
// connection (what the exported create passes).
// `serve`, when not null, is called once on the client's thread with the
// connection (see QorNetServerCreateServing).
QorNetServerClient *QorNetServerClientCreate(void *userData1, void *userData2, int serverPort, int peerPort,
                                             const char *ip, const char *serverIp, void *clientData, int fd,
                                             QorNetServerServeFn serve = nullptr);

// True when the client record owns a connection whose peer has closed its
// side or reset it (nothing more can come from it, and the library never
// sends).  False for an unknown handle, a record without a connection, or a
// live peer.
bool QorNetServerClientPeerGone(QorNetServerClient *client);

// Asks a client's thread to end its wait (it then returns as soon as the
// thread is stopped); QorNetServerClientDestroy does the same first.  Waking
// many clients before destroying them one by one lets their threads wind
// down side by side.  Nothing for an unknown handle.
void QorNetServerClientRequestStop(QorNetServerClient *client);

// Requests the stop as above, then stops the client's thread and waits for
// its run to end (QorThreadStop), without destroying the record: its
// destroy then finds nothing to wait for.  Nothing for an unknown handle.
void QorNetServerClientStopRun(QorNetServerClient *client);

// Stacks of the module's threads.  Measured use: about 5 KiB for an idle
// client, 11 KiB for the listener and the threads that destroy clients
// (they print); no user code runs on them.  Sanitizers make frames larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kNetStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kNetStackScale = 4;
#else
constexpr size_t kNetStackScale = 1;
#endif
#else
constexpr size_t kNetStackScale = 1;
#endif
constexpr size_t kNetClientStack = size_t{32} * 1024 * kNetStackScale;
// A serving client's thread runs the application's serve callback.
constexpr size_t kNetServeStack = size_t{256} * 1024 * kNetStackScale;
constexpr size_t kNetServerStack = size_t{64} * 1024 * kNetStackScale;

// The listening loop's work for one accepted connection `fd` with peer
// address `peer`: prints the connection line, then makes a client record
// for an IPv4 peer or refuses (closes) any other.  Its lines carry the
// listening loop's name, kAdmitName.  Takes ownership of `fd`.  Runs on the
// listening thread, the only user of the client table while the server
// listens; the caller holds a reference on `server`.
constexpr const char *kAdmitName = "QorNetServerListenClientThread";
void QorNetServerAdmit(QorNetServer *server, int fd, const sockaddr_storage &peer);

#ifdef QOR_FAULT_INJECTION
// Test hook: the listener sleeps `us` microseconds between seeing a
// connection and accepting it, so a test can destroy the server in that
// window; 0: no pause.
void ServerPauseBeforeAccept(long us);
// Test hook: while held, the reclaiming thread takes nothing from the
// reclaim queue (a stopping server ends the hold).
void ServerHoldReclaimer(bool hold);
#endif

// Room in the reclaim queue beyond one table's worth: peers that come and
// go faster than a batch of records is destroyed.  The queue holds
// maxClients + kNetReclaimSlack departed clients; while it is full the
// listener waits for the reclaimer.
constexpr int kNetReclaimSlack = 256;

// The module sets and release functions (white-box tests hold references
// with the registry directly).
QorObjectSet *QorNetServerSet();
QorObjectSet *QorNetServerClientSet();
void QorNetServerRelease(void *record);
void QorNetServerClientRelease(void *record);

}  // namespace qor

#endif  // QOR_NET_NET_INTERNAL_H
