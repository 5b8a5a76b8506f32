/* SPDX-License-Identifier: MIT */
/**
 * @file qor/server.h
 * @brief the TCP listening server and its per-connection client
 * records.
 *
 * Conventions
 *  - QorNetServer and QorNetServerClient handles are opaque record addresses,
 *    validated on every call through the object registry: a stale, foreign
 *    or never-created handle is refused (the destroys return 0 for it), never
 *    dereferenced.
 *  - userData1, userData2, serverData and clientData are opaque pointer-sized
 *    values (void *): the library stores them and hands the server's two user
 *    values unchanged to every client record it makes, but never reads,
 *    writes or frees what they point to.  Integers fit with a cast through
 *    uintptr_t.
 *  - Address texts are IPv4 dotted-decimal; at most QOR_NET_IP_TEXT_MAX (39)
 *    characters of them are kept.
 *  - Every function may be called from any thread.  Diagnostics are ERROR
 *    lines on standard output: "create %p ip %s" and "release %p ip %s" for
 *    every server and client record, and one "fd %d family %u port %u
 *    addr %x" line for every accepted connection.
 *
 * The server owns a listening thread, a reclaiming thread, the listening
 * socket, and a table of at most maxClients client records, one per accepted
 * IPv4 connection whose peer is still there; each
 * client record owns its connection's descriptor and a thread of its own
 * (named after the peer's address), and the connection stays open until
 * that record is released.  The library itself never reads from or writes
 * to an accepted connection: a server made with QorNetServerCreate keeps its
 * clients' threads idle, while one made with QorNetServerCreateServing hands
 * each connection to the application's serve callback on that thread.
 *
 * Every descriptor of a server and its clients is close-on-exec, so a
 * program started with fork() and exec() inherits none.  A child made by
 * fork() that does not exec holds the listening socket and every accepted
 * connection open until it ends (the port stays bound, and a peer whose
 * client record the parent releases sees its connection closed only then);
 * the server and its clients have no threads in the child (qor/thread.h).
 */
#ifndef QOR_SERVER_H
#define QOR_SERVER_H

#include "qor/export.h"

QOR_BEGIN_DECLS

/** Most characters of an address text that a record keeps. */
#define QOR_NET_IP_TEXT_MAX 39

/** A listening server (opaque). */
typedef struct QorNetServer QorNetServer;

/** A server client record (opaque). */
typedef struct QorNetServerClient QorNetServerClient;

/**
 * @brief The application's handler of one accepted connection (see
 *        QorNetServerCreateServing).
 *
 * Called once per accepted IPv4 connection, on the client's own thread,
 * after its client record is registered; no lock of the library is held.
 * It reads requests from @p fd and writes replies to it for as long as it
 * likes, and returns when it is done or when a read gives 0 or an error.
 *
 * @param[in] client    The client record, to tell connections apart.  It
 *                      belongs to the server: never destroy it.
 * @param[in] fd        The connection, a blocking IPv4 TCP socket.  It stays
 *                      the record's: the library closes it at release, the
 *                      callback must not close it (it may set options on it,
 *                      poll it, or shut it down).
 * @param[in] userData1 The server's first user value.
 * @param[in] userData2 The server's second user value.
 * @return Ignored; return 0.
 * @note When the callback returns, the library shuts the connection down
 *       (the peer reads end of file) and the record is released soon after,
 *       its table entry free for the next peer.
 * @warning A destroy (of the server, or of this client) shuts the connection
 *          down: a blocked read, recv or poll on @p fd then returns (a read
 *          gives 0, or an error), a write fails with EPIPE (and raises
 *          SIGPIPE unless it is ignored or send() is given MSG_NOSIGNAL), and
 *          the callback must return then; the destroy waits until it has.
 *          A callback that never returns holds its server's destroy for
 *          ever.  Never destroy the server from its own serve callback.
 */
typedef int (*QorNetServerServeFn)(QorNetServerClient *client, int fd, void *userData1, void *userData2);

/**
 * @brief Create a server listening on @p ip and @p port, and start its
 *        listening thread.
 *
 * The socket is created, bound (with SO_REUSEADDR, so a restarted server binds
 * again while old connections linger in TIME_WAIT) and put to listening with
 * a backlog of @p maxClients before this call returns, so a server that is
 * returned accepts connections.  The kernel completes the handshakes of at
 * most @p maxClients + 1 peers that the listener has not accepted yet; a
 * burst beyond that waits for the kernel's retry (a second or more).
 *
 * For every accepted connection the listener prints
 * "fd %d family %u port %u addr %x" with the peer's port and address as they
 * come off the wire (network byte order read as host numbers).  An IPv4 peer
 * gets a client record (see QorNetServerClientCreate) made with this server's
 * user values, port and ip text, the peer's address text and its unconverted
 * port; it takes the first free entry of the table.  Once a peer has closed
 * its side of the connection (or reset it), its record leaves the table at
 * once and is released soon after by the reclaiming thread, whatever the
 * table's fill, so departed peers never hold up the accepting.  When every
 * entry holds a live peer, the connection is closed at once and an ERROR line
 * "Server Client Table Full (%d)" with @p maxClients is printed.  Peers of any other family are refused and their
 * connection closed.  A failed accept is reported by one ERROR line per run of
 * failures; when descriptors run out, waiting peers are accepted and closed
 * at once (the server keeps one spare descriptor for that) instead of being
 * left hanging.
 *
 * @param[in] userData1  Opaque value handed to every client record.
 * @param[in] userData2  Opaque value handed to every client record.
 * @param[in] port       TCP port, host byte order; only its low 16 bits count
 *                       (70000 listens on 4464).
 * @param[in] ip         Local IPv4 address text, "0.0.0.0" for every
 *                       interface; at most 39 characters of it are used, read
 *                       as inet_aton (and inet_addr) read them: white space or
 *                       a line end after the address is ignored, and the
 *                       shortened forms ("127.1", "0x7f.1") are accepted.
 * @param[in] maxClients Number of client table entries and the listen
 *                       backlog; must be above 0.
 * @param[in] serverData Opaque value kept with the server.
 * @return The server handle, or NULL when @p maxClients is not above 0,
 *         @p ip is NULL, empty or not valid IPv4 text, the address is not
 *         local or already in use, or memory, a thread or a descriptor could
 *         not be had.  Setup failures print an ERROR line naming the failing
 *         call and the system's error text; nothing made is left behind.
 * @note The caller owns the handle and releases it with QorNetServerDestroy.
 */
QOR_API QorNetServer *QorNetServerCreate(void *userData1, void *userData2, int port, const char *ip, int maxClients,
                                         void *serverData);

/**
 * @brief Create a server, as QorNetServerCreate does, whose clients are
 *        served by @p serve.
 *
 * Everything is as with QorNetServerCreate (arguments, lines, table,
 * refusals, destroy and release order), except what a client's thread does:
 * instead of idling it calls @p serve once with the connection, on a stack
 * of 256 KiB.  When @p serve returns, the connection is shut down and the
 * record is reclaimed as a departed peer's is.  A peer that only closes its
 * side (or leaves) is not reclaimed behind the callback's back: the callback
 * reads end of file and returns.  A peer that resets the connection is
 * reclaimed (the callback's read fails and it returns).
 *
 * QorNetServerDestroy of a serving server shuts every client's connection
 * down and returns only once every serve callback has returned (even when
 * another caller still holds the server); no callback starts after that.
 *
 * @param[in] userData1  Opaque value handed to every client record and to
 *                       @p serve.
 * @param[in] userData2  Opaque value handed to every client record and to
 *                       @p serve.
 * @param[in] port       TCP port, host byte order; only its low 16 bits count.
 * @param[in] ip         Local IPv4 address text, as for QorNetServerCreate.
 * @param[in] maxClients Number of client table entries and the listen
 *                       backlog; must be above 0.
 * @param[in] serverData Opaque value kept with the server.
 * @param[in] serve      The connection handler; NULL makes the server that
 *                       QorNetServerCreate makes.
 * @return The server handle, or NULL for the reasons QorNetServerCreate
 *         gives.
 * @note Available from version 1.2 of the library (symbol version QOR_1.2).
 */
QOR_API QorNetServer *QorNetServerCreateServing(void *userData1, void *userData2, int port, const char *ip,
                                                int maxClients, void *serverData, QorNetServerServeFn serve);

/**
 * @brief Stop the listening thread and destroy the server with every client
 *        record in its table.
 *
 * Returns promptly: the wait for connections is ended, it does not wait for
 * another peer.  The listening socket is closed before this returns, so the
 * port is free again even while another caller keeps the record.  The release
 * prints "release %p ip %s" for the server, then one such line per client
 * record, and closes every connection the server had accepted.
 *
 * @param[in] server Handle from QorNetServerCreate.
 * @retval 0 The server was released, or @p server is not a registered
 *           handle (nothing happens then).
 * @retval 1 Another caller still holds a reference; the server is released
 *           when that reference is dropped.
 * @retval -EINVAL Another destroy of this server came first and the record
 *           is still alive: this call only dropped its own reference.
 * @warning The handle is invalid once this returns.  Concurrent destroys of
 *          one handle are safe: exactly one of them stops the threads.
 */
QOR_API int QorNetServerDestroy(QorNetServer *server);

/**
 * @brief Create a client record with an idle thread of its own.
 *
 * The record keeps the texts and values given.  Its thread, named after
 * @p ip (cut to the thread name limit), holds a reference on the record and
 * sleeps until the record is destroyed; an idle client uses no processor
 * time.  Its stack is 32 KiB (nothing of the caller's runs on it).
 * Prints "create %p ip %s".  A record made here owns no connection.
 *
 * @param[in] userData1  Opaque value, kept.
 * @param[in] userData2  Opaque value, kept.
 * @param[in] serverPort The server's port, host byte order.
 * @param[in] peerPort   The peer's port (the server passes it in network byte
 *                       order, unconverted).
 * @param[in] ip         Peer address text; at most 39 characters are kept.
 * @param[in] serverIp   Server address text; at most 39 characters are kept.
 * @param[in] clientData Opaque value, kept.
 * @return The client handle, or NULL when @p ip or @p serverIp is NULL or
 *         empty, or memory or the thread could not be had (nothing made is
 *         left behind).
 * @note The caller owns the handle and releases it with
 *       QorNetServerClientDestroy.
 */
QOR_API QorNetServerClient *QorNetServerClientCreate(void *userData1, void *userData2, int serverPort, int peerPort,
                                                     const char *ip, const char *serverIp, void *clientData);

/**
 * @brief Stop the client's thread and destroy the record.
 *
 * Takes about 2 ms: the thread is woken, ends its run at the thread
 * module's next pace and is joined.  The release prints "release %p ip %s"
 * and closes the record's connection, if it has one.
 *
 * @param[in] client Handle from QorNetServerClientCreate.
 * @retval 0 The record was released, or @p client is not a registered handle
 *           (nothing happens then).
 * @retval 1 Another caller still holds a reference; the record is released
 *           when that reference is dropped.
 * @retval -EINVAL Another destroy of this record came first and the record
 *           is still alive: this call only dropped its own reference.
 * If the record is being served (QorNetServerServeFn), its connection is
 * shut down first and the destroy waits until the callback has returned.
 *
 * @warning Client records made by a server belong to it: never destroy them
 *          yourself (a serving server hands their handles to its callback
 *          only to tell connections apart).
 */
QOR_API int QorNetServerClientDestroy(QorNetServerClient *client);

QOR_END_DECLS

#endif /* QOR_SERVER_H */
