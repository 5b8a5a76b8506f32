// net/net_internal.h - what the listening server needs from the server-client
// module beyond the exported API, and the module-internal entry points that
// the white-box tests drive.
#ifndef QOR_NET_NET_INTERNAL_H
#define QOR_NET_NET_INTERNAL_H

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
QorNetServerClient *QorNetServerClientCreate(void *userData1, void *userData2, int serverPort, int peerPort,
                                             const char *ip, const char *serverIp, void *clientData, int fd);

// True when the client record owns a connection whose peer has closed its
// side or reset it (nothing more can come from it, and the library never
// sends).  False for an unknown handle, a record without a connection, or a
// live peer.
bool QorNetServerClientPeerGone(QorNetServerClient *client);

// The listening loop's work for one accepted connection `fd` with peer
// address `peer` (an overload of the loop callback, so its lines carry the
// listener's name): prints the connection line, then makes a client record for an IPv4 peer or refuses
// (closes) any other.  Takes ownership of `fd`.  Runs on the listening
// thread, the only user of the client table while the server listens; the
// caller holds a reference on `server`.
void QorNetServerListenClientThread(QorNetServer *server, int fd, const sockaddr_storage &peer);

// The module sets and release functions (white-box tests hold references
// with the registry directly).
QorObjectSet *QorNetServerSet();
QorObjectSet *QorNetServerClientSet();
void QorNetServerRelease(void *record);
void QorNetServerClientRelease(void *record);

}  // namespace qor

#endif  // QOR_NET_NET_INTERNAL_H
