// SPDX-License-Identifier: MIT
// Serving servers, through the public API, with real peers on 127.0.0.1:
// the example echo handler and line protocol (examples/) driven by plain
// sockets in this process and by a second program (python3's socket
// module); destroys while callbacks are blocked in reads; the C++ owner
// with a callable.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo.h"
#include "line_protocol.hpp"
#include "qor/server.h"
#include "qor/server.hpp"
#include "support/capture.h"
#include "support/procstat.h"

using qortest::BaseThreadCount;
using qortest::ConnectLoopback;
using qortest::Count;
using qortest::LiveCapture;
using qortest::OpenFdCount;
using qortest::ThreadsBecome;
using qortest::WaitFor;

namespace {

// A serving server on 127.0.0.1 (null when no port could be had).
QorNetServer *StartServing(int maxClients, QorNetServerServeFn serve, void *userData1, int *port) {
  for (int i = 0; i < 40; i++) {
    const int p = qortest::FreeLoopbackPort();
    QorNetServer *s = QorNetServerCreateServing(userData1, nullptr, p, "127.0.0.1", maxClients, nullptr, serve);
    if (s != nullptr) {
      *port = p;
      return s;
    }
  }
  return nullptr;
}

bool SendAll(int fd, const std::string &data) {
  return example::SendAll(fd, data.data(), data.size());
}

// Reads until `n` bytes came, end of file, an error or 10 s without a byte.
std::string Receive(int fd, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Everything until end of file (or an error, or 10 s without a byte).
std::string ReceiveAll(int fd) { return Receive(fd, static_cast<size_t>(-1) / 2); }

// True when the server ended the connection (end of file or reset) within
// 10 s, with nothing more to read.
bool EndedByServer(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Bytes that differ from connection to connection and within one.
std::string Payload(int who, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((who * 131 + static_cast<int>(i) * 7) & 0xff);
  return s;
}

// What the blocking test's callbacks saw.
struct Blocked {
  std::atomic<int> entered{0};
  std::atomic<int> returned{0};
  std::atomic<int> endOfFile{0};  // reads that gave 0 or an error
};

// Blocks in a read until the connection is shut down.
int BlockInRead(QorNetServerClient *, int fd, void *userData1, void *) {
  Blocked *b = static_cast<Blocked *>(userData1);
  b->entered.fetch_add(1);
  char c;
  ssize_t n;
  do {
    n = recv(fd, &c, 1, 0);
  } while (n > 0 || (n < 0 && errno == EINTR));
  b->endOfFile.fetch_add(1);
  b->returned.fetch_add(1);
  return 0;
}

int ServeLines(QorNetServerClient *, int fd, void *, void *) {
  example::ServeLines(fd);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The echo example
// ---------------------------------------------------------------------------

// One client after another, each sending a payload of its own size: every
// byte comes back in order, each record is reclaimed when its peer leaves
// (the table is far smaller than the number of peers), and nothing is left
// behind.
TEST(NetServerServe, EchoServesOneThousandSequentialClients) {
  LiveCapture cap;
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  int port = 0;
  QorNetServer *s = StartServing(16, qor_example_echo, nullptr, &port);
  ASSERT_NE(s, nullptr);
  constexpr int kClients = 1000;
  int wrong = 0;
  for (int i = 0; i < kClients; i++) {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0) << "client " << i;
    const std::string sent = Payload(i, 1 + static_cast<size_t>(i * 37 % 3000));
    ASSERT_TRUE(SendAll(fd, sent));
    if (Receive(fd, sent.size()) != sent) wrong++;
    close(fd);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(cap.WaitCount("]release ", kClients, 30000));
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);
  const std::string out = cap.Stop();
  EXPECT_EQ(Count(out, "]create "), 1 + kClients);
  EXPECT_EQ(Count(out, "]release "), 1 + kClients);
  EXPECT_EQ(Count(out, "Table Full"), 0);
}

// 64 clients at once, each with round trips of its own sizes and bytes, then
// a half close: every byte back in order, then end of file.
TEST(NetServerServe, EchoServesSixtyFourConcurrentClients) {
  LiveCapture cap;
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  constexpr int kClients = 64;
  int port = 0;
  QorNetServer *s = StartServing(kClients, qor_example_echo, nullptr, &port);
  ASSERT_NE(s, nullptr);
  std::atomic<int> good{0};
  std::vector<std::thread> peers;
  for (int c = 0; c < kClients; c++) {
    peers.emplace_back([c, port, &good] {
      const int fd = ConnectLoopback(port);
      if (fd < 0) return;
      bool ok = true;
      for (int r = 0; r < 20 && ok; r++) {
        const std::string sent = Payload(c * 20 + r, 1 + static_cast<size_t>((c * 977 + r * 389) % 8192));
        ok = SendAll(fd, sent) && Receive(fd, sent.size()) == sent;
      }
      // A peer that closes its side still gets what it sent before.
      const std::string last = Payload(c, 1000);
      ok = ok && SendAll(fd, last) && shutdown(fd, SHUT_WR) == 0 && ReceiveAll(fd) == last;
      close(fd);
      if (ok) good.fetch_add(1);
    });
  }
  for (std::thread &t : peers) t.join();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_TRUE(cap.WaitCount("]release ", kClients, 30000));
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(Count(cap.Stop(), "Table Full"), 0);
}

// ---------------------------------------------------------------------------
// Destroy while clients are served
// ---------------------------------------------------------------------------

// 100 callbacks blocked in reads of silent peers: the destroy shuts every
// connection down, each read returns end of file, every callback returns
// before the destroy does, and no thread or descriptor is left (the bound
// only catches a hang).  The release lines are those of an idle server.
TEST(NetServerServe, DestroyEndsCallbacksBlockedInReads) {
  LiveCapture cap;
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  constexpr int kClients = 100;
  Blocked b;
  int port = 0;
  QorNetServer *s = StartServing(kClients, BlockInRead, &b, &port);
  ASSERT_NE(s, nullptr);
  std::vector<int> peers;
  for (int i = 0; i < kClients; i++) peers.push_back(ConnectLoopback(port));
  ASSERT_TRUE(WaitFor([&] { return b.entered.load() == kClients; }, 30000)) << b.entered.load();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  const long long ms = qortest::MsSince(t0);
  fprintf(stderr, "destroy with %d callbacks blocked in reads: %lld ms\n", kClients, ms);
  EXPECT_LT(ms, 20000);
  EXPECT_EQ(b.returned.load(), kClients);
  EXPECT_EQ(b.endOfFile.load(), kClients);
  EXPECT_TRUE(ThreadsBecome(threads));
  for (int p : peers) {
    EXPECT_TRUE(EndedByServer(p));
    close(p);
  }
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(b.entered.load(), kClients);  // no callback after the destroy
  const std::string out = cap.Stop();
  EXPECT_EQ(Count(out, "]release "), 1 + kClients);
  // The server's release line comes first, then its clients' in table order.
  std::vector<std::string> lines = qortest::Grep(qortest::Lines(out), "]release ");
  std::vector<std::string> creates = qortest::Grep(qortest::Lines(out), "]create ");
  ASSERT_EQ(lines.size(), creates.size());
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].substr(lines[i].find("]release ") + 9), creates[i].substr(creates[i].find("]create ") + 8));
  }
}

// ---------------------------------------------------------------------------
// The line protocol
// ---------------------------------------------------------------------------

// A callback that returns ends its connection (the peer reads end of file)
// and frees its entry while the server runs: a one-entry table serves one
// peer after another.  A line too long is refused and ends the connection.
TEST(NetServerServe, ReturningCallbackEndsItsConnectionAndFreesTheEntry) {
  LiveCapture cap;
  int port = 0;
  QorNetServer *s = StartServing(1, ServeLines, nullptr, &port);
  ASSERT_NE(s, nullptr);
  struct Case {
    std::string send, reply;
  };
  const std::vector<std::vector<Case>> peers = {
      {{"PING\n", "PONG\n"}, {"ECHO hi there\r\n", "hi there\n"}, {"COUNT\n", "3\n"},
       {"BOGUS\n", "ERR unknown command\n"}, {"QUIT\n", "BYE\n"}},
      {{"ECHO x\nCOUNT\n", "x\n2\n"}, {std::string(300, 'a') + "\n", "ERR line too long\n"}},
      {{"QUIT\n", "BYE\n"}},
  };
  for (size_t p = 0; p < peers.size(); p++) {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    for (const Case &c : peers[p]) {
      ASSERT_TRUE(SendAll(fd, c.send));
      EXPECT_EQ(Receive(fd, c.reply.size()), c.reply) << "peer " << p << " sent " << c.send;
    }
    EXPECT_TRUE(EndedByServer(fd)) << "peer " << p;
    close(fd);
    EXPECT_TRUE(cap.WaitCount("]release ", static_cast<int>(p) + 1, 10000)) << "peer " << p;
  }
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  const std::string out = cap.Stop();
  EXPECT_EQ(Count(out, "Table Full"), 0);
  EXPECT_EQ(Count(out, "]release "), 1 + static_cast<int>(peers.size()));
}

// A second program as the peer: python3's socket module drives the echo
// handler (a payload, a half close, everything back) and the line protocol.
TEST(NetServerServe, PeersInAnotherProgram) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  LiveCapture cap;
  int echoPort = 0, linePort = 0;
  QorNetServer *echo = StartServing(4, qor_example_echo, nullptr, &echoPort);
  QorNetServer *lines = StartServing(4, ServeLines, nullptr, &linePort);
  ASSERT_NE(echo, nullptr);
  ASSERT_NE(lines, nullptr);
  const std::string script =
      "import socket, sys\n"
      "def run(port, data, half_close):\n"
      "    s = socket.create_connection(('127.0.0.1', port), timeout=10)\n"
      "    s.sendall(data)\n"
      "    if half_close: s.shutdown(socket.SHUT_WR)\n"
      "    got = b''\n"
      "    while True:\n"
      "        b = s.recv(65536)\n"
      "        if not b: break\n"
      "        got += b\n"
      "    s.close()\n"
      "    return got\n"
      "data = bytes((i * 7) & 0xff for i in range(32768))\n"
      "print('echo', 'same' if run(int(sys.argv[1]), data, True) == data else 'different')\n"
      "print(run(int(sys.argv[2]), b'PING\\r\\nECHO from python\\nCOUNT\\nQUIT\\nPING\\n', False).decode()"
      ".replace('\\n', '|'))\n";
  const std::string path = "/tmp/qor_serve_peer_" + std::to_string(getpid()) + ".py";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  const std::string cmd = "python3 " + path + " " + std::to_string(echoPort) + " " + std::to_string(linePort);
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0);
  unlink(path.c_str());
  EXPECT_EQ(out, "echo same\nPONG|from python|3|BYE|\n");
  EXPECT_EQ(QorNetServerDestroy(echo), 0);
  EXPECT_EQ(QorNetServerDestroy(lines), 0);
  cap.Stop();
}

// Without a callback, the server is the idle one: nothing is read or sent,
// the connection stays open, and each client has its thread.
TEST(NetServerServe, NullCallbackMakesTheIdleServer) {
  const int threads = BaseThreadCount();
  LiveCapture cap;
  int port = 0;
  QorNetServer *s = StartServing(2, nullptr, nullptr, &port);
  ASSERT_NE(s, nullptr);
  const int fd = ConnectLoopback(port);
  ASSERT_TRUE(cap.WaitCount("]create ", 2));
  ASSERT_TRUE(SendAll(fd, "PING\n"));
  pollfd pf = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 200), 0);  // no reply, no end
  EXPECT_TRUE(ThreadsBecome(threads + 3));
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  EXPECT_TRUE(EndedByServer(fd));
  close(fd);
  EXPECT_EQ(Count(cap.Stop(), "]release "), 2);
}

// ---------------------------------------------------------------------------
// The C++ face
// ---------------------------------------------------------------------------

// The owner's callable is called per connection with the server's record,
// and goes with the owner: its destruction returns only once every call has
// returned, then deletes the callable.  Moves carry the callable along; an
// assignment over a serving owner ends that server first.
TEST(CxxServer, CallableGoesWithItsOwnerAfterEveryCall) {
  LiveCapture cap;
  struct Counts {
    std::atomic<int> entered{0}, returned{0}, withRecord{0};
    std::atomic<int> deleted{0};
    std::atomic<int> returnedAtDelete{-1};
  };
  auto counts = std::make_shared<Counts>();
  // Deleted with the callable that holds it.
  struct Witness {
    std::shared_ptr<Counts> c;
    explicit Witness(std::shared_ptr<Counts> p) : c(std::move(p)) {}
    Witness(Witness &&o) noexcept : c(std::move(o.c)) {}
    ~Witness() {
      if (c) {
        c->returnedAtDelete.store(c->returned.load());
        c->deleted.fetch_add(1);
      }
    }
  };
  auto make = [&](int *port) {
    for (int i = 0; i < 40; i++) {
      *port = qortest::FreeLoopbackPort();
      qor::Server s = qor::Server::Create("127.0.0.1", *port, 8, [w = Witness(counts)](qor::ServerClient &client, int fd) {
        w.c->entered.fetch_add(1);
        if (client.get() != nullptr) w.c->withRecord.fetch_add(1);
        example::ServeLines(fd);
        w.c->returned.fetch_add(1);
      });
      if (s) return s;
    }
    return qor::Server();
  };
  int port = 0;
  qor::Server owner;
  std::vector<int> peers;
  {
    qor::Server first = make(&port);
    ASSERT_TRUE(first);
    for (int i = 0; i < 5; i++) {
      const int fd = ConnectLoopback(port);
      ASSERT_TRUE(SendAll(fd, "PING\n"));
      EXPECT_EQ(Receive(fd, 5), "PONG\n");
      peers.push_back(fd);  // its callback now waits for the next line
    }
    owner = std::move(first);  // the callable moves with the server
  }
  EXPECT_EQ(counts->deleted.load(), 0);
  EXPECT_EQ(counts->entered.load(), 5);
  EXPECT_EQ(counts->withRecord.load(), 5);
  int port2 = 0;
  owner = make(&port2);  // the first server ends, then its callable goes
  EXPECT_EQ(counts->deleted.load(), 1);
  EXPECT_EQ(counts->returnedAtDelete.load(), 5);
  for (int fd : peers) {
    EXPECT_TRUE(EndedByServer(fd));
    close(fd);
  }
  const int fd = ConnectLoopback(port2);
  ASSERT_TRUE(SendAll(fd, "ECHO second\n"));
  EXPECT_EQ(Receive(fd, 7), "second\n");
  owner.reset();
  EXPECT_EQ(counts->deleted.load(), 2);
  EXPECT_EQ(counts->returnedAtDelete.load(), 6);
  EXPECT_TRUE(EndedByServer(fd));
  close(fd);
  cap.Stop();
}
