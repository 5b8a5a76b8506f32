// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/server.hpp
 * @brief C++ face of the TCP listening server and its client records:
 *        owners.
 *
 * The opaque user values of the C calls are left out: a serving owner's
 * callable captures what it needs instead.  Code that needs them creates the
 * record through the C API and adopts it (`qor::Server(QorNetServerCreate(...))`).
 * Every operation may be called from any thread.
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
 * @brief Owner of a server client record made by the application, or the
 *        server's record handed to a serve callable.
 *
 * The destructor calls QorNetServerClientDestroy.  Records that a server
 * makes for its connections belong to that server: the one a serve callable
 * is given is the server's (never reset, move from or release it there).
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

/** @cond QOR_DETAIL */
namespace detail {

// A serving owner's callable, handed to the C call as its first user value.
struct ServeCallable {
  UniqueFunction<void(ServerClient &, int)> fn;
};

// The record is the server's: the view lends it to the callable and gives
// it back without destroying it.
inline int ServeTrampoline(QorNetServerClient *client, int fd, void *userData1, void *) noexcept {
  ServerClient view(client);
  static_cast<ServeCallable *>(userData1)->fn(view, fd);
  view.release();
  return 0;
}

}  // namespace detail
/** @endcond */

/**
 * @brief Owner of a listening server, and of its serve callable if it has
 *        one.
 *
 * The destructor calls QorNetServerDestroy: the listener is stopped without
 * waiting for another peer, and the server's client records and their
 * connections go with it.  A serving owner keeps the promise the thread
 * owners keep: the destructor (and reset() and assignment) returns only once
 * no call of the callable runs any more and none can start, and then
 * deletes the callable on the owner's thread, so the callable may refer to
 * the owner's scope.
 * @warning Never destroy a serving owner from its own callable: the destroy
 *          waits for that very call to return.
 */
class Server : public UniqueHandle<detail::ServerTraits> {
 public:
  /** @brief An empty owner. */
  Server() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from QorNetServerCreate or
   *                  QorNetServerCreateServing, or NULL.
   */
  explicit Server(QorNetServer *adopt) noexcept : UniqueHandle(adopt) {}

  /**
   * @brief Takes over @p other's server and callable.
   * @param[in,out] other The owner to move from; left empty.
   */
  Server(Server &&other) noexcept : UniqueHandle(std::move(other)), serve_(other.serve_) { other.serve_ = nullptr; }

  /**
   * @brief Destroys the owned server and its callable, then takes over
   *        @p other's.
   * @param[in,out] other The owner to move from; left empty.
   * @return This owner.
   */
  Server &operator=(Server &&other) noexcept {
    if (this != &other) {
      reset();
      detail::ServeCallable *fn = other.serve_;
      other.serve_ = nullptr;
      UniqueHandle::reset(other.UniqueHandle::release());
      serve_ = fn;
    }
    return *this;
  }

  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  /** @brief Destroys the server, then its callable. */
  ~Server() { reset(); }

  /**
   * @brief Destroy the owned server (QorNetServerDestroy) and its callable,
   *        and own @p adopt instead.
   * @param[in] adopt A handle to own, or NULL.
   * @return What QorNetServerDestroy returned; 0 when nothing was owned or
   *         @p adopt is the handle already owned (it stays, undestroyed).
   */
  int reset(QorNetServer *adopt = nullptr) noexcept {
    if (adopt == get()) return 0;
    const int rc = UniqueHandle::reset(adopt);
    delete serve_;  // no call of it runs any more
    serve_ = nullptr;
    return rc;
  }

  /**
   * @brief Give up ownership without destroying.
   * @return The handle, now the caller's to destroy.  A serving server's
   *         callable is then kept for the life of the process, since the
   *         handle may still call it.
   */
  QorNetServer *release() noexcept {
    serve_ = nullptr;
    return UniqueHandle::release();
  }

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

  /**
   * @brief Create a server whose connections @p serve handles
   *        (QorNetServerCreateServing).
   *
   * @p serve is called once per accepted IPv4 connection, on the client's
   * own thread, as `serve(client, fd)`, where `client` is the server's
   * record (a ServerClient that the callable must not reset, move from or
   * release) and `fd` the connection, which the callable must not close.
   * Calls for different connections run at the same time.  It returns when
   * it is done, or when a read gives 0 or an error: the owner's destruction
   * shuts every connection down and waits for every call (see
   * QorNetServerServeFn).
   *
   * @param[in] ip         Local IPv4 address text, "0.0.0.0" for every
   *                       interface.
   * @param[in] port       TCP port, host byte order (low 16 bits).
   * @param[in] maxClients Client table entries and listen backlog, above 0.
   * @param[in] serve      Callable taking (ServerClient &, int fd); its
   *                       result, if any, is ignored.  Moved or copied into
   *                       the owner.
   * @return The owner, already accepting connections; empty when the
   *         arguments are refused, memory for the callable ran out, or the
   *         socket or a thread could not be had.
   */
  template <class Serve>
  static Server Create(const char *ip, int port, int maxClients, Serve &&serve) {
    static_assert(std::is_invocable_v<std::decay_t<Serve> &, ServerClient &, int>,
                  "the serve callable takes (qor::ServerClient &, int fd)");
    auto *cb = new (std::nothrow) detail::ServeCallable;
    if (cb == nullptr) return Server();
    cb->fn = detail::UniqueFunction<void(ServerClient &, int)>::Make(
        [fn = std::forward<Serve>(serve)](ServerClient &client, int fd) mutable { fn(client, fd); });
    if (!cb->fn) {
      delete cb;
      return Server();
    }
    QorNetServer *s = ::QorNetServerCreateServing(cb, nullptr, port, ip, maxClients, nullptr, detail::ServeTrampoline);
    if (s == nullptr) {
      delete cb;
      return Server();
    }
    Server owner(s);
    owner.serve_ = cb;
    return owner;
  }

 private:
  detail::ServeCallable *serve_ = nullptr;  // null for an idle server
};

}  // namespace qor

#endif  // QOR_SERVER_HPP
