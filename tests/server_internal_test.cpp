// SPDX-License-Identifier: MIT
// Server internals: peers of other families, destroys that find another
// reference, the descriptor hand-over to client records, and every
// allocation failure of the two creations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc.h"
#include "net/net_internal.h"
#include "thread/thread_internal.h"
#include "qor/server.h"
#include "support/capture.h"
#include "support/procstat.h"

using qortest::BaseThreadCount;
using qortest::ThreadsBecome;
using qortest::CaptureStdout;
using qortest::ConnectLoopback;
using qortest::Count;
using qortest::FreeLoopbackPort;
using qortest::LoopbackServer;
using qortest::OpenFdCount;
using qortest::ThreadCount;
using qortest::WaitFor;

namespace {

// True when the other end of `fd` has been closed.
bool PeerClosed(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

// Peers that are not IPv4 are refused with their lines, and their
// connection is closed at once; the table is not touched.
TEST(NetServerInternal, OtherFamiliesAreRefusedAndClosed) {
  QorNetServer *s = nullptr;
  CaptureStdout([&] { s = LoopbackServer(2); });
  ASSERT_NE(s, nullptr);
  struct Case {
    sa_family_t family;
    std::string line;
  } cases[] = {
      {AF_INET6, "]Server Client Not Support IPV6 \n\033[0m"},
      {AF_UNIX, "]Server Client Error Family (1)\n\033[0m"},
      {AF_PACKET, "]Server Client Error Family (11)\n\033[0m"},
  };
  for (const Case &c : cases) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    sockaddr_storage peer = {};
    peer.ss_family = c.family;
    std::string out = CaptureStdout([&] { qor::QorNetServerAdmit(s, sp[0], peer); });
    EXPECT_EQ(Count(out, "]fd " + std::to_string(sp[0]) + " family " + std::to_string(c.family) + " port 0 addr 0\n"), 1)
        << out;
    EXPECT_EQ(Count(out, c.line), 1) << out;
    EXPECT_EQ(Count(out, "]create "), 0);
    EXPECT_TRUE(PeerClosed(sp[1]));
    close(sp[1]);
  }
  std::string out = CaptureStdout([&] { EXPECT_EQ(QorNetServerDestroy(s), 0); });
  EXPECT_EQ(Count(out, "]release "), 1) << out;
}

// The connection line shows the peer's port and address as they come off
// the wire, and the client record gets the address as dotted text: a peer
// 192.168.1.2 port 5000 is "port 34835 addr 201a8c0" on a little-endian
// host.  (No connection is made meanwhile, so the test thread may stand in
// for the listener.)
TEST(NetServerInternal, PeerAddressIsPrintedUnconvertedAndKeptAsText) {
  QorNetServer *s = nullptr;
  CaptureStdout([&] { s = LoopbackServer(2); });
  ASSERT_NE(s, nullptr);
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  sockaddr_storage peer = {};
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_port = htons(5000);
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.2", &in.sin_addr), 1);
  memcpy(&peer, &in, sizeof(in));
  std::string out = CaptureStdout([&] { qor::QorNetServerAdmit(s, sp[0], peer); });
  char expected[96];
  snprintf(expected, sizeof(expected), "]fd %d family 2 port %u addr %x\n", sp[0], static_cast<unsigned>(in.sin_port),
           static_cast<unsigned>(in.sin_addr.s_addr));
  EXPECT_EQ(Count(out, expected), 1) << out;
  const uint16_t one = 1;
  if (*reinterpret_cast<const uint8_t *>(&one) == 1) {
    EXPECT_EQ(Count(out, "]fd " + std::to_string(sp[0]) + " family 2 port 34835 addr 201a8c0\n"), 1) << out;
  }
  EXPECT_EQ(Count(out, " ip 192.168.1.2\n"), 1) << out;  // the client's create line
  pollfd p = {sp[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);  // held open by the record
  out = CaptureStdout([&] { EXPECT_EQ(QorNetServerDestroy(s), 0); });
  EXPECT_EQ(Count(out, " ip 192.168.1.2\n"), 1) << out;  // the client's release line
  EXPECT_TRUE(PeerClosed(sp[1]));
  close(sp[1]);
}

// The exact layout of a refusal line, as every ERROR line of the module.
TEST(NetServerInternal, RefusalLineLayout) {
  QorNetServer *s = nullptr;
  CaptureStdout([&] { s = LoopbackServer(1); });
  ASSERT_NE(s, nullptr);
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  sockaddr_storage peer = {};
  peer.ss_family = AF_INET6;
  std::string out = qortest::MaskTime(CaptureStdout([&] { qor::QorNetServerAdmit(s, sp[0], peer); }));
  const std::regex layout(
      "^\\[QOR\\]\\[time:S:MMM\\]\033\\[0;31m\\[ERROR\\]\\[QorNetServerListenClientThread\\]\\[[0-9]{4}\\]"
      "fd [0-9]+ family 10 port 0 addr 0\n\033\\[0m"
      "\\[QOR\\]\\[time:S:MMM\\]\033\\[0;31m\\[ERROR\\]\\[QorNetServerListenClientThread\\]\\[[0-9]{4}\\]"
      "Server Client Not Support IPV6 \n\033\\[0m$");
  EXPECT_TRUE(std::regex_match(out, layout)) << out;
  close(sp[1]);
  CaptureStdout([&] { QorNetServerDestroy(s); });
}

// A destroy that finds another reference returns 1; the record is released
// (its line printed) when that reference is dropped.
TEST(NetServerInternal, DestroyWhileAnotherReferenceIsHeld) {
  QorNetServerClient *c = nullptr;
  QorNetServer *s = nullptr;
  CaptureStdout([&] {
    c = QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.7", "10.0.0.1", nullptr);
    s = LoopbackServer(1);
  });
  ASSERT_NE(c, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(QorObjectGet(qor::QorNetServerClientSet(), c), c);
  ASSERT_EQ(QorObjectGet(qor::QorNetServerSet(), s), s);
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(QorNetServerClientDestroy(c), 1);
    EXPECT_EQ(QorNetServerDestroy(s), 1);
  });
  EXPECT_EQ(Count(out, "]release "), 0) << out;
  out = CaptureStdout([&] {
    EXPECT_EQ(QorObjectPut(qor::QorNetServerClientSet(), c, qor::QorNetServerClientRelease), nullptr);
    EXPECT_EQ(QorObjectPut(qor::QorNetServerSet(), s, qor::QorNetServerRelease), nullptr);
  });
  EXPECT_EQ(Count(out, "]release "), 2) << out;
  EXPECT_EQ(QorObjectGet(qor::QorNetServerClientSet(), c), nullptr);
}

// A serving server's destroy that leaves the record to another holder still
// ends every serve callback before it returns (the callables of the C++
// owner may go then), and no callback starts after it; the records are
// released with the server when that holder lets go.
std::atomic<int> gServing{0};
int ServeUntilShutDown(QorNetServerClient *, int fd, void *, void *) {
  gServing.fetch_add(1);
  char c;
  while (recv(fd, &c, 1, 0) > 0) {
  }
  gServing.fetch_sub(1);
  return 0;
}

TEST(NetServerInternal, ServingDestroyEndsEveryCallbackWhileAnotherReferenceIsHeld) {
  qortest::LiveCapture cap;
  QorNetServer *s = nullptr;
  int port = 0;
  for (int i = 0; i < 40 && s == nullptr; i++) {
    port = FreeLoopbackPort();
    s = QorNetServerCreateServing(nullptr, nullptr, port, "127.0.0.1", 4, nullptr, ServeUntilShutDown);
  }
  ASSERT_NE(s, nullptr);
  std::vector<int> peers;
  for (int i = 0; i < 3; i++) peers.push_back(ConnectLoopback(port));
  ASSERT_TRUE(WaitFor([] { return gServing.load() == 3; }, 10000));
  ASSERT_EQ(QorObjectGet(qor::QorNetServerSet(), s), s);
  EXPECT_EQ(QorNetServerDestroy(s), 1);
  EXPECT_EQ(gServing.load(), 0);
  EXPECT_EQ(Count(cap.Text(), "]release "), 0);
  EXPECT_EQ(QorObjectPut(qor::QorNetServerSet(), s, qor::QorNetServerRelease), nullptr);
  for (int p : peers) {
    EXPECT_TRUE(PeerClosed(p));
    close(p);
  }
  EXPECT_EQ(Count(cap.Stop(), "]release "), 4);
}

// The listening socket is closed when the listener ends, not at the
// record's release: a destroy that leaves the record to another holder still
// frees the port at once.
TEST(NetServerInternal, DestroyFreesThePortWhileAnotherReferenceIsHeld) {
  QorNetServer *s = nullptr;
  int port = 0;
  CaptureStdout([&] { s = LoopbackServer(2, &port); });
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(QorObjectGet(qor::QorNetServerSet(), s), s);
  QorNetServer *again = nullptr;
  int plainBind = -1;
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(QorNetServerDestroy(s), 1);
    // Even a socket without SO_REUSEADDR (another program's) may bind it now.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    plainBind = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 ? 0 : errno;
    close(fd);
    again = QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", 2, nullptr);
  });
  EXPECT_EQ(plainBind, 0) << strerror(plainBind);
  EXPECT_NE(again, nullptr) << out;
  CaptureStdout([&] {
    if (again != nullptr) {
      EXPECT_EQ(QorNetServerDestroy(again), 0);
    }
    EXPECT_EQ(QorObjectPut(qor::QorNetServerSet(), s, qor::QorNetServerRelease), nullptr);
  });
}

// A client record made with a descriptor owns it: it stays open while the
// record lives and is closed by the release; a failed creation closes it at
// once.  Records without a connection never report their peer gone.
TEST(NetServerInternal, ClientRecordOwnsItsDescriptor) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  QorNetServerClient *c = nullptr;
  CaptureStdout([&] { c = qor::QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.8", "10.0.0.1", nullptr, sp[0]); });
  ASSERT_NE(c, nullptr);
  pollfd p = {sp[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);  // still open
  EXPECT_FALSE(qor::QorNetServerClientPeerGone(c));
  CaptureStdout([&] { EXPECT_EQ(QorNetServerClientDestroy(c), 0); });
  EXPECT_TRUE(PeerClosed(sp[1]));
  EXPECT_FALSE(qor::QorNetServerClientPeerGone(c));  // stale handle
  close(sp[1]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  EXPECT_EQ(qor::QorNetServerClientCreate(nullptr, nullptr, 1, 2, "", "10.0.0.1", nullptr, sp[0]), nullptr);
  EXPECT_TRUE(PeerClosed(sp[1]));
  close(sp[1]);

  // The peer goes away: the record reports it.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  CaptureStdout([&] { c = qor::QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.9", "10.0.0.1", nullptr, sp[0]); });
  ASSERT_NE(c, nullptr);
  close(sp[1]);
  EXPECT_TRUE(qor::QorNetServerClientPeerGone(c));
  CaptureStdout([&] { QorNetServerClientDestroy(c); });

  CaptureStdout([&] { c = QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.10", "10.0.0.1", nullptr); });
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(qor::QorNetServerClientPeerGone(c));
  CaptureStdout([&] { QorNetServerClientDestroy(c); });
}

// The fault-injection hooks exist only in builds with QOR_FAULT_INJECTION.
#ifdef QOR_FAULT_INJECTION

// Every allocation of either creation fails in turn: the creation gives
// null and leaves no thread, descriptor or registration behind.
TEST(NetServerInternal, EveryAllocationFailureIsCleanedUp) {
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  const int port = FreeLoopbackPort();
  int n = 1;
  for (;; n++) {
    qor::FaultInjectFailAt(n);
    QorNetServer *s = nullptr;
    std::string out = CaptureStdout([&] { s = QorNetServerCreate(nullptr, nullptr, port, "127.0.0.1", 2, nullptr); });
    qor::FaultInjectFailAt(0);
    if (s != nullptr) {
      CaptureStdout([&] { EXPECT_EQ(QorNetServerDestroy(s), 0); });
      break;
    }
    // Once the record exists its release line is printed (after the create
    // line when that was printed).
    EXPECT_LE(Count(out, "]release "), 1) << "allocation " << n << "\n" << out;
    EXPECT_LE(Count(out, "]create "), Count(out, "]release ")) << "allocation " << n << "\n" << out;
    EXPECT_TRUE(ThreadsBecome(threads)) << "allocation " << n;
    EXPECT_EQ(OpenFdCount(), fds) << "allocation " << n;
    ASSERT_LT(n, 100);
  }
  EXPECT_GE(n, 4);  // record, table, thread, registration at least

  for (n = 1;; n++) {
    qor::FaultInjectFailAt(n);
    QorNetServerClient *c = nullptr;
    std::string out = CaptureStdout([&] { c = QorNetServerClientCreate(nullptr, nullptr, 1, 2, "10.0.0.11", "10.0.0.1", nullptr); });
    qor::FaultInjectFailAt(0);
    if (c != nullptr) {
      CaptureStdout([&] { EXPECT_EQ(QorNetServerClientDestroy(c), 0); });
      break;
    }
    EXPECT_LE(Count(out, "]release "), 1) << "allocation " << n << "\n" << out;
    EXPECT_LE(Count(out, "]create "), Count(out, "]release ")) << "allocation " << n << "\n" << out;
    EXPECT_TRUE(ThreadsBecome(threads)) << "allocation " << n;
    ASSERT_LT(n, 100);
  }
  EXPECT_GE(n, 3);  // record, thread, registration at least
  EXPECT_EQ(OpenFdCount(), fds);
}

// System threads that cannot be had: a server whose listener cannot start is
// not handed out; a client whose thread cannot start is still a record that
// holds its connection and is destroyed normally; helpers for destroying a
// table that cannot start leave the work to the releasing thread.
TEST(NetServerInternal, ThreadsThatCannotStart) {
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  QorNetServer *s = reinterpret_cast<QorNetServer *>(1);
  qor::ThreadFailNextCreations(1, EAGAIN);
  std::string out = CaptureStdout([&] { s = QorNetServerCreate(nullptr, nullptr, FreeLoopbackPort(), "127.0.0.1", 2, nullptr); });
  qor::ThreadFailNextCreations(0, 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(Count(out, "]QorThreadStart -11\n"), 1) << out;
  EXPECT_EQ(Count(out, "]create "), 1) << out;
  EXPECT_EQ(Count(out, "]release "), 1) << out;
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);

  // Helpers: a table of 16 clients made directly (each owning one end of a
  // socket pair), destroyed while no helper thread can start.
  qortest::StdoutCapture quiet;  // the listener prints while we connect
  int port = 0;
  CaptureStdout([&] { s = LoopbackServer(16, &port); });
  ASSERT_NE(s, nullptr);
  std::vector<int> peers;
  for (int i = 0; i < 15; i++) {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
  }
  // The last connection's client thread cannot start.
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threads + 2 + 15; }, 5000));  // listener, reclaimer, clients
  qor::ThreadFailNextCreations(1, EAGAIN);
  const int late = ConnectLoopback(port);
  ASSERT_GE(late, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pollfd p = {late, POLLIN, 0};
  const int lateReady = poll(&p, 1, 0);
  qor::ThreadFailNextCreations(100, EAGAIN);
  int rc = -1;
  out = CaptureStdout([&] { rc = QorNetServerDestroy(s); });
  qor::ThreadFailNextCreations(0, 0);
  quiet.Stop();
  EXPECT_EQ(lateReady, 0);  // kept open by its thread-less record
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count(out, "]release "), 1 + 16) << out;
  EXPECT_TRUE(PeerClosed(late));
  close(late);
  for (int fd : peers) {
    EXPECT_TRUE(PeerClosed(fd));
    close(fd);
  }
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);
}

// A destroy that shuts the listening socket down while the listener is
// between seeing a connection and accepting it: the accept fails (EINVAL),
// which is the destroy's doing, not an error to print.
TEST(NetServerInternal, DestroyBetweenAWakeAndItsAcceptPrintsNoAcceptError) {
  qortest::StdoutCapture cap;
  int port = 0;
  QorNetServer *s = LoopbackServer(4, &port);
  ASSERT_NE(s, nullptr);
  qor::ServerPauseBeforeAccept(300000);
  const int peer = ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the listener is in its pause
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  qor::ServerPauseBeforeAccept(0);
  close(peer);
  const std::string out = cap.Stop();
  EXPECT_EQ(Count(out, "]accept "), 0) << out;
}

// The listen backlog is the table's size: while the listener does not
// accept, the kernel completes the handshakes of at most maxClients + 1
// peers; the others wait for a retry until it accepts again.
TEST(NetServerInternal, ListenBacklogIsTheClientLimit) {
  qortest::StdoutCapture cap;
  constexpr int kMax = 2;
  constexpr int kPeers = 8;
  int port = 0;
  QorNetServer *s = LoopbackServer(kMax, &port);
  ASSERT_NE(s, nullptr);
  qor::ServerPauseBeforeAccept(1500000);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> peers;
  for (int i = 0; i < kPeers; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    peers.push_back({fd, POLLOUT, 0});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the listener is in its pause
  poll(peers.data(), peers.size(), 0);
  int connected = 0;
  for (const pollfd &p : peers) connected += (p.revents & POLLOUT) != 0;
  const int destroyed = QorNetServerDestroy(s);
  qor::ServerPauseBeforeAccept(0);
  for (const pollfd &p : peers) close(p.fd);
  cap.Stop();
  EXPECT_EQ(destroyed, 0);
  EXPECT_GE(connected, 1);
  EXPECT_LE(connected, kMax + 1) << "handshakes completed while nobody accepted";
}

// A full reclaim queue: with the reclaimer held, a one-entry table takes
// maxClients + kNetReclaimSlack departures and no more; the next newcomer
// waits (the listener waits for room, it never writes past the queue)
// until the reclaimer takes the queue, and then every record is released.
TEST(NetServerInternal, FullReclaimQueueHoldsTheListenerBack) {
  qortest::LiveCapture cap;
  constexpr int kQueue = 1 + qor::kNetReclaimSlack;
  int port = 0;
  QorNetServer *s = LoopbackServer(1, &port);
  ASSERT_NE(s, nullptr);
  qor::ServerHoldReclaimer(true);
  // Peer k is accepted once peer k - 1's departure is queued: peers 0 to
  // kQueue fill the queue with kQueue departures.
  for (int k = 0; k <= kQueue; k++) {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(cap.WaitCount("]create ", 2 + k)) << "peer " << k;
    close(fd);
  }
  const int last = ConnectLoopback(port);
  ASSERT_GE(last, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Count(cap.Text(), "]create "), 2 + kQueue) << "a departure went into a full queue";
  EXPECT_EQ(Count(cap.Text(), "]release "), 0);
  qor::ServerHoldReclaimer(false);
  EXPECT_TRUE(cap.WaitCount("]create ", 3 + kQueue));
  EXPECT_TRUE(cap.WaitCount("]release ", 1 + kQueue));
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  close(last);
  const std::string out = cap.Stop();
  EXPECT_EQ(Count(out, "]release "), Count(out, "]create "));
  EXPECT_EQ(Count(out, "Table Full"), 0);
}

#endif  // QOR_FAULT_INJECTION
