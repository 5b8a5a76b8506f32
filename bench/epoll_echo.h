// SPDX-License-Identifier: MIT
// bench/epoll_echo.h - the floor for serving: a minimal epoll echo server on
// 127.0.0.1, one thread, level-triggered, non-blocking sockets, every byte
// read written straight back (what an application writes by hand instead of
// a thread per connection).  Used by server_bench and server_memory.
#ifndef QOR_BENCH_EPOLL_ECHO_H
#define QOR_BENCH_EPOLL_ECHO_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qorbench {

class EpollEcho {
 public:
  // Listens on 127.0.0.1:`port`; false when it cannot.
  bool Start(int port, int backlog) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_, backlog) != 0) {
      close(listen_);
      listen_ = -1;
      return false;
    }
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    Watch(listen_);
    Watch(stop_);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    uint64_t one = 1;
    if (write(stop_, &one, sizeof(one)) != sizeof(one)) return;
    thread_.join();
    close(ep_);
    close(stop_);
    close(listen_);
  }

 private:
  void Watch(int fd) {
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Run() {
    epoll_event evs[64];
    char buf[4096];
    for (;;) {
      int n = epoll_wait(ep_, evs, 64, -1);
      for (int k = 0; k < n; k++) {
        const int fd = evs[k].data.fd;
        if (fd == stop_) {
          CloseAll();
          return;
        }
        if (fd == listen_) {
          int c;
          while ((c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            Watch(c);
            Remember(c);
          }
          continue;
        }
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          Forget(fd);
          close(fd);
          continue;
        }
        // Small messages: the write completes at once; a full send buffer
        // (which the benchmark never makes) would be polled for.
        for (ssize_t off = 0; got > 0 && off < got;) {
          ssize_t w = send(fd, buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
          if (w > 0) off += w;
          else if (errno != EAGAIN && errno != EINTR) break;
        }
      }
    }
  }
  // Open connections, closed at the stop.
  void Remember(int fd) {
    if (fd < kMaxFd) open_[fd] = true;
  }
  void Forget(int fd) {
    if (fd < kMaxFd) open_[fd] = false;
  }
  void CloseAll() {
    for (int fd = 0; fd < kMaxFd; fd++) {
      if (open_[fd]) close(fd);
      open_[fd] = false;
    }
  }

  static constexpr int kMaxFd = 4096;
  int listen_ = -1, ep_ = -1, stop_ = -1;
  bool open_[kMaxFd] = {};
  std::thread thread_;
};

}  // namespace qorbench

#endif  // QOR_BENCH_EPOLL_ECHO_H
