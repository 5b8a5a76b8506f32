// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/server.hpp
 * @brief C++ face of the TCP listening server and its client records:
 *        owners.
 *
 * The opaque user values of the C calls are left out: the library never
 * hands them back, so in C++ they would only be untyped words to carry.
 * Code that needs them creates the record through the C API and adopts it
 * (`qor::Server(QorNetServerCreate(...))`).  Every operation may be called
 * from any thread.
 */
#ifndef QOR_SERVER_HPP
#define QOR_SERVER_HPP

#include "qor/handle.hpp"
#include "qor/server.h"

namespace qor {

/** @cond QOR_DETAIL */
namespace detail {

struct ServerTraits {
  using Handle = QorNetServer;
  static int Destroy(QorNetServer *s) noexcept { return ::QorNetServerDestroy(s); }
};

struct ServerClientTraits {
  using Handle = QorNetServerClient;
  static int Destroy(QorNetServerClient *c) noexcept { return ::QorNetServerClientDestroy(c); }
};

}  // namespace detail
/** @endcond */

/**
 * @brief Owner of a listening server.
 *
 * The destructor calls QorNetServerDestroy: the listener is stopped without
 * waiting for another peer, and the server's client records and their
 * connections go with it.
 */
class Server : public UniqueHandle<detail::ServerTraits> {
 public:
  /** @brief An empty owner. */
  Server() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from QorNetServerCreate, or NULL.
   */
  explicit Server(QorNetServer *adopt) noexcept : UniqueHandle(adopt) {}

  /**
   * @brief Create a server listening on @p ip and @p port
   *        (QorNetServerCreate).
   * @param[in] ip         Local IPv4 address text, "0.0.0.0" for every
   *                       interface.
   * @param[in] port       TCP port, host byte order (low 16 bits).
   * @param[in] maxClients Client table entries and listen backlog, above 0.
   * @return The owner, already accepting connections; empty when the
   *         arguments are refused or the socket, thread or memory could not
   *         be had (an ERROR line names the failing call).
   */
  static Server Create(const char *ip, int port, int maxClients) noexcept {
    return Server(::QorNetServerCreate(nullptr, nullptr, port, ip, maxClients, nullptr));
  }
};

/**
 * @brief Owner of a server client record made by the application.
 *
 * The destructor calls QorNetServerClientDestroy.  Records that a server
 * makes for its connections belong to that server and are never handed out.
 */
class ServerClient : public UniqueHandle<detail::ServerClientTraits> {
 public:
  /** @brief An empty owner. */
  ServerClient() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from QorNetServerClientCreate, or NULL.
   */
  explicit ServerClient(QorNetServerClient *adopt) noexcept : UniqueHandle(adopt) {}

  /**
   * @brief Create a client record with its idle thread
   *        (QorNetServerClientCreate).
   * @param[in] ip         Peer address text; at most 39 characters kept.
   * @param[in] serverIp   Server address text; at most 39 characters kept.
   * @param[in] serverPort The server's port, host byte order.
   * @param[in] peerPort   The peer's port, as the record is to keep it.
   * @return The owner; empty when a text is NULL or empty or memory or the
   *         thread could not be had.
   */
  static ServerClient Create(const char *ip, const char *serverIp, int serverPort, int peerPort) noexcept {
    return ServerClient(::QorNetServerClientCreate(nullptr, nullptr, serverPort, peerPort, ip, serverIp, nullptr));
  }
};

}  // namespace qor

#endif  // QOR_SERVER_HPP
